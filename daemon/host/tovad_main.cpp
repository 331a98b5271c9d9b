// tovad_main.cpp: the daemon program: start-up, the event loop, reload and shutdown.
//
// One thread (this one) owns everything here: the event socket, the signal
// pipe, the script list and the pool handle's reloads.  The agent consumer and
// the disk-event monitor run threads of their own; they are started with the
// daemon's signals blocked, so every signal lands on this thread, whose handler
// only sets a flag and writes a byte into a self-pipe that poll() watches.
// A self-pipe rather than a signalfd: a signalfd needs the signals blocked, and
// a blocked mask would be inherited by every event script through exec.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tova_agents.h"
#include "tova_pool.h"
#include "tova_pool_load.h"
#include "tovad_disk_event.h"
#include "tovad_event.h"
#include "tovad_exec.h"
#include "tovad_log.h"
#include "tovad_options.h"
#include "tovad_scripts.h"
#include "tovad_strings.h"
#include "tovad_util.h"

#ifndef TOVA_VERSION
#define TOVA_VERSION "0"
#endif

namespace {

using namespace tovad;

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGCHLD};
// Datagrams served per wake-up, so that a flood cannot starve signal handling.
constexpr int kBurst = 64;

volatile sig_atomic_t g_got_hup = 0;
volatile sig_atomic_t g_got_chld = 0;
volatile sig_atomic_t g_stop_signal = 0;
int g_signal_write = -1;

// Run-time files to remove if the process ends through tovad_log_die.  Plain
// arrays: they are read by an atexit handler, after which no destructor may
// have run on them.
char g_pid_path[4096];
char g_socket_path[4096];
pid_t g_owner = 0;

std::atomic<int> *g_ready = nullptr;  // shared with the waiting parent when detaching

extern "C" void on_signal(int sig)
{
    int saved = errno;
    if (sig == SIGHUP)
        g_got_hup = 1;
    else if (sig == SIGCHLD)
        g_got_chld = 1;
    else
        g_stop_signal = sig;
    char byte = 0;
    (void)!::write(g_signal_write, &byte, 1);
    errno = saved;
}

// The executor's re-check of a script it has opened, against the scan that listed it.
extern "C" const char *recheck_script(const char *name, const struct stat *st, void *scan)
{
    return script_recheck(*static_cast<const ScriptScan *>(scan), name, *st);
}

void remove_runtime_files()
{
    if (g_owner != ::getpid())
        return;
    if (g_socket_path[0] != '\0')
        ::unlink(g_socket_path);
    if (g_pid_path[0] != '\0')
        ::unlink(g_pid_path);
}

void remember(char (&slot)[4096], const std::string &path)
{
    std::snprintf(slot, sizeof slot, "%s", path.c_str());
}

struct strings_deleter {
    void operator()(tovad_strings_t *list) const noexcept { tovad_strings_free(list); }
};
using unique_strings = std::unique_ptr<tovad_strings_t, strings_deleter>;

struct pool_deleter {
    void operator()(libtova_handle_t *handle) const noexcept { libtova_fini(handle); }
};
using unique_pools = std::unique_ptr<libtova_handle_t, pool_deleter>;

unique_strings make_strings(const std::vector<std::string> &items)
{
    unique_strings list(tovad_strings_create());
    if (!list)
        return list;
    for (const auto &item : items) {
        if (tovad_strings_add(list.get(), item.c_str()) != 0)
            return {};
    }
    return list;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + "/" +
               strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Detaches: the parent returns from here only by exiting, 0 once the child
// has said it is ready, 1 when the child ended before that.  The child's word
// is a flag in a shared page: end-of-file on the log module's pipe alone
// cannot tell a ready child from a dead one.
void daemonize()
{
    void *page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        tovad_log_die("tovad: mmap: %s", std::strerror(errno));
    g_ready = ::new (page) std::atomic<int>(0);

    std::fflush(nullptr);
    tovad_log_pipe_open();
    pid_t pid = ::fork();
    if (pid < 0)
        tovad_log_die("tovad: fork: %s", std::strerror(errno));
    if (pid > 0) {
        tovad_log_pipe_close_writes();
        tovad_log_pipe_wait();
        if (g_ready->load() != 0)
            std::exit(0);
        int status = 0;
        retry_eintr([&] { return ::waitpid(pid, &status, 0); });
        std::fprintf(stderr,
                     "tovad: the daemon ended during start-up (%s); its messages are above and in "
                     "the system log\n",
                     describe_status(status).c_str());
        std::exit(1);
    }
    tovad_log_pipe_close_reads();
    if (::setsid() < 0)
        tovad_log_die("tovad: setsid: %s", std::strerror(errno));
    ::umask(022);
    if (::chdir("/") != 0)
        tovad_log_die("tovad: chdir /: %s", std::strerror(errno));
}

// Tells the waiting parent that start-up is complete, and lets go of its terminal.
void announce_ready()
{
    if (g_ready == nullptr)
        return;
    unique_fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null) {
        std::fflush(nullptr);
        for (int fd = 0; fd <= 2; fd++)
            ::dup2(null.get(), fd);
    }
    g_ready->store(1);
    tovad_log_pipe_close_writes();
}

