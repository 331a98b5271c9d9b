// Captures what a call writes to standard output or standard error.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

class fd_capture
{
   public:
    explicit fd_capture(int fd) : fd_(fd)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(fd_);
        ::dup2(fileno(file_), fd_);
    }
    fd_capture(const fd_capture &) = delete;
    fd_capture &operator=(const fd_capture &) = delete;
    ~fd_capture() { finish(); }

    // Restores the descriptor and returns everything written since construction.
    std::string finish()
    {
        if (!file_)
            return text_;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            text_.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

   private:
    int fd_;
    int saved_ = -1;
    std::FILE *file_ = nullptr;
    std::string text_;
};
