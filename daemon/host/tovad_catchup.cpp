// tovad_catchup.cpp: finds the disk removals and returns the daemon missed while it was down.
#include "tovad_catchup.h"

#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "tova_pool_walk.h"
#include "tovad_disk_event.h"
#include "tovad_udev_devices.h"

namespace tovad
{

using tova::each_pool;
using tova::lookup_string;
using tova::walk_leaves;

// Every leaf gets a span and a first_ entry, so both vectors are indexed by leaf position; first_
// starts at npos, which leaves without a devid keep.
CatchupIndex::CatchupIndex(std::span<const CatchupLeaf> leaves)
    : spans_(leaves.size(), {0, 0}), first_(leaves.size(), npos)
{
    // The first pass counts named leaves and their bytes, so text_ is reserved once and the table
    // is sized for named leaves only.
    size_t named = 0, bytes = 0;
    for (const auto &leaf : leaves) {
        named += leaf.devid.empty() ? 0 : 1;
        bytes += leaf.devid.size();
    }
    // When no leaf has a devid, the constructor stops here: text_ stays empty, no table is built
    // and every first_ entry stays npos.
    if (named == 0)
        return;
    text_.reserve(bytes);
    for (size_t i = 0; i < leaves.size(); i++) {
        // Leaves without a devid still get an empty span. For example, devids "ab", "" and "cde"
        // give spans {0,2}, {2,0} and {2,3} over the text "abcde".
        spans_[i] = {text_.size(), leaves[i].devid.size()};
        text_ += leaves[i].devid;
    }
    // Devid{this} lets the table read a leaf's devid back through spans_ and text_. This is why
    // the index must not be copied.
    table_ = FlatIndex<Devid>(named, Devid{this});
    // first_ keeps what insert returns for each named leaf; catchup_compare treats a leaf whose
    // entry differs from its own position as a repeat of an earlier devid.
    for (size_t i = 0; i < leaves.size(); i++)
        if (!leaves[i].devid.empty())
            first_[i] = table_.insert(static_cast<uint32_t>(i));
}

// Devices whose devid no leaf names are dropped here, before anything of them is stored.
bool CatchupDevices::note(std::string_view devid, std::string_view syspath)
{
    uint32_t leaf = index_->find(devid);
    if (leaf == CatchupIndex::npos)
        return false;
    // Two devices with one devid: the first enumerated stands, as udev lists them.
    if (at_[leaf] == 0) {
        // at_ holds offset + 1 so that 0 can mean absent. For example, "/sys/a" stored first gets
        // at_ 1 and leaves the arena "/sys/a\0" of size 7; the next syspath gets at_ 8.
        at_[leaf] = arena_.size() + 1;
        arena_.append(syspath);
        arena_.push_back('\0');
        found_++;
    }
    // Returns true for a named devid even when its leaf already had a device, so true means named,
    // not stored.
    return true;
}

std::string CatchupDevices::syspath(uint32_t leaf) const
{
    // Reads from the offset up to the NUL that note appended.
    return contains(leaf) ? std::string(arena_.c_str() + at_[leaf] - 1) : std::string();
}

CatchupPlan catchup_compare(std::span<const CatchupLeaf> leaves, const CatchupIndex &index,
                            const CatchupDevices &present, std::span<const std::string> open_faults)
{
    CatchupPlan plan;
    // Open faults are marked on the leaf that find returns; devids no leaf names are ignored.
    std::vector<uint8_t> faulted(leaves.size(), 0);
    for (const auto &devid : open_faults)
        if (uint32_t leaf = index.find(devid); leaf != CatchupIndex::npos)
            faulted[leaf] = 1;
    // A fault is recorded by pool and vdev guid: a second leaf with the first one's guids (a
    // handle the loader did not check) would have its removal posted at every start, because
    // the fault it opens carries the first leaf's devid.  Such a leaf is judged with the first.
    std::vector<uint8_t> repeated(leaves.size(), 0);
    {
        // Sorting by (pool guid, vdev guid, leaf) puts equal guid pairs side by side, lowest leaf
        // first, so only the later leaves are marked repeated; leaves with vdev guid 0 never are.
        std::vector<std::pair<std::pair<uint64_t, uint64_t>, size_t>> by_guid;
        by_guid.reserve(leaves.size());
        for (size_t i = 0; i < leaves.size(); i++)
            if (leaves[i].vdev_guid != 0)
                by_guid.push_back({{leaves[i].pool_guid, leaves[i].vdev_guid}, i});
        std::sort(by_guid.begin(), by_guid.end());
        for (size_t k = 1; k < by_guid.size(); k++)
            if (by_guid[k].first == by_guid[k - 1].first)
                repeated[by_guid[k].second] = 1;
    }
    for (size_t i = 0; i < leaves.size(); i++) {
        if (leaves[i].devid.empty()) {
            plan.skipped++;
            continue;
        }
        // Repeated leaves are still counted, so checked plus skipped always equals the number of
        // leaves.
        plan.checked++;
        // A devid in several pools is judged once, at its first leaf.
        if (index.first(i) != i || repeated[i] != 0)
            continue;
        // Present without a fault, or gone with one, is what was last reported; present with
        // one came back, gone without one left unseen.
        bool here = present.contains(static_cast<uint32_t>(i));
        if (here == (faulted[i] != 0))
            (here ? plan.returned : plan.removed).push_back(i);
    }
    return plan;
}

// A pool without vdev_tree adds no leaves; a missing pool_guid or guid stays 0, which the removal
// payload then leaves out.
std::vector<CatchupLeaf> catchup_leaves(libtova_handle_t *pools)
{
    std::vector<CatchupLeaf> out;
    each_pool(pools, [&](nvlist_handle config) {
        nvlist_handle tree = nullptr;
        uint64_t pool_guid = 0;
        if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) != 0)
            return;
        (void)nvlist_lookup_uint64(config, "pool_guid", &pool_guid);
        walk_leaves(tree, [&](nvlist_handle vdev) {
            CatchupLeaf leaf;
            leaf.pool_guid = pool_guid;
            (void)nvlist_lookup_uint64(vdev, "guid", &leaf.vdev_guid);
            leaf.devid = lookup_string(vdev, "devid");
            leaf.path = lookup_string(vdev, "path");
            out.push_back(std::move(leaf));
        });
    });
    return out;
}

