// parix_scalar.cpp: portable implementation on 64-bit words, eight byte lanes at a time.
//
// Q and R are built by Horner's rule from the last data column down (q = 2q + D, r = 4r + D), so
// generation needs no table. Lost data is solved from syndromes held in registers, all in one pass
// over the columns. A run of the parity length where every data column is either whole or
// already ended takes the word path; the last few bytes of a run go to the reference.
#include <cstring>

#include "parix_gf.h"
#include "parix_impl.h"

namespace parix {

namespace {

using gf::mul2_word;

inline uint64_t load(const uint8_t *p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

inline void store(uint8_t *p, uint64_t w)
{
    std::memcpy(p, &w, sizeof w);
}

// Calls fn(off, len, nfull) for the runs of the parity length over which the first nfull data
// columns are whole and the rest have ended. Data columns are the parity length or one sector
// shorter, the longer ones first, so there are at most two runs.
template <class Fn>
void for_each_run(const parix_map_t *rm, Fn fn)
{
    const uint64_t nparity = rm->rm_firstdatacol;
    const uint64_t dcols = rm->rm_cols - nparity;
    const uint64_t len = parity_size(rm);
    uint64_t nlong = 0;
    while (nlong < dcols && rm->rm_col[nparity + nlong].rc_size == len)
        nlong++;
    const uint64_t short_len = nlong < dcols ? rm->rm_col[nparity + nlong].rc_size : len;
    if (short_len > 0)
        fn(uint64_t{0}, short_len, dcols);
    if (short_len < len)
        fn(short_len, len - short_len, nlong);
}

template <unsigned W>
void gen_words(parix_map_t *rm, uint64_t off, uint64_t nwords, uint64_t nfull)
{
    const parix_col_t *data = rm->rm_col + rm->rm_firstdatacol;
    uint8_t *const pp = (W & PARIX_P) ? rm->rm_col[0].rc_data + off : nullptr;
    uint8_t *const qp = (W & PARIX_Q) ? rm->rm_col[1].rc_data + off : nullptr;
    uint8_t *const rp = (W & PARIX_R) ? rm->rm_col[2].rc_data + off : nullptr;

    for (uint64_t w = 0; w < nwords; w++) {
        const uint64_t o = off + w * 8;
        uint64_t p = 0, q = 0, r = 0;
        for (uint64_t c = nfull; c-- > 0;) {
            const uint64_t x = load(data[c].rc_data + o);
            if (W & PARIX_P)
                p ^= x;
            if (W & PARIX_Q)
                q = mul2_word(q) ^ x;
            if (W & PARIX_R)
                r = mul2_word(mul2_word(r)) ^ x;
        }
        if (W & PARIX_P)
            store(pp + w * 8, p);
        if (W & PARIX_Q)
            store(qp + w * 8, q);
        if (W & PARIX_R)
            store(rp + w * 8, r);
    }
}

template <unsigned W>
void rec_words(parix_map_t *rm, const rec_plan *plan, uint64_t off, uint64_t nwords, uint64_t nfull)
{
    const uint64_t nparity = rm->rm_firstdatacol;
    const parix_col_t *data = rm->rm_col + nparity;
    const unsigned k = plan->nlost;
    // Data indices of the lost columns; unused slots never match.
    uint64_t lost[3] = {UINT64_MAX, UINT64_MAX, UINT64_MAX};
    uint8_t *out[3] = {};
    for (unsigned c = 0; c < k; c++) {
        lost[c] = plan->lost[c] - nparity;
        out[c] = lost[c] < nfull ? data[lost[c]].rc_data + off : nullptr;
    }
    // Each syndrome is multiplied by 2^b for every b up to the highest bit among its
    // coefficients; a product is then a choice among those powers.
    unsigned top[3] = {};
    for (unsigned r = 0; r < k; r++)
        for (unsigned c = 0; c < k; c++)
            for (unsigned b = 0; b < 8; b++)
                if (plan->coef[c][r] >> b & 1)
                    top[r] = std::max(top[r], b);

    for (uint64_t w = 0; w < nwords; w++) {
        const uint64_t o = off + w * 8;
        uint64_t s[3] = {};
        for (uint64_t c = nfull; c-- > 0;) {
            const bool gone = c == lost[0] || c == lost[1] || c == lost[2];
            const uint64_t x = gone ? 0 : load(data[c].rc_data + o);
            if (W & PARIX_P)
                s[0] ^= x;
            if (W & PARIX_Q)
                s[1] = mul2_word(s[1]) ^ x;
            if (W & PARIX_R)
                s[2] = mul2_word(mul2_word(s[2])) ^ x;
        }
        uint64_t pw[3][8];
        for (unsigned r = 0; r < k; r++) {
            const unsigned p = plan->par[r];
            pw[r][0] = s[p] ^ load(rm->rm_col[p].rc_data + o);
            for (unsigned b = 1; b <= top[r]; b++)
                pw[r][b] = mul2_word(pw[r][b - 1]);
        }
        for (unsigned c = 0; c < k; c++) {
            if (out[c] == nullptr)
                continue;
            uint64_t x = 0;
            for (unsigned r = 0; r < k; r++)
                for (unsigned b = 0; b <= top[r]; b++)
                    if (plan->coef[c][r] >> b & 1)
                        x ^= pw[r][b];
            store(out[c] + w * 8, x);
        }
    }
}

template <template <unsigned> class Op, class... Args>
void dispatch(unsigned which, Args... args)
{
    switch (which) {
    case 1: Op<1>::run(args...); break;
    case 2: Op<2>::run(args...); break;
    case 3: Op<3>::run(args...); break;
    case 4: Op<4>::run(args...); break;
    case 5: Op<5>::run(args...); break;
    case 6: Op<6>::run(args...); break;
    case 7: Op<7>::run(args...); break;
    default: break;
    }
}

template <unsigned W>
struct gen_op {
    static void run(parix_map_t *rm, uint64_t off, uint64_t nwords, uint64_t nfull)
    {
        gen_words<W>(rm, off, nwords, nfull);
    }
};

template <unsigned W>
struct rec_op {
    static void run(parix_map_t *rm, const rec_plan *plan, uint64_t off, uint64_t nwords,
                    uint64_t nfull)
    {
        rec_words<W>(rm, plan, off, nwords, nfull);
    }
};

}  // namespace

void scalar_generate(parix_map_t *rm, unsigned which)
{
    which &= (1u << rm->rm_firstdatacol) - 1;
    for_each_run(rm, [&](uint64_t off, uint64_t len, uint64_t nfull) {
        const uint64_t nwords = len / 8;
        dispatch<gen_op>(which, rm, off, nwords, nfull);
        if (len % 8 != 0)
            original_generate_range(rm, which, off + nwords * 8, len % 8);
    });
}

void scalar_reconstruct(parix_map_t *rm, const rec_plan *plan)
{
    unsigned which = 0;
    for (unsigned r = 0; r < plan->nlost; r++)
        which |= 1u << plan->par[r];
    for_each_run(rm, [&](uint64_t off, uint64_t len, uint64_t nfull) {
        const uint64_t nwords = len / 8;
        dispatch<rec_op>(which, rm, plan, off, nwords, nfull);
        if (len % 8 != 0)
            original_reconstruct_range(rm, plan, off + nwords * 8, len % 8);
    });
}

}  // namespace parix
