// tovad_main.cpp: the daemon program: start-up, the event loop, reload and shutdown.
//
// One thread (this one) owns everything here: the event socket, the signal
// pipe, the script list and the pool handle's reloads.  Every event goes the
// pipeline's way (tovad_pipeline): journal, agents, then its device's script
// queue, whose threads run the scripts so that this loop never waits on one.
// The agent consumer, the disk-event monitor, the journal writer and the
// script threads are started with the daemon's signals blocked, so every
// signal lands on this thread, whose handler only sets a flag and writes a
// byte into a self-pipe that poll() watches (tovad_process).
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

#include "tovad_daemon.h"
#include "nvlist_json.h"
#include "tova_agents.h"
#include "tova_fmd.h"
#include "tova_journal.h"
#include "tova_pool.h"
#include "tovad_alerts.h"
#include "tovad_catchup.h"
#include "tovad_disk_event.h"
#include "tovad_escape.h"
#include "tovad_exec.h"
#include "tovad_kernel.h"
#include "tovad_log.h"
#include "tovad_notify.h"
#include "tovad_script_jobs.h"
#include "tovad_process.h"

namespace {

using namespace tovad;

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

}  // namespace

namespace tovad {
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
    run_files_remove_at_exit();

    std::string error;
    pidfile_ = pidfile_acquire(opt_.pid_file, error);
    if (!pidfile_)
        tovad_log_die("tovad: %s", error.c_str());
    run_file_pid(opt_.pid_file);

    signal_read_ = signals_install();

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
    run_file_socket(opt_.socket_path);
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
    while (stop_signal() == 0) {
        // Disk events held back behind a burst of datagrams are handled without waiting.
        int timeout = tovad_notify_timeout_ms();
        for (int due : {alerts_timeout_ms(realtime_us()), kernel_source_timeout_ms()})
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
            signals_drain(signal_read_.get());
        }
        if (take_chld()) {
            pipeline_reap();
        }
        if (take_hup()) {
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
        if (stop_signal() == 0 && fds[4].revents != 0) {
            udev_watch_.drain();
            udev_changed(true);
        }
        if (stop_signal() == 0 && (fds[2].revents & POLLIN) != 0)
            take_handoff();
        bool drained = true;
        if (stop_signal() == 0 && (fds[0].revents & POLLIN) != 0)
            drained = serve_socket();
        if (stop_signal() == 0 && drained)
            serve_handoff(std::numeric_limits<int64_t>::max());
        if (stop_signal() == 0 && (fds[5].revents & POLLIN) != 0 && kernel_source_read())
            save_kernel_position();
        else if (stop_signal() == 0)
            kernel_source_flush();
        if (stop_signal() == 0 && (fds[3].revents & POLLIN) != 0)
            faults_changed(faults_take());
        if (stop_signal() == 0)
            alerts_flush(realtime_us());
        tovad_notify_status(libtova_pool_count(pools_.get()), script_count(), pipeline_last_eid());
    }

    tovad_log_msg(LOG_INFO, "tovad: shutting down on signal %d (%s)", stop_signal(),
                  strsignal(stop_signal()));
    tovad_notify_stopping();
    pipeline_stop_scripts();
    // What the kernel reported and the one-a-second rule still held back is journaled.
    save_kernel_position();
    kernel_source_stop();
    kernel_ = -1;
    report_unhandled();
    socket_.reset();
    ::unlink(opt_.socket_path.c_str());
    run_file_socket({});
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
    run_file_pid({});
    pidfile_.reset();
    tovad_log_msg(LOG_INFO, "tovad: exiting");
    return 0;
}

}  // namespace tovad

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
