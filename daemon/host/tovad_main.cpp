// tovad_main.cpp: the daemon program: start-up, the event loop, reload and shutdown.
//
// One thread (this one) owns everything here: the event socket, the signal
// pipe, the script list and the pool handle's reloads.  Every event goes the
// pipeline's way (tovad_pipeline): journal, agents, then its device's script
// queue, whose threads run the scripts so that this loop never waits on one.
// The agent consumer, the disk-event monitor, the journal writer and the
// script threads are started with the daemon's signals blocked, so every
// signal lands on this thread, whose handler only sets a flag and writes a
// byte into a self-pipe that poll() watches.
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
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "nvlist_json.h"
#include "tova_agents.h"
#include "tova_fmd.h"
#include "tova_journal.h"
#include "tova_pool.h"
#include "tova_pool_owner.h"
#include "tova_pool_load.h"
#include "tovad_alerts.h"
#include "tovad_catchup.h"
#include "tovad_disk_event.h"
#include "tovad_escape.h"
#include "tovad_event_parse.h"
#include "tovad_exec.h"
#include "tovad_faults.h"
#include "tovad_handoff.h"
#include "tovad_kernel.h"
#include "tovad_log.h"
#include "tovad_notify.h"
#include "tovad_options.h"
#include "tovad_pipeline.h"
#include "tovad_record.h"
#include "tovad_script_jobs.h"
#include "tovad_scripts.h"
#include "tovad_udev_watch.h"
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

