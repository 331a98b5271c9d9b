// parix_avx2_gfni.cpp: 256-bit AVX2 with the Galois-field instructions in their VEX form, for CPUs
// that have them without AVX-512. A product by a constant is one vgf2p8affineqb with the
// constant's 8x8 bit matrix (gf::affine_table); without vpternlog the sums take two XORs.
#include <immintrin.h>

#include "parix_cpu.h"
#include "parix_gf.h"
#include "parix_impl.h"

// clang ignores GCC's pragma; its attribute form gives the rest of the file the same target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,gfni"))), apply_to = function)
#else
#pragma GCC target("avx2,gfni")
#endif
#include "parix_simd.h"
#include "parix_simd_rec.h"

namespace parix {

namespace {

struct avx2_gfni_lane {
    using vec = __m256i;
    using mtab = __m256i;
    static constexpr uint64_t width = 32;
    static constexpr bool affine = true;
    static constexpr bool ternary = false;
    static constexpr bool shuffles = false;
    static constexpr unsigned regs = 16;
    static constexpr uint64_t fetch_ahead = 1024;

    static vec load(const uint8_t *p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const vec *>(p));
    }
    static void store(uint8_t *p, vec v) { _mm256_storeu_si256(reinterpret_cast<vec *>(p), v); }
    static vec zero() { return _mm256_setzero_si256(); }
    static vec xor2(vec a, vec b) { return _mm256_xor_si256(a, b); }
    static vec xor3(vec a, vec b, vec c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }

    static mtab matrix(const uint64_t *m) { return _mm256_set1_epi64x(static_cast<long long>(*m)); }
    static mtab prep(uint8_t c) { return matrix(&gf::affine_table[c]); }
    static vec mul(mtab m, vec x) { return _mm256_gf2p8affine_epi64_epi8(x, m, 0); }

    // Horner's rule keeps its two matrices in registers across the columns.
    static vec mul2(vec x) { return mul(matrix(&gf::affine_table[2]), x); }
    static vec mul4(vec x) { return mul(matrix(&gf::affine_table[4]), x); }
    static vec horner2(vec acc, vec x) { return xor2(mul2(acc), x); }
    static vec horner4(vec acc, vec x) { return xor2(mul4(acc), x); }
};

}  // namespace

void avx2_gfni_generate(parix_map_t *rm, unsigned which)
{
    simd<avx2_gfni_lane>::generate(rm, which);
}

void avx2_gfni_reconstruct(parix_map_t *rm, const rec_plan *plan)
{
    simd_rec<avx2_gfni_lane>::reconstruct(rm, plan);
}

}  // namespace parix

#if defined(__clang__)
#pragma clang attribute pop
#endif
