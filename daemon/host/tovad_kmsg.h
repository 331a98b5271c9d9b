/* tovad_kmsg.h: the kernel's log (/dev/kmsg) as a source of disk errors.
 *
 * Four pieces, each usable alone: the parser of one record, the recogniser of the block layer's
 * error lines, the aggregator that turns a flood of errors into at most one report per device
 * and second, and the reader over the descriptor.  All but the reader are pure and thread-free;
 * the reader owns its descriptor and its buffer, nothing else.
 *
 * Every record is hostile until checked: the parser reads only the bytes it is given and
 * refuses what the kernel would not write, and only records of the kernel's own facility (0)
 * can name a block error.  Whatever userspace writes to /dev/kmsg gets another facility from the
 * kernel, so no process can forge a disk error through it.
 *
 * The daemon's way through it, per readable descriptor: KmsgReader::next until drained; each
 * record through kmsg_block_error; each error into KmsgAggregator::add; then
 * KmsgAggregator::flush, whose reports become events.  KmsgAggregator::next_due bounds the
 * wait for the reports still held back by the one-per-second rule. */
#ifndef TOVAD_KMSG_H
#define TOVAD_KMSG_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tova_fd.h"

namespace tovad
{

inline constexpr const char *kKmsgPath = "/dev/kmsg";
inline constexpr const char *kBootIdPath = "/proc/sys/kernel/random/boot_id";

/* ---- One record ---- */

/* A record as one read of /dev/kmsg returns it: "PRIO,SEQ,TIME_US,FLAG[,FIELD...];TEXT\n",
 * then the dictionary lines " KEY=VALUE\n".  The views borrow the bytes parsed. */
struct KmsgRecord {
    uint64_t seq = 0;
    /* The kernel's time field, digits that fit 64 bits: microseconds since boot on the kernel's
     * clock, converted by time_us() when asked, since most records never are. */
    std::string_view time;
    uint32_t facility = 0; /* PRIO >> 3: 0 is the kernel; writes from userspace get 1 or more */
    uint8_t level = 0;     /* PRIO & 7 */
    std::string_view text; /* the message, still escaped: \xHH for control bytes and '\' */
    std::string_view dict; /* the dictionary lines, each " KEY=VALUE\n", escaped likewise */
    /* '-' a whole line; 'c' a line the kernel left open for continuation; '+' (kernels before
     * 5.10) the continuation of the record before.  Only '-' holds a whole line.  (Away from
     * `facility`: a test of both just after the parse would otherwise be one wide load over two
     * narrow stores, which the processor cannot forward.) */
    char flag = '-';

