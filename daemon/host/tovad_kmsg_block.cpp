// tovad_kmsg_block.cpp: the block layer's error lines recognised in the kernel's log.
//
// The lines are matched whole, from their first byte: a message that merely contains one (a
// file name, a process name, another subsystem quoting it) is not an error of the kernel's own.
// Most of the kernel's lines are turned away on that first byte.
#include <algorithm>
#include <array>
#include <cstring>

#include "tovad_kmsg.h"
#include "tovad_kmsg_digits.h"

namespace tovad
{

namespace
{

using ByteSet = std::array<bool, 256>;

constexpr ByteSet byte_set(std::string_view bytes)
{
    ByteSet set{};
    for (char c : bytes)
        set[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr ByteSet kNameBytes =
    byte_set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.:-");
constexpr ByteSet kOpBytes = byte_set("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");

// A cursor over a line, every step bounded by what is left.
class Cursor
{
   public:
    explicit Cursor(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    bool eat(std::string_view literal)
    {
        if (static_cast<size_t>(end_ - p_) < literal.size())
            return false;
        if (std::memcmp(p_, literal.data(), literal.size()) != 0)
            return false;
        p_ += literal.size();
        return true;
    }
    // The same for a literal from a table, whose size the compiler does not see: a byte loop
    // over a few bytes beats a call of memcmp.
    bool eat_entry(std::string_view literal)
    {
        if (static_cast<size_t>(end_ - p_) < literal.size())
            return false;
        for (size_t i = 0; i < literal.size(); i++)
            if (p_[i] != literal[i])
                return false;
        p_ += literal.size();
        return true;
    }
    bool eat(char c)
    {
        if (p_ == end_ || *p_ != c)
            return false;
        p_++;
        return true;
    }
    [[gnu::always_inline]] bool number(uint64_t &out)
    {
        return kmsg_digits::decimal(p_, end_, out);
    }
    // At least one hexadecimal digit, skipped: the operation's code says no more than its name.
    bool hex()
    {
        const char *start = p_;
        while (p_ < end_ && (kmsg_digits::is_digit(*p_) || (*p_ >= 'a' && *p_ <= 'f')))
            p_++;
        return p_ != start;
    }
    // One to `most` bytes of `set`, which `stop` must follow: a device's or an operation's name.
    // A long line is not read to its end.
    bool name(const ByteSet &set, size_t most, char stop, std::string_view &out)
    {
        const char *limit = p_ + std::min(most, static_cast<size_t>(end_ - p_));
        const char *at = p_;
        while (at < limit && set[static_cast<unsigned char>(*at)])
            at++;
        if (at == p_ || at == end_ || *at != stop)
            return false;
        out = std::string_view(p_, static_cast<size_t>(at - p_));
        p_ = at;
        return true;
    }
    bool done() const { return p_ == end_; }
    char front() const { return p_ == end_ ? '\0' : *p_; }
    std::string_view rest() const { return {p_, static_cast<size_t>(end_ - p_)}; }

   private:
    const char *p_;
    const char *end_;
};

struct KindName {
    std::string_view text;
    BlockErrorKind kind;
};

// The block layer's names for the statuses that speak of the device.  Its other statuses
// ("operation not supported", "critical space allocation", "kernel resource", ...) say nothing
// about the disk's health and are not taken.
constexpr std::array<KindName, 6> kKinds = {{
    {"I/O", BlockErrorKind::io},
    {"critical medium", BlockErrorKind::medium},
    {"critical target", BlockErrorKind::target},
    {"recoverable transport", BlockErrorKind::transport},
    {"timeout", BlockErrorKind::timeout},
    {"protection", BlockErrorKind::protection},
}};

// The function names that kernels before 5.16 put in front of the same line.
constexpr std::array<std::string_view, 3> kPrefixes = {
    "blk_update_request: ",  // 3.18 to 5.15
    "print_req_error: ",     // 4.13 to 5.2
    "end_request: ",         // up to 3.17
};

struct BufferTail {
    std::string_view text;
    std::string_view op;
};
constexpr std::array<BufferTail, 3> kBufferTails = {{
    {", async page read", "READ"},
    {", lost async page write", "WRITE"},
    {", lost sync page write", "WRITE"},
}};

// The device's name, up to its ',': as kmsg_device_name_ok, in the same pass as the search.
bool device(Cursor &c, BlockError &out)
{
    return c.name(kNameBytes, kKernelNameMax, ',', out.device) && out.device.front() != '.';
}

// "op 0x0:(READ) flags ...": the name between the parentheses, if well formed.
std::string_view op_name(Cursor c)
{
    std::string_view name;
    if (!c.eat("op 0x") || !c.hex() || !c.eat(":(") || !c.name(kOpBytes, kOpNameMax, ')', name))
        return {};
    return name;
}

// "Buffer I/O error on dev sdd1, logical block 5, async page read"; before 4.0 "on device".
bool buffer_error(Cursor c, BlockError &out)
{
    if (!c.eat("Buffer I/O error on dev"))
        return false;
    if (!c.eat("ice ") && !c.eat(' '))
        return false;
    if (!device(c, out))
        return false;
    if (!c.eat(", logical block ") || !c.number(out.sector))
        return false;
    out.kind = BlockErrorKind::buffer;
    out.logical_block = true;
    out.op = {};
    if (c.done())
        return true;
    for (const auto &tail : kBufferTails)
        if (c.rest().size() == tail.text.size() && c.eat_entry(tail.text)) {
            out.op = tail.op;
            return true;
        }
    // A tail this code does not know yet still names the device and block.
    return c.front() == ',';
}

// "[prefix: ]KIND error, dev NAME, sector N[ op 0xX:(OP) flags ...]"
bool request_error(Cursor c, BlockError &out)
{
    for (auto prefix : kPrefixes)
        if (prefix.front() == c.front() && c.eat_entry(prefix))
            break;
    const KindName *kind = nullptr;
    for (const auto &k : kKinds)
        if (k.text.front() == c.front() && c.eat_entry(k.text)) {
            kind = &k;
            break;
        }
    if (kind == nullptr || !c.eat(" error, dev "))
        return false;
    if (!device(c, out))
        return false;
    if (!c.eat(", sector ") || !c.number(out.sector))
        return false;
    out.kind = kind->kind;
    out.logical_block = false;
    out.op = {};
    if (c.done())
        return true;
    if (!c.eat(' '))
        return false;
    out.op = op_name(c);
    return true;
}

// The bytes a recognised line can start with: the buffer line's, the prefixes' and the kinds'.
constexpr ByteSet first_bytes = [] {
    ByteSet set = byte_set("B");
    for (auto prefix : kPrefixes)
        set[static_cast<unsigned char>(prefix.front())] = true;
    for (const auto &k : kKinds)
        set[static_cast<unsigned char>(k.text.front())] = true;
    return set;
}();
static_assert(first_bytes['I'] && first_bytes['b'] && !first_bytes['s'] && !first_bytes[' ']);

}  // namespace

constexpr std::array<bool, 256> kmsg_detail::kFirstBytes = first_bytes;

const char *block_error_kind_name(BlockErrorKind kind)
{
    switch (kind) {
    case BlockErrorKind::io:
        return "io";
    case BlockErrorKind::medium:
        return "medium";
    case BlockErrorKind::target:
        return "target";
    case BlockErrorKind::transport:
        return "transport";
    case BlockErrorKind::timeout:
        return "timeout";
    case BlockErrorKind::protection:
        return "protection";
    case BlockErrorKind::buffer:
        return "buffer";
    }
    return "unknown";
}

bool kmsg_device_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > kKernelNameMax || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return kNameBytes[static_cast<unsigned char>(c)]; });
}

bool kmsg_block_error_text(std::string_view text, BlockError &out)
{
    // One table lookup, not a jump on the byte: the lines before and after a block error start
    // with anything, and a mispredicted jump costs more than the rest of a refusal.
    if (text.empty() || !first_bytes[static_cast<unsigned char>(text.front())])
        return false;
    // Straight into `out`: copying a result built field by field stalls on its narrow stores.
    return text.front() == 'B' ? buffer_error(Cursor(text), out) : request_error(Cursor(text), out);
}


}  // namespace tovad
