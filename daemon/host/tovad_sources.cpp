// tovad_sources.cpp: what each source brings to the daemon's main loop: datagrams from the
// event socket (and tovactl's requests among them), the disk events the monitor has already
// posted to the agents, the catch-up, udev coming and going, and the kernel log's position.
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

namespace tovad {
namespace {

// Datagrams served per wake-up, so that a flood cannot starve signal handling.
constexpr int kBurst = 64;

}  // namespace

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
        std::vector<FaultChange> changes = faults_repair(target, realtime_us());
        tovad_log_msg(LOG_INFO, "tovad: repair of %s asked: %zu faults closed",
                      log_escape(target).c_str(), changes.size());
        faults_changed(changes);
        return;
    }
    if (event.event_class == kControlTestAlert) {
        // "pool_name": a payload member "pool" would set TOVA_POOL, which the datagram's
        // checks keep for the daemon.
        std::string error;
        if (alerts_test(member("pool_name"), member("request"), realtime_us(), error) == 0 &&
            !error.empty())
            tovad_log_msg(LOG_WARNING, "tovad: test alert not sent: %s", log_escape(error).c_str());
        return;
    }
    tovad_log_msg(LOG_WARNING, "tovad: unknown request %s dropped",
                  log_escape(event.event_class).c_str());
}

void Daemon::faults_changed(const std::vector<FaultChange> &changes)
{
    alerts_handle(changes, realtime_us());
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
    while (!waiting_.empty() && waiting_.front().time_us <= before_us && stop_signal() == 0) {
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
            in.time_us = realtime_us();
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

// Returns true once the socket is empty, false when the burst ended first.  Each datagram
// comes with the kernel's time of arrival, so that disk events that arrived before it are
// handled first.
bool Daemon::serve_socket()
{
    for (int i = 0; i < kBurst && stop_signal() == 0; i++) {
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
        int64_t arrived = realtime_us();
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

}  // namespace tovad
