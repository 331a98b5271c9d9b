/* tovad_alerts.h: turns each change of fault state into words at the right level and into a
 * fault event for the scripts, once, however often a loose cable flaps.
 *
 * A fault that opens or closes, or a pool whose state changes with a reload, becomes one fault
 * event through the pipeline (source "fault"), carrying the pool's state before and after.  A
 * device (or pool) whose fault events follow each other within the hold-down window has them
 * journaled with its scripts held; when the window is over, the latest one runs again with
 * TOVA_HELD set to the number held.  Main thread only. */
#ifndef TOVAD_ALERTS_H
#define TOVAD_ALERTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tovad_faults.h"

namespace tovad
{

/* The fault events' classes (subclass "fault"): none routes to a module. */
inline constexpr const char *kFaultOpened = "fault.fs.tova.opened";
inline constexpr const char *kFaultClosed = "fault.fs.tova.closed";
inline constexpr const char *kFaultPool = "fault.fs.tova.pool";
inline constexpr const char *kFaultTest = "fault.fs.tova.test";
inline constexpr const char *kFaultSubclass = "fault";
/* Classes under this prefix are the daemon's own: a datagram may not claim one. */
inline constexpr std::string_view kFaultClassPrefix = "fault.fs.tova.";

inline constexpr int kDefaultHolddown = 600;

/* `holddown_s` 0 runs every fault event's scripts. */
void alerts_init(int holddown_s);
void alerts_fini();

/* Says each change and hands its fault event to the pipeline. */
void alerts_handle(const std::vector<FaultChange> &changes, int64_t now_us);

/* Milliseconds until a held-back run is due (-1: none); alerts_flush runs what is due. */
int alerts_timeout_ms(int64_t now_us);
void alerts_flush(int64_t now_us);

/* A test alert through the whole path, for the pool named (or the first pool, or none): a
 * fault event with TOVA_FAULT_STATE=test, never held.  `request` goes into its payload so that
 * the sender finds it in the journal.  Returns its event id; `error` when no pool has the name. */
uint64_t alerts_test(const std::string &pool, const std::string &request, int64_t now_us,
                     std::string &error);

/* Fault events whose scripts were held, since start. */
uint64_t alerts_held();

}  // namespace tovad

#endif
