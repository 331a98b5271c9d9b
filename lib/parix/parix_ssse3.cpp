// parix_ssse3.cpp: 128-bit SSSE3; a product by a constant is two nibble lookups with pshufb.
#include <tmmintrin.h>

#include "parix_cpu.h"
#include "parix_gf.h"
#include "parix_impl.h"

// clang ignores GCC's pragma; its attribute form gives the rest of the file the same target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC target("ssse3")
#endif
#include "parix_simd.h"
#include "parix_simd_rec.h"

namespace parix {

namespace {

// A 16-byte lane for the shared generation and reconstruction templates. Because `shuffles` is
// true, reconstruction with R gets its syndromes from `direct_syndromes`, and each syndrome is
// split into nibbles once and reused for every lost column.
struct ssse3_lane {
    using vec = __m128i;
    static constexpr uint64_t width = 16;
    static constexpr bool shuffles = true;
    static constexpr unsigned regs = 16;
    static constexpr uint64_t fetch_ahead = 0;

    static vec load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const vec *>(p)); }
    static void store(uint8_t *p, vec v) { _mm_storeu_si128(reinterpret_cast<vec *>(p), v); }
    static vec zero() { return _mm_setzero_si128(); }
    static vec xor2(vec a, vec b) { return _mm_xor_si128(a, b); }

    // The signed compare gives all ones for bytes with the top bit set, so only those bytes take
    // the reduction after doubling. For example, 0x80 doubles to 0x00 and then becomes 0x1d.
    static vec mul2(vec x)
    {
        const vec over = _mm_cmpgt_epi8(_mm_setzero_si128(), x);
        return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(over, _mm_set1_epi8(0x1d)));
    }
    static vec mul4(vec x) { return mul2(mul2(x)); }
    static vec horner2(vec acc, vec x) { return _mm_xor_si128(mul2(acc), x); }
    static vec horner4(vec acc, vec x) { return _mm_xor_si128(mul4(acc), x); }

    struct mtab {
        vec lo, hi;
    };
    // `_mm_load_si128` needs `n.lo` to be 16-byte aligned, while `hi` uses the unaligned load.
    static mtab prep(uint8_t c)
    {
        const nibble_row &n = nibble_table[c];
        return {_mm_load_si128(reinterpret_cast<const vec *>(n.lo)),
                _mm_loadu_si128(reinterpret_cast<const vec *>(n.hi))};
    }
    struct nibbles {
        vec lo, hi;
    };
    // `_mm_srli_epi16` shifts 16-bit lanes, which pulls the next byte's low bits into each byte's
    // high nibble, and the mask clears them. For byte 0xA7 this gives lo = 0x7 and hi = 0xA.
    static nibbles split(vec x)
    {
        const vec mask = _mm_set1_epi8(0x0f);
        return {_mm_and_si128(x, mask), _mm_and_si128(_mm_srli_epi16(x, 4), mask)};
    }
    // The nibbles are 0 to 15, so pshufb's top-bit zeroing never triggers, and each byte looks up
    // its own row entry. Multiplication distributes over XOR, so c·0xA7 = c·0x07 ^ c·0xA0, and
    // that is the low lookup XOR the high lookup.
    static vec mul_split(const mtab &t, const nibbles &n)
    {
        return _mm_xor_si128(_mm_shuffle_epi8(t.lo, n.lo), _mm_shuffle_epi8(t.hi, n.hi));
    }
    // The same product is XORed into `acc`, which lets syndromes and lost columns sum the terms of
    // many coefficients in one chain.
    static vec mul_acc(vec acc, const mtab &t, const nibbles &n)
    {
        return _mm_xor_si128(
            acc, _mm_xor_si128(_mm_shuffle_epi8(t.lo, n.lo), _mm_shuffle_epi8(t.hi, n.hi)));
    }
    // This splits `x` on the spot, for callers that multiply a value only once.
    static vec mul(const mtab &t, vec x)
    {
        const vec mask = _mm_set1_epi8(0x0f);
        const vec lo = _mm_and_si128(x, mask);
        const vec hi = _mm_and_si128(_mm_srli_epi16(x, 4), mask);
        return _mm_xor_si128(_mm_shuffle_epi8(t.lo, lo), _mm_shuffle_epi8(t.hi, hi));
    }
};

}  // namespace

void ssse3_generate(parix_map_t *rm, unsigned which)
{
    simd<ssse3_lane>::generate(rm, which);
}

void ssse3_reconstruct(parix_map_t *rm, const rec_plan *plan)
{
    simd_rec<ssse3_lane>::reconstruct(rm, plan);
}

}  // namespace parix

#if defined(__clang__)
#pragma clang attribute pop
#endif
