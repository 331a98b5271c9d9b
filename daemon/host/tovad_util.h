/* tovad_util.h: descriptor ownership, EINTR retries, pid file, event socket, memfd and the
 * checked directory walk of the host. */
#ifndef TOVAD_UTIL_H
#define TOVAD_UTIL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tovad {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

/* Repeats a system call for as long as it fails with EINTR. */
template <class F>
auto retry_eintr(F &&call)
{
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR))
            return result;
    }
}

/* Opens `path` (creating it and its parent directory), takes an exclusive lock
 * and writes the caller's pid.  On failure returns an invalid descriptor and a
 * message; when another process holds the lock the message names it. */
[[nodiscard]] unique_fd pidfile_acquire(const std::string &path, std::string &error);

/* Binds a Unix datagram socket at `path` with mode 0600, non-blocking and
 * close-on-exec.  A stale socket left by a dead daemon is replaced; a live one
 * or a file of another kind is refused. */
[[nodiscard]] unique_fd event_socket_open(const std::string &path, std::string &error);

/* A sealed memfd holding `text`, positioned at its start. */
[[nodiscard]] unique_fd sealed_memfd(std::string_view name, std::string_view text, std::string &error);

/* Why the walk may not go on through `st` ("" when it may): a directory reached on the way,
 * `last` when nothing is left to walk, or a symbolic link about to be followed. */
using WalkJudge = std::function<std::string(const struct stat &st, bool last)>;

struct DirWalk {
    unique_fd dir;        /* the directory reached (O_RDONLY), when the walk got there */
    int error = 0;        /* errno of the step that failed */
    std::string refused;  /* "PATH is " and what the judge said */
};

/* Opens the directory at absolute `path` one component at a time from "/", each opened with
 * O_NOFOLLOW relative to the last and shown to `judge` on its own descriptor, so the chain that
 * was judged is the chain that was walked.  Symbolic links on the way are followed (at most
 * 40), each judged first; ".." goes up from where the walk stands. */
DirWalk walk_dir(const std::string &path, const WalkJudge &judge);

/* `path` made absolute against the current directory (the daemon leaves it for "/"). */
std::string absolute_path(std::string_view path);

}  // namespace tovad

#endif
