/* tovad_faults.h: the daemon's fault state, its one writer, and the pools' health derived from
 * it.
 *
 * The diagnosis and retire modules report on the agents' thread through the fault sink; the
 * reports wait in a small queue whose eventfd the main loop polls, and are applied on the main
 * thread, as are a device's return and a repair.  Each change is journaled here and nowhere
 * else, and comes back as a FaultChange with the pool's state before and after, for the
 * alerts.  Everything but the sink runs on the main thread. */
#ifndef TOVAD_FAULTS_H
#define TOVAD_FAULTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libtova.h"
#include "tova_journal.h"
#include "tova_pool_health.h"

namespace tovad
{

/* How a fault closes, as the journal keeps it. */
inline constexpr const char *kDeviceReturned = "resolved: device returned";
inline constexpr const char *kRepaired = "repaired";
inline constexpr const char *kReplaced = "resolved: device replaced";

/* Bounds what waits between the agents' thread and the main loop. */
inline constexpr size_t kFaultInbox = 4096;

struct Fault {
    uint64_t pool_guid = 0;
    uint64_t vdev_guid = 0;
    std::string pool, devid, path, event_class, reason;
    std::string state = "open"; /* open or retired */
    int64_t first_us = 0, last_us = 0;
    uint64_t count = 0;
    uint64_t errors = 0; /* I/O errors counted on it */
    /* Opened by the rate of the kernel's I/O errors: the device's return does not close it,
     * only a repair or a new device at its leaf. */
    bool io = false;
};

/* pool: a reload changed a pool's state, with no fault opening or closing. */
enum class FaultChangeKind { opened, counted, retired, closed, pool };

struct FaultChange {
    FaultChangeKind kind = FaultChangeKind::opened;
    Fault fault;      /* as it stands after the change; for a closed one, as it was */
    std::string how;  /* closed: kDeviceReturned or kRepaired */
    std::string pool; /* the pool's name, or its guid when it has none */
    tova::health before = tova::health::online, after = tova::health::online;
    int64_t time_us = 0;
};

/* Sets the modules' fault sink (call before the agents start); returns the eventfd that is
 * readable when reports wait, or -1 with `error`.  Reports wait until faults_take. */
int faults_init(libtova_handle_t *pools, std::string &error);
/* The faults open in the journal, once it runs (and from then on every change is journaled);
 * without a journal the daemon starts with none. */
void faults_load(std::vector<Fault> open, bool journal);
/* Unsets the sink (the agents have stopped) and forgets everything. */
void faults_fini();

/* The open faults of a journal, as faults_init takes them; false with `error`. */
bool faults_from_journal(const std::string &path, std::vector<Fault> &out, std::string &error);

/* Applies what the modules reported since the last call. */
std::vector<FaultChange> faults_take();
/* Closes every open fault of the device (it came back). */
std::vector<FaultChange> faults_close_device(std::string_view devid, int64_t time_us,
                                             const std::string &how);
/* Closes the open faults of a vdev guid (digits) or a devid, as repaired; none is not an
 * error. */
std::vector<FaultChange> faults_repair(std::string_view target, int64_t time_us);

/* After a reload: the pools' states are taken again from the new trees, and those that changed
 * returned (kind pool: only `before`, `after`, `pool` and the fault's pool guid are set). */
std::vector<FaultChange> faults_pools_reloaded();

/* A removal just posted whose fault the diagnosis module has yet to open: its devid counts as
 * open from now, so that a catch-up right after does not post the removal again. */
void faults_pending(const std::string &devid);
/* The devids with an open or retired fault (and the pending ones). */
std::vector<std::string> faults_open_devids();
/* Every open or retired fault. */
std::vector<Fault> faults_open();

/* The health of every pool, and of one (by guid; false when no pool has it). */
std::vector<tova::pool_health> faults_health();
bool faults_pool_state(uint64_t pool_guid, tova::health &state, std::string &name);

/* The reports dropped because the queue was full, since start. */
uint64_t faults_dropped();

}  // namespace tovad

#endif
