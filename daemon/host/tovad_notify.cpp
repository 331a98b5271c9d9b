// tovad_notify.cpp: what systemd's Type=notify expects from the daemon, through libsystemd.
//
// Only the main thread calls these.  The status line is rate-limited because
// each message wakes the service manager: a burst of events costs one message
// a second, and the last count of a burst is sent once its second is over
// (the event loop's poll wakes for it through tovad_notify_timeout_ms).
#include "tovad_notify.h"

#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

namespace {

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connects standard error to.
bool stderr_is_journal()
{
    static int known = -1;
    if (known >= 0)
        return known != 0;
    known = 0;
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    unsigned long long dev = 0, ino = 0;
    if (stream != nullptr && std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
        ::fstat(2, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
        known = 1;
    return known != 0;
}

}  // namespace

int tovad_notify_journal(int priority, const char *message_id, const char *pool,
                         const char *devid, uint64_t vdev_guid, uint64_t eid, const char *message)
{
    if (!stderr_is_journal() || message == nullptr)
        return 0;
    std::vector<std::string> fields = {
        std::string("MESSAGE=") + message,
        "PRIORITY=" + std::to_string(priority),
        "SYSLOG_IDENTIFIER=tovad",
        "SYSLOG_FACILITY=" + std::to_string(LOG_DAEMON >> 3),
    };
    if (message_id != nullptr && message_id[0] != '\0')
        fields.push_back(std::string("MESSAGE_ID=") + message_id);
    if (pool != nullptr && pool[0] != '\0')
        fields.push_back(std::string("TOVA_POOL=") + pool);
    if (devid != nullptr && devid[0] != '\0')
        fields.push_back(std::string("TOVA_DEVID=") + devid);
    if (vdev_guid != 0)
        fields.push_back("TOVA_VDEV_GUID=" + std::to_string(vdev_guid));
    if (eid != 0)
        fields.push_back("TOVA_EID=" + std::to_string(eid));
    // Through iovecs: a value may hold any byte, and none is a format.
    std::vector<iovec> iov;
    for (auto &f : fields)
        iov.push_back({f.data(), f.size()});
    return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) == 0 ? 1 : 0;
}
