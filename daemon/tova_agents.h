/* tova_agents.h: the agent event queue, its consumer thread, and event posting. */
#ifndef TOVA_AGENTS_H
#define TOVA_AGENTS_H

#include <pthread.h>
#include <stdint.h>

#include "libtova.h"
#include "nvlist.h"
#include "tova_route.h"

#ifdef __cplusplus
extern "C" {
#endif

extern libtova_handle_t *g_tova_hdl;
extern pthread_t g_agents_tid;

void tova_agent_init(libtova_handle_t *handle);
void tova_agent_fini(void);
void tova_agent_post_event(const char *event_class, const char *subclass, nvlist_handle payload);
/* Posts refused because the dispatcher was not running (before tova_agent_init or once
 * tova_agent_fini has begun); each is dropped with a warning. */
uint64_t tova_agent_refused_count(void);

/* Queues an event whose route is decided already (tova_agent_decide), so that what the
 * agents take is what the caller recorded: a mapped removal is rewritten as decided.  The
 * payload stays the caller's. */
void tova_agent_post_routed(const tova_agent_decision_t *decision, nvlist_handle payload);

/* Called on the consumer thread after each event has been routed, in queue order, with the
 * class it was queued under and its payload (lent for the call): what the host must learn in
 * the order the modules saw it (a device that came back after its removal).  Set while the
 * consumer does not run; null removes it. */
typedef void (*tova_agent_observer_t)(const char *event_class, nvlist_handle payload,
                                      void *context);
void tova_agent_set_observer(tova_agent_observer_t observer, void *context);

/* The decision of this thread's last tova_agent_post_event, for a listener that runs right
 * after the post on the same thread (the disk-event monitor's); 0, or -1 when this thread has
 * posted nothing. */
int tova_agent_last_decision(tova_agent_decision_t *out);

#ifdef __cplusplus
}
#endif

#endif
