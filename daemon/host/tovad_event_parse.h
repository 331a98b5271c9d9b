/* tovad_event_parse.h: the daemon's Event and how one is made and checked: from the event
 * socket's datagram, from a list the daemon built, or from command-line words; the payload as a
 * name-value list, and what the event scripts are given (environment and JSON). */
#ifndef TOVAD_EVENT_PARSE_H
#define TOVAD_EVENT_PARSE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nvlist_owner.h"

namespace tovad {

/* A datagram holds one JSON object: {"class": "...", "subclass": "...", "payload": {...}}. */
inline constexpr size_t kMaxDatagram = 65536;
/* The agent queue keeps at most this many characters; longer names are refused rather than cut. */
inline constexpr size_t kMaxClass = 63;
inline constexpr size_t kMaxSubclass = 31;
/* A payload member name becomes part of an environment variable name. */
inline constexpr size_t kMaxMemberName = 64;
inline constexpr int kMaxDepth = 16;

inline constexpr std::string_view kScriptPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

using tova::unique_nvlist;

struct Event {
    std::string event_class;
    std::string subclass;
    unique_nvlist payload;
    /* The payload as it was understood, as compact JSON (members that mean nothing left out). */
    std::string payload_json;
    /* One ("NAME", value) per top-level payload member, NAME in upper case. */
    std::vector<std::pair<std::string, std::string>> variables;
};

/* Parses and validates one datagram.  On failure returns false with `error` saying what was
 * wrong, in words fit for the log.  Integers become uint64, strings strings, true a boolean
 * member (false is left out), arrays of integers int64 arrays, objects nested lists and arrays
 * of objects list arrays; anything else is refused. */
[[nodiscard]] bool event_parse(std::string_view text, Event &out, std::string &error);

/* The same event from a list built in the daemon (a disk event, the catch-up): the same checks
 * as a datagram's and the same variables and JSON, without a trip through text.  Takes the
 * list; on failure returns false with `error` saying why. */
[[nodiscard]] bool event_from_list(std::string_view event_class, std::string_view subclass,
                                   unique_nvlist payload, Event &out, std::string &error);

/* The variables the daemon sets itself, without the "TOVA_" prefix: no payload member may
 * set one of them. */
inline constexpr std::string_view kDaemonVariables[] = {
    "EID",        "CLASS",        "SUBCLASS",           "SOURCE",
    "POOL",       "POOL_STATE",   "PREVIOUS_POOL_STATE", "FAULT_STATE",
    "FAULT_REASON", "FAULT_COUNT", "HELD",
};

/* The whole event as given to the scripts on descriptor 3; `extra` (JSON members, without
 * braces, or empty) is what the daemon adds of its own. */
std::string event_json(uint64_t eid, const Event &event, std::string_view extra = {});

/* "NAME=value" entries for the scripts: TOVA_EID, TOVA_CLASS, TOVA_SUBCLASS, one
 * TOVA_<NAME> per payload member, and PATH. */
std::vector<std::string> event_environment(uint64_t eid, const Event &event);

/* An event from command-line words, CLASS [SUBCLASS] [NAME=VALUE ...], as tova-event sends it
 * and tovactl explains it: the second word is the subclass unless it holds '='; a VALUE of
 * digits only is an integer, anything else a string.  The event as the socket's JSON, or, on
 * failure, `error` saying why and `usage` set when a word is not NAME=VALUE. */
struct EventWords {
    std::string text;
    std::string error;
    bool usage = false;
};
[[nodiscard]] EventWords event_from_words(std::span<const std::string_view> words);

}  // namespace tovad

#endif
