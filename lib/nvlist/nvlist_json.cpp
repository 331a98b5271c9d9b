// nvlist_json.cpp: name-value lists to and from JSON text (event socket, pool files, scripts).
#include "nvlist_json.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <nlohmann/json.hpp>

#include "nvlist_owner.h"

namespace {

using json = nlohmann::ordered_json;

// Nesting limit checked by from_object. The top object is depth 0, and each nested object or array
// element adds one, so depth 64 is accepted and 65 is rejected. This bounds the recursion of the
// parse.
constexpr int kMaxDepth = 64;

using list_ptr = tova::unique_nvlist;

// The name as it will be written: bytes that are not UTF-8 replaced now rather than at the
// dump, so that names differing only in such bytes meet in one member instead of repeating a
// member name in the text.
std::string written_name(const char *name)
{
    const std::string_view raw(name);
    // Only a byte of 0x80 or more can start invalid UTF-8. Pure ASCII names skip the
    // dump-and-parse round trip, which swaps bad sequences for U+FFFD.
    for (unsigned char c : raw)
        if (c >= 0x80)
            return json::parse(json(raw).dump(-1, ' ', false, json::error_handler_t::replace))
                .get<std::string>();
    return std::string(raw);
}

json to_json(nvlist_handle list)
{
    json object = json::object();
    for (nvpair_t *pair = nvlist_next_nvpair(list, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(list, pair)) {
        // ordered_json's operator[] appends a member only when the name is new. A repeated name
        // reuses its slot, keeping the first position, and the switch below overwrites the value.
        json &slot = object[written_name(nvpair_name(pair))];
        // A pair type with no case leaves the slot as it is: null for a new name, or the earlier
        // value for a repeated one.
        switch (nvpair_type(pair)) {
        // A boolean pair carries no value; its presence is the flag.
        case DATA_TYPE_BOOLEAN:
            slot = true;
            break;
        case DATA_TYPE_STRING: {
            const char *value = nullptr;
            nvpair_value_string(pair, &value);
            slot = value;
            break;
        }
        case DATA_TYPE_UINT64: {
            uint64_t value = 0;
            nvpair_value_uint64(pair, &value);
            slot = value;
            break;
        }
        case DATA_TYPE_INT64_ARRAY: {
            const int64_t *values = nullptr;
            unsigned count = 0;
            nvpair_value_int64_array(pair, &values, &count);
            slot = json::array();
            for (unsigned i = 0; i < count; i++)
                slot.push_back(values[i]);
            break;
        }
        case DATA_TYPE_NVLIST: {
            nvlist_handle child = nullptr;
            nvpair_value_nvlist(pair, &child);
            slot = to_json(child);
            break;
        }
        case DATA_TYPE_NVLIST_ARRAY: {
            nvlist_handle *children = nullptr;
            uint32_t count = 0;
            nvpair_value_nvlist_array(pair, &children, &count);
            slot = json::array();
            for (uint32_t i = 0; i < count; i++)
                slot.push_back(to_json(children[i]));
            break;
        }
        case DATA_TYPE_UNKNOWN:
            slot = nullptr;
            break;
        }
    }
    return object;
}

// Wording for error messages, with an article so that it reads after "is".
const char *kind(const json &value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::object:
        return "an object";
    case json::value_t::array:
        return "an array";
    case json::value_t::string:
        return "a string";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "an integer";
    case json::value_t::number_float:
        return "a floating-point number";
    default:
        return "an unsupported value";
    }
}

// Thrown inside this file only; nvlist_from_json turns it into its result.
struct reject {
    // The errno value nvlist_from_json returns; fail always sets EINVAL.
    int code;
    std::string text;
};

// Gives messages such as member "a.b[2]": why.
[[noreturn]] void fail(const std::string &path, const std::string &why)
{
    throw reject{EINVAL, "member \"" + path + "\": " + why};
}

// ENOMEM becomes bad_alloc, so nvlist_from_json reports ENOMEM. Any other nonzero code becomes an
// EINVAL rejection carrying strerror's text.
void check(int err, const std::string &path)
{
    if (err == ENOMEM)
        throw std::bad_alloc();
    if (err != 0)
        fail(path, std::string("cannot be stored: ") + std::strerror(err));
}

// Names and strings are passed on as C strings, which would stop at a NUL: "a\0b" would be stored
// as "a".
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string float_problem(const json &value)
{
    // Integers beyond 64 bits reach here too: the parser can only hold them as floats.
    double d = value.get<double>();
    // 18446744073709551616 parses as the float 2^64; it is whole and at least 2^64, so it gets the
    // range message. 1.5, or -1.0 (whole but in range), gets the floating-point message instead.
    if (std::trunc(d) == d && (d >= 0x1p64 || d < -0x1p63))
        return "integer out of range (allowed: 0 to 18446744073709551615, or from "
               "-9223372036854775808 to 9223372036854775807 inside an array)";
    return "floating-point number " + value.dump() + " is not allowed; use an integer";
}

list_ptr from_object(const json &object, const std::string &prefix, int depth);

// The first element decides the array's kind, and every later element must match it.
void add_array(nvlist_handle list, const char *name, const json &array, const std::string &path,
               int depth)
{
    // An empty array becomes a list array with no entries.
    if (array.empty() || array.front().is_object()) {
        // children owns each built list until return, so a failure midway frees those already
        // built. handles is the pointer array the add call takes.
        std::vector<list_ptr> children;
        std::vector<nvlist_handle> handles;
        for (size_t i = 0; i < array.size(); i++) {
            std::string item = path + "[" + std::to_string(i) + "]";
            if (!array[i].is_object())
                fail(item, std::string("is ") + kind(array[i]) +
                               " in an array of objects; arrays may not mix kinds");
            children.push_back(from_object(array[i], item, depth + 1));
            handles.push_back(children.back().get());
        }
        check(nvlist_add_nvlist_array(list, name, handles.data(),
                                      static_cast<unsigned>(handles.size())),
              path);
        return;
    }
    // Strings, booleans, nulls and nested arrays as first element all end here.
    if (!array.front().is_number())
        fail(path, std::string("an array starting with ") + kind(array.front()) +
                       " is not supported; arrays hold integers or objects");
    std::vector<int64_t> values;
    values.reserve(array.size());
    for (size_t i = 0; i < array.size(); i++) {
        const json &element = array[i];
        std::string item = path + "[" + std::to_string(i) + "]";
        // The parser stores non-negative integers as unsigned. 9223372036854775808 is above
        // INT64_MAX and is rejected; 9223372036854775807 fits.
        if (element.is_number_unsigned()) {
            uint64_t v = element.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                fail(item, "integer " + element.dump() +
                               " does not fit a signed 64-bit integer array");
            values.push_back(static_cast<int64_t>(v));
        } else if (element.is_number_integer()) {
            // Only inside an integer array are negative numbers accepted.
            values.push_back(element.get<int64_t>());
        } else if (element.is_number_float()) {
            fail(item, float_problem(element));
        } else {
            fail(item, std::string("is ") + kind(element) +
                           " in an array of integers; arrays may not mix kinds");
        }
    }
    check(nvlist_add_int64_array(list, name, values.data(), static_cast<unsigned>(values.size())),
          path);
}

list_ptr from_object(const json &object, const std::string &prefix, int depth)
{
    // Checked before allocating, so nothing is left to free on this rejection.
    if (depth > kMaxDepth)
        fail(prefix, "nesting is deeper than " + std::to_string(kMaxDepth) + " levels");
    nvlist_handle raw = nullptr;
    check(nvlist_alloc(&raw, NV_UNIQUE_NAME, 0), prefix);
    // Owned from here, so any later throw frees the list and everything already added to it.
    list_ptr list(raw);
    for (const auto &[key, value] : object.items()) {
        // Top-level members have no prefix; nested ones read "a.b".
        std::string path = prefix.empty() ? key : prefix + "." + key;
        if (has_nul(key))
            fail(path, "the name contains a NUL character");
        const char *name = key.c_str();
        switch (value.type()) {
        case json::value_t::object:
            // The child list is a temporary owner, freed at the end of this statement after the
            // add.
            check(nvlist_add_nvlist(list.get(), name, from_object(value, path, depth + 1).get()),
                  path);
            break;
        case json::value_t::array:
            // The parent's depth is passed; add_array adds one for each element object.
            add_array(list.get(), name, value, path, depth);
            break;
        case json::value_t::string: {
            const auto &text = value.get_ref<const std::string &>();
            if (has_nul(text))
                fail(path, "the string contains a NUL character");
            check(nvlist_add_string(list.get(), name, text.c_str()), path);
            break;
        }
        case json::value_t::boolean:
            // A boolean member is a flag by its presence; false is its absence.
            if (value.get<bool>())
                check(nvlist_add_boolean(list.get(), name), path);
            break;
        case json::value_t::number_unsigned:
            check(nvlist_add_uint64(list.get(), name, value.get<uint64_t>()), path);
            break;
        // Non-negative integers arrive as number_unsigned, so this case holds only negatives. fail
        // never returns, so no case falls through.
        case json::value_t::number_integer:
            fail(path, "negative number " + value.dump() +
                           " is not allowed (only inside an array of integers)");
        case json::value_t::number_float:
            fail(path, float_problem(value));
        case json::value_t::null:
            fail(path, "null is not allowed; leave the member out instead");
        default:
            fail(path, std::string("is ") + kind(value) + ", which is not supported");
        }
    }
    return list;
}

}  // namespace

