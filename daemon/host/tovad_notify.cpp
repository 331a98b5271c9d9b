// tovad_notify.cpp: what systemd's Type=notify expects from the daemon, through libsystemd.
//
// Only the main thread calls these.  The status line is rate-limited because
// each message wakes the service manager: a burst of events costs one message
// a second, and the last count of a burst is sent once its second is over
// (the event loop's poll wakes for it through tovad_notify_timeout_ms).
#include "tovad_notify.h"

#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tovad_log.h"

namespace {

constexpr int64_t kStatusIntervalUs = 1'000'000;

int g_enabled = -1;  // -1 until the environment has been read
bool g_warned = false;
int64_t g_last_status_us = 0;  // when the last status line went out
std::string g_sent, g_pending;

bool enabled()
{
    if (g_enabled < 0)
        g_enabled = std::getenv("NOTIFY_SOCKET") != nullptr;
    return g_enabled != 0;
}

int64_t monotonic_us()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::string status_line(size_t pools, size_t scripts, uint64_t events)
{
    char line[128];
    std::snprintf(line, sizeof line, "%zu pools, %zu scripts, %" PRIu64 " events handled", pools,
                  scripts, events);
    return line;
}

void send(const std::string &message)
{
    int rc = sd_notify(0, message.c_str());
    // A manager that stopped listening is worth one warning, not one per event.
    if (rc < 0 && !g_warned) {
        g_warned = true;
        tovad_log_msg(LOG_WARNING, "tovad: sd_notify to %s: %s; further failures are not reported",
                      std::getenv("NOTIFY_SOCKET"), std::strerror(-rc));
    }
}

// Sends `fields` followed by the status line, and remembers the line as sent.
void send_with_status(const char *fields, std::string line)
{
    send(fields + ("STATUS=" + line));
    g_sent = std::move(line);
    g_pending.clear();
    g_last_status_us = monotonic_us();
}

}  // namespace

extern "C" void tovad_notify_ready(size_t pools, size_t scripts, uint64_t events)
{
    if (!enabled())
        return;
    send_with_status("READY=1\n", status_line(pools, scripts, events));
}

extern "C" void tovad_notify_reloading(void)
{
    if (!enabled())
        return;
    send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic_us()) +
         "\nSTATUS=reloading scripts and pools");
}

extern "C" void tovad_notify_status(size_t pools, size_t scripts, uint64_t events)
{
    if (!enabled())
        return;
    std::string line = status_line(pools, scripts, events);
    if (line == g_sent) {
        g_pending.clear();
        return;
    }
    if (monotonic_us() - g_last_status_us >= kStatusIntervalUs)
        send_with_status("", std::move(line));
    else
        g_pending = std::move(line);
}

extern "C" int tovad_notify_timeout_ms(void)
{
    if (g_pending.empty())
        return -1;
    int64_t left = g_last_status_us + kStatusIntervalUs - monotonic_us();
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

extern "C" void tovad_notify_stopping(void)
{
    if (!enabled())
        return;
    g_pending.clear();
    send("STOPPING=1\nSTATUS=stopping");
}