// The result is each_block_device's; note's answer is ignored because unnamed devices need
// nothing.
bool catchup_present(CatchupDevices &out, std::string &error)
{
    return each_block_device(
        [&](const char *syspath, struct udev_device *dev) {
            // Only the devid here, and nothing kept of a device no leaf names: the monitor's
            // whole payload is built for the few that returned.
            char devid[TOVAD_DEVID_SIZE];
            // Only a device whose devid was derived and is non-empty is noted.
            if (tova_device_get_devid(dev, devid, sizeof devid) == 0 && devid[0] != '\0')
                (void)out.note(devid, syspath);
        },
        error);
}

// A fresh udev context per call; the errno fallbacks give a message even when libudev left errno
// at 0.
unique_nvlist catchup_device_payload(const std::string &syspath, std::string &error)
{
    udev_owned<struct udev> udev(udev_new());
    if (!udev) {
        error = std::string("udev_new: ") + std::strerror(errno != 0 ? errno : ENOMEM);
        return nullptr;
    }
    udev_owned<struct udev_device> dev(udev_device_new_from_syspath(udev.get(), syspath.c_str()));
    if (!dev) {
        error = syspath + ": " + std::strerror(errno != 0 ? errno : ENODEV);
        return nullptr;
    }
    // A null payload from a device that was opened is reported as out of memory.
    unique_nvlist payload(tovad_disk_event_payload(dev.get()));
    if (!payload)
        error = "out of memory";
    return payload;
}

// Only devid is required, and failing to add it returns null; the optional members are left out
// when empty or 0.
unique_nvlist catchup_removal_payload(const CatchupLeaf &leaf)
{
    unique_nvlist list = tova::make_nvlist();
    if (!list)
        return list;
    nvlist_handle raw = list.get();
    if (nvlist_add_string(raw, "devid", leaf.devid.c_str()) != 0)
        return nullptr;
    if (!leaf.path.empty())
        (void)nvlist_add_string(raw, "dev_name", leaf.path.c_str());
    if (leaf.pool_guid != 0)
        (void)nvlist_add_uint64(raw, "pool_guid", leaf.pool_guid);
    if (leaf.vdev_guid != 0)
        (void)nvlist_add_uint64(raw, "vdev_guid", leaf.vdev_guid);
    return list;
}

std::vector<std::string> catchup_run(libtova_handle_t *pools,
                                     const std::vector<std::string> &open_faults,
                                     const CatchupPost &post, bool &trouble)
{
    trouble = false;
    std::vector<CatchupLeaf> leaves = catchup_leaves(pools);
    CatchupIndex index(leaves);
    CatchupDevices present(index, leaves.size());
    // When no leaf has a devid, udev is not consulted at all, and the comparison just counts every
    // leaf as skipped.
    bool any = false;
    for (const auto &leaf : leaves)
        any = any || !leaf.devid.empty();
    std::string error;
    // A missing udev control file is reported without setting trouble; a failed enumeration below
    // does set it.
    if (any && access(kUdevControl, F_OK) != 0)
        return {std::string("catch-up skipped: udev is not running (no ") + kUdevControl +
                "), so no device id is known"};
    if (any && !catchup_present(present, error)) {
        trouble = true;
        return {"catch-up skipped: " + error +
                "; disk events missed while the daemon was down are not looked for"};
    }
    CatchupPlan plan = catchup_compare(leaves, index, present, open_faults);
    std::vector<std::string> lines;
    // Removals are posted before returns, each payload freed after its post call.
    for (size_t i : plan.removed) {
        if (unique_nvlist payload = catchup_removal_payload(leaves[i])) {
            post("EC_dev_remove", payload.get());
        } else {
            trouble = true;
            lines.push_back("catch-up: the removal of " + leaves[i].devid +
                            " is not posted: out of memory");
        }
    }
    for (size_t i : plan.returned) {
        // The syspath comes from the enumeration; a device gone since then fails here and is
        // logged as trouble.
        if (unique_nvlist payload =
                catchup_device_payload(present.syspath(static_cast<uint32_t>(i)), error)) {
            post("EC_dev_add", payload.get());
        } else {
            trouble = true;
            lines.push_back("catch-up: the return of " + leaves[i].devid +
                            " is not posted: " + error);
        }
    }
    // The summary is always the last line, after any failure lines.
    lines.push_back("catch-up: " + std::to_string(plan.checked) + " leaves checked, " +
                    std::to_string(plan.removed.size()) + " missed removals, " +
                    std::to_string(plan.returned.size()) + " missed returns, " +
                    std::to_string(plan.skipped) + " skipped without a devid");
    return lines;
}

}  // namespace tovad
