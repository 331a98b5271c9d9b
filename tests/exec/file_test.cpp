// file_test.cpp: closing every descriptor from a number up, by each of the three ways.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "tovad_file.h"
#include "host/tovad_file_internal.h"

namespace
{

using CloseFn = void (*)(int);

void by_public(int fd)
{
    tovad_file_close_from(fd);
}
void by_range(int fd)
{
    if (_tovad_file_close_range(fd) != 0)
        _exit(90);  // the kernel lacks close_range: reported as a distinct status
}
void by_proc(int fd)
{
    if (_tovad_file_close_proc(fd) != 0)
        _exit(91);
}
void by_limit(int fd)
{
    _tovad_file_close_limit(fd);
}

struct Way {
    const char *name;
    CloseFn close_from;
    friend std::ostream &operator<<(std::ostream &out, const Way &way) { return out << way.name; }
};

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Runs in a forked child: spreads descriptors around `from`, closes from
// `from` up, and exits 0 only if exactly those below `from` survived.
[[noreturn]] void check_close_from(CloseFn close_from, int from)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const int top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 4096));
    std::vector<bool> opened(static_cast<std::size_t>(top));
    for (int fd = 0; fd < top; ++fd)
        opened[fd] = is_open(fd);

    int base = open("/dev/null", O_RDONLY);
    if (base < 0)
        _exit(10);
    opened[base] = true;
    for (int fd : {3, 4, 5, 9, 10, 11, 64, 65, 200, top / 2, top - 1}) {
        if (fd < top && dup2(base, fd) != fd)
            _exit(11);
        opened[fd] = true;
    }
    // One with close-on-exec must go as well.
    int cloexec = fcntl(base, F_DUPFD_CLOEXEC, 100);
    if (cloexec < 0)
        _exit(12);
    opened[cloexec] = true;

    errno = 1234;
    close_from(from);
    if (close_from == by_public && errno != 1234)
        _exit(13);  // the public call keeps errno for its caller
    for (int fd = 0; fd < top; ++fd) {
        if (fd >= from && is_open(fd))
            _exit(20);
        if (fd < from && opened[fd] && !is_open(fd))
            _exit(21);
    }
    _exit(0);
}

class CloseFromTest : public ::testing::TestWithParam<Way>
{
};

TEST_P(CloseFromTest, ClosesEverythingFromFourUpAndNothingBelow)
{
    EXPECT_EXIT(check_close_from(GetParam().close_from, 4), ::testing::ExitedWithCode(0), "");
}

TEST_P(CloseFromTest, StartsExactlyAtTheGivenNumber)
{
    EXPECT_EXIT(check_close_from(GetParam().close_from, 11), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(check_close_from(GetParam().close_from, 65), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseFromTest,
                         ::testing::Values(Way{"public", by_public}, Way{"close_range", by_range},
                                           Way{"proc", by_proc}, Way{"limit", by_limit}),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             return name == "close_range" ? std::string("range") : name;
                         });

}  // namespace