// Runs `start` with the daemon's signals blocked: the threads it starts inherit the mask and so
// never take a signal that this thread's handler is there for.
template <typename Start>
void with_signals_blocked(Start &&start)
{
    sigset_t set, old;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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

int64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// "2026-12-08 05:10:11", local time, for messages that name a moment of this run.
std::string local_time(int64_t time_us)
{
    time_t seconds = static_cast<time_t>(time_us / 1'000'000);
    struct tm tm {};
    char text[32] = "?";
    if (localtime_r(&seconds, &tm) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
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
    bool serve_socket();
    void process(std::string_view text, int64_t time_us);
    void take_handoff();
    void serve_handoff(int64_t before_us);
    void catch_up();
    void control(const Event &event);
    void faults_changed(const std::vector<FaultChange> &changes);
    void start_journal();
    void start_kernel_source();
    void save_kernel_position();
    void start_pipeline();
    void start_monitor();
    void udev_changed(bool catch_up_now);
    // Whether disk events can arrive: the monitor runs and udev does.
    bool monitor_up() const { return monitor_ && udev_running_; }
    void report_unhandled();
    void stop_threads();
    size_t script_count() const { return script_names_.size(); }
    RunPaths paths() const { return {opt_.socket_path, opt_.pid_file}; }

    Options opt_;
    unique_fd pidfile_;
    unique_fd socket_;
    unique_fd signal_read_, signal_write_;
    tova::unique_pools pools_;
    tova_pool_history pool_history_;  // each pool file's last good version, for reloads
    std::shared_ptr<const ScriptSet> scripts_;
    bool monitor_ = false;
    UdevWatch udev_watch_;
    bool udev_running_ = false;
    // Made while udev was not running: libudev subscribed it to nothing, so it is made anew.
    bool monitor_blind_ = false;
    bool udev_catch_up_ = false;  // udev came: catch up once its queue is empty
    bool udev_queue_said_ = false;
    bool agents_ = false;
    bool journal_ = false;
    bool pipeline_ = false;
    int handoff_ = -1;  // the hand-off queue's eventfd, which handoff_fini closes
    int faults_ = -1;   // the fault reports' eventfd, which faults_fini closes
    int kernel_ = -1;   // the kernel log's descriptor, which kernel_source_stop closes
    std::deque<HandoffEvent> waiting_;  // disk events taken from the queue, not yet handled
    std::vector<std::string> script_names_, script_refused_;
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
                      log_escape(warning).c_str());
    script_names_ = scan.names;
    script_refused_ = scan.warnings;
    auto set = std::make_shared<ScriptSet>();
    set->dir = opt_.script_dir;
    set->scan = std::move(scan);
    scripts_ = std::move(set);
    pipeline_set_scripts(scripts_);
    tovad_log_msg(LOG_INFO, "tovad: %zu event scripts in %s", script_names_.size(),
                  opt_.script_dir.c_str());
}

void Daemon::load_pools()
{
    tova_pool_load_report report;
    int rc = tova_pool_load_dir(pools_.get(), opt_.pool_dir.c_str(), &report, &pool_history_);
    for (const auto &error : report.errors)
        tovad_log_msg(LOG_WARNING, "tovad: pool file %s/%s skipped: %s", opt_.pool_dir.c_str(),
                      log_escape(error.file).c_str(), log_escape(error.reason).c_str());
    // A typo saved before a reload must not drop a pool whose disks are watched.
    for (const auto &kept : report.kept)
        tovad_log_msg(LOG_ERR, "tovad: pool file %s/%s is invalid: %s; keeping the version loaded "
                      "at %s", opt_.pool_dir.c_str(), log_escape(kept.file).c_str(),
                      log_escape(kept.reason).c_str(), local_time(kept.loaded_us).c_str());
    if (rc != 0) {
        tovad_log_msg(LOG_WARNING, "tovad: cannot read pool directory %s: %s; keeping %zu pools",
                      opt_.pool_dir.c_str(), std::strerror(rc), libtova_pool_count(pools_.get()));
        return;
    }
    tovad_log_msg(LOG_INFO, "tovad: %zu pools loaded from %s", libtova_pool_count(pools_.get()),
                  opt_.pool_dir.c_str());
}

void Daemon::process(std::string_view text, int64_t time_us)
{
    PipelineEvent in;
    std::string error;
    if (!event_parse(text, in.event, error)) {
        tovad_log_msg(LOG_WARNING, "tovad: event dropped: %s", log_escape(error).c_str());
        return;
    }
    if (in.event.event_class.starts_with(kControlPrefix)) {
        control(in.event);
        return;
    }
    if (in.event.event_class.starts_with(kFaultClassPrefix)) {
        tovad_log_msg(LOG_WARNING, "tovad: event dropped: class %s is the daemon's own fault event; "
                      "tovactl test-alert sends one", log_escape(in.event.event_class).c_str());
        return;
    }
    in.source = kSourceSocket;
    in.time_us = time_us;
    pipeline_handle(std::move(in));
}

// A request of tovactl's: repair a fault, or send a test alert.  Root alone may write the socket,
// as root alone may write the journal.
void Daemon::control(const Event &event)
{
    auto member = [&](const char *name) {
        const char *value = nullptr;
        return nvlist_lookup_string(event.payload.get(), name, &value) == 0 && value != nullptr
                   ? std::string(value)
                   : std::string();
    };
    if (event.event_class == kControlRepair) {
        std::string target = member("target");
        if (target.empty()) {
            tovad_log_msg(LOG_WARNING, "tovad: repair request without a target dropped");
            return;
        }
        std::vector<FaultChange> changes = faults_repair(target, now_us());
        tovad_log_msg(LOG_INFO, "tovad: repair of %s asked: %zu faults closed",
                      log_escape(target).c_str(), changes.size());
        faults_changed(changes);
        return;
    }
    if (event.event_class == kControlTestAlert) {
        // "pool_name": a payload member "pool" would set TOVA_POOL, which the datagram's
        // checks keep for the daemon.
        std::string error;
        if (alerts_test(member("pool_name"), member("request"), now_us(), error) == 0 &&
            !error.empty())
            tovad_log_msg(LOG_WARNING, "tovad: test alert not sent: %s", log_escape(error).c_str());
        return;
    }
    tovad_log_msg(LOG_WARNING, "tovad: unknown request %s dropped",
                  log_escape(event.event_class).c_str());
}

void Daemon::faults_changed(const std::vector<FaultChange> &changes)
{
    alerts_handle(changes, now_us());
}

void Daemon::take_handoff()
{
    std::vector<HandoffEvent> events;
    uint64_t missed = handoff_take(events);
    if (missed > 0) {
        tovad_log_msg(LOG_WARNING, "tovad: scripts were not run for %" PRIu64
                      " disk events: too many were waiting", missed);
        if (journal_)
            journal_missed(missed);
    }
    for (auto &item : events)
        waiting_.push_back(std::move(item));
}

// Disk events the monitor has already posted to the agents, up to those that arrived after
// `before_us`: their ids, journal and scripts.
void Daemon::serve_handoff(int64_t before_us)
{
    while (!waiting_.empty() && waiting_.front().time_us <= before_us && g_stop_signal == 0) {
        HandoffEvent item = std::move(waiting_.front());
        waiting_.pop_front();
        PipelineEvent in;
        std::string error;
        if (!event_from_list(item.event_class, item.subclass, std::move(item.payload), in.event,
                             error)) {
            tovad_log_msg(LOG_WARNING, "tovad: disk event %s not run through the scripts: %s",
                          log_escape(item.event_class).c_str(), log_escape(error).c_str());
            continue;
        }
        in.source = kSourceUdev;
        in.time_us = item.time_us;
        in.posted = true;
        in.decision = item.decision;
        pipeline_handle(std::move(in));
    }
}

// The removals and returns that udev told while nobody listened, posted as the monitor would
// have; the journal's open faults keep a second start from posting them again.
void Daemon::catch_up()
{
    if (!opt_.catch_up)
        return;
    if (!journal_) {
        tovad_log_msg(LOG_INFO, "tovad: catch-up skipped: it needs the journal to know which "
                                "faults are open");
        return;
    }
    bool trouble = false;
    auto post = [](const char *event_class, nvlist_handle payload) {
        PipelineEvent in;
        std::string error;
        nvlist_handle copy = nullptr;
        if (nvlist_dup(payload, &copy, 0) != 0) {
            error = "out of memory";
        } else if (event_from_list(event_class, "disk", unique_nvlist(copy), in.event, error)) {
            in.source = kSourceCatchUp;
            in.time_us = now_us();
            pipeline_handle(std::move(in));
        }
        if (!error.empty()) {
            // The agents still hear of it: a catch-up event has no other way to them.
            tovad_log_msg(LOG_WARNING, "tovad: disk event %s not run through the scripts: %s",
                          event_class, log_escape(error).c_str());
            tova_agent_post_event(event_class, "disk", payload);
        }
        // The fault opens on the agents' thread; a reload before then must not post it twice.
        const char *devid = nullptr;
        uint64_t vdev_guid = 0;
        if (std::string_view(event_class) == "EC_dev_remove" &&
            nvlist_lookup_string(payload, "devid", &devid) == 0 && devid != nullptr &&
            nvlist_lookup_uint64(payload, "vdev_guid", &vdev_guid) == 0 && vdev_guid != 0)
            faults_pending(devid);
    };
    for (const auto &line : catchup_run(pools_.get(), faults_open_devids(), post, trouble))
        tovad_log_msg(trouble ? LOG_WARNING : LOG_INFO, "tovad: %s", log_escape(line).c_str());
}

void Daemon::start_monitor()
{
    with_signals_blocked([&] { monitor_ = tovad_disk_event_init() == 0; });
    monitor_blind_ = monitor_ && !udev_running_;
    if (!monitor_)
        tovad_log_msg(LOG_WARNING,
                      "tovad: the disk-event monitor did not start; running without it (events "
                      "arrive only through %s)",
                      opt_.socket_path.c_str());
}

// udev came or went since the last look.  The run record says whether disk events can arrive;
// a monitor made blind is made anew; and once udev's queue is empty, so that its database holds
// the devices present, the catch-up looks for what happened meanwhile.
void Daemon::udev_changed(bool catch_up_now)
{
    if (bool running = udev_watch_.running(); running != udev_running_) {
        udev_running_ = running;
        if (running) {
            tovad_log_msg(LOG_NOTICE, "tovad: udev is running now: disk events will arrive");
            if (monitor_blind_ || !monitor_) {
                if (monitor_)
                    tovad_disk_event_fini();
                start_monitor();
            }
        } else {
            tovad_log_msg(LOG_WARNING, "tovad: udev has stopped (%s is gone): no disk events will "
                          "arrive until it starts again", kUdevControl);
        }
        udev_catch_up_ = running;
        if (journal_)
            journal_run_update(run_info(TOVA_VERSION, monitor_up(), pools_.get(), script_names_,
                                        script_refused_, paths()));
    }
    if (!catch_up_now || !udev_catch_up_)
        return;
    if (!udev_watch_.settled()) {
        if (!udev_queue_said_)
            tovad_log_msg(LOG_INFO, "tovad: udev has events queued; the catch-up waits until "
                          "they are handled");
        udev_queue_said_ = true;
        return;
    }
    udev_catch_up_ = udev_queue_said_ = false;
    catch_up();
}

void Daemon::start_journal()
{
    if (opt_.journal.empty())
        return;
    std::string error;
    journal_run_info info =
        run_info(TOVA_VERSION, monitor_up(), pools_.get(), script_names_, script_refused_, paths());
    auto report = [](const char *message) { tovad_log_msg(LOG_WARNING, "tovad: %s", message); };
    // A fault that closes is said by the alerts, at notice, with its pool's state.
    if (!journal_init(opt_.journal, opt_.journal_keep, info, report, error)) {
        tovad_log_msg(LOG_WARNING, "tovad: %s; running without a journal", error.c_str());
        return;
    }
    journal_ = true;
    tovad_log_msg(LOG_INFO, "tovad: journal %s, keeping %llu events", opt_.journal.c_str(),
                  opt_.journal_keep);
}

// Where the last run stopped reading the kernel's log, for a restart in the same boot.
void Daemon::start_kernel_source()
{
    KernelPosition saved;
    if (journal_) {
        std::string error;
        uint64_t seq = 0;
        journal_db db = journal_open_read(opt_.journal, error);
        if (!db || !journal_kernel_position_read(db.get(), saved.boot_id, seq, error))
            tovad_log_msg(LOG_WARNING, "tovad: where the kernel log was left could not be read from "
                          "%s: %s; this boot's log is read from its start", opt_.journal.c_str(),
                          error.c_str());
        else if (!saved.boot_id.empty())
            saved.seq = seq;
    }
    kernel_ = kernel_source_start(pools_.get(), saved);
}

void Daemon::save_kernel_position()
{
    KernelPosition at = kernel_source_position();
    if (journal_ && at.seq)
        journal_kernel_position(at.boot_id, *at.seq);
}

// After the journal: the script threads report each ending to it.
void Daemon::start_pipeline()
{
    PipelineOptions options;
    options.pools = pools_.get();
    options.journal = journal_;
    options.script_jobs = opt_.script_jobs;
    options.pool_state = [](uint64_t pool_guid, std::string &state) {
        tova::health health;
        std::string name;
        if (!faults_pool_state(pool_guid, health, name))
            return false;
        state = tova::health_name(health);
        return true;
    };

    std::string error;
    if (!pipeline_init(options, error))
        tovad_log_msg(LOG_WARNING, "tovad: %s; no event scripts will run", error.c_str());
    pipeline_ = true;
    pipeline_set_scripts(scripts_);
}

// Returns true once the socket is empty, false when the burst ended first.  Each datagram
// comes with the kernel's time of arrival, so that disk events that arrived before it are
// handled first.
bool Daemon::serve_socket()
{
    for (int i = 0; i < kBurst && g_stop_signal == 0; i++) {
        iovec iov{buffer_.data(), buffer_.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = retry_eintr(
            [&] { return ::recvmsg(socket_.get(), &msg, MSG_TRUNC | MSG_DONTWAIT); });
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                tovad_log_msg(LOG_WARNING, "tovad: event socket: recv: %s", std::strerror(errno));
            return true;
        }
        int64_t arrived = now_us();
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                timeval tv{};
                std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
                arrived = static_cast<int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
            }
        }
        serve_handoff(arrived);
        if (static_cast<size_t>(n) > kMaxDatagram) {
            tovad_log_msg(LOG_WARNING,
                          "tovad: event dropped: datagram of %zd bytes exceeds the limit of %zu bytes",
                          n, kMaxDatagram);
            continue;
        }
        process(std::string_view(buffer_.data(), static_cast<size_t>(n)), arrived);
    }
    return false;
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
    // Disk events have reached the agents already; only their scripts are left undone.
    take_handoff();
    std::map<std::pair<std::string, std::string>, long> disk;
    for (const auto &item : waiting_)
        disk[{item.event_class, item.subclass}]++;
    waiting_.clear();
    for (const auto &[id, count] : disk)
        tovad_log_msg(LOG_WARNING,
                      "tovad: %ld disk events class=%s subclass=%s not run through the scripts: the "
                      "daemon is stopping",
                      count, log_escape(id.first).c_str(), log_escape(id.second).c_str());
    for (const auto &[id, count] : unhandled)
        tovad_log_msg(LOG_WARNING, "tovad: %ld events class=%s subclass=%s not handled: the daemon is stopping",
                      count, log_escape(id.first).c_str(), log_escape(id.second).c_str());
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

    with_signals_blocked([&] {
        // The modules report faults from the start; the reports wait for the main loop.
        faults_ = faults_init(pools_.get(), error);
        if (faults_ < 0)
            tovad_log_die("tovad: %s", error.c_str());
        alerts_init(opt_.alert_holddown);
        tova_diagnosis_set_io_errors(opt_.io_errors, opt_.io_window);
        tova_agent_init(pools_.get());
        agents_ = true;
        handoff_ = handoff_init();
    });
    if (handoff_ >= 0)
        tovad_disk_event_set_listener(handoff_post);
    else
        tovad_log_msg(LOG_WARNING, "tovad: eventfd: %s; disk events will not run the scripts",
                      std::strerror(errno));
    // Watched before the first look, so that udev starting in between is not missed.
    if (!udev_watch_.open(error))
        tovad_log_msg(LOG_WARNING, "tovad: cannot watch for udev (%s); a udev that starts later "
                      "is noticed at the next SIGHUP", error.c_str());
    udev_running_ = udev_watch_.running();
    if (!udev_running_)
        tovad_log_msg(LOG_WARNING, "tovad: udev is not running: no disk events will arrive until "
                      "it starts (%s is missing)", kUdevControl);
    start_monitor();

    socket_ = event_socket_open(opt_.socket_path, error);
    if (!socket_) {
        stop_threads();
        tovad_log_die("tovad: %s", error.c_str());
    }
    remember(g_socket_path, opt_.socket_path);
    int on = 1;
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0)
        tovad_log_msg(LOG_WARNING, "tovad: event socket: SO_TIMESTAMP: %s; events are ordered "
                      "as they are read", std::strerror(errno));
    start_journal();
    std::vector<Fault> open;
    if (journal_ && !faults_from_journal(opt_.journal, open, error))
        tovad_log_msg(LOG_WARNING, "tovad: the open faults could not be read from %s: %s; "
                      "starting with none", opt_.journal.c_str(), error.c_str());
    faults_load(std::move(open), journal_);
    start_pipeline();
    if (opt_.kernel_errors)
        start_kernel_source();

    tovad_log_msg(LOG_INFO, "tovad %s ready: pid %d, socket %s, scripts %s, pools %s", TOVA_VERSION,
                  static_cast<int>(::getpid()), opt_.socket_path.c_str(), opt_.script_dir.c_str(),
                  opt_.pool_dir.c_str());
    announce_ready();
    tovad_notify_ready(libtova_pool_count(pools_.get()), script_count(), pipeline_last_eid());
    catch_up();

    pollfd fds[6] = {{socket_.get(), POLLIN, 0}, {signal_read_.get(), POLLIN, 0},
                     {handoff_, POLLIN, 0}, {faults_, POLLIN, 0}, {udev_watch_.fd(), POLLIN, 0},
                     {kernel_, POLLIN, 0}};
    while (g_stop_signal == 0) {
        // Disk events held back behind a burst of datagrams are handled without waiting.
        int timeout = tovad_notify_timeout_ms();
        for (int due : {alerts_timeout_ms(now_us()), kernel_source_timeout_ms()})
            if (due >= 0 && (timeout < 0 || due < timeout))
                timeout = due;
        fds[5].fd = kernel_source_running() ? kernel_ : -1;
        if (::poll(fds, 6, waiting_.empty() ? timeout : 0) < 0) {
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
            pipeline_reap();
        }
        if (g_got_hup != 0) {
            g_got_hup = 0;
            tovad_log_msg(LOG_INFO, "tovad: SIGHUP: rescanning scripts and reloading pools");
            tovad_notify_reloading();
            // Where the watch could not be had, this is when udev's coming is noticed; the
            // reload's catch-up below serves for it.
            udev_changed(false);
            udev_catch_up_ = udev_queue_said_ = false;
            load_scripts();
            load_pools();
            faults_changed(faults_pools_reloaded());
            if (journal_)
                journal_run_update(run_info(TOVA_VERSION, monitor_up(), pools_.get(),
                                            script_names_, script_refused_, paths()));
            tovad_notify_ready(libtova_pool_count(pools_.get()), script_count(), pipeline_last_eid());
            catch_up();
        }
        if (g_stop_signal == 0 && fds[4].revents != 0) {
            udev_watch_.drain();
            udev_changed(true);
        }
        if (g_stop_signal == 0 && (fds[2].revents & POLLIN) != 0)
            take_handoff();
        bool drained = true;
        if (g_stop_signal == 0 && (fds[0].revents & POLLIN) != 0)
            drained = serve_socket();
        if (g_stop_signal == 0 && drained)
            serve_handoff(std::numeric_limits<int64_t>::max());
        if (g_stop_signal == 0 && (fds[5].revents & POLLIN) != 0 && kernel_source_read())
            save_kernel_position();
        else if (g_stop_signal == 0)
            kernel_source_flush();
        if (g_stop_signal == 0 && (fds[3].revents & POLLIN) != 0)
            faults_changed(faults_take());
        if (g_stop_signal == 0)
            alerts_flush(now_us());
        tovad_notify_status(libtova_pool_count(pools_.get()), script_count(), pipeline_last_eid());
    }

    tovad_log_msg(LOG_INFO, "tovad: shutting down on signal %d (%s)", static_cast<int>(g_stop_signal),
                  strsignal(g_stop_signal));
    tovad_notify_stopping();
    pipeline_stop_scripts();
    // What the kernel reported and the one-a-second rule still held back is journaled.
    save_kernel_position();
    kernel_source_stop();
    kernel_ = -1;
    report_unhandled();
    socket_.reset();
    ::unlink(opt_.socket_path.c_str());
    g_socket_path[0] = '\0';
    // Running scripts keep the rest of their time; what waited is reported.
    if (pipeline_)
        pipeline_fini();
    pipeline_ = false;
    stop_threads();
    // The modules' last reports (a disk retired just before the stop) still reach the journal;
    // the scripts have stopped, so no fault event runs for them.
    if (size_t late = faults_take().size(); late > 0)
        tovad_log_msg(LOG_NOTICE,
                      "tovad: %zu fault changes came while stopping: journaled, no fault events run",
                      late);
    handoff_fini();
    handoff_ = -1;
    alerts_fini();
    faults_fini();
    faults_ = -1;
    if (journal_) {
        journal_fini();
        journal_ = false;
    }
    pools_.reset();
    scripts_.reset();
    // A script killed at the last moment has had its SIGKILL; it is gone within a moment.
    if (size_t left = pipeline_reap(1000); left > 0)
        tovad_log_msg(LOG_WARNING, "tovad: %zu killed scripts have not ended yet; init takes them",
                      left);
    ::unlink(opt_.pid_file.c_str());
    g_pid_path[0] = '\0';
    pidfile_.reset();
    tovad_log_msg(LOG_INFO, "tovad: exiting");
    return 0;
}

}  // namespace

#ifdef __SANITIZE_THREAD__
// libudev keeps process-wide caches (whether getrandom works, and the like) that each of its
// contexts fills in with the same value: the monitor thread's context and the catch-up's
// enumeration on this thread race there harmlessly, inside the library.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libudev.so.1\n";
}
#endif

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

    // Detaching leaves the working directory for "/".  Every path option is here; an empty
    // journal (--no-journal) stays empty.
    for (std::string *path : {&options.script_dir, &options.pool_dir, &options.socket_path,
                              &options.pid_file, &options.journal})
        *path = absolute_path(*path);
    if (!options.foreground)
        daemonize();

    int rc = Daemon(std::move(options)).run();
    tovad_log_fini();
    return rc;
}
