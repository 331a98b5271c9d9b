/* tova_trusted_dir.h: a directory reached through a chain that only root and one user could
 * have changed, kept open so that what lies in it is opened relative to it. */
#ifndef TOVA_TRUSTED_DIR_H
#define TOVA_TRUSTED_DIR_H

#include <sys/types.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "tova_fd.h"

namespace tova
{

struct trusted_dir {
    unique_fd fd;       /* the directory as checked, read-only; invalid when the walk failed */
    int error = 0;      /* errno of the step that failed; 0 when none did */
    std::string where;  /* with `error`: the path that step was at */
    std::string unsafe; /* "WHERE is WHY" when something on the way is not trusted */
};

/* Why the walk may not go on through `st` ("" when it may): a directory reached on the way
 * (`last` when nothing is left to walk), or a symbolic link about to be followed. */
using walk_judge = std::function<std::string(const struct stat &st, bool last)>;

/* Walks to `path` (made absolute against the working directory) from "/", one component at a
 * time, each opened relative to the last with O_NOFOLLOW and shown to `judge` on its own
 * descriptor, so the chain that was judged is the chain that was walked.  Symbolic links on the
 * way are judged, then followed (at most 40); ".." goes up from where the walk stands.  A
 * refusal is "WHERE is " and what the judge said, in `unsafe`.  With `create` non-zero, a
 * missing directory is made on the way: mode 0755 above the last, `create` for the last (less
 * what the umask takes away). */
trusted_dir walk_dir(std::string_view path, const walk_judge &judge, mode_t create = 0);

/* Walks to `path` (made absolute against the working directory) from "/", one component at a
 * time, each opened relative to the last without following it and checked on its descriptor,
 * so the chain that was checked is the chain that was walked.  Every directory on the way must
 * be owned by root or `owner` and writable by neither group nor others, except that a directory
 * above the last may be writable by others when it has the sticky bit (as /tmp), since then no
 * one else can rename what lies below.  A symbolic link on the way is followed when root or
 * `owner` owns it: it lies in a directory already found safe, and in a sticky one only its
 * owner could replace it.
 *
 * With `create` non-zero, a missing directory is made on the way: mode 0755 above the last,
 * `create` for the last (less what the umask takes away). */
trusted_dir trusted_dir_open(std::string_view path, uid_t owner, mode_t create = 0);

}  // namespace tova

#endif
