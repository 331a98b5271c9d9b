/* json_unique.h: JSON text parsed with each object's member names checked for repeats.
 *
 * nlohmann's parser keeps the last of two members of one name without a word; in an event or a
 * pool file a name given twice means two things, so the first repeat is reported instead. */
#ifndef TOVA_JSON_UNIQUE_H
#define TOVA_JSON_UNIQUE_H

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tova
{

/* Parses `text` as Json::parse does (throwing on malformed text).  For the first name given
 * twice in one object, `duplicate` is set to "member 'NAME' appears twice in WHERE; each name
 * may be given once": WHERE is the object's place, as 'vdev_tree.children[1]', or `top` for the
 * outermost object. */
template <typename Json>
Json parse_unique(std::string_view text, std::string &duplicate, std::string_view top)
{
    struct Open {
        bool array = false;
        std::set<std::string> names;
        std::string key;   /* an object's member being read */
        size_t count = 0;  /* an array's elements begun */
    };
    std::vector<Open> open;
    auto element = [&open] {
        if (!open.empty() && open.back().array)
            open.back().count++;
    };
    auto place = [&open] {
        std::string where;
        for (size_t i = 0; i + 1 < open.size(); i++) {
            if (open[i].array)
                where += "[" + std::to_string(open[i].count - 1) + "]";
            else
                where += (where.empty() ? "" : ".") + open[i].key;
        }
        return where;
    };
    auto check = [&](int, typename Json::parse_event_t event, Json &parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            element();
            open.push_back({event == Json::parse_event_t::array_start, {}, {}, 0});
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            open.pop_back();
            break;
        case Json::parse_event_t::key: {
            Open &object = open.back();
            object.key = parsed.template get<std::string>();
            if (!object.names.insert(object.key).second && duplicate.empty()) {
                std::string where = place();
                duplicate = "member '" + object.key + "' appears twice in " +
                            (where.empty() ? std::string(top) : "'" + where + "'") +
                            "; each name may be given once";
            }
            break;
        }
        case Json::parse_event_t::value:
            element();
            break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), check);
}

}  // namespace tova

#endif
