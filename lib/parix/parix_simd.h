// parix_simd.h: the generation kernels of the SIMD implementations and the helpers they share
// with reconstruction (parix_simd_rec.h), written once over a lane type that each implementation
// file supplies for its instruction set.
//
// Include it and parix_simd_rec.h only from an implementation file, after every other header and
// after that file's `#pragma GCC target(...)`, so that all of it is compiled for that instruction
// set. Everything here sits in an anonymous namespace and is instantiated on the file's own lane
// type: a shared inline copy built for AVX-512 could otherwise be the one the linker keeps for the
// SSE2 path.
//
// A lane type L provides:
//   vec, width (bytes), regs (vector registers, to choose the unrolling),
//   load/store (unaligned), zero, xor2, xor3,
//   horner2(acc, x) = 2*acc + x and horner4(acc, x) = 4*acc + x in GF(2^8), byte-wise, computed in
//   registers (no table), and mul2/mul4 (the same without the added term),
//   mtab, prep(c) and mul(tab, x) = c*x, the general product that reconstruction needs.
// An affine lane (affine = true: a Galois-field affine instruction, GFNI) provides instead
//   vec, width, regs, fetch_ahead, load/store, xor2, xor3(a, b, c) = a ^ b ^ c,
//   mtab = a broadcast 8x8 bit matrix, matrix(&m) that broadcasts one from gf::affine_table,
//   prep(c) = matrix(&affine_table[c]) and mul(tab, x) = c*x in one instruction;
//   ternary = true where xor3 is one instruction, else horner2/horner4 (products by the matrices
//   of 2 and 4), with which it generates as the other lanes do.
//
// Generation is one pass: for each block of vectors, P, Q and R are accumulated over the data
// columns from the last to the first (Horner's rule), then stored once. Tails shorter than a
// vector go to the reference.
//
// An affine lane multiplies by any constant in one instruction, as cheaply as Horner's doubling.
// Where a three-way XOR is one instruction too, two columns are folded into each sum at once:
// generation of all three parities takes Horner's steps two columns at a time
// (q = 4q + 2x + y), the rest multiplies each column by its own coefficients (2^i, 4^i),
// reconstruction skipping the lost ones.
#ifndef TOVA_PARIX_SIMD_H
#define TOVA_PARIX_SIMD_H

#include <array>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "parix_gf.h"
#include "parix_impl.h"

namespace parix {
namespace {

// Products of every constant with every low and every high nibble: the 16-entry tables that a
// byte shuffle looks up. Built at compile time, so a plan's tables cost two loads.
struct nibble_row {
    alignas(16) uint8_t lo[16];
    uint8_t hi[16];
};

constexpr auto nibble_table = [] {
    std::array<nibble_row, 256> t{};
    for (unsigned c = 0; c < 256; c++)
        for (unsigned i = 0; i < 16; i++) {
            t[c].lo[i] = gf::mul_bitwise(static_cast<uint8_t>(c), static_cast<uint8_t>(i));
            t[c].hi[i] = gf::mul_bitwise(static_cast<uint8_t>(c), static_cast<uint8_t>(i << 4));
        }
    return t;
}();

static_assert((nibble_table[0x53].lo[0xa] ^ nibble_table[0x53].hi[0xc]) == gf::mul(0x53, 0xca));

// Calls fn(off, len, nfull) for the runs of the parity length over which the first nfull data
// columns are whole and the rest have ended. Data columns are the parity length or one sector
// shorter, the longer first, so there are at most two runs, and nfull is never 0.
template <class Fn>
[[gnu::always_inline]] inline void for_each_run(const parix_map_t *rm, Fn fn)
{
    const uint64_t nparity = rm->rm_firstdatacol;
    const uint64_t dcols = rm->rm_cols - nparity;
    const uint64_t len = parity_size(rm);
    const parix_col_t *data = rm->rm_col + nparity;
    // Usually every column is whole; otherwise find the first short one by bisection, since a
    // small I/O over many columns must not pay a scan of them all on each call.
    uint64_t nlong = dcols;
    if (data[dcols - 1].rc_size != len) {
        uint64_t lo = 0, hi = dcols - 1;  // data[hi] is short; the answer is in [lo, hi]
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (data[mid].rc_size == len)
                lo = mid + 1;
            else
                hi = mid;
        }
        nlong = lo;
    }
    const uint64_t short_len = nlong < dcols ? data[nlong].rc_size : len;
    if (short_len > 0)
        fn(uint64_t{0}, short_len, dcols);
    if (short_len < len)
        fn(short_len, len - short_len, nlong);
}

template <class L>
constexpr bool affine_lane = requires { requires L::affine; };
// Lanes whose xor3 is one instruction (vpternlog).
template <class L>
constexpr bool ternary_lane = requires { requires L::ternary; };

// Calls f(integral_constant<0>) .. f(integral_constant<N-1>): unrolled at compile time, so
// arrays indexed by the argument stay in registers instead of being spilled to the stack.
template <unsigned N, class F>
[[gnu::always_inline]] inline void each(F &&f)
{
    [&]<unsigned... I>(std::integer_sequence<unsigned, I...>) __attribute__((always_inline)) {
        (f(std::integral_constant<unsigned, I>{}), ...);
    }(std::make_integer_sequence<unsigned, N>{});
}

template <class L>
struct simd {
    using vec = typename L::vec;
    using mtab = typename L::mtab;
    static constexpr uint64_t W = L::width;
    static constexpr bool A = affine_lane<L>;

