/* tovad_disk_event.h: the udev block-device monitor thread. */
#ifndef TOVAD_DISK_EVENT_H
#define TOVAD_DISK_EVENT_H

#ifdef __cplusplus
extern "C" {
#endif

int tovad_disk_event_init(void);
void tovad_disk_event_fini(void);

#ifdef __cplusplus
}
#endif

#endif
