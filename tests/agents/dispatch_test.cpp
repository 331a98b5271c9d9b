// dispatch_test.cpp: the agent dispatcher against recording modules and SLM: routing, order, shutdown, posting.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_agents.h"
#include "fake_log.h"
#include "nv_build.h"
#include "nvlist_fail.h"
#include "tova_agents.h"
#include "tova_log_hook.h"
#include "tova_pool.h"
#include "tovad_log.h"

using fake_agents::Call;
using nvb::Nv;

// Shutdown sets the exiting flag before it joins the consumer, so a join under
// way tells the test that the flag is set.
namespace {
// Set by the pthread_join wrapper below and waited on by
// ShutdownFreesQueuedRecordsWithoutDeliveringThem. Nothing resets it, so it records that some join
// has begun.
std::mutex g_join_lock;
std::condition_variable g_join_cv;
bool g_join_entered = false;
}  // namespace

// Defined in the test binary, this takes precedence over the C library's pthread_join for calls
// resolved by the dynamic linker. It records the call, then forwards to the next definition in
// lookup order.
extern "C" int pthread_join(pthread_t thread, void **result)
{
    using join_f = int (*)(pthread_t, void **);
    // Resolved once on first use; a function-local static is initialised thread-safely.
    static auto real = reinterpret_cast<join_f>(dlsym(RTLD_NEXT, "pthread_join"));
    {
        // The flag is set under the lock and before the real join, so a waiter woken by notify_all
        // sees it while the joined thread may still be running.
        std::lock_guard guard(g_join_lock);
        g_join_entered = true;
    }
    g_join_cv.notify_all();
    return real(thread, result);
}

namespace {

// The class flush() posts as a marker. The routing table below sends EC_dev_ classes to the SLM,
// so its delivery shows up in fake_agents.
constexpr const char *kSentinel = "EC_dev_sentinel";

// Each test gets a fresh library handle and cleared fake logs and agents, which are process-wide;
// start() and stop() bracket the dispatcher.
class Dispatcher : public testing::Test {
protected:
    void SetUp() override
    {
        fake_log::clear();
        fake_agents::clear();
        handle_ = libtova_init();
        ASSERT_NE(handle_, nullptr);
    }

    void TearDown() override
    {
        // Tests that called stop() have already run tova_agent_fini. It is called here only when
        // the dispatcher was left running, so it never runs twice.
        if (started_ && !stopped_)
            tova_agent_fini();
        // The handle is released last, after the dispatcher that was lent it has stopped.
        libtova_fini(handle_);
    }

    void start()
    {
        tova_agent_init(handle_);
        started_ = true;
    }

    void stop()
    {
        tova_agent_fini();
        stopped_ = true;
    }

    // Adds one pool's configuration to the handle; Removal::SetUp adds its pools before start().
    void add_pool(Nv config) { ASSERT_EQ(libtova_add_config(handle_, config.get()), 0); }

    // Posts a marker and waits for it: everything posted before has been routed.
    std::vector<Call> flush()
    {
        // Counting earlier markers lets flush run several times in one test: a second call waits
        // for two marker deliveries, not one.
        auto is_marker = [](const Call &call) { return call.event_class == kSentinel; };
        auto before = fake_agents::deliveries();
        size_t markers = std::count_if(before.begin(), before.end(), is_marker);
        Nv empty = nvb::make();
        // The marker has an empty payload and subclass, and posts are delivered in order, so its
        // arrival means every earlier post has been handled.
        tova_agent_post_event(kSentinel, "", empty.get());
        EXPECT_TRUE(fake_agents::wait_deliveries_of(kSentinel, markers + 1)) << "the consumer never delivered";
        auto all = fake_agents::deliveries();
        // The marker must be the last delivery; anything after it would be a record routed out of
        // order.
        EXPECT_TRUE(is_marker(all.back())) << "delivered after the marker: " << all.back().event_class;
        // Markers are dropped from the result only. fake_agents::deliveries() still holds them,
        // which later tests count on.
        std::erase_if(all, is_marker);
        return all;
    }