    // Enough independent blocks to hide the Horner chain's latency, without spilling.
    static constexpr unsigned unroll(unsigned which)
    {
        if (which == PARIX_P)
            return L::regs >= 32 ? 8 : 4;
        return L::regs >= 32 ? 4 : std::popcount(which) >= 3 ? 2 : 4;
    }

    // A block of narrow vectors spans one or two cache lines of each column, too few in flight
    // for data that comes from the last-level cache: such lanes ask for the lines some
    // distance ahead themselves (L::fetch_ahead bytes, 0 for none). Only for long columns:
    // short ones sit in the second-level cache, where the extra requests only compete with
    // the loads for the few first-level ways that columns a multiple of 4 KiB apart share.
    static constexpr uint64_t fetch_min = 32768;

    template <unsigned U>
    [[gnu::always_inline]] static void fetch_ahead(const uint8_t *d, bool ahead)
    {
        if constexpr (L::fetch_ahead > 0)
            if (ahead)
                each<U>([&](auto u) {
                    if constexpr (u * W % 64 == 0)
                        __builtin_prefetch(d + u * W + L::fetch_ahead);
                });
    }

    // Stores a block's sums into the parity columns of `Which`.
    template <unsigned Which, unsigned U>
    [[gnu::always_inline]] static void store_sums(uint8_t *const (&out)[3], uint64_t off,
                                                  const vec (&p)[U], const vec (&q)[U],
                                                  const vec (&r)[U])
    {
        each<U>([&](auto u) {
            if constexpr (Which & PARIX_P)
                L::store(out[0] + off + u * W, p[u]);
            if constexpr (Which & PARIX_Q)
                L::store(out[1] + off + u * W, q[u]);
            if constexpr (Which & PARIX_R)
                L::store(out[2] + off + u * W, r[u]);
        });
    }

