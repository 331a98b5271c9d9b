/* tova_agents.h: the agent event queue, its consumer thread, and event posting. */
#ifndef TOVA_AGENTS_H
#define TOVA_AGENTS_H

#include <pthread.h>
#include <stdint.h>

#include "libtova.h"
#include "nvlist.h"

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

#ifdef __cplusplus
}
#endif

#endif