class Daemon {
public:
    explicit Daemon(Options options) : opt_(std::move(options)) {}
    int run();

private:
    void install_signals();
    void load_scripts();
    void load_pools();
    void serve_socket();
    void process(std::string_view text);
    void run_scripts(uint64_t eid, const Event &event);
    void reap();
    void report_unhandled();
    void stop_threads();

    Options opt_;
    unique_fd pidfile_;
    unique_fd socket_;
    unique_fd signal_read_, signal_write_;
    unique_pools pools_;
    unique_strings scripts_;
    ScriptScan scan_;
    bool monitor_ = false;
    bool agents_ = false;
    uint64_t last_eid_ = 0;
    std::vector<char> buffer_ = std::vector<char>(kMaxDatagram + 1);
};

void Daemon::install_signals()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        tovad_log_die("tovad: pipe: %s", std::strerror(errno));
    signal_read_.reset(fds[0]);
    signal_write_.reset(fds[1]);
    g_signal_write = fds[1];

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
    tovad_exec_set_stop_flag(&g_stop_signal);
}

void Daemon::load_scripts()
{
    ScriptScan scan = scan_script_dir(opt_.script_dir, ::geteuid());
    if (scan.error != 0)
        tovad_log_msg(LOG_WARNING, "tovad: cannot read script directory %s: %s; no event scripts will run",
                      opt_.script_dir.c_str(), std::strerror(scan.error));
    if (!scan.unsafe.empty())
        tovad_log_msg(LOG_WARNING,
                      "tovad: script directory %s is not safe: %s; no event scripts will run until "
                      "that is fixed (see SECURITY in tovad(8))",
                      opt_.script_dir.c_str(), scan.unsafe.c_str());
    if (!scan.leftovers.empty()) {
        std::string names;
        for (const auto &name : scan.leftovers)
            names += (names.empty() ? "" : ", ") + name;
        tovad_log_msg(LOG_INFO, "tovad: not scripts, passed over in %s: %s", opt_.script_dir.c_str(),
                      names.c_str());
    }
    for (const auto &warning : scan.warnings)
        tovad_log_msg(LOG_WARNING, "tovad: script %s/%s skipped", opt_.script_dir.c_str(),
                      warning.c_str());
    unique_strings list = make_strings(scan.names);
    if (!list) {
        tovad_log_msg(LOG_WARNING, "tovad: out of memory listing scripts; keeping the previous list");
        return;
    }
    scripts_ = std::move(list);
    scan_ = std::move(scan);
    tovad_exec_set_trust(scan_.dir.get(), recheck_script, &scan_);
    tovad_log_msg(LOG_INFO, "tovad: %zu event scripts in %s", scan_.names.size(),
                  opt_.script_dir.c_str());
}

void Daemon::load_pools()
{
    tova_pool_load_report report;
    int rc = tova_pool_load_dir(pools_.get(), opt_.pool_dir.c_str(), &report);
    for (const auto &error : report.errors)
        tovad_log_msg(LOG_WARNING, "tovad: pool file %s/%s skipped: %s", opt_.pool_dir.c_str(),
                      error.file.c_str(), error.reason.c_str());
    if (rc != 0) {
        tovad_log_msg(LOG_WARNING, "tovad: cannot read pool directory %s: %s; keeping %zu pools",
                      opt_.pool_dir.c_str(), std::strerror(rc), libtova_pool_count(pools_.get()));
        return;
    }
    tovad_log_msg(LOG_INFO, "tovad: %zu pools loaded from %s", libtova_pool_count(pools_.get()),
                  opt_.pool_dir.c_str());
}

