// modules_test.cpp: the module registry, the two agent modules and the SLM, with a real pool handle.
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "fake_log.h"
#include "libtova.h"
#include "nv_build.h"
#include "tova_fmd.h"
#include "tova_log_hook.h"
#include "tova_pool.h"
#include "tova_slm.h"
#include "tovad_log.h"

using nvb::Nv;

// The dispatcher's hooks, standing in for it: the modules borrow this handle.
namespace {
// The handle that __libtova_init gives each module, set by a test before it calls a module's init;
// while it is nullptr, a module started then gets no pool handle.
libtova_handle_t *g_lent;
// Counts calls to __libtova_fini, so a test can compare it before and after a module's exit to see
// that the borrowed handle was given back.
int g_returned;
}  // namespace
// Hands out g_lent as it stands at the moment of the call; it does not create a handle of its own.
extern "C" libtova_handle_t *__libtova_init(void) { return g_lent; }
// Only counts the return and frees nothing, because each test that lends a handle frees it itself
// with libtova_fini.
extern "C" void __libtova_fini(libtova_handle_t *) { g_returned++; }

namespace {

// Looks up both module handles by name before each test, and in TearDown runs both modules' exits
// whatever state the test left them in, including modules never started or already finished.
class Modules : public testing::Test {
protected:
    void SetUp() override
    {
        // The modules' lines reach the recording log as the dispatcher routes them in the daemon.
        tova_log_set_hook(tovad_log_msg);
        fake_log::clear();
        // Clears the per-module counters, so the counts each test checks come only from its own
        // events.
        tova_fmd_reset_counters();
        diagnosis_ = fmd_module_hdl("tova-diagnosis");
        retire_ = fmd_module_hdl("tova-retire");
        // A fatal failure here skips the test body, so no test runs with a null module handle.
        ASSERT_NE(diagnosis_, nullptr);
        ASSERT_NE(retire_, nullptr);
    }
    void TearDown() override
    {
        _tova_retire_fini(retire_);
        _tova_diagnosis_fini(diagnosis_);
    }

    // Reads one module's counters into a zero-initialised struct; an unknown name fails the check
    // and leaves the struct all zero.
    static tova_fmd_counters_t counters(const char *module)
    {
        tova_fmd_counters_t out{};
        EXPECT_EQ(tova_fmd_get_counters(module, &out), 0);
        return out;
    }

