// parix_gf.h: GF(2^8) arithmetic over the polynomial x^8+x^4+x^3+x^2+1 (0x11d), tables built at
// compile time.
#ifndef TOVA_PARIX_GF_H
#define TOVA_PARIX_GF_H

#include <array>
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

}  // namespace parix::gf

#endif
