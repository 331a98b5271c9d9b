// parix_impl.h: the contract between the parity front end and its implementations.
//
// An implementation is one descriptor {name, generate, reconstruct, supported} in the table of
// parix.cpp, ordered from least to most preferred. A vectorised one lives in its own source file
// compiled with exactly its instruction set (per-file flags or __attribute__((target))), and its
// supported() checks the CPU (and the OS's saved state) so that it is never entered elsewhere.
// The front end validates arguments and solves the coefficients; kernels only move bytes. Ranges
// that a kernel does not want (tails shorter than a vector) go to the reference's *_range
// functions, which give the definition's bytes for any sub-range of the parity length.
#ifndef TOVA_PARIX_IMPL_H
#define TOVA_PARIX_IMPL_H

#include <algorithm>
#include <cstdint>

#include "parix.h"

namespace parix {

// How to rebuild nlost (1 to 3) data columns of a map. S_r, the syndrome of parity column
// par[r], is that column XOR the same parity computed over the surviving data columns (the lost
// ones taken as zero). Then lost column c = sum over r of coef[c][r] * S_r in GF(2^8). The
// coefficients are solved once per call in closed form (an adjugate of at most 3x3), never per
// byte, so a kernel can expand them into whatever tables its instructions want.
struct rec_plan {
    unsigned nlost;
    uint64_t lost[3];  // map column numbers, ascending
    unsigned par[3];   // parity used: 0 = P, 1 = Q, 2 = R, ascending; nlost of them
    uint8_t coef[3][3];
};

struct impl {
    const char *name;
    // Writes the parity columns named by `which` (PARIX_* bits, a nonempty subset of the map's
    // parity columns: kernels do not mask it again) over all data columns.
    void (*generate)(parix_map_t *rm, unsigned which);
    // Writes the plan's lost data columns; parity columns are left as they are.
    void (*reconstruct)(parix_map_t *rm, const rec_plan *plan);
    bool (*supported)();
};

// The length of every parity column; data columns are this long or shorter.
inline uint64_t parity_size(const parix_map_t *rm)
{
    return rm->rm_col[0].rc_size;
}

// How many bytes of column c lie in [off, off + len) of the parity length.
inline uint64_t valid_bytes(const parix_map_t *rm, uint64_t c, uint64_t off, uint64_t len)
{
    const uint64_t size = rm->rm_col[c].rc_size;
    return size <= off ? 0 : std::min(size - off, len);
}

inline bool plan_loses(const rec_plan *plan, uint64_t col)
{
    for (unsigned k = 0; k < plan->nlost; k++)
        if (plan->lost[k] == col)
            return true;
    return false;
}

// The reference, byte at a time: the definition that every other implementation must match.
void original_generate(parix_map_t *rm, unsigned which);
void original_reconstruct(parix_map_t *rm, const rec_plan *plan);
void original_generate_range(parix_map_t *rm, unsigned which, uint64_t off, uint64_t len);
void original_reconstruct_range(parix_map_t *rm, const rec_plan *plan, uint64_t off, uint64_t len);

// Portable 64-bit words.
void scalar_generate(parix_map_t *rm, unsigned which);
void scalar_reconstruct(parix_map_t *rm, const rec_plan *plan);

inline bool always_supported()
{
    return true;
}

// Solves the coefficients of a plan whose nlost, lost and par are filled in. False when the
// lost columns cannot be told apart by the chosen parity.
bool solve_plan(const parix_map_t *rm, rec_plan *plan);

}  // namespace parix

#endif
