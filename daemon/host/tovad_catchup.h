/* tovad_catchup.h: the disk events missed while the daemon was not listening, found by
 * comparing the pools' leaves with the block devices present.
 *
 * The comparison is a pure function over hash sets, so that a machine with thousands of disks
 * costs the same per leaf as one with a few; the daemon feeds it what udev enumerates and the
 * journal's open faults, and posts what it returns. */
#ifndef TOVAD_CATCHUP_H
#define TOVAD_CATCHUP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libtova.h"
#include "tovad_event.h"

namespace tovad
{

/* Where udev keeps its database; without it no device has a devid, and every leaf would look
 * removed. */
inline constexpr const char *kUdevControl = "/run/udev/control";

struct CatchupLeaf {
    uint64_t pool_guid = 0;
    uint64_t vdev_guid = 0;
    std::string devid; /* empty: the leaf cannot be looked for */
    std::string path;
};

/* The devices present: devid to syspath. */
using CatchupDevices = std::unordered_map<std::string, std::string>;

struct CatchupPlan {
    std::vector<size_t> removed;  /* leaves whose device is gone and that have no open fault */
    std::vector<size_t> returned; /* leaves with an open fault whose device is back */
    size_t checked = 0;           /* leaves with a devid */
    size_t skipped = 0;           /* leaves without one */
};

/* One removal or return per devid, in leaf order, even when pools share a devid. */
CatchupPlan catchup_compare(std::span<const CatchupLeaf> leaves, const CatchupDevices &present,
                            const std::unordered_set<std::string> &open_faults);

/* Every leaf of every pool of the handle's current snapshot. */
std::vector<CatchupLeaf> catchup_leaves(libtova_handle_t *pools);

/* Enumerates the block devices through libudev, each one's devid derived as the monitor
 * derives it; false with `error` when udev cannot. */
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
