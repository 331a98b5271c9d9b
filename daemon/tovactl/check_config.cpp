// check_config.cpp: the findings of `tovactl check`.  The pool files go through the daemon's
// loader and the scripts through its scan, so that what they refuse is refused here in their
// words; the rest are mistakes the daemon takes without a word: a leaf it cannot look for, a
// type it does not know, a device or guid that two pools claim, a script no event runs.
#include "check_config.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "tova_fd.h"
#include "tova_pool.h"
#include "tova_pool_health.h"
#include "tova_pool_load.h"
#include "tova_pool_owner.h"
#include "tova_pool_walk.h"
#include "tovad_alerts.h"
#include "tovad_scripts.h"
#include "tovad_select.h"

namespace tovactl
{

namespace
{

// The events the daemon makes (the monitor, the catch-up, its fault events) or routes to a
// module, by class; and the families whose members the modules take.
constexpr const char *kKnownClasses[] = {
    "EC_dev_add",          "EC_dev_remove",       "EC_dev_status",      "EC_tova",
    "list.suspect",        tovad::kFaultOpened,   tovad::kFaultClosed,  tovad::kFaultPool,
    tovad::kFaultTest,
};
constexpr std::string_view kKnownFamilies[] = {"resource.fs.tova.", "ereport.fs.tova.",
                                               "sysevent.fs.tova."};
constexpr const char *kKnownSubclasses[] = {"disk", "dev_dle", tovad::kFaultSubclass, "all"};

constexpr std::string_view kInteriorTypes[] = {tova::kRootType, tova::kMirrorType,
                                               tova::kParityType, tova::kStripeType};

class Findings
{
   public:
    explicit Findings(CheckReport &report) : report_(report) {}
    void error(std::string file, std::string problem)
    {
        report_.findings.push_back({std::move(file), true, std::move(problem)});
    }
    void warning(std::string file, std::string problem)
    {
        report_.findings.push_back({std::move(file), false, std::move(problem)});
    }

   private:
    CheckReport &report_;
};

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// Where a leaf of some file was first seen, for the repeats across files.
struct Seen {
    std::map<std::string, std::string> devids;
    std::map<uint64_t, std::string> guids;
    std::map<std::string, std::string> names;
};

// One loaded pool file: its tree as the daemon's pool health walks it, each vdev named by its
// place in the file ("vdev_tree.children[0].children[1]").
void check_pool(const std::string &path, const std::string &file, nvlist_handle config,
                Seen &seen, Findings &out)
{
    tova::pool_health pool = tova::pool_health_of(config, [](uint64_t) { return false; });
    if (auto [it, fresh] = seen.names.emplace(pool.name, file); !fresh)
        out.warning(path, "pool name " + quoted(pool.name) + " is also the name of the pool in " +
                              it->second + "; tovactl and the log tell them apart by guid only");
    const auto &vdevs = pool.vdevs;
    std::vector<std::string> places;  // by depth, the place of the vdev last seen there
    std::vector<size_t> next;         // by depth, the index the next child there gets
    for (size_t i = 0; i < vdevs.size(); i++) {
        const tova::vdev_health &v = vdevs[i];
        size_t depth = static_cast<size_t>(v.depth);
        places.resize(depth + 1);
        next.resize(depth + 2, 0);
        places[depth] = depth == 0 ? "vdev_tree"
                                   : places[depth - 1] + ".children[" +
                                         std::to_string(next[depth]++) + "]";
        next[depth + 1] = 0;
        const std::string &at = places[depth];

        if (depth == 0 && v.guid != 0 && v.guid != pool.guid)
            out.error(path, at + ".guid: " + std::to_string(v.guid) + " is not the pool_guid " +
                                std::to_string(pool.guid) + "; the root vdev's guid is the pool's");
        if (v.leaf) {
            if (!v.type.empty() && v.type != tova::kDiskType)
                out.error(path, at + ".type: " + quoted(v.type) + " is no leaf's type; a leaf is " +
                                    quoted(tova::kDiskType));
            if (v.devid.empty())
                out.error(path, at + ": a leaf without \"devid\": the removal of its device "
                                     "cannot be mapped to it, nor the catch-up look for it");
            else if (auto [it, fresh] = seen.devids.emplace(v.devid, file + " " + at); !fresh)
                out.error(path, at + ": devid " + quoted(v.devid) + " is also the devid of " +
                                    it->second + "; a device is a leaf of one pool only");
            if (auto [it, fresh] = seen.guids.emplace(v.guid, file + " " + at); !fresh)
                out.error(path, at + ": guid " + std::to_string(v.guid) + " is also the guid of " +
                                    it->second + "; every leaf needs a guid of its own");
            continue;
        }
        size_t children = 0;
        for (size_t j = i + 1; j < vdevs.size() && static_cast<size_t>(vdevs[j].depth) > depth; j++)
            children += static_cast<size_t>(vdevs[j].depth) == depth + 1 ? 1 : 0;
        bool known = v.type.empty() || std::find(std::begin(kInteriorTypes),
                                                 std::end(kInteriorTypes),
                                                 v.type) != std::end(kInteriorTypes);
        if (v.type == tova::kDiskType)
            out.error(path, at + ".type: \"disk\" is a leaf's type, but this vdev has children");
        else if (!known)
            out.error(path, at + ".type: unknown vdev type " + quoted(v.type) +
                                "; the types are root, mirror, parity, stripe and disk");
        else if ((depth == 0) != (v.type == tova::kRootType) && !v.type.empty())
            out.error(path, at + ".type: " + quoted(v.type) +
                                (depth == 0 ? " at the tree's top, which is \"root\""
                                            : " below the top; only the tree's top is \"root\""));
        if (v.type == tova::kParityType && v.nparity == 0)
            out.error(path, at + ".nparity: a parity group needs \"nparity\", 1 to " +
                                std::to_string(tova::kMaxParity));
        else if (v.nparity > 0 && children <= static_cast<size_t>(v.nparity))
            out.error(path, at + ": a parity group of " + std::to_string(v.nparity) +
                                " parity columns needs more than " + std::to_string(v.nparity) +
                                " children, not " + std::to_string(children));
        if (v.type == tova::kMirrorType && children < 2)
            out.warning(path, at + ": a mirror of one child mirrors nothing");
    }
}

// Names in the pool directory that the loader passes over without a word.
void check_pool_dir_names(const std::string &dir, Findings &out)
{
    tova::unique_dir d(::opendir(dir.c_str()));
    if (!d)
        return;  // the loader says why
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(d.get()))
        names.emplace_back(entry->d_name);
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        if (name == "." || name == "..")
            continue;
        bool hidden = name.front() == '.';
        if (!hidden && name.size() > 5 && name.ends_with(".json"))
            continue;
        std::string path = dir + "/" + name;
        if (hidden)
            out.warning(path, "hidden: the daemon does not read it");
        else if (tovad::script_leftover(name))
            out.warning(path, "an editor's or package manager's leftover: the daemon does not read it");
        else
            out.warning(path, "not read: the daemon reads only NAME.json files");
    }
}

