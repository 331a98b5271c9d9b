/* tova_agents.h: the agent event queue, its consumer thread, and event posting. */
#ifndef TOVA_AGENTS_H
#define TOVA_AGENTS_H

#include <pthread.h>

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

#ifdef __cplusplus
}
#endif

#endif
