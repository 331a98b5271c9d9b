/* tovad_catchup.h: the disk events missed while the daemon was not listening, found by
 * comparing the pools' leaves with the block devices present.
 *
 * The leaves' devids go into one flat table; each enumerated device is looked up in it and only
 * the ones a leaf names are kept, so a machine with thousands of disks costs about the same per
 * leaf as one with a few.  The comparison is then a pass over arrays; the daemon feeds it the
 * journal's open faults and posts what it returns. */
#ifndef TOVAD_CATCHUP_H
#define TOVAD_CATCHUP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libtova.h"
#include "tovad_event_parse.h"
#include "tovad_flat_index.h"
#include "tovad_udev_watch.h"

namespace tovad
{

struct CatchupLeaf {
    uint64_t pool_guid = 0;
    uint64_t vdev_guid = 0;
    std::string devid; /* empty: the leaf cannot be looked for */
    std::string path;
};

/* The leaves' devids, each once, in a flat table over one buffer of their text.  Every
 * enumerated device is looked up here, so on a machine with thousands of disks a lookup must
 * read as little memory as it can: a slot, a span and the devid's bytes. */
class CatchupIndex
{
   public:
    static constexpr uint32_t npos = UINT32_MAX;

    explicit CatchupIndex(std::span<const CatchupLeaf> leaves);
    CatchupIndex(const CatchupIndex &) = delete; /* the table reaches into this object */
    CatchupIndex &operator=(const CatchupIndex &) = delete;

    /* The first leaf with that devid, or npos. */
    uint32_t find(std::string_view devid) const
    {
        return devid.empty() ? npos : table_.find(devid);
    }
    /* The first leaf with the same devid as leaf `i` (i itself when it is the first); npos for a
     * leaf without a devid. */
    uint32_t first(size_t i) const { return first_[i]; }

   private:
    struct Devid {
        const CatchupIndex *index = nullptr;
        std::string_view operator()(uint32_t leaf) const
        {
            auto [offset, size] = index->spans_[leaf];
            return std::string_view(index->text_).substr(offset, size);
        }
    };

    std::string text_;                             /* every leaf's devid */
    std::vector<std::pair<size_t, size_t>> spans_; /* per leaf: offset and size in text_ */
    FlatIndex<Devid> table_;
    std::vector<uint32_t> first_;
};

/* The devices present that some leaf names, by the leaf that first names them, with where they
 * are; devices no leaf names are not kept. */
class CatchupDevices
{
   public:
    explicit CatchupDevices(const CatchupIndex &index, size_t leaves)
        : index_(&index), at_(leaves, 0)
    {
    }

    /* Notes a device found at `syspath`; false when no leaf names its devid. */
    bool note(std::string_view devid, std::string_view syspath);
    bool contains(uint32_t leaf) const { return leaf < at_.size() && at_[leaf] != 0; }
    bool contains(std::string_view devid) const { return contains(index_->find(devid)); }
    /* Where the device of `leaf` is; empty when it is not present. */
    std::string syspath(uint32_t leaf) const;
    size_t size() const { return found_; }

   private:
    const CatchupIndex *index_;
    std::vector<size_t> at_; /* offset + 1 into arena_, 0 when absent */
    std::string arena_;      /* syspaths, each ended by a NUL */
    size_t found_ = 0;
};

struct CatchupPlan {
    std::vector<size_t> removed;  /* leaves whose device is gone and that have no open fault */
    std::vector<size_t> returned; /* leaves with an open fault whose device is back */
    size_t checked = 0;           /* leaves with a devid */
    size_t skipped = 0;           /* leaves without one */
};

/* One removal or return per devid, in leaf order, even when pools share a devid. */
CatchupPlan catchup_compare(std::span<const CatchupLeaf> leaves, const CatchupIndex &index,
                            const CatchupDevices &present,
                            std::span<const std::string> open_faults);

/* Every leaf of every pool of the handle's current snapshot. */
std::vector<CatchupLeaf> catchup_leaves(libtova_handle_t *pools);

/* Enumerates the block devices through libudev, each one's devid derived as the monitor
 * derives it, into `out`; false with `error` when udev cannot. */
bool catchup_present(CatchupDevices &out, std::string &error);

/* The payload the monitor would post for the device at `syspath`; null with `error` when the
 * device is gone or udev cannot. */
unique_nvlist catchup_device_payload(const std::string &syspath, std::string &error);

/* What a udev removal of the leaf's device would have carried; null when out of memory. */
unique_nvlist catchup_removal_payload(const CatchupLeaf &leaf);

/* The whole catch-up over the pools, given the devids with an open fault: each missed event
 * goes to `post` ("EC_dev_remove" or "EC_dev_add", subclass "disk", the payload lent for the
 * call).  Returns the lines to log: the summary, or why nothing was looked for, and each
 * event that could not be posted; `trouble` tells a warning from information. */
using CatchupPost = std::function<void(const char *event_class, nvlist_handle payload)>;
std::vector<std::string> catchup_run(libtova_handle_t *pools,
                                     const std::vector<std::string> &open_faults,
                                     const CatchupPost &post, bool &trouble);

}  // namespace tovad

#endif
