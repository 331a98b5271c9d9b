// tovactl.h: what tovactl's command files share: the parsed command line, the commands'
// handlers, and the helpers that every command prints and fails with.
#ifndef TOVACTL_H
#define TOVACTL_H

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tova_journal.h"
#include "tovad_options.h"

namespace tovactl
{

using json = nlohmann::ordered_json;

inline constexpr int kDefaultLines = 10;

struct Cli {
    std::string journal = tovad::kDefaultJournal;
    std::string pid_file = tovad::kDefaultPidFile;
    std::string socket = tovad::kDefaultSocket;
    bool pid_file_given = false, socket_given = false;  // else the journal's last run names them
    std::string script_dir = tovad::kDefaultScriptDir;
    std::string pool_dir = tovad::kDefaultPoolDir;
    bool json = false;
    bool utc = false;
    bool follow = false;
    bool failed = false;
    bool all = false;
    bool dry_run = false;
    int lines = kDefaultLines;
    std::optional<int64_t> since_us, until_us;
    std::string class_prefix, source;
    std::string output;  // metrics: the file to replace
    std::vector<std::string> args;
};

// The commands' handlers, each in the file of its group (status.cpp, pools.cpp, history.cpp,
// control.cpp, explain.cpp, disks.cpp, pool_create.cpp, check.cpp), called with the arguments
// that main.cpp's table allows.
int cmd_status(const Cli &cli);
int cmd_metrics(const Cli &cli);
int cmd_events(const Cli &cli);
int cmd_scripts(const Cli &cli);
int cmd_show(const Cli &cli);
int cmd_faults(const Cli &cli);
int cmd_pools(const Cli &cli);
int cmd_repair(const Cli &cli);
int cmd_test_alert(const Cli &cli);
int cmd_explain(const Cli &cli);
int cmd_disks(const Cli &cli);
int cmd_pool(const Cli &cli);
int cmd_check(const Cli &cli);

// A failure on standard error, exit status 1; a wrong command line, exit status 2.
[[noreturn]] void fail(const std::string &message);
[[noreturn]] void usage_error(const std::string &message);

// `value` on one line, with bytes that are not UTF-8 replaced: what the journal holds may
// have any bytes, and a dump would throw on them.
std::string json_text(const json &value);
void print_json(const json &object);

// What the journal holds as JSON; text that is not JSON, or is nested deeper than any daemon
// writes, comes back as a string of the text itself, which every output can show.
json parse_or_text(const std::string &text);

// The string member `key` of a value read from the journal, which may have any shape: nothing
// where the value is no object, or the member is missing or no string.
std::optional<std::string> string_member(const json &value, const char *key);

// Text from the journal, a script directory or a pool file as it may go into a line on a
// terminal: control characters and the like escaped as the daemon's log escapes them.
std::string shown(std::string_view text);

// Cut to `width`, then escaped: an escape is never cut in two.
std::string cut(std::string text, size_t width);

std::string guid_text(uint64_t guid);

// A device as a pool leaf or a fault names it: its devid with its path in parentheses, or
// whichever of the two it has; empty when it has neither.
std::string device_text(const std::string &devid, const std::string &path);

// The journal opened for reading, or a failure that says why not.
journal_db open_journal(const Cli &cli);

// A script run's ending in words ("exit 0", "killed (hung)"), and as JSON (history.cpp).
std::string outcome_text(const journal_script_record &r);
json script_json(const journal_script_record &r, json out = json::object());

// ---- The daemon (daemon.cpp) ----

struct DaemonState {
    bool running = false;
    int pid = 0;
};

// The pid file is locked for as long as the daemon runs; a file nobody holds is stale.
DaemonState probe_daemon(const std::string &pid_file);

// Where the daemon of a run is reached: -p and -s when given, else the paths its run record
// keeps, else the defaults.
struct DaemonPaths {
    std::string pid_file, socket;
};
DaemonPaths daemon_paths(const Cli &cli, const std::optional<journal_run_row> &run);

// What status, metrics and the requests to the daemon start from: the pid file's lock, the
// journal's last run and its open faults.
struct Status {
    DaemonPaths paths;
    DaemonState daemon;
    std::optional<journal_run_row> run;
    std::string journal_problem;  // why the journal or its last run could not be read
    std::optional<std::vector<journal_fault_row>> faults;  // absent when they could not be read
    std::string faults_problem;
    bool current = false;  // the last run is the running daemon's
};
Status read_status(const Cli &cli);

}  // namespace tovactl

#endif
