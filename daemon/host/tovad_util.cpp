// tovad_util.cpp: the host's descriptor-level helpers (pid file, event socket, event memfd).
#include "tovad_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>

namespace tovad {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Creates the directory that will hold a run-time file, as /run/tova usually does not exist yet.
bool make_parent(const std::string &path, std::string &error)
{
    // A bare file name has an empty parent, so nothing is created; "/run/tova/tovad.pid" gives
    // "/run/tova".
    auto parent = std::filesystem::path(path).parent_path();
    if (parent.empty())
        return true;
    std::error_code ec;
    // The error_code overload reports failure through `ec` instead of throwing, and a directory
    // that already exists is not an error.
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        error = "cannot create directory " + parent.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        // A short write drops the bytes already written and resumes with the rest; on failure
        // errno is left for the caller's message.
        ssize_t n = retry_eintr([&] { return ::write(fd, text.data(), text.size()); });
        if (n < 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string holder_of(int fd)
{
    char buffer[32] = {};
    // pread at offset 0 leaves the file position alone and reads at most 31 bytes, so the zeroed
    // last byte keeps the buffer terminated.
    ssize_t n = retry_eintr([&] { return ::pread(fd, buffer, sizeof buffer - 1, 0); });
    if (n <= 0)
        return "another process";
    unsigned long pid = 0;
    // from_chars stops at the first non-digit: "1234\n" gives 1234, while text starting with a
    // non-digit fails and falls back to the generic holder.
    auto [end, ec] = std::from_chars(buffer, buffer + n, pid);
    if (ec != std::errc() || end == buffer)
        return "another process";
    return "process " + std::to_string(pid);
}

}  // namespace

unique_fd pidfile_acquire(const std::string &path, std::string &error)
{
    if (!make_parent(path, error))
        return {};
    // The file is unlinked by its owner at exit: a lock taken on an inode that
    // is no longer at `path` guards nothing, so check and try again.
    for (int attempt = 0; attempt < 8; attempt++) {
        unique_fd fd(retry_eintr(
            [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644); }));
        if (!fd) {
            error = "cannot open pid file " + path + ": " + errno_text(errno);
            return {};
        }
        // LOCK_NB makes a second daemon fail at once with EWOULDBLOCK instead of waiting for the
        // first to exit.
        if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
            if (errno == EWOULDBLOCK)
                error = "pid file " + path + " is locked by " + holder_of(fd.get()) +
                        ": a tovad is already running with it (stop it, or give another pid file "
                        "with -p)";
            else
                error = "cannot lock pid file " + path + ": " + errno_text(errno);
            return {};
        }
        struct stat by_fd {}, by_path {};
        // Both device and inode must match; if `path` is gone or now names another file, this
        // descriptor is closed at the end of the round, which drops its lock, and the loop opens
        // again.
        if (::fstat(fd.get(), &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0 ||
            by_fd.st_ino != by_path.st_ino || by_fd.st_dev != by_path.st_dev)
            continue;
        std::string text = std::to_string(::getpid()) + "\n";
        // Truncating first keeps a longer old pid from leaving digits behind: "12345\n"
        // overwritten by "987\n" would read "987\n5\n".
        if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), text)) {
            error = "cannot write pid file " + path + ": " + errno_text(errno);
            return {};
        }
        // The lock holds only while the returned descriptor stays open.
        return fd;
    }
    error = "pid file " + path + " keeps being replaced while it is locked";
    return {};
}

