/* tova_slm.h: what the host and tests may read of the device-event (SLM) module. */
#ifndef TOVA_SLM_H
#define TOVA_SLM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Events delivered since the process started, and how many of them named a
 * device that a pool configuration knows. */
uint64_t tova_slm_event_count(void);
uint64_t tova_slm_known_count(void);

#ifdef __cplusplus
}
#endif

#endif
