/* fake_post.h: a recording tova_agent_post_event for module tests.
 * Each post is copied at once (the caller frees its list right after the call). */
#ifndef TOVA_FAKE_POST_H
#define TOVA_FAKE_POST_H

#include <optional>
#include <string>
#include <vector>

#include "nvlist.h"

namespace fake_post
{

struct Member {
    std::string name;
    data_type_t type;
    std::string value; /* string value, decimal uint64, empty for a boolean */
    bool operator==(const Member &) const = default;
};

struct Event {
    std::string event_class;
    std::optional<std::string> subclass; /* nullopt for a null subclass */
    std::vector<Member> members;         /* in the list's own order */
    bool cancel_enabled;                 /* the poster's cancellation state during the call */

    /* The member's value, or nullopt when the payload does not have it. */
    std::optional<std::string> value(const std::string &name) const;
};

std::vector<Event> events();
void clear();

}  // namespace fake_post

#endif
