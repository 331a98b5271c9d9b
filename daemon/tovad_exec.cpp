// tovad_exec.cpp: runs the event scripts of one event as supervised children.
//
// Everything happens on the caller's thread: one script at a time, forked,
// polled for about ten seconds and killed if it is still running.  The daemon
// has other threads, so the child does only async-signal-safe work between
// fork and exec: the environment block and the path are built beforehand.
//
// The daemon runs as root, so what runs must be exactly the file that was
// checked: each script is opened (never through a symbolic link) relative to
// the directory the host checked, its owner and mode are checked on that
// descriptor, and the child executes the descriptor itself.  Each script leads
// a process group of its own, so that killing a hung one takes its children.
//
// Between two checks of a running script the executor waits on the child's
// pidfd, which ends the pause as soon as the child ends; where the kernel has
// no pidfd_open, the pause is a plain 10 ms sleep.  The pidfd only says that
// the child ended: its status is still taken by the executor's own waitpid.
#include "tovad_exec.h"

#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>
#include <string_view>
#include <utility>

#include "tova_fd.h"
#include "tovad_file.h"
#include "tovad_log.h"
#include "tovad_select.h"
#include "tovad_strings.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace
{

constexpr int exec_path_size = 4096;
constexpr int exec_max_polls = 1000;
constexpr timespec exec_poll_pause{0, 10'000'000};
constexpr int exec_poll_pause_ms = 10;
constexpr mode_t exec_umask = 022;
constexpr int exec_failed_status = 127;
// Where the child holds the script's own descriptor for execveat.
constexpr int exec_script_fd = 4;

struct free_deleter {
    void operator()(void *block) const { std::free(block); }
};
using env_block_ptr = std::unique_ptr<char *[], free_deleter>;

// An empty environment for the scripts when the block cannot be allocated.
char *exec_empty_env[] = {nullptr};

tovad_exec_observer_t exec_observer = nullptr;
void *exec_observer_context = nullptr;

// Per thread: the host runs the scripts of different devices on several threads at once,
// each with the directory scan its event was queued under.  The observer is set once, before
// those threads start.
thread_local int exec_trusted_dir = -1;
thread_local tovad_exec_check_t exec_check = nullptr;
thread_local void *exec_check_context = nullptr;
thread_local const volatile sig_atomic_t *exec_stop = nullptr;

bool _tovad_exec_stopping()
{
    // Written by a signal handler or by another thread: read as an atomic, which a
    // volatile sig_atomic_t read is not.
    return exec_stop != nullptr &&
           __atomic_load_n(exec_stop, __ATOMIC_RELAXED) != 0;
}


// The directory the scripts of one call are opened in, opened and checked at
// the first match: an event that picks no script costs no system call.
struct exec_dir {
    const char *path;
    int fd = -1;
    tova::unique_fd owned;
    bool ready = false;
    char why[160] = {};

    explicit exec_dir(const char *script_dir) : path(script_dir) {}

    // NULL when scripts may be opened in it, else why not.
    const char *prepare()
    {
        if (ready)
            return why[0] != '\0' ? why : nullptr;
        ready = true;
        fd = exec_trusted_dir;
        if (fd < 0) {
            owned.reset(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            fd = owned.get();
        }
        struct stat st {
        };
        if (fd < 0 || fstat(fd, &st) != 0) {
            std::snprintf(why, sizeof why, "cannot open the script directory: %s", strerror(errno));
            return why;
        }
        // Checked again here, as the directory may have changed since the host's scan.
        uid_t self = geteuid();
        if (st.st_uid != 0 && st.st_uid != self)
            std::snprintf(why, sizeof why,
                          "the script directory is owned by uid %u, not by root or uid %u",
                          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(self));
        else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            std::snprintf(why, sizeof why, "the script directory is writable by group or others");
        return why[0] != '\0' ? why : nullptr;
    }
};

int64_t _tovad_exec_now_usec(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// What the observer is told about one script; the start is taken just before the fork.
struct exec_run {
    tovad_exec_result_t result{};
    int64_t start_mono = 0;

    exec_run(unsigned long long eid, const char *script_name)
    {
        result.eid = eid;
        result.script = script_name;
        result.start_usec = _tovad_exec_now_usec(CLOCK_REALTIME);
        start_mono = _tovad_exec_now_usec(CLOCK_MONOTONIC);
    }

    void end(tovad_exec_outcome_t outcome, int code = 0, const char *reason = nullptr)
    {
        if (exec_observer == nullptr)
            return;
        result.outcome = outcome;
        result.code = code;
        result.reason = reason;
        result.duration_usec = _tovad_exec_now_usec(CLOCK_MONOTONIC) - start_mono;
        exec_observer(&result, exec_observer_context);
    }

    void ended_with(int status)
    {
        if (WIFEXITED(status))
            end(TOVAD_EXEC_EXITED, WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            end(TOVAD_EXEC_SIGNALED, WTERMSIG(status));
        else
            end(TOVAD_EXEC_LOST, status);
    }
};

// One zero-filled allocation: count + 1 pointers, then the entries back to
// back, each pointer aimed at its copy.  Two walks of the list: sizes, copies.
env_block_ptr _tovad_exec_env_build(tovad_strings_t *env_strings)
{
    int count = tovad_strings_count(env_strings);
    if (count < 0)
        count = 0;
    std::size_t size = (static_cast<std::size_t>(count) + 1) * sizeof(char *);
    for (const char *entry = tovad_strings_first(env_strings); entry != nullptr;
         entry = tovad_strings_next(env_strings))
        size += std::strlen(entry) + 1;

    env_block_ptr block(static_cast<char **>(std::calloc(1, size)));
    if (!block)
        return block;
    char **vector = block.get();
    char *copy = reinterpret_cast<char *>(vector + count + 1);
    int i = 0;
    // The walk is bounded by count as well: the pointer array has no room for more.
    for (const char *entry = tovad_strings_first(env_strings); entry != nullptr && i < count;
         entry = tovad_strings_next(env_strings), ++i) {
        std::size_t length = std::strlen(entry) + 1;
        vector[i] = copy;
        std::memcpy(copy, entry, length);
        copy += length;
    }
    return block;
}

void _tovad_exec_report(const char *script_name, unsigned long long eid, pid_t pid, int status)
{
    int low = status & 0x7f;
    if (low == 0)
        tovad_log_msg(LOG_INFO, "Finished \"%s\" eid=%llu pid=%d exit=%d", script_name, eid,
                      static_cast<int>(pid), (status >> 8) & 0xff);
    else if (low != 0x7f)
        tovad_log_msg(LOG_INFO, "Finished \"%s\" eid=%llu pid=%d sig=%d/%s", script_name, eid,
                      static_cast<int>(pid), low, strsignal(low));
    else
        tovad_log_msg(LOG_INFO, "Finished \"%s\" eid=%llu pid=%d status=0x%X", script_name, eid,
                      static_cast<int>(pid), static_cast<unsigned>(status));
}

// Between fork and exec: only system calls, no allocation, no logging.
[[noreturn]] void _tovad_exec_child(int script_fd, bool interpreted, const char *script_name,
                                    char **env, int event_fd)
{
    // Its own process group, so that a kill of the hung script reaches what it started.
    setpgid(0, 0);
    // The child shares the daemon's memory until it execs (see _tovad_exec_spawn): a handler of
    // the daemon's must not run in it.  Each handled signal goes back to its default here, in
    // the child's own copy of the dispositions, while all are still blocked; and the daemon
    // ignores SIGPIPE, which an exec would keep ignored.
    struct sigaction dfl {
    };
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < _NSIG; sig++) {
        struct sigaction now {
        };
        if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &now) == 0 &&
            (now.sa_handler != SIG_DFL || sig == SIGPIPE) &&
            (now.sa_handler != SIG_IGN || sig == SIGPIPE))
            sigaction(sig, &dfl, nullptr);
    }
    // The thread that forked may block the daemon's signals; a blocked mask survives exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    umask(exec_umask);
    // The script's descriptor goes to 4 at the end; keep it clear of 0 to 4 until then.
    if (script_fd <= exec_script_fd)
        script_fd = fcntl(script_fd, F_DUPFD_CLOEXEC, exec_script_fd + 1);
    if (script_fd < 0)
        _exit(exec_failed_status);
    // The event descriptor may itself be 0, 1 or 2, which /dev/null is about
    // to take over; move it out of the way first.
    if (event_fd < 3) {
        int moved = fcntl(event_fd, F_DUPFD, 3);
        if (moved >= 0)
            event_fd = moved;
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    if (event_fd == 3)
        fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep a close-on-exec flag
    else
        dup2(event_fd, 3);
    // An interpreter reads a "#!" script as /dev/fd/4, so that one must stay open.
    dup3(script_fd, exec_script_fd, interpreted ? 0 : O_CLOEXEC);
    tovad_file_close_from(exec_script_fd + 1);
    char *argv[] = {const_cast<char *>(script_name), nullptr};
    execveat(exec_script_fd, "", argv, env, AT_EMPTY_PATH);
    // A "#!" script that could not be read beforehand fails with ENOENT while
    // its descriptor is close-on-exec.
    if (errno == ENOENT) {
        fcntl(exec_script_fd, F_SETFD, 0);
        execveat(exec_script_fd, "", argv, env, AT_EMPTY_PATH);
    }
    _exit(exec_failed_status);
}

struct exec_child_args {
    int script_fd;
    bool interpreted;
    const char *script_name;
    char **env;
    int event_fd;
};

int _tovad_exec_child_entry(void *data)
{
    const auto &a = *static_cast<const exec_child_args *>(data);
    _tovad_exec_child(a.script_fd, a.interpreted, a.script_name, a.env, a.event_fd);
}

// Starts the child as posix_spawn does: it shares the daemon's memory (CLONE_VM) on a stack of
// its own, and this thread waits (CLONE_VFORK) until it has exec'd or exited.  No page table is
// copied, which in a daemon with several threads and a journal is most of what a fork costs.
// The child writes nothing but its own stack and its descriptors: _tovad_exec_child does only
// system calls, and errno, which it shares with this thread, is kept across the call.
pid_t _tovad_exec_spawn(exec_child_args &args)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' run-time keeps state a child sharing this memory would write: there the
    // child is a plain fork, which costs more and behaves the same.
    pid_t pid = fork();
    if (pid == 0)
        _tovad_exec_child_entry(&args);
    return pid;
#else
    constexpr size_t stack_size = 64 * 1024;
    // One stack per thread that starts scripts, kept for its next ones.
    static thread_local std::vector<char> stack;
    if (stack.empty()) {
        try {
            stack.resize(stack_size);
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return -1;
        }
    }
    // The stack grows down from its end, aligned as the ABI wants.
    auto top = reinterpret_cast<uintptr_t>(stack.data() + stack.size()) & ~uintptr_t{15};
    // Every signal stays blocked until the child has put its dispositions back to default: a
    // handler of the daemon's run in the child would write the daemon's memory.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int saved = errno;
    pid_t pid = clone(_tovad_exec_child_entry, reinterpret_cast<void *>(top),
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    int clone_errno = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = pid > 0 ? saved : clone_errno;  // the child's calls wrote this thread's errno
    return pid;
#endif
}

// Waits at most one pause, less when the child ends first.  An interrupted
// wait ends the pause early, as an interrupted nanosleep always has.
void _tovad_exec_pause(int pidfd)
{
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        if (poll(&ended, 1, exec_poll_pause_ms) >= 0 || errno == EINTR)
            return;
    }
    nanosleep(&exec_poll_pause, nullptr);
}

// Opens the script and checks the very file that will run; -1 and `why` when it may not.
// Whether the checked file `fd` of `script_name` starts with "#!"; false when
// it cannot be read, which the child's retry after ENOENT then covers.
bool _tovad_exec_interpreted(const exec_dir &dir, const char *script_name, int fd)
{
    // The O_PATH descriptor cannot be read: open the name again and make sure
    // it is the same file.  Only a regular file gets here, so the open has no
    // side effect and does not block.
    tova::unique_fd readable(
        openat(dir.fd, script_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat checked {
    }, opened{};
    char head[2] = {};
    return readable.get() >= 0 && fstat(fd, &checked) == 0 && fstat(readable.get(), &opened) == 0 &&
           checked.st_dev == opened.st_dev && checked.st_ino == opened.st_ino &&
           pread(readable.get(), head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

int _tovad_exec_open_checked(exec_dir &dir, const char *script_name, char (&why)[160], int &error)
{
    error = 0;
    if (const char *reason = dir.prepare()) {
        std::snprintf(why, sizeof why, "%s", reason);
        return -1;
    }
    // O_PATH: no read permission is needed, and a FIFO does not block the open.
    tova::unique_fd fd(openat(dir.fd, script_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {
    };
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        error = errno;
        std::snprintf(why, sizeof why, "%s", strerror(error));
        return -1;
    }
    uid_t self = geteuid();
    const char *check = nullptr;
    if (S_ISLNK(st.st_mode))
        std::snprintf(why, sizeof why, "a symbolic link");
    else if (!S_ISREG(st.st_mode))
        std::snprintf(why, sizeof why, "not a regular file");
    else if (st.st_uid != self)
        std::snprintf(why, sizeof why, "owned by uid %u, not by the daemon's uid %u",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(self));
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        std::snprintf(why, sizeof why, "writable by group or others");
    else if (exec_check != nullptr &&
             (check = exec_check(script_name, &st, exec_check_context)) != nullptr)
        std::snprintf(why, sizeof why, "%s", check);
    else
        return fd.release();
    return -1;
}

void _tovad_exec_fork_child(unsigned long long eid, exec_dir &dir, const char *script_name,
                            char **env, int event_fd)
{
    exec_run run(eid, script_name);
    char path[exec_path_size];
    int length = std::snprintf(path, sizeof path, "%s/%s", dir.path, script_name);
    if (length < 0 || length >= exec_path_size) {
        tovad_log_msg(LOG_WARNING, "Failed to fork \"%s\" for eid=%llu: %s", script_name, eid,
                      strerror(ENAMETOOLONG));
        run.end(TOVAD_EXEC_NOT_STARTED, ENAMETOOLONG, strerror(ENAMETOOLONG));
        return;
    }
    if (_tovad_exec_stopping()) {
        constexpr const char *stopping = "the daemon is stopping";
        tovad_log_msg(LOG_WARNING, "Not starting \"%s\" eid=%llu: %s", script_name, eid, stopping);
        run.end(TOVAD_EXEC_NOT_STARTED, 0, stopping);
        return;
    }
    char why[160];
    int error = 0;
    tova::unique_fd script(_tovad_exec_open_checked(dir, script_name, why, error));
    if (script.get() < 0) {
        tovad_log_msg(LOG_WARNING, "Refusing \"%s\" eid=%llu: %s", script_name, eid, why);
        run.end(TOVAD_EXEC_REFUSED, error, why);
        return;
    }

    exec_child_args args{script.get(), _tovad_exec_interpreted(dir, script_name, script.get()),
                         script_name, env, event_fd};
    pid_t pid = _tovad_exec_spawn(args);
    if (pid < 0) {
        tovad_log_msg(LOG_WARNING, "Failed to fork \"%s\" for eid=%llu: %s", script_name, eid,
                      strerror(errno));
        run.end(TOVAD_EXEC_NOT_STARTED, errno, strerror(errno));
        return;
    }
    // The child did the same before this thread went on: the group exists before any kill.
    setpgid(pid, pid);
    script.reset();

    run.result.pid = pid;
    tovad_log_msg(LOG_INFO, "Invoking \"%s\" eid=%llu pid=%d", script_name, eid,
                  static_cast<int>(pid));

    // Taken before the first check: the child is not reaped until our waitpid
    // sees it, so the pidfd cannot name another process.
    tova::unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    bool running = false;
    for (int poll = 0; poll < exec_max_polls; ++poll) {
        int status = 0;
        pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            _tovad_exec_report(script_name, eid, pid, status);
            run.ended_with(status);
            return;
        }
        if (waited == 0) {
            running = true;
            _tovad_exec_pause(pidfd.get());
            continue;
        }
        if (errno == EINTR) {
            running = false;
            continue;
        }
        int error = errno;
        tovad_log_msg(LOG_WARNING, "Failed to wait for \"%s\" eid=%llu pid=%d", script_name, eid,
                      static_cast<int>(pid));
        run.end(TOVAD_EXEC_LOST, error, strerror(error));
        return;
    }
    // A last poll that was interrupted says nothing about the child, so it
    // is left alone rather than killed on a guess.
    if (running) {
        tovad_log_msg(LOG_WARNING, "Killing hung \"%s\" pid=%d", script_name,
                      static_cast<int>(pid));
        kill(-pid, SIGKILL);
        run.end(TOVAD_EXEC_KILLED, SIGKILL);
        return;
    }
    run.end(TOVAD_EXEC_LOST, EINTR, strerror(EINTR));
}

}  // namespace

extern "C" void tovad_exec_set_observer(tovad_exec_observer_t observer, void *context)
{
    exec_observer = observer;
    exec_observer_context = context;
}

extern "C" int tovad_exec_selects(const char *event_class, const char *subclass,
                                  const char *script_name)
{
    return script_name != nullptr ? tovad_select::count(event_class, subclass, script_name) : 0;
}

extern "C" void tovad_exec_set_trust(int dir_fd, tovad_exec_check_t check, void *context)
{
    exec_trusted_dir = dir_fd;
    exec_check = check;
    exec_check_context = context;
}

extern "C" void tovad_exec_set_stop_flag(const volatile sig_atomic_t *flag)
{
    exec_stop = flag;
}

extern "C" int tovad_exec_process(uint64_t eid, const char *event_class, const char *subclass,
                                  const char *script_dir, tovad_strings_t *script_names,
                                  tovad_strings_t *env_strings, int event_fd)
{
    if (script_dir == nullptr || script_names == nullptr || env_strings == nullptr || event_fd < 0)
        return -1;

    const char *prefixes[4] = {};
    tovad_select::prefixes(event_class, subclass, prefixes);

    env_block_ptr block = _tovad_exec_env_build(env_strings);
    char **env = block ? block.get() : exec_empty_env;
    exec_dir dir(script_dir);

    for (const char *name = tovad_strings_first(script_names); name != nullptr;
         name = tovad_strings_next(script_names)) {
        for (const char **prefix = prefixes; *prefix != nullptr; ++prefix) {
            if (tovad_select::matches(name, *prefix))
                _tovad_exec_fork_child(eid, dir, name, env, event_fd);
        }
    }
    return 0;
}
