// tovad_kmsg_aggregate.cpp: a flood of one device's errors held to one report a second, over a
// table of devices whose size is fixed when it is made.
#include <algorithm>
#include <cstring>

#include "tovad_kmsg.h"

namespace tovad
{

KmsgAggregator::KmsgAggregator(size_t max_devices) : slots_(max_devices) {}

namespace
{

// Whatever times a caller passes: a clock that went back holds reports until it catches up.
bool second_passed(int64_t last_ms, int64_t now_ms)
{
    return now_ms >= last_ms && static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(last_ms) >=
                                    static_cast<uint64_t>(KmsgAggregator::kIntervalMs);
}

}  // namespace

bool KmsgAggregator::idle(const Slot &slot, int64_t now_ms)
{
    return slot.count == 0 && (!slot.reported || second_passed(slot.last_report_ms, now_ms));
}

bool KmsgAggregator::due(const Slot &slot, int64_t now_ms)
{
    return slot.count != 0 && (!slot.reported || second_passed(slot.last_report_ms, now_ms));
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
        // An absent op is an empty view whose pointer may be null: copied out of it, not by it.
        slot.op_size = static_cast<uint8_t>(std::min(error.op.size(), kOpNameMax));
        std::copy_n(error.op.begin(), slot.op_size, slot.op);
        slot.first_seq = record.seq;
        slot.first_time_us = record.time_us();
    }
    slot.count++;
    slot.kinds |= 1u << static_cast<unsigned>(error.kind);
    slot.last_seq = record.seq;
    slot.last_time_us = record.time_us();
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

void KmsgAggregator::flush_all(int64_t now_ms,
                               const std::function<void(const KmsgReport &)> &emit)
{
    for (size_t i = 0; i < used_; i++)
        if (slots_[i].count != 0)
            hand_over(slots_[i], now_ms, emit);
    if (others_.count != 0)
        hand_over(others_, now_ms, emit);
}

std::optional<int64_t> KmsgAggregator::next_due() const
{
    std::optional<int64_t> next;
    auto consider = [&](const Slot &s) {
        if (s.count == 0)
            return;
        int64_t at = !s.reported ? INT64_MIN
                     : s.last_report_ms > INT64_MAX - kIntervalMs ? INT64_MAX
                                                                  : s.last_report_ms + kIntervalMs;
        if (!next || at < *next)
            next = at;
    };
    for (size_t i = 0; i < used_; i++)
        consider(slots_[i]);
    consider(others_);
    return next;
}

}  // namespace tovad