    // Flattened, like rec_blocks: every per-vector lambda must be inlined or the accumulators
    // go through memory, and the compiler's own budget gives up on the larger kernels.
    template <unsigned Which, unsigned U>
    [[gnu::flatten]] static void gen_blocks_horner(const parix_col_t *data, uint64_t nfull,
                                                   uint8_t *const *outp, uint64_t off,
                                                   uint64_t nblocks, bool ahead)
    {
        constexpr bool P = Which & PARIX_P, Q = Which & PARIX_Q, R = Which & PARIX_R;
        // In registers: a byte store may alias the array, so through it every store would
        // wait for a reload of its pointer.
        uint8_t *const out[3] = {outp[0], outp[1], outp[2]};
        for (uint64_t b = 0; b < nblocks; b++, off += U * W) {
            vec p[U], q[U], r[U];
            const uint8_t *d = data[nfull - 1].rc_data + off;
            each<U>([&](auto u) { p[u] = q[u] = r[u] = L::load(d + u * W); });
            for (uint64_t c = nfull - 1; c-- > 0;) {
                d = data[c].rc_data + off;
                fetch_ahead<U>(d, ahead);
                each<U>([&](auto u) {
                    vec x = L::load(d + u * W);
                    // One load into a register, not one folded into each of P, Q and R; P
                    // alone takes it folded into its XOR.
                    if constexpr (Which != PARIX_P)
                        asm("" : "+v"(x));
                    if constexpr (P)
                        p[u] = L::xor2(p[u], x);
                    if constexpr (Q)
                        q[u] = L::horner2(q[u], x);
                    if constexpr (R)
                        r[u] = L::horner4(r[u], x);
                });
            }
            store_sums<Which, U>(out, off, p, q, r);
        }
    }

    // Adds column x's products by its matrices into the sums p, q, r; with a second column y,
    // both at once.
    template <unsigned Which, unsigned U, bool Two>
    [[gnu::always_inline]] static void fold_affine(vec (&p)[U], vec (&q)[U], vec (&r)[U],
                                                   const uint8_t *dx, const uint64_t *xq,
                                                   const uint64_t *xr, const uint8_t *dy,
                                                   const uint64_t *yq, const uint64_t *yr,
                                                   bool ahead)
    {
        constexpr bool P = Which & PARIX_P, Q = Which & PARIX_Q, R = Which & PARIX_R;
        fetch_ahead<U>(dx, ahead);
        if constexpr (Two)
            fetch_ahead<U>(dy, ahead);
        mtab mxq{}, mxr{}, myq{}, myr{};
        if constexpr (Q)
            mxq = L::matrix(xq);
        if constexpr (R)
            mxr = L::matrix(xr);
        if constexpr (Two && Q)
            myq = L::matrix(yq);
        if constexpr (Two && R)
            myr = L::matrix(yr);
        each<U>([&](auto u) {
            vec x = L::load(dx + u * W), y{};
            if constexpr (Two)
                y = L::load(dy + u * W);
            // One load into a register, not one folded into each product.
            if constexpr (Which != PARIX_P) {
                asm("" : "+v"(x));
                if constexpr (Two)
                    asm("" : "+v"(y));
            }
            if constexpr (Two) {
                if constexpr (P)
                    p[u] = L::xor3(p[u], x, y);
                if constexpr (Q)
                    q[u] = L::xor3(q[u], L::mul(mxq, x), L::mul(myq, y));
                if constexpr (R)
                    r[u] = L::xor3(r[u], L::mul(mxr, x), L::mul(myr, y));
            } else {
                if constexpr (P)
                    p[u] = L::xor2(p[u], x);
                if constexpr (Q)
                    q[u] = L::xor2(q[u], L::mul(mxq, x));
                if constexpr (R)
                    r[u] = L::xor2(r[u], L::mul(mxr, x));
            }
        });
    }

