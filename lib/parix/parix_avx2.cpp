// parix_avx2.cpp: 256-bit AVX2; products by a constant are nibble lookups with vpshufb, whose
// tables are the same 16 bytes in both 128-bit halves.
#include <immintrin.h>

#include "parix_cpu.h"
#include "parix_gf.h"
#include "parix_impl.h"

// clang ignores GCC's pragma; its attribute form gives the rest of the file the same target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif
#include "parix_simd.h"
#include "parix_simd_rec.h"

namespace parix {

namespace {

struct avx2_lane {
    using vec = __m256i;
    static constexpr uint64_t width = 32;
    static constexpr bool shuffles = true;
    static constexpr unsigned regs = 16;
    static constexpr uint64_t fetch_ahead = 1024;

    static vec load(const uint8_t *p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const vec *>(p));
    }
    static void store(uint8_t *p, vec v) { _mm256_storeu_si256(reinterpret_cast<vec *>(p), v); }
    static vec zero() { return _mm256_setzero_si256(); }
    static vec xor2(vec a, vec b) { return _mm256_xor_si256(a, b); }

    // c where the top bit of x is set, else 0: vpblendvb reads the top bit itself. Written
    // as asm since the compiler turns the intrinsic into a compare and an AND, one more
    // instruction on the Horner chain.
    static vec top_select(vec c, vec x)
    {
        vec r;
        asm("vpblendvb %3, %2, %1, %0" : "=x"(r) : "x"(_mm256_setzero_si256()), "x"(c), "x"(x));
        return r;
    }
    static vec mul2(vec x)
    {
        return _mm256_xor_si256(_mm256_add_epi8(x, x), top_select(_mm256_set1_epi8(0x1d), x));
    }
    static vec mul4(vec x)
    {
        // Shifted by two at once; the two bits shifted out are reduced on their own
        // (bit 7 -> 0x3a, bit 6 -> 0x1d), both selects independent of each other.
        const vec x2 = _mm256_add_epi8(x, x);
        const vec r = _mm256_xor_si256(top_select(_mm256_set1_epi8(0x3a), x),
                                       top_select(_mm256_set1_epi8(0x1d), x2));
        return _mm256_xor_si256(_mm256_add_epi8(x2, x2), r);
    }
    static vec horner2(vec acc, vec x) { return _mm256_xor_si256(mul2(acc), x); }
    static vec horner4(vec acc, vec x) { return _mm256_xor_si256(mul4(acc), x); }

    struct mtab {
        vec lo, hi;
    };
    static mtab prep(uint8_t c)
    {
        const nibble_row &n = nibble_table[c];
        return {
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(n.lo))),
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(n.hi)))};
    }
    struct nibbles {
        vec lo, hi;
    };
    static nibbles split(vec x)
    {
        const vec mask = _mm256_set1_epi8(0x0f);
        return {_mm256_and_si256(x, mask), _mm256_and_si256(_mm256_srli_epi16(x, 4), mask)};
    }
    static vec mul_split(const mtab &t, const nibbles &n)
    {
        return _mm256_xor_si256(_mm256_shuffle_epi8(t.lo, n.lo), _mm256_shuffle_epi8(t.hi, n.hi));
    }
    static vec mul_acc(vec acc, const mtab &t, const nibbles &n)
    {
        return _mm256_xor_si256(acc, _mm256_xor_si256(_mm256_shuffle_epi8(t.lo, n.lo),
                                                      _mm256_shuffle_epi8(t.hi, n.hi)));
    }
    static vec mul(const mtab &t, vec x)
    {
        const vec mask = _mm256_set1_epi8(0x0f);
        const vec lo = _mm256_and_si256(x, mask);
        const vec hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
        return _mm256_xor_si256(_mm256_shuffle_epi8(t.lo, lo), _mm256_shuffle_epi8(t.hi, hi));
    }
};

}  // namespace

void avx2_generate(parix_map_t *rm, unsigned which)
{
    simd<avx2_lane>::generate(rm, which);
}

void avx2_reconstruct(parix_map_t *rm, const rec_plan *plan)
{
    simd_rec<avx2_lane>::reconstruct(rm, plan);
}

}  // namespace parix

#if defined(__clang__)
#pragma clang attribute pop
#endif
