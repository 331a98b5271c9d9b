// pool_create.cpp: `tovactl pool create`: a pool file for disks of this machine, with the devids
// the monitor gives them and fresh guids, written so that a reload never sees half of it.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "devices.h"
#include "pool_file.h"
#include "tova_pool.h"
#include "tova_pool_load.h"
#include "tova_pool_owner.h"
#include "tova_pool_walk.h"
#include "tovactl.h"

namespace tovactl
{

namespace
{

// The device behind one DEVICE argument, as a pool leaf; fails saying why it cannot be one.
NewLeaf leaf_for(const std::string &what, const std::multimap<std::string, PoolLeaf> &in_pools,
                 std::map<std::string, std::string> &taken)
{
    Device device;
    std::string error;
    // find_device resolves the DEVICE argument into a Device; when it cannot, the failure adds
    // udev_note's text after "; ", or nothing when that note is empty.
    if (!find_device(what, device, error)) {
        std::string note = udev_note();
        fail(error + (note.empty() ? "" : "; " + note));
    }
    std::string shown_what = shown(what);
    // The node too, where the argument named the device some other way.
    std::string named = what == device.node ? shown_what : shown_what + " (" + shown(device.node) + ")";
    // Without a devid the leaf could not be matched to its disk's events, so the argument is
    // refused here rather than written with an empty devid.
    if (device.devid.empty()) {
        std::string note = udev_note();
        fail(named + " has no devid: udev gives it neither ID_BUS with ID_SERIAL, nor ID_WWN, " +
             "nor DM_UUID, so its removal could not be told from another device's" +
             (note.empty() ? "" : "; " + note));
    }
    // ignored_because gives an empty string for a device the monitor watches; any other text is
    // the reason, quoted in the failure.
    if (std::string why = ignored_because(device); !why.empty())
        fail(named + ": the disk monitor ignores it (" + shown(why) +
             "), so its events would never reach the pool");
    // in_pools is keyed by devid, so a disk that is already a leaf of any loaded pool is refused;
    // the message names the first match find returns.
    if (auto it = in_pools.find(device.devid); it != in_pools.end())
        fail(shown_what + " (devid " + shown(device.devid) + ") is already leaf " +
             guid_text(it->second.vdev_guid) + " of pool " + shown(it->second.pool));
    // taken maps each devid to the first argument that named it, so two arguments for one disk,
    // say a node and its by-id link, fail on the second and name both.
    if (auto [it, fresh] = taken.emplace(device.devid, what); !fresh)
        fail(shown(it->second) + " and " + shown_what + " are the same device (devid " +
             shown(device.devid) + ")");
    // The leaf's path is the by-id link when there is one, else the device node.
    return {device.devid, device.by_id.empty() ? device.node : device.by_id};
}

}  // namespace

// The checks run from the words to the disks: subcommand, name, type and count, then the file's
// absence, the loaded pools, each device; any failure exits before anything is written.
int cmd_pool(const Cli &cli)
{
    const auto &args = cli.args;
    // args has at least four entries here, since the command's row sets min_args to 4, so args[0]
    // to args[2] exist.
    if (args[0] != "create")
        usage_error("unknown pool command '" + args[0] + "'; pool takes: create NAME TYPE DEVICE...");
    const std::string &name = args[1];
    if (std::string problem = pool_name_problem(name); !problem.empty())
        usage_error("'" + name + "': " + problem);
    const VdevType *type = vdev_type(args[2]);
    if (type == nullptr)
        usage_error("TYPE is " + vdev_type_names() + ", not '" + args[2] + "'");
    std::vector<std::string> devices(args.begin() + 3, args.end());
    if (devices.size() < type->min_devices)
        usage_error(std::string(type->name) + " needs at least " +
                    std::to_string(type->min_devices) + " devices, not " +
                    std::to_string(devices.size()));

    std::string file = name + ".json";
    std::string path = cli.pool_dir + "/" + file;
    struct stat st {};
    // lstat, so that even a dangling symlink of that name counts as taken.
    if (::lstat(path.c_str(), &st) == 0)
        fail(shown(path) + " already exists; choose another name, or remove it first");

    // The pools already there: a device is a leaf of one pool only, and a name names one pool.
    tova::unique_pools pools(libtova_init());
    if (!pools)
        fail("out of memory");
    tova_pool_load_report report;
    if (int rc = tova_pool_load_dir(pools.get(), cli.pool_dir.c_str(), &report); rc != 0)
        fail("cannot read pool directory " + shown(cli.pool_dir) + ": " + std::strerror(rc));
    // Files the loader refuses are only reported; their disks and names are then not checked
    // against.
    for (const auto &e : report.errors)
        std::fprintf(stderr, "tovactl: pool file %s skipped (its disks are not checked against): "
                     "%s\n", shown(e.file).c_str(), shown(e.reason).c_str());
    auto in_pools = leaves_by_devid(pools.get());
    tova::each_pool(pools.get(), [&](nvlist_handle config) {
        if (tova::lookup_string(config, "name") == name)
            fail("a pool named " + shown(name) + " is loaded already from " +
                 shown(cli.pool_dir) + "; choose another name");
    });

    std::vector<NewLeaf> leaves;
    std::map<std::string, std::string> taken;
    for (const auto &what : devices)
        leaves.push_back(leaf_for(what, in_pools, taken));

    std::vector<uint64_t> guids;
    std::string error;
    // Two guids more than there are leaves, taken in that order by pool_document: a three-disk
    // mirror asks for five.
    if (!fresh_guids(2 + leaves.size(), guids, error))
        fail(error);
    std::string text = pool_document(name, *type, leaves, guids).dump(4) + "\n";
    // What the daemon's loader would say of it, before anyone relies on it.
    nvlist_handle config = nullptr;
    // The text is parsed as the daemon would parse it; the config is freed at once, since only
    // whether it parsed matters.
    if (tova_pool_parse(text, &config, &error) != 0)
        fail("the pool file made is one the daemon would refuse: " + error);
    nvlist_free(config);

    // A dry run prints exactly the text that would have been written, after every check has
    // passed.
    if (cli.dry_run) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (!create_file(cli.pool_dir, file, text, 0644, error))
        fail(error);
    std::printf("wrote %s: pool %s, %s of %zu devices\n", shown(path).c_str(), shown(name).c_str(),
                std::string(type->name).c_str(), leaves.size());
    std::string check = "tovactl check";
    // The hint adds -c only when the pool directory is not the default one, so the suggested check
    // reads the same directory.
    if (cli.pool_dir != tovad::kDefaultPoolDir)
        check = "tovactl -c " + shown(cli.pool_dir) + " check";
    std::printf("to load it:  %s && systemctl reload tovad\n"
                "(without systemd: %s && kill -HUP $(cat %s))\n",
                check.c_str(), check.c_str(), shown(cli.pid_file).c_str());
    return 0;
}

}  // namespace tovactl