unique_fd event_socket_open(const std::string &path, std::string &error)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The zeroed sun_path stays NUL-terminated because the path must be shorter than it.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "socket path '" + path + "' must hold 1 to " +
                std::to_string(sizeof addr.sun_path - 1) + " characters";
        return {};
    }
    std::memcpy(addr.sun_path, path.data(), path.size());

    struct stat st {};
    // lstat does not follow a symlink, so a link at `path` counts as "not a socket" and is
    // refused.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket: remove it or give another socket with -s";
            return {};
        }
        unique_fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // A datagram connect succeeds only when some socket is bound there; otherwise the file is
        // treated as stale and unlinked.
        if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            error = "another daemon listens on " + path + ": stop it, or give another socket with -s";
            return {};
        }
        ::unlink(path.c_str());
    } else if (!make_parent(path, error)) {
        return {};
    }

    unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = "cannot create event socket: " + errno_text(errno);
        return {};
    }
    // The mask makes the socket owner-only from the moment it exists; the
    // chmod repeats it in case the file system ignored the mask.
    mode_t old_mask = ::umask(0177);
    int rc = ::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // errno is kept right after bind so the message reports bind's failure, not anything later.
    int bind_errno = errno;
    ::umask(old_mask);
    if (rc != 0) {
        error = "cannot bind event socket " + path + ": " + errno_text(bind_errno);
        return {};
    }
    // umask 0177 already yields 0600 (0777 & ~0177); on failure the bound file is unlinked so none
    // is left with another mode.
    if (::chmod(path.c_str(), 0600) != 0) {
        error = "cannot set mode 0600 on " + path + ": " + errno_text(errno);
        ::unlink(path.c_str());
        return {};
    }
    return fd;
}

unique_fd sealed_memfd(std::string_view name, std::string_view text, std::string &error)
{
    std::string cname(name);
    // MFD_ALLOW_SEALING is required for the F_ADD_SEALS call below to succeed.
    unique_fd fd(::memfd_create(cname.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        error = "memfd_create: " + errno_text(errno);
        return {};
    }
    if (!write_all(fd.get(), text)) {
        error = "write to memfd: " + errno_text(errno);
        return {};
    }
    // The seals fix the size and contents, and F_SEAL_SEAL forbids any further seal change, so a
    // receiver sees exactly `text`.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = "sealing memfd: " + errno_text(errno);
        return {};
    }
    // The write left the offset at the end; rewinding lets a reader start at byte 0.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        error = "lseek on memfd: " + errno_text(errno);
        return {};
    }
    return fd;
}

int event_socket_send(const std::string &path, std::string_view datagram, unsigned timeout_s)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An empty path is reported as ENAMETOOLONG as well.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.data(), path.size());
    unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return errno;
    timeval limit{static_cast<time_t>(timeout_s), 0};
    // With SO_SNDTIMEO a send blocked on a full queue fails with EAGAIN once the limit passes;
    // with 0 no limit is set.
    if (timeout_s != 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return errno;
    ssize_t n = retry_eintr([&] {
        return ::sendto(fd.get(), datagram.data(), datagram.size(), 0,
                        reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    });
    return n >= 0 ? 0 : errno;
}

std::string event_socket_problem(const std::string &path, int err, std::string_view hint)
{
    if (err == ENAMETOOLONG)
        return "socket path '" + path + "' is too long";
    // ENOENT means no socket file, ECONNREFUSED a file with nobody bound to it, ENOTDIR a path
    // component that is not a directory.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR)
        return "no daemon is listening on " + path + " (" + errno_text(err) +
               "): start tovad, or give its socket with " + std::string(hint);
    if (err == EACCES || err == EPERM)
        return "cannot send to " + path + " (" + errno_text(err) +
               "): the socket is open to the daemon's user only";
    return "cannot send to " + path + ": " + errno_text(err);
}

std::string absolute_path(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return std::string(path);
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
    // When the current directory cannot be had, the relative path comes back unchanged.
    if (ec)
        return std::string(path);
    // Normalising drops "." and ".." by text alone: from /home/x, "../run/s" becomes
    // "/home/run/s".
    return abs.lexically_normal().string();
}

int64_t realtime_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // tv_sec 2 and tv_nsec 1500000 give 2000000 + 1500 = 2001500 microseconds.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace tovad