void Daemon::reap()
{
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0)
        tovad_log_msg(LOG_INFO, "tovad: reaped pid %d (%s)", static_cast<int>(pid),
                      describe_status(status).c_str());
}

void Daemon::run_scripts(uint64_t eid, const Event &event)
{
    std::string error;
    unique_fd memfd = sealed_memfd("tova-event", event_json(eid, event), error);
    if (!memfd) {
        tovad_log_msg(LOG_WARNING, "tovad: eid=%" PRIu64 ": scripts not run: %s", eid, error.c_str());
        return;
    }
    unique_strings env = make_strings(event_environment(eid, event));
    if (!env) {
        tovad_log_msg(LOG_WARNING, "tovad: eid=%" PRIu64 ": scripts not run: out of memory", eid);
        return;
    }
    // An empty subclass is no prefix at all, not one that every name matches.
    const char *subclass = event.subclass.empty() ? nullptr : event.subclass.c_str();
    tovad_exec_process(eid, event.event_class.c_str(), subclass, opt_.script_dir.c_str(),
                       scripts_.get(), env.get(), memfd.get());
}

void Daemon::process(std::string_view text)
{
    Event event;
    std::string error;
    if (!event_parse(text, event, error)) {
        tovad_log_msg(LOG_WARNING, "tovad: event dropped: %s", error.c_str());
        return;
    }
    uint64_t eid = ++last_eid_;
    tovad_log_msg(LOG_INFO, "tovad: eid=%" PRIu64 " class=%s subclass=%s", eid,
                  event.event_class.c_str(), event.subclass.c_str());
    if (scripts_ && tovad_strings_count(scripts_.get()) > 0) {
        run_scripts(eid, event);
        reap();
    }
    tova_agent_post_event(event.event_class.c_str(), event.subclass.c_str(), event.payload.get());
}

void Daemon::serve_socket()
{
    for (int i = 0; i < kBurst && g_stop_signal == 0; i++) {
        ssize_t n = retry_eintr(
            [&] { return ::recv(socket_.get(), buffer_.data(), buffer_.size(), MSG_TRUNC | MSG_DONTWAIT); });
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                tovad_log_msg(LOG_WARNING, "tovad: event socket: recv: %s", std::strerror(errno));
            return;
        }
        if (static_cast<size_t>(n) > kMaxDatagram) {
            tovad_log_msg(LOG_WARNING,
                          "tovad: event dropped: datagram of %zd bytes exceeds the limit of %zu bytes",
                          n, kMaxDatagram);
            continue;
        }
        process(std::string_view(buffer_.data(), static_cast<size_t>(n)));
    }
}