void check_pools(const std::string &dir, CheckReport &report, Findings &out)
{
    tova::unique_pools pools(libtova_init());
    if (!pools) {
        out.error(dir, "out of memory");
        return;
    }
    tova_pool_load_report loaded;
    if (int rc = tova_pool_load_dir(pools.get(), dir.c_str(), &loaded); rc != 0) {
        out.error(dir, std::string("cannot read the pool directory: ") + std::strerror(rc));
        return;
    }
    check_pool_dir_names(dir, out);
    // The daemon's own refusals, file by file.
    for (const auto &e : loaded.errors)
        out.error(dir + "/" + e.file, e.reason);
    // The loaded pools come in the order of the files they were loaded from.
    report.pools = loaded.loaded.size();
    Seen seen;
    size_t index = 0;
    tova::each_pool(pools.get(), [&](nvlist_handle config) {
        if (index < loaded.loaded.size()) {
            const std::string &file = loaded.loaded[index++];
            check_pool(dir + "/" + file, file, config, seen, out);
        }
    });
}

void check_scripts(const std::string &dir, uid_t owner, CheckReport &report, Findings &out)
{
    tovad::ScriptScan scan = tovad::scan_script_dir(dir, owner);
    // No directory at all is a daemon without scripts; one it cannot read is a mistake.
    if (scan.error == ENOENT)
        out.warning(dir, "no such directory: no event scripts would run");
    else if (scan.error != 0)
        out.error(dir, std::string("cannot read the script directory: ") +
                           std::strerror(scan.error) + "; no event scripts would run");
    if (!scan.unsafe.empty())
        out.error(dir, "not safe: " + scan.unsafe +
                           "; no event scripts would run (see SECURITY in tovad(8))");
    for (const auto &line : scan.warnings) {
        size_t colon = line.find(": ");
        out.error(dir + "/" + line.substr(0, colon),
                  "refused: " + (colon == std::string::npos ? line : line.substr(colon + 2)));
    }
    for (const auto &name : scan.leftovers)
        out.warning(dir + "/" + name, "hidden, or an editor's or package manager's leftover: "
                                      "passed over, never run");
    for (const auto &name : scan.names)
        if (!known_event_script(name))
            out.warning(dir + "/" + name,
                        "no event the daemon makes selects it (its name does not begin with "
                        "such a class, a subclass or \"all\"): it runs only for events posted "
                        "with a class of its name");
    report.scripts = scan.names.size();
}

}  // namespace

size_t CheckReport::errors() const
{
    return static_cast<size_t>(
        std::count_if(findings.begin(), findings.end(), [](const Finding &f) { return f.error; }));
}

bool known_event_script(std::string_view name)
{
    for (const char *event_class : kKnownClasses)
        if (tovad_select::matches(name, event_class))
            return true;
    for (const char *subclass : kKnownSubclasses)
        if (tovad_select::matches(name, subclass))
            return true;
    return std::any_of(std::begin(kKnownFamilies), std::end(kKnownFamilies),
                       [&](std::string_view family) {
                           return name.starts_with(family) && name.size() > family.size();
                       });
}

CheckReport check_config(const std::string &pool_dir, const std::string &script_dir, uid_t owner)
{
    CheckReport report;
    Findings out(report);
    check_pools(pool_dir, report, out);
    check_scripts(script_dir, owner, report, out);
    return report;
}

}  // namespace tovactl
