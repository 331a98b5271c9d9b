// log_test.cpp: the daemon log's sinks, formatting rule, fatal exit and daemonize pipe.
//
// Syslog is observed by defining openlog/syslog/closelog in this binary: they take the place
// of libc's for the log module linked in here. Standard error is redirected to a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <syslog.h>
#include <vector>

#include "tovad_log.h"

namespace {

// One entry per intercepted syslog call, holding the priority, the raw format, the text vsnprintf
// built from it and the size of standard error at that moment, so tests can check both content and
// ordering against the stderr sink.
struct syslog_record {
    int priority;
    std::string format;
    std::string text;
    // Holds -1 when standard error is not a regular file, as stderr_size reports.
    long stderr_bytes_before;  // how much standard error held when syslog was called
};

struct openlog_call {
    const char *ident;
    int option;
    int facility;
};

// The interposed functions below fill these, and LogTest::SetUp clears them; g_openlog keeps ident
// as the pointer passed in, which lets the identity test compare addresses.
std::vector<syslog_record> g_syslog;
std::vector<openlog_call> g_openlog;
int g_closelog = 0;

// Gives the byte size of whatever standard error points at, which means something only while a
// stderr_capture has redirected it to a regular temporary file; otherwise it returns -1.
long stderr_size()
{
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

void record_syslog(int priority, const char *format, va_list args)
{
    // 4096 bytes leave room for the longest message the log passes (1023 characters), so vsnprintf
    // never cuts a recorded text here.
    char text[4096];
    vsnprintf(text, sizeof text, format, args);
    g_syslog.push_back({priority, format, text, stderr_size()});
}

}  // namespace

extern "C" {
// Because these three are defined in this binary, the log module's calls land here instead of
// reaching the system logger.
void openlog(const char *ident, int option, int facility)
{
    g_openlog.push_back({ident, option, facility});
}

void closelog(void) { g_closelog++; }

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    record_syslog(priority, format, args);
    va_end(args);
}

// Fortified builds route syslog here.
void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    record_syslog(priority, format, args);
    va_end(args);
}
}

