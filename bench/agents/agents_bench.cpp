// agents_bench.cpp: events per second through the agent dispatcher against a plain std::string queue.
//
// One iteration posts a batch of disk-add events (the monitor's 7-member
// payload) from 1, 2 or 4 producer threads and ends when the SLM has received
// the whole batch, so the figure is post-to-delivery throughput.  The daemon
// log has no sink open (logging off); the SLM is the real one and names the
// device from the pool configuration.  The reference moves the same events
// through a mutex/condvar deque of std::string members to a consumer thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nvlist_owner.h"
#include "tova_agents.h"
#include "tova_fmd.h"
#include "tova_pool.h"
#include "tova_slm.h"
#include "tovad_log.h"

namespace {

// 32768 events per iteration. With 4 producers each thread posts 8192; see produce for how the
// batch is split.
constexpr int64_t kBatch = 1 << 15;

using Nv = tova::unique_nvlist;

// The returned owner releases the list when it goes out of scope, so callers never free the raw
// handle themselves.
Nv make_list()
{
    nvlist_handle list = nullptr;
    nvlist_alloc(&list, NV_UNIQUE_NAME, 0);
    return Nv(list);
}

constexpr const char *kDevid = "wwn-0x5000c500a1b2c3d4";

// Every event names kDevid, which the pool configuration gives to its second disk leaf, so the SLM
// can find the device. dev_size is offset by the producer index, so each producer gets its own
// list with different contents.
Nv disk_payload(int producer)
{
    Nv payload = make_list();
    nvlist_add_string(payload.get(), "devid", kDevid);
    nvlist_add_string(payload.get(), "phys_path", "pci-0000:00:1f.2-ata-3.0");
    nvlist_add_string(payload.get(), "dev_name", "/dev/sdc");
    nvlist_add_string(payload.get(), "path", "/dev/disk/by-id/wwn-0x5000c500a1b2c3d4");
    nvlist_add_uint64(payload.get(), "dev_size", 4000787030016ULL + producer);
    nvlist_add_uint64(payload.get(), "pool_guid", 0);
    nvlist_add_uint64(payload.get(), "vdev_guid", 0);
    return payload;
}

// A mirror of two disks and a spare leaf: the SLM walks it for every event.
Nv pool_config()
{
    // Builds one disk leaf with its devid and guid. The leaves here have guids 11, 12 and 13.
    auto leaf = [](const char *devid, uint64_t guid) {
        Nv vdev = make_list();
        nvlist_add_string(vdev.get(), "type", "disk");
        nvlist_add_string(vdev.get(), "devid", devid);
        nvlist_add_uint64(vdev.get(), "guid", guid);
        return vdev;
    };
    Nv a = leaf("wwn-0x5000c500aaaaaaaa", 11);
    Nv b = leaf(kDevid, 12);
    Nv mirror = make_list();
    // The raw handles borrow from a and b, which stay alive until the function returns, after the
    // array has been added.
    nvlist_handle pair[] = {a.get(), b.get()};
    nvlist_add_nvlist_array(mirror.get(), "children", pair, 2);
    Nv spare = leaf("wwn-0x5000c500cccccccc", 13);
    Nv root = make_list();
    nvlist_handle top[] = {mirror.get(), spare.get()};
    nvlist_add_nvlist_array(root.get(), "children", top, 2);
    Nv config = make_list();
    nvlist_add_string(config.get(), "name", "tank");
    nvlist_add_uint64(config.get(), "pool_guid", 100);
    nvlist_add_nvlist(config.get(), "vdev_tree", root.get());
    return config;
}

// Runs `post(producer, count)` on `producers` threads (the caller's among them).
template <typename Post>
void produce(int producers, int64_t total, Post post)
{
    // Threads 1 to producers-1 each get total / producers. The caller takes the rest, so the
    // remainder goes to the caller: 10 over 4 gives 2, 2, 2 to the others and 4 to the caller.
    std::vector<std::thread> others;
    for (int p = 1; p < producers; p++)
        others.emplace_back(post, p, total / producers);
    // The caller posts its own share only after starting the other threads, so all shares run at
    // once; the joins below end the post phase.
    post(0, total - (producers - 1) * (total / producers));
    for (auto &t : others)
        t.join();
}

// Each iteration counts from post to delivery: the timed loop includes the wait until the SLM's
// event count has risen by a whole batch.
void BM_AgentPostDeliver(benchmark::State &state)
{
    // The argument is 1, 2 or 4, set in the BENCHMARK registration below.
    const int producers = static_cast<int>(state.range(0));
    std::vector<Nv> payloads;
    // One payload per producer index, so no two threads post the same list.
    for (int p = 0; p < producers; p++)
        payloads.push_back(disk_payload(p));
    // The SLM's counters persist across benchmark runs and arguments. Only the growth since this
    // baseline is compared with what this run posted.
    const uint64_t known_before = tova_slm_known_count();
    uint64_t posted = 0;

    for (auto _ : state) {
        // The target is taken from the current count, so deliveries from earlier iterations are
        // not counted again.
        const uint64_t target = tova_slm_event_count() + kBatch;
        produce(producers, kBatch, [&](int p, int64_t count) {
            nvlist_handle payload = payloads[p].get();
            for (int64_t i = 0; i < count; i++)
                tova_agent_post_event("EC_dev_add", "disk", payload);
        });
        while (tova_slm_event_count() < target)
            std::this_thread::yield();
        posted += kBatch;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // Each posted event must have raised the known count by exactly one, so a shortfall means the
    // SLM failed to match some devid against the pool tree.
    if (tova_slm_known_count() - known_before != posted)
        state.SkipWithError("the SLM did not name every device: lookups went wrong");
}

// The reference: the same events as std::string members through a plain queue.
struct RefEvent {
    std::string event_class;
    std::string subclass;
    // Name/value pairs in payload order; the consumer treats the first pair's value as the devid.
    std::vector<std::pair<std::string, std::string>> members;
};

class RefQueue {
public:
    // The thread starts in the initializer list. consumer_ is declared last, so the lock, queue,
    // flag and counters are already constructed when consume() runs.
    RefQueue() : consumer_([this] { consume(); }) {}
    // exiting_ is set under the lock so the wait predicate cannot miss it. consume() returns as
    // soon as it sees the flag, so any events still queued are dropped.
    ~RefQueue()
    {
        {
            std::lock_guard guard(lock_);
            exiting_ = true;
        }
        cond_.notify_one();
        consumer_.join();
    }
    // Takes the event by value and moves it into the deque. The notify comes after the lock is
    // released, so the woken consumer does not block on it.
    void post(RefEvent event)
    {
        {
            std::lock_guard guard(lock_);
            queue_.push_back(std::move(event));
        }
        cond_.notify_one();
    }
    // The acquire load pairs with the release increment in consume(), so a reader that sees a
    // count also sees that event's named_ update.
    uint64_t delivered() const { return delivered_.load(std::memory_order_acquire); }
    uint64_t named() const { return named_.load(std::memory_order_relaxed); }

private:
    void consume()
    {
        std::unique_lock guard(lock_);
        for (;;) {
            // The predicate re-checks the state, which covers spurious wakeups and a notify sent
            // before the wait began.
            cond_.wait(guard, [this] { return exiting_ || !queue_.empty(); });
            if (exiting_)
                return;
            RefEvent event = std::move(queue_.front());
            queue_.pop_front();
            // The lock is released while the event is examined, so producers can keep pushing.
            guard.unlock();
            // The same routing test as the dispatcher's, and a look at the devid.
            if (event.event_class.find("EC_dev_") != std::string::npos && !event.members.empty() &&
                event.members.front().second == kDevid)
                named_.fetch_add(1, std::memory_order_relaxed);
            delivered_.fetch_add(1, std::memory_order_release);
            guard.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable cond_;
    std::deque<RefEvent> queue_;
    bool exiting_ = false;
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> named_{0};
    std::thread consumer_;
};

void BM_ReferenceStringQueue(benchmark::State &state)
{
    const int producers = static_cast<int>(state.range(0));
    const RefEvent model = {"EC_dev_add",
                            "disk",
                            {{"devid", kDevid},
                             {"phys_path", "pci-0000:00:1f.2-ata-3.0"},
                             {"dev_name", "/dev/sdc"},
                             {"path", "/dev/disk/by-id/wwn-0x5000c500a1b2c3d4"},
                             {"dev_size", "4000787030016"},
                             {"pool_guid", "0"},
                             {"vdev_guid", "0"}}};
    RefQueue queue;
    for (auto _ : state) {
        const uint64_t target = queue.delivered() + kBatch;
        // Producer indices are ignored; each post passes a copy of the const model, so every event
        // builds its own strings.
        produce(producers, kBatch, [&](int, int64_t count) {
            for (int64_t i = 0; i < count; i++)
                queue.post(model);
        });
        while (queue.delivered() < target)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // named equals delivered only when every delivered event passed the routing and devid test.
    if (queue.named() != queue.delivered())
        state.SkipWithError("reference consumer lost an event");
}

// Real time is used because the work happens on producer and dispatcher threads, not just the main
// thread. This adds the "/real_time" suffix that print_ratios looks up.
BENCHMARK(BM_AgentPostDeliver)->ArgName("producers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_ReferenceStringQueue)->ArgName("producers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// Keeps the events/s of every run so that the ratio comes from this very run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Only per-iteration runs are recorded, not aggregates. They are keyed by full name, for
    // example "BM_ReferenceStringQueue/producers:2/real_time".
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
                rates_[run.benchmark_name()] = it->second.value;
        }
    }
    void print_ratios() const
    {
        for (int producers : {1, 2, 4}) {
            auto suffix = "/producers:" + std::to_string(producers) + "/real_time";
            auto ours = rates_.find("BM_AgentPostDeliver" + suffix);
            auto ref = rates_.find("BM_ReferenceStringQueue" + suffix);
            // Skips a producer count when either side is missing or the reference rate is zero.
            // Otherwise the ratio is dispatcher over reference: 2e6 against 1e6 events/s prints
            // 2.00.
            if (ours == rates_.end() || ref == rates_.end() || ref->second == 0)
                continue;
            printf("producers=%d  dispatcher %.0f events/s  reference %.0f events/s  ratio %.2f\n",
                   producers, ours->second, ref->second, ours->second / ref->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv)
{
    tovad_log_init(argv[0]);  // no sink opened: logging off
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    libtova_handle_t *handle = libtova_init();
    Nv config = pool_config();
    // The pool configuration must be loaded before the agents start, so the SLM can name devices
    // from it.
    if (handle == nullptr || libtova_add_config(handle, config.get()) != 0) {
        fprintf(stderr, "agents_bench: cannot set up the pool handle\n");
        return 1;
    }
    tova_agent_init(handle);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();

    // Teardown runs in reverse order of setup: agents first, then the pool handle, then the log.
    tova_agent_fini();
    libtova_fini(handle);
    tovad_log_fini();
    benchmark::Shutdown();
    return 0;
}
