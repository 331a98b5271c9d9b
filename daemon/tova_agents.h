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

#define TOVA_AGENT_ROUTE_DIAGNOSIS 0x1
#define TOVA_AGENT_ROUTE_RETIRE 0x2
#define TOVA_AGENT_ROUTE_SLM 0x4

/* Where a post of this event would go: the class and subclass it would be queued under, the
 * guids of a mapped disk removal (looked up in `pools`), and the modules it would reach
 * (no bit: dropped).  Queues and logs nothing. */
typedef struct {
    char ad_class[64];
    char ad_subclass[32];
    int ad_mapped;
    uint64_t ad_pool_guid;
    uint64_t ad_vdev_guid;
    unsigned ad_routes;
} tova_agent_decision_t;

void tova_agent_decide(libtova_handle_t *pools, const char *event_class, const char *subclass,
                       nvlist_handle payload, tova_agent_decision_t *out);

#ifdef __cplusplus
}
#endif

#endif
