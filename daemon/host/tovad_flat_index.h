/* tovad_flat_index.h: a set of strings that live elsewhere, kept as their indexes in one flat
 * open-addressed table.
 *
 * Built for lookups over thousands of disks: a slot is 8 bytes (the hash's high half and the
 * index), so the table has no node or string of its own and a lookup reads one or two adjacent
 * slots before the one string it must compare.  The caller owns the strings and says how to
 * reach the one at an index; the table is sized once for the most it will hold. */
#ifndef TOVAD_FLAT_INDEX_H
#define TOVAD_FLAT_INDEX_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace tovad
{

/* KeyOf: a callable taking a uint32_t index and giving its std::string_view. */
template <typename KeyOf>
class FlatIndex
{
   public:
    static constexpr uint32_t npos = UINT32_MAX;

    FlatIndex() = default;
    /* Room for `most` keys, kept at most half full so that a miss ends soon. */
    FlatIndex(size_t most, KeyOf key_of) : key_of_(std::move(key_of)), room_(most)
    {
        if (most != 0) {
            slots_.assign(std::bit_ceil(std::max<size_t>(16, 2 * most)), 0);
            mask_ = slots_.size() - 1;
        }
    }

    /* Adds index `i` under its key: gives `i`, or the index that already has an equal key, or
     * npos when the table already holds as many keys as it was sized for. */
    uint32_t insert(uint32_t i)
    {
        std::string_view key = key_of_(i);
        uint64_t hash = std::hash<std::string_view>{}(key);
        for (uint64_t s = hash & mask_; !slots_.empty(); s = (s + 1) & mask_) {
            if (slots_[s] == 0) {
                if (held_ == room_)
                    return npos;
                held_++;
                slots_[s] = (hash & kTag) | (uint64_t{i} + 1);
                return i;
            }
            if (matches(slots_[s], hash, key))
                return index(slots_[s]);
        }
        return npos;
    }

    /* The index with that key, or npos. */
    uint32_t find(std::string_view key) const
    {
        if (slots_.empty())
            return npos;
        uint64_t hash = std::hash<std::string_view>{}(key);
        for (uint64_t s = hash & mask_;; s = (s + 1) & mask_) {
            if (slots_[s] == 0)
                return npos;
            if (matches(slots_[s], hash, key))
                return index(slots_[s]);
        }
    }

    size_t size() const { return held_; }

   private:
    static constexpr uint64_t kTag = ~uint64_t{0xffffffff};

    static uint32_t index(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
    bool matches(uint64_t slot, uint64_t hash, std::string_view key) const
    {
        return (slot & kTag) == (hash & kTag) && key_of_(index(slot)) == key;
    }

    KeyOf key_of_{};
    std::vector<uint64_t> slots_; /* 0 is an empty slot */
    uint64_t mask_ = 0;
    size_t room_ = 0, held_ = 0;
};

}  // namespace tovad

#endif
