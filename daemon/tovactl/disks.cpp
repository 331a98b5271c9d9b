// disks.cpp: `tovactl disks`: the whole disks of this machine as the disk monitor sees them,
// with the devid a pool file names them by and the pool leaf that does.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "devices.h"
#include "tova_pool.h"
#include "tova_pool_load.h"
#include "tova_pool_owner.h"
#include "tovactl.h"

namespace tovactl
{

namespace
{

// "931.5 GiB": binary units, one decimal.
std::string size_text(uint64_t bytes)
{
    static constexpr const char *kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Example: 1000204886016 bytes is divided by 1024 three times to about 931.5, giving "931.5
    // GiB". 512 stays in bytes and prints as "512 B", with no decimal.
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // unit + 1 < size keeps the index inside kUnits, so sizes beyond EiB are still shown in EiB.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string or_dash(const std::string &text)
{
    // An empty field prints as "-", so no column of a disk's line is ever blank.
    return text.empty() ? "-" : shown(text);
}

}  // namespace

int cmd_disks(const Cli &cli)
{
    std::vector<Device> disks;
    std::string error;
    // Failing to list disks ends the command. A missing udev is only warned about, because disks
    // may still be listed, just without devids.
    if (!whole_disks(disks, error))
        fail(error);
    if (std::string note = udev_note(); !note.empty())
        std::fprintf(stderr, "tovactl: %s\n", note.c_str());

    tova::unique_pools pools(libtova_init());
    if (!pools)
        fail("out of memory");
    tova_pool_load_report report;
    int rc = tova_pool_load_dir(pools.get(), cli.pool_dir.c_str(), &report);
    // An unreadable pool directory does not stop the listing. pools_read records it, so the pool
    // column can show "unknown" rather than "no pool".
    bool pools_read = rc == 0;
    if (!pools_read)
        std::fprintf(stderr, "tovactl: cannot read pool directory %s: %s; no disk is matched "
                     "with a pool\n", shown(cli.pool_dir).c_str(), std::strerror(rc));
    for (const auto &e : report.errors)
        std::fprintf(stderr, "tovactl: pool file %s/%s skipped: %s\n", shown(cli.pool_dir).c_str(),
                     shown(e.file).c_str(), shown(e.reason).c_str());
    auto leaves = leaves_by_devid(pools.get());

    for (const Device &disk : disks) {
        auto [first, last] = disk.devid.empty() ? std::pair(leaves.end(), leaves.end())
                                                : leaves.equal_range(disk.devid);
        std::string ignored = ignored_because(disk);
        // JSON prints one object per disk, with missing fields as null. "pools" is null when the
        // directory could not be read, and an empty array when it was read but no leaf names the
        // disk.
        if (cli.json) {
            json out;
            out["node"] = disk.node;
            out["devid"] = disk.devid.empty() ? json(nullptr) : json(disk.devid);
            out["by_id"] = disk.by_id.empty() ? json(nullptr) : json(disk.by_id);
            out["phys_path"] = disk.phys_path.empty() ? json(nullptr) : json(disk.phys_path);
            out["size"] = disk.size ? json(*disk.size) : json(nullptr);
            out["model"] = disk.model.empty() ? json(nullptr) : json(disk.model);
            out["serial"] = disk.serial.empty() ? json(nullptr) : json(disk.serial);
            out["accepted"] = ignored.empty();
            out["ignored_because"] = ignored.empty() ? json(nullptr) : json(ignored);
            json in = json::array();
            for (auto it = first; it != last; ++it)
                in.push_back({{"pool", it->second.pool},
                              {"pool_guid", it->second.pool_guid},
                              {"vdev_guid", it->second.vdev_guid}});
            out["pools"] = pools_read ? std::move(in) : json(nullptr);
            out["syspath"] = disk.syspath;
            print_json(out);
            continue;
        }
        std::string model = disk.model;
        // Builds "Model (SERIAL)", or just "(SERIAL)" when there is no model.
        if (!disk.serial.empty())
            model += (model.empty() ? "" : " ") + std::string("(") + disk.serial + ")";
        std::printf("%s  %s  %s\n", or_dash(disk.node).c_str(),
                    disk.size ? size_text(*disk.size).c_str() : "-", or_dash(model).c_str());
        std::printf("  devid      %s\n", or_dash(disk.devid).c_str());
        std::printf("  by-id      %s\n", or_dash(disk.by_id).c_str());
        std::printf("  phys_path  %s\n", or_dash(disk.phys_path).c_str());
        std::printf("  monitor    %s\n",
                    ignored.empty() ? "reports it" : ("ignores it: " + shown(ignored)).c_str());
        // "?" means the pools could not be read, and "-" means none matched. Otherwise the loop
        // prints one line per matching leaf.
        if (!pools_read)
            std::printf("  pool       ?\n");
        else if (first == last)
            std::printf("  pool       -\n");
        for (auto it = first; it != last; ++it)
            std::printf("  pool       %s, vdev %s\n", shown(it->second.pool).c_str(),
                        guid_text(it->second.vdev_guid).c_str());
    }
    // The "no disks" line is text output only; JSON output prints nothing for an empty list.
    if (disks.empty() && !cli.json)
        std::printf("no disks\n");
    // Returns 0 even when the pool directory or some pool files could not be read; those problems
    // go to stderr only.
    return 0;
}

}  // namespace tovactl
