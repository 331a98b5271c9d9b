/* tovad_process.h: the daemon's process around its event loop: the signals its main thread
 * takes, detaching and telling the waiting parent it is ready, and the run-time files removed
 * however it ends.  Main thread only, except the signal handler. */
#ifndef TOVAD_PROCESS_H
#define TOVAD_PROCESS_H

#include <signal.h>

#include <string>

#include "tova_fd.h"

namespace tovad {

/* Installs the handlers of SIGHUP, SIGINT, SIGTERM and SIGCHLD; returns the self-pipe's read
 * end, readable after any of them (drain it with signals_drain).  Dies when it cannot. */
tova::unique_fd signals_install();
void signals_drain(int read_fd);
/* The stop signal taken (SIGINT or SIGTERM), 0 until then. */
int stop_signal();
/* Whether a SIGHUP (a SIGCHLD) came since the last call. */
bool take_hup();
bool take_chld();

/* The daemon's signals, which every other thread keeps blocked. */
sigset_t daemon_signals();
/* Runs `start` with the daemon's signals blocked: the threads it starts inherit the mask and so
 * never take a signal that the main thread's handler is there for. */
template <typename Start>
void with_signals_blocked(Start &&start)
{
    sigset_t set = daemon_signals(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

/* Detaches: the parent returns from here only by exiting, 0 once the child has called
 * announce_ready, 1 when the child ended before that. */
void daemonize();
/* Tells the waiting parent (if any) that start-up is complete, and lets go of its terminal. */
void announce_ready();

/* The pid file and socket this process made, removed at its exit, even through
 * tovad_log_die, unless forgotten first (an empty path). */
void run_files_remove_at_exit();
void run_file_pid(const std::string &path);
void run_file_socket(const std::string &path);

}  // namespace tovad

#endif
