/* tovad_handoff.h: disk events from the monitor thread to the main thread, which runs their
 * scripts; a bounded queue that the monitor never waits on. */
#ifndef TOVAD_HANDOFF_H
#define TOVAD_HANDOFF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tova_agents.h"
#include "tovad_event_parse.h"

namespace tovad
{

inline constexpr size_t kHandoffCapacity = 4096;

struct HandoffEvent {
    std::string event_class;
    std::string subclass;
    unique_nvlist payload;
    int64_t time_us = 0; /* when the monitor handed it over */
    /* The route the monitor's post took (the agents have the event already). */
    tova_agent_decision_t decision{};
};

/* Makes the queue; returns the descriptor (non-blocking, close-on-exec) that becomes readable
 * when events wait, or -1 with errno set. */
int handoff_init(size_t capacity = kHandoffCapacity);
void handoff_fini();

/* The monitor's listener (tovad_disk_event_set_listener): copies the event in, or, when the
 * queue is full, counts it as missed and logs the first miss of each burst. */
extern "C" void handoff_post(const char *event_class, const char *subclass, nvlist_handle payload);

/* Moves every waiting event into `out` in arrival order; returns how many were missed since
 * the last call. */
uint64_t handoff_take(std::vector<HandoffEvent> &out);

}  // namespace tovad

#endif
