// parix_original.cpp: the reference implementation, one byte at a time, written as the math reads.
#include <cstring>

#include "parix_gf.h"
#include "parix_impl.h"

namespace parix {

namespace {

// Syndromes are built in pieces of this many bytes so that they fit on the stack.
constexpr uint64_t piece = 4096;

}  // namespace

// Clears the parity columns named in `which` over [off, off + len), then XORs every data column's
// products into them; bits at or above the parity count are ignored.
void original_generate_range(parix_map_t *rm, unsigned which, uint64_t off, uint64_t len)
{
    const uint64_t nparity = rm->rm_firstdatacol;
    for (unsigned p = 0; p < nparity; p++)
        if (which & (1u << p))
            std::memset(rm->rm_col[p].rc_data + off, 0, len);

    // parity p = sum over data columns i of coef(p, i) * D_i; bytes past a column's end are 0.
    for (uint64_t c = nparity; c < rm->rm_cols; c++) {
        // A column that ends before off adds nothing, and one that ends inside the range adds only
        // its first n bytes, so its missing bytes count as zero.
        const uint64_t n = valid_bytes(rm, c, off, len);
        if (n == 0)
            continue;
        const uint8_t *d = rm->rm_col[c].rc_data + off;
        for (unsigned p = 0; p < nparity; p++) {
            if (!(which & (1u << p)))
                continue;
            // Row of the coefficient's products: row[d] is coef(p, i) * d, one lookup per byte.
            const auto &row = gf::mul_table[gf::coef(p, c - nparity)];
            uint8_t *out = rm->rm_col[p].rc_data + off;
            for (uint64_t j = 0; j < n; j++)
                out[j] ^= row[d[j]];
        }
    }
}

void original_generate(parix_map_t *rm, unsigned which)
{
    original_generate_range(rm, which, 0, parity_size(rm));
}

void original_reconstruct_range(parix_map_t *rm, const rec_plan *plan, uint64_t off, uint64_t len)
{
    const uint64_t nparity = rm->rm_firstdatacol;
    // Three syndromes of one piece each, 12 KiB on the stack whatever len is.
    uint8_t syn[3][piece];

    // For example, len 10000 is handled as pieces of 4096, 4096 and 1808 bytes.
    for (uint64_t done = 0; done < len; done += piece) {
        const uint64_t o = off + done;
        const uint64_t n = std::min(piece, len - done);

        // Each syndrome starts as its parity bytes; the surviving columns' terms are XORed out
        // below.
        for (unsigned r = 0; r < plan->nlost; r++)
            std::memcpy(syn[r], rm->rm_col[plan->par[r]].rc_data + o, n);
        for (uint64_t c = nparity; c < rm->rm_cols; c++) {
            // Lost columns are taken as zero, so their stale bytes never reach a syndrome.
            if (plan_loses(plan, c))
                continue;
            const uint64_t v = valid_bytes(rm, c, o, n);
            if (v == 0)
                continue;
            const uint8_t *d = rm->rm_col[c].rc_data + o;
            for (unsigned r = 0; r < plan->nlost; r++) {
                const auto &row = gf::mul_table[gf::coef(plan->par[r], c - nparity)];
                for (uint64_t j = 0; j < v; j++)
                    syn[r][j] ^= row[d[j]];
            }
        }

        for (unsigned c = 0; c < plan->nlost; c++) {
            // Only the lost column's own bytes are written; anything past its end is left as it
            // was.
            const uint64_t v = valid_bytes(rm, plan->lost[c], o, n);
            if (v == 0)
                continue;
            uint8_t *out = rm->rm_col[plan->lost[c]].rc_data + o;
            for (uint64_t j = 0; j < v; j++) {
                uint8_t x = 0;
                for (unsigned r = 0; r < plan->nlost; r++)
                    x ^= gf::mul(plan->coef[c][r], syn[r][j]);
                out[j] = x;
            }
        }
    }
}

void original_reconstruct(parix_map_t *rm, const rec_plan *plan)
{
    original_reconstruct_range(rm, plan, 0, parity_size(rm));
}

}  // namespace parix