    uint64_t time_us() const;
};

enum class KmsgParse : uint8_t {
    ok,
    empty,
    bad_header, /* not PRIO,SEQ,TIME,FLAG; or a number out of range */
    truncated,  /* ends before the header's ';' or a line's '\n' */
    trailing,   /* bytes after the record where a read holds exactly one */
};
const char *kmsg_parse_name(KmsgParse result);

/* Parses the record at the front of `in` and moves `in` past it: a read of /dev/kmsg holds one
 * record, a saved log many, one after the other.  On failure `in` is left as it was
 * and `out` holds nothing of use. */
KmsgParse kmsg_next_record(std::string_view &in, KmsgRecord &out);
/* One read of /dev/kmsg: exactly one record. */
KmsgParse kmsg_parse_record(std::string_view read, KmsgRecord &out);

/* The (escaped) value of KEY in the record's dictionary; nullopt when absent. */
std::optional<std::string_view> kmsg_dict_value(std::string_view dict, std::string_view key);
/* Appends `text` with the kernel's \xHH escapes undone; anything else is copied as it is. */
void kmsg_unescape(std::string_view text, std::string &out);

/* ---- The block layer's error lines ---- */

/* The kernel's names fit DISK_NAME_LEN (32) with their NUL. */
inline constexpr size_t kKernelNameMax = 31;
/* The longest operation name kept ("WRITE_ZEROES", "ZONE_APPEND", ...). */
inline constexpr size_t kOpNameMax = 15;

enum class BlockErrorKind : uint8_t {
    io,         /* "I/O error": what the device or driver reported without more detail */
    medium,     /* "critical medium error": unreadable or unwritable sectors */
    target,     /* "critical target error": the device refused the command */
    transport,  /* "recoverable transport error": the path to the device failed */
    timeout,    /* "timeout error" */
    protection, /* "protection error": the data failed its integrity check */
    buffer,     /* "Buffer I/O error on dev": a file system's block read or write failed */
};
inline constexpr unsigned kBlockErrorKinds = 7;
const char *block_error_kind_name(BlockErrorKind kind); /* "io", "medium", ... */

struct BlockError {
    BlockErrorKind kind = BlockErrorKind::io;
    /* The kernel's name of the device: the whole disk for the block layer's lines ("sdb",
     * "nvme0n1", "loop3"), the partition for buffer errors ("sdd1").  Borrows the record. */
    std::string_view device;
    uint64_t sector = 0;        /* the first 512-byte sector, or the logical block ... */
    bool logical_block = false; /* ... in the file system's block size, for buffer errors */
    std::string_view op;        /* "READ", "WRITE", ...; empty when the line does not say */
};

/* A name the kernel could have given a block device: 1 to 31 of [A-Za-z0-9_.:-], no leading
 * '.'.  Anything else (a '/', "..", a control byte) is never looked up. */
bool kmsg_device_name_ok(std::string_view name);

/* The same as kmsg_block_error on a message alone, with no facility or continuation check. */
bool kmsg_block_error_text(std::string_view text, BlockError &out);

namespace kmsg_detail
{
/* The bytes a block error line can start with (tovad_kmsg_block.cpp). */
extern const std::array<bool, 256> kFirstBytes;
}  // namespace kmsg_detail

/* True when the record is a whole line, of the kernel's own facility, that is one of the block
 * layer's error lines; `out` borrows the record's text (and holds nothing of use on false).
 * Inline: nearly every record is turned away by its first bytes, without a call. */
inline bool kmsg_block_error(const KmsgRecord &record, BlockError &out)
{
    return record.facility == 0 && record.flag == '-' && !record.text.empty() &&
           kmsg_detail::kFirstBytes[static_cast<unsigned char>(record.text.front())] &&
           kmsg_block_error_text(record.text, out);
}

/* ---- Errors per device and second ---- */

/* What one device's errors since its last report come to.  The views stay valid only during
 * the call that hands the report over. */
struct KmsgReport {
    std::string_view device;  /* empty for the errors of the devices no slot was left for */
    BlockErrorKind kind = BlockErrorKind::io; /* of the first error */
    uint32_t kinds = 0;       /* bit (1 << kind) for every kind among them */
    uint64_t sector = 0;      /* the first error's sector or logical block */
    bool logical_block = false;
    std::string_view op;      /* the first error's operation, or empty */
    uint64_t count = 0;       /* how many errors the report stands for, at least 1 */
    uint64_t first_seq = 0, last_seq = 0;         /* the kernel's sequence numbers covered */
    uint64_t first_time_us = 0, last_time_us = 0; /* the kernel's times of the first and last */
};

/* Holds back every report of a device for a second after its last one, so that a device
 * spewing thousands of errors a second makes one report a second, each with the count it
 * stands for; a device's first error in a quiet second is reported at once.  At most
 * `max_devices` devices are tracked: an idle slot (nothing held back, last report a second
 * old) is taken over by a new device, and when none is idle the error is counted in one bucket
 * for all the others, reported under the same rule.  Memory is fixed at construction.
 *
 * Times are the caller's monotonic milliseconds; the kernel's own times only travel in the
 * reports. */
class KmsgAggregator
{
   public:
    static constexpr size_t kDefaultDevices = 256;
    static constexpr int64_t kIntervalMs = 1000;

    explicit KmsgAggregator(size_t max_devices = kDefaultDevices);

    void add(int64_t now_ms, const KmsgRecord &record, const BlockError &error);
    /* Hands over every report due at `now_ms`. */
    void flush(int64_t now_ms, const std::function<void(const KmsgReport &)> &emit);
    /* Hands over everything held back, due or not: at shutdown, so that the last sequence
     * number the journal keeps covers no error that was never reported. */
    void flush_all(int64_t now_ms, const std::function<void(const KmsgReport &)> &emit);
    /* When flush next has a report to hand over (possibly already past); nullopt when none
     * is held back. */
    std::optional<int64_t> next_due() const;
    /* Devices tracked now, never more than max_devices. */
    size_t tracked() const { return used_; }

