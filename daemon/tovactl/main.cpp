// main.cpp: `tovactl`, which answers what tovad is doing and what happened to which disk,
// from the pid file's lock and the journal, and what tovad would do with an event.  This file
// reads the command line and hands it to the command's handler.
#include <getopt.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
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

constexpr option kLongOptions[] = {
    {"all", no_argument, nullptr, 'A'},
    {"class", required_argument, nullptr, 'C'},
    {"failed", no_argument, nullptr, 'X'},
    {"follow", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"journal", required_argument, nullptr, 'J'},
    {"json", no_argument, nullptr, 'j'},
    {"lines", required_argument, nullptr, 'n'},
    {"output", required_argument, nullptr, 'o'},
    {"pid-file", required_argument, nullptr, 'p'},
    {"pool-dir", required_argument, nullptr, 'c'},
    {"script-dir", required_argument, nullptr, 'd'},
    {"since", required_argument, nullptr, 'S'},
    {"source", required_argument, nullptr, 'O'},
    {"until", required_argument, nullptr, 'U'},
    {"utc", no_argument, nullptr, 'u'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

void usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: tovactl [-J JOURNAL] [-p PIDFILE] [--json] [--utc] COMMAND [ARGS]\n"
                 "Shows what tovad is doing and what it did, from its pid file and journal.\n"
                 "\n"
                 "Commands:\n"
                 "  status                     is tovad running; its pools, scripts and counters\n"
                 "  metrics [--output FILE]    the same, and faults by pool, for Prometheus\n"
                 "  events [-n N] [--since TIME] [--until TIME] [--class PREFIX]\n"
                 "         [--source udev|socket|catch-up] [-f]\n"
                 "                             the newest journaled events (default 10)\n"
                 "  scripts [-n N] [--failed]  the newest script runs\n"
                 "  show [RUN:]EID             one event: payload, script runs, routing\n"
                 "  faults [--all]             open faults (with --all the closed ones too)\n"
                 "  repair GUID|DEVID          close the open faults of a vdev or device\n"
                 "  explain [-d DIR] [-c DIR] CLASS [SUBCLASS] [NAME=VALUE ...]\n"
                 "                             what tovad would do with that event\n"
                 "\n"
                 "Options:\n"
                 "      --all              faults: the closed ones too\n"
                 "  -c, --pool-dir=DIR     pool configurations for explain (default %s)\n"
                 "      --class=PREFIX     only events whose class begins with PREFIX\n"
                 "  -d, --script-dir=DIR   event scripts for explain (default %s)\n"
                 "      --failed           only script runs that did not exit 0\n"
                 "  -f, --follow           keep printing events, and script runs, as they are\n"
                 "                         journaled\n"
                 "  -h, --help             show this help and exit\n"
                 "  -J, --journal=FILE     the journal (default %s)\n"
                 "      --json             JSON Lines: one object per record\n"
                 "  -n, --lines=N          how many records (default %d)\n"
                 "      --output=FILE      metrics: replace FILE (0644) rather than print\n"
                 "  -p, --pid-file=FILE    tovad's pid file (default %s)\n"
                 "      --since=TIME       events at or after TIME\n"
                 "      --source=SOURCE    only events from udev or from the socket\n"
                 "      --until=TIME       events before TIME\n"
                 "      --utc              times in UTC rather than local time\n"
                 "  -V, --version          show the version and exit\n"
                 "\n"
                 "TIME: YYYY-MM-DD [HH:MM[:SS]], today, yesterday, -N[smhd] (ago), @SECONDS.\n",
                 tovad::kDefaultPoolDir, tovad::kDefaultScriptDir, tovad::kDefaultJournal,
                 kDefaultLines, tovad::kDefaultPidFile);
}

int parse_count(const char *text, const char *what)
{
    int value = 0;
    const char *end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value < 1 || value > 100'000'000)
        usage_error(std::string(what) + " wants a number from 1 to 100000000, not '" + text + "'");
    return value;
}

