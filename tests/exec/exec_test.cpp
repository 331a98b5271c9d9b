// exec_test.cpp: the event script executor against real scripts in temporary folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "exec_support.h"
#include "fake_log.h"
#include "tovad_exec.h"

using namespace exec_test;
using Names = std::vector<std::string>;

namespace
{

// Each test gets a fresh folder and an empty log; null_fd is opened when the fixture is built,
// closed in TearDown, and is the default event descriptor.
class ExecTest : public ::testing::Test
{
   protected:
    void SetUp() override { fake_log::clear(); }

    // Each script appends its own name to the file "order", so the test sees what really ran.
    // The name is written into the script: an interpreter gets "/dev/fd/4" as $0.
    void add_recording_scripts(const Names &names)
    {
        // Empty names are skipped because their path would be the folder itself.
        for (const auto &name : names)
            if (!name.empty())
                write_script(dir.file(name), "printf '%s\\n' '" + name + "' >> \"$ORDER\"");
    }

    std::vector<std::string> ran() const { return split_lines(read_file(dir.file("order"))); }

    // The event id is always 42, and ORDER is added after the caller's entries; an event_fd of -2
    // means null_fd, since -1 is itself a refused descriptor.
    int run(const char *event_class, const char *subclass, const Names &names,
            const Names &env = {}, int event_fd = -2)
    {
        auto script_names = make_strings(names);
        Names entries = env;
        entries.push_back("ORDER=" + dir.file("order"));
        auto env_strings = make_strings(entries);
        if (event_fd == -2)
            event_fd = null_fd;
        return tovad_exec_process(42, event_class, subclass, dir.str().c_str(), script_names.get(),
                                  env_strings.get(), event_fd);
    }

    void TearDown() override
    {
        if (null_fd >= 0)
            close(null_fd);
    }

