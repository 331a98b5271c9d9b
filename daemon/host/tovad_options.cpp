// tovad_options.cpp: getopt_long over the daemon's options.
#include "tovad_options.h"

#include <getopt.h>

#include <charconv>
#include <cstring>

namespace tovad {

namespace {

// Letters H, E, K, C, N, k and J are not in the short option string given to getopt_long, so those
// options are taken only by their long names; the all-null entry ends the table as getopt_long
// requires.
constexpr option kLongOptions[] = {
    {"alert-holddown", required_argument, nullptr, 'H'},
    {"pool-dir", required_argument, nullptr, 'c'},
    {"script-dir", required_argument, nullptr, 'd'},
    {"foreground", no_argument, nullptr, 'F'},
    {"help", no_argument, nullptr, 'h'},
    {"journal", required_argument, nullptr, 'j'},
    {"io-errors", required_argument, nullptr, 'E'},
    {"journal-keep", required_argument, nullptr, 'K'},
    {"no-catch-up", no_argument, nullptr, 'C'},
    {"no-journal", no_argument, nullptr, 'N'},
    {"no-kernel-errors", no_argument, nullptr, 'k'},
    {"pid-file", required_argument, nullptr, 'p'},
    {"script-jobs", required_argument, nullptr, 'J'},
    {"socket", required_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// Splits at the first slash, and both sides must be plain decimal numbers in range: "10/600" gives
// count 10 and seconds 600, while "10/", "/600", "0/600", "10/86401" and "1/2/3" (the right side
// "2/3" stops at its slash) all return false.
bool parse_io_errors(std::string_view text, unsigned &count, unsigned &seconds)
{
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return false;
    unsigned n = 0, t = 0;
    // from_chars takes no sign, space or prefix; requiring it to stop at the end of the part
    // rejects trailing text such as "10s", and a value too large for unsigned comes back as an
    // error.
    auto number = [](std::string_view part, unsigned &out) {
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
        return ec == std::errc() && end == part.data() + part.size() && !part.empty();
    };
    if (!number(text.substr(0, slash), n) || !number(text.substr(slash + 1), t) || n < 1 ||
        n > 1'000'000 || t < 1 || t > 86400)
        return false;
    // The outputs are written only once both numbers have passed, so a rejected argument leaves
    // the caller's values as they were.
    count = n;
    seconds = t;
    return true;
}

OptionsResult parse_options(int argc, char *const argv[], Options &options, std::string &message)
{
    optind = 0;  // full reset: the parser may run more than once in a process
    // Silences getopt_long's own messages; every problem is instead worded into message and
    // returned as usage_error.
    opterr = 0;
    for (;;) {
        // The leading ':' makes a missing value come back as ':' rather than '?', so the two cases
        // below can be told apart.
        int c = getopt_long(argc, argv, ":c:d:Fhj:p:s:vV", kLongOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'C': options.catch_up = false; break;
        case 'c': options.pool_dir = optarg; break;
        case 'd': options.script_dir = optarg; break;
        case 'F': options.foreground = true; break;
        case 'h': return OptionsResult::help;
        // Options marks "no journal" with an empty path, so an explicitly empty -j is refused
        // rather than quietly turning the journal off; -j and --no-journal both write the same
        // field, so the later one on the command line wins.
        case 'j':
            options.journal = optarg;
            if (options.journal.empty()) {
                message = "the journal path given to -j must not be empty (--no-journal turns it off)";
                return OptionsResult::usage_error;
            }
            break;
        // The value is checked only after from_chars has stored it, so the 1 to 1000000000 range
        // test also catches "0", while "-5" and "5k" fail in from_chars itself or on the
        // end-pointer check.
        case 'K': {
            const char *end = optarg + std::strlen(optarg);
            auto [ptr, ec] = std::from_chars(optarg, end, options.journal_keep);
            if (ec != std::errc() || ptr != end || options.journal_keep < 1 ||
                options.journal_keep > 1'000'000'000) {
                message = std::string("--journal-keep wants a number of events from 1 to "
                                      "1000000000, not '") + optarg + "'";
                return OptionsResult::usage_error;
            }
            break;
        }
        case 'E':
            if (!parse_io_errors(optarg, options.io_errors, options.io_window)) {
                message = std::string("--io-errors wants N/T, errors (1 to 1000000) within seconds "
                                      "(1 to 86400), not '") + optarg + "'";
                return OptionsResult::usage_error;
            }
            break;
        case 'k': options.kernel_errors = false; break;
        // 0 is allowed here and, as the help text says, means a device's fault scripts run for
        // every change.
        case 'H': {
            const char *end = optarg + std::strlen(optarg);
            auto [ptr, ec] = std::from_chars(optarg, end, options.alert_holddown);
            if (ec != std::errc() || ptr != end || options.alert_holddown < 0 ||
                options.alert_holddown > 86400) {
                message = std::string("--alert-holddown wants seconds from 0 to 86400, not '") +
                          optarg + "'";
                return OptionsResult::usage_error;
            }
            break;
        }
        case 'J': {
            const char *end = optarg + std::strlen(optarg);
            auto [ptr, ec] = std::from_chars(optarg, end, options.script_jobs);
            if (ec != std::errc() || ptr != end || options.script_jobs < 1 ||
                options.script_jobs > 64) {
                message = std::string("--script-jobs wants a number of devices from 1 to 64, "
                                      "not '") + optarg + "'";
                return OptionsResult::usage_error;
            }
            break;
        }
        // Clearing the path is how the empty-means-off rule of Options is set.
        case 'N': options.journal.clear(); break;
        case 'p': options.pid_file = optarg; break;
        case 's': options.socket_path = optarg; break;
        case 'v': options.verbose = true; break;
        case 'V': return OptionsResult::version;
        // Only a missing value comes back as ':'; anything else, including '?' for an unknown
        // option, falls to the default case.
        case ':':
            message = std::string("option '") + argv[optind - 1] + "' needs a value";
            return OptionsResult::usage_error;
        default:
            message = std::string("unknown option '") + argv[optind - 1] + "'";
            return OptionsResult::usage_error;
        }
    }
    // Words left after the options are operands, and the daemon accepts none.
    if (optind < argc) {
        message = std::string("unexpected argument '") + argv[optind] + "'";
        return OptionsResult::usage_error;
    }
    // Checked after the loop so that an empty -c, -d, -p or -s is caught wherever it appears; the
    // defaults are never empty, so only an explicit "" trips this, and the journal is left out
    // because empty means --no-journal there.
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
    // The path and journal-keep defaults are spliced in from the header constants, but 600, 4 and
    // 10/600 are written literally and must be kept in step with Options by hand.
    return std::string("Usage: ") + program +
           " [-F] [-v] [-d SCRIPT_DIR] [-c POOL_DIR] [-s SOCKET] [-p PIDFILE]\n"
           "       [-j JOURNAL | --no-journal] [--journal-keep=N] [--no-catch-up]\n"
           "       [--script-jobs=N] [--alert-holddown=SECONDS] [--io-errors=N/T]\n"
           "       [--no-kernel-errors]\n"
           "Storage event daemon: routes disk events to the fault modules and runs event scripts.\n"
           "\n"
           "      --alert-holddown=SECONDS  run a flapping device's fault scripts at most once\n"
           "                         per SECONDS, saying how many changes were held\n"
           "                         (default 600; 0 runs them for every change)\n"
           "  -c, --pool-dir=DIR     pool configurations, one *.json per pool (default " +
           kDefaultPoolDir + ")\n"
           "  -d, --script-dir=DIR   event scripts (default " + kDefaultScriptDir + ")\n"
           "  -F, --foreground       stay in the foreground; do not detach\n"
           "  -h, --help             show this help and exit\n"
           "  -j, --journal=FILE     the journal that tovactl reads (default " + kDefaultJournal + ")\n"
           "      --io-errors=N/T    a disk with N I/O errors within T seconds is faulted\n"
           "                         (default 10/600)\n"
           "      --journal-keep=N   keep the newest N events in the journal (default " +
           std::to_string(kDefaultJournalKeep) + ")\n"
           "      --no-catch-up      do not look for disk events missed while the daemon was down\n"
           "      --no-journal       keep no journal\n"
           "      --no-kernel-errors do not read the kernel's I/O errors from /dev/kmsg\n"
           "  -p, --pid-file=FILE    pid file, locked while the daemon runs (default " +
           kDefaultPidFile + ")\n"
           "      --script-jobs=N    run the scripts of up to N devices at once (default 4)\n"
           "  -s, --socket=PATH      event socket (default " + kDefaultSocket + ")\n"
           "  -v, --verbose          log progress (LOG_INFO) to standard error as well\n"
           "  -V, --version          show the version and exit\n"
           "\n"
           "Signals: SIGHUP rescans the scripts and reloads the pools; SIGTERM or SIGINT stop.\n";
}

}  // namespace tovad
