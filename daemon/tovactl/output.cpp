// output.cpp: how tovactl prints what it read and how it fails, the same for every command.
#include <cstdio>
#include <cstdlib>

#include "tovactl.h"
#include "tovad_escape.h"
#include "tovad_event_parse.h"

namespace tovactl
{

namespace
{

// The daemon writes no JSON nested deeper than tovad::kMaxDepth levels; the margin keeps any
// file it wrote readable, and the bound keeps copying and printing a value from recursing
// without end on a file edited by hand.
constexpr int kMaxJsonDepth = 4 * tovad::kMaxDepth;

}  // namespace

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "tovactl: %s\n", message.c_str());
    std::exit(1);
}

[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "tovactl: %s\nTry 'tovactl --help' for more information.\n",
                 message.c_str());
    std::exit(2);
}

std::string json_text(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void print_json(const json &object)
{
    std::printf("%s\n", json_text(object).c_str());
}

json parse_or_text(const std::string &text)
{
    // The parser keeps its own stack on the heap; the callback stops it building deeper values.
    bool too_deep = false;
    json::parser_callback_t bounded = [&too_deep](int depth, json::parse_event_t, json &) {
        too_deep = too_deep || depth > kMaxJsonDepth;
        return !too_deep;
    };
    json value = json::parse(text, bounded, false);
    return value.is_discarded() || too_deep ? json(text) : value;
}

std::optional<std::string> string_member(const json &value, const char *key)
{
    auto it = value.find(key);  // end() on a value that is no object
    if (it == value.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string shown(std::string_view text)
{
    return std::string(tovad::log_escape(text).view());
}

std::string cut(std::string text, size_t width)
{
    if (text.size() > width)
        text = text.substr(0, width - 1) + "~";
    return shown(text);
}

std::string guid_text(uint64_t guid)
{
    return std::to_string(guid);
}

std::string device_text(const std::string &devid, const std::string &path)
{
    if (devid.empty())
        return path;
    return path.empty() ? devid : devid + " (" + path + ")";
}

journal_db open_journal(const Cli &cli)
{
    std::string error;
    journal_db db = journal_open_read(cli.journal, error);
    if (!db)
        fail(error);
    return db;
}

}  // namespace tovactl