    TempDir dir;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
};

// ---- selection --------------------------------------------------------------

TEST_F(ExecTest, SelectsClassSubclassAndAllWithTheLetterRule)
{
    // A prefix matches when the name ends after it or the next byte is not a letter: with class
    // ESC and subclass sub, ESC_a, all9 and sub match, while allx, ES, ESCAPE and subway do not.
    Names names = {"ESC_a", "sub-x", "all", "all-x",  "all_x",  "all9",
                   "allx",  "other", "ES",  "ESCAPE", "subway", "sub"};
    add_recording_scripts(names);
    ASSERT_EQ(run("ESC", "sub", names), 0);

    // Scripts run in list order, not grouped by prefix, so sub comes last.
    Names expected = {"ESC_a", "sub-x", "all", "all-x", "all_x", "all9", "sub"};
    EXPECT_EQ(invoked(), expected);
    EXPECT_EQ(ran(), expected);
}

TEST_F(ExecTest, ANameMatchingTwoPrefixesRunsOncePerPrefixInPrefixOrder)
{
    Names names = {"abc_def-x", "abc-y", "abcd", "all"};
    add_recording_scripts(names);
    ASSERT_EQ(run("abc", "abc_def", names), 0);
    // abc_def-x matches class abc (next byte '_') and subclass abc_def (next byte '-'), so it runs
    // twice in a row; abcd fails the letter rule.
    EXPECT_EQ(ran(), (Names{"abc_def-x", "abc_def-x", "abc-y", "all"}));

    fake_log::clear();
    // The order file is removed so that the second call's runs are not mixed with the first's.
    std::filesystem::remove(dir.file("order"));
    add_recording_scripts({"same", "same.sh", "samex"});
    ASSERT_EQ(run("same", "same", {"same", "same.sh", "samex"}), 0);
    // An equal class and subclass still count as two prefixes; '.' is not a letter, but x is.
    EXPECT_EQ(invoked(), (Names{"same", "same", "same.sh", "same.sh"}));
}

TEST_F(ExecTest, ScriptNamesKeepTheirListOrderNotNameOrder)
{
    Names names = {"all-z", "all-a", "all-m"};
    add_recording_scripts(names);
    ASSERT_EQ(run("x", "y", names), 0);
    EXPECT_EQ(ran(), names);
}

TEST_F(ExecTest, WithoutClassOrSubclassOnlyAllScriptsRun)
{
    Names names = {"x-all", "all.sh", "EC_dev_add", "all", "allx"};
    add_recording_scripts(names);
    ASSERT_EQ(run(nullptr, nullptr, names), 0);
    // Only the all prefix applies: x-all does not start with it, and allx fails the letter rule.
    EXPECT_EQ(ran(), (Names{"all.sh", "all"}));
}

TEST_F(ExecTest, AnEmptyClassMatchesNamesThatDoNotStartWithALetter)
{
    // The empty name matches too, but names no file: it is refused, not run.
    Names names = {"", "1x", "-y", "a", "Zulu", "all"};
    add_recording_scripts(names);
    ASSERT_EQ(run("", nullptr, names), 0);
    // With class "", the first byte must not be a letter: 1x and -y match, a and Zulu do not, and
    // all runs once through the all prefix.
    EXPECT_EQ(invoked(), (Names{"1x", "-y", "all"}));
    EXPECT_EQ(fake_log::lines()[0],
              (fake_log::Line{LOG_WARNING, std::string("Refusing \"\" eid=42: ") + strerror(ENOENT)}));
    EXPECT_EQ(ran(), (Names{"1x", "-y", "all"}));
}

TEST_F(ExecTest, AByteAbove127AfterThePrefixIsNotALetterInTheCLocale)
{
    const std::string high = "all\xE9t\xFF";
    Names names = {high, "\x80x"};
    add_recording_scripts(names);
    ASSERT_EQ(run("", nullptr, names), 0);
    // 0xE9 after all and 0x80 at the start are not letters in the C locale, so each of these names
    // runs once.
    EXPECT_EQ(ran(), (Names{high, "\x80x"}));
}

TEST_F(ExecTest, AnEmptyScriptListRunsNothingAndLogsNothing)
{
    EXPECT_EQ(run("EC_tova", "vdev_check", {}), 0);
    EXPECT_TRUE(fake_log::lines().empty());
}

// ---- endings ----------------------------------------------------------------

TEST_F(ExecTest, ReportsExitCodeSignalAndExecFailureWithThePidItInvoked)
{
    // all-term's shell sends SIGTERM to itself, so it ends by signal rather than at the end of
    // sleep.
    write_script(dir.file("all-exit"), "exit 3");
    write_script(dir.file("all-term"), "kill -TERM $$\nsleep 5");
    // The observer is told the same endings, with the pid and a plausible clock.
    struct Seen {
        std::string script;
        pid_t pid;
        tovad_exec_outcome_t outcome;
        int code;
        int64_t start, duration;
    };
    std::vector<Seen> seen;
    // A captureless lambda converts to the plain function pointer the executor takes; the context
    // is the vector, and each report is copied into it.
    tovad_exec_set_observer(
        [](const tovad_exec_result_t *r, void *context) {
            static_cast<std::vector<Seen> *>(context)->push_back(
                {r->script, r->pid, r->outcome, r->code, r->start_usec, r->duration_usec});
        },
        &seen);
    // "all-garbage" is neither a program nor a "#!" script: exec fails in the child.
    std::ofstream(dir.file("all-garbage")) << "\x01\x02 not a program\n";
    ASSERT_EQ(chmod(dir.file("all-garbage").c_str(), 0755), 0);
    int rc = run(nullptr, nullptr, {"all-exit", "all-term", "all-garbage"});
    tovad_exec_set_observer(nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].script, "all-exit");
    EXPECT_EQ(seen[0].pid, invoked_pid("all-exit"));
    EXPECT_EQ(seen[0].outcome, TOVAD_EXEC_EXITED);
    EXPECT_EQ(seen[0].code, 3);
    EXPECT_EQ(seen[1].outcome, TOVAD_EXEC_SIGNALED);
    EXPECT_EQ(seen[1].code, SIGTERM);
    EXPECT_EQ(seen[2].outcome, TOVAD_EXEC_EXITED);
    // A failed exec shows as an ordinary exit with code 127, not as an outcome of its own.
    EXPECT_EQ(seen[2].code, 127);
    for (const auto &s : seen) {
        // The floor is 1.6e15 microseconds, so start_usec must be a wall-clock count since the
        // epoch, not a monotonic one.
        EXPECT_GT(s.start, int64_t{1'600'000'000} * 1'000'000) << s.script;
        EXPECT_GE(s.duration, 0) << s.script;
    }

    // Builds the expected Finished text from the pid that the matching Invoking line gave.
    auto finished = [](const char *name, const std::string &tail) {
        return "Finished \"" + std::string(name) +
               "\" eid=42 pid=" + std::to_string(invoked_pid(name)) + " " + tail;
    };
    std::vector<fake_log::Line> expected = {
        {LOG_INFO, "Invoking \"all-exit\" eid=42 pid=" + std::to_string(invoked_pid("all-exit"))},
        {LOG_INFO, finished("all-exit", "exit=3")},
        {LOG_INFO, "Invoking \"all-term\" eid=42 pid=" + std::to_string(invoked_pid("all-term"))},
        {LOG_INFO,
         finished("all-term", "sig=" + std::to_string(SIGTERM) + "/" + strsignal(SIGTERM))},
        {LOG_INFO,
         "Invoking \"all-garbage\" eid=42 pid=" + std::to_string(invoked_pid("all-garbage"))},
        {LOG_INFO, finished("all-garbage", "exit=127")},
    };
    EXPECT_EQ(fake_log::lines(), expected);
    EXPECT_GT(invoked_pid("all-exit"), 0);
}

TEST_F(ExecTest, TheEventIdIsPrintedAsAnUnsigned64BitNumber)
{
    write_script(dir.file("all"), "exit 0");
    auto names = make_strings({"all"});
    auto env = make_strings({});
    // Event id UINT64_MAX with class c and subclass s; the script runs through the all prefix.
    ASSERT_EQ(tovad_exec_process(UINT64_MAX, "c", "s", dir.str().c_str(), names.get(), env.get(),
                                 null_fd),
              0);
    auto texts = fake_log::texts();
    ASSERT_EQ(texts.size(), 2u);
    // The full unsigned value must appear; a signed format would print -1.
    EXPECT_NE(texts[0].find(" eid=18446744073709551615 "), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find(" eid=18446744073709551615 "), std::string::npos) << texts[1];
}

// The path is "<dir>/<name>": grow the folder with 200-character components
// until a name of legal length brings the path to `total` characters.
std::string folder_for_path_length(const std::string &base, std::size_t total, std::string &name)
{
    std::string folder = base;
    // Each loop adds a 201-character component while the room left for the name exceeds 250, which
    // keeps every component under the 255-byte name limit. With a 30-character base and a total of
    // 4095, 19 components give a 3849-character folder and a 245-character name.
    while (total - folder.size() - 1 > 250) {
        folder += "/" + std::string(200, 'd');
        // An existing folder is reused; any other mkdir failure returns an empty folder, which the
        // caller asserts against.
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return {};
    }
    // The all- prefix keeps the name selectable with no class; the n's fill it to the exact
    // length.
    name = "all-" + std::string(total - folder.size() - 1 - 4, 'n');
    return folder;
}

TEST_F(ExecTest, APathOf4095CharactersRunsAndOneOf4096IsRefused)
{
    std::string name;
    std::string folder = folder_for_path_length(dir.str(), 4095, name);
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(folder.size() + 1 + name.size(), 4095u);
    write_script(folder + "/" + name, "exit 5");
    // One more character makes the path 4096 long, which no longer fits PATH_MAX together with its
    // terminating NUL.
    std::string longer = name + "x";

    auto names = make_strings({longer, name});
    auto env = make_strings({});
    ASSERT_EQ(
        tovad_exec_process(9, nullptr, nullptr, folder.c_str(), names.get(), env.get(), null_fd),
        0);
    // The long name is refused before any child starts, as a Failed to fork warning with
    // ENAMETOOLONG; the next name still runs.
    std::vector<fake_log::Line> expected = {
        {LOG_WARNING, "Failed to fork \"" + longer + "\" for eid=9: " + strerror(ENAMETOOLONG)},
        {LOG_INFO, "Invoking \"" + name + "\" eid=9 pid=" + std::to_string(invoked_pid(name))},
        {LOG_INFO,
         "Finished \"" + name + "\" eid=9 pid=" + std::to_string(invoked_pid(name)) + " exit=5"},
    };
    EXPECT_EQ(fake_log::lines(), expected);
}

TEST_F(ExecTest, AChildThatCannotBeWaitedForIsAbandonedAndTheNextRuns)
{
    // With SIGCHLD ignored the kernel reaps children itself, so waitpid fails with ECHILD.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
    Names names = {"all-a", "all-b"};
    add_recording_scripts(names);
    int result = run(nullptr, nullptr, names);
    // The handler is restored before any assertion, so a failure cannot leave SIGCHLD ignored for
    // later tests.
    sigaction(SIGCHLD, &saved, nullptr);
    ASSERT_EQ(result, 0);

    EXPECT_EQ(ran(), names);
    std::vector<fake_log::Line> expected;
    for (const auto &name : names) {
        std::string pid = std::to_string(invoked_pid(name));
        expected.push_back({LOG_INFO, "Invoking \"" + name + "\" eid=42 pid=" + pid});
        // There is no Finished line: without a status the executor warns and moves on to the next
        // script.
        expected.push_back({LOG_WARNING, "Failed to wait for \"" + name + "\" eid=42 pid=" + pid});
    }
    EXPECT_EQ(fake_log::lines(), expected);
}

// Makes pidfd_open fail with ENOSYS in this process, as on a kernel before 5.3.
bool refuse_pidfd_open()
{
    // Loads the architecture and allows every call on anything but x86_64; otherwise it loads the
    // syscall number, answers pidfd_open with ENOSYS and allows all other calls.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // No-new-privs lets an unprivileged process install the filter; a real pidfd_open on our own
    // pid then confirms the refusal. On other architectures that call succeeds, so the result is
    // false.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
           syscall(SYS_pidfd_open, getpid(), 0) == -1 && errno == ENOSYS;
}

TEST_F(ExecTest, WithoutPidfdTheScriptsAreStillWaitedForQuietly)
{
    write_script(dir.file("all-ok"), "exit 0");
    write_script(dir.file("all-late"), "sleep 0.2; exit 4");
    // The filter cannot be lifted again, so it goes into a child of the test.
    pid_t tester = fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        if (!refuse_pidfd_open())
            _exit(77);
        fake_log::clear();
        // all-late sleeps so that the executor has to wait for a child that is still running.
        run(nullptr, nullptr, {"all-ok", "all-late"});
        auto pid = [](const char *name) { return std::to_string(invoked_pid(name)); };
        std::vector<fake_log::Line> expected = {
            {LOG_INFO, "Invoking \"all-ok\" eid=42 pid=" + pid("all-ok")},
            {LOG_INFO, "Finished \"all-ok\" eid=42 pid=" + pid("all-ok") + " exit=0"},
            {LOG_INFO, "Invoking \"all-late\" eid=42 pid=" + pid("all-late")},
            {LOG_INFO, "Finished \"all-late\" eid=42 pid=" + pid("all-late") + " exit=4"},
        };
        _exit(fake_log::lines() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "this machine refuses a seccomp filter, or has no pidfd_open to refuse";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the scripts' messages differ without pidfd";
}

// ---- trust --------------------------------------------------------------------

TEST_F(ExecTest, RunsOnlyTheCheckedFileAndNothingOnceStopping)
{
    Names names = {"all-ok", "all-link", "all-gw", "all-fifo", "all-missing", "all-vetoed",
                   "all-foreign"};
    // all-link, all-fifo and all-missing get no script: they are a symbolic link to all-ok, a
    // FIFO, and a name with no file.
    add_recording_scripts({"all-ok", "all-gw", "all-vetoed", "all-foreign"});
    ASSERT_EQ(symlink(dir.file("all-ok").c_str(), dir.file("all-link").c_str()), 0);
    // Mode 0775 makes the script group-writable, so it is refused although it is otherwise fine.
    ASSERT_EQ(chmod(dir.file("all-gw").c_str(), 0775), 0);
    ASSERT_EQ(mkfifo(dir.file("all-fifo").c_str(), 0755), 0);
    // Without root the file cannot be given away; then it is simply one more of ours.
    bool root = geteuid() == 0;
    if (root) {
        // Uid and gid 65534 make the file belong to another user.
        ASSERT_EQ(chown(dir.file("all-foreign").c_str(), 65534, 65534), 0);
    }

    struct Seen {
        std::string script;
        tovad_exec_outcome_t outcome;
        std::string reason;
    };
    std::vector<Seen> seen;
    tovad_exec_set_observer(
        [](const tovad_exec_result_t *r, void *context) {
            static_cast<std::vector<Seen> *>(context)->push_back(
                {r->script, r->outcome, r->reason != nullptr ? r->reason : ""});
        },
        &seen);
    // The host's own word comes last, after the executor's checks.
    tovad_exec_set_trust(
        -1,
        [](const char *script, const struct stat *st, void *) -> const char * {
            // Returns a reason to refuse, or nullptr to accept; it receives the script's stat,
            // which is checked here to be a regular file.
            return std::string_view(script) == "all-vetoed" && S_ISREG(st->st_mode) ? "vetoed"
                                                                                     : nullptr;
        },
        nullptr);
    ASSERT_EQ(run(nullptr, nullptr, names), 0);
    // Only all-ok passes every check, plus all-foreign when the test cannot chown it.
    EXPECT_EQ(ran(), root ? Names{"all-ok"} : (Names{"all-ok", "all-foreign"}));
    std::vector<std::string> reasons;
    for (const auto &s : seen)
        reasons.push_back(s.script + ": " + s.reason);
    // One report per name in list order; an accepted script has an empty reason.
    std::vector<std::string> expected = {
        "all-ok: ",
        "all-link: a symbolic link",
        "all-gw: writable by group or others",
        "all-fifo: not a regular file",
        std::string("all-missing: ") + strerror(ENOENT),
        "all-vetoed: vetoed",
    };
    if (root)
        expected.push_back("all-foreign: owned by uid 65534, not by the daemon's uid 0");
    else
        expected.push_back("all-foreign: ");
    EXPECT_EQ(reasons, expected);
    // Entries 1 to 5 are the refusals common to root and non-root; entry 6 depends on root.
    for (std::size_t i = 1; i < 6; ++i)
        EXPECT_EQ(seen[i].outcome, TOVAD_EXEC_REFUSED) << seen[i].script;
    auto lines = fake_log::lines();
    // Every refusal, the host's veto included, is also a Refusing warning: five, or six with the
    // foreign owner.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const fake_log::Line &l) {
                                return l.priority == LOG_WARNING && l.text.starts_with("Refusing ");
                            }),
              root ? 6 : 5);

