/* tovad_kmsg_digits.h: the kernel log parser's decimal numbers, bounded by the bytes given.
 *
 * Every record's header carries three numbers, and one digit at a time is a chain of dependent
 * multiplications longer than the rest of a record's parse: so digits go eight at a time
 * through one word where eight bytes are there to load.  Internal to the kernel log's files. */
#ifndef TOVAD_KMSG_DIGITS_H
#define TOVAD_KMSG_DIGITS_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovad::kmsg_digits
{

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kPow10[9] = {1,      10,      100,      1000,     10000,
                                       100000, 1000000, 10000000, 100000000};
/* Up to 19 digits cannot overflow 64 bits. */
inline constexpr size_t kSafeDigits = 19;

inline const char *find_byte(const char *from, const char *end, char c)
{
    return static_cast<const char *>(std::memchr(from, c, static_cast<size_t>(end - from)));
}

inline uint64_t load8(const char *p)
{
    uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

/* The value of eight ASCII digits loaded little-endian, the first the most significant. */
inline uint64_t eight_digits(uint64_t x)
{
    x -= '0' * kOnes;
    x = x * 10 + (x >> 8);
    return (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
            (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
           32;
}

/* The value of the first n (1 to 8) digits of a loaded word: moved to its end behind '0's. */
inline uint64_t first_digits(uint64_t x, size_t n)
{
    return eight_digits(n == 8 ? x : (x << (8 * (8 - n))) | (('0' * kOnes) >> (8 * n)));
}

/* How many of the eight bytes of a loaded word are digits before the first that is not.  A byte
 * below '0' sets its top bit in the difference, one above '9' in the sum; what carries or
 * borrows into the bytes after the first non-digit does not matter. */
inline size_t leading_digits(uint64_t x)
{
    uint64_t non_digit = ((x - '0' * kOnes) | (x + 0x46 * kOnes)) & (0x80 * kOnes);
    return non_digit == 0 ? 8 : static_cast<size_t>(std::countr_zero(non_digit)) / 8;
}

inline bool is_digit(char c)
{
    return static_cast<unsigned char>(c) - unsigned{'0'} <= 9;
}

/* Digits at `p`, at least one, checked for overflow one at a time. */
inline bool decimal_checked(const char *&p, const char *end, uint64_t &out)
{
    const char *const start = p;
    uint64_t v = 0;
    for (; p < end && is_digit(*p); p++)
        if (__builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, static_cast<unsigned>(*p - '0'), &v))
            return false;
    out = v;
    return p != start;
}

/* Digits at `p`, at least one, into a value that must fit 64 bits (what the kernel prints with
 * %u and %llu); `p` moves past them.  No sign, no spaces. */
[[gnu::always_inline]] inline bool decimal(const char *&p, const char *end, uint64_t &out)
{
    if constexpr (std::endian::native != std::endian::little)
        return decimal_checked(p, end, out);
    const char *q = p;
    uint64_t v = 0;
    size_t digits = 0;
    for (;;) {
        if (end - q < 8) {
            for (; q < end && is_digit(*q); q++, digits++) {
                if (digits == kSafeDigits)
                    return decimal_checked(p, end, out);
                v = v * 10 + static_cast<unsigned>(*q - '0');
            }
            break;
        }
        uint64_t x = load8(q);
        size_t n = leading_digits(x);
        if (digits + n > kSafeDigits)
            return decimal_checked(p, end, out);
        if (n > 0) {
            v = v * kPow10[n] + first_digits(x, n);
            digits += n;
            q += n;
        }
        if (n < 8)
            break;
    }
    if (digits == 0)
        return false;
    out = v;
    p = q;
    return true;
}

}  // namespace tovad::kmsg_digits

#endif
