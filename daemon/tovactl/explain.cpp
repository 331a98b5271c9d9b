// explain.cpp: `tovactl explain`: what tovad would do with an event, decided as the daemon
// decides it (its script scan and selection, its routing) without running anything.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tova_pool.h"
#include "tova_pool_owner.h"
#include "tova_pool_load.h"
#include "tova_route.h"
#include "tovactl.h"
#include "tovad_event_parse.h"
#include "tovad_record.h"
#include "tovad_scripts.h"
#include "tovad_select.h"

namespace tovactl
{

namespace
{

// The event as tova-event would send it from the same words.
std::string event_text(const std::vector<std::string> &args)
{
    // The views point into cli.args, which outlives this call.
    std::vector<std::string_view> words(args.begin(), args.end());
    tovad::EventWords event = tovad::event_from_words(words);
    // Malformed words are a usage error. Any other problem with the event ends the command with
    // its message.
    if (event.usage)
        usage_error(event.error);
    if (!event.error.empty())
        fail(event.error);
    return event.text;
}

}  // namespace

int cmd_explain(const Cli &cli)
{
    tovad::Event event;
    std::string error;
    // Parsing the same text the daemon would parse means a failure here is exactly a drop by the
    // daemon.
    if (!tovad::event_parse(event_text(cli.args), event, error))
        fail("that event would be dropped: " + error);

    // The daemon's own scan, selection and routing, on the directories it would use.
    tovad::ScriptScan scan = tovad::scan_script_dir(cli.script_dir, ::geteuid());
    // An empty subclass is passed to the selection as null. The routing call below gets the empty
    // string instead.
    const char *subclass = event.subclass.empty() ? nullptr : event.subclass.c_str();
    std::vector<std::string> runs;
    for (const auto &name : scan.names)
        for (int i = tovad_select::count(event.event_class.c_str(), subclass, name); i > 0; i--)
            runs.push_back(name);
    std::vector<std::pair<std::string, std::string>> refused;
    for (const auto &line : scan.warnings) {
        // Each warning is split at the first ": ". For "name: reason" the script is "name"; a line
        // without ": " becomes the whole name with an empty reason. Only refusals the selection
        // would have picked for this event are listed.
        size_t colon = line.find(": ");
        std::string name = line.substr(0, colon);
        if (tovad_select::count(event.event_class.c_str(), subclass, name) > 0)
            refused.emplace_back(name, colon == std::string::npos ? "" : line.substr(colon + 2));
    }

    tova::unique_pools pools(libtova_init());
    if (!pools)
        fail("out of memory");
    tova_pool_load_report report;
    // rc is reported only as a note, and the routing decision is made from whatever pools did
    // load.
    int rc = tova_pool_load_dir(pools.get(), cli.pool_dir.c_str(), &report);
    tova_agent_decision_t decision;
    tova_agent_decide(pools.get(), event.event_class.c_str(), event.subclass.c_str(),
                      event.payload.get(), &decision);
    tovad::LeafPlace leaf;
    // The leaf is looked up only when the decision mapped the event to pool and vdev guids.
    // Otherwise leaf stays empty.
    if (decision.ad_mapped)
        leaf = tovad::find_leaf(pools.get(), decision.ad_pool_guid, decision.ad_vdev_guid);

    std::vector<std::string> notes;
    // scan.error and rc are errno values, turned into text by strerror.
    if (scan.error != 0)
        notes.push_back("cannot read script directory " + cli.script_dir + ": " +
                        std::strerror(scan.error));
    if (rc != 0)
        notes.push_back("cannot read pool directory " + cli.pool_dir + ": " + std::strerror(rc));
    for (const auto &e : report.errors)
        notes.push_back("pool file " + e.file + " skipped: " + e.reason);

    // The target text is built once and used by both the JSON and the text output.
    std::string targets = tovad::route_targets(decision.ad_routes);
    // In JSON, an empty pool name, devid or leaf path becomes null. Problems go into "notes" and
    // the command returns before any text is printed.
    if (cli.json) {
        json out;
        out["class"] = event.event_class;
        out["subclass"] = event.subclass;
        out["payload"] = parse_or_text(event.payload_json);
        out["scripts"] = runs;
        json list = json::array();
        for (const auto &[name, why] : refused)
            list.push_back({{"name", name}, {"reason", why}});
        out["refused"] = std::move(list);
        out["agents"] = targets;
        out["agent_class"] = decision.ad_class;
        out["agent_subclass"] = decision.ad_subclass;
        out["mapped"] = decision.ad_mapped != 0;
        out["pool_guid"] = decision.ad_pool_guid;
        out["vdev_guid"] = decision.ad_vdev_guid;
        out["pool"] = leaf.pool.empty() ? json(nullptr) : json(leaf.pool);
        out["leaf_devid"] = leaf.devid.empty() ? json(nullptr) : json(leaf.devid);
        out["leaf_path"] = leaf.path.empty() ? json(nullptr) : json(leaf.path);
        out["notes"] = notes;
        print_json(out);
        return 0;
    }
    // The "/" separator appears only when there is a subclass, e.g. "class" or "class/sub".
    std::printf("event %s%s%s\n", shown(event.event_class).c_str(),
                event.subclass.empty() ? "" : "/", shown(event.subclass).c_str());
    if (runs.empty())
        std::printf("scripts: none would run (from %s)\n", shown(cli.script_dir).c_str());
    else
        std::printf("scripts that would run, in order (from %s):\n", shown(cli.script_dir).c_str());
    for (size_t i = 0; i < runs.size(); i++)
        std::printf("  %zu. %s\n", i + 1, shown(runs[i]).c_str());
    for (const auto &[name, why] : refused)
        std::printf("  refused %s: %s\n", shown(name).c_str(), shown(why).c_str());
    // No routes means no agent module takes the event's class.
    if (decision.ad_routes == 0)
        std::printf("agents: dropped (no module takes %s)\n", shown(decision.ad_class).c_str());
    else
        std::printf("agents: %s, as %s%s%s\n", targets.c_str(), shown(decision.ad_class).c_str(),
                    decision.ad_subclass[0] != '\0' ? "/" : "",
                    shown(decision.ad_subclass).c_str());
    if (decision.ad_mapped) {
        // A mapped event with vdev_guid 0 found no leaf in any loaded pool. Otherwise the devid
        // and path lines are added only when known, through paired "%s" fields that print nothing
        // for an empty value.
        if (decision.ad_vdev_guid == 0)
            std::printf("removal: no pool in %s has a leaf with this device; both guids 0\n",
                        shown(cli.pool_dir).c_str());
        else
            std::printf("removal: pool %s (pool_guid %s)\n  leaf vdev_guid %s%s%s%s%s\n",
                        leaf.pool.empty() ? "?" : shown(leaf.pool).c_str(),
                        guid_text(decision.ad_pool_guid).c_str(),
                        guid_text(decision.ad_vdev_guid).c_str(),
                        leaf.devid.empty() ? "" : "\n  devid ", shown(leaf.devid).c_str(),
                        leaf.path.empty() ? "" : "\n  path ", shown(leaf.path).c_str());
    }
    // Directory and pool-file problems are printed last, after the decision they may have
    // affected.
    for (const auto &note : notes)
        std::printf("note: %s\n", shown(note).c_str());
    // Returns 0 even when notes were printed; only a dropped event or a bad argument makes the
    // command fail.
    return 0;
}

}  // namespace tovactl
