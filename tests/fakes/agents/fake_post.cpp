// fake_post.cpp: records every posted event instead of queueing it.
#include "fake_post.h"

#include <pthread.h>

#include <mutex>

#include "tova_agents.h"

namespace
{
// Guards g_events, because posts may arrive from several threads while a test reads or clears the
// record.
std::mutex g_lock;
std::vector<fake_post::Event> g_events;

fake_post::Member copy_member(const nvpair_t *pair)
{
    // Name and type are always copied; the value stays empty for any type other than string or
    // uint64, booleans included.
    fake_post::Member m{nvpair_name(pair), nvpair_type(pair), {}};
    if (m.type == DATA_TYPE_STRING) {
        const char *s = nullptr;
        // A failed lookup or a null string leaves the value empty rather than failing the post.
        if (nvpair_value_string(pair, &s) == 0 && s != nullptr)
            m.value = s;
    } else if (m.type == DATA_TYPE_UINT64) {
        uint64_t v = 0;
        if (nvpair_value_uint64(pair, &v) == 0)
            m.value = std::to_string(v);
    }
    return m;
}
}  // namespace

namespace fake_post
{

std::optional<std::string> Event::value(const std::string &name) const
{
    for (auto &m : members)
        if (m.name == name)
            return m.value;
    return std::nullopt;
}

std::vector<Event> events()
{
    std::lock_guard guard(g_lock);
    // Returns a copy taken under the lock, so a test can inspect it while posts continue.
    return g_events;
}

void clear()
{
    std::lock_guard guard(g_lock);
    g_events.clear();
}

}  // namespace fake_post

extern "C" void tova_agent_post_event(const char *event_class, const char *subclass,
                                      nvlist_handle payload)
{
    int state = 0;
    // Cancellation stays off while the event is built and stored. The poster's previous state
    // lands in `state`, is recorded as cancel_enabled and is put back at the end.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    // A null event class is recorded as an empty string; a null subclass stays nullopt.
    fake_post::Event event{event_class != nullptr ? event_class : "",
                           std::nullopt,
                           {},
                           state == PTHREAD_CANCEL_ENABLE};
    if (subclass != nullptr)
        event.subclass = subclass;
    for (const nvpair_t *p = nvlist_next_nvpair(payload, nullptr); p != nullptr;
         p = nvlist_next_nvpair(payload, p))
        event.members.push_back(copy_member(p));
    {
        std::lock_guard guard(g_lock);
        // Only the finished event is moved in under the lock, so readers never see a half-copied
        // event.
        g_events.push_back(std::move(event));
    }
    pthread_setcancelstate(state, nullptr);
}
