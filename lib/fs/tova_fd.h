/* tova_fd.h: owners of a file descriptor and of a directory stream, and retrying a system call
 * through EINTR.  Header-only, for any module or program. */
#ifndef TOVA_FD_H
#define TOVA_FD_H

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace tova
{

class unique_fd
{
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
    /* Closes what it held; errno stays as it was, so that a caller can still report the
     * failure that made it give the descriptor up. */
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

   private:
    int fd_ = -1;
};

struct dir_closer {
    void operator()(DIR *dir) const noexcept { ::closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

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

}  // namespace tova

#endif
