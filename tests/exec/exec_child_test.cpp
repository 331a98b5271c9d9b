// exec_child_test.cpp: what a script finds when it starts: arguments, environment, descriptors,
// mask.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "exec_support.h"
#include "fake_log.h"
#include "tovad_exec.h"

using namespace exec_test;
using Names = std::vector<std::string>;

namespace
{

// The probe's report, split by the kind of each line.
struct Report {
    Names argv, env, std;
    std::vector<int> fds;
    std::string umask, event, sigpipe, blocked;
};

Report parse_report(const std::string &text)
{
    Report report;
    for (const auto &line : split_lines(text)) {
        auto space = line.find(' ');
        std::string kind = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (kind == "argv")
            report.argv.push_back(value);
        else if (kind == "env")
            report.env.push_back(value);
        else if (kind == "fd")
            report.fds.push_back(std::stoi(value));
        else if (kind == "std")
            report.std.push_back(value);
        else if (kind == "umask")
            report.umask = value;
        else if (kind == "sigpipe")
            report.sigpipe = value;
        else if (kind == "blocked")
            report.blocked = value;
        else if (kind == "event")
            report.event = value;
    }
    return report;
}

// Puts the probe program in a temporary script folder under `name`.
class ExecChildTest : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        fake_log::clear();
        // A copy: a symbolic link is refused, as is anything but the checked file.
        std::filesystem::copy_file(EXEC_PROBE_PATH, dir.file(name));
        event_path = dir.file("event.json");
        std::ofstream(event_path) << event_text;
    }

    // Runs the probe once for "EC_probe" with the given environment and descriptor.
    void run(const Names &env, int event_fd)
    {
        auto names = make_strings({name});
        auto env_strings = make_strings(env);
        ASSERT_EQ(tovad_exec_process(5, "EC_probe", nullptr, dir.str().c_str(), names.get(),
                                     env_strings.get(), event_fd),
                  0);
        auto texts = fake_log::texts();
        ASSERT_EQ(texts.size(), 2u);
        ASSERT_TRUE(texts[1].ends_with(" exit=0")) << texts[1];
    }

    std::string null_identity() const
    {
        struct stat st {
        };
        stat("/dev/null", &st);
        return std::to_string(st.st_rdev) + " " + std::to_string(st.st_ino);
    }

    TempDir dir;
    const std::string name = "EC_probe-report";
    const std::string event_text = R"({"class": "EC_probe", "payload": {"x": 1}})";
    std::string event_path;
};

TEST_F(ExecChildTest, ScriptSeesItsNameTheGivenEnvironmentDescriptorsAndMask)
{
    int event_fd = open(event_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(event_fd, 0);
    // Stray descriptors without close-on-exec must not reach the script.
    int stray_low = open("/dev/zero", O_RDONLY);
    int stray_high = fcntl(stray_low, F_DUPFD, 300);
    ASSERT_GE(stray_low, 0);
    ASSERT_GE(stray_high, 300);
    mode_t old_mask = umask(077);
    // The daemon ignores SIGPIPE; a script must not inherit that.
    struct sigaction ignore {}, saved{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    // Nor the signals the starting thread blocks.
    sigset_t block, saved_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved_mask), 0);

    std::string out = dir.file("report");
    Names env = {"TOVA_EID=5", "PROBE_OUT=" + out, "NO_EQUALS_SIGN",
                 "",           "TOVA_EID=dup",     "TOVA_CLASS=EC_probe"};
    run(env, event_fd);
    EXPECT_EQ(umask(old_mask), 077u) << "the caller's own mask must stay as it was";
    sigaction(SIGPIPE, &saved, nullptr);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, &saved_mask, &after);
    EXPECT_EQ(sigismember(&after, SIGTERM), 1) << "the caller's own mask must stay as it was";
    EXPECT_EQ(sigismember(&after, SIGINT), 0) << "the caller's own mask must stay as it was";
    close(stray_low);
    close(stray_high);
    close(event_fd);

    Report report = parse_report(read_file(out));
    EXPECT_EQ(report.argv, Names{name});
    EXPECT_EQ(report.env, env);
    EXPECT_EQ(report.fds, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(report.std,
              (Names{"0 " + null_identity(), "1 " + null_identity(), "2 " + null_identity()}));
    EXPECT_EQ(report.umask, "022");
    EXPECT_EQ(report.sigpipe, "default");
    EXPECT_EQ(report.blocked, "0");
    EXPECT_EQ(report.event, event_text);
}

TEST_F(ExecChildTest, AnEmptyListGivesAnEmptyEnvironment)
{
    // Without PROBE_OUT the probe appends its report to descriptor 3.
    std::string report_path = dir.file("fd3-report");
    int event_fd = open(report_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(event_fd, 0);
    run({}, event_fd);
    close(event_fd);

    Report report = parse_report(read_file(report_path));
    EXPECT_EQ(report.argv, Names{name});
    EXPECT_TRUE(report.env.empty());
    EXPECT_EQ(report.umask, "022");
}

// The event descriptor may sit at any number, standard ones included, and
// carry close-on-exec; the script still finds the event on descriptor 3.
class ExecEventFdTest : public ExecChildTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(ExecEventFdTest, EventArrivesOnDescriptor3WhereverTheCallerHoldsIt)
{
    const int target = GetParam();
    int saved = fcntl(target, F_DUPFD_CLOEXEC, 100);  // -1 when `target` was not open
    int event_fd = open(event_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(event_fd, 0);
    if (event_fd != target) {
        ASSERT_EQ(dup3(event_fd, target, O_CLOEXEC), target);
        close(event_fd);
    }

    std::string out = dir.file("report");
    run({"PROBE_OUT=" + out}, target);

    if (saved >= 0) {
        dup2(saved, target);
        close(saved);
    } else {
        close(target);
    }

    Report report = parse_report(read_file(out));
    EXPECT_EQ(report.event, event_text);
    EXPECT_EQ(report.fds, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(report.std[0], "0 " + null_identity());
}

INSTANTIATE_TEST_SUITE_P(Numbers, ExecEventFdTest, ::testing::Values(0, 2, 3, 4, 57));

}  // namespace
