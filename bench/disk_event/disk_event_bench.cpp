// disk_event_bench.cpp: events per second through the monitor thread, from the udev receive
// through classification, payload and log block to the post (scripted udev; the post
// duplicates the payload as the dispatcher does, then counts it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "fake_udev.h"
#include "nvlist.h"
#include "tova_agents.h"
#include "tovad_disk_event.h"

namespace
{

std::atomic<uint64_t> g_posted;

fake_udev::Device disk(const char *action, const char *sectors)
{
    fake_udev::Device d;
    d.action = action;
    d.devnode = "/dev/sdc";
    d.devpath = "/devices/pci0000:00/0000:00:10.0/host2/target2:0:1/2:0:1:0/block/sdc";
    d.devtype = "disk";
    d.properties = {{"DEVTYPE", "disk"},
                    {"ID_BUS", "scsi"},
                    {"ID_SERIAL", "35000c500a1b2c3d4"},
                    {"ID_PATH", "pci-0000:00:10.0-scsi-0:0:1:0"},
                    {"ID_FS_TYPE", "tova_member"},
                    {"ID_FS_UUID", "15607345620316373541"},
                    {"ID_FS_UUID_SUB", "9876543210"}};
    d.sysattrs = {{"size", sectors}};
    return d;
}

// `batch` events per iteration, so the queue hand-over is not all that is measured.
void run(benchmark::State &state, const fake_udev::Device &device, bool posted)
{
    const auto batch = static_cast<int>(state.range(0));
    fake_udev::reset();
    g_posted = 0;
    if (tovad_disk_event_init() != 0) {
        state.SkipWithError("tovad_disk_event_init failed");
        return;
    }
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; i++)
            fake_udev::push_device(device);
        fake_udev::wait_until_idle();
        sent += static_cast<uint64_t>(batch);
    }
    tovad_disk_event_fini();

    // Verify after timing: every event handled, each posted once or not at all, none held.
    auto c = fake_udev::counters();
    if (static_cast<uint64_t>(c.devices_received) != sent || c.devices_live != 0 ||
        g_posted.load() != (posted ? sent : 0))
        state.SkipWithError("events were lost, held or posted wrongly");
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}

void BM_PostedAdd(benchmark::State &state)
{
    run(state, disk("add", "3907029168"), true);
}

void BM_DroppedSmall(benchmark::State &state)
{
    run(state, disk("add", "1024"), false);
}

BENCHMARK(BM_PostedAdd)->Arg(1)->Arg(256)->UseRealTime();
BENCHMARK(BM_DroppedSmall)->Arg(256)->UseRealTime();

}  // namespace

// The post's own cost as the dispatcher pays it: one duplicate of the payload.
extern "C" void tova_agent_post_event(const char *, const char *, nvlist_handle payload)
{
    nvlist_handle copy = nullptr;
    if (nvlist_dup(payload, &copy, 0) == 0) {
        nvlist_free(copy);
        g_posted.fetch_add(1, std::memory_order_relaxed);
    }
}

BENCHMARK_MAIN();
