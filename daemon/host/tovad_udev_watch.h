/* tovad_udev_watch.h: whether udev runs, and word when that changes.
 *
 * udev runs when its control socket exists.  Without it no disk event arrives (libudev does
 * not even subscribe a monitor made then) and no device has a devid, so the daemon watches
 * for it: inotify on the socket's directory, or on that directory's parent while the directory
 * itself is missing.  Main thread only. */
#ifndef TOVAD_UDEV_WATCH_H
#define TOVAD_UDEV_WATCH_H

#include <string>

#include "tova_fd.h"

namespace tovad
{

inline constexpr const char *kUdevControl = "/run/udev/control";
/* Exists while udev has events queued (what udevadm settle waits for). */
inline constexpr const char *kUdevQueue = "/run/udev/queue";

class UdevWatch
{
   public:
    /* `control` and `queue` in one directory; the defaults are udev's. */
    explicit UdevWatch(std::string control = kUdevControl, std::string queue = kUdevQueue);

    /* Starts watching; false with `error` when inotify cannot be had, and then only polling
     * running() tells. */
    bool open(std::string &error);
    /* Readable when something changed in what is watched; -1 when nothing is. */
    int fd() const { return fd_.get(); }
    /* Takes what fd() has to tell and watches again where a directory came or went; the
     * caller then asks running() and settled(). */
    void drain();

    bool running() const;
    /* Whether udev's event queue is empty, so that its database is as complete as it gets. */
    bool settled() const;

   private:
    void arm();

    std::string control_, queue_, dir_, parent_;
    tova::unique_fd fd_;
    int dir_watch_ = -1, parent_watch_ = -1;
};

}  // namespace tovad

#endif