    libtova_handle_t *handle_ = nullptr;
    bool started_ = false;
    bool stopped_ = false;
};

// The destinations of one class in delivery order. SLM deliveries are recorded as slm_event and
// are named "slm" here.
std::vector<std::string> destinations(const std::vector<Call> &calls, const std::string &cls)
{
    std::vector<std::string> out;
    for (auto &call : calls)
        if (call.event_class == cls)
            out.push_back(call.what == "slm_event" ? "slm" : call.module);
    return out;
}

using Dests = std::vector<std::string>;
// Short names for the expected destinations: the two modules and the SLM.
const std::string D = "tova-diagnosis";
const std::string R = "tova-retire";
const std::string S = "slm";

TEST_F(Dispatcher, EveryClassReachesExactlyTheModulesItsRulesSelect)
{
    start();
    // Each class with the destinations it must reach, in order; an empty list means delivered
    // nowhere. The near misses (an extra prefix or suffix, a different case, a longer name) pin
    // down which rules match exactly and which match a part.
    const std::vector<std::pair<std::string, Dests>> table = {
        {"resource.fs.tova.removed", {D, R}},
        {"resource.fs.tova.statechange", {D, R}},
        {"resource.fs.tova.other", {D}},
        {"ereport.fs.tova.checksum", {D}},
        {"x.ereport.fs.tova.io", {D}},
        {"prefix.resource.fs.tova.removed", {D}},
        {"resource.fs.tova.removed.more", {D}},
        {"sysevent.fs.tova.vdev_remove", {D, R}},
        {"sysevent.fs.tova.vdev_remove_dev", {D}},
        {"sysevent.fs.tova.pool_destroy", {D}},
        {"sysevent.fs.tova.pool_destroyed", {}},
        {"sysevent.fs.tova.vdev_remove_devx", {}},
        {"list.suspect", {R}},
        {"list.suspect.more", {}},
        {"xlist.suspect", {}},
        {"EC_dev_add", {S}},
        {"EC_dev_remove", {S}},
        {"EC_dev_status", {S}},
        {"xEC_dev_y", {S}},
        {"EC_tova", {S}},
        {"EC_tovax", {}},
        {"EC_tova.EC_dev_", {S}},
        {"ereport.fs.tova", {}},
        {"Resource.fs.tova.removed", {}},
        {"misc", {}},
    };
    Nv payload = nvb::make();
    // One shared payload serves every post; the dispatcher keeps its own copy per record, as the
    // next test checks.
    for (auto &[cls, _] : table)
        tova_agent_post_event(cls.c_str(), "sub", payload.get());
    auto delivered = flush();

    for (auto &[cls, want] : table)
        EXPECT_EQ(destinations(delivered, cls), want) << "class " << cls;
    // The total must equal the sum of the expected lists, so no class reaches a destination
    // outside its row.
    size_t expected = 0;
    for (auto &[_, want] : table)
        expected += want.size();
    EXPECT_EQ(delivered.size(), expected);
}

TEST_F(Dispatcher, RemovedGoesToDiagnosisThenRetireWithTheSamePayload)
{
    start();
    Nv payload = nvb::make();
    nvlist_add_uint64(payload.get(), "vdev_guid", 5);
    tova_agent_post_event("resource.fs.tova.removed", nullptr, payload.get());
    auto delivered = flush();
    // Two deliveries: diagnosis first, then retire. Both get the same queued copy, not the
    // caller's list.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].module, D);
    EXPECT_EQ(delivered[1].module, R);
    EXPECT_EQ(delivered[0].payload, delivered[1].payload);
    EXPECT_NE(delivered[0].payload, payload.get()) << "the queue must hold its own copy";
    EXPECT_EQ(delivered[1].event_class, "resource.fs.tova.removed");
    // Members are rendered as strings, so the uint64 5 reads "5".
    EXPECT_EQ(delivered[1].members.at("vdev_guid"), "5");
}

TEST_F(Dispatcher, RecordsAreDeliveredInTheOrderPosted)
{
    start();
    // By the routing table each of these classes has exactly one destination, so the delivery
    // index equals the post index and delivered[seq] must carry seq.
    const char *classes[] = {"EC_dev_add", "ereport.fs.tova.io", "list.suspect", "EC_dev_status"};
    for (uint64_t seq = 0; seq < 400; seq++) {
        Nv payload = nvb::make();
        nvlist_add_uint64(payload.get(), "seq", seq);
        tova_agent_post_event(classes[seq % 4], "", payload.get());
    }
    auto delivered = flush();
    ASSERT_EQ(delivered.size(), 400u);
    for (uint64_t seq = 0; seq < 400; seq++) {
        EXPECT_EQ(delivered[seq].members.at("seq"), std::to_string(seq));
        EXPECT_EQ(delivered[seq].event_class, classes[seq % 4]);
    }
}

TEST_F(Dispatcher, StartsAndStopsModulesInOrderAndLendsTheHandle)
{
    // Before start the library hands out no handle. During the run it lends handle_, and after
    // stop it hands out none again.
    EXPECT_EQ(__libtova_init(), nullptr) << "before start-up";
    start();
    EXPECT_EQ(tova_log_hook(), &tovad_log_msg) << "the modules' lines would miss the daemon's log";
    EXPECT_EQ(__libtova_init(), handle_);
    EXPECT_EQ(g_tova_hdl, handle_);
    EXPECT_EQ(fake_agents::slm_handle(), handle_);
    stop();
    EXPECT_EQ(__libtova_init(), nullptr) << "after shutdown";

    std::vector<std::pair<std::string, std::string>> seen;
    for (auto &call : fake_agents::calls())
        seen.emplace_back(call.what, call.module);
    // Start-up runs the SLM, then diagnosis, then retire. Shutdown goes in reverse, unregisters
    // each module right after its fini, and finishes the SLM last.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"slm_init", ""},    {"init", D},       {"init", R},         {"fini", R},
        {"unregister", R},   {"fini", D},       {"unregister", D},   {"slm_fini", ""},
    };
    EXPECT_EQ(seen, want);

