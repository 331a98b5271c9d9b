/* tovad_exec.h: runs the event scripts of one event as supervised children. */
#ifndef TOVAD_EXEC_H
#define TOVAD_EXEC_H

#include <stdint.h>

#include "host/tovad_strings.h"

#ifdef __cplusplus
extern "C" {
#endif

int tovad_exec_process(uint64_t eid, const char *event_class, const char *subclass,
                       const char *script_dir, tovad_strings_t *script_names,
                       tovad_strings_t *env_strings, int event_fd);

#ifdef __cplusplus
}
#endif

#endif
