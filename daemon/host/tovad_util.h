/* tovad_util.h: the host's pid file, event socket and memfd (descriptors: tova_fd.h). */
#ifndef TOVAD_UTIL_H
#define TOVAD_UTIL_H

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <string_view>

#include "tova_fd.h"

namespace tovad {

using tova::retry_eintr;
using tova::unique_fd;

/* Opens `path` (creating it and its parent directory), takes an exclusive lock
 * and writes the caller's pid.  On failure returns an invalid descriptor and a
 * message; when another process holds the lock the message names it. */
[[nodiscard]] unique_fd pidfile_acquire(const std::string &path, std::string &error);

/* Binds a Unix datagram socket at `path` with mode 0600, non-blocking and
 * close-on-exec.  A stale socket left by a dead daemon is replaced; a live one
 * or a file of another kind is refused. */
[[nodiscard]] unique_fd event_socket_open(const std::string &path, std::string &error);

/* Sends one datagram to the daemon's event socket, waiting at most `timeout_s` seconds (0: no
 * limit) while its queue is full; 0, or the errno of the failure (EAGAIN: still full). */
int event_socket_send(const std::string &path, std::string_view datagram, unsigned timeout_s);
/* What a failed send says to whoever sent it; `hint` names the option that gives the socket. */
std::string event_socket_problem(const std::string &path, int err, std::string_view hint);

/* A sealed memfd holding `text`, positioned at its start. */
[[nodiscard]] unique_fd sealed_memfd(std::string_view name, std::string_view text, std::string &error);

/* The wall clock, in microseconds since the epoch: the time events and faults are stamped with. */
int64_t realtime_us();

/* `path` made absolute against the current directory (the daemon leaves it for "/"). */
std::string absolute_path(std::string_view path);

}  // namespace tovad

#endif