    fmd_hdl_t *diagnosis_ = nullptr;
    fmd_hdl_t *retire_ = nullptr;
};

// Names must match exactly: a prefix, a trailing space, the empty string and nullptr all give no
// handle, and the SLM has no counters at all.
TEST_F(Modules, RegistryKnowsExactlyTheTwoModules)
{
    EXPECT_NE(diagnosis_, retire_);
    EXPECT_EQ(fmd_module_hdl("tova-diagnosis"), diagnosis_) << "a name gives the same handle each time";
    EXPECT_EQ(fmd_module_hdl("tova-diag"), nullptr);
    EXPECT_EQ(fmd_module_hdl("tova-diagnosis "), nullptr);
    EXPECT_EQ(fmd_module_hdl(""), nullptr);
    EXPECT_EQ(fmd_module_hdl(nullptr), nullptr);
    tova_fmd_counters_t out;
    EXPECT_EQ(tova_fmd_get_counters("tova-slm", &out), -1);
}

// An event counts only while the named module is registered: before init it is dropped (0), after
// init it counts once for diagnosis and never for retire, and after exit it is dropped again
// (still 1).
TEST_F(Modules, EntryRegistersExitUnregistersAndEventsOnlyReachARegisteredModule)
{
    Nv payload = nvb::make();
    EXPECT_FALSE(fmd_module_initialized(diagnosis_));
    fmd_module_recv(diagnosis_, payload.get(), "ereport.fs.tova.io");
    EXPECT_EQ(counters("tova-diagnosis").tfc_events, 0u) << "delivered before registration";

    // The test owns this real pool handle and lends it through g_lent so the modules' init picks
    // it up; the test frees it at the end.
    libtova_handle_t *handle = libtova_init();
    g_lent = handle;
    _tova_diagnosis_init(diagnosis_);
    _tova_retire_init(retire_);
    EXPECT_TRUE(fmd_module_initialized(diagnosis_));
    EXPECT_TRUE(fmd_module_initialized(retire_));

    fmd_module_recv(diagnosis_, payload.get(), "ereport.fs.tova.io");
    EXPECT_EQ(counters("tova-diagnosis").tfc_events, 1u);
    EXPECT_EQ(counters("tova-retire").tfc_events, 0u);

    int returned = g_returned;
    _tova_diagnosis_fini(diagnosis_);
    EXPECT_EQ(g_returned, returned + 1) << "the pool handle was not handed back";
    fmd_hdl_unregister(diagnosis_);  // the dispatcher does it again; harmless
    EXPECT_FALSE(fmd_module_initialized(diagnosis_));
    fmd_module_recv(diagnosis_, payload.get(), "ereport.fs.tova.io");
    EXPECT_EQ(counters("tova-diagnosis").tfc_events, 1u) << "delivered after unregistration";

    _tova_diagnosis_init(diagnosis_);
    EXPECT_TRUE(fmd_module_initialized(diagnosis_)) << "a module may register again after its exit";
    // g_lent is cleared before these last exits, and the handle is freed by the test's own
    // libtova_fini call.
    g_lent = nullptr;
    _tova_diagnosis_fini(diagnosis_);
    _tova_retire_fini(retire_);
    libtova_fini(handle);
}

// Registration is refused for a wrong API version, a null info, an info without a receive callback
// and a null handle; none of these leaves the module registered, and a second valid registration
// is refused as well.
TEST_F(Modules, RegistrationRefusesBadArguments)
{
    // A lambda with no captures converts to the plain function pointer that the info needs.
    fmd_hdl_info_t info = {"x", "1", [](fmd_hdl_t *, nvlist_handle, const char *) {}};
    fmd_hdl_info_t no_recv = {"x", "1", nullptr};
    EXPECT_NE(fmd_hdl_register(diagnosis_, FMD_API_VERSION + 1, &info), 0);
    EXPECT_NE(fmd_hdl_register(diagnosis_, FMD_API_VERSION, nullptr), 0);
    EXPECT_NE(fmd_hdl_register(diagnosis_, FMD_API_VERSION, &no_recv), 0);
    EXPECT_NE(fmd_hdl_register(nullptr, FMD_API_VERSION, &info), 0);
    EXPECT_FALSE(fmd_module_initialized(diagnosis_));
    EXPECT_EQ(fmd_hdl_register(diagnosis_, FMD_API_VERSION, &info), 0);
    EXPECT_NE(fmd_hdl_register(diagnosis_, FMD_API_VERSION, &info), 0) << "registered twice";
    // The module's own init on a handle already registered by hand leaves it registered.
    _tova_diagnosis_init(diagnosis_);
    EXPECT_TRUE(fmd_module_initialized(diagnosis_));
    _tova_diagnosis_init(nullptr);  // no handle: nothing to register, and no crash
    fmd_module_recv(nullptr, nullptr, "x");
    EXPECT_FALSE(fmd_module_initialized(nullptr));
}

// Each line is the module name and class, followed by pool_guid and vdev_guid only when the event
// carries them as numbers; a string under another name adds nothing.
TEST_F(Modules, EachEventIsLoggedWithTheGuidsItCarriesAndCounted)
{
    _tova_diagnosis_init(diagnosis_);
    _tova_retire_init(retire_);
    Nv both = nvb::make();
    nvlist_add_uint64(both.get(), "pool_guid", 100);
    nvlist_add_uint64(both.get(), "vdev_guid", 11);
    Nv pool_only = nvb::make();
    nvlist_add_uint64(pool_only.get(), "pool_guid", 100);
    Nv vdev_only = nvb::make();
    nvlist_add_uint64(vdev_only.get(), "vdev_guid", 12);
    Nv none = nvb::make();
    // Carries no guid of either kind, so the log line is the class alone and the last-guid
    // counters are set back to 0.
    nvlist_add_string(none.get(), "vdev_guid_text", "not a guid");

    fmd_module_recv(retire_, both.get(), "resource.fs.tova.removed");
    fmd_module_recv(diagnosis_, pool_only.get(), "sysevent.fs.tova.pool_destroy");
    fmd_module_recv(diagnosis_, vdev_only.get(), "ereport.fs.tova.checksum");
    fmd_module_recv(retire_, none.get(), "list.suspect");

    const std::vector<fake_log::Line> want = {
        {LOG_INFO, "tova-retire: resource.fs.tova.removed pool_guid=100 vdev_guid=11"},
        {LOG_INFO, "tova-diagnosis: sysevent.fs.tova.pool_destroy pool_guid=100"},
        {LOG_INFO, "tova-diagnosis: ereport.fs.tova.checksum vdev_guid=12"},
        {LOG_INFO, "tova-retire: list.suspect"},
    };
    EXPECT_EQ(fake_log::lines(), want);

    // Retire saw the removed resource and list.suspect: 2 events, 1 removal, 1 with a vdev guid,
    // and last_vdev_guid 0 because list.suspect had none.
    auto retire = counters("tova-retire");
    EXPECT_EQ(retire.tfc_events, 2u);
    EXPECT_EQ(retire.tfc_removed, 1u);
    EXPECT_EQ(retire.tfc_with_vdev, 1u);
    EXPECT_EQ(retire.tfc_last_vdev_guid, 0u) << "the last event carried no guid";
    // Diagnosis's last event was the checksum with only vdev_guid=12, so its last pool guid is 0
    // even though the pool_destroy before it carried 100.
    auto diagnosis = counters("tova-diagnosis");
    EXPECT_EQ(diagnosis.tfc_events, 2u);
    EXPECT_EQ(diagnosis.tfc_removed, 0u);
    EXPECT_EQ(diagnosis.tfc_with_vdev, 1u);
    EXPECT_EQ(diagnosis.tfc_last_vdev_guid, 12u);
    EXPECT_EQ(diagnosis.tfc_last_pool_guid, 0u);
}

// Loads two pools before each test: tank (guid 100), whose leaves wwn-a (11) and wwn-b (12) sit
// two interior levels down, and data (200), with the single leaf wwn-c (21).
class Slm : public testing::Test {
protected:
    void SetUp() override
    {
        tova_log_set_hook(tovad_log_msg);
        fake_log::clear();
        handle_ = libtova_init();
        using nvb::interior;
        using nvb::leaf;
        using nvb::list_of;
        Nv tank = nvb::pool(100, interior(list_of(interior(list_of(leaf("wwn-a", 11), leaf("wwn-b", 12))))), "tank");
        Nv data = nvb::pool(200, interior(list_of(leaf("wwn-c", 21))), "data");
        ASSERT_EQ(libtova_add_config(handle_, tank.get()), 0);
        ASSERT_EQ(libtova_add_config(handle_, data.get()), 0);
        ASSERT_EQ(tova_slm_init(handle_), 0);
    }
    void TearDown() override
    {
        tova_slm_fini();
        libtova_fini(handle_);
    }
    libtova_handle_t *handle_ = nullptr;
};

TEST_F(Slm, LogsClassAndSubclassAndNamesAKnownDevice)
{
    // The counts are compared with their values at the start, so the test does not depend on where
    // they begin.
    uint64_t events = tova_slm_event_count();
    uint64_t known = tova_slm_known_count();
    Nv known_dev = nvb::make();
    nvlist_add_string(known_dev.get(), "devid", "wwn-c");
    Nv nested_dev = nvb::make();
    nvlist_add_string(nested_dev.get(), "devid", "wwn-b");
    Nv unknown_dev = nvb::make();
    nvlist_add_string(unknown_dev.get(), "devid", "wwn-z");
    Nv no_devid = nvb::make();

    // Of the five events, only the two whose devid is found in a pool (wwn-c and the nested wwn-b)
    // add a device part to the line and raise the known count; a null subclass prints as empty.
    EXPECT_EQ(tova_slm_event("EC_dev_add", "disk", known_dev.get()), 0);
    tova_slm_event("EC_dev_status", "dev_dle", nested_dev.get());
    tova_slm_event("EC_dev_remove", "disk", unknown_dev.get());
    tova_slm_event("EC_tova", nullptr, no_devid.get());
    tova_slm_event("EC_tova", "vdev_check", nullptr);

    const std::vector<fake_log::Line> want = {
        {LOG_INFO, "tova_slm_event: class=EC_dev_add subclass=disk devid=wwn-c pool=data pool_guid=200 vdev_guid=21"},
        {LOG_INFO, "tova_slm_event: class=EC_dev_status subclass=dev_dle devid=wwn-b pool=tank pool_guid=100 vdev_guid=12"},
        {LOG_INFO, "tova_slm_event: class=EC_dev_remove subclass=disk"},
        {LOG_INFO, "tova_slm_event: class=EC_tova subclass="},
        {LOG_INFO, "tova_slm_event: class=EC_tova subclass=vdev_check"},
    };
    EXPECT_EQ(fake_log::lines(), want);
    EXPECT_EQ(tova_slm_event_count(), events + 5);
    EXPECT_EQ(tova_slm_known_count(), known + 2);
}

// After a reload the lookup uses only the new pools. In "new" the first wwn-a leaf has no guid and
// is passed over for the nested one (31); "later" also has wwn-a (41), but the first pool to match
// wins.
TEST_F(Slm, FollowsAReloadAndKeepsTheFirstLeafWithAGuid)
{
    Nv dev = nvb::make();
    nvlist_add_string(dev.get(), "devid", "wwn-a");
    tova_slm_event("EC_dev_add", "disk", dev.get());

    using nvb::interior;
    using nvb::leaf;
    using nvb::list_of;
    Nv first = nvb::pool(300, interior(list_of(leaf("wwn-a", std::nullopt), interior(list_of(leaf("wwn-a", 31))))), "new");
    Nv second = nvb::pool(400, interior(list_of(leaf("wwn-a", 41))), "later");
    nvlist_handle both[] = {first.get(), second.get()};
    ASSERT_EQ(libtova_replace_configs(handle_, both, 2), 0);
    tova_slm_event("EC_dev_add", "disk", dev.get());
    // Replacing with no configs leaves no pools, so wwn-a is unknown and its line stops after the
    // subclass.
    ASSERT_EQ(libtova_replace_configs(handle_, nullptr, 0), 0);
    tova_slm_event("EC_dev_add", "disk", dev.get());

    const std::vector<std::string> want = {
        "tova_slm_event: class=EC_dev_add subclass=disk devid=wwn-a pool=tank pool_guid=100 vdev_guid=11",
        "tova_slm_event: class=EC_dev_add subclass=disk devid=wwn-a pool=new pool_guid=300 vdev_guid=31",
        "tova_slm_event: class=EC_dev_add subclass=disk",
    };
    EXPECT_EQ(fake_log::texts(), want);
}

TEST_F(Slm, WithoutPoolHandleEveryDeviceIsUnknown)
{
    tova_slm_fini();
    // Init accepts a null pool handle; with nothing to search, no device is ever named.
    ASSERT_EQ(tova_slm_init(nullptr), 0);
    Nv dev = nvb::make();
    nvlist_add_string(dev.get(), "devid", "wwn-a");
    tova_slm_event("EC_dev_add", "disk", dev.get());
    EXPECT_EQ(fake_log::texts(), std::vector<std::string>{"tova_slm_event: class=EC_dev_add subclass=disk"});
}

}  // namespace