namespace {

// Sends standard error to a temporary file for the capture's lifetime.
class stderr_capture {
public:
    // Flushing first keeps output buffered for the real standard error out of the file; dup keeps
    // the original descriptor so the destructor can put it back.
    stderr_capture()
    {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    // Order matters here: flush pending output into the file, restore descriptor 2, and only then
    // close the temporary file it pointed at.
    ~stderr_capture()
    {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        fclose(file_);
    }
    // After dup2, descriptor 2 shares the file offset with file_, so a plain read would move that
    // offset and later log writes would land mid-file; pread reads at an explicit position and
    // leaves the offset alone.
    std::string text()
    {
        fflush(stderr);
        std::string out;
        char chunk[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(fileno(file_), chunk, sizeof chunk, at)) > 0) {
            out.append(chunk, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

private:
    FILE *file_;
    int saved_;
};

// Each test starts from a freshly initialised log with empty interposition records and ends with
// tovad_log_fini closing whatever sinks it opened.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tovad_log_init("/usr/sbin/tovad");
        // The records are cleared after tovad_log_init so they hold only what the test body
        // causes.
        g_syslog.clear();
        g_openlog.clear();
        g_closelog = 0;
    }
    void TearDown() override { tovad_log_fini(); }
};

TEST_F(LogTest, MessagesUpTo1023CharactersPassWholeLongerOnesAreCut)
{
    stderr_capture err;
    tovad_log_stderr_open(LOG_INFO);
    tovad_log_syslog_open(LOG_DAEMON);

    // The limit, traced: 1023 characters pass unchanged. At 1024, as in the second call,
    // everything from the 1023rd character on is replaced by a single '+', giving 1022 'b' then
    // '+'. The third call formats 2046 characters and is cut the same way; the fourth, at 1022, is
    // untouched.
    const std::string fits(1023, 'a');
    const std::string one_over = std::string(1022, 'b') + "c";
    tovad_log_msg(LOG_INFO, "%s", fits.c_str());
    tovad_log_msg(LOG_INFO, "%sd", one_over.c_str());  // 1024 characters
    tovad_log_msg(LOG_INFO, "%s%s", fits.c_str(), fits.c_str());
    tovad_log_msg(LOG_INFO, "%s", std::string(1022, 'e').c_str());

    const std::string cut_b = std::string(1022, 'b') + "+";
    const std::string cut_a = std::string(1022, 'a') + "+";
    ASSERT_EQ(g_syslog.size(), 4u);
    EXPECT_EQ(g_syslog[0].text, fits);
    EXPECT_EQ(g_syslog[1].text, cut_b);
    EXPECT_EQ(g_syslog[2].text, cut_a);
    EXPECT_EQ(g_syslog[3].text, std::string(1022, 'e'));
    // Standard error receives the same text as syslog plus one newline per message.
    EXPECT_EQ(err.text(), fits + "\n" + cut_b + "\n" + cut_a + "\n" + std::string(1022, 'e') + "\n");
}

TEST_F(LogTest, StderrHonoursTheThresholdWhileSyslogTakesEveryPriority)
{
    stderr_capture err;
    // Stderr prints a message only when its priority number is at most the threshold. LOG_WARNING
    // therefore admits LOG_ERR (3) and LOG_WARNING (4) but not LOG_INFO (6) or LOG_DEBUG (7),
    // while syslog receives all four.
    tovad_log_stderr_open(LOG_WARNING);
    tovad_log_syslog_open(LOG_LOCAL0);
    tovad_log_msg(LOG_ERR, "err %d", 3);
    tovad_log_msg(LOG_WARNING, "warning %d", 4);
    tovad_log_msg(LOG_INFO, "info %d", 6);
    tovad_log_msg(LOG_DEBUG, "debug %d", 7);

    EXPECT_EQ(err.text(), "err 3\nwarning 4\n");
    ASSERT_EQ(g_syslog.size(), 4u);
    const int priorities[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(g_syslog[i].priority, priorities[i]);
        // The module passes its formatted text as the argument of a literal "%s", so the recorded
        // format is always that literal.
        EXPECT_EQ(g_syslog[i].format, "%s") << "the text must never be used as a format";
    }
    EXPECT_EQ(g_syslog[2].text, "info 6") << "no newline is added for syslog";
}

TEST_F(LogTest, SyslogIsWrittenBeforeStderr)
{
    stderr_capture err;
    tovad_log_stderr_open(LOG_INFO);
    tovad_log_syslog_open(LOG_DAEMON);
    tovad_log_msg(LOG_INFO, "first");
    tovad_log_msg(LOG_INFO, "second");
    ASSERT_EQ(g_syslog.size(), 2u);
    // stderr_bytes_before is 0 for the first message and 6 ("first\n") for the second, so each
    // syslog call happened before that message's stderr write.
    EXPECT_EQ(g_syslog[0].stderr_bytes_before, 0);
    EXPECT_EQ(g_syslog[1].stderr_bytes_before, static_cast<long>(strlen("first\n")));
    EXPECT_EQ(err.text(), "first\nsecond\n");
}

TEST_F(LogTest, TheTextIsNeverReadAsAFormatAndEndsAtItsFirstNul)
{
    stderr_capture err;
    tovad_log_stderr_open(LOG_INFO);
    tovad_log_syslog_open(LOG_DAEMON);
    // Percent sequences inside an argument reach both sinks verbatim. In the second call %c
    // inserts a NUL, and "here" is lost because the text is handled as a C string.
    tovad_log_msg(LOG_INFO, "%s", "100%d %s %n");
    tovad_log_msg(LOG_INFO, "cut%chere", 0);
    ASSERT_EQ(g_syslog.size(), 2u);
    EXPECT_EQ(g_syslog[0].text, "100%d %s %n");
    EXPECT_EQ(g_syslog[1].text, "cut");
    EXPECT_EQ(err.text(), std::string("100%d %s %n\ncut\n"));
}

TEST_F(LogTest, ThresholdIsASignedComparisonAndReopeningReplacesIt)
{
    stderr_capture err;
    // LOG_EMERG is 0, so this threshold admits only emergencies. A threshold of -1 admits nothing,
    // since priorities are compared as signed integers.
    tovad_log_stderr_open(LOG_EMERG);
    tovad_log_msg(LOG_EMERG, "emerg");
    tovad_log_msg(LOG_ALERT, "alert");
    tovad_log_stderr_open(-1);
    tovad_log_msg(LOG_EMERG, "hidden");
    // A second close of an already closed sink is tolerated, and a message sent while the sink is
    // closed is dropped; reopening sets the new threshold.
    tovad_log_stderr_close();
    tovad_log_stderr_close();
    tovad_log_msg(LOG_EMERG, "closed");
    tovad_log_stderr_open(LOG_DEBUG);
    tovad_log_msg(LOG_DEBUG, "debug");
    EXPECT_EQ(err.text(), "emerg\ndebug\n");
    EXPECT_TRUE(g_syslog.empty()) << "syslog was never opened";
}

TEST_F(LogTest, NullFormatWritesNothingAndErrnoSurvives)
{
    stderr_capture err;
    tovad_log_stderr_open(LOG_DEBUG);
    tovad_log_syslog_open(LOG_DAEMON);
    // A null format is dropped without reaching either sink, which is why syslog records only one
    // message.
    tovad_log_msg(LOG_ERR, nullptr);
    errno = ENOSPC;
    tovad_log_msg(LOG_ERR, "failed: %s", strerror(errno));
    // The strerror argument is evaluated before the call; this check shows that logging leaves
    // errno as it found it.
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(err.text(), "failed: No space left on device\n");
    EXPECT_EQ(g_syslog.size(), 1u);
}

TEST_F(LogTest, ClosingSinksStopsOutputAndClosesSyslogOnce)
{
    stderr_capture err;
    tovad_log_stderr_open(LOG_INFO);
    tovad_log_syslog_open(LOG_DAEMON);
    // Closing syslog twice calls closelog only once. Later, tovad_log_fini closes the reopened
    // syslog but does nothing when both sinks are already closed.
    tovad_log_syslog_close();
    tovad_log_syslog_close();
    EXPECT_EQ(g_closelog, 1);
    tovad_log_msg(LOG_INFO, "stderr only");
    EXPECT_TRUE(g_syslog.empty());

    tovad_log_syslog_open(LOG_DAEMON);
    tovad_log_fini();
    EXPECT_EQ(g_closelog, 2);
    tovad_log_fini();
    EXPECT_EQ(g_closelog, 2) << "fini with both sinks closed must not call closelog";
    // After fini no sink is open, so this message goes nowhere.
    tovad_log_msg(LOG_ERR, "nowhere");
    EXPECT_EQ(err.text(), "stderr only\n");
    EXPECT_TRUE(g_syslog.empty());
}

TEST_F(LogTest, IdentityIsTheBaseNameOfThePathAndIsBorrowed)
{
    // Each path's identity is the part after its last slash, so a path ending in a slash yields an
    // empty identity.
    struct {
        const char *path;
        const char *ident;
    } cases[] = {
        {"/usr/sbin/daemon", "daemon"},
        {"tovad", "tovad"},
        {"/var/run/", ""},
        {"/", ""},
        {"a/b", "b"},
    };
    for (const auto &c : cases) {
        g_openlog.clear();
        tovad_log_init(c.path);
        tovad_log_syslog_open(LOG_LOCAL3);
        ASSERT_EQ(g_openlog.size(), 1u) << c.path;
        EXPECT_STREQ(g_openlog[0].ident, c.ident) << c.path;
        // ident never lies before the path's start, which shows openlog gets a pointer into the
        // caller's string; the path must therefore outlive the open syslog sink.
        EXPECT_GE(g_openlog[0].ident, c.path) << "the identity must point into the path";
        EXPECT_EQ(g_openlog[0].option, LOG_PID | LOG_NDELAY);
        // With the usual syslog.h values, LOG_PID | LOG_NDELAY is 9; this line pins the number as
        // well as the flags.
        EXPECT_EQ(g_openlog[0].option, 9);
        EXPECT_EQ(g_openlog[0].facility, LOG_LOCAL3);
        tovad_log_syslog_close();
    }
    g_openlog.clear();
    // A null path passes a null identity through to openlog.
    tovad_log_init(nullptr);
    tovad_log_syslog_open(LOG_DAEMON);
    tovad_log_syslog_open(LOG_USER);  // a second open opens again
    ASSERT_EQ(g_openlog.size(), 2u);
    EXPECT_EQ(g_openlog[0].ident, nullptr);
    EXPECT_EQ(g_openlog[1].facility, LOG_USER);
}

// ---- fatal exit ----

using LogDeathTest = LogTest;

// EXPECT_EXIT runs the statement in a child and matches its standard error against the regex.
// tovad_log_die logs at LOG_ERR, so a LOG_EMERG threshold suppresses the text, yet the exit status
// is still 1.
TEST_F(LogDeathTest, DieLogsAtErrAndExitsWithStatusOne)
{
    tovad_log_stderr_open(LOG_ERR);
    EXPECT_EXIT(tovad_log_die("cannot go on: %d", 42), ::testing::ExitedWithCode(1),
                "^cannot go on: 42\n$");
    tovad_log_stderr_open(LOG_EMERG);
    EXPECT_EXIT(tovad_log_die("below threshold"), ::testing::ExitedWithCode(1), "^$");
}

TEST_F(LogDeathTest, DieWithNullFormatExitsNormallyWithoutWriting)
{
    // A LOG_DEBUG threshold would admit any message, yet only the atexit marker appears, so a null
    // format writes nothing before exiting.
    tovad_log_stderr_open(LOG_DEBUG);
    // A normal exit runs atexit handlers: the marker proves it.
    EXPECT_EXIT(
        {
            atexit([] { fputs("atexit ran", stderr); });
            tovad_log_die(nullptr);
        },
        ::testing::ExitedWithCode(1), "^atexit ran$");
}

TEST_F(LogDeathTest, DieReachesSyslogAtErr)
{
    tovad_log_syslog_open(LOG_DAEMON);
    // The child reports what its interposed syslog saw on its way out.
    EXPECT_EXIT(
        {
            atexit([] {
                // The child's records vanish with it, so this handler, run by the exit inside
                // tovad_log_die, prints them for the regex to match; 3 is LOG_ERR.
                for (const auto &r : g_syslog)
                    fprintf(stderr, "[%d %s]", r.priority, r.text.c_str());
            });
            tovad_log_die("fatal %s", "thing");
        },
        ::testing::ExitedWithCode(1), "^\\[3 fatal thing\\]$");
}

// ---- daemonize pipe ----

// The ends that the next pipe() will get: the two lowest free descriptors. Called in the
// process (or death-test child) that opens the pipe, right before it does.
void next_pipe_fds(int fds[2])
{
    // This relies on POSIX giving each new descriptor the lowest free number, so closing both ends
    // frees those numbers for the module's pipe; -1 marks a failed probe.
    fds[0] = fds[1] = -1;
    if (pipe(fds) == 0) {
        close(fds[0]);
        close(fds[1]);
    }
}

// The SIGUSR1 handler counts into this, so it is volatile sig_atomic_t.
volatile sig_atomic_t g_signals = 0;

TEST_F(LogTest, PipeWaitEndsOnlyWhenTheOtherSideClosesDespiteBytesAndSignals)
{
    int status_pipe[2];
    // status_pipe is the test's own channel from the child, separate from the module's daemonize
    // pipe.
    ASSERT_EQ(pipe(status_pipe), 0);
    int fds[2];
    next_pipe_fds(fds);
    tovad_log_pipe_open();
    // This confirms the probe predicted the module's descriptors, so fds[1] is the module's write
    // end that the child writes into.
    ASSERT_EQ(fcntl(fds[1], F_GETFL) & O_ACCMODE, O_WRONLY) << "write end not where expected";

    struct sigaction action {};
    action.sa_handler = [](int) { g_signals = g_signals + 1; };
    action.sa_flags = 0;  // no SA_RESTART: the read really is interrupted
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    g_signals = 0;

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(status_pipe[0]);
        // The child only writes, so it drops the read end. It then sends bytes and signals while
        // keeping the write end open, and the parent's wait must outlast all of them.
        tovad_log_pipe_close_reads();
        const timespec pause{0, 20 * 1000 * 1000};
        for (int i = 0; i < 3; i++) {
            if (write(fds[1], "alive", 5) != 5)
                _exit(2);
            kill(getppid(), SIGUSR1);
            nanosleep(&pause, nullptr);
        }
        // Written before the close: the parent must find it once its wait has ended.
        if (write(status_pipe[1], "R", 1) != 1)
            _exit(3);
        // The parent's wait should end only here, when the last open write end closes.
        tovad_log_pipe_close_writes();
        nanosleep(&pause, nullptr);
        _exit(0);
    }
    close(status_pipe[1]);
    // The parent must close its own write end; otherwise its copy keeps the pipe open and the wait
    // never sees end-of-file.
    tovad_log_pipe_close_writes();
    tovad_log_pipe_wait();