    auto texts = fake_log::texts();
    // Index of the first line with that text, or texts.size() when absent. The two asserts make
    // sure both lines exist before their order is compared.
    auto at = [&](const std::string &text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    ASSERT_LT(at("Add Agent: init"), static_cast<long>(texts.size()));
    ASSERT_LT(at("Add Agent: fini"), static_cast<long>(texts.size()));
    // The consumer's exit line falls between the init and fini lines, so the consumer stops before
    // any module is finalised.
    EXPECT_LT(at("Add Agent: init"), at("tova_agent_consumer_thread: exiting"));
    EXPECT_LT(at("tova_agent_consumer_thread: exiting"), at("Add Agent: fini"));
    // Every line of a normal start and stop is logged at LOG_INFO.
    for (auto &line : fake_log::lines())
        EXPECT_EQ(line.priority, LOG_INFO) << line.text;
}

TEST_F(Dispatcher, ShutdownSkipsAModuleWithoutHandle)
{
    start();
    // Clearing after start leaves only the shutdown calls recorded.
    fake_agents::clear();
    // Retire is reported as having no handle, so shutdown must skip its fini and unregister while
    // still finishing diagnosis.
    fake_agents::set_module_missing(R, true);
    stop();
    for (auto &call : fake_agents::calls())
        EXPECT_NE(call.module, R) << call.what << " reached the missing module";
    auto calls = fake_agents::calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [](auto &c) { return c.what == "unregister" && c.module == D; }));
}

TEST_F(Dispatcher, ShutdownWhileTheConsumerWaitsCompletes)
{
    start();
    // The empty flush leaves the consumer idle, so stop() meets it waiting. The one recorded
    // delivery is the marker.
    EXPECT_TRUE(flush().empty());  // the consumer has drained the queue and waits again
    stop();
    EXPECT_EQ(fake_agents::deliveries().size(), 1u);
    auto texts = fake_log::texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "tova_agent_consumer_thread: exiting"),
              texts.end());
}

