/* tovad_escape.h: text from datagrams, udev and files made safe to write into one log line. */
#ifndef TOVAD_ESCAPE_H
#define TOVAD_ESCAPE_H

#ifdef __cplusplus

#include <cstddef>
#include <string>
#include <string_view>

namespace tovad {

/* Returns `text` with every byte that could forge or garble a log line written as an escape:
 * '\n', '\r', '\t' and '\\' as "\n", "\r", "\t" and "\\"; other control characters, bytes that
 * are not well-formed UTF-8, and the encoded C1 controls, line separators and bidirectional
 * overrides as "\xHH" per byte.  Well-formed printable UTF-8 passes unchanged, so ordinary
 * names read as they are.  Header-only: every module that logs reaches it without linking. */
inline std::string log_escape(std::string_view text)
{
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape_bytes = [&](size_t at, size_t count) {
        for (size_t k = at; k < at + count; k++) {
            auto byte = static_cast<unsigned char>(text[k]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    };
    auto byte_at = [&](size_t at) -> unsigned {
        return at < text.size() ? static_cast<unsigned char>(text[at]) : 0U;
    };
    auto continuation = [&](size_t at) { return (byte_at(at) & 0xC0U) == 0x80U; };

    for (size_t i = 0; i < text.size();) {
        unsigned c = byte_at(i);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\')
                out += '\\';
            out += static_cast<char>(c);
            i++;
            continue;
        }
        if (c == '\n' || c == '\r' || c == '\t') {
            out += '\\';
            out += c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            i++;
            continue;
        }
        // Length and the range of the second byte of a well-formed sequence, which rules out
        // overlong forms, surrogates and code points above U+10FFFF.
        size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        }
        bool whole = len != 0 && byte_at(i + 1) >= lo && byte_at(i + 1) <= hi;
        for (size_t k = 2; whole && k < len; k++)
            whole = continuation(i + k);
        if (!whole) {
            escape_bytes(i, 1);
            i++;
            continue;
        }
        unsigned b1 = byte_at(i + 1), b2 = byte_at(i + 2);
        bool c1_control = c == 0xC2 && b1 <= 0x9F;
        // U+2028, U+2029, U+202A..U+202E and U+2066..U+2069 move or reorder what follows.
        bool layout = c == 0xE2 && ((b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) ||
                                    (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9));
        if (c1_control || layout)
            escape_bytes(i, len);
        else
            out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace tovad

#endif

#endif