    // Each column times its own coefficients (2^i, 4^i), two columns folded in at a time.
    // Column 0's coefficients are all 1: it starts every sum. With two sums this beats
    // Horner's pairs, whose products wait on the sums; with three, the matrices it loads
    // per column cost more.
    template <unsigned Which, unsigned U>
    [[gnu::flatten]] static void gen_blocks_affine(const parix_col_t *data, uint64_t nfull,
                                                   uint8_t *const *outp, uint64_t off,
                                                   uint64_t nblocks, bool ahead)
    {
        uint8_t *const out[3] = {outp[0], outp[1], outp[2]};
        for (uint64_t b = 0; b < nblocks; b++, off += U * W) {
            vec p[U], q[U], r[U];
            const uint8_t *d = data[0].rc_data + off;
            each<U>([&](auto u) { p[u] = q[u] = r[u] = L::load(d + u * W); });
            uint64_t c = 1;
            unsigned e = 1;  // c mod 255; the tables reach 2 * (e + 1)
            for (; c + 1 < nfull; c += 2) {
                fold_affine<Which, U, true>(p, q, r, data[c].rc_data + off, &gf::pow2_affine[e],
                                            &gf::pow2_affine[2 * e], data[c + 1].rc_data + off,
                                            &gf::pow2_affine[e + 1], &gf::pow2_affine[2 * e + 2],
                                            ahead);
                e = e >= 253 ? e + 2 - 255 : e + 2;
            }
            if (c < nfull)
                fold_affine<Which, U, false>(p, q, r, data[c].rc_data + off, &gf::pow2_affine[e],
                                             &gf::pow2_affine[2 * e], nullptr, nullptr, nullptr,
                                             ahead);
            store_sums<Which, U>(out, off, p, q, r);
        }
    }

    // Horner's rule two columns at a time, from the last: q = 4q + 2x + y, r = 16r + 4x + y,
    // each one three-way XOR of products by matrices that stay in registers.
    template <unsigned Which, unsigned U>
    [[gnu::flatten]] static void gen_blocks_pairs(const parix_col_t *data, uint64_t nfull,
                                                  uint8_t *const *outp, uint64_t off,
                                                  uint64_t nblocks, bool ahead)
    {
        constexpr bool P = Which & PARIX_P, Q = Which & PARIX_Q, R = Which & PARIX_R;
        uint8_t *const out[3] = {outp[0], outp[1], outp[2]};
        const mtab m2 = L::matrix(&gf::affine_table[2]), m4 = L::matrix(&gf::affine_table[4]),
                   m16 = L::matrix(&gf::affine_table[16]);
        for (uint64_t b = 0; b < nblocks; b++, off += U * W) {
            vec p[U], q[U], r[U];
            uint64_t c = nfull - 1;
            const uint8_t *d = data[c].rc_data + off;
            if (nfull % 2 == 1) {
                each<U>([&](auto u) { p[u] = q[u] = r[u] = L::load(d + u * W); });
            } else {
                c--;
                const uint8_t *d2 = data[c].rc_data + off;
                each<U>([&](auto u) {
                    vec x = L::load(d + u * W);
                    const vec y = L::load(d2 + u * W);
                    asm("" : "+v"(x));
                    if constexpr (P)
                        p[u] = L::xor2(x, y);
                    if constexpr (Q)
                        q[u] = L::xor2(L::mul(m2, x), y);
                    if constexpr (R)
                        r[u] = L::xor2(L::mul(m4, x), y);
                });
            }
            while (c >= 2) {
                const uint8_t *dx = data[c - 1].rc_data + off, *dy = data[c - 2].rc_data + off;
                c -= 2;
                fetch_ahead<U>(dx, ahead);
                fetch_ahead<U>(dy, ahead);
                each<U>([&](auto u) {
                    vec x = L::load(dx + u * W), y = L::load(dy + u * W);
                    if constexpr (Which != PARIX_P) {
                        asm("" : "+v"(x));
                        asm("" : "+v"(y));
                    }
                    if constexpr (P)
                        p[u] = L::xor3(p[u], x, y);
                    if constexpr (Q)
                        q[u] = L::xor3(L::mul(m4, q[u]), L::mul(m2, x), y);
                    if constexpr (R)
                        r[u] = L::xor3(L::mul(m16, r[u]), L::mul(m4, x), y);
                });
            }
            store_sums<Which, U>(out, off, p, q, r);
        }
    }

