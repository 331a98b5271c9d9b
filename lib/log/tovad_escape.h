/* tovad_escape.h: text from datagrams, udev and files made safe to write into one log line. */
#ifndef TOVAD_ESCAPE_H
#define TOVAD_ESCAPE_H

#ifdef __cplusplus

#include <cstddef>
#include <string_view>

namespace tovad {

/* `text` with every byte that could forge or garble a log line written as an escape: '\n',
 * '\r', '\t' and '\\' as "\n", "\r", "\t" and "\\"; other control characters, bytes that
 * are not well-formed UTF-8, and the encoded C1 controls, line separators and bidirectional
 * overrides as "\xHH" per byte.  Well-formed printable UTF-8 passes unchanged, so ordinary
 * names read as they are.
 *
 * Like the log line it goes into, it lives in a fixed buffer: no allocation, no exception,
 * so it is safe in the monitor thread and behind the modules' C interfaces.  Text whose
 * escaped form would not fit is cut after a whole character or escape and ends in '+'.
 * Header-only, so that every module that logs reaches it without linking anything. */
class log_escaped {
public:
    static constexpr size_t capacity = 1024;

    explicit log_escaped(std::string_view text) noexcept
    {
        for (size_t i = 0; i < text.size();) {
            size_t len = sequence_length(text, i);
            bool ok = len != 0 && !layout_control(text.substr(i, len));
            if (!ok)
                len = 1;
            if (!(ok ? put_plain(text.substr(i, len)) : put_hex(text.substr(i, len)))) {
                put_raw("+");
                break;
            }
            i += len;
        }
        buf_[len_] = '\0';
    }

    const char *c_str() const noexcept { return buf_; }
    std::string_view view() const noexcept { return {buf_, len_}; }

private:
    static unsigned byte(std::string_view text, size_t at) noexcept
    {
        return at < text.size() ? static_cast<unsigned char>(text[at]) : 0U;
    }

    // Length of the printable character or well-formed UTF-8 sequence at `at`, 0 for a byte
    // that is neither.  The range of the second byte rules out overlong forms, surrogates and
    // code points above U+10FFFF.
    static size_t sequence_length(std::string_view text, size_t at) noexcept
    {
        unsigned c = byte(text, at);
        if (c < 0x80)
            return c >= 0x20 && c < 0x7F ? 1 : 0;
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
        } else {
            return 0;
        }
        if (byte(text, at + 1) < lo || byte(text, at + 1) > hi)
            return 0;
        for (size_t k = 2; k < len; k++)
            if ((byte(text, at + k) & 0xC0U) != 0x80U)
                return 0;
        return len;
    }

    // C1 controls (U+0080..U+009F), U+2028, U+2029, U+202A..U+202E and U+2066..U+2069 move
    // the cursor or reorder what follows, though they are well-formed.
    static bool layout_control(std::string_view seq) noexcept
    {
        unsigned c = byte(seq, 0), b1 = byte(seq, 1), b2 = byte(seq, 2);
        if (seq.size() == 2)
            return c == 0xC2 && b1 <= 0x9F;
        return seq.size() == 3 && c == 0xE2 &&
               ((b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) ||
                (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9));
    }

    // One byte stays free for '+' and one for the terminator.
    bool fits(size_t n) const noexcept { return len_ + n <= capacity - 2; }

    void put_raw(std::string_view s) noexcept
    {
        for (char ch : s)
            buf_[len_++] = ch;
    }

    bool put_plain(std::string_view seq) noexcept
    {
        bool backslash = seq == "\\";
        if (!fits(seq.size() + (backslash ? 1 : 0)))
            return false;
        if (backslash)
            put_raw("\\");
        put_raw(seq);
        return true;
    }

    bool put_hex(std::string_view seq) noexcept
    {
        constexpr char kHex[] = "0123456789abcdef";
        unsigned c = byte(seq, 0);
        if (seq.size() == 1 && (c == '\n' || c == '\r' || c == '\t')) {
            if (!fits(2))
                return false;
            put_raw(c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t");
            return true;
        }
        if (!fits(4 * seq.size()))
            return false;
        for (size_t k = 0; k < seq.size(); k++) {
            unsigned b = byte(seq, k);
            const char escape[] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
            put_raw(std::string_view(escape, 4));
        }
        return true;
    }

    char buf_[capacity];
    size_t len_ = 0;
};

inline log_escaped log_escape(std::string_view text) noexcept
{
    return log_escaped(text);
}

}  // namespace tovad

#endif

#endif
