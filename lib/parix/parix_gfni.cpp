// parix_gfni.cpp: 512-bit AVX-512 with the Galois-field instructions. vgf2p8affineqb multiplies
// every byte by a constant in one step, given the constant's 8x8 bit matrix (gf::affine_table),
// and vpternlog folds two products into a sum at once.
#include <immintrin.h>

#include "parix_cpu.h"
#include "parix_gf.h"
#include "parix_impl.h"

// clang ignores GCC's pragma; its attribute form gives the rest of the file the same target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512bw,gfni"))), apply_to = function)
#else
#pragma GCC target("avx512bw,gfni")
#endif
#include "parix_simd.h"
#include "parix_simd_rec.h"

namespace parix {

namespace {

struct gfni_lane {
    using vec = __m512i;
    using mtab = __m512i;
    static constexpr uint64_t width = 64;
    static constexpr bool affine = true;
    static constexpr bool ternary = true;
    static constexpr bool shuffles = false;
    static constexpr unsigned regs = 32;
    static constexpr uint64_t fetch_ahead = 0;

    static vec load(const uint8_t *p) { return _mm512_loadu_si512(p); }
    static void store(uint8_t *p, vec v) { _mm512_storeu_si512(p, v); }
    static vec zero() { return _mm512_setzero_si512(); }
    static vec xor2(vec a, vec b) { return _mm512_xor_si512(a, b); }
    static vec xor3(vec a, vec b, vec c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }

    static mtab matrix(const uint64_t *m) { return _mm512_set1_epi64(static_cast<long long>(*m)); }
    static mtab prep(uint8_t c) { return matrix(&gf::affine_table[c]); }
    static vec mul(mtab m, vec x) { return _mm512_gf2p8affine_epi64_epi8(x, m, 0); }
};

}  // namespace

void gfni_generate(parix_map_t *rm, unsigned which)
{
    simd<gfni_lane>::generate(rm, which);
}

void gfni_reconstruct(parix_map_t *rm, const rec_plan *plan)
{
    simd_rec<gfni_lane>::reconstruct(rm, plan);
}

}  // namespace parix

#if defined(__clang__)
#pragma clang attribute pop
#endif
