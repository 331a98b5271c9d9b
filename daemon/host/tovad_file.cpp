// tovad_file.cpp: descriptor helpers of the host program.
//
// tovad_file_close_from runs in the child between fork and exec of a process
// that has other threads, so everything here is async-signal-safe: raw system
// calls, a stack buffer, no allocation, no locks, errno left as found.
#include "tovad_file.h"
#include "tovad_file_internal.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace
{

struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

// The kernel's record layout for getdents64; glibc's struct dirent64 matches
// it but is not promised to, and readdir would allocate.
struct linux_dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Parses a decimal descriptor number from a /proc/self/fd entry; -1 for "." and "..".
int parse_fd(const char *name)
{
    if (*name == '\0')
        return -1;
    long value = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9')
            return -1;
        value = value * 10 + (*name - '0');
        if (value > 0x7fffffff)
            return -1;
    }
    return static_cast<int>(value);
}

}  // namespace

extern "C" {

int _tovad_file_close_range(int fd)
{
    return static_cast<int>(syscall(SYS_close_range, static_cast<unsigned>(fd), ~0U, 0U));
}

int _tovad_file_close_proc(int fd)
{
    int dir = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0)
        return -1;
    // /proc lists descriptors in number order and resumes by number, so
    // closing the ones already read does not make the walk skip any.
    alignas(linux_dirent64) char buffer[4096];
    for (;;) {
        long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int error = errno;
            close(dir);
            errno = error;
            return -1;
        }
        if (got == 0)
            break;
        for (long at = 0; at < got;) {
            auto *entry = reinterpret_cast<linux_dirent64 *>(buffer + at);
            at += entry->d_reclen;
            int number = parse_fd(entry->d_name);
            if (number >= fd && number != dir)
                close(number);
        }
    }
    close(dir);
    return 0;
}

void _tovad_file_close_limit(int fd)
{
    // The kernel's own ceiling on descriptor numbers (fs.nr_open default)
    // bounds the loop when the limit is unknown or unlimited.
    constexpr rlim_t ceiling = 1U << 20;
    rlimit limit{};
    rlim_t top = ceiling;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max < ceiling)
        top = limit.rlim_max;
    for (rlim_t number = static_cast<rlim_t>(fd); number < top; ++number)
        close(static_cast<int>(number));
}

void tovad_file_close_from(int fd)
{
    errno_keeper keep;
    if (fd < 0)
        fd = 0;
    // ENOSYS (a kernel before 5.9) and EINVAL are the expected refusals; any
    // other (a seccomp filter's EPERM) must not leave descriptors open either.
    if (_tovad_file_close_range(fd) == 0)
        return;
    if (_tovad_file_close_proc(fd) == 0)
        return;
    _tovad_file_close_limit(fd);
}

}  // extern "C"
