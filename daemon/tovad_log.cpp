// tovad_log.cpp: the daemon's single log context (stderr and syslog sinks) and daemonize pipe.
//
// No lock anywhere: each message is formatted into the caller's own stack buffer and reaches
// each sink in one locked libc call, so concurrent callers never interleave within a line.
// The context itself is changed only while no worker thread is logging (start-up and
// shut-down), which is why plain stores suffice.
#include "tovad_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace {

struct tovad_log_state {
    unsigned stderr_enabled : 1;
    unsigned syslog_enabled : 1;
    const char *ident;
    int32_t stderr_threshold;
    int32_t daemonize_fds[2];
};

tovad_log_state _ctx;

constexpr size_t kMessageSize = 1024;

// Keeps errno across a log call, so a caller can log and then still report errno.
struct errno_saver {
    int saved = errno;
    ~errno_saver() { errno = saved; }
};

void _tovad_log_aux(int priority, const char *format, va_list args)
{
    const bool to_syslog = _ctx.syslog_enabled;
    const bool to_stderr = _ctx.stderr_enabled && priority <= _ctx.stderr_threshold;
    // Nothing would take the message: formatting it would change nothing observable.
    if (!to_syslog && !to_stderr)
        return;

    // One byte beyond the message limit, so the stderr line can carry its newline in the
    // same buffer and reach the stream in one write.
    char buffer[kMessageSize + 1];
    int count = vsnprintf(buffer, kMessageSize, format, args);
    if (count < 0) {
        // The formatter failed; what it left in the buffer is undefined, so show only the
        // truncation mark rather than stale stack bytes.
        buffer[0] = '+';
        buffer[1] = '\0';
        count = 1;
    } else if (static_cast<unsigned>(count) > kMessageSize - 1) {
        buffer[kMessageSize - 2] = '+';
        buffer[kMessageSize - 1] = '\0';
        count = kMessageSize - 1;
    }

    if (to_syslog)
        syslog(priority, "%s", buffer);
    if (to_stderr) {
        // Same bytes as fprintf(stderr, "%s\n", buffer) in one call, without parsing a format
        // (stderr is unbuffered: text and newline written apart would be two system calls).
        // A %c of 0 ends the text early, as it would for "%s".
        size_t length = strnlen(buffer, static_cast<size_t>(count));
        buffer[length] = '\n';
        fwrite(buffer, 1, length + 1, stderr);
    }
}

}  // namespace

extern "C" {

void tovad_log_init(const char *path)
{
    if (path == nullptr) {
        _ctx.ident = nullptr;
    } else {
        const char *slash = std::strrchr(path, '/');
        _ctx.ident = slash != nullptr ? slash + 1 : path;
    }
    _ctx.daemonize_fds[0] = -1;
    _ctx.daemonize_fds[1] = -1;
}

void tovad_log_fini(void)
{
    tovad_log_stderr_close();
    tovad_log_syslog_close();
}

void tovad_log_stderr_open(int priority)
{
    _ctx.stderr_enabled = 1;
    _ctx.stderr_threshold = priority;
}

void tovad_log_stderr_close(void) { _ctx.stderr_enabled = 0; }

void tovad_log_syslog_open(int facility)
{
    _ctx.syslog_enabled = 1;
    openlog(_ctx.ident, LOG_PID | LOG_NDELAY, facility);
}

void tovad_log_syslog_close(void)
{
    if (_ctx.syslog_enabled) {
        _ctx.syslog_enabled = 0;
        closelog();
    }
}

void tovad_log_msg(int priority, const char *format, ...)
{
    if (format == nullptr)
        return;
    errno_saver keep;
    va_list args;
    va_start(args, format);
    _tovad_log_aux(priority, format, args);
    va_end(args);
}

void tovad_log_die(const char *format, ...)
{
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        _tovad_log_aux(LOG_ERR, format, args);
        va_end(args);
    }
    exit(1);
}

void tovad_log_pipe_open(void)
{
    if (_ctx.daemonize_fds[0] != -1 || _ctx.daemonize_fds[1] != -1)
        tovad_log_die("Invalid use of tovad_log_pipe_open in PID %d", (int)getpid());
    if (pipe(_ctx.daemonize_fds) < 0)
        tovad_log_die("Failed to create daemonize pipe in PID %d: %s", (int)getpid(),
                      strerror(errno));
}

void tovad_log_pipe_close_reads(void)
{
    if (_ctx.daemonize_fds[0] < 0)
        tovad_log_die("Invalid use of tovad_log_pipe_close_reads in PID %d", (int)getpid());
    if (close(_ctx.daemonize_fds[0]) < 0)
        tovad_log_die("Failed to close reads on daemonize pipe in PID %d: %s", (int)getpid(),
                      strerror(errno));
    _ctx.daemonize_fds[0] = -1;
}

void tovad_log_pipe_close_writes(void)
{
    if (_ctx.daemonize_fds[1] < 0)
        tovad_log_die("Invalid use of tovad_log_pipe_close_writes in PID %d", (int)getpid());
    if (close(_ctx.daemonize_fds[1]) < 0)
        tovad_log_die("Failed to close writes on daemonize pipe in PID %d: %s", (int)getpid(),
                      strerror(errno));
    _ctx.daemonize_fds[1] = -1;
}

void tovad_log_pipe_wait(void)
{
    if (_ctx.daemonize_fds[0] < 0)
        tovad_log_die("Invalid use of tovad_log_pipe_wait in PID %d", (int)getpid());
    // Bytes from the other side are only a sign of life; the wait ends at end-of-file, when
    // no process holds the write end any more.
    for (;;) {
        char byte;
        ssize_t n = read(_ctx.daemonize_fds[0], &byte, 1);
        if (n == 0)
            return;
        if (n < 0 && errno != EINTR)
            tovad_log_die("Failed to read from daemonize pipe in PID %d: %s", (int)getpid(),
                          strerror(errno));
    }
}

}  // extern "C"
