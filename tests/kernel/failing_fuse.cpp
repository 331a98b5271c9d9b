// failing_fuse.cpp: a FUSE file system of one read-only file whose reads fail past an offset.
//
//   failing_fuse MOUNTPOINT SIZE FAIL_FROM
//
// The file is /disk, SIZE bytes long; a read that reaches any byte at or past FAIL_FROM fails
// with EIO, as a disk with bad sectors there would.  The program stays in the foreground,
// single-threaded, until it is unmounted or gets SIGTERM (libfuse then unmounts).
#define FUSE_USE_VERSION 35
#include <fuse3/fuse.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

constexpr const char *kFile = "/disk";
off_t g_size = 0;
off_t g_fail_from = 0;

bool parse(std::string_view text, off_t &out)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    *st = {};
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, kFile) == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = g_size;
        return 0;
    }
    return -ENOENT;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, kFile + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int fs_open(const char *path, struct fuse_file_info *fi)
{
    if (strcmp(path, kFile) != 0)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    return 0;
}

int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *)
{
    if (strcmp(path, kFile) != 0)
        return -ENOENT;
    if (offset >= g_size)
        return 0;
    size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(size), g_size - offset));
    if (n > 0 && offset + static_cast<off_t>(n) > g_fail_from)
        return -EIO;
    // Each 512-byte sector starts with its number, so a good read can be told from zeros.
    memset(buf, 0, n);
    for (off_t s = (offset + 511) / 512 * 512; s + 8 <= offset + static_cast<off_t>(n); s += 512) {
        uint64_t sector = static_cast<uint64_t>(s / 512);
        memcpy(buf + (s - offset), &sector, sizeof sector);
    }
    return static_cast<int>(n);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || !parse(argv[2], g_size) || !parse(argv[3], g_fail_from)) {
        fprintf(stderr, "usage: failing_fuse MOUNTPOINT SIZE FAIL_FROM\n");
        return 2;
    }
    struct fuse_operations ops = {};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    // Foreground, one thread; the mount is only for this test, so nothing else may reach it.
    char prog[] = "failing_fuse", fg[] = "-f", single[] = "-s", opt[] = "-o",
         opts[] = "fsname=tova-failing,subtype=tova";
    char *args[] = {prog, fg, single, opt, opts, argv[1], nullptr};
    return fuse_main(6, args, &ops, nullptr);
}
