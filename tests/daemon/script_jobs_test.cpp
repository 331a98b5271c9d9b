// script_jobs_test.cpp: the per-device script queues with real scripts: a device whose script
// hangs holds up only itself, each device keeps its order, and nothing that does not run is
// left unsaid.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_log.h"
#include "tovad_event_parse.h"
#include "tovad_exec.h"
#include "tovad_script_jobs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

using namespace tovad;

std::string slurp(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class ScriptJobs : public testing::Test
{
   protected:
    fs::path dir;
    std::shared_ptr<ScriptSet> set = std::make_shared<ScriptSet>();
    std::mutex lock;
    std::map<std::string, int> dropped;  // "devid why" -> count

    void SetUp() override
    {
        fake_log::clear();
        char templ[] = "/tmp/tovad-jobs-XXXXXX";
        dir = ::mkdtemp(templ);
        fs::create_directory(dir / "scripts");
        ::chmod((dir / "scripts").c_str(), 0755);
        // Device "held" waits for a file that the test makes; every run appends its eid.
        std::ofstream(dir / "scripts" / "all-record")
            << "#!/bin/sh\n"
               "if [ \"$TOVA_DEVID\" = held ]; then\n"
               "  while [ ! -e "
            << (dir / "release").string()
            << " ]; do sleep 0.01; done\n"
               "fi\n"
               "echo \"$TOVA_DEVID $TOVA_EID\" >> "
            << (dir / "order").string() << "\n";
        ::chmod((dir / "scripts" / "all-record").c_str(), 0755);
        set->dir = (dir / "scripts").string();
        set->scan = scan_script_dir(set->dir, ::geteuid());
        ASSERT_EQ(set->scan.names, std::vector<std::string>{"all-record"});
    }

    void TearDown() override { fs::remove_all(dir); }

    void start(size_t per_device, size_t total)
    {
        ScriptJobsOptions options;
        options.jobs = 2;
        options.per_device = per_device;
        options.total = total;
        options.dropped = [this](const ScriptJob &job, const char *why) {
            std::lock_guard guard(lock);
            dropped[job.device + " " + why]++;
        };
        std::string error;
        ASSERT_TRUE(script_jobs_init(options, error)) << error;
    }

    bool submit(uint64_t eid, const std::string &devid)
    {
        Event event;
        std::string error;
        EXPECT_TRUE(event_parse(R"({"class":"EC_dev_add","subclass":"disk","payload":{"devid":")" +
                                    devid + R"("}})",
                                event, error))
            << error;
        ScriptJob job;
        job.eid = eid;
        job.device = devid;
        job.environment = event_environment(eid, event);
        job.json = event_json(eid, event);
        job.scripts = set;
        job.names = script_jobs_select(set->scan.names, event.event_class, event.subclass);
        job.event = std::make_shared<const Event>(std::move(event));
        return script_jobs_submit(std::move(job));
    }

    std::string order() { return slurp(dir / "order"); }
};

TEST_F(ScriptJobs, AHungDeviceHoldsUpOnlyItselfAndEachDeviceKeepsItsOrder)
{
    start(kScriptQueueDevice, kScriptQueueTotal);
    ASSERT_TRUE(submit(1, "held"));
    ASSERT_TRUE(submit(2, "held"));
    ASSERT_TRUE(submit(3, "free"));
    ASSERT_TRUE(submit(4, "free"));
    ASSERT_TRUE(submit(5, "held"));
    // The free device's scripts run, in order, while the held one's first script still waits.
    ASSERT_TRUE(eventually([&] { return order() == "free 3\nfree 4\n"; })) << order();
    // Only the held device's first job is still taken; its other two wait behind it.
    EXPECT_TRUE(eventually([] {
        ScriptJobsState state = script_jobs_state();
        return state.running == 1 && state.waiting == 2;
    }));
    std::ofstream(dir / "release") << "";
    ASSERT_TRUE(eventually([&] { return script_jobs_state().running == 0; }));
    script_jobs_fini();
    EXPECT_EQ(order(), "free 3\nfree 4\nheld 1\nheld 2\nheld 5\n");
    EXPECT_TRUE(dropped.empty());
}

TEST_F(ScriptJobs, WhatFindsNoRoomOrIsLeftAtAStopIsReportedNotLost)
{
    start(2, 3);
    ASSERT_TRUE(submit(1, "held"));
    ASSERT_TRUE(eventually([&] { return script_jobs_state().running == 1; }));
    EXPECT_TRUE(submit(2, "held"));
    EXPECT_TRUE(submit(3, "held"));
    EXPECT_FALSE(submit(4, "held"));  // the device's queue is full
    EXPECT_TRUE(submit(5, "other"));  // another device still has room
    ASSERT_TRUE(eventually([&] { return order().find("other 5") != std::string::npos; }));
    EXPECT_EQ(script_jobs_state().refused, 1u);

    // A stop lets the running script end and starts nothing else.
    script_jobs_stop();
    std::ofstream(dir / "release") << "";
    script_jobs_fini();
    EXPECT_EQ(order(), "other 5\nheld 1\n");
    EXPECT_EQ(dropped["held too many events wait for their scripts"], 1);
    EXPECT_EQ(dropped["held the daemon is stopping"], 2);
    int said = 0;
    for (const auto &text : fake_log::texts())
        said += text == "tovad: 2 events class=EC_dev_add subclass=disk not run through the "
                        "scripts: the daemon is stopping";
    EXPECT_EQ(said, 1);
    // Submitting after the stop is refused and reported too.
    EXPECT_FALSE(submit(6, "late"));
    EXPECT_EQ(dropped["late the daemon is stopping"], 1);
}

}  // namespace
