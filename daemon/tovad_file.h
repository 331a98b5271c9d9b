/* tovad_file.h: the descriptor helpers the executor calls in its child, implemented by the host
 * (host/tovad_file.cpp). */
#ifndef TOVAD_FILE_H
#define TOVAD_FILE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Closes every open descriptor from `fd` up.  Async-signal-safe: callable between fork and exec. */
void tovad_file_close_from(int fd);

#ifdef __cplusplus
}
#endif

#endif