std::string nvlist_to_json(nvlist_handle list, int indent)
{
    // A null list gives "{}".
    json object = list == nullptr ? json::object() : to_json(list);
    // Any negative indent means one line. The replace handler also turns bad UTF-8 in string
    // values into U+FFFD.
    return object.dump(indent < 0 ? -1 : indent, ' ', false, json::error_handler_t::replace);
}

int nvlist_from_json(std::string_view text, nvlist_handle *out, std::string *error)
{
    // *out is written only on success, and *error only on failure.
    if (out == nullptr)
        return EINVAL;
    auto say = [&](std::string why) {
        if (error != nullptr)
            *error = std::move(why);
    };
    try {
        json document = json::parse(text.begin(), text.end());
        // "[1]" or "5" is valid JSON but is rejected here, naming its kind.
        if (!document.is_object()) {
            say(std::string("the JSON text must be an object, not ") + kind(document));
            return EINVAL;
        }
        *out = from_object(document, "", 0).release();
        return 0;
    } catch (const reject &r) {
        say(r.text);
        return r.code;
    } catch (const json::parse_error &e) {
        say(std::string("not valid JSON: ") + e.what());
        return EINVAL;
    } catch (const std::bad_alloc &) {
        say("out of memory");
        return ENOMEM;
    } catch (const std::exception &e) {
        say(std::string("cannot convert: ") + e.what());
        return EINVAL;
    }
}
