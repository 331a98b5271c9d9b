// tovad_process.cpp: signals, detaching and run-time files of the daemon's process.
//
// A self-pipe rather than a signalfd: a signalfd needs the signals blocked, and a blocked mask
// would be inherited by every event script through exec.
#include "tovad_process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tovad_exec.h"
#include "tovad_log.h"
#include "tovad_pipeline.h"

namespace tovad {
namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGCHLD};

volatile sig_atomic_t g_got_hup = 0;
volatile sig_atomic_t g_got_chld = 0;
volatile sig_atomic_t g_stop_signal = 0;
int g_signal_write = -1;

// Plain arrays: they are read by an atexit handler, after which no destructor may have run on
// them.
char g_pid_path[4096];
char g_socket_path[4096];
pid_t g_owner = 0;

std::atomic<int> *g_ready = nullptr;  // shared with the waiting parent when detaching

extern "C" void on_signal(int sig)
{
    int saved = errno;
    if (sig == SIGHUP)
        g_got_hup = 1;
    else if (sig == SIGCHLD)
        g_got_chld = 1;
    else
        g_stop_signal = sig;
    char byte = 0;
    (void)!::write(g_signal_write, &byte, 1);
    errno = saved;
}

void remove_runtime_files()
{
    if (g_owner != ::getpid())
        return;
    if (g_socket_path[0] != '\0')
        ::unlink(g_socket_path);
    if (g_pid_path[0] != '\0')
        ::unlink(g_pid_path);
}

void remember(char (&slot)[4096], const std::string &path)
{
    std::snprintf(slot, sizeof slot, "%s", path.c_str());
}

}  // namespace

tova::unique_fd signals_install()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        tovad_log_die("tovad: pipe: %s", std::strerror(errno));
    // The write end lives as long as the process: a handler may write to it to the last.
    g_signal_write = fds[1];

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
        ::sigaction(sig, &sa, nullptr);
    tovad_exec_set_stop_flag(&g_stop_signal);
    return tova::unique_fd(fds[0]);
}

void signals_drain(int read_fd)
{
    char drain[64];
    while (::read(read_fd, drain, sizeof drain) > 0) {
    }
}

int stop_signal()
{
    return g_stop_signal;
}

bool take_hup()
{
    bool got = g_got_hup != 0;
    g_got_hup = 0;
    return got;
}

bool take_chld()
{
    bool got = g_got_chld != 0;
    g_got_chld = 0;
    return got;
}

sigset_t daemon_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    return set;
}

// The child's word is a flag in a shared page: end-of-file on the log module's pipe alone
// cannot tell a ready child from a dead one.
void daemonize()
{
    void *page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        tovad_log_die("tovad: mmap: %s", std::strerror(errno));
    g_ready = ::new (page) std::atomic<int>(0);

    std::fflush(nullptr);
    tovad_log_pipe_open();
    pid_t pid = ::fork();
    if (pid < 0)
        tovad_log_die("tovad: fork: %s", std::strerror(errno));
    if (pid > 0) {
        tovad_log_pipe_close_writes();
        tovad_log_pipe_wait();
        if (g_ready->load() != 0)
            std::exit(0);
        int status = 0;
        tova::retry_eintr([&] { return ::waitpid(pid, &status, 0); });
        std::fprintf(stderr,
                     "tovad: the daemon ended during start-up (%s); its messages are above and in "
                     "the system log\n",
                     describe_status(status).c_str());
        std::exit(1);
    }
    tovad_log_pipe_close_reads();
    if (::setsid() < 0)
        tovad_log_die("tovad: setsid: %s", std::strerror(errno));
    ::umask(022);
    if (::chdir("/") != 0)
        tovad_log_die("tovad: chdir /: %s", std::strerror(errno));
}

void announce_ready()
{
    if (g_ready == nullptr)
        return;
    tova::unique_fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null) {
        std::fflush(nullptr);
        for (int fd = 0; fd <= 2; fd++)
            ::dup2(null.get(), fd);
    }
    g_ready->store(1);
    tovad_log_pipe_close_writes();
}

void run_files_remove_at_exit()
{
    g_owner = ::getpid();
    std::atexit(remove_runtime_files);
}

void run_file_pid(const std::string &path)
{
    remember(g_pid_path, path);
}

void run_file_socket(const std::string &path)
{
    remember(g_socket_path, path);
}

}  // namespace tovad
