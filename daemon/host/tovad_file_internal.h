/* tovad_file_internal.h: the fallbacks behind tovad_file_close_from, reachable by its tests. */
#ifndef TOVAD_FILE_INTERNAL_H
#define TOVAD_FILE_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Each returns 0 when it did the job, -1 when the process lacks what it needs (errno set). */
int _tovad_file_close_range(int fd);
int _tovad_file_close_proc(int fd);
/* Always works: closes every number from `fd` to the descriptor limit. */
void _tovad_file_close_limit(int fd);

#ifdef __cplusplus
}
#endif

#endif
