/* tova_fd.h: the owner of a file descriptor, and retrying a system call through EINTR. */
#ifndef TOVA_FD_H
#define TOVA_FD_H

#include <unistd.h>

#include <cerrno>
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
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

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

}  // namespace tova

#endif