TEST_F(Dispatcher, ShutdownFreesQueuedRecordsWithoutDeliveringThem)
{
    start();
    // The fake blocks its delivery of EC_dev_hold until release(). wait_entered confirms the
    // consumer is inside that delivery, so every later post stays queued.
    fake_agents::hold("EC_dev_hold");
    Nv payload = nvb::make();
    nvlist_add_string(payload.get(), "devid", "queued-but-never-delivered");
    tova_agent_post_event("EC_dev_hold", "", payload.get());
    ASSERT_TRUE(fake_agents::wait_entered()) << "the consumer never took the held event";
    Nv removal = nvb::make();
    // The devid carries an escape sequence and a newline, to check that the warning escapes them
    // as \x1b and \n.
    nvlist_add_string(removal.get(), "devid", "ata-\x1b]2;forged\n");
    nvlist_add_uint64(removal.get(), "vdev_guid", 77);
    for (int i = 0; i < 5; i++) {
        tova_agent_post_event("EC_dev_add", "disk", payload.get());
        tova_agent_post_event("resource.fs.tova.removed", "", removal.get());
    }

    // stop() blocks while joining the held consumer, so it runs on its own thread. Once the join
    // has begun the exiting flag is set, and releasing the consumer lets it exit without taking
    // the ten queued records.
    std::thread stopper([this] { stop(); });
    {
        std::unique_lock guard(g_join_lock);
        // Waits at most 30 seconds for a pthread_join to begin.
        ASSERT_TRUE(g_join_cv.wait_for(guard, std::chrono::seconds(30), [] { return g_join_entered; }));
    }
    fake_agents::release();
    stopper.join();

    auto delivered = fake_agents::deliveries();
    // Only the held event was delivered; the ten queued records were not.
    ASSERT_EQ(delivered.size(), 1u) << "records queued at shutdown were routed";
    EXPECT_EQ(delivered[0].event_class, "EC_dev_hold");
    auto texts = fake_log::texts();
    auto exiting = std::find(texts.begin(), texts.end(), "tova_agent_consumer_thread: exiting");
    auto fini = std::find(texts.begin(), texts.end(), "Add Agent: fini");
    ASSERT_NE(exiting, texts.end());
    ASSERT_NE(fini, texts.end());
    EXPECT_LT(exiting, fini);
    // The ten records' payloads and blocks are freed by shutdown: the ASan build reports a leak otherwise.

    // ...and each is said at warning level, with what identifies the disk, its bytes escaped.
    std::vector<std::string> undelivered;
    for (auto &line : fake_log::lines())
        if (line.priority == LOG_WARNING)
            undelivered.push_back(line.text);
    const std::string prefix = "tova_agent_fini: queued event not delivered: ";
    // One warning per queued record, in posting order, with its class and the payload's devid and,
    // when present, vdev_guid. The five EC_dev_add records and the five removals alternate.
    std::vector<std::string> want;
    for (int i = 0; i < 5; i++) {
        want.push_back(prefix + "class=EC_dev_add devid=queued-but-never-delivered");
        want.push_back(prefix +
                       "class=resource.fs.tova.removed devid=ata-\\x1b]2;forged\\n vdev_guid=77");
    }
    EXPECT_EQ(undelivered, want);
}

