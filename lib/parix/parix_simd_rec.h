// parix_simd_rec.h: the reconstruction kernels of the SIMD implementations, over the same lane
// types and helpers as generation (parix_simd.h), under the same rules: include it only from an
// implementation file, after that file's `#pragma GCC target(...)`; everything here sits in an
// anonymous namespace.
//
// Reconstruction is one pass too: the syndromes of the used parity columns are accumulated the
// same way with the lost columns taken as zero, XORed with the stored parity, and the lost data is
// the product of the plan's solved coefficients with them. Tails shorter than a vector go to the
// reference. An affine lane folds the surviving columns into the syndromes with generation's
// fold_affine, skipping the lost ones.
#ifndef TOVA_PARIX_SIMD_REC_H
#define TOVA_PARIX_SIMD_REC_H

#include <bit>
#include <cstdint>
#include <type_traits>

#include "parix_gf.h"
#include "parix_impl.h"
#include "parix_simd.h"

namespace parix {
namespace {

// The k-th parity column (0 = P, 1 = Q, 2 = R) among the bits of `which`.
constexpr unsigned nth_parity(unsigned which, unsigned k)
{
    for (unsigned p = 0; p < 3; p++)
        if (which & (1u << p)) {
            if (k == 0)
                return p;
            k--;
        }
    return 0;
}

// Built on generation's kernels: the unrolling, the fetching ahead and the affine fold are its.
template <class L>
struct simd_rec : simd<L> {
    using base = simd<L>;
    using typename base::mtab;
    using typename base::vec;
    using base::A;
    using base::W;
    using base::fetch_min;
    using base::unroll;

    // A surviving data column with its coefficients in Q and R: as bytes for nibble tables, as
    // matrices for an affine lane.
    struct nibble_survivor {
        const uint8_t *data;
        uint8_t cq, cr;
    };
    struct affine_survivor {
        const uint8_t *data;
        uint64_t mq, mr;
    };
    using survivor = std::conditional_t<A, affine_survivor, nibble_survivor>;
    // Maps up to this many data columns list their survivors once per call.
    static constexpr uint64_t max_listed = 64;

    struct rec_ctx {
        uint64_t lost[3];       // data indices of the lost columns; unused slots never match
        uint8_t *out[3];        // their bytes, or null where a column has ended in this run
        const uint8_t *par[3];  // the parity columns used, in the plan's order
        mtab m[3][3];           // m[c][r]: coefficient of syndrome r in lost column c
        const survivor *src;    // the surviving columns, or null to work them out per block
        uint64_t nsrc;
        bool ahead;  // long columns: fetch ahead
    };

    // R's syndrome by Horner's rule costs two doublings per column, lost ones included; with a
    // byte shuffle, multiplying each surviving column by its own 2^i and 4^i shares one nibble
    // split between Q and R and skips the lost columns altogether.
    static constexpr bool direct(unsigned which)
    {
        return L::shuffles && (which & PARIX_R);
    }
    // Which reconstructions list their survivors once per call.
    static constexpr bool listed(unsigned which)
    {
        return A || direct(which);
    }

    template <unsigned Which, unsigned U>
    [[gnu::always_inline]] static void horner_syndromes(const parix_col_t *data, uint64_t nfull,
                                                        const rec_ctx &x, uint64_t off,
                                                        vec (&s)[3][U])
    {
        constexpr bool P = Which & PARIX_P, Q = Which & PARIX_Q, R = Which & PARIX_R;
        for (uint64_t c = nfull; c-- > 0;) {
            if (c == x.lost[0] || c == x.lost[1] || c == x.lost[2]) {
                // A lost column counts as zero, but Horner's rule still shifts past it.
                each<U>([&](auto u) {
                    if constexpr (Q)
                        s[1][u] = L::mul2(s[1][u]);
                    if constexpr (R)
                        s[2][u] = L::mul4(s[2][u]);
                });
                continue;
            }
            const uint8_t *d = data[c].rc_data + off;
            each<U>([&](auto u) {
                const vec v = L::load(d + u * W);
                if constexpr (P)
                    s[0][u] = L::xor2(s[0][u], v);
                if constexpr (Q)
                    s[1][u] = L::horner2(s[1][u], v);
                if constexpr (R)
                    s[2][u] = L::horner4(s[2][u], v);
            });
        }
    }

