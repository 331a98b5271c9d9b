// journal_e2e_test.cpp: where a detached tovad keeps the journal it was given.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The daemon leaves its working directory for "/" when it detaches; a relative -j names a file
// below the directory it was started in, as the other paths do.
TEST(TovadJournal, RelativeJournalPathIsTakenFromWhereTheDaemonStarted)
{
    char templ[] = "/tmp/tovad-journal-e2e-XXXXXX";
    fs::path root = ::mkdtemp(templ);
    fs::create_directories(root / "scripts");
    fs::create_directories(root / "pools");
    // Unique, since a daemon that resolves it against "/" makes it there.
    std::string dir = "journal-" + root.filename().string();
    fs::path stray = fs::path("/") / dir;

    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(root.c_str()) != 0 || !std::freopen("tovad.err", "w", stderr))
            _exit(126);
        ::execl(TOVAD_PATH, TOVAD_PATH, "-d", "scripts", "-c", "pools", "-s", "run/tovad.sock",
                "-p", "run/tovad.pid", "-j", (dir + "/journal.db").c_str(), "--no-catch-up", "--no-kernel-errors",
                static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream err(root / "tovad.err");
    std::string messages((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << messages;

    pid_t daemon = 0;
    std::ifstream(root / "run" / "tovad.pid") >> daemon;
    ASSERT_GT(daemon, 0);
    ::kill(daemon, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::kill(daemon, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(daemon, 0), 0) << "the daemon did not stop";

    EXPECT_TRUE(fs::exists(root / dir / "journal.db"));
    EXPECT_FALSE(fs::exists(stray)) << "the journal went below /";
    fs::remove_all(stray);
    fs::remove_all(root);
}

}  // namespace