// A producer that outlives the dispatcher (or starts before it) must not touch a queue that is
// not there: its posts are dropped, counted and said.
TEST_F(Dispatcher, PostsOutsideTheRunningDispatcherAreRefusedAndCounted)
{
    Nv payload = nvb::make();
    nvlist_add_string(payload.get(), "devid", "d1");
    // Posted before start(): refused and counted, even though the dispatcher starts right after.
    tova_agent_post_event("EC_dev_add", "disk", payload.get());
    start();
    EXPECT_EQ(tova_agent_refused_count(), 1u);
    EXPECT_TRUE(flush().empty()) << "a post before start-up was queued";
    stop();
    // After stop() both posts are refused too, raising the count to 3; the only delivery is the
    // flush marker.
    tova_agent_post_event("EC_dev_remove", "disk", payload.get());
    tova_agent_post_event("list.suspect", "", payload.get());
    EXPECT_EQ(tova_agent_refused_count(), 3u);
    EXPECT_EQ(fake_agents::deliveries().size(), 1u) << "only the flush marker";

    std::vector<std::string> refused;
    for (auto &line : fake_log::lines())
        if (line.priority == LOG_WARNING)
            refused.push_back(line.text);
    // The second warning names resource.fs.tova.removed: the EC_dev_remove post, with a devid and
    // subclass disk, is mapped before it is refused.
    const std::string prefix = "tova_agent_post_event: the dispatcher is not running; ";
    EXPECT_EQ(refused, (std::vector<std::string>{
                           prefix + "EC_dev_add event dropped (1 refused so far)",
                           prefix + "resource.fs.tova.removed event dropped (2 refused so far)",
                           prefix + "list.suspect event dropped (3 refused so far)"}));
}

TEST_F(Dispatcher, SubclassIsEmptyWhenNullAndVdevCheckIsRenamed)
{
    start();
    Nv payload = nvb::make();
    nvlist_add_string(payload.get(), "vdev", "x");
    // A null subclass is delivered as "".
    tova_agent_post_event("EC_dev_add", nullptr, payload.get());
    // vdev_check reaches the SLM as EC_tova with subclass vdev_check whatever subclass was posted,
    // null included. The longer vdev_check_more is delivered nowhere, hence three deliveries.
    tova_agent_post_event("sysevent.fs.tova.vdev_check", "anything", payload.get());
    tova_agent_post_event("sysevent.fs.tova.vdev_check", nullptr, payload.get());
    tova_agent_post_event("sysevent.fs.tova.vdev_check_more", "x", payload.get());
    auto delivered = flush();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].subclass, "");
    for (int i : {1, 2}) {
        EXPECT_EQ(delivered[i].what, "slm_event");
        EXPECT_EQ(delivered[i].event_class, "EC_tova");
        EXPECT_EQ(delivered[i].subclass, "vdev_check");
        EXPECT_EQ(delivered[i].members, fake_agents::render(payload.get()));
    }
}

TEST_F(Dispatcher, LongClassAndSubclassAreCut)
{
    start();
    // 87 characters of class and 50 of subclass are cut to 63 and 31. The second post is exactly
    // at those lengths and arrives whole.
    std::string cls = "EC_dev_" + std::string(80, 'c');
    std::string sub(50, 's');
    std::string cls63 = "EC_dev_" + std::string(56, 'k');
    std::string sub31(31, 't');
    Nv payload = nvb::make();
    tova_agent_post_event(cls.c_str(), sub.c_str(), payload.get());
    tova_agent_post_event(cls63.c_str(), sub31.c_str(), payload.get());
    auto delivered = flush();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].event_class, cls.substr(0, 63));
    EXPECT_EQ(delivered[0].subclass, sub.substr(0, 31));
    EXPECT_EQ(delivered[1].event_class, cls63);
    EXPECT_EQ(delivered[1].subclass, sub31);
}

// The removal mapping: what diagnosis receives for one posted disk removal.
class Removal : public Dispatcher {
protected:
    void SetUp() override
    {
        // The pools give the lookup cases: a leaf nested in a mirror, a devid on an interior vdev,
        // a leaf without guid, duplicate devids within and across pools, and a pool with no tree
        // that the search must pass over.
        Dispatcher::SetUp();
        using nvb::interior;
        using nvb::leaf;
        using nvb::list_of;
        // Pool 100: a mirror (interior, with a devid of its own) holding d1 and dup,
        // then a leaf without guid, then a second dup.
        add_pool(nvb::pool(100, interior(list_of(interior(list_of(leaf("d1", 11), leaf("dup", 12)), "mirror-devid", 19),
                                                 leaf("noguid", std::nullopt), leaf("dup", 13)))));
        add_pool(nvb::pool(150, nullptr));  // no vdev tree at all
        add_pool(nvb::pool(200, interior(list_of(leaf("noguid", 21), leaf("dup", 22), leaf("d1", 23)))));
        start();
    }

