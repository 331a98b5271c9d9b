/* tova_route.h: where an event goes, decided without a queue, a thread or a log line: the
 * class rewrites, the mapping of a disk removal to its pool and leaf, and the modules the
 * result reaches.  The agents post by it, the daemon journals what it decided, and tovactl
 * explains events with it. */
#ifndef TOVA_ROUTE_H
#define TOVA_ROUTE_H

#include <stdint.h>

#include "libtova.h"
#include "nvlist.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVA_AGENT_ROUTE_DIAGNOSIS 0x1
#define TOVA_AGENT_ROUTE_RETIRE 0x2
#define TOVA_AGENT_ROUTE_SLM 0x4

/* The class and subclass the event is queued under (cut as the queue cuts them), the guids of
 * a mapped disk removal, and the modules it reaches (no bit: dropped). */
typedef struct {
    char ad_class[64];
    char ad_subclass[32];
    int ad_mapped;
    uint64_t ad_pool_guid;
    uint64_t ad_vdev_guid;
    unsigned ad_routes;
} tova_agent_decision_t;

/* Decides for an event as a post would, looking the guids of a removal up in `pools`. */
void tova_agent_decide(libtova_handle_t *pools, const char *event_class, const char *subclass,
                       nvlist_handle payload, tova_agent_decision_t *out);

/* The modules that a queued class reaches (TOVA_AGENT_ROUTE_* bits). */
unsigned tova_route_modules(const char *queued_class);

/* What a mapped removal adds to its queued copy: "class", "pool_guid" and "vdev_guid" as
 * decided, and "time" (seconds, microseconds) of `time_us`.  0 or an errno value. */
int tova_route_rewrite(const tova_agent_decision_t *decision, int64_t time_us, nvlist_handle copy);

#ifdef __cplusplus
}
#endif

#endif
