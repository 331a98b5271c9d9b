// tovad_kernel.cpp: the kernel log source: read, recognise, fold, resolve, hand to the pipeline.
#include "tovad_kernel.h"

#include <syslog.h>
#include <time.h>

#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "tova_journal.h"
#include "tova_pool_walk.h"
#include "tovad_escape.h"
#include "tovad_kmsg.h"
#include "tovad_kmsg_device.h"
#include "tovad_log.h"
#include "tovad_pipeline.h"

namespace tovad
{

namespace
{

// Records taken per wake-up, so that a flood of kernel messages cannot starve the socket.
constexpr int kReadBurst = 4096;
// Pool and device pairs counted for the metrics; the rest are counted as one.
constexpr size_t kMaxCounts = 1024;

// All the state of a running kernel source, owned through g_source; counts holds at most
// kMaxCounts pool and device pairs, and errors of any pair beyond those go into other_counts.
struct Source {
    libtova_handle_t *pools = nullptr;
    std::string boot_id;
    std::unique_ptr<KmsgReader> reader;
    KmsgAggregator aggregator;
    KmsgDeviceResolver resolver;
    std::map<std::pair<std::string, std::string>, uint64_t> counts;
    uint64_t other_counts = 0;
};
// Null before a successful start, after a stop and after a read failure; every entry point below
// checks it first, so a dead source reads as not running.
std::unique_ptr<Source> g_source;

// Aggregation intervals use the monotonic clock, so a change of the wall clock cannot shorten or
// stretch the one-report-per-second rule; for example, 5 s and 250000000 ns give 5250 ms.
int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Events are stamped with the wall clock in microseconds, unlike the aggregator's monotonic
// milliseconds.
int64_t wall_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

struct Leaf {
    bool found = false;
    uint64_t pool_guid = 0, vdev_guid = 0;
    std::string pool;
};

// The pool leaf that is this device: by its devid (or its whole disk's), else by the leaf's
// path naming its node.
Leaf leaf_of(libtova_handle_t *pools, const KmsgDevice &dev)
{
    Leaf out;
    // A leaf that has a devid is judged by it alone, so its path is consulted only for leaves
    // without one; a devid matches either the device's own or its whole disk's.
    auto matches = [&](nvlist_handle leaf) {
        std::string devid = tova::lookup_string(leaf, "devid");
        if (!devid.empty())
            return devid == dev.devid || devid == dev.disk_devid;
        std::string path = tova::lookup_string(leaf, "path");
        return !path.empty() && (path == dev.node || path == "/dev/" + dev.name);
    };
    // The callback's result is out.found, so a matching leaf whose guid lookup leaves zero still
    // reports found as false.
    tova::each_leaf(pools, [&](nvlist_handle config, nvlist_handle leaf) {
        if (!matches(leaf))
            return false;
        (void)nvlist_lookup_uint64(config, "pool_guid", &out.pool_guid);
        (void)nvlist_lookup_uint64(leaf, "guid", &out.vdev_guid);
        out.pool = tova::lookup_string(config, "name");
        out.found = out.vdev_guid != 0;
        return out.found;
    });
    return out;
}

// A known pair keeps adding to its own count even when the map is full; with 1024 pairs already
// held, a new pair's 3 errors go into other_counts instead.
void count(Source &s, const std::string &pool, const std::string &device, uint64_t n)
{
    auto key = std::make_pair(pool, device);
    auto it = s.counts.find(key);
    if (it != s.counts.end())
        it->second += n;
    else if (s.counts.size() < kMaxCounts)
        s.counts.emplace(key, n);
    else
        s.other_counts += n;
}

// One report: an event through the pipeline, journaled whether or not a pool has the device.
void emit(Source &s, const KmsgReport &report)
{
    std::string device(report.device);
    KmsgDevice dev;
    Leaf leaf;
    std::string error;
    // An empty device name comes from the aggregator's catch-all slot and is never resolved, so
    // its report carries no pool and is counted under "(others)".
    if (!device.empty() && s.resolver.resolve(device, dev, error) == KmsgResolve::found)
        leaf = leaf_of(s.pools, dev);
    // Counting and journaling happen before the payload is built, so a failure below still leaves
    // the errors counted and journaled.
    count(s, leaf.pool, device.empty() ? "(others)" : device, report.count);
    journal_io_errors(leaf.pool, device.empty() ? "(others)" : device, report.count);

    nvlist_handle raw = nullptr;
    if (nvlist_alloc(&raw, NV_UNIQUE_NAME, 0) != 0)
        return;
    unique_nvlist payload(raw);
    int rc = 0;
    if (!device.empty())
        rc |= nvlist_add_string(raw, "device", device.c_str());
    // The partition's own devid is preferred; the whole disk's is sent only when the partition has
    // none.
    std::string devid = !dev.devid.empty() ? dev.devid : dev.disk_devid;
    if (!devid.empty())
        rc |= nvlist_add_string(raw, "devid", devid.c_str());
    if (!dev.node.empty())
        rc |= nvlist_add_string(raw, "dev_name", dev.node.c_str());
    if (leaf.found) {
        rc |= nvlist_add_uint64(raw, "pool_guid", leaf.pool_guid);
        rc |= nvlist_add_uint64(raw, "vdev_guid", leaf.vdev_guid);
    }
    rc |= nvlist_add_string(raw, "error", block_error_kind_name(report.kind));
    // Buffer errors give a filesystem logical block rather than a device sector, and the key name
    // tells the receiver which unit the number is in.
    rc |= nvlist_add_uint64(raw, report.logical_block ? "logical_block" : "sector", report.sector);
    if (!report.op.empty())
        rc |= nvlist_add_string(raw, "op", std::string(report.op).c_str());
    rc |= nvlist_add_uint64(raw, "count", report.count);
    rc |= nvlist_add_uint64(raw, "seq", report.first_seq);
    rc |= nvlist_add_uint64(raw, "last_seq", report.last_seq);
    // The return codes are ORed, so any one failed add drops the whole event.
    if (rc != 0)
        return;
    PipelineEvent in;
    if (!event_from_list(kIoErrorClass, "", std::move(payload), in.event, error)) {
        tovad_log_msg(LOG_WARNING, "tovad: kernel I/O errors of %s not handled: %s",
                      log_escape(device).c_str(), log_escape(error).c_str());
        return;
    }
    in.source = kSourceKernel;
    in.time_us = wall_us();
    pipeline_handle(std::move(in));
}

// The lambda reads g_source when it is called, so it may only be used while g_source is set; each
// caller flushes before resetting it.
auto emitter()
{
    return [](const KmsgReport &report) { emit(*g_source, report); };
}

}  // namespace

int kernel_source_start(libtova_handle_t *pools, const KernelPosition &saved)
{
    auto s = std::make_unique<Source>();
    s->pools = pools;
    std::string error;
    // An unknown boot id stays empty, and the test below then never resumes.
    if (!kmsg_boot_id(s->boot_id, error))
        tovad_log_msg(LOG_WARNING, "tovad: %s; the kernel log is read from its start", error.c_str());
    std::string why;
    tova::unique_fd fd = kmsg_open(why);
    if (!fd) {
        tovad_log_msg(LOG_WARNING, "tovad: %s", why.c_str());
        return -1;
    }
    // A new boot is a new log: read from its start; a restart in the same boot goes on after
    // the last record taken, so no error is counted twice.
    std::optional<uint64_t> resume;
    if (!s->boot_id.empty() && s->boot_id == saved.boot_id)
        resume = saved.seq;
    // The reader takes ownership of the descriptor; the value returned is the reader's, for the
    // main loop to poll.
    s->reader = std::make_unique<KmsgReader>(std::move(fd), resume);
    int out = s->reader->fd();
    tovad_log_msg(LOG_INFO, "tovad: kernel log %s: %s", kKmsgPath,
                  resume ? ("resuming after record " + std::to_string(*resume)).c_str()
                         : "reading this boot's records from the start");
    // The source is published only once the log is open, so a failed start leaves no state behind.
    g_source = std::move(s);
    return out;
}

void kernel_source_stop()
{
    if (!g_source)
        return;
    g_source->aggregator.flush_all(monotonic_ms(), emitter());
    g_source.reset();
}

bool kernel_source_running()
{
    return g_source != nullptr;
}

bool kernel_source_read()
{
    if (!g_source)
        return false;
    Source &s = *g_source;
    // Captured before the burst so the result can tell whether any record was taken.
    std::optional<uint64_t> before = s.reader->last_seq();
    KmsgRecord record;
    BlockError found;
    // One timestamp serves the whole burst, so every record added in this wake-up is placed in the
    // same second.
    int64_t now = monotonic_ms();
    for (int i = 0; i < kReadBurst; i++) {
        int error = 0;
        KmsgReader::Step step = s.reader->next(record, error);
        if (step == KmsgReader::Step::drained)
            break;
        if (step == KmsgReader::Step::failed) {
            tovad_log_msg(LOG_WARNING,
                          "tovad: kernel log %s: %s; the disk errors the kernel logs are no longer "
                          "seen", kKmsgPath, std::strerror(error));
            // Held-back reports are handed over while g_source is still set, since the emitter
            // reads it; after the reset the source is not running and is never reopened here.
            s.aggregator.flush_all(now, emitter());
            g_source.reset();
            // True so that the caller keeps the position reached before the failure.
            return true;
        }
        if (kmsg_block_error(record, found))
            s.aggregator.add(now, record, found);
    }
    // Only reports whose second is over leave here; the rest wait for kernel_source_flush or the
    // next read.
    s.aggregator.flush(now, emitter());
    return s.reader->last_seq() != before;
}

void kernel_source_flush()
{
    if (g_source)
        g_source->aggregator.flush(monotonic_ms(), emitter());
}

int kernel_source_timeout_ms()
{
    if (!g_source)
        return -1;
    std::optional<int64_t> due = g_source->aggregator.next_due();
    if (!due)
        return -1;
    // A due time already past gives 0 so that poll returns at once; due at 5250 and now 5000 gives
    // 250.
    return static_cast<int>(std::max<int64_t>(0, *due - monotonic_ms()));
}

KernelPosition kernel_source_position()
{
    if (!g_source)
        return {};
    return {g_source->boot_id, g_source->reader->last_seq()};
}

std::vector<KernelErrorCount> kernel_source_counts()
{
    std::vector<KernelErrorCount> out;
    if (!g_source)
        return out;
    for (const auto &[key, n] : g_source->counts)
        out.push_back({key.first, key.second, n});
    // The overflow of the per-pair counts appears as one entry with no pool.
    if (g_source->other_counts != 0)
        out.push_back({"", "(others)", g_source->other_counts});
    return out;
}

}  // namespace tovad