    // Posts one removal and returns what diagnosis got.
    Call removal(Nv payload, const char *subclass = "disk")
    {
        // Rendering before and after the post shows the dispatcher maps a copy and leaves the
        // caller's list alone.
        auto before = fake_agents::render(payload.get());
        tova_agent_post_event("EC_dev_remove", subclass, payload.get());
        auto delivered = flush();
        EXPECT_EQ(fake_agents::render(payload.get()), before) << "the caller's list was changed";
        // Clearing after each removal keeps deliveries per call and lets the next flush count
        // markers from zero.
        fake_agents::clear();
        EXPECT_FALSE(delivered.empty());
        // Delivery 0 is diagnosis's, the first module a mapped removal reaches. An empty result
        // yields a default Call after the failed expectation.
        return delivered.empty() ? Call{} : delivered[0];
    }

    static Nv with_devid(const char *devid)
    {
        Nv payload = nvb::make();
        nvlist_add_string(payload.get(), "devid", devid);
        nvlist_add_string(payload.get(), "path", "/dev/sdq");
        return payload;
    }
};

// Reads pool_guid and vdev_guid from a delivery; "missing" tells an absent member apart from a
// present zero.
std::pair<std::string, std::string> guids(const Call &call)
{
    auto get = [&](const char *name) {
        auto it = call.members.find(name);
        return it == call.members.end() ? std::string("missing") : it->second;
    };
    return {get("pool_guid"), get("vdev_guid")};
}

using Guids = std::pair<std::string, std::string>;

TEST_F(Removal, DevidIsLookedUpThroughEveryPoolLeavesOnlyFirstMatchWins)
{
    // d1 also exists in pool 200 as 23, but pool 100 is searched first.
    EXPECT_EQ(guids(removal(with_devid("d1"))), Guids("100", "11")) << "nested leaf";
    // dup appears as 12 and 13 in pool 100 and as 22 in pool 200; depth-first order reaches 12
    // first.
    EXPECT_EQ(guids(removal(with_devid("dup"))), Guids("100", "12")) << "first in depth-first order";
    EXPECT_EQ(guids(removal(with_devid("mirror-devid"))), Guids("0", "0")) << "interior vdevs never match";
    // noguid in pool 100 has no guid, so the search goes on to pool 200's noguid with 21.
    EXPECT_EQ(guids(removal(with_devid("noguid"))), Guids("200", "21"))
        << "a matching leaf without guid does not end the search";
    // Without a match both guids are still added, as 0, rather than left out.
    EXPECT_EQ(guids(removal(with_devid("unknown"))), Guids("0", "0"));

    Nv stale = with_devid("unknown");
    nvlist_add_uint64(stale.get(), "pool_guid", 55);
    EXPECT_EQ(guids(removal(std::move(stale))), Guids("0", "0")) << "the payload's pool guid is dropped";

    Nv zero = with_devid("d1");
    nvlist_add_uint64(zero.get(), "vdev_guid", 0);
    // A vdev_guid of 0 counts as absent, so d1 is looked up as usual.
    EXPECT_EQ(guids(removal(std::move(zero))), Guids("100", "11")) << "a zero vdev guid means none";
}

TEST_F(Removal, AVdevGuidInThePayloadIsUsedWithoutLookup)
{
    Nv both = with_devid("d1");
    nvlist_add_uint64(both.get(), "vdev_guid", 7);
    nvlist_add_uint64(both.get(), "pool_guid", 9);
    // A nonzero vdev_guid is used as is, together with the payload's pool_guid, even though d1
    // would look up as 100/11.
    EXPECT_EQ(guids(removal(std::move(both))), Guids("9", "7"));

    Nv only_vdev = nvb::make();
    nvlist_add_uint64(only_vdev.get(), "vdev_guid", 7);
    // With no devid, a vdev_guid alone still gets the removal mapped; the absent pool guid becomes
    // 0.
    EXPECT_EQ(guids(removal(std::move(only_vdev))), Guids("0", "7"));
}