    template <unsigned Which, unsigned U>
    [[gnu::always_inline]] static void gen_blocks(const parix_col_t *data, uint64_t nfull,
                                                  uint8_t *const *outp, uint64_t off,
                                                  uint64_t nblocks, bool ahead)
    {
        if constexpr (A && ternary_lane<L> && std::popcount(Which) == 3)
            gen_blocks_pairs<Which, U>(data, nfull, outp, off, nblocks, ahead);
        else if constexpr (A && ternary_lane<L> && Which != PARIX_P)
            gen_blocks_affine<Which, U>(data, nfull, outp, off, nblocks, ahead);
        else
            gen_blocks_horner<Which, U>(data, nfull, outp, off, nblocks, ahead);
    }

    template <unsigned Which>
    [[gnu::always_inline]] static void gen_run(parix_map_t *rm, uint64_t off, uint64_t len,
                                               uint64_t nfull)
    {
        constexpr unsigned U = unroll(Which);
        const parix_col_t *data = rm->rm_col + rm->rm_firstdatacol;
        uint8_t *out[3] = {};
        for (unsigned p = 0; p < 3; p++)
            if (Which & (1u << p))
                out[p] = rm->rm_col[p].rc_data;
        const uint64_t nblocks = len / (U * W);
        const bool ahead = len >= fetch_min;
        gen_blocks<Which, U>(data, nfull, out, off, nblocks, ahead);
        uint64_t done = nblocks * U * W;
        const uint64_t nvec = (len - done) / W;
        gen_blocks<Which, 1>(data, nfull, out, off + done, nvec, ahead);
        done += nvec * W;
        if (done < len)
            original_generate_range(rm, Which, off + done, len - done);
    }

    // The usual shape, every data column whole and the length a whole number of blocks, goes
    // straight to the block loop from a caller with almost no frame: a 4 KiB I/O is one
    // block per column and feels every instruction around it. False for any other shape.
    template <unsigned Which>
    [[gnu::always_inline]] static bool gen_whole(parix_map_t *rm)
    {
        constexpr unsigned U = unroll(Which);
        const parix_col_t *col = rm->rm_col;
        const uint64_t nparity = rm->rm_firstdatacol;
        const uint64_t dcols = rm->rm_cols - nparity;
        const uint64_t len = col[0].rc_size;
        if (col[nparity + dcols - 1].rc_size != len || len % (U * W) != 0)
            return false;
        uint8_t *const out[3] = {Which & PARIX_P ? col[0].rc_data : nullptr,
                                 Which & PARIX_Q ? col[1].rc_data : nullptr,
                                 Which & PARIX_R ? col[2].rc_data : nullptr};
        gen_blocks<Which, U>(col + nparity, dcols, out, 0, len / (U * W), len >= fetch_min);
        return true;
    }

    template <unsigned Which>
    [[gnu::noinline]] static void gen_all(parix_map_t *rm)
    {
        for_each_run(rm, [&](uint64_t off, uint64_t len, uint64_t nfull) {
            gen_run<Which>(rm, off, len, nfull);
        });
    }

    template <unsigned Which>
    [[gnu::always_inline]] static void gen(parix_map_t *rm)
    {
        if (!gen_whole<Which>(rm))
            gen_all<Which>(rm);
    }

    // `which` comes from the front end, a subset of the map's parity columns. Tested in turn,
    // the full sets first: no jump table, and nothing computed before the branch, since a
    // small I/O feels every cycle spent ahead of the loop.
    static void generate(parix_map_t *rm, unsigned which)
    {
        if (which == PARIX_P)
            gen<1>(rm);
        else if (which == (PARIX_P | PARIX_Q))
            gen<3>(rm);
        else if (which == (PARIX_P | PARIX_Q | PARIX_R))
            gen<7>(rm);
        else if (which == PARIX_Q)
            gen<2>(rm);
        else if (which == PARIX_R)
            gen<4>(rm);
        else if (which == (PARIX_P | PARIX_R))
            gen<5>(rm);
        else if (which == (PARIX_Q | PARIX_R))
            gen<6>(rm);
    }
};

}  // namespace
}  // namespace parix

#endif
