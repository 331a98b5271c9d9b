// event_fuzz.cpp: one socket datagram through the daemon's parser, then what the scripts get.
//
// Beyond "no crash": a refusal says why; an accepted event gives the scripts well-formed,
// distinct variables and a JSON document that parses back to the same class and payload; the
// payload as the daemon understood it, sent again, is understood the same way; and the
// understood payload agrees with the name-value list that the agents receive.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "nvlist_json.h"
#include "tovad_event_parse.h"

namespace {

bool env_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    tovad::Event ev;
    std::string error;
    if (!tovad::event_parse(text, ev, error)) {
        FUZZ_REQUIRE(!error.empty(), "a refused event says why");
        return 0;
    }

    const uint64_t eid = size;
    const auto env = tovad::event_environment(eid, ev);
    std::set<std::string> names;
    for (const auto &entry : env) {
        FUZZ_REQUIRE(entry.find('\0') == std::string::npos, "NUL in '%s'", entry.c_str());
        const auto eq = entry.find('=');
        FUZZ_REQUIRE(eq != std::string::npos, "no '=' in '%s'", entry.c_str());
        const std::string name = entry.substr(0, eq);
        FUZZ_REQUIRE(env_name(name), "bad variable name '%s'", name.c_str());
        FUZZ_REQUIRE(names.insert(name).second, "variable '%s' set twice", name.c_str());
    }
    FUZZ_REQUIRE(env.size() == ev.variables.size() + 4, "one variable per payload member");

    const std::string doc_text = tovad::event_json(eid, ev);
    FUZZ_REQUIRE(!doc_text.empty() && doc_text.back() == '\n' &&
                     doc_text.find('\n') == doc_text.size() - 1,
                 "the scripts' JSON is one line");
    const auto doc = nlohmann::ordered_json::parse(doc_text, nullptr, false);
    FUZZ_REQUIRE(!doc.is_discarded(), "the scripts' JSON does not parse: %s", doc_text.c_str());
    FUZZ_REQUIRE(doc["eid"] == eid && doc["class"] == ev.event_class &&
                     doc["subclass"] == ev.subclass,
                 "the scripts' JSON misstates the event: %s", doc_text.c_str());
    FUZZ_REQUIRE(doc["payload"].dump() == ev.payload_json, "payload %s != %s",
                 doc["payload"].dump().c_str(), ev.payload_json.c_str());

    const std::string agents = nvlist_to_json(ev.payload.get());
    FUZZ_REQUIRE(agents == ev.payload_json, "agents get %s, scripts %s", agents.c_str(),
                 ev.payload_json.c_str());

    nlohmann::ordered_json again = {{"class", ev.event_class}, {"subclass", ev.subclass}};
    again["payload"] = doc["payload"];
    tovad::Event ev2;
    FUZZ_REQUIRE(tovad::event_parse(again.dump(), ev2, error), "understood payload refused: %s",
                 error.c_str());
    FUZZ_REQUIRE(ev2.payload_json == ev.payload_json && ev2.variables == ev.variables,
                 "understood differently the second time: %s", ev2.payload_json.c_str());
    return 0;
}
