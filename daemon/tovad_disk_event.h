/* tovad_disk_event.h: the udev block-device monitor thread. */
#ifndef TOVAD_DISK_EVENT_H
#define TOVAD_DISK_EVENT_H

#include "nvlist.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Told on the monitor thread of each event right after it is posted to the agents; the
 * payload is lent for the call.  Set before tovad_disk_event_init; it must not wait. */
typedef void (*tovad_disk_event_listener_t)(const char *event_class, const char *subclass,
                                            nvlist_handle payload);
void tovad_disk_event_set_listener(tovad_disk_event_listener_t listener);

struct udev_device;
/* The longest devid the monitor takes, with its NUL; a longer one is no devid at all. */
enum { TOVAD_DEVID_SIZE = 128 };

/* The rules the monitor applies to a device before it looks at the action, in that order; the
 * first that a device fails drops its events. */
typedef enum tovad_disk_rule {
    TOVAD_DISK_ACCEPTED = 0,
    TOVAD_DISK_IN_USE,          /* ID_FS_TYPE names a filesystem other than a pool member's */
    TOVAD_DISK_PARTITIONED,     /* a whole disk with a partition table */
    TOVAD_DISK_TOO_SMALL,       /* fewer than 131072 sectors (64 MiB) */
    TOVAD_DISK_NO_DEVID_SOURCE  /* not a pool member, and neither ID_BUS nor DM_UUID */
} tovad_disk_rule_t;
/* Which rule drops the device, or TOVAD_DISK_ACCEPTED; `member` (may be null) is set to 1 when
 * the device carries the pool-member filesystem type. */
tovad_disk_rule_t tovad_disk_event_rules(struct udev_device *dev, int *member);
/* Why a rule drops a device, in a few words ("" for TOVAD_DISK_ACCEPTED). */
const char *tovad_disk_event_rule_text(tovad_disk_rule_t rule);
/* The payload the monitor builds for a device it reports (devid, phys_path, dev_name, path,
 * is_slice, dev_size, guids), for a caller that looks at devices itself; free it with
 * nvlist_free.  Null when out of memory. */
nvlist_handle tovad_disk_event_payload(struct udev_device *dev);

int tovad_disk_event_init(void);
void tovad_disk_event_fini(void);

#ifdef __cplusplus
}
#endif

#endif
