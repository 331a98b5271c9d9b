/* udev_owner.h: owners of libudev's handles, each released by its own unref. */
#ifndef UDEV_OWNER_H
#define UDEV_OWNER_H

#include <libudev.h>

#include <memory>

namespace tova
{

struct udev_deleter {
    void operator()(struct udev *u) const noexcept { udev_unref(u); }
    void operator()(struct udev_monitor *m) const noexcept { udev_monitor_unref(m); }
    void operator()(struct udev_device *d) const noexcept { udev_device_unref(d); }
    void operator()(struct udev_enumerate *e) const noexcept { udev_enumerate_unref(e); }
};
template <typename T>
using udev_owned = std::unique_ptr<T, udev_deleter>;

}  // namespace tova

#endif
