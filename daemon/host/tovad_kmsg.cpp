// tovad_kmsg.cpp: one kernel log record parsed, the block layer's error lines recognised, and
// the errors aggregated per device and second.
//
// The parser runs on every record the kernel logs, most of which are not disk errors: it looks
// at the header's digits and finds the ends of lines with memchr, and the recogniser turns most
// lines away on their first byte.
#include "tovad_kmsg.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace tovad
{

namespace
{

// A cursor over a line, every step bounded by what is left.
class Cursor
{
   public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool eat(std::string_view literal)
    {
        if (s_.substr(0, literal.size()) != literal)
            return false;
        s_.remove_prefix(literal.size());
        return true;
    }
    bool eat(char c)
    {
        if (s_.empty() || s_.front() != c)
            return false;
        s_.remove_prefix(1);
        return true;
    }
    // Decimal digits, no sign: what the kernel prints with %u and %llu.
    template <typename T>
    bool number(T &out, int base = 10)
    {
        if (s_.empty() || s_.front() == '+' || s_.front() == '-')
            return false;
        auto [end, ec] = std::from_chars(s_.data(), s_.data() + s_.size(), out, base);
        if (ec != std::errc())
            return false;
        s_.remove_prefix(static_cast<size_t>(end - s_.data()));
        return true;
    }
    // Up to (not including) `stop`, which must follow.
    bool until(char stop, std::string_view &out)
    {
        size_t at = s_.find(stop);
        if (at == std::string_view::npos)
            return false;
        out = s_.substr(0, at);
        s_.remove_prefix(at);
        return true;
    }
    bool done() const { return s_.empty(); }
    std::string_view rest() const { return s_; }

   private:
    std::string_view s_;
};

const char *find_byte(const char *from, const char *end, char c)
{
    return static_cast<const char *>(std::memchr(from, c, static_cast<size_t>(end - from)));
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

// "op 0x0:(READ) flags ...": the name between the parentheses, if well formed.
std::string_view op_name(Cursor c)
{
    uint32_t code = 0;
    std::string_view name;
    if (!c.eat("op 0x") || !c.number(code, 16) || !c.eat(":(") || !c.until(')', name))
        return {};
    if (name.empty() || name.size() > kOpNameMax)
        return {};
    for (char ch : name)
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'))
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
    if (!c.until(',', out.device) || !kmsg_device_name_ok(out.device))
        return false;
    if (!c.eat(", logical block ") || !c.number(out.sector))
        return false;
    out.kind = BlockErrorKind::buffer;
    out.logical_block = true;
    out.op = {};
    if (c.done())
        return true;
    for (const auto &tail : kBufferTails)
        if (c.rest() == tail.text) {
            out.op = tail.op;
            return true;
        }
    // A tail this code does not know yet still names the device and block.
    return c.rest().front() == ',';
}

// "[prefix: ]KIND error, dev NAME, sector N[ op 0xX:(OP) flags ...]"
bool request_error(Cursor c, BlockError &out)
{
    for (auto prefix : kPrefixes)
        if (c.eat(prefix))
            break;
    const KindName *kind = nullptr;
    for (const auto &k : kKinds)
        if (c.eat(k.text)) {
            kind = &k;
            break;
        }
    if (kind == nullptr || !c.eat(" error, dev "))
        return false;
    if (!c.until(',', out.device) || !kmsg_device_name_ok(out.device))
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
    const char *eol = find_byte(begin, end, '\n');
    const char *const line_end = eol != nullptr ? eol : end;

    // The header: three numbers and a flag, separated by commas, in the first line.
    Cursor c(std::string_view(begin, static_cast<size_t>(line_end - begin)));
    uint32_t prio = 0;
    KmsgRecord r;
    // A header cut short of its ';' is a truncated record, any other defect a malformed one.
    auto fail = [&] { return c.done() && eol == nullptr ? KmsgParse::truncated : KmsgParse::bad_header; };
    if (!c.number(prio) || !c.eat(',') || !c.number(r.seq) || !c.eat(',') ||
        !c.number(r.time_us) || !c.eat(','))
        return fail();
    if (c.done())
        return fail();
    r.flag = c.rest().front();
    if (r.flag != '-' && r.flag != 'c' && r.flag != '+')
        return KmsgParse::bad_header;
    c = Cursor(c.rest().substr(1));
    // Later kernels may add fields (",caller=T123"); they end at the first ';'.
    if (!c.eat(';')) {
        std::string_view fields;
        if (!c.eat(','))
            return fail();
        if (!c.until(';', fields))
            return eol == nullptr ? KmsgParse::truncated : KmsgParse::bad_header;
        c.eat(';');
    }
    if (eol == nullptr)
        return KmsgParse::truncated;
    r.facility = prio >> 3;
    r.level = static_cast<uint8_t>(prio & 7);
    r.text = c.rest();

    // The dictionary: every following line that starts with a space.
    const char *p = eol + 1;
    const char *const dict = p;
    while (p < end && *p == ' ') {
        const char *nl = find_byte(p, end, '\n');
        if (nl == nullptr)
            return KmsgParse::truncated;
        p = nl + 1;
    }
    r.dict = std::string_view(dict, static_cast<size_t>(p - dict));
    out = r;
    in.remove_prefix(static_cast<size_t>(p - begin));
    return KmsgParse::ok;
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
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == ':' || c == '-';
    });
}

bool kmsg_block_error_text(std::string_view text, BlockError &out)
{
    if (text.empty())
        return false;
    BlockError e;
    // Most of the kernel's lines are turned away here, on their first byte.
    bool found = false;
    switch (text.front()) {
    case 'B':
        found = buffer_error(Cursor(text), e);
        break;
    case 'I':
    case 'b':
    case 'c':
    case 'e':
    case 'p':
    case 'r':
    case 't':
        found = request_error(Cursor(text), e);
        break;
    default:
        break;
    }
    if (found)
        out = e;
    return found;
}

bool kmsg_block_error(const KmsgRecord &record, BlockError &out)
{
    return record.facility == 0 && record.flag == '-' && kmsg_block_error_text(record.text, out);
}

// ---- KmsgAggregator ----

KmsgAggregator::KmsgAggregator(size_t max_devices) : slots_(max_devices) {}

bool KmsgAggregator::idle(const Slot &slot, int64_t now_ms)
{
    return slot.count == 0 && (!slot.reported || now_ms - slot.last_report_ms >= kIntervalMs);
}

bool KmsgAggregator::due(const Slot &slot, int64_t now_ms)
{
    return slot.count != 0 && (!slot.reported || now_ms - slot.last_report_ms >= kIntervalMs);
}

KmsgAggregator::Slot *KmsgAggregator::slot_for(int64_t now_ms, std::string_view device)
{
    if (last_hit_ < used_ && slots_[last_hit_].name() == device)
        return &slots_[last_hit_];
    for (size_t i = 0; i < used_; i++)
        if (slots_[i].name() == device) {
            last_hit_ = i;
            return &slots_[i];
        }
    size_t free = used_;
    if (free == slots_.size()) {
        // Full: an idle device's slot is taken over; it may report again at once, which the
        // one-per-second rule allows since its last report is a second old.
        auto it = std::find_if(slots_.begin(), slots_.end(),
                               [&](const Slot &s) { return idle(s, now_ms); });
        if (it == slots_.end())
            return nullptr;
        free = static_cast<size_t>(it - slots_.begin());
    } else {
        used_++;
    }
    Slot &slot = slots_[free];
    slot = Slot{};
    std::memcpy(slot.device, device.data(), device.size());
    slot.device_size = static_cast<uint8_t>(device.size());
    last_hit_ = free;
    return &slot;
}

void KmsgAggregator::note(Slot &slot, const KmsgRecord &record, const BlockError &error)
{
    if (slot.count == 0) {
        slot.kind = error.kind;
        slot.kinds = 0;
        slot.sector = error.sector;
        slot.logical_block = error.logical_block;
        size_t op = std::min(error.op.size(), kOpNameMax);
        std::memcpy(slot.op, error.op.data(), op);
        slot.op_size = static_cast<uint8_t>(op);
        slot.first_seq = record.seq;
        slot.first_time_us = record.time_us;
    }
    slot.count++;
    slot.kinds |= 1u << static_cast<unsigned>(error.kind);
    slot.last_seq = record.seq;
    slot.last_time_us = record.time_us;
}

void KmsgAggregator::add(int64_t now_ms, const KmsgRecord &record, const BlockError &error)
{
    // A name the recogniser would refuse never takes a slot.
    Slot *slot = kmsg_device_name_ok(error.device) ? slot_for(now_ms, error.device) : nullptr;
    note(slot != nullptr ? *slot : others_, record, error);
}

void KmsgAggregator::hand_over(Slot &slot, int64_t now_ms,
                               const std::function<void(const KmsgReport &)> &emit)
{
    KmsgReport r;
    r.device = slot.name();
    r.kind = slot.kind;
    r.kinds = slot.kinds;
    r.sector = slot.sector;
    r.logical_block = slot.logical_block;
    r.op = std::string_view(slot.op, slot.op_size);
    r.count = slot.count;
    r.first_seq = slot.first_seq;
    r.last_seq = slot.last_seq;
    r.first_time_us = slot.first_time_us;
    r.last_time_us = slot.last_time_us;
    slot.count = 0;
    slot.reported = true;
    slot.last_report_ms = now_ms;
    emit(r);
}

void KmsgAggregator::flush(int64_t now_ms, const std::function<void(const KmsgReport &)> &emit)
{
    for (size_t i = 0; i < used_; i++)
        if (due(slots_[i], now_ms))
            hand_over(slots_[i], now_ms, emit);
    if (due(others_, now_ms))
        hand_over(others_, now_ms, emit);
}

std::optional<int64_t> KmsgAggregator::next_due() const
{
    std::optional<int64_t> next;
    auto consider = [&](const Slot &s) {
        if (s.count == 0)
            return;
        int64_t at = s.reported ? s.last_report_ms + kIntervalMs : INT64_MIN;
        if (!next || at < *next)
            next = at;
    };
    for (size_t i = 0; i < used_; i++)
        consider(slots_[i]);
    consider(others_);
    return next;
}

}  // namespace tovad
