// namespace_child.cpp: fork, unshare, run, and hand the result back through a pipe.
#include "namespace_child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace namespace_child
{

namespace
{
// Codes a child reports before the body runs.
constexpr char ran_tag = 'R';
constexpr char skipped_tag = 'S';

// A pipe write may take only part of the text, so this loops until it is all sent, retries after
// EINTR, and gives up quietly on any other error or a zero-byte write, which leaves the parent
// with shorter text.
void write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}
}  // namespace

// The child's reply is one tag byte followed by text, read by the parent until EOF. The tag tells
// whether `body` ran or setup failed.
Result run(int flags, const std::function<std::string()> &body)
{
    Result result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        result.text = std::string("pipe: ") + strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        result.text = std::string("fork: ") + strerror(errno);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        // If unshare fails, the reply carries the skipped tag and the errno text. With
        // CLONE_NEWNS, `/` is also made recursively private, so mounts made by `body` do not
        // propagate back to the parent's namespace.
        if (unshare(flags) < 0) {
            out = std::string(1, skipped_tag) + "unshare: " + strerror(errno);
        } else if ((flags & CLONE_NEWNS) != 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
            out = std::string(1, skipped_tag) + "making mounts private: " + strerror(errno);
        } else {
            out = std::string(1, ran_tag) + body();
        }
        write_all(fds[1], out);
        // _exit runs no atexit handlers and flushes no stdio buffers inherited from the parent.
        _exit(0);
    }
    // The parent must close its own write end, or read never sees EOF and blocks forever.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    // Empty text means the child ended before writing anything, for example because `body`
    // crashed. `status` still holds its wait status.
    if (text.empty()) {
        result.text = "the child ended without a result";
        return result;
    }
    // For example, a reply of "Rok" gives ran = true and text = "ok".
    result.ran = text[0] == ran_tag;
    result.text = text.substr(1);
    return result;
}

int rerun_self(int flags, const char *test_name, const char *env_name)
{
    char self[4096];
    // readlink adds no terminating nul; reading one byte fewer than the buffer leaves room to add
    // it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    std::string filter = std::string("--gtest_filter=") + test_name;

    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (unshare(flags) < 0)
            _exit(cannot_unshare);
        setenv(env_name, "1", 1);
        // Only the named test runs in the child, selected through the gtest filter, and the
        // environment variable marks it as the inner run.
        execl(self, self, filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal maps to 128 plus the signal number, so SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace namespace_child
