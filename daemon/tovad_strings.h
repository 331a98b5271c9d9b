/* tovad_strings.h: string lists, each with a cursor of its own, in which the host hands the
 * executor its script names and environment; the host implements them (host/tovad_strings.cpp). */
#ifndef TOVAD_STRINGS_H
#define TOVAD_STRINGS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tovad_strings tovad_strings_t;

tovad_strings_t *tovad_strings_create(void);  /* null when out of memory */
int tovad_strings_add(tovad_strings_t *list, const char *string);  /* copies; 0, ENOMEM, or EINVAL for a null argument */
void tovad_strings_free(tovad_strings_t *list);

int tovad_strings_count(tovad_strings_t *list);
const char *tovad_strings_first(tovad_strings_t *list);  /* restarts the cursor */
const char *tovad_strings_next(tovad_strings_t *list);

#ifdef __cplusplus
}
#endif

#endif