// Options are taken before and after the command; each command accepts its own.
Cli parse(int argc, char *argv[])
{
    Cli cli;
    std::vector<std::string> times;  // --since, --until: parsed once --utc is known
    std::optional<std::string> since, until;
    opterr = 0;
    optind = 1;
    bool have_command = false;
    while (optind < argc) {
        // '+': stop at the first word, so that the command and its arguments stay in order.
        int c = getopt_long(argc, argv, "+c:d:fhJ:n:p:V", kLongOptions, nullptr);
        if (c == -1) {
            if (!have_command) {
                cli.command = argv[optind++];
                have_command = true;
            } else {
                cli.args.emplace_back(argv[optind++]);
            }
            continue;
        }
        switch (c) {
            case 'A':
                cli.all = true;
                cli.seen += 'A';
                break;
            case 'c':
                cli.pool_dir = optarg;
                cli.seen += 'c';
                break;
            case 'C':
                cli.class_prefix = optarg;
                cli.seen += 'C';
                break;
            case 'd':
                cli.script_dir = optarg;
                cli.seen += 'd';
                break;
            case 'f':
                cli.follow = true;
                cli.seen += 'f';
                break;
            case 'h':
                usage(stdout);
                std::exit(0);
            case 'J':
                cli.journal = optarg;
                break;
            case 'j':
                cli.json = true;
                break;
            case 'n':
                cli.lines = parse_count(optarg, "-n");
                cli.seen += 'n';
                break;
            case 'o':
                cli.output = optarg;
                if (std::string name = std::filesystem::path(cli.output).filename();
                    name.empty() || name == "." || name == "..")
                    usage_error("--output wants the name of a file, not '" + cli.output + "'");
                cli.seen += 'o';
                break;
            case 'O':
                cli.source = optarg;
                if (cli.source != "udev" && cli.source != "socket" && cli.source != "catch-up")
                    usage_error("--source is udev, socket or catch-up, not '" + cli.source + "'");
                cli.seen += 'O';
                break;
            case 'p':
                cli.pid_file = optarg;
                break;
            case 'S':
                since = optarg;
                cli.seen += 'S';
                break;
            case 'U':
                until = optarg;
                cli.seen += 'U';
                break;
            case 'u':
                cli.utc = true;
                break;
            case 'V':
                std::printf("tovactl %s\n", TOVA_VERSION);
                std::exit(0);
            case 'X':
                cli.failed = true;
                cli.seen += 'X';
                break;
            case ':':
                usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (!have_command)
        usage_error("no command given");
    for (auto [text, slot, name] : {std::tuple{&since, &cli.since_us, "--since"},
                                    std::tuple{&until, &cli.until_us, "--until"}}) {
        if (!*text)
            continue;
        *slot = parse_time(**text, cli.utc);
        if (!*slot)
            usage_error(std::string(name) + ": '" + **text + "' is not a time");
    }
    std::string_view allowed = cli.command == "events"    ? "nSUCOf"
                               : cli.command == "scripts" ? "nX"
                               : cli.command == "explain" ? "cd"
                               : cli.command == "faults"  ? "A"
                               : cli.command == "metrics" ? "o"
                                                          : "";
    for (char given : cli.seen) {
        if (allowed.find(given) != std::string_view::npos)
            continue;
        const char *name = "?";
        for (const option &o : kLongOptions)
            if (o.name != nullptr && o.val == given)
                name = o.name;
        usage_error(std::string("option --") + name + " does not go with '" + cli.command + "'");
    }
    if (cli.command != "show" && cli.command != "explain" && cli.command != "repair" &&
        !cli.args.empty())
        usage_error("unexpected argument '" + cli.args[0] + "'");
    if (cli.journal.empty() || cli.pid_file.empty())
        usage_error("paths given to -J and -p must not be empty");
    return cli;
}

int run(const Cli &cli)
{
    if (cli.command == "status")
        return cmd_status(cli);
    if (cli.command == "events")
        return cmd_events(cli);
    if (cli.command == "scripts")
        return cmd_scripts(cli);
    if (cli.command == "show")
        return cmd_show(cli);
    if (cli.command == "explain")
        return cmd_explain(cli);
    if (cli.command == "faults")
        return cmd_faults(cli);
    if (cli.command == "metrics")
        return cmd_metrics(cli);
    if (cli.command == "repair")
        return cmd_repair(cli);
    usage_error("unknown command '" + cli.command + "'");
}

}  // namespace

}  // namespace tovactl

int main(int argc, char *argv[])
{
    ::signal(SIGPIPE, SIG_IGN);
    tovactl::Cli cli = tovactl::parse(argc, argv);
    // What the journal holds is read as it is found; a value of a type no daemon writes is an
    // error to report, not a reason to abort.
    try {
        return tovactl::run(cli);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tovactl: cannot read what %s holds: %s%s%s\n", cli.journal.c_str(),
                     e.what(), cli.output.empty() ? "" : "; left as it was: ",
                     cli.output.c_str());
        return 1;
    }
}