    template <unsigned Which, unsigned U>
    [[gnu::always_inline]] static void direct_syndromes(const parix_col_t *data, uint64_t nfull,
                                                        const rec_ctx &x, uint64_t off,
                                                        vec (&s)[3][U])
    {
        constexpr bool P = Which & PARIX_P, Q = Which & PARIX_Q;
        auto add = [&](const uint8_t *d, uint8_t cq, uint8_t cr) {
            base::template fetch_ahead<U>(d, x.ahead);
            mtab tq{}, tr = L::prep(cr);
            if constexpr (Q)
                tq = L::prep(cq);
            each<U>([&](auto u) {
                const vec v = L::load(d + u * W);
                const typename L::nibbles n = L::split(v);
                if constexpr (P)
                    s[0][u] = L::xor2(s[0][u], v);
                if constexpr (Q)
                    s[1][u] = L::mul_acc(s[1][u], tq, n);
                s[2][u] = L::mul_acc(s[2][u], tr, n);
            });
        };
        if (x.src != nullptr) {
            // The lean loop: no lost columns to skip, no exponents to look up.
            for (const survivor *v = x.src, *end = x.src + x.nsrc; v != end; v++)
                add(v->data + off, v->cq, v->cr);
            return;
        }
        // e = c mod 255: the coefficients are 2^e and 4^e = 2^(2e).
        for (uint64_t c = 0, e = 0; c < nfull; c++, e = e == 254 ? 0 : e + 1) {
            if (c == x.lost[0] || c == x.lost[1] || c == x.lost[2])
                continue;
            add(data[c].rc_data + off, gf::exp_table[e], gf::exp_table[2 * e]);
        }
    }

    // The sums start from the stored parity, so that they end as the syndromes; the surviving
    // columns are folded in two at a time.
    template <unsigned Which, unsigned U>
    [[gnu::flatten]] static void rec_blocks_affine(const parix_col_t *data, uint64_t nfull,
                                                   const rec_ctx &x, uint64_t off,
                                                   uint64_t nblocks)
    {
        constexpr unsigned K = std::popcount(Which);
        for (uint64_t b = 0; b < nblocks; b++, off += U * W) {
            vec s[3][U];
            each<K>([&](auto k) {
                constexpr unsigned p = nth_parity(Which, k);
                each<U>([&](auto u) { s[p][u] = L::load(x.par[k] + off + u * W); });
            });
            if (x.src != nullptr) {
                const survivor *v = x.src, *end = x.src + x.nsrc;
                for (; end - v >= 2; v += 2)
                    base::template fold_affine<Which, U, true>(
                        s[0], s[1], s[2], v[0].data + off, &v[0].mq, &v[0].mr, v[1].data + off,
                        &v[1].mq, &v[1].mr, x.ahead);
                if (v != end)
                    base::template fold_affine<Which, U, false>(
                        s[0], s[1], s[2], v->data + off, &v->mq, &v->mr, nullptr, nullptr, nullptr,
                        x.ahead);
            } else {
                for (uint64_t c = 0, e = 0; c < nfull; c++, e = e == 254 ? 0 : e + 1) {
                    if (c == x.lost[0] || c == x.lost[1] || c == x.lost[2])
                        continue;
                    base::template fold_affine<Which, U, false>(
                        s[0], s[1], s[2], data[c].rc_data + off, &gf::pow2_affine[e],
                        &gf::pow2_affine[2 * e], nullptr, nullptr, nullptr, x.ahead);
                }
            }
            each<K>([&](auto c) {
                if (x.out[c] == nullptr)
                    return;
                each<U>([&](auto u) {
                    constexpr unsigned p0 = nth_parity(Which, 0), p1 = nth_parity(Which, 1),
                                       p2 = nth_parity(Which, 2);
                    // From P alone the coefficient is 1: the syndrome is the column.
                    vec acc = Which == PARIX_P ? s[0][u] : L::mul(x.m[c][0], s[p0][u]);
                    if constexpr (K == 2)
                        acc = L::xor2(acc, L::mul(x.m[c][1], s[p1][u]));
                    if constexpr (K == 3)
                        acc = L::xor3(acc, L::mul(x.m[c][1], s[p1][u]),
                                      L::mul(x.m[c][2], s[p2][u]));
                    L::store(x.out[c] + off + u * W, acc);
                });
            });
        }
    }

