// tovad_options.cpp: getopt_long over the daemon's options.
#include "tovad_options.h"

#include <getopt.h>

namespace tovad {

namespace {

constexpr option kLongOptions[] = {
    {"pool-dir", required_argument, nullptr, 'c'},
    {"script-dir", required_argument, nullptr, 'd'},
    {"foreground", no_argument, nullptr, 'F'},
    {"help", no_argument, nullptr, 'h'},
    {"pid-file", required_argument, nullptr, 'p'},
    {"socket", required_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

OptionsResult parse_options(int argc, char *const argv[], Options &options, std::string &message)
{
    optind = 0;  // full reset: the parser may run more than once in a process
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":c:d:Fhp:s:vV", kLongOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'c': options.pool_dir = optarg; break;
        case 'd': options.script_dir = optarg; break;
        case 'F': options.foreground = true; break;
        case 'h': return OptionsResult::help;
        case 'p': options.pid_file = optarg; break;
        case 's': options.socket_path = optarg; break;
        case 'v': options.verbose = true; break;
        case 'V': return OptionsResult::version;
        case ':':
            message = std::string("option '") + argv[optind - 1] + "' needs a value";
            return OptionsResult::usage_error;
        default:
            message = std::string("unknown option '") + argv[optind - 1] + "'";
            return OptionsResult::usage_error;
        }
    }
    if (optind < argc) {
        message = std::string("unexpected argument '") + argv[optind] + "'";
        return OptionsResult::usage_error;
    }
    for (const std::string *value : {&options.pool_dir, &options.script_dir, &options.pid_file,
                                     &options.socket_path}) {
        if (value->empty()) {
            message = "paths given to -c, -d, -p and -s must not be empty";
            return OptionsResult::usage_error;
        }
    }
    return OptionsResult::run;
}

std::string usage_text(const char *program)
{
    return std::string("Usage: ") + program +
           " [-F] [-v] [-d SCRIPT_DIR] [-c POOL_DIR] [-s SOCKET] [-p PIDFILE]\n"
           "Storage event daemon: routes disk events to the fault modules and runs event scripts.\n"
           "\n"
           "  -c, --pool-dir=DIR     pool configurations, one *.json per pool (default " +
           kDefaultPoolDir + ")\n"
           "  -d, --script-dir=DIR   event scripts (default " + kDefaultScriptDir + ")\n"
           "  -F, --foreground       stay in the foreground; do not detach\n"
           "  -h, --help             show this help and exit\n"
           "  -p, --pid-file=FILE    pid file, locked while the daemon runs (default " +
           kDefaultPidFile + ")\n"
           "  -s, --socket=PATH      event socket (default " + kDefaultSocket + ")\n"
           "  -v, --verbose          log progress (LOG_INFO) to standard error as well\n"
           "  -V, --version          show the version and exit\n"
           "\n"
           "Signals: SIGHUP rescans the scripts and reloads the pools; SIGTERM or SIGINT stop.\n";
}

}  // namespace tovad