TEST_F(Removal, MappedEventCarriesItsNewClassTimeAndOriginalMembers)
{
    Call got = removal(with_devid("d1"));
    EXPECT_EQ(got.event_class, "resource.fs.tova.removed");
    EXPECT_EQ(got.subclass, "");
    EXPECT_EQ(got.members.at("class"), "resource.fs.tova.removed");
    EXPECT_EQ(got.members.at("devid"), "d1");
    EXPECT_EQ(got.members.at("path"), "/dev/sdq");
    // time is "seconds,microseconds": positive seconds and microseconds from 0 to 999999.
    const std::string &time = got.members.at("time");
    ASSERT_EQ(std::count(time.begin(), time.end(), ','), 1) << time;
    EXPECT_GT(std::stoll(time.substr(0, time.find(','))), 0);
    long long usec = std::stoll(time.substr(time.find(',') + 1));
    EXPECT_GE(usec, 0);
    EXPECT_LT(usec, 1000000);

    auto texts = fake_log::texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "agent post event: mapping 'EC_dev_remove' to 'resource.fs.tova.removed'"),
              texts.end());
}

TEST_F(Removal, MappedEventReachesBothModulesAndNotTheSlm)
{
    // The mapped removal goes to diagnosis, then retire, and not to the SLM as an unmapped
    // EC_dev_remove would.
    tova_agent_post_event("EC_dev_remove", "disk", with_devid("d1").get());
    auto delivered = flush();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].module, D);
    EXPECT_EQ(delivered[1].module, R);
}

TEST_F(Removal, OtherRemovalsAreQueuedUnchangedForTheSlm)
{
    Nv bare = nvb::make();
    nvlist_add_string(bare.get(), "path", "/dev/sdq");
    // With neither devid nor vdev_guid, or with any subclass but exactly disk, EC_dev_remove is
    // not mapped. It reaches the SLM unchanged, gains no class or time, and logs no mapping line.
    tova_agent_post_event("EC_dev_remove", "disk", bare.get());
    tova_agent_post_event("EC_dev_remove", "partition", with_devid("d1").get());
    tova_agent_post_event("EC_dev_remove", "diskx", with_devid("d1").get());
    auto delivered = flush();
    ASSERT_EQ(delivered.size(), 3u);
    const char *subs[] = {"disk", "partition", "diskx"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(delivered[i].what, "slm_event");
        EXPECT_EQ(delivered[i].event_class, "EC_dev_remove");
        EXPECT_EQ(delivered[i].subclass, subs[i]);
        EXPECT_EQ(delivered[i].members.count("class"), 0u);
        EXPECT_EQ(delivered[i].members.count("time"), 0u);
    }
    auto texts = fake_log::texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](auto &t) { return t.starts_with("agent post event"); }),
              0);
}

TEST_F(Dispatcher, EventsThatCannotBeQueuedAreDropped)
{
    start();
    Nv payload = nvb::make();
    nvlist_add_string(payload.get(), "devid", "d1");
    auto before = fake_agents::render(payload.get());

    // The duplication count shows the copy was attempted once and failed, so the event is dropped.
    size_t dups = nvlist_fail::dup_calls();
    nvlist_fail::fail_next_dup(ENOMEM);
    tova_agent_post_event("EC_dev_add", "disk", payload.get());
    EXPECT_EQ(nvlist_fail::dup_calls(), dups + 1) << "the duplicate was not attempted";

    // A failed record allocation drops the event before any duplication, so the count stays where
    // it was.
    nvlist_fail::fail_next_malloc();
    tova_agent_post_event("EC_dev_remove", "disk", payload.get());
    EXPECT_EQ(nvlist_fail::dup_calls(), dups + 1) << "duplicated although the record was not allocated";

    // A null class or a null payload is dropped too.
    tova_agent_post_event(nullptr, "disk", payload.get());
    tova_agent_post_event("EC_dev_add", "disk", nullptr);

    EXPECT_TRUE(flush().empty());
    EXPECT_EQ(fake_agents::render(payload.get()), before);
    // Drops leave no log line; the only text is start-up's.
    EXPECT_EQ(fake_log::texts(), std::vector<std::string>{"Add Agent: init"});
}

