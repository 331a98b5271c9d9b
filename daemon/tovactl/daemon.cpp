// daemon.cpp: whether tovad runs, where it is reached, and what the journal says of its last
// run: what status, metrics and the requests to the daemon all start from.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "tovactl.h"
#include "tovad_util.h"

namespace tovactl
{

DaemonState probe_daemon(const std::string &pid_file)
{
    DaemonState state;
    tovad::unique_fd fd(::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return state;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return state;
    }
    if (errno != EWOULDBLOCK)
        return state;
    state.running = true;
    char text[32] = {};
    ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    if (n > 0)
        std::from_chars(text, text + n, state.pid);
    return state;
}

DaemonPaths daemon_paths(const Cli &cli, const std::optional<journal_run_row> &run)
{
    DaemonPaths out{cli.pid_file, cli.socket};
    if (!run)
        return out;
    // Only absolute paths, as the daemon records them; anything else was not written by one.
    json paths = parse_or_text(run->paths);
    auto recorded = [&](const char *key, bool given, std::string &slot) {
        auto path = string_member(paths, key);
        if (!given && path && path->starts_with('/'))
            slot = std::move(*path);
    };
    recorded("pid_file", cli.pid_file_given, out.pid_file);
    recorded("socket", cli.socket_given, out.socket);
    return out;
}

Status read_status(const Cli &cli)
{
    Status st;
    journal_db db = journal_open_read(cli.journal, st.journal_problem);
    if (db) {
        std::string error;
        st.run = journal_last_run(db.get(), error);
        if (!error.empty())
            st.journal_problem = error;
        std::vector<journal_fault_row> faults;
        std::string faults_error;
        if (journal_faults(db.get(), false, faults, faults_error))
            st.faults = std::move(faults);
        else
            st.faults_problem = faults_error;
    }
    st.paths = daemon_paths(cli, st.run);
    st.daemon = probe_daemon(st.paths.pid_file);
    // A journal run belongs to the running daemon only when the pids agree and it has not stopped.
    st.current =
        st.run && st.daemon.running && st.run->pid == st.daemon.pid && !st.run->stopped_us;
    return st;
}

}  // namespace tovactl
