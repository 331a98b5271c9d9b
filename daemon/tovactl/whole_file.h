// whole_file.h: a new file's contents written, given its mode and synced, before it gets the
// name readers look for (metrics --output, pool create).
#ifndef TOVACTL_WHOLE_FILE_H
#define TOVACTL_WHOLE_FILE_H

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "tova_fd.h"

namespace tovactl
{

// Null when `text` is in the file, with `mode` (whatever the umask took), on disk; else the
// step that failed ("write", "fchmod", "fsync"), errno telling why.
inline const char *write_whole(int fd, std::string_view text, mode_t mode)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n =
            tova::retry_eintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (n <= 0)
            return "write";
        done += static_cast<size_t>(n);
    }
    if (::fchmod(fd, mode) != 0)
        return "fchmod";
    if (::fsync(fd) != 0)
        return "fsync";
    return nullptr;
}

}  // namespace tovactl

#endif
