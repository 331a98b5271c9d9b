// parix_avx512bw.cpp: 512-bit AVX-512 with byte and word instructions. The top bits of a vector
// become an opmask that selects the polynomial; vpshufb looks up nibble products across the
// whole register; vpternlog folds three-way XORs into one instruction.
#include <immintrin.h>

#include "parix_cpu.h"
#include "parix_gf.h"
#include "parix_impl.h"

// clang ignores GCC's pragma; its attribute form gives the rest of the file the same target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512bw"))), apply_to = function)
#else
#pragma GCC target("avx512bw")
#endif
#include "parix_simd.h"
#include "parix_simd_rec.h"

namespace parix {

namespace {

struct avx512bw_lane {
    using vec = __m512i;
    static constexpr uint64_t width = 64;
    static constexpr bool shuffles = true;
    static constexpr unsigned regs = 32;
    static constexpr uint64_t fetch_ahead = 0;

    static vec load(const uint8_t *p) { return _mm512_loadu_si512(p); }
    static void store(uint8_t *p, vec v) { _mm512_storeu_si512(p, v); }
    static vec zero() { return _mm512_setzero_si512(); }
    static vec xor2(vec a, vec b) { return _mm512_xor_si512(a, b); }

    static vec reduction(vec x)
    {
        return _mm512_maskz_mov_epi8(_mm512_movepi8_mask(x), _mm512_set1_epi8(0x1d));
    }
    static vec mul2(vec x) { return _mm512_xor_si512(_mm512_add_epi8(x, x), reduction(x)); }
    static vec horner2(vec acc, vec x)
    {
        return _mm512_ternarylogic_epi64(_mm512_add_epi8(acc, acc), reduction(acc), x, 0x96);
    }
    // 4*acc + x in one step: acc shifted by two within each byte, and the two bits shifted out
    // reduced on their own (bit 7 -> 0x3a, bit 6 -> 0x1d), both masks taken from acc directly
    // so that neither waits for the other.
    static vec horner4(vec acc, vec x)
    {
        const __mmask64 b7 = _mm512_movepi8_mask(acc);
        const __mmask64 b6 = _mm512_test_epi8_mask(acc, _mm512_set1_epi8(0x40));
        const vec r7 = _mm512_maskz_mov_epi8(b7, _mm512_set1_epi8(0x3a));
        const vec r6 = _mm512_maskz_mov_epi8(b6, _mm512_set1_epi8(0x1d));
        // (shifted & 0xfc) ^ r7: the 16-bit shift carries the neighbour's top bits in.
        const vec low6 = _mm512_set1_epi8(static_cast<char>(0xfc));
        const vec t = _mm512_ternarylogic_epi64(_mm512_slli_epi16(acc, 2), low6, r7, 0x6a);
        return _mm512_ternarylogic_epi64(t, r6, x, 0x96);
    }
    static vec mul4(vec x) { return horner4(x, zero()); }

    struct mtab {
        vec lo, hi;
    };
    static mtab prep(uint8_t c)
    {
        const nibble_row &n = nibble_table[c];
        return {_mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i *>(n.lo))),
                _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i *>(n.hi)))};
    }
    struct nibbles {
        vec lo, hi;
    };
    static nibbles split(vec x)
    {
        const vec mask = _mm512_set1_epi8(0x0f);
        return {_mm512_and_si512(x, mask), _mm512_and_si512(_mm512_srli_epi16(x, 4), mask)};
    }
    static vec mul_split(const mtab &t, const nibbles &n)
    {
        return _mm512_xor_si512(_mm512_shuffle_epi8(t.lo, n.lo), _mm512_shuffle_epi8(t.hi, n.hi));
    }
    static vec mul_acc(vec acc, const mtab &t, const nibbles &n)
    {
        return _mm512_ternarylogic_epi64(acc, _mm512_shuffle_epi8(t.lo, n.lo),
                                         _mm512_shuffle_epi8(t.hi, n.hi), 0x96);
    }
    static vec mul(const mtab &t, vec x)
    {
        const vec mask = _mm512_set1_epi8(0x0f);
        const vec lo = _mm512_and_si512(x, mask);
        const vec hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), mask);
        return _mm512_xor_si512(_mm512_shuffle_epi8(t.lo, lo), _mm512_shuffle_epi8(t.hi, hi));
    }
};

}  // namespace

void avx512bw_generate(parix_map_t *rm, unsigned which)
{
    simd<avx512bw_lane>::generate(rm, which);
}

void avx512bw_reconstruct(parix_map_t *rm, const rec_plan *plan)
{
    simd_rec<avx512bw_lane>::reconstruct(rm, plan);
}

}  // namespace parix

#if defined(__clang__)
#pragma clang attribute pop
#endif