// The kernel's I/O errors of one vdev are a fault once N of them fall within T seconds; what
// comes before that (or after, on the open fault) only counts.
TEST_F(Modules, IoErrorsBecomeAFaultByTheirRate)
{
    // One record per report passed to the sink; opens says whether that report opened the fault.
    struct Seen {
        uint64_t vdev;
        uint64_t errors;
        int opens;
        std::string reason;
    };
    // Static so that the capture-less callback, which must convert to a function pointer, can
    // reach it; it is cleared because a static outlives the test.
    static std::vector<Seen> seen;
    seen.clear();
    tova_fault_sink_t sink{[](const tova_fault_report_t *r, void *) {
                               seen.push_back({r->tf_vdev_guid, r->tf_errors, r->tf_opens,
                                               r->tf_reason});
                           },
                           nullptr, nullptr};
    tova_fmd_set_fault_sink(&sink);
    // A fault is 5 errors within 10 s; the values 10 and 600 are set back at the end.
    tova_diagnosis_set_io_errors(5, 10);
    libtova_handle_t *handle = libtova_init();
    g_lent = handle;
    _tova_diagnosis_init(diagnosis_);

    // For vdev 1, t=0 (2 errors) and t=5 (2) make 4. At t=11 the errors from t=0 fall outside the
    // 10 s window, leaving 2+1=3. At t=12, 3+2=5 opens the fault; the single error at t=13 only
    // counts. Vdev 2 reaches 4+1=5 at t=2.
    struct Report {
        uint64_t vdev;
        int64_t second;
        uint64_t count;
        int opens;  // expected
    } reports[] = {
        {1, 0, 2, 0},   // 2 of 5
        {2, 1, 4, 0},   // another vdev's errors are its own
        {1, 5, 2, 0},   // 4 of 5
        {1, 11, 1, 0},  // the first two are older than 10 s: 3 of 5
        {1, 12, 2, 1},  // 5 within 10 s: a fault
        {1, 13, 1, 0},  // counts on it; the window starts again
        {2, 2, 1, 1},   // 5 for vdev 2
    };
    for (const auto &r : reports) {
        Nv payload = nvb::make();
        nvlist_add_uint64(payload.get(), "pool_guid", 9);
        nvlist_add_uint64(payload.get(), "vdev_guid", r.vdev);
        nvlist_add_uint64(payload.get(), "count", r.count);
        // Seconds first and 0 second; the 1,000,000 base is common to every report, so only the
        // offsets matter.
        const int64_t when[2] = {1'000'000 + r.second, 0};
        nvlist_add_int64_array(payload.get(), "time", when, 2);
        fmd_module_recv(diagnosis_, payload.get(), "ereport.fs.tova.io");
    }
    // The sink is called for every report, not only for the two that open a fault.
    ASSERT_EQ(seen.size(), std::size(reports));
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].vdev, reports[i].vdev) << i;
        EXPECT_EQ(seen[i].errors, reports[i].count) << i;
        EXPECT_EQ(seen[i].opens, reports[i].opens) << i;
        EXPECT_EQ(seen[i].reason, "too many I/O errors (5 in 10 s)") << i;
    }
    tova_fmd_set_fault_sink(nullptr);
    tova_diagnosis_set_io_errors(10, 600);
    _tova_diagnosis_fini(diagnosis_);
    libtova_fini(handle);
}