    char ready = 0;
    // The read is non-blocking so that a missing 'R' fails the expectation instead of hanging the
    // test.
    fcntl(status_pipe[0], F_SETFL, O_NONBLOCK);
    EXPECT_EQ(read(status_pipe[0], &ready, 1), 1) << "wait returned before the child closed";
    EXPECT_EQ(ready, 'R');
    // At least one SIGUSR1 arrived without SA_RESTART, so the wait survived an interrupted read.
    EXPECT_GE(g_signals, 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(status_pipe[0]);
    // This restores the previous handler so later tests see the earlier SIGUSR1 behaviour.
    sigaction(SIGUSR1, &old, nullptr);

    // The wait leaves the read end open: closing it now must succeed, and a fresh pipe can
    // be made once both ends are closed.
    tovad_log_pipe_close_reads();
    tovad_log_pipe_open();
    tovad_log_pipe_close_reads();
    tovad_log_pipe_close_writes();
}

TEST_F(LogTest, PipeWaitEndsWhenTheChildExitsWithoutClosing)
{
    tovad_log_pipe_open();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit closes all of the child's descriptors, which ends the parent's wait just as an
    // explicit close would.
    if (child == 0)
        _exit(0);
    tovad_log_pipe_close_writes();
    tovad_log_pipe_wait();
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    tovad_log_pipe_close_reads();
}

TEST_F(LogTest, MisuseMessageCarriesTheDyingProcessId)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child logs into the pipe. Closing reads with no pipe open is misuse: it is reported
        // at LOG_ERR with the child's own PID, and the child exits with status 1 before reaching
        // _exit(0).
        dup2(out[1], STDERR_FILENO);
        tovad_log_stderr_open(LOG_ERR);
        tovad_log_pipe_close_reads();
        _exit(0);
    }
    // The parent drops its write end so that the read loop sees end-of-file once the child exits.
    close(out[1]);
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(text, "Invalid use of tovad_log_pipe_close_reads in PID " + std::to_string(child) + "\n");
}

