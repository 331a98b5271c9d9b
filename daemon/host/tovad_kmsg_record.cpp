// tovad_kmsg_record.cpp: one record of the kernel's log parsed, its dictionary and escapes read.
//
// The parser runs on every record the kernel logs, most of which are not disk errors, so it
// touches each byte about once: memchr finds the ends of lines, and the header's three numbers
// are found and converted a word at a time.
#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tovad_kmsg.h"
#include "tovad_kmsg_digits.h"

namespace tovad
{

namespace
{

using namespace kmsg_digits;

bool expect(const char *&p, const char *end, char c)
{
    if (p == end || *p != c)
        return false;
    p++;
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

#if defined(__SSE2__)
// A header read this way must leave this many bytes before the end of its line.
constexpr ptrdiff_t kFastLine = 40;

// The value of n (17 to 19) bytes known to be digits.
[[gnu::noinline]] uint64_t long_digits(const char *q, size_t n)
{
    return (first_digits(load8(q), n - 16) * kPow10[8] + eight_digits(load8(q + n - 16))) *
               kPow10[8] +
           eight_digits(load8(q + n - 8));
}

// The value of n (1 to 19) bytes known to be digits; reads at most 8 bytes past `q`.
inline uint64_t known_digits(const char *q, size_t n)
{
    if (n <= 8)
        return first_digits(load8(q), n);
    if (n <= 16)
        return first_digits(load8(q), n - 8) * kPow10[8] + eight_digits(load8(q + n - 8));
    return long_digits(q, n);
}

uint32_t byte_mask(__m128i low, __m128i high)
{
    return static_cast<uint32_t>(_mm_movemask_epi8(low)) |
           static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16;
}

__m128i digit_bytes(__m128i v)
{
    return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                         _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
}

// "PRIO,SEQ,TIME," within the first 32 bytes of a line at least kFastLine long: the commas and
// digits of all three fields found at once, so that their numbers convert side by side.  False
// leaves the header, whatever is wrong with it, to the general path.
bool fast_numbers(const char *p, uint64_t &prio, KmsgRecord &r, const char *&flag)
{
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    const __m128i comma = _mm_set1_epi8(',');
    uint32_t commas = byte_mask(_mm_cmpeq_epi8(low, comma), _mm_cmpeq_epi8(high, comma));
    const uint32_t digits = byte_mask(digit_bytes(low), digit_bytes(high));
    // The first three commas, each a bit taken off the mask.
    const uint32_t after1 = commas & (commas - 1), after2 = after1 & (after1 - 1);
    if (after2 == 0)
        return false;
    const unsigned c1 = static_cast<unsigned>(std::countr_zero(commas));
    const unsigned c2 = static_cast<unsigned>(std::countr_zero(after1));
    const unsigned c3 = static_cast<unsigned>(std::countr_zero(after2));
    const size_t n0 = c1, n1 = c2 - c1 - 1, n2 = c3 - c2 - 1;
    if (n0 == 0 || n1 == 0 || n2 == 0 || n0 > kSafeDigits || n1 > kSafeDigits ||
        n2 > kSafeDigits)
        return false;
    const uint32_t want = ((1u << c3) - 1) & ~(1u << c1) & ~(1u << c2);
    if ((digits & want) != want)
        return false;
    // A priority is one or two digits but for facilities past 12.
    prio = n0 == 1 ? static_cast<uint64_t>(p[0] - '0')
           : n0 == 2 ? static_cast<uint64_t>((p[0] - '0') * 10 + (p[1] - '0'))
                     : known_digits(p, n0);
    r.seq = known_digits(p + c1 + 1, n1);
    r.time = std::string_view(p + c2 + 1, n2);
    flag = p + c3 + 1;
    return true;
}
#endif

}  // namespace

const char *kmsg_parse_name(KmsgParse result)
{
    switch (result) {
    case KmsgParse::ok:
        return "ok";
    case KmsgParse::empty:
        return "empty";
    case KmsgParse::bad_header:
        return "malformed header";
    case KmsgParse::truncated:
        return "truncated";
    case KmsgParse::trailing:
        return "bytes after the record";
    }
    return "unknown";
}

KmsgParse kmsg_next_record(std::string_view &in, KmsgRecord &out)
{
    if (in.empty())
        return KmsgParse::empty;
    const char *const begin = in.data();
    const char *const end = begin + in.size();
    const char *const eol = find_byte(begin, end, '\n');
    const char *const line_end = eol != nullptr ? eol : end;

    // The header, "PRIO,SEQ,TIME,FLAG" then ';' or more fields up to ';', in the first line.
    // Cut short of its ';' it is a truncated record; any other defect is a malformed one.
    const char *p = begin;
    auto fail = [&] {
        return p == line_end && eol == nullptr ? KmsgParse::truncated : KmsgParse::bad_header;
    };
    // Straight into `out`: a copy of the record is a good part of the parse's time.
    KmsgRecord &r = out;
    uint64_t prio = 0;
    bool numbers = false;
#if defined(__SSE2__)
    numbers = line_end - begin >= kFastLine && fast_numbers(begin, prio, r, p);
#endif
    if (!numbers) {
        uint64_t time = 0;
        if (!decimal(p, line_end, prio) || !expect(p, line_end, ',') ||
            !decimal(p, line_end, r.seq) || !expect(p, line_end, ','))
            return fail();
        const char *time_start = p;
        if (!decimal(p, line_end, time))
            return fail();
        r.time = std::string_view(time_start, static_cast<size_t>(p - time_start));
        if (!expect(p, line_end, ','))
            return fail();
    }
    if (prio > UINT32_MAX)
        return KmsgParse::bad_header;
    if (p == line_end)
        return fail();
    r.flag = *p++;
    if (r.flag != '-' && r.flag != 'c' && r.flag != '+')
        return KmsgParse::bad_header;
    if (!expect(p, line_end, ';')) {
        // Later kernels may add fields (",caller=T123"); they end at the first ';'.
        if (!expect(p, line_end, ','))
            return fail();
        const char *semi = find_byte(p, line_end, ';');
        if (semi == nullptr) {
            p = line_end;
            return fail();
        }
        p = semi + 1;
    }
    if (eol == nullptr)
        return KmsgParse::truncated;
    r.facility = static_cast<uint32_t>(prio >> 3);
    r.level = static_cast<uint8_t>(prio & 7);
    r.text = std::string_view(p, static_cast<size_t>(eol - p));

    // The dictionary: every following line that starts with a space.
    const char *const dict = eol + 1;
    const char *q = dict;
    while (q < end && *q == ' ') {
        const char *nl = find_byte(q, end, '\n');
        if (nl == nullptr)
            return KmsgParse::truncated;
        q = nl + 1;
    }
    r.dict = std::string_view(dict, static_cast<size_t>(q - dict));
    in.remove_prefix(static_cast<size_t>(q - begin));
    return KmsgParse::ok;
}

uint64_t KmsgRecord::time_us() const
{
    // Checked by the parser; a record made by hand with anything else gives 0.
    const char *p = time.data();
    uint64_t value = 0;
    return decimal_checked(p, p + time.size(), value) && p == time.data() + time.size() ? value
                                                                                       : 0;
}

KmsgParse kmsg_parse_record(std::string_view read, KmsgRecord &out)
{
    KmsgRecord r;
    KmsgParse result = kmsg_next_record(read, r);
    if (result != KmsgParse::ok)
        return result;
    if (!read.empty())
        return KmsgParse::trailing;
    out = r;
    return KmsgParse::ok;
}

std::optional<std::string_view> kmsg_dict_value(std::string_view dict, std::string_view key)
{
    while (!dict.empty()) {
        size_t nl = dict.find('\n');
        std::string_view line = dict.substr(0, nl);
        dict.remove_prefix(nl == std::string_view::npos ? dict.size() : nl + 1);
        if (line.size() >= key.size() + 2 && line[0] == ' ' && line.substr(1, key.size()) == key &&
            line[key.size() + 1] == '=')
            return line.substr(key.size() + 2);
    }
    return std::nullopt;
}

void kmsg_unescape(std::string_view text, std::string &out)
{
    out.reserve(out.size() + text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            int hi = hex_value(text[i + 2]), lo = hex_value(text[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi << 4 | lo));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
}

}  // namespace tovad
