// Completion latency of kvarn's chunk operations: a log-linear histogram of fixed size.
//
// Values below 2^sub_bits nanoseconds are counted exactly; above that, each power of two is
// cut into 2^sub_bits equal buckets, so a reported percentile is within 1/128 of the true
// sample (it is the highest value of its bucket, never above the largest sample). The count,
// sum, minimum and maximum are kept exactly. A histogram takes about 35 KiB whatever the run's
// length; values of 2^40 ns (18 minutes) and more share the last bucket.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kvarn
{

class latency_histogram
{
   public:
    static constexpr unsigned sub_bits = 7;
    static constexpr unsigned top_bits = 40;
    static constexpr size_t bucket_count = (top_bits - sub_bits + 1) << sub_bits;

    void record(uint64_t ns)
    {
        counts_[index_of(ns)]++;
        count_++;
        sum_ += ns;
        min_ = std::min(min_, ns);
        max_ = std::max(max_, ns);
    }

    void merge(const latency_histogram &other)
    {
        for (size_t i = 0; i < bucket_count; i++)
            counts_[i] += other.counts_[i];
        count_ += other.count_;
        sum_ += other.sum_;
        min_ = std::min(min_, other.min_);
        max_ = std::max(max_, other.max_);
    }

    uint64_t count() const { return count_; }
    uint64_t max() const { return max_; }
    double mean() const { return count_ ? static_cast<double>(sum_) / count_ : 0.0; }

    // The value at or below which `per_100k` / 100000 of the samples lie (50000 is the
    // median, 99900 the 99.9th percentile); 0 for an empty histogram.
    uint64_t percentile(uint64_t per_100k) const
    {
        if (count_ == 0)
            return 0;
        // Integer rank: 0.99 * 100 in doubles is above 99 and would pick the wrong sample.
        const auto scaled = static_cast<unsigned __int128>(count_) * per_100k;
        uint64_t rank = static_cast<uint64_t>((scaled + 99999) / 100000);
        rank = std::clamp<uint64_t>(rank, 1, count_);
        uint64_t seen = 0;
        for (size_t i = 0; i < bucket_count; i++) {
            seen += counts_[i];
            if (seen >= rank)
                return std::clamp(highest_of(i), min_, max_);
        }
        return max_;
    }

   private:
    static size_t index_of(uint64_t v)
    {
        constexpr uint64_t linear = uint64_t{1} << sub_bits;
        if (v < linear)
            return static_cast<size_t>(v);
        const unsigned top = std::min<unsigned>(std::bit_width(v) - 1, top_bits);
        if (top == top_bits)
            return bucket_count - 1;
        const unsigned shift = top - sub_bits;
        return static_cast<size_t>(shift) * linear + static_cast<size_t>(v >> shift);
    }

    static uint64_t highest_of(size_t i)
    {
        constexpr uint64_t linear = uint64_t{1} << sub_bits;
        if (i < 2 * linear)
            return i;
        if (i == bucket_count - 1)
            return std::numeric_limits<uint64_t>::max();
        const uint64_t shift = i / linear - 1;
        const uint64_t mantissa = i % linear + linear;
        return ((mantissa + 1) << shift) - 1;
    }

    std::array<uint64_t, bucket_count> counts_{};
    uint64_t count_ = 0;
    uint64_t sum_ = 0;
    uint64_t min_ = std::numeric_limits<uint64_t>::max();
    uint64_t max_ = 0;
};

}  // namespace kvarn