TEST_F(LogDeathTest, EveryPipeMisuseDies)
{
    tovad_log_stderr_open(LOG_ERR);
    // Each misuse runs in its own death-test child, so the module's pipe state in the test process
    // stays untouched; the regex requires only some decimal PID.
    const char *pid = "PID [0-9]+\n$";
    EXPECT_EXIT(tovad_log_pipe_close_reads(), ::testing::ExitedWithCode(1),
                std::string("^Invalid use of tovad_log_pipe_close_reads in ") + pid);
    EXPECT_EXIT(tovad_log_pipe_close_writes(), ::testing::ExitedWithCode(1),
                std::string("^Invalid use of tovad_log_pipe_close_writes in ") + pid);
    EXPECT_EXIT(tovad_log_pipe_wait(), ::testing::ExitedWithCode(1),
                std::string("^Invalid use of tovad_log_pipe_wait in ") + pid);
    // Opening again before both ends are closed is misuse.
    EXPECT_EXIT(
        {
            tovad_log_pipe_open();
            tovad_log_pipe_open();
        },
        ::testing::ExitedWithCode(1), std::string("^Invalid use of tovad_log_pipe_open in ") + pid);
    // With one end closed the pipe is still not reusable.
    EXPECT_EXIT(
        {
            tovad_log_pipe_open();
            tovad_log_pipe_close_reads();
            tovad_log_pipe_open();
        },
        ::testing::ExitedWithCode(1), std::string("^Invalid use of tovad_log_pipe_open in ") + pid);
    EXPECT_EXIT(
        {
            tovad_log_pipe_open();
            tovad_log_pipe_close_reads();
            tovad_log_pipe_close_reads();
        },
        ::testing::ExitedWithCode(1),
        std::string("^Invalid use of tovad_log_pipe_close_reads in ") + pid);
    // Closing the same end twice is misuse, and so is waiting after the read end is gone.
    EXPECT_EXIT(
        {
            tovad_log_pipe_open();
            tovad_log_pipe_close_writes();
            tovad_log_pipe_close_writes();
        },
        ::testing::ExitedWithCode(1),
        std::string("^Invalid use of tovad_log_pipe_close_writes in ") + pid);
    EXPECT_EXIT(
        {
            tovad_log_pipe_open();
            tovad_log_pipe_close_reads();
            tovad_log_pipe_wait();
        },
        ::testing::ExitedWithCode(1), std::string("^Invalid use of tovad_log_pipe_wait in ") + pid);
}

