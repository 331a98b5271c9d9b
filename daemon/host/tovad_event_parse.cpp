// tovad_event_parse.cpp: turns one socket datagram (or a list, or words) into an event, refusing
// what the daemon cannot carry.
#include "tovad_event_parse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "json_unique.h"

namespace tovad {

namespace {

// Ordered, so that scripts see the members in the order the sender wrote them.
using json = nlohmann::ordered_json;

// Class and subclass select script names and are written to the log: keep them
// to the characters that cannot break either.
constexpr bool name_char(char c)
{
    // Explicit ASCII ranges, so the locale cannot widen what passes.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// Unlike name_char, '.' and '-' are refused, since these characters build variable names.
constexpr bool env_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Only ASCII lower-case letters change; for example "disk_id" becomes "DISK_ID".
constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Checks run in the order type, emptiness, length in bytes, characters; `out` is written only when
// all pass.
bool check_identity(std::string_view what, const json &value, size_t limit, bool may_be_empty,
                    std::string &out, std::string &error)
{
    if (!value.is_string()) {
        error = std::string(what) + " must be a string, not " + value.type_name();
        return false;
    }
    const auto &text = value.get_ref<const std::string &>();
    if (text.empty() && !may_be_empty) {
        error = std::string(what) + " is empty";
        return false;
    }
    if (text.size() > limit) {
        error = std::string(what) + " has " + std::to_string(text.size()) +
                " characters; at most " + std::to_string(limit) + " are allowed";
        return false;
    }
    if (!std::all_of(text.begin(), text.end(), name_char)) {
        error = std::string(what) + " may hold only letters, digits, '_', '.' and '-'";
        return false;
    }
    out = text;
    return true;
}

// Each method stops at the first failure and keeps its message in `error`. A list built so far is
// released by whoever owns it.
struct Converter {
    std::string error;

    bool fail(const std::string &where, std::string_view why)
    {
        error = "payload member '" + where + "': " + std::string(why);
        return false;
    }

    // Adds `value` to `list` under `name`, and its normalised form to `norm`.
    bool member(nvlist_handle list, const std::string &where, const std::string &name,
                const json &value, json &norm, int depth)
    {
        // Each accepted value is added to the list, and its normalised form goes to `norm`, from
        // which finish later builds the variables and the JSON text.
        switch (value.type()) {
        case json::value_t::string: {
            const auto &s = value.get_ref<const std::string &>();
            if (s.find('\0') != std::string::npos)
                return fail(where, "strings may not contain NUL characters");
            if (nvlist_add_string(list, name.c_str(), s.c_str()) != 0)
                return fail(where, "out of memory");
            norm = s;
            return true;
        }
        // The JSON library parses non-negative integers as unsigned and negative ones as signed,
        // so this case covers 0 to 2^64-1.
        case json::value_t::number_unsigned:
            if (nvlist_add_uint64(list, name.c_str(), value.get<uint64_t>()) != 0)
                return fail(where, "out of memory");
            norm = value;
            return true;
        case json::value_t::number_integer:
            return fail(where, "negative numbers are allowed only inside integer arrays");
        case json::value_t::number_float:
            return fail(where, "numbers must be integers from 0 to 18446744073709551615");
        case json::value_t::boolean:
            // A false member is not added, and its null norm makes object drop the key. For
            // example, {"a":false,"b":true} normalises to {"b":true}.
            if (!value.get<bool>()) {
                norm = json();  // left out: a boolean member is a flag that is either there or not
                return true;
            }
            if (nvlist_add_boolean(list, name.c_str()) != 0)
                return fail(where, "out of memory");
            norm = true;
            return true;
        case json::value_t::object: {
            // The top level is converted at depth 0, and each nested object adds one level, so
            // kMaxDepth bounds the nesting.
            if (depth >= kMaxDepth)
                return fail(where, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
            unique_nvlist child;
            if (!object(value, where, child, norm, depth + 1))
                return false;
            if (nvlist_add_nvlist(list, name.c_str(), child.get()) != 0)
                return fail(where, "out of memory");
            return true;
        }
        case json::value_t::array:
            return array(list, where, name, value, norm, depth);
        default:
            return fail(where, std::string("a ") + value.type_name() + " has no meaning here");
        }
    }

    // A non-empty array of only objects becomes a list array; any other array must hold only
    // integers and becomes an int64 array, an empty one included.
    bool array(nvlist_handle list, const std::string &where, const std::string &name,
               const json &value, json &norm, int depth)
    {
        bool all_objects = !value.empty() && std::all_of(value.begin(), value.end(),
                                                         [](const json &v) { return v.is_object(); });
        if (all_objects) {
            if (depth >= kMaxDepth)
                return fail(where, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
            // `owned` keeps each child list alive until the add call; all of them are released
            // when the method returns.
            std::vector<unique_nvlist> owned;
            std::vector<nvlist_handle> raw;
            norm = json::array();
            for (size_t i = 0; i < value.size(); i++) {
                unique_nvlist child;
                json child_norm;
                if (!object(value[i], where + "[" + std::to_string(i) + "]", child, child_norm,
                            depth + 1))
                    return false;
                raw.push_back(child.get());
                owned.push_back(std::move(child));
                norm.push_back(std::move(child_norm));
            }
            if (nvlist_add_nvlist_array(list, name.c_str(), raw.data(),
                                        static_cast<unsigned>(raw.size())) != 0)
                return fail(where, "out of memory");
            return true;
        }
        std::vector<int64_t> numbers;
        for (const auto &v : value) {
            if (v.is_number_unsigned()) {
                // Unsigned values above INT64_MAX are refused: 9223372036854775807 passes, while
                // 9223372036854775808 fails.
                if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                    return fail(where, "array elements must fit a signed 64-bit integer");
                numbers.push_back(static_cast<int64_t>(v.get<uint64_t>()));
            } else if (v.is_number_integer()) {
                numbers.push_back(v.get<int64_t>());
            } else {
                return fail(where, "an array must hold only integers or only objects");
            }
        }
        if (nvlist_add_int64_array(list, name.c_str(), numbers.data(),
                                   static_cast<unsigned>(numbers.size())) != 0)
            return fail(where, "out of memory");
        // The normalised form keeps the numbers as the sender wrote them.
        norm = value;
        return true;
    }

    bool object(const json &value, const std::string &where, unique_nvlist &out, json &norm,
                int depth)
    {
        if (!value.is_object())
            return fail(where, "must be an object");
        out = tova::make_nvlist();
        if (!out)
            return fail(where, "out of memory");
        nvlist_handle raw = out.get();
        norm = json::object();
        for (const auto &[key, v] : value.items()) {
            // Paths name the member in messages: "a.b" for nested members, and "a[2].c" inside an
            // array of objects.
            std::string path = where.empty() ? key : where + "." + key;
            if (key.empty() || key.find('\0') != std::string::npos)
                return fail(path, "member names must be non-empty and without NUL");
            json child;
            if (!member(raw, path, key, v, child, depth))
                return false;
            // Only a dropped false comes back null, so only false members are missing from the
            // normalised form.
            if (!child.is_null())
                norm[key] = std::move(child);
        }
        return true;
    }
};

// Strings are passed as they are, and true becomes "1"; false never gets here. Number arrays are
// joined with spaces, so [1,-2,3] gives "1 -2 3" and [] gives "". Objects and arrays of objects
// become their JSON text.
std::string env_value(const json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return "1";
    if (value.is_array() && std::all_of(value.begin(), value.end(),
                                        [](const json &v) { return v.is_number(); })) {
        std::string out;
        for (const auto &v : value) {
            if (!out.empty())
                out += ' ';
            out += v.dump();
        }
        return out;
    }
    return value.dump();
}

// Wraps the text in a JSON string so the same checks and messages apply; the type check then
// always passes.
bool check_identity(std::string_view what, std::string_view text, size_t limit, bool may_be_empty,
                    std::string &out, std::string &error)
{
    return check_identity(what, json(std::string(text)), limit, may_be_empty, out, error);
}

// Top-level names become TOVA_<NAME>: they must make valid, distinct variable names, none of
// them one that the daemon sets itself.
bool check_member_names(const json &payload, std::string &error)
{
    // `seen` starts with the daemon's own names, so a member that would collide with one is
    // refused. Because names are compared upper-cased, "id" and "ID" also collide.
    std::set<std::string> seen(std::begin(kDaemonVariables), std::end(kDaemonVariables));
    for (const auto &[key, _] : payload.items()) {
        // Only top-level names become variables; nested names need only be non-empty and free of
        // NUL.
        if (key.empty() || key.size() > kMaxMemberName ||
            !std::all_of(key.begin(), key.end(), env_name_char)) {
            // The echoed name is cut to the limit so that an over-long name cannot bloat the
            // message.
            error = "payload member name '" + key.substr(0, kMaxMemberName) +
                    "' must be 1 to " + std::to_string(kMaxMemberName) +
                    " letters, digits or '_'";
            return false;
        }
        std::string name;
        std::transform(key.begin(), key.end(), std::back_inserter(name), upper);
        if (!seen.insert(name).second) {
            error = "payload member '" + key + "' would set TOVA_" + name +
                    ", which another member or the daemon already sets";
            return false;
        }
    }
    return true;
}

// The payload of a list as the socket's parser would have understood it: the same JSON and
// the same limits, without going through text.
bool list_to_json(nvlist_handle list, const std::string &where, json &out, int depth,
                  std::string &error)
{
    // Accepts just the types Converter produces, so a list and a datagram give the same normalised
    // JSON.
    out = json::object();
    for (nvpair_t *pair = nvlist_next_nvpair(list, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(list, pair)) {
        const char *raw_name = nvpair_name(pair);
        std::string name = raw_name != nullptr ? raw_name : "";
        std::string path = where.empty() ? name : where + "." + name;
        if (name.empty()) {
            error = "payload member '" + path + "': member names must be non-empty";
            return false;
        }
        json value;
        // A boolean pair is the flag Converter adds for true.
        switch (nvpair_type(pair)) {
        case DATA_TYPE_BOOLEAN:
            value = true;
            break;
        case DATA_TYPE_STRING: {
            const char *text = nullptr;
            (void)nvpair_value_string(pair, &text);
            // A missing string value becomes "".
            value = text != nullptr ? text : "";
            break;
        }
        case DATA_TYPE_UINT64: {
            uint64_t number = 0;
            (void)nvpair_value_uint64(pair, &number);
            value = number;
            break;
        }
        case DATA_TYPE_INT64_ARRAY: {
            const int64_t *numbers = nullptr;
            unsigned count = 0;
            (void)nvpair_value_int64_array(pair, &numbers, &count);
            value = json::array();
            for (unsigned i = 0; i < count; i++)
                value.push_back(numbers[i]);
            break;
        }
        case DATA_TYPE_NVLIST: {
            nvlist_handle child = nullptr;
            (void)nvpair_value_nvlist(pair, &child);
            // The same depth limit as Converter, checked before descending.
            if (depth >= kMaxDepth) {
                error = "payload member '" + path + "': nested deeper than " +
                        std::to_string(kMaxDepth) + " levels";
                return false;
            }
            if (!list_to_json(child, path, value, depth + 1, error))
                return false;
            break;
        }
        case DATA_TYPE_NVLIST_ARRAY: {
            nvlist_handle *children = nullptr;
            uint32_t count = 0;
            (void)nvpair_value_nvlist_array(pair, &children, &count);
            if (depth >= kMaxDepth) {
                error = "payload member '" + path + "': nested deeper than " +
                        std::to_string(kMaxDepth) + " levels";
                return false;
            }
            value = json::array();
            for (uint32_t i = 0; i < count; i++) {
                json child;
                if (!list_to_json(children[i], path + "[" + std::to_string(i) + "]", child,
                                  depth + 1, error))
                    return false;
                value.push_back(std::move(child));
            }
            break;
        }
        default:
            error = "payload member '" + path + "': of a type the daemon cannot carry";
            return false;
        }
        out[name] = std::move(value);
    }
    return true;
}

// The variables and the JSON text of a payload that passed the checks.  A list may hold bytes
// that are not UTF-8 (a udev property): the text shows them as U+FFFD, the variables as they are.
void finish(Event &ev, const json &norm)
{
    // Variables follow the normalised member order, with upper-cased names.
    for (const auto &[key, value] : norm.items()) {
        std::string name;
        std::transform(key.begin(), key.end(), std::back_inserter(name), upper);
        ev.variables.emplace_back(std::move(name), env_value(value));
    }
    // The dump is compact, with no spaces, and the replace handler keeps invalid bytes from
    // throwing.
    ev.payload_json = norm.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The size is checked before any parsing, so an oversized datagram costs no JSON work.
bool event_parse(std::string_view text, Event &out, std::string &error)
{
    if (text.size() > kMaxDatagram) {
        error = "event of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                std::to_string(kMaxDatagram) + " bytes";
        return false;
    }
    json doc;
    std::string duplicate;
    try {
        // parse_unique reports a repeated key through `duplicate` rather than by throwing; only
        // malformed JSON reaches the catch.
        doc = tova::parse_unique<json>(text, duplicate, "the event");
    } catch (const json::exception &e) {
        error = std::string("malformed JSON: ") + e.what();
        return false;
    }
    if (!duplicate.empty()) {
        error = std::move(duplicate);
        return false;
    }
    if (!doc.is_object()) {
        error = std::string("an event must be a JSON object, not ") + doc.type_name();
        return false;
    }
    // Anything besides class, subclass and payload is refused.
    for (const auto &[key, _] : doc.items()) {
        if (key != "class" && key != "subclass" && key != "payload") {
            error = "unknown member '" + key + "' (an event holds class, subclass and payload)";
            return false;
        }
    }
    Event ev;
    auto cls = doc.find("class");
    if (cls == doc.end()) {
        error = "the event has no class";
        return false;
    }
    if (!check_identity("class", *cls, kMaxClass, false, ev.event_class, error))
        return false;
    // The subclass is optional; when it is absent, ev.subclass keeps its default.
    if (auto sub = doc.find("subclass"); sub != doc.end() &&
        !check_identity("subclass", *sub, kMaxSubclass, true, ev.subclass, error))
        return false;

    // An absent payload is treated as an empty object.
    json payload = json::object();
    if (auto p = doc.find("payload"); p != doc.end()) {
        if (!p->is_object()) {
            error = std::string("payload must be an object, not ") + p->type_name();
            return false;
        }
        payload = std::move(*p);
    }

    // Names are checked before conversion, so a bad name fails before any list is built.
    if (!check_member_names(payload, error))
        return false;
    Converter conv;
    json norm;
    // The conversion starts with an empty path, so top-level members appear under their bare names
    // in messages.
    if (!conv.object(payload, "", ev.payload, norm, 0)) {
        error = conv.error;
        return false;
    }
    finish(ev, norm);
    // `out` is replaced only on success.
    out = std::move(ev);
    return true;
}

// Gives a list the same identity, name and size checks as a datagram; a null payload is replaced
// by an empty list.
bool event_from_list(std::string_view event_class, std::string_view subclass,
                     unique_nvlist payload, Event &out, std::string &error)
{
    Event ev;
    if (!check_identity("class", event_class, kMaxClass, false, ev.event_class, error) ||
        !check_identity("subclass", subclass, kMaxSubclass, true, ev.subclass, error))
        return false;
    if (!payload && !(payload = tova::make_nvlist())) {
        error = "out of memory";
        return false;
    }
    json norm;
    // The list is turned into JSON first, so that the name rules work on the same form as for a
    // datagram.
    if (!list_to_json(payload.get(), "", norm, 0, error) || !check_member_names(norm, error))
        return false;
    finish(ev, norm);
    // As large as the datagram that would carry it, and no larger than one may be.
    size_t size = ev.payload_json.size() + ev.event_class.size() + ev.subclass.size() +
                  std::string_view(R"({"class":"","subclass":"","payload":})").size();
    // For example, class "a", an empty subclass and payload "{}" come to 2 + 1 + 0 + 37 template
    // bytes, which is 40.
    if (size > kMaxDatagram) {
        error = "event of " + std::to_string(size) + " bytes exceeds the limit of " +
                std::to_string(kMaxDatagram) + " bytes";
        return false;
    }
    ev.payload = std::move(payload);
    out = std::move(ev);
    return true;
}

// The event is built by concatenation; `extra` must already be JSON members, and it is appended as
// it is. Eid 7 with no payload gives {"eid":7,"class":"…","subclass":"…","payload":{}} plus a
// newline.
std::string event_json(uint64_t eid, const Event &event, std::string_view extra)
{
    // Class and subclass hold only characters that need no escaping.
    std::string out = "{\"eid\":" + std::to_string(eid) + ",\"class\":\"" + event.event_class +
                      "\",\"subclass\":\"" + event.subclass + "\",\"payload\":" +
                      (event.payload_json.empty() ? "{}" : event.payload_json);
    if (!extra.empty())
        out.append(",").append(extra);
    out += "}\n";
    return out;
}

// Reserves room for the three fixed TOVA_ entries and the kScriptPath entry around the payload's
// variables.
std::vector<std::string> event_environment(uint64_t eid, const Event &event)
{
    std::vector<std::string> env;
    env.reserve(event.variables.size() + 4);
    env.push_back("TOVA_EID=" + std::to_string(eid));
    env.push_back("TOVA_CLASS=" + event.event_class);
    env.push_back("TOVA_SUBCLASS=" + event.subclass);
    for (const auto &[name, value] : event.variables)
        env.push_back("TOVA_" + name + "=" + value);
    env.emplace_back(kScriptPath);
    return env;
}

// The first word is the class. The second word is the subclass only when it has no '='; every
// later word must be NAME=VALUE.
EventWords event_from_words(std::span<const std::string_view> words)
{
    EventWords out;
    if (words.empty()) {
        out.error = "no event class given";
        out.usage = true;
        return out;
    }
    json event = json::object();
    json payload = json::object();
    event["class"] = std::string(words[0]);
    size_t i = 1;
    // For example, "x.y sub a=1" gives class x.y, subclass sub and payload {"a":1}, while "x.y
    // a=1" has no subclass.
    if (i < words.size() && words[i].find('=') == std::string_view::npos)
        event["subclass"] = std::string(words[i++]);
    for (; i < words.size(); i++) {
        std::string_view word = words[i];
        auto eq = word.find('=');
        // A word starting with '=' has no name and is refused like one without '='.
        if (eq == std::string_view::npos || eq == 0) {
            out.error = "'" + std::string(word) + "' is not NAME=VALUE";
            out.usage = true;
            return out;
        }
        std::string name(word.substr(0, eq));
        // A repeated name is an error, but not one that calls for the usage text.
        if (payload.contains(name)) {
            out.error = "payload member " + name + " is given twice";
            return out;
        }
        std::string_view text = word.substr(eq + 1);
        // Only all-digit values become numbers: "007" becomes 7, while "-1", "1.5" and an empty
        // value stay strings.
        bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            payload[name] = std::string(text);
            continue;
        }
        uint64_t number = 0;
        // Since every character is a digit, from_chars here can fail only when the value overflows
        // 64 bits.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size()) {
            out.error = "value of " + name + " (" + std::string(text) +
                        ") is larger than 18446744073709551615";
            return out;
        }
        payload[name] = number;
    }
    event["payload"] = std::move(payload);
    // The socket takes JSON, which is UTF-8; a terminal in another encoding gives other bytes.
    try {
        // The dump throws on bytes that are not UTF-8; `text` then stays empty and only the error
        // is returned.
        out.text = event.dump();
    } catch (const json::exception &) {
        out.error = "the event's words are not valid UTF-8";
    }
    return out;
}

}  // namespace tovad