    template <unsigned Which, unsigned U>
    [[gnu::flatten]] static void rec_blocks_nibble(const parix_col_t *data, uint64_t nfull,
                                                   const rec_ctx &x, uint64_t off,
                                                   uint64_t nblocks)
    {
        constexpr unsigned K = std::popcount(Which);
        for (uint64_t b = 0; b < nblocks; b++, off += U * W) {
            vec s[3][U];
            each<U>([&](auto u) { s[0][u] = s[1][u] = s[2][u] = L::zero(); });
            if constexpr (direct(Which))
                direct_syndromes<Which, U>(data, nfull, x, off, s);
            else
                horner_syndromes<Which, U>(data, nfull, x, off, s);
            vec S[K][U];
            each<K>([&](auto r) {
                constexpr unsigned p = nth_parity(Which, r);
                each<U>(
                    [&](auto u) { S[r][u] = L::xor2(s[p][u], L::load(x.par[r] + off + u * W)); });
            });
            if constexpr (L::shuffles) {
                // Each syndrome is split into nibbles once for all the lost columns.
                typename L::nibbles n[K][U];
                each<K>([&](auto r) { each<U>([&](auto u) { n[r][u] = L::split(S[r][u]); }); });
                each<K>([&](auto c) {
                    if (x.out[c] == nullptr)
                        return;
                    each<U>([&](auto u) {
                        vec acc = L::mul_split(x.m[c][0], n[0][u]);
                        if constexpr (K >= 2)
                            acc = L::mul_acc(acc, x.m[c][1], n[1][u]);
                        if constexpr (K >= 3)
                            acc = L::mul_acc(acc, x.m[c][2], n[2][u]);
                        L::store(x.out[c] + off + u * W, acc);
                    });
                });
            } else {
                each<K>([&](auto c) {
                    if (x.out[c] == nullptr)
                        return;
                    each<U>([&](auto u) {
                        vec acc = L::mul(x.m[c][0], S[0][u]);
                        if constexpr (K >= 2)
                            acc = L::xor2(acc, L::mul(x.m[c][1], S[1][u]));
                        if constexpr (K >= 3)
                            acc = L::xor2(acc, L::mul(x.m[c][2], S[2][u]));
                        L::store(x.out[c] + off + u * W, acc);
                    });
                });
            }
        }
    }

    template <unsigned Which, unsigned U>
    [[gnu::always_inline]] static void rec_blocks(const parix_col_t *data, uint64_t nfull,
                                                  const rec_ctx &x, uint64_t off, uint64_t nblocks)
    {
        if constexpr (A)
            rec_blocks_affine<Which, U>(data, nfull, x, off, nblocks);
        else
            rec_blocks_nibble<Which, U>(data, nfull, x, off, nblocks);
    }

    template <unsigned Which>
    static void rec_run(parix_map_t *rm, const rec_plan *plan, uint64_t off, uint64_t len,
                        uint64_t nfull)
    {
        constexpr unsigned U = unroll(Which);
        const uint64_t nparity = rm->rm_firstdatacol;
        // Only what the kernels read is set: clearing the unused products as well would cost a
        // small I/O more than a tenth of its time.
        rec_ctx x;
        for (unsigned c = 0; c < 3; c++) {
            x.lost[c] = UINT64_MAX;
            x.out[c] = nullptr;
            x.par[c] = nullptr;
        }
        x.src = nullptr;
        x.nsrc = 0;
        for (unsigned c = 0; c < plan->nlost; c++) {
            x.lost[c] = plan->lost[c] - nparity;
            x.out[c] = x.lost[c] < nfull ? rm->rm_col[plan->lost[c]].rc_data : nullptr;
            x.par[c] = rm->rm_col[plan->par[c]].rc_data;
            for (unsigned r = 0; r < plan->nlost; r++)
                x.m[c][r] = L::prep(plan->coef[c][r]);
        }
        const parix_col_t *data = rm->rm_col + nparity;
        survivor list[listed(Which) ? max_listed : 1];
        if (listed(Which) && nfull <= max_listed) {
            x.src = list;
            for (uint64_t c = 0; c < nfull; c++) {
                if (c == x.lost[0] || c == x.lost[1] || c == x.lost[2])
                    continue;
                if constexpr (A)
                    list[x.nsrc++] = {data[c].rc_data, gf::pow2_affine[c], gf::pow2_affine[2 * c]};
                else
                    list[x.nsrc++] = {data[c].rc_data, gf::exp_table[c], gf::exp_table[2 * c]};
            }
        }
        x.ahead = len >= fetch_min;
        const uint64_t nblocks = len / (U * W);
        rec_blocks<Which, U>(data, nfull, x, off, nblocks);
        uint64_t done = nblocks * U * W;
        const uint64_t nvec = (len - done) / W;
        rec_blocks<Which, 1>(data, nfull, x, off + done, nvec);
        done += nvec * W;
        if (done < len)
            original_reconstruct_range(rm, plan, off + done, len - done);
    }

    template <unsigned Which>
    static void rec_all(parix_map_t *rm, const rec_plan *plan)
    {
        for_each_run(rm, [&](uint64_t off, uint64_t len, uint64_t nfull) {
            rec_run<Which>(rm, plan, off, len, nfull);
        });
    }

    static void reconstruct(parix_map_t *rm, const rec_plan *plan)
    {
        unsigned which = 0;
        for (unsigned r = 0; r < plan->nlost; r++)
            which |= 1u << plan->par[r];
        switch (which) {
        case 1: rec_all<1>(rm, plan); break;
        case 2: rec_all<2>(rm, plan); break;
        case 3: rec_all<3>(rm, plan); break;
        case 4: rec_all<4>(rm, plan); break;
        case 5: rec_all<5>(rm, plan); break;
        case 6: rec_all<6>(rm, plan); break;
        case 7: rec_all<7>(rm, plan); break;
        default: break;
        }
    }
};

}  // namespace
}  // namespace parix

#endif