TEST_F(LogDeathTest, FailedSystemCallsDieWithTheirReason)
{
    tovad_log_stderr_open(LOG_ERR);
    // The message ends with the errno text, here EBADF's, after a colon.
    const char *tail = "PID [0-9]+: Bad file descriptor\n$";
    int fds[2];
    // Each end is closed behind the module's back, so its own call fails with EBADF.
    EXPECT_EXIT(
        {
            next_pipe_fds(fds);
            tovad_log_pipe_open();
            close(fds[0]);
            tovad_log_pipe_close_reads();
        },
        ::testing::ExitedWithCode(1),
        std::string("^Failed to close reads on daemonize pipe in ") + tail);
    EXPECT_EXIT(
        {
            next_pipe_fds(fds);
            tovad_log_pipe_open();
            close(fds[1]);
            tovad_log_pipe_close_writes();
        },
        ::testing::ExitedWithCode(1),
        std::string("^Failed to close writes on daemonize pipe in ") + tail);
    EXPECT_EXIT(
        {
            next_pipe_fds(fds);
            tovad_log_pipe_open();
            close(fds[0]);
            tovad_log_pipe_wait();
        },
        ::testing::ExitedWithCode(1),
        std::string("^Failed to read from daemonize pipe in ") + tail);
    // A soft descriptor limit of 0 makes pipe fail with EMFILE. saved is static so that the
    // captureless atexit lambda can reach it.
    EXPECT_EXIT(
        {
            static rlimit saved;
            getrlimit(RLIMIT_NOFILE, &saved);
            const rlimit none = (rlimit{0, saved.rlim_max});
            setrlimit(RLIMIT_NOFILE, &none);
            // Sanitizer runtimes need descriptors on the way out.
            atexit([] { setrlimit(RLIMIT_NOFILE, &saved); });
            tovad_log_pipe_open();
        },
        ::testing::ExitedWithCode(1),
        "^Failed to create daemonize pipe in PID [0-9]+: Too many open files\n$");
}

}  // namespace