   private:
    struct Slot {
        char device[kKernelNameMax + 1] = {};
        uint8_t device_size = 0;
        char op[kOpNameMax + 1] = {};
        uint8_t op_size = 0;
        BlockErrorKind kind = BlockErrorKind::io;
        bool logical_block = false;
        uint32_t kinds = 0;
        int64_t last_report_ms = 0;
        bool reported = false; /* last_report_ms holds a time */
        uint64_t count = 0;
        uint64_t sector = 0;
        uint64_t first_seq = 0, last_seq = 0, first_time_us = 0, last_time_us = 0;
        std::string_view name() const { return {device, device_size}; }
    };

    Slot *slot_for(int64_t now_ms, std::string_view device);
    static bool idle(const Slot &slot, int64_t now_ms);
    static bool due(const Slot &slot, int64_t now_ms);
    static void note(Slot &slot, const KmsgRecord &record, const BlockError &error);
    static void hand_over(Slot &slot, int64_t now_ms,
                          const std::function<void(const KmsgReport &)> &emit);

    std::vector<Slot> slots_; /* the first used_ are devices */
    size_t used_ = 0;
    size_t last_hit_ = 0; /* errors come in bursts from one device */
    Slot others_;
};

/* ---- The descriptor ---- */

/* Opens the kernel's log for reading, non-blocking, at its oldest record.  On failure returns
 * an invalid descriptor and, in `why`, what a warning should tell the administrator: what was
 * wrong (missing in a container, not permitted by dmesg_restrict, not the kernel's log device)
 * and what follows. */
[[nodiscard]] tova::unique_fd kmsg_open(std::string &why, const char *path = kKmsgPath);

/* The boot's id, 36 characters of a UUID; false with `error` when it cannot be read or is not
 * one.  A new id means a new kernel log, read from its start. */
bool kmsg_boot_id(std::string &out, std::string &error, const char *path = kBootIdPath);

struct KmsgReaderStats {
    uint64_t records = 0;   /* taken */
    uint64_t skipped = 0;   /* at or before the resume point, or read again */
    uint64_t malformed = 0; /* refused by the parser */
    uint64_t lost = 0;      /* overwritten in the kernel's buffer before they were read */
    uint64_t overruns = 0;  /* reads that found their position overwritten (EPIPE) */
    bool resume_reset = false; /* the resume point was beyond every record: not this boot's */
};

/* Takes each record of the descriptor once, in order, after an optional resume point (the last
 * sequence number taken before a restart in the same boot).  Reads never block.  Records lost
 * to the kernel's overwriting are counted from the gaps in the sequence numbers, whether a read
 * said so (EPIPE) or they went while the daemon was down. */
class KmsgReader
{
   public:
    /* The kernel's largest record (CONSOLE_EXT_LOG_MAX) is 8 KiB; a read into a smaller buffer
     * fails and would never move on. */
    static constexpr size_t kBufferSize = 16384;

    enum class Step : uint8_t {
        record,  /* `out` holds the next record, borrowing the reader until the next call */
        drained, /* nothing more now (EAGAIN, or the end of a stand-in) */
        failed,  /* the descriptor cannot be read; `error` holds the errno */
    };

    KmsgReader(tova::unique_fd fd, std::optional<uint64_t> resume_after);

    Step next(KmsgRecord &out, int &error);
    /* Reads again from the oldest record the kernel keeps (a new boot); already taken records
     * stay taken.  False with errno when the descriptor cannot seek. */
    bool rewind();

    int fd() const { return fd_.get(); }
    /* The last sequence number taken (or the resume point while none is): what the journal
     * keeps for the next start in the same boot. */
    std::optional<uint64_t> last_seq() const { return last_; }
    const KmsgReaderStats &stats() const { return stats_; }

   private:
    bool take(uint64_t seq);
    bool reset_stale_resume();

    tova::unique_fd fd_;
    std::vector<char> buffer_;
    std::optional<uint64_t> last_;
    std::optional<uint64_t> highest_seen_;
    bool taken_any_ = false;
    KmsgReaderStats stats_;
};

}  // namespace tovad

#endif
