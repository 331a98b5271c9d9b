// fake_log.cpp: records what the modules log instead of writing it anywhere.
#include "fake_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tovad_log.h"

namespace {
std::mutex g_lock;
std::vector<fake_log::Line> g_lines;
bool g_echo = false;

// Messages are formatted into a fixed 1024-byte buffer, so anything longer is cut to 1023
// characters.
void record(int priority, const char *format, va_list args)
{
    char buffer[1024];
    vsnprintf(buffer, sizeof buffer, format, args);
    // The echo is written while the lock is held, so echoed lines come out whole and in the same
    // order as g_lines. A thread that logs constantly therefore holds this lock most of the time.
    std::lock_guard guard(g_lock);
    if (g_echo)
        fprintf(stderr, "[log %d] %s\n", priority, buffer);
    g_lines.push_back({priority, buffer});
}
}  // namespace

namespace fake_log {
std::vector<Line> lines()
{
    std::lock_guard guard(g_lock);
    return g_lines;
}

std::vector<std::string> texts()
{
    std::vector<std::string> out;
    for (auto &line : lines())
        out.push_back(line.text);
    return out;
}

void clear()
{
    std::lock_guard guard(g_lock);
    g_lines.clear();
}

void set_echo(bool on)
{
    std::lock_guard guard(g_lock);
    g_echo = on;
}
}  // namespace fake_log

extern "C" {
// The open, close and wait calls are no-ops; only messages are recorded.
void tovad_log_init(const char *) {}
void tovad_log_fini(void) {}
void tovad_log_stderr_open(int) {}
void tovad_log_stderr_close(void) {}
void tovad_log_syslog_open(int) {}
void tovad_log_syslog_close(void) {}
void tovad_log_pipe_open(void) {}
void tovad_log_pipe_close_reads(void) {}
void tovad_log_pipe_close_writes(void) {}
void tovad_log_pipe_wait(void) {}

void tovad_log_msg(int priority, const char *format, ...)
{
    // A null format records nothing and does not touch the variable arguments.
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

// Death tests see the message on stderr and the exit status 1, as with the real log.
void tovad_log_die(const char *format, ...)
{
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        char buffer[1024];
        vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        fprintf(stderr, "%s\n", buffer);
    }
    // Exits with status 1 even when the format is null, in which case nothing is printed.
    exit(1);
}
}
