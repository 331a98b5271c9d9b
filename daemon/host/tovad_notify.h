/* tovad_notify.h: readiness, reload and state reports to the service manager (sd_notify). */
#ifndef TOVAD_NOTIFY_H
#define TOVAD_NOTIFY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Each call does nothing unless the daemon was started with NOTIFY_SOCKET set. */

/* The socket is served: READY=1 with the status line. */
void tovad_notify_ready(size_t pools, size_t scripts, uint64_t events);
/* A reload begins: RELOADING=1 with the monotonic time; tovad_notify_ready ends it. */
void tovad_notify_reloading(void);
/* Refreshes the status line; sent at most once a second, the rest when
 * tovad_notify_timeout_ms() has passed and this is called again. */
void tovad_notify_status(size_t pools, size_t scripts, uint64_t events);
/* Milliseconds until a held-back status line is due; -1 when none is. */
int tovad_notify_timeout_ms(void);
/* Shutdown begins: STOPPING=1. */
void tovad_notify_stopping(void);

/* When the daemon's standard error is the systemd journal (JOURNAL_STREAM names it), sends one
 * line straight to the journal with fields that journalctl can match (MESSAGE_ID, TOVA_POOL,
 * TOVA_DEVID, TOVA_VDEV_GUID, TOVA_EID) and returns 1; elsewhere does nothing and returns 0,
 * and the caller logs the line as any other.  Empty strings and zeros are left out. */
int tovad_notify_journal(int priority, const char *message_id, const char *pool,
                         const char *devid, uint64_t vdev_guid, uint64_t eid, const char *message);

#ifdef __cplusplus
}
#endif

#endif
