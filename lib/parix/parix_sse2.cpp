// parix_sse2.cpp: 128-bit SSE2. Without a byte shuffle, a product by a constant is built by
// shift-and-add from the doublings of the syndrome (at most seven of them).
#include <emmintrin.h>

#include "parix_cpu.h"
#include "parix_gf.h"
#include "parix_impl.h"

// clang ignores GCC's pragma; its attribute form gives the rest of the file the same target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse2"))), apply_to = function)
#else
#pragma GCC target("sse2")
#endif
#include "parix_simd.h"
#include "parix_simd_rec.h"

namespace parix {

namespace {

struct sse2_lane {
    using vec = __m128i;
    static constexpr uint64_t width = 16;
    static constexpr bool shuffles = false;
    static constexpr unsigned regs = 16;
    static constexpr uint64_t fetch_ahead = 0;

    static vec load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const vec *>(p)); }
    static void store(uint8_t *p, vec v) { _mm_storeu_si128(reinterpret_cast<vec *>(p), v); }
    static vec zero() { return _mm_setzero_si128(); }
    static vec xor2(vec a, vec b) { return _mm_xor_si128(a, b); }

    static vec mul2(vec x)
    {
        // Bytes with the top bit set compare below zero: those are reduced by the polynomial.
        const vec over = _mm_cmpgt_epi8(_mm_setzero_si128(), x);
        return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(over, _mm_set1_epi8(0x1d)));
    }
    static vec mul4(vec x) { return mul2(mul2(x)); }
    static vec horner2(vec acc, vec x) { return _mm_xor_si128(mul2(acc), x); }
    static vec horner4(vec acc, vec x) { return _mm_xor_si128(mul4(acc), x); }

    struct mtab {
        uint8_t c;
    };
    static mtab prep(uint8_t c) { return {c}; }
    static vec mul(const mtab &t, vec x)
    {
        vec r = _mm_setzero_si128();
        for (unsigned c = t.c; c != 0; c >>= 1) {
            if (c & 1)
                r = _mm_xor_si128(r, x);
            x = mul2(x);
        }
        return r;
    }
};

}  // namespace

void sse2_generate(parix_map_t *rm, unsigned which)
{
    simd<sse2_lane>::generate(rm, which);
}

void sse2_reconstruct(parix_map_t *rm, const rec_plan *plan)
{
    simd_rec<sse2_lane>::reconstruct(rm, plan);
}

}  // namespace parix

#if defined(__clang__)
#pragma clang attribute pop
#endif