    // A directory that others may write is trusted with nothing.
    fake_log::clear();
    // With a group-writable folder, all-ok is refused with the folder as the reason; mode 0700,
    // the one mkdtemp gave, is restored before asserting.
    ASSERT_EQ(chmod(dir.str().c_str(), 0775), 0);
    run(nullptr, nullptr, {"all-ok"});
    ASSERT_EQ(chmod(dir.str().c_str(), 0700), 0);
    EXPECT_EQ(fake_log::texts(),
              Names{"Refusing \"all-ok\" eid=42: the script directory is writable by group or "
                    "others"});

    // Once the stop flag is up, no script starts.
    fake_log::clear();
    seen.clear();
    // The executor reads the flag through the pointer before it starts a script, and 1 means
    // stopping.
    volatile sig_atomic_t stopping = 1;
    tovad_exec_set_stop_flag(&stopping);
    run(nullptr, nullptr, {"all-ok"});
    // The stop flag, trust hook and observer persist across calls, so all three are reset before
    // the assertions and later tests get the defaults.
    tovad_exec_set_stop_flag(nullptr);
    tovad_exec_set_trust(-1, nullptr, nullptr);
    tovad_exec_set_observer(nullptr, nullptr);
    EXPECT_EQ(fake_log::lines(),
              (std::vector<fake_log::Line>{
                  {LOG_WARNING, "Not starting \"all-ok\" eid=42: the daemon is stopping"}}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].outcome, TOVAD_EXEC_NOT_STARTED);
    // Nothing new was appended: the order file is as the first run left it.
    EXPECT_EQ(ran(), root ? Names{"all-ok"} : (Names{"all-ok", "all-foreign"}));
}

