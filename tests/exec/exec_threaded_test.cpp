// exec_threaded_test.cpp: scripts launched while another thread allocates and logs, as in the
// daemon.
//
// A child that allocated or logged between fork and exec could inherit a lock
// held by the busy thread and never reach exec; every launch must finish.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "exec_support.h"
#include "fake_log.h"
#include "tovad_exec.h"
#include "tovad_log.h"

using namespace exec_test;

namespace
{

TEST(ExecThreaded, LaunchesFinishWhileAnotherThreadAllocatesAndLogs)
{
    fake_log::clear();
    TempDir dir;
    write_script(dir.file("all-ok"), "exit 0");
    auto names = make_strings({"all-ok"});
    auto env = make_strings({"TOVA_CLASS=EC_busy"});

    // Echoed lines are written under the log's lock, so the busy thread holds
    // it most of the time; the echo goes to /dev/null meanwhile.
    int saved_stderr = dup(2);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saved_stderr, 0);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, 2);
    fake_log::set_echo(true);

    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
        std::vector<std::string> junk;
        while (!stop.load(std::memory_order_relaxed)) {
            junk.emplace_back(512, 'j');
            if (junk.size() > 64)
                junk.clear();
            tovad_log_msg(7, "busy %zu", junk.size());
        }
    });
    constexpr int launches = 20;
    for (int i = 0; i < launches; ++i)
        EXPECT_EQ(tovad_exec_process(static_cast<uint64_t>(i), "EC_busy", nullptr,
                                     dir.str().c_str(), names.get(), env.get(), 0),
                  0);
    stop = true;
    busy.join();
    fake_log::set_echo(false);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    close(null_fd);

    int finished = 0;
    for (const auto &text : fake_log::texts())
        if (text.starts_with("Finished \"all-ok\"") && text.ends_with(" exit=0"))
            ++finished;
    EXPECT_EQ(finished, launches);
}

}  // namespace
