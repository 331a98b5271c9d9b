/* tovad_log.h: the daemon's one log context (stderr and syslog sinks) and the daemonize pipe. */
#ifndef TOVAD_LOG_H
#define TOVAD_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

void tovad_log_init(const char *path);
void tovad_log_fini(void);

void tovad_log_stderr_open(int priority);
void tovad_log_stderr_close(void);
void tovad_log_syslog_open(int facility);
void tovad_log_syslog_close(void);

void tovad_log_msg(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void tovad_log_die(const char *format, ...) __attribute__((format(printf, 1, 2)));

void tovad_log_pipe_open(void);
void tovad_log_pipe_close_reads(void);
void tovad_log_pipe_close_writes(void);
void tovad_log_pipe_wait(void);

#ifdef __cplusplus
}
#endif

#endif
