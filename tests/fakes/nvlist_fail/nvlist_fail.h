/* nvlist_fail.h: makes the next nvlist_dup or malloc of the calling thread fail.
 * Linked with -Wl,--wrap=nvlist_dup,--wrap=malloc, so only the calls made from
 * objects linked statically into the test (the dispatcher) are affected. */
#ifndef TOVA_NVLIST_FAIL_H
#define TOVA_NVLIST_FAIL_H

#include <cstddef>

namespace nvlist_fail {

/* Arms one failure on this thread; the next call fails and disarms it. */
void fail_next_dup(int error);
void fail_next_malloc();
/* Calls that went through the wrappers on this thread (successful or not). */
size_t dup_calls();
size_t malloc_calls();

}  // namespace nvlist_fail

#endif
