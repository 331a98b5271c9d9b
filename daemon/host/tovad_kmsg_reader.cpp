// tovad_kmsg_reader.cpp: the kernel's log device opened, checked and read, one record at a time.
//
// /dev/kmsg hands out one whole record per read and keeps a position per open descriptor: a
// read at a position the kernel has since overwritten fails once with EPIPE and moves the
// position to the oldest record kept; lseek(fd, 0, SEEK_SET) goes back to that oldest record.
// Sequence numbers rise by one per record within a boot, which is what lets a restart resume
// after the last one taken and tells how many were overwritten unread.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tovad_kmsg.h"

namespace tovad
{

namespace
{

constexpr const char *kNotWatched = "disk errors that the kernel logs are not watched";

// The kernel's log is character device 1:11 (drivers/char/mem.c).
constexpr unsigned kKmsgMajor = 1, kKmsgMinor = 11;

// A read position the kernel keeps overwriting faster than we read would fail each time.
constexpr int kMaxOverrunsInARow = 16;

std::string open_problem(const char *path, int error)
{
    std::string why = std::string(path) + ": " + std::strerror(error) + ": ";
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        why += "the kernel's log is not available here (a container?); ";
        break;
    case EPERM:
    case EACCES:
        why += "reading the kernel's log needs CAP_SYSLOG while kernel.dmesg_restrict is 1 "
               "(run tovad as root); ";
        break;
    default:
        break;
    }
    return why + kNotWatched;
}

}  // namespace

tova::unique_fd kmsg_open(std::string &why, const char *path)
{
    why.clear();
    // Non-blocking also keeps a FIFO put in its place from holding the open.
    tova::unique_fd fd(tova::retry_eintr(
        [&] { return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }));
    if (!fd) {
        why = open_problem(path, errno);
        return {};
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        why = open_problem(path, errno);
        return {};
    }
    // Containers often link /dev/kmsg to their console or to /dev/null.
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != kKmsgMajor ||
        minor(st.st_rdev) != kKmsgMinor) {
        why = std::string(path) + " is not the kernel's log (character device 1:11); " +
              kNotWatched;
        return {};
    }
    return fd;
}

bool kmsg_boot_id(std::string &out, std::string &error, const char *path)
{
    tova::unique_fd fd(tova::retry_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    if (!fd) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    char text[64];
    ssize_t n = tova::retry_eintr([&] { return ::read(fd.get(), text, sizeof text); });
    if (n < 0) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    std::string_view id(text, static_cast<size_t>(n));
    if (!id.empty() && id.back() == '\n')
        id.remove_suffix(1);
    bool uuid = id.size() == 36;
    for (size_t i = 0; uuid && i < id.size(); i++) {
        char c = id[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        uuid = dash ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }
    if (!uuid) {
        error = std::string(path) + " does not hold a boot id";
        return false;
    }
    out.assign(id);
    return true;
}

KmsgReader::KmsgReader(tova::unique_fd fd, std::optional<uint64_t> resume_after)
    : fd_(std::move(fd)), buffer_(kBufferSize), last_(resume_after)
{
}

bool KmsgReader::rewind()
{
    return ::lseek(fd_.get(), 0, SEEK_SET) == 0;
}

bool KmsgReader::take(uint64_t seq)
{
    if (!highest_seen_ || seq > *highest_seen_)
        highest_seen_ = seq;
    if (last_ && seq <= *last_) {
        stats_.skipped++;
        return false;
    }
    if (last_ && seq - *last_ > 1)
        stats_.lost += seq - *last_ - 1;
    last_ = seq;
    taken_any_ = true;
    stats_.records++;
    return true;
}

// Within one boot the last record the kernel holds is at least the last one we took before a
// restart.  A resume point beyond every record came from another boot (a boot id not told
// apart, a journal moved between machines): resuming after it would skip every error until
// the kernel's numbers caught up, so this boot's log is read from its start instead.
bool KmsgReader::reset_stale_resume()
{
    if (taken_any_ || stats_.resume_reset || !last_ || !highest_seen_ || *highest_seen_ >= *last_)
        return false;
    stats_.resume_reset = true;
    last_.reset();
    (void)rewind();  // a descriptor that cannot seek goes on from here
    return true;
}

KmsgReader::Step KmsgReader::next(KmsgRecord &out, int &error)
{
    int overruns = 0;
    for (;;) {
        ssize_t n = tova::retry_eintr(
            [&] { return ::read(fd_.get(), buffer_.data(), buffer_.size()); });
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (reset_stale_resume())
                    continue;
                return Step::drained;
            }
            if (errno == EPIPE && ++overruns <= kMaxOverrunsInARow) {
                stats_.overruns++;
                continue;
            }
            error = errno;
            return Step::failed;
        }
        if (n == 0)
            return Step::drained;
        KmsgRecord r;
        if (kmsg_parse_record({buffer_.data(), static_cast<size_t>(n)}, r) != KmsgParse::ok) {
            stats_.malformed++;
            continue;
        }
        if (!take(r.seq))
            continue;
        out = r;
        return Step::record;
    }
}

}  // namespace tovad
