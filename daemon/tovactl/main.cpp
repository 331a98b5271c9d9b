// main.cpp: `tovactl`, which answers what tovad is doing and what happened to which disk,
// from the pid file's lock and the journal, and what tovad would do with an event; and asks
// the running daemon to repair a fault or to send a test alert.
//
// Its options and its commands are one table each, which --help, the checks of options and
// arguments, and dispatch all read: a new command is a row of kCommands and its handler, in the
// file of its group.
#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "timefmt.h"
#include "tovactl.h"

#ifndef TOVA_VERSION
#define TOVA_VERSION "0"
#endif

namespace tovactl
{

namespace
{

// The options that only some commands take, one bit each; the others go with every command.
enum : unsigned {
    kAll = 1u << 0,
    kClass = 1u << 1,
    kFailed = 1u << 2,
    kFollow = 1u << 3,
    kLines = 1u << 4,
    kOutput = 1u << 5,
    kPoolDir = 1u << 6,
    kScriptDir = 1u << 7,
    kSince = 1u << 8,
    kSource = 1u << 9,
    kUntil = 1u << 10,
    kDryRun = 1u << 11,
};

// One command.  Where it takes no option, no argument, or says nothing of a wrong count of
// them, its row leaves the field out.
struct Command {
    std::string_view name;
    std::string_view synopsis = {};  // options and arguments; a '\n' goes on under the first line
    std::string_view help;
    unsigned options = 0;  // the command options it takes
    size_t min_args = 0, max_args = 0;
    const char *wrong_args = nullptr;  // said for too few or too many; else the first extra
    int (*run)(const Cli &cli) = nullptr;
};

constexpr size_t kAnyNumber = SIZE_MAX;

// In the order --help lists them.
constexpr Command kCommands[] = {
    {.name = "status",
     .help = "is tovad running; its pools, scripts and counters",
     .run = cmd_status},
    {.name = "metrics",
     .synopsis = "[--output FILE]",
     .help = "the same, and faults by pool, for Prometheus",
     .options = kOutput,
     .run = cmd_metrics},
    {.name = "events",
     .synopsis = "[-n N] [--since TIME] [--until TIME] [--class PREFIX]\n"
                 "[--source udev|socket|catch-up|fault|kernel] [-f]",
     .help = "the newest journaled events (default 10)",
     .options = kLines | kSince | kUntil | kClass | kSource | kFollow,
     .run = cmd_events},
    {.name = "scripts",
     .synopsis = "[-n N] [--failed]",
     .help = "the newest script runs",
     .options = kLines | kFailed,
     .run = cmd_scripts},
    {.name = "show",
     .synopsis = "[RUN:]EID",
     .help = "one event: payload, script runs, routing",
     .min_args = 1,
     .max_args = 1,
     .wrong_args = "show takes one event id: EID or RUN:EID",
     .run = cmd_show},
    {.name = "faults",
     .synopsis = "[--all]",
     .help = "open faults (with --all the closed ones too)",
     .options = kAll,
     .run = cmd_faults},
    {.name = "pools",
     .help = "each pool's vdev tree with the state of each vdev",
     .run = cmd_pools},
    {.name = "repair",
     .synopsis = "GUID|DEVID",
     .help = "close the open faults of a vdev or device",
     .min_args = 1,
     .max_args = 1,
     .wrong_args = "repair takes one vdev guid or devid",
     .run = cmd_repair},
    {.name = "test-alert",
     .synopsis = "[POOL]",
     .help = "send a test fault event through tovad's scripts",
     .max_args = 1,
     .wrong_args = "test-alert takes at most one pool name",
     .run = cmd_test_alert},
    {.name = "explain",
     .synopsis = "[-d DIR] [-c DIR] CLASS [SUBCLASS] [NAME=VALUE ...]",
     .help = "what tovad would do with that event",
     .options = kScriptDir | kPoolDir,
     .min_args = 1,
     .max_args = kAnyNumber,
     .wrong_args = "explain needs an event class",
     .run = cmd_explain},
    {.name = "disks",
     .synopsis = "[-c DIR]",
     .help = "the disks: devid, watched or not, pool",
     .options = kPoolDir,
     .run = cmd_disks},
    {.name = "pool",
     .synopsis = "[-c DIR] [--dry-run] create NAME\nmirror|stripe|parity1|parity2|parity3 DEVICE...",
     .help = "write a pool file for disks of this machine",
     .options = kPoolDir | kDryRun,
     .min_args = 4,
     .max_args = kAnyNumber,
     .wrong_args = "pool takes: create NAME TYPE DEVICE...",
     .run = cmd_pool},
    {.name = "check",
     .synopsis = "[-c DIR] [-d DIR] [-- TOVAD_OPTION...]",
     .help = "the pool files and scripts a reload would read",
     .options = kPoolDir | kScriptDir,
     .max_args = kAnyNumber,
     .run = cmd_check},
};
static_assert(kDefaultLines == 10, "the help of events and of --lines says 10");

// The command line as the options left it; the times wait for --utc, which may come after them.
struct Parsed {
    Cli cli;
    const Command *command = nullptr;
    std::optional<std::string> since, until;
};

struct Option {
    const char *name;
    char letter;            // 0: none
    const char *value;      // the value's name in --help; null for a flag
    unsigned command;       // its bit, for an option that only some commands take
    std::string_view help;  // a '\n' goes on under the first line
    const char *fallback;   // the default --help names
    void (*set)(Parsed &parsed, const char *value);
};

void usage(FILE *out);

int parse_count(const char *text, const char *what)
{
    int value = 0;
    const char *end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value < 1 || value > 100'000'000)
        usage_error(std::string(what) + " wants a number from 1 to 100000000, not '" + text + "'");
    return value;
}

// In the order --help lists them.
constexpr Option kOptions[] = {
    {"all", 0, nullptr, kAll, "faults: the closed ones too", nullptr,
     [](Parsed &p, const char *) { p.cli.all = true; }},
    {"pool-dir", 'c', "DIR", kPoolDir, "pool files (explain, disks, pool, check)",
     tovad::kDefaultPoolDir, [](Parsed &p, const char *v) { p.cli.pool_dir = v; }},
    {"class", 0, "PREFIX", kClass, "only events whose class begins with PREFIX", nullptr,
     [](Parsed &p, const char *v) { p.cli.class_prefix = v; }},
    {"script-dir", 'd', "DIR", kScriptDir, "event scripts (explain, check)",
     tovad::kDefaultScriptDir, [](Parsed &p, const char *v) { p.cli.script_dir = v; }},
    {"dry-run", 0, nullptr, kDryRun, "pool create: print the file, write nothing", nullptr,
     [](Parsed &p, const char *) { p.cli.dry_run = true; }},
    {"failed", 0, nullptr, kFailed, "only script runs that did not exit 0", nullptr,
     [](Parsed &p, const char *) { p.cli.failed = true; }},
    {"follow", 'f', nullptr, kFollow,
     "keep printing events, and script runs, as they are\njournaled", nullptr,
     [](Parsed &p, const char *) { p.cli.follow = true; }},
    {"help", 'h', nullptr, 0, "show this help and exit", nullptr,
     [](Parsed &, const char *) {
         usage(stdout);
         std::exit(0);
     }},
    {"journal", 'J', "FILE", 0, "the journal", tovad::kDefaultJournal,
     [](Parsed &p, const char *v) { p.cli.journal = v; }},
    {"json", 0, nullptr, 0, "JSON Lines: one object per record", nullptr,
     [](Parsed &p, const char *) { p.cli.json = true; }},
    {"lines", 'n', "N", kLines, "how many records", "10",
     [](Parsed &p, const char *v) { p.cli.lines = parse_count(v, "-n"); }},
    {"output", 0, "FILE", kOutput, "metrics: replace FILE (0644) rather than print", nullptr,
     [](Parsed &p, const char *v) {
         p.cli.output = v;
         if (std::string name = std::filesystem::path(p.cli.output).filename();
             name.empty() || name == "." || name == "..")
             usage_error("--output wants the name of a file, not '" + p.cli.output + "'");
     }},
    {"pid-file", 'p', "FILE", 0, "tovad's pid file (else the one its last run names)",
     tovad::kDefaultPidFile,
     [](Parsed &p, const char *v) {
         p.cli.pid_file = v;
         p.cli.pid_file_given = true;
     }},
    {"since", 0, "TIME", kSince, "events at or after TIME", nullptr,
     [](Parsed &p, const char *v) { p.since = v; }},
    {"socket", 's', "PATH", 0, "tovad's event socket (else the one its last run\nnames)",
     tovad::kDefaultSocket,
     [](Parsed &p, const char *v) {
         p.cli.socket = v;
         p.cli.socket_given = true;
     }},
    {"source", 0, "SOURCE", kSource, "only events from that source", nullptr,
     [](Parsed &p, const char *v) {
         p.cli.source = v;
         for (std::string_view source : {"udev", "socket", "catch-up", "fault", "kernel"})
             if (p.cli.source == source)
                 return;
         usage_error("--source is udev, socket, catch-up, fault or kernel, not '" +
                     p.cli.source + "'");
     }},
    {"until", 0, "TIME", kUntil, "events before TIME", nullptr,
     [](Parsed &p, const char *v) { p.until = v; }},
    {"utc", 0, nullptr, 0, "times in UTC rather than local time", nullptr,
     [](Parsed &p, const char *) { p.cli.utc = true; }},
    {"version", 'V', nullptr, 0, "show the version and exit", nullptr,
     [](Parsed &, const char *) {
         std::printf("tovactl %s\n", TOVA_VERSION);
         std::exit(0);
     }},
};
constexpr size_t kOptionCount = std::size(kOptions);

// getopt_long's value for kOptions[i]: its letter, or a number no letter takes.
constexpr int option_value(size_t i)
{
    return kOptions[i].letter != 0 ? kOptions[i].letter : 256 + static_cast<int>(i);
}

constexpr auto kLongOptions = [] {
    std::array<option, kOptionCount + 1> out{};
    for (size_t i = 0; i < kOptionCount; i++)
        out[i] = {kOptions[i].name, kOptions[i].value ? required_argument : no_argument, nullptr,
                  option_value(i)};
    return out;
}();

// '+': stop at the first word, so that the command and its arguments stay in order; ':' tells
// a missing value from an unknown option.
constexpr auto kShortOptions = [] {
    std::array<char, 2 * kOptionCount + 3> out{'+', ':'};
    size_t n = 2;
    for (const Option &o : kOptions) {
        if (o.letter == 0)
            continue;
        out[n++] = o.letter;
        if (o.value != nullptr)
            out[n++] = ':';
    }
    return out;
}();

// Whether a command's synopsis shows the option it takes, as "[-n N]" or "[--since TIME]": by
// its letter when it has one.
constexpr bool shows(std::string_view synopsis, const Option &o)
{
    std::string_view word = o.letter != 0 ? std::string_view(&o.letter, 1) : o.name;
    std::string_view dashes = o.letter != 0 ? "-" : "--";
    for (size_t at = synopsis.find(word); at != std::string_view::npos;
         at = synopsis.find(word, at + 1)) {
        size_t end = at + word.size();
        if (at > dashes.size() && synopsis[at - dashes.size() - 1] == '[' &&
            synopsis.substr(at - dashes.size(), dashes.size()) == dashes && end < synopsis.size() &&
            (synopsis[end] == ' ' || synopsis[end] == ']'))
            return true;
    }
    return false;
}

constexpr bool tables_agree()
{
    for (const Command &c : kCommands) {
        for (const Option &o : kOptions)
            if ((c.options & o.command) != 0 && !shows(c.synopsis, o))
                return false;
        for (const Command &other : kCommands)
            if (&other != &c && other.name == c.name)
                return false;
    }
    for (size_t i = 0; i < kOptionCount; i++)
        for (size_t j = 0; j < i; j++)
            if (option_value(i) == option_value(j) ||
                std::string_view(kOptions[i].name) == kOptions[j].name)
                return false;
    return true;
}
static_assert(tables_agree(),
              "a command's synopsis leaves out an option it takes, or a name or letter is "
              "taken twice");

// `left`, then `help` from `column` on: on the same line when there is room, else under it.
void append_row(std::string &out, const std::string &left, size_t column, std::string_view help)
{
    out += left;
    size_t newline = left.rfind('\n');
    size_t width = newline == std::string::npos ? left.size() : left.size() - newline - 1;
    if (width + 2 > column) {
        out += '\n';
        width = 0;
    }
    out.append(column - width, ' ');
    for (size_t start = 0;;) {
        size_t end = help.find('\n', start);
        out.append(help.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        out.append("\n").append(column, ' ');
        start = end + 1;
    }
    out += '\n';
}

void usage(FILE *out)
{
    std::string text =
        "Usage: tovactl [-J JOURNAL] [-p PIDFILE] [-s SOCKET] [--json] [--utc] COMMAND [ARGS]\n"
        "Shows what tovad is doing and what it did, from its pid file and journal;\n"
        "lists the disks, writes pool files and checks them before a reload.\n\nCommands:\n";
    for (const Command &c : kCommands) {
        std::string left = "  " + std::string(c.name);
        std::string indent = "\n" + std::string(left.size() + 1, ' ');
        for (size_t start = 0; start < c.synopsis.size();) {
            size_t end = std::min(c.synopsis.find('\n', start), c.synopsis.size());
            left +=
                (start == 0 ? " " : indent) + std::string(c.synopsis.substr(start, end - start));
            start = end + 1;
        }
        append_row(text, left, 29, c.help);
    }
    text += "\nOptions:\n";
    for (const Option &o : kOptions) {
        std::string left = o.letter != 0 ? std::string("  -") + o.letter + ", --" : "      --";
        left += o.name;
        if (o.value != nullptr)
            left += std::string("=") + o.value;
        std::string help(o.help);
        if (o.fallback != nullptr)
            help += std::string(" (default ") + o.fallback + ")";
        append_row(text, left, 25, help);
    }
    text += "\nTIME: YYYY-MM-DD [HH:MM[:SS]], today, yesterday, -N[smhd] (ago), @SECONDS.\n";
    std::fputs(text.c_str(), out);
}

// Options are taken before and after the command; each command accepts its own.
Parsed parse(int argc, char *argv[])
{
    Parsed p;
    std::string command;
    bool have_command = false;
    std::vector<const Option *> given;  // the command options given, in their order
    opterr = 0;
    optind = 1;
    auto word = [&](const char *text) {
        if (have_command)
            p.cli.args.emplace_back(text);
        else
            command = text;
        have_command = true;
    };
    while (optind < argc) {
        int before = optind;
        int c = getopt_long(argc, argv, kShortOptions.data(), kLongOptions.data(), nullptr);
        // After "--" every word is an argument, even one that looks like an option (check
        // takes tovad's options there).
        if (c == -1 && optind == before + 1 && std::string_view(argv[before]) == "--") {
            while (optind < argc)
                word(argv[optind++]);
            break;
        }
        if (c == -1) {
            word(argv[optind++]);
            continue;
        }
        if (c == ':')
            usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        if (c == '?')
            usage_error("unknown option '" +
                        (optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                     : std::string(argv[optind - 1])) +
                        "'");
        for (size_t i = 0; i < kOptionCount; i++) {
            if (option_value(i) != c)
                continue;
            kOptions[i].set(p, optarg);
            if (kOptions[i].command != 0)
                given.push_back(&kOptions[i]);
        }
    }
    if (!have_command)
        usage_error("no command given");
    for (const Command &c : kCommands)
        if (c.name == command)
            p.command = &c;
    if (p.command == nullptr)
        usage_error("unknown command '" + command + "'");

    for (auto [text, slot, name] : {std::tuple{&p.since, &p.cli.since_us, "--since"},
                                    std::tuple{&p.until, &p.cli.until_us, "--until"}}) {
        if (!*text)
            continue;
        *slot = parse_time(**text, p.cli.utc, now_us());
        if (!*slot)
            usage_error(std::string(name) + ": '" + **text + "' is not a time");
    }
    for (const Option *o : given)
        if ((o->command & p.command->options) == 0)
            usage_error(std::string("option --") + o->name + " does not go with '" + command + "'");
    size_t count = p.cli.args.size();
    if (count > p.command->max_args && p.command->wrong_args == nullptr)
        usage_error("unexpected argument '" + p.cli.args[p.command->max_args] + "'");
    if (count < p.command->min_args || count > p.command->max_args)
        usage_error(p.command->wrong_args);
    if (p.cli.journal.empty() || p.cli.pid_file.empty() || p.cli.socket.empty())
        usage_error("paths given to -J, -p and -s must not be empty");
    return p;
}

}  // namespace

}  // namespace tovactl

int main(int argc, char *argv[])
{
    ::signal(SIGPIPE, SIG_IGN);
    tovactl::Parsed parsed = tovactl::parse(argc, argv);
    const tovactl::Cli &cli = parsed.cli;
    // What the journal holds is read as it is found; a value of a type no daemon writes is an
    // error to report, not a reason to abort.
    try {
        return parsed.command->run(cli);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tovactl: cannot read what %s holds: %s%s%s\n", cli.journal.c_str(),
                     e.what(), cli.output.empty() ? "" : "; left as it was: ", cli.output.c_str());
        return 1;
    }
}
