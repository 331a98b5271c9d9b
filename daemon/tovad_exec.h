/* tovad_exec.h: runs the event scripts of one event as supervised children. */
#ifndef TOVAD_EXEC_H
#define TOVAD_EXEC_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include "tovad_strings.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How one script of an event ended, as told to the observer. */
typedef enum {
    TOVAD_EXEC_EXITED,      /* code: exit status */
    TOVAD_EXEC_SIGNALED,    /* code: signal number */
    TOVAD_EXEC_KILLED,      /* still running after the last check: killed as hung */
    TOVAD_EXEC_LOST,        /* the wait failed, or its last check was interrupted */
    TOVAD_EXEC_REFUSED,     /* reason: why the file was not trusted */
    TOVAD_EXEC_NOT_STARTED, /* reason: why it could not be started */
} tovad_exec_outcome_t;

typedef struct {
    uint64_t eid;
    const char *script;
    pid_t pid;              /* 0 when no child was made */
    int64_t start_usec;     /* wall clock, microseconds since the epoch */
    int64_t duration_usec;
    tovad_exec_outcome_t outcome;
    int code;
    const char *reason;     /* NULL unless refused or not started */
} tovad_exec_result_t;

typedef void (*tovad_exec_observer_t)(const tovad_exec_result_t *result, void *context);

/* One observer at a time, called on the executor's thread after each script
 * of each event; NULL removes it.  The result's strings live for the call only. */
void tovad_exec_set_observer(tovad_exec_observer_t observer, void *context);

/* How many times tovad_exec_process would run the script of that name for the event. */
int tovad_exec_selects(const char *event_class, const char *subclass, const char *script_name);

struct stat;

/* The host's word on one script, asked after the executor has opened it and
 * found a regular file of the daemon's user that neither group nor others may
 * write: NULL lets it run, any other text says why not (and must live until
 * the next call). */
typedef const char *(*tovad_exec_check_t)(const char *script, const struct stat *st,
                                          void *context);

/* The script directory as the host last checked it: scripts are opened
 * relative to dir_fd (borrowed, kept open by the host until it sets another;
 * -1 opens script_dir by its path on each call) and run only if `check`, when
 * given, allows them. */
void tovad_exec_set_trust(int dir_fd, tovad_exec_check_t check, void *context);

/* Once *flag is non-zero (a signal handler or another thread may set it), no
 * further script starts; a script already running keeps the rest of its time.
 * NULL: never.
 *
 * The trust and the stop flag are the calling thread's own: each thread that
 * runs scripts sets them for itself.  The observer is one for the process,
 * set while no thread runs scripts. */
void tovad_exec_set_stop_flag(const volatile sig_atomic_t *flag);


int tovad_exec_process(uint64_t eid, const char *event_class, const char *subclass,
                       const char *script_dir, tovad_strings_t *script_names,
                       tovad_strings_t *env_strings, int event_fd);

#ifdef __cplusplus
}
#endif

#endif
