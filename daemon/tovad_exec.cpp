// tovad_exec.cpp: runs the event scripts of one event as supervised children.
//
// Everything happens on the caller's thread: one script at a time, forked,
// polled for about ten seconds and killed if it is still running.  The daemon
// has other threads, so the child does only async-signal-safe work between
// fork and exec: the environment block and the path are built beforehand.
#include "tovad_exec.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include <string_view>

#include "host/tovad_file.h"
#include "host/tovad_strings.h"
#include "tovad_log.h"

namespace
{

constexpr int exec_path_size = 4096;
constexpr int exec_max_polls = 1000;
constexpr timespec exec_poll_pause{0, 10'000'000};
constexpr mode_t exec_umask = 022;
constexpr int exec_failed_status = 127;

struct free_deleter {
    void operator()(void *block) const { std::free(block); }
};
using env_block_ptr = std::unique_ptr<char *[], free_deleter>;

// An empty environment for the scripts when the block cannot be allocated.
char *exec_empty_env[] = {nullptr};

tovad_exec_observer_t exec_observer = nullptr;
void *exec_observer_context = nullptr;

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

bool _tovad_exec_matches(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix))
        return false;
    // The byte after the prefix may be anything a file name holds; isalpha
    // takes it only as an unsigned char (or EOF).
    unsigned char next = name.size() > prefix.size() ? name[prefix.size()] : '\0';
    return std::isalpha(next) == 0;
}

// The names a script may begin with to run for the event, in the order they are tried.
void _tovad_exec_prefixes(const char *event_class, const char *subclass, const char *(&prefixes)[4])
{
    int prefix_count = 0;
    if (event_class != nullptr)
        prefixes[prefix_count++] = event_class;
    if (subclass != nullptr)
        prefixes[prefix_count++] = subclass;
    prefixes[prefix_count++] = "all";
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
[[noreturn]] void _tovad_exec_child(const char *path, const char *script_name, char **env,
                                    int event_fd)
{
    umask(exec_umask);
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
    tovad_file_close_from(4);
    execle(path, script_name, static_cast<char *>(nullptr), env);
    _exit(exec_failed_status);
}

void _tovad_exec_fork_child(unsigned long long eid, const char *script_dir, const char *script_name,
                            char **env, int event_fd)
{
    exec_run run(eid, script_name);
    char path[exec_path_size];
    int length = std::snprintf(path, sizeof path, "%s/%s", script_dir, script_name);
    if (length < 0 || length >= exec_path_size) {
        tovad_log_msg(LOG_WARNING, "Failed to fork \"%s\" for eid=%llu: %s", script_name, eid,
                      strerror(ENAMETOOLONG));
        run.end(TOVAD_EXEC_NOT_STARTED, ENAMETOOLONG, strerror(ENAMETOOLONG));
        return;
    }

    pid_t pid = fork();
    if (pid < 0) {
        tovad_log_msg(LOG_WARNING, "Failed to fork \"%s\" for eid=%llu: %s", script_name, eid,
                      strerror(errno));
        run.end(TOVAD_EXEC_NOT_STARTED, errno, strerror(errno));
        return;
    }
    if (pid == 0)
        _tovad_exec_child(path, script_name, env, event_fd);

    run.result.pid = pid;
    tovad_log_msg(LOG_INFO, "Invoking \"%s\" eid=%llu pid=%d", script_name, eid,
                  static_cast<int>(pid));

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
            nanosleep(&exec_poll_pause, nullptr);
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
        kill(pid, SIGKILL);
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
    if (script_name == nullptr)
        return 0;
    const char *prefixes[4] = {};
    _tovad_exec_prefixes(event_class, subclass, prefixes);
    int runs = 0;
    for (const char **prefix = prefixes; *prefix != nullptr; ++prefix)
        runs += _tovad_exec_matches(script_name, *prefix) ? 1 : 0;
    return runs;
}

extern "C" int tovad_exec_process(uint64_t eid, const char *event_class, const char *subclass,
                                  const char *script_dir, tovad_strings_t *script_names,
                                  tovad_strings_t *env_strings, int event_fd)
{
    if (script_dir == nullptr || script_names == nullptr || env_strings == nullptr || event_fd < 0)
        return -1;

    const char *prefixes[4] = {};
    _tovad_exec_prefixes(event_class, subclass, prefixes);

    env_block_ptr block = _tovad_exec_env_build(env_strings);
    char **env = block ? block.get() : exec_empty_env;

    for (const char *name = tovad_strings_first(script_names); name != nullptr;
         name = tovad_strings_next(script_names)) {
        for (const char **prefix = prefixes; *prefix != nullptr; ++prefix) {
            if (_tovad_exec_matches(name, *prefix))
                _tovad_exec_fork_child(eid, script_dir, name, env, event_fd);
        }
    }
    return 0;
}
