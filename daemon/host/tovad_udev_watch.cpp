// tovad_udev_watch.cpp: inotify on udev's directory, or on its parent until the directory comes.
#include "tovad_udev_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tovad
{

namespace
{

std::string parent_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

UdevWatch::UdevWatch(std::string control, std::string queue)
    : control_(std::move(control)), queue_(std::move(queue)), dir_(parent_of(control_)),
      parent_(parent_of(dir_))
{
}

bool UdevWatch::open(std::string &error)
{
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) {
        error = std::string("inotify_init1: ") + std::strerror(errno);
        return false;
    }
    arm();
    if (dir_watch_ < 0 && parent_watch_ < 0) {
        error = "inotify_add_watch " + parent_ + ": " + std::strerror(errno);
        fd_.reset();
        return false;
    }
    return true;
}

// The parent is watched only while the directory is missing; the directory is tried again
// after the parent's watch is in place, so that one made in between is not missed.
void UdevWatch::arm()
{
    if (!fd_ || dir_watch_ >= 0)
        return;
    if (parent_watch_ < 0)
        parent_watch_ = ::inotify_add_watch(fd_.get(), parent_.c_str(), kParentEvents);
    dir_watch_ = ::inotify_add_watch(fd_.get(), dir_.c_str(), kDirEvents);
    if (dir_watch_ >= 0 && parent_watch_ >= 0) {
        ::inotify_rm_watch(fd_.get(), parent_watch_);
        parent_watch_ = -1;
    }
}

void UdevWatch::drain()
{
    if (!fd_)
        return;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = tova::retry_eintr([&] { return ::read(fd_.get(), buffer, sizeof buffer); });
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            // The directory was removed or moved away: its watch is gone with it.
            if (event->wd == dir_watch_ && (event->mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
                if ((event->mask & IN_MOVE_SELF) != 0)
                    ::inotify_rm_watch(fd_.get(), dir_watch_);
                dir_watch_ = -1;
            }
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    arm();
}

bool UdevWatch::running() const
{
    return ::access(control_.c_str(), F_OK) == 0;
}

bool UdevWatch::settled() const
{
    return ::access(queue_.c_str(), F_OK) != 0;
}

}  // namespace tovad