// Several producers: every event exactly once, each producer's events in its own order.
TEST_F(Dispatcher, ConcurrentProducersLoseNothingAndKeepTheirOrder)
{
    start();
    // Odd producers post EC_dev_add (SLM) and even ones ereport.fs.tova.io (diagnosis). Each class
    // has one destination, so 4 × 3000 = 12000 deliveries are expected.
    constexpr int kProducers = 4;
    constexpr uint64_t kEach = 3000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++)
        producers.emplace_back([p] {
            for (uint64_t seq = 0; seq < kEach; seq++) {
                Nv payload = nvb::make();
                nvlist_add_uint64(payload.get(), "producer", p);
                nvlist_add_uint64(payload.get(), "seq", seq);
                tova_agent_post_event(p % 2 ? "EC_dev_add" : "ereport.fs.tova.io", "", payload.get());
            }
        });
    for (auto &t : producers)
        t.join();
    auto delivered = flush();
    ASSERT_EQ(delivered.size(), kProducers * kEach);
    // The next expected seq per producer, starting at 0 on first use. Producers may interleave
    // freely, but each producer's seq must rise by one per delivery.
    std::map<std::string, uint64_t> next;
    for (auto &call : delivered) {
        const std::string &producer = call.members.at("producer");
        ASSERT_EQ(call.members.at("seq"), std::to_string(next[producer]))
            << "producer " << producer << " out of order or duplicated";
        next[producer]++;
    }
    for (auto &[producer, count] : next)
        EXPECT_EQ(count, kEach) << producer;
}

// Producers map removals while the host reloads the pools: each lookup sees one
// whole snapshot, old or new, never a torn or freed one.
TEST_F(Dispatcher, LookupsRunSafelyWhilePoolsAreReloaded)
{
    auto config = [](uint64_t pool_guid, uint64_t vdev_guid) {
        return nvb::pool(pool_guid, nvb::interior(nvb::list_of(nvb::leaf("other", 1), nvb::leaf("d", vdev_guid))));
    };
    Nv old_config = config(100, 11);
    Nv new_config = config(200, 22);
    // add_pool gets its own config, while old_config and new_config stay alive for the reloader.
    add_pool(config(100, 11));
    start();

    std::atomic<bool> done = false;
    std::thread reloader([&] {
        for (int i = 0; !done; i++) {
            // Alternates the whole configuration set between pool 200 with vdev 22, used first,
            // and pool 100 with vdev 11.
            nvlist_handle next = (i % 2 ? old_config : new_config).get();
            ASSERT_EQ(libtova_replace_configs(handle_, &next, 1), 0);
        }
    });
    constexpr int kProducers = 3;
    constexpr int kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++)
        producers.emplace_back([] {
            Nv payload = nvb::make();
            nvlist_add_string(payload.get(), "devid", "d");
            for (int i = 0; i < kEach; i++)
                tova_agent_post_event("EC_dev_remove", "disk", payload.get());
        });
    for (auto &t : producers)
        t.join();
    done = true;
    reloader.join();

    auto delivered = flush();
    // Each removal of devid d is mapped and reaches both modules: 2 × 3 × 500 = 3000 deliveries.
    ASSERT_EQ(delivered.size(), 2u * kProducers * kEach);
    for (auto &call : delivered) {
        auto got = guids(call);
        // A pair mixing the two snapshots, such as 100/22, would show a lookup that saw half of a
        // reload.
        EXPECT_TRUE(got == Guids("100", "11") || got == Guids("200", "22")) << got.first << "/" << got.second;
    }
}

}  // namespace
