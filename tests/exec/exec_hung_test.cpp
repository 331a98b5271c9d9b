// exec_hung_test.cpp: a script that does not end is killed, and the next one starts right after.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "exec_support.h"
#include "fake_log.h"
#include "tovad_exec.h"

using namespace exec_test;

namespace
{

TEST(ExecHung, AHungScriptIsKilledAndTheNextMatchRuns)
{
    fake_log::clear();
    TempDir dir;
    // What the hung script started goes with it, holding descriptor 3 or not.
    write_script(dir.file("all-hang"), "/bin/sleep 60 &\necho $! > \"$MARK.child\"\nexec /bin/sleep 30");
    write_script(dir.file("all-next"), "echo ran > \"$MARK\"");
    auto names = make_strings({"all-hang", "all-next"});
    auto env = make_strings({"MARK=" + dir.file("mark")});
    ASSERT_EQ(tovad_exec_process(8, "EC_x", nullptr, dir.str().c_str(), names.get(), env.get(), 0),
              0);

    int hung = invoked_pid("all-hang");
    int next = invoked_pid("all-next");
    ASSERT_GT(hung, 0);
    std::vector<fake_log::Line> expected = {
        {LOG_INFO, "Invoking \"all-hang\" eid=8 pid=" + std::to_string(hung)},
        {LOG_WARNING, "Killing hung \"all-hang\" pid=" + std::to_string(hung)},
        {LOG_INFO, "Invoking \"all-next\" eid=8 pid=" + std::to_string(next)},
        {LOG_INFO, "Finished \"all-next\" eid=8 pid=" + std::to_string(next) + " exit=0"},
    };
    EXPECT_EQ(fake_log::lines(), expected);
    EXPECT_EQ(read_file(dir.file("mark")), "ran\n");

    // The executor leaves the killed child to be reaped by its host: it is still ours to reap.
    int status = 0;
    ASSERT_EQ(waitpid(hung, &status, 0), hung);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // The orphan is reaped by whoever adopted it; gone or a zombie, it no longer runs.
    pid_t child = std::stoi(read_file(dir.file("mark.child")));
    auto running = [child] {
        std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    };
    for (int i = 0; i < 500 && running(); ++i)
        usleep(10'000);
    EXPECT_FALSE(running()) << "the hung script's child " << child << " outlived the kill";
    if (running())
        kill(child, SIGKILL);
}

}  // namespace
