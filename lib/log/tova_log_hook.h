/* tova_log_hook.h: where the libraries' modules (the fault modules, the SLM) write their log
 * lines.  The program points the hook at its own log before it starts them: the daemon at its
 * log (tovad_log_msg), a test at its recording log. */
#ifndef TOVA_LOG_HOOK_H
#define TOVA_LOG_HOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/* A syslog priority and a printf format; one call is one line, without its newline. */
typedef void (*tova_log_fn)(int priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Points the hook at `fn`; NULL restores the default, which writes each line to standard error.
 * Set before the modules start: a line already under way goes to the hook it began with. */
void tova_log_set_hook(tova_log_fn fn);

/* The hook as set; never NULL. */
tova_log_fn tova_log_hook(void);

#ifdef __cplusplus
}
#endif

#endif
