// scripted_device.cpp: answers the monitor's device calls from a script instead of udev data.
#include "scripted_device.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libtova.h"

namespace
{
// Every setter and every scripted getter holds this lock while it reads or changes the script
// state below.
std::mutex g_lock;
std::optional<std::string> g_devid;
std::optional<std::string> g_physical;
std::map<std::string, std::string> g_underlying;
// Each devnode passed to tova_get_underlying_path is recorded here in call order, with a null
// pointer recorded as "(null)".
std::vector<std::string> g_queries;

// The value must fit together with its nul. "abcd" needs size 5, and with size 4 the buffer is
// left untouched and ENOENT is returned, as it is when no value is set.
int answer(const std::optional<std::string> &value, char *buffer, size_t size)
{
    if (!value || value->size() >= size)
        return ENOENT;
    memcpy(buffer, value->c_str(), value->size() + 1);
    return 0;
}
}  // namespace

namespace scripted_device
{

void reset()
{
    std::lock_guard guard(g_lock);
    g_devid.reset();
    g_physical.reset();
    g_underlying.clear();
    g_queries.clear();
}

void set_devid(std::optional<std::string> devid)
{
    std::lock_guard guard(g_lock);
    g_devid = std::move(devid);
}

void set_physical(std::optional<std::string> physical)
{
    std::lock_guard guard(g_lock);
    g_physical = std::move(physical);
}

void set_underlying(const std::string &devnode, const std::string &path)
{
    std::lock_guard guard(g_lock);
    g_underlying[devnode] = path;
}

std::vector<std::string> underlying_queries()
{
    std::lock_guard guard(g_lock);
    // Returns a copy taken under the lock, so callers can read it while other threads keep
    // querying.
    return g_queries;
}

}  // namespace scripted_device

extern "C" int tova_device_get_devid(struct udev_device *, char *buffer, size_t size)
{
    std::lock_guard guard(g_lock);
    return answer(g_devid, buffer, size);
}

extern "C" int tova_device_get_physical(struct udev_device *, char *buffer, size_t size)
{
    std::lock_guard guard(g_lock);
    return answer(g_physical, buffer, size);
}

// Allocated with malloc like the real one, so a missing free shows up under ASan.
extern "C" char *tova_get_underlying_path(const char *devnode)
{
    std::lock_guard guard(g_lock);
    g_queries.push_back(devnode != nullptr ? devnode : "(null)");
    if (devnode == nullptr)
        return nullptr;
    auto it = g_underlying.find(devnode);
    // An unknown devnode gives nullptr, and a known one gives a strdup copy that the caller must
    // free.
    return it == g_underlying.end() ? nullptr : strdup(it->second.c_str());
}
