/* fake_udev.h: a scripted libudev linked in place of the real library.
 *
 * Devices are property and attribute maps; the monitor hands out a queue of scripted receives
 * (devices or failures). A receive with nothing queued blocks in read(2) on the monitor's own
 * descriptor, a cancellation point, as the real receive does; so a caller that leaves the
 * descriptor non-blocking sees EAGAIN failures instead. */
#ifndef TOVA_FAKE_UDEV_H
#define TOVA_FAKE_UDEV_H

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct udev_device;

namespace fake_udev
{

struct Device {
    std::optional<std::string> action;
    std::optional<std::string> devnode;
    std::optional<std::string> devpath;
    std::optional<std::string> devtype;
    std::map<std::string, std::string> properties;
    std::map<std::string, std::string> sysattrs;
};

struct Counters {
    int contexts_live = 0; /* udev_new minus the final udev_unref */
    int monitors_live = 0;
    int devices_live = 0; /* devices handed out and not yet released */
    int devices_received = 0;
    int receive_calls = 0;
    bool receiving_enabled = false;
    std::vector<std::pair<std::string, std::string>> filters; /* subsystem, devtype */
    std::string monitor_name;
};

/* Forget every device, failure and counter; the next udev_new starts afresh. */
void reset();

/* Scripted receives, taken in order. */
void push_device(const Device &device);
void push_failure(int error);

/* Makes the next udev_new (or monitor creation) fail with that errno. */
void fail_udev_new(int error);
void fail_monitor_new(int error);
/* Makes enable_receiving fail with -error. */
void fail_enable_receiving(int error);

/* Blocks until every scripted receive has been taken and fully handled: the receiver is back
 * in a receive with an empty queue. */
void wait_until_idle();

Counters counters();

/* The monitor's descriptor (-1 when there is no monitor). */
int monitor_fd();

/* A standalone device for code that is handed one directly; release with udev_device_unref. */
struct udev_device *make_device(const Device &device);

/* The block devices an enumeration finds, each under the syspath "/sys" + devpath (a device
 * without a devpath gets "/sys/devices/virtual/block/fakeN"); replaces the previous set. */
void set_present(const std::vector<Device> &devices);
/* Subsystems an enumeration was asked to match, in order. */
std::vector<std::string> enumerate_matches();

}  // namespace fake_udev

#endif
