/* tovad_kernel.h: the kernel's own error records as the daemon's second source of disk events.
 *
 * The main loop polls the kernel log's descriptor; each time it is readable the source reads
 * what is new (bounded per wake-up), keeps the block layer's error lines of the kernel's own
 * facility, and folds them into at most one report per device and second.  Each report becomes
 * an "ereport.fs.tova.io" event through the pipeline (source "kernel"), carrying the device, its
 * devid, the pool and vdev guids of the leaf it is, the first sector, the operation, how many
 * errors it stands for and the kernel's sequence numbers; the routing takes it to the diagnosis
 * module, which judges the rate.  Where the log cannot be read the source says so once and the
 * daemon goes on without it.  Main thread only. */
#ifndef TOVAD_KERNEL_H
#define TOVAD_KERNEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libtova.h"

namespace tovad
{

inline constexpr const char *kSourceKernel = "kernel";
inline constexpr const char *kIoErrorClass = "ereport.fs.tova.io";

/* Where reading stopped: the boot's id and the last sequence number taken, as the journal
 * keeps them for a restart in the same boot. */
struct KernelPosition {
    std::string boot_id;
    std::optional<uint64_t> seq;
};

/* Opens the log, resuming after `saved` when it is of this boot, reading from the start of
 * this boot's log otherwise.  Returns the descriptor to poll, or -1 after a warning that says
 * why (the daemon runs on without the source). */
int kernel_source_start(libtova_handle_t *pools, const KernelPosition &saved);
/* Hands over what is still held back (so the position kept covers no error left unsaid) and
 * closes the log. */
void kernel_source_stop();
bool kernel_source_running();

/* Reads what is new and hands the reports that are due to the pipeline; returns true when the
 * position moved (the journal should keep it). */
bool kernel_source_read();
/* The reports held back whose second is over. */
void kernel_source_flush();
/* Milliseconds until a held-back report is due; -1 when none is. */
int kernel_source_timeout_ms();

KernelPosition kernel_source_position();

/* Errors counted per pool and device since start, for the metrics (bounded by the devices the
 * aggregator tracks). */
struct KernelErrorCount {
    std::string pool; /* empty for a device in no pool */
    std::string device;
    uint64_t errors = 0;
};
std::vector<KernelErrorCount> kernel_source_counts();

}  // namespace tovad

#endif