// ---- arguments --------------------------------------------------------------

TEST_F(ExecTest, BadArgumentsReturnMinusOneRunNothingAndLogNothing)
{
    write_script(dir.file("all"), "echo ran >> \"$ORDER\"");
    auto names = make_strings({"all"});
    auto env = make_strings({"ORDER=" + dir.file("order")});
    std::string folder_text = dir.str();
    const char *folder = folder_text.c_str();

    // Each null pointer and each negative descriptor, INT32_MIN included, makes the call return
    // -1.
    EXPECT_EQ(tovad_exec_process(1, "c", "s", nullptr, names.get(), env.get(), null_fd), -1);
    EXPECT_EQ(tovad_exec_process(1, "c", "s", folder, nullptr, env.get(), null_fd), -1);
    EXPECT_EQ(tovad_exec_process(1, "c", "s", folder, names.get(), nullptr, null_fd), -1);
    EXPECT_EQ(tovad_exec_process(1, "c", "s", folder, names.get(), env.get(), -1), -1);
    EXPECT_EQ(tovad_exec_process(1, "c", "s", folder, names.get(), env.get(), INT32_MIN), -1);
    // These calls are rejected before any work, so there is no log line and no order file.
    EXPECT_TRUE(fake_log::lines().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("order")));

    // The same call with a valid descriptor does run it.
    EXPECT_EQ(tovad_exec_process(1, "c", "s", folder, names.get(), env.get(), null_fd), 0);
    // all runs through the all prefix; neither class c nor subclass s matches it.
    EXPECT_EQ(ran(), Names{"ran"});
}

}  // namespace
