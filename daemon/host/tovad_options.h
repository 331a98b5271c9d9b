/* tovad_options.h: the daemon's command line. */
#ifndef TOVAD_OPTIONS_H
#define TOVAD_OPTIONS_H

#include <string>
#include <string_view>

namespace tovad {

inline constexpr const char *kDefaultScriptDir = "/etc/tova/scripts";
inline constexpr const char *kDefaultPoolDir = "/etc/tova/pools";
inline constexpr const char *kDefaultSocket = "/run/tova/tovad.sock";
inline constexpr const char *kDefaultPidFile = "/run/tova/tovad.pid";
inline constexpr const char *kDefaultJournal = "/var/lib/tova/journal.db";
inline constexpr unsigned long long kDefaultJournalKeep = 100000;

struct Options {
    bool foreground = false;
    bool verbose = false;
    std::string script_dir = kDefaultScriptDir;
    std::string pool_dir = kDefaultPoolDir;
    std::string socket_path = kDefaultSocket;
    std::string pid_file = kDefaultPidFile;
    std::string journal = kDefaultJournal;  /* empty: --no-journal */
    unsigned long long journal_keep = kDefaultJournalKeep;
    bool catch_up = true;  /* look for disk events missed while down, at start and reload */
    int script_jobs = 4;   /* devices whose scripts may run at once */
    int alert_holddown = 600; /* seconds a flapping device's fault scripts are held; 0: never */
    bool kernel_errors = true; /* read the kernel's I/O errors from /dev/kmsg */
    unsigned io_errors = 10;   /* a vdev's fault opens at io_errors errors ... */
    unsigned io_window = 600;  /* ... within io_window seconds */
};

enum class OptionsResult { run, help, version, usage_error };

/* Parses argv; on usage_error `message` says what was wrong. */
OptionsResult parse_options(int argc, char *const argv[], Options &options, std::string &message);

/* "N/T" of --io-errors: N errors within T seconds; false when it is not that. */
bool parse_io_errors(std::string_view text, unsigned &count, unsigned &seconds);

/* The --help text. */
std::string usage_text(const char *program);

}  // namespace tovad

#endif
