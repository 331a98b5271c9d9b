// tovad_handoff.cpp: the bounded queue from the disk-event monitor thread to the main thread.
//
// g_lock guards the queue and the miss count and is held only for a push or a swap.  The
// monitor copies its payload before taking it, and a full queue costs it one counter
// increment, so it never waits for a script.  An eventfd tells the main loop's poll that
// events wait; the main thread empties it before swapping the queue out, so a post made
// after the swap always leaves the descriptor readable.
#include "tovad_handoff.h"

#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "tovad_log.h"
#include "tovad_util.h"

namespace tovad
{

namespace
{

std::mutex g_lock;
std::vector<HandoffEvent> g_queue;
size_t g_capacity = 0;
uint64_t g_missed = 0;
bool g_in_burst = false;  // a miss was logged and the queue has not been emptied since
int g_event_fd = -1;

}  // namespace

int handoff_init(size_t capacity)
{
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return -1;
    std::lock_guard lock(g_lock);
    g_queue.clear();
    g_capacity = capacity;
    g_missed = 0;
    g_in_burst = false;
    g_event_fd = fd;
    return fd;
}

void handoff_fini()
{
    std::lock_guard lock(g_lock);
    g_queue.clear();
    if (g_event_fd >= 0)
        ::close(g_event_fd);
    g_event_fd = -1;
}

extern "C" void handoff_post(const char *event_class, const char *subclass, nvlist_handle payload)
{
    HandoffEvent event;
    event.event_class = event_class != nullptr ? event_class : "";
    event.subclass = subclass != nullptr ? subclass : "";
    event.time_us = realtime_us();
    // The listener runs on the monitor's thread right after its post: what the agents took.
    if (tova_agent_last_decision(&event.decision) != 0)
        tova_agent_decide(g_tova_hdl, event_class, subclass, payload, &event.decision);
    nvlist_handle copy = nullptr;
    bool copied = nvlist_dup(payload, &copy, 0) == 0;
    event.payload.reset(copy);

    bool first_miss = false;
    int fd = -1;
    {
        std::lock_guard lock(g_lock);
        if (g_event_fd < 0)
            return;
        if (!copied || g_queue.size() >= g_capacity) {
            g_missed++;
            first_miss = !g_in_burst;
            g_in_burst = true;
        } else {
            g_queue.push_back(std::move(event));
        }
        fd = g_event_fd;
    }
    if (first_miss)
        tovad_log_msg(LOG_WARNING,
                      "tovad: %zu disk events wait for their scripts; scripts are skipped for "
                      "further disk events until the daemon catches up (the agents still get them)",
                      g_capacity);
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

uint64_t handoff_take(std::vector<HandoffEvent> &out)
{
    out.clear();
    std::lock_guard lock(g_lock);
    if (g_event_fd < 0)
        return 0;
    uint64_t count = 0;
    (void)!::read(g_event_fd, &count, sizeof count);
    out.swap(g_queue);
    uint64_t missed = g_missed;
    g_missed = 0;
    g_in_burst = false;
    return missed;
}

}  // namespace tovad
