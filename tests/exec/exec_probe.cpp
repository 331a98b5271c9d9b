// exec_probe.cpp: an event script that reports what it was started with.
//
// It writes its report to the file named by PROBE_OUT, or, when that entry
// is missing, appends it to descriptor 3.  Lines: "argv <text>", "env <text>",
// "fd <n>", "std <n> <dev> <ino>", "umask <octal>", "sigpipe default|ignored",
// "blocked <count of blocked signals>", "event <text>".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

int main(int argc, char **argv)
{
    // Taken before anything of ours opens a descriptor.
    std::vector<int> open_fds;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            open_fds.push_back(fd);
    mode_t mask = umask(0);

    std::string report;
    for (int i = 0; i < argc; ++i)
        report += "argv " + std::string(argv[i]) + "\n";
    for (char **entry = environ; *entry != nullptr; ++entry)
        report += "env " + std::string(*entry) + "\n";
    for (int fd : open_fds)
        report += "fd " + std::to_string(fd) + "\n";
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st {
        };
        if (fstat(fd, &st) == 0)
            report += "std " + std::to_string(fd) + " " + std::to_string(st.st_rdev) + " " +
                      std::to_string(st.st_ino) + "\n";
    }
    char octal[16];
    snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
    report += "umask " + std::string(octal) + "\n";
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    report += std::string("sigpipe ") + (pipe_action.sa_handler == SIG_IGN ? "ignored" : "default") + "\n";
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    int blocked_count = 0;
    for (int sig = 1; sig < NSIG; ++sig)
        blocked_count += sigismember(&blocked, sig) == 1;
    report += "blocked " + std::to_string(blocked_count) + "\n";

    std::string event;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t got; (got = pread(3, buffer, sizeof buffer, at)) > 0; at += got)
        event.append(buffer, static_cast<size_t>(got));
    report += "event " + event + "\n";

    const char *out = getenv("PROBE_OUT");
    int fd = out != nullptr ? open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : 3;
    if (fd < 0)
        return 2;
    if (out == nullptr)
        lseek(fd, 0, SEEK_END);
    if (write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size()))
        return 3;
    return 0;
}
