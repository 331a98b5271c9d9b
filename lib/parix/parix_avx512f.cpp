// parix_avx512f.cpp: 512-bit AVX-512 Foundation, which has no byte arithmetic at that width.
// Doubling works on 64-bit lanes as the scalar code does on words, the polynomial placed by a
// 32-bit multiply, with vpternlog folding the XORs together. A product by a constant splits the
// vector into its 256-bit halves for the AVX2 byte shuffle that this instruction set includes.
#include <immintrin.h>

#include "parix_cpu.h"
#include "parix_gf.h"
#include "parix_impl.h"

// clang ignores GCC's pragma; its attribute form gives the rest of the file the same target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC target("avx512f")
#endif
#include "parix_simd.h"
#include "parix_simd_rec.h"

namespace parix {

namespace {

struct avx512f_lane {
    using vec = __m512i;
    static constexpr uint64_t width = 64;
    static constexpr bool shuffles = false;
    static constexpr unsigned regs = 32;
    static constexpr uint64_t fetch_ahead = 0;

    static vec load(const uint8_t *p) { return _mm512_loadu_si512(p); }
    static void store(uint8_t *p, vec v) { _mm512_storeu_si512(p, v); }
    static vec zero() { return _mm512_setzero_si512(); }
    static vec xor2(vec a, vec b) { return _mm512_xor_si512(a, b); }

    // (x & 0x7f) << 1 per byte, and the polynomial in every byte whose top bit was set.
    static void double_parts(vec x, vec &shifted, vec &reduce)
    {
        const vec top = _mm512_and_si512(x, _mm512_set1_epi8(static_cast<char>(0x80)));
        // Each byte's top bit moved to its bit 0, times 0x1d: the products cannot carry into
        // the next byte, so a 32-bit multiply places the polynomial in every byte at once.
        reduce = _mm512_mullo_epi32(_mm512_srli_epi64(top, 7), _mm512_set1_epi32(0x1d));
        shifted = _mm512_slli_epi64(_mm512_andnot_si512(top, x), 1);
    }
    static vec mul2(vec x)
    {
        vec s, r;
        double_parts(x, s, r);
        return _mm512_xor_si512(s, r);
    }
    static vec mul4(vec x) { return mul2(mul2(x)); }
    static vec horner2(vec acc, vec x)
    {
        vec s, r;
        double_parts(acc, s, r);
        return _mm512_ternarylogic_epi64(s, r, x, 0x96);
    }
    static vec horner4(vec acc, vec x) { return horner2(mul2(acc), x); }

    struct mtab {
        __m256i lo, hi;
    };
    static mtab prep(uint8_t c)
    {
        const nibble_row &n = nibble_table[c];
        return {
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(n.lo))),
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(n.hi)))};
    }
    static __m256i mul_half(const mtab &t, __m256i x)
    {
        const __m256i mask = _mm256_set1_epi8(0x0f);
        const __m256i lo = _mm256_and_si256(x, mask);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
        return _mm256_xor_si256(_mm256_shuffle_epi8(t.lo, lo), _mm256_shuffle_epi8(t.hi, hi));
    }
    static vec mul(const mtab &t, vec x)
    {
        const __m256i a = mul_half(t, _mm512_castsi512_si256(x));
        const __m256i b = mul_half(t, _mm512_extracti64x4_epi64(x, 1));
        return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
    }
};

}  // namespace

void avx512f_generate(parix_map_t *rm, unsigned which)
{
    simd<avx512f_lane>::generate(rm, which);
}

void avx512f_reconstruct(parix_map_t *rm, const rec_plan *plan)
{
    simd_rec<avx512f_lane>::reconstruct(rm, plan);
}

}  // namespace parix

#if defined(__clang__)
#pragma clang attribute pop
#endif