// At a stop, what is still queued on the socket is read and counted, never dropped unsaid.
void Daemon::report_unhandled()
{
    std::map<std::pair<std::string, std::string>, long> unhandled;
    long unreadable = 0;
    // Bounded, in case a sender keeps the queue full.
    for (int i = 0; i < 100000; i++) {
        ssize_t n = ::recv(socket_.get(), buffer_.data(), buffer_.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        Event event;
        std::string error;
        if (static_cast<size_t>(n) <= kMaxDatagram &&
            event_parse(std::string_view(buffer_.data(), static_cast<size_t>(n)), event, error))
            unhandled[{event.event_class, event.subclass}]++;
        else
            unreadable++;
    }
    for (const auto &[id, count] : unhandled)
        tovad_log_msg(LOG_WARNING, "tovad: %ld events class=%s subclass=%s not handled: the daemon is stopping",
                      count, id.first.c_str(), id.second.c_str());
    if (unreadable != 0)
        tovad_log_msg(LOG_WARNING, "tovad: %ld unreadable datagrams not handled: the daemon is stopping",
                      unreadable);
}

void Daemon::stop_threads()
{
    if (monitor_)
        tovad_disk_event_fini();
    monitor_ = false;
    if (agents_)
        tova_agent_fini();
    agents_ = false;
}

int Daemon::run()
{
    g_owner = ::getpid();
    std::atexit(remove_runtime_files);

    std::string error;
    pidfile_ = pidfile_acquire(opt_.pid_file, error);
    if (!pidfile_)
        tovad_log_die("tovad: %s", error.c_str());
    remember(g_pid_path, opt_.pid_file);

    install_signals();

    pools_.reset(libtova_init());
    if (!pools_)
        tovad_log_die("tovad: cannot create the pool library handle: out of memory");
    load_pools();
    load_scripts();

    // The worker threads inherit this mask and so never take the daemon's signals.
    sigset_t set, old;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    tova_agent_init(pools_.get());
    agents_ = true;
    if (tovad_disk_event_init() == 0)
        monitor_ = true;
    else
        tovad_log_msg(LOG_WARNING,
                      "tovad: the disk-event monitor did not start; running without it (events "
                      "arrive only through %s)",
                      opt_.socket_path.c_str());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    socket_ = event_socket_open(opt_.socket_path, error);
    if (!socket_) {
        stop_threads();
        tovad_log_die("tovad: %s", error.c_str());
    }
    remember(g_socket_path, opt_.socket_path);

    tovad_log_msg(LOG_INFO, "tovad %s ready: pid %d, socket %s, scripts %s, pools %s", TOVA_VERSION,
                  static_cast<int>(::getpid()), opt_.socket_path.c_str(), opt_.script_dir.c_str(),
                  opt_.pool_dir.c_str());
    announce_ready();

    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {signal_read_.get(), POLLIN, 0}};
    while (g_stop_signal == 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            tovad_log_msg(LOG_WARNING, "tovad: poll: %s", std::strerror(errno));
            break;
        }
        if (fds[1].revents != 0) {
            char drain[64];
            while (::read(signal_read_.get(), drain, sizeof drain) > 0) {
            }
        }
        if (g_got_chld != 0) {
            g_got_chld = 0;
            reap();
        }
        if (g_got_hup != 0) {
            g_got_hup = 0;
            tovad_log_msg(LOG_INFO, "tovad: SIGHUP: rescanning scripts and reloading pools");
            load_scripts();
            load_pools();
        }
        if (g_stop_signal == 0 && (fds[0].revents & POLLIN) != 0)
            serve_socket();
    }

    tovad_log_msg(LOG_INFO, "tovad: shutting down on signal %d (%s)", static_cast<int>(g_stop_signal),
                  strsignal(g_stop_signal));
    report_unhandled();
    socket_.reset();
    ::unlink(opt_.socket_path.c_str());
    g_socket_path[0] = '\0';
    stop_threads();
    pools_.reset();
    scripts_.reset();
    reap();
    ::unlink(opt_.pid_file.c_str());
    g_pid_path[0] = '\0';
    pidfile_.reset();
    tovad_log_msg(LOG_INFO, "tovad: exiting");
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    // A closed standard error (tovad -F -v | head) must fail writes, not end the
    // daemon with its pid file and socket left behind; scripts get the default back.
    ::signal(SIGPIPE, SIG_IGN);
    tovad_log_init(argv[0]);
    Options options;
    std::string message;
    switch (parse_options(argc, argv, options, message)) {
    case OptionsResult::help:
        std::fputs(usage_text("tovad").c_str(), stdout);
        return 0;
    case OptionsResult::version:
        std::printf("tovad %s\n", TOVA_VERSION);
        return 0;
    case OptionsResult::usage_error:
        std::fprintf(stderr, "tovad: %s\nTry 'tovad --help' for more information.\n", message.c_str());
        return 2;
    case OptionsResult::run:
        break;
    }
    tovad_log_stderr_open(options.verbose ? LOG_INFO : LOG_WARNING);
    tovad_log_syslog_open(LOG_DAEMON);

    // Detaching leaves the working directory for "/".
    for (std::string *path : {&options.script_dir, &options.pool_dir, &options.socket_path,
                              &options.pid_file})
        *path = absolute_path(*path);
    if (!options.foreground)
        daemonize();

    int rc = Daemon(std::move(options)).run();
    tovad_log_fini();
    return rc;
}
