// parix_gf.h: GF(2^8) arithmetic over the polynomial x^8+x^4+x^3+x^2+1 (0x11d), tables built at
// compile time.
#ifndef TOVA_PARIX_GF_H
#define TOVA_PARIX_GF_H

#include <array>
#include <bit>
#include <cstdint>

namespace parix::gf {

inline constexpr unsigned poly = 0x11d;

// exp[i] = 2^i, doubled in length so that exp[log a + log b] needs no reduction modulo 255.
inline constexpr std::array<uint8_t, 510> exp_table = [] {
    std::array<uint8_t, 510> t{};
    unsigned x = 1;
    for (unsigned i = 0; i < 255; i++) {
        t[i] = static_cast<uint8_t>(x);
        t[i + 255] = static_cast<uint8_t>(x);
        x <<= 1;
        if (x & 0x100)
            x ^= poly;
    }
    return t;
}();

// log[0] is meaningless; callers test for zero first.
inline constexpr std::array<uint8_t, 256> log_table = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 255; i++)
        t[exp_table[i]] = static_cast<uint8_t>(i);
    return t;
}();

constexpr uint8_t mul(uint8_t a, uint8_t b)
{
    if (a == 0 || b == 0)
        return 0;
    return exp_table[log_table[a] + log_table[b]];
}

constexpr uint8_t inv(uint8_t a)
{
    return a == 0 ? 0 : exp_table[255 - log_table[a]];
}

constexpr uint8_t div(uint8_t a, uint8_t b)
{
    return mul(a, inv(b));
}

// 2^e for any e; the multiplicative group has order 255.
constexpr uint8_t pow2(uint64_t e)
{
    return exp_table[e % 255];
}

// The coefficient of data column i in parity p (0 = P, 1 = Q, 2 = R): 1, 2^i, 4^i = 2^(2i).
constexpr uint8_t coef(unsigned p, uint64_t i)
{
    return p == 0 ? 1 : pow2((i % 255) * p);
}

// Slow bitwise multiply, independent of the tables, to check them.
constexpr uint8_t mul_bitwise(uint8_t a, uint8_t b)
{
    unsigned r = 0, x = a;
    for (; b; b >>= 1) {
        if (b & 1)
            r ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= poly;
    }
    return static_cast<uint8_t>(r);
}

// Full product table: a row is the multiply-by-constant map of one coefficient.
inline constexpr auto mul_table = [] {
    std::array<std::array<uint8_t, 256>, 256> t{};
    for (unsigned a = 0; a < 256; a++)
        for (unsigned b = 0; b < 256; b++)
            t[a][b] = mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
    return t;
}();

static_assert(exp_table[8] == 0x1d, "2^8 reduces by the polynomial");
static_assert(exp_table[255] == 1, "2 generates the multiplicative group");
static_assert(mul(0x80, 2) == 0x1d);
static_assert(mul(0x53, 0xca) == mul_bitwise(0x53, 0xca));
static_assert(mul(0x02, 0x8e) == 0x01, "0x8e is the inverse of 2");
static_assert(mul(inv(0x37), 0x37) == 1);
static_assert(coef(2, 1) == 4 && coef(2, 4) == 0x1d && coef(1, 255) == 1);
static_assert(mul_table[0xb6][0x53] == mul_bitwise(0xb6, 0x53));

// Byte-wise multiply by 2 of the eight bytes of a word at once.
constexpr uint64_t mul2_word(uint64_t x)
{
    const uint64_t hi = x & 0x8080808080808080ULL;
    const uint64_t mask = (hi << 1) - (hi >> 7);  // 0xff in every byte whose top bit was set
    return ((x << 1) & 0xfefefefefefefefeULL) ^ (mask & 0x1d1d1d1d1d1d1d1dULL);
}

// Byte-wise multiply by a constant by shift-and-add, eight bytes at once.
constexpr uint64_t mul_word(uint8_t c, uint64_t x)
{
    uint64_t r = 0;
    for (unsigned b = c; b; b >>= 1) {
        if (b & 1)
            r ^= x;
        x = mul2_word(x);
    }
    return r;
}

static_assert(mul2_word(0x80ff01000000007fULL) == 0x1de30200000000feULL);
static_assert(mul_word(0x53, 0xca00000000000001ULL) ==
              ((uint64_t{mul_bitwise(0x53, 0xca)} << 56) | mul_bitwise(0x53, 1)));

// The product by a constant c is linear over GF(2) in the bits of x, so it is an 8x8 bit matrix,
// laid out as gf2p8affineqb reads its second operand: bit i of the result is the parity of x AND
// the matrix byte 7 - i. That byte holds, at bit j, bit i of c * 2^j.
constexpr uint64_t affine_matrix(uint8_t c)
{
    uint64_t m = 0;
    for (unsigned i = 0; i < 8; i++) {
        unsigned row = 0;
        for (unsigned j = 0; j < 8; j++)
            row |= ((mul_bitwise(c, static_cast<uint8_t>(1u << j)) >> i) & 1u) << j;
        m |= uint64_t{row} << (8 * (7 - i));
    }
    return m;
}

// What the instruction computes for one byte, to check the matrices without it.
constexpr uint8_t affine_apply(uint64_t m, uint8_t x)
{
    unsigned r = 0;
    for (unsigned i = 0; i < 8; i++) {
        const auto row = static_cast<uint8_t>(m >> (8 * (7 - i)));
        r |= (static_cast<unsigned>(std::popcount(static_cast<uint8_t>(row & x))) & 1u) << i;
    }
    return static_cast<uint8_t>(r);
}

// affine_table[c]: the matrix of the product by c.
inline constexpr auto affine_table = [] {
    std::array<uint64_t, 256> t{};
    for (unsigned c = 0; c < 256; c++)
        t[c] = affine_matrix(static_cast<uint8_t>(c));
    return t;
}();

// pow2_affine[e]: the matrix of 2^e, for e up to 2 * 255, so that 2^i and 4^i = 2^(2i) of a data
// column i (taken modulo 255), and of the one after it, are each one lookup.
inline constexpr auto pow2_affine = [] {
    std::array<uint64_t, 512> t{};
    for (unsigned e = 0; e < t.size(); e++)
        t[e] = affine_table[exp_table[e % 255]];
    return t;
}();

// Both sides are linear in x: agreeing on the eight single bits, they agree on every byte.
constexpr bool affine_table_exact()
{
    for (unsigned c = 0; c < 256; c++)
        for (unsigned j = 0; j < 8; j++) {
            const auto x = static_cast<uint8_t>(1u << j);
            if (affine_apply(affine_table[c], x) != mul_bitwise(static_cast<uint8_t>(c), x))
                return false;
        }
    return true;
}

static_assert(affine_table[1] == 0x0102040810204080ULL, "1 is the identity matrix");
static_assert(affine_table[0] == 0);
static_assert(affine_apply(affine_table[2], 0x80) == 0x1d, "2 * 2^7 reduces by the polynomial");
static_assert(affine_apply(affine_table[0x53], 0xca) == mul(0x53, 0xca));
static_assert(affine_apply(pow2_affine[2 * 4], 0x11) == mul(coef(2, 4), 0x11));
static_assert(affine_table_exact(), "every matrix multiplies by its constant");

}  // namespace parix::gf

#endif
