/* tovad_daemon.h: the daemon's main-thread object, shared by the files that make it up:
 * tovad_main.cpp (start-up, the event loop, reload and shutdown) and tovad_sources.cpp (what
 * each source brings: datagrams, the monitor's disk events, the catch-up, udev coming and going,
 * the kernel's log).  Main thread only. */
#ifndef TOVAD_DAEMON_H
#define TOVAD_DAEMON_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tova_pool_load.h"
#include "tova_pool_owner.h"
#include "tovad_event_parse.h"
#include "tovad_faults.h"
#include "tovad_handoff.h"
#include "tovad_options.h"
#include "tovad_pipeline.h"
#include "tovad_record.h"
#include "tovad_scripts.h"
#include "tovad_udev_watch.h"
#include "tovad_util.h"

#ifndef TOVA_VERSION
#define TOVA_VERSION "0"
#endif

namespace tovad {

class Daemon {
public:
    explicit Daemon(Options options) : opt_(std::move(options)) {}
    int run();

private:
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
    unique_fd signal_read_;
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

}  // namespace tovad

#endif
