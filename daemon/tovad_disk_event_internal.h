/* tovad_disk_event_internal.h: how the monitor reads a udev device's properties, shared by the
 * monitor thread and its rules and payload (tovad_disk_rules.cpp). */
#ifndef TOVAD_DISK_EVENT_INTERNAL_H
#define TOVAD_DISK_EVENT_INTERNAL_H

#include <libudev.h>

#include <cstdlib>
#include <string_view>

namespace tovad_disk
{

// Whole-string comparison that treats a missing value as matching nothing.
inline bool equals(const char *value, std::string_view literal)
{
    return value != nullptr && std::string_view(value) == literal;
}

inline bool has_property(struct udev_device *dev, const char *key)
{
    return udev_device_get_property_value(dev, key) != nullptr;
}

// Leading decimal digits; text that is not a number gives 0 (device properties are
// free-form strings and a malformed one must not stop the event).
inline unsigned long long parse_decimal(const char *s)
{
    return strtoull(s, nullptr, 10);
}

}  // namespace tovad_disk

#endif
