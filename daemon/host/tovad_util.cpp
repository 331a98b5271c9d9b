// tovad_util.cpp: the host's descriptor-level helpers (pid file, event socket, event memfd,
// checked directory walk).
#include "tovad_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>

namespace tovad {

void unique_fd::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

constexpr int kMaxLinks = 40;  // as the kernel's own bound on links in one lookup

// The components of `path`, in order, before those already in `parts`.
void push_parts(std::deque<std::string> &parts, std::string_view path)
{
    std::vector<std::string> found;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            found.emplace_back(part);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    parts.insert(parts.begin(), found.begin(), found.end());
}

std::string join(const std::string &where, const std::string &name)
{
    if (name == "..")
        return std::filesystem::path(where).parent_path().string();
    return where == "/" ? "/" + name : where + "/" + name;
}

// Creates the directory that will hold a run-time file, as /run/tova usually does not exist yet.
bool make_parent(const std::string &path, std::string &error)
{
    auto parent = std::filesystem::path(path).parent_path();
    if (parent.empty())
        return true;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        error = "cannot create directory " + parent.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = retry_eintr([&] { return ::write(fd, text.data(), text.size()); });
        if (n < 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string holder_of(int fd)
{
    char buffer[32] = {};
    ssize_t n = retry_eintr([&] { return ::pread(fd, buffer, sizeof buffer - 1, 0); });
    if (n <= 0)
        return "another process";
    unsigned long pid = 0;
    auto [end, ec] = std::from_chars(buffer, buffer + n, pid);
    if (ec != std::errc() || end == buffer)
        return "another process";
    return "process " + std::to_string(pid);
}

}  // namespace

unique_fd pidfile_acquire(const std::string &path, std::string &error)
{
    if (!make_parent(path, error))
        return {};
    // The file is unlinked by its owner at exit: a lock taken on an inode that
    // is no longer at `path` guards nothing, so check and try again.
    for (int attempt = 0; attempt < 8; attempt++) {
        unique_fd fd(retry_eintr(
            [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644); }));
        if (!fd) {
            error = "cannot open pid file " + path + ": " + errno_text(errno);
            return {};
        }
        if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
            if (errno == EWOULDBLOCK)
                error = "pid file " + path + " is locked by " + holder_of(fd.get()) +
                        ": a tovad is already running with it (stop it, or give another pid file "
                        "with -p)";
            else
                error = "cannot lock pid file " + path + ": " + errno_text(errno);
            return {};
        }
        struct stat by_fd {}, by_path {};
        if (::fstat(fd.get(), &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0 ||
            by_fd.st_ino != by_path.st_ino || by_fd.st_dev != by_path.st_dev)
            continue;
        std::string text = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), text)) {
            error = "cannot write pid file " + path + ": " + errno_text(errno);
            return {};
        }
        return fd;
    }
    error = "pid file " + path + " keeps being replaced while it is locked";
    return {};
}

unique_fd event_socket_open(const std::string &path, std::string &error)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "socket path '" + path + "' must hold 1 to " +
                std::to_string(sizeof addr.sun_path - 1) + " characters";
        return {};
    }
    std::memcpy(addr.sun_path, path.data(), path.size());

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket: remove it or give another socket with -s";
            return {};
        }
        unique_fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (probe && ::connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            error = "another daemon listens on " + path + ": stop it, or give another socket with -s";
            return {};
        }
        ::unlink(path.c_str());
    } else if (!make_parent(path, error)) {
        return {};
    }

    unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = "cannot create event socket: " + errno_text(errno);
        return {};
    }
    // The mask makes the socket owner-only from the moment it exists; the
    // chmod repeats it in case the file system ignored the mask.
    mode_t old_mask = ::umask(0177);
    int rc = ::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int bind_errno = errno;
    ::umask(old_mask);
    if (rc != 0) {
        error = "cannot bind event socket " + path + ": " + errno_text(bind_errno);
        return {};
    }
    if (::chmod(path.c_str(), 0600) != 0) {
        error = "cannot set mode 0600 on " + path + ": " + errno_text(errno);
        ::unlink(path.c_str());
        return {};
    }
    return fd;
}

unique_fd sealed_memfd(std::string_view name, std::string_view text, std::string &error)
{
    std::string cname(name);
    unique_fd fd(::memfd_create(cname.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        error = "memfd_create: " + errno_text(errno);
        return {};
    }
    if (!write_all(fd.get(), text)) {
        error = "write to memfd: " + errno_text(errno);
        return {};
    }
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = "sealing memfd: " + errno_text(errno);
        return {};
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        error = "lseek on memfd: " + errno_text(errno);
        return {};
    }
    return fd;
}

DirWalk walk_dir(const std::string &path, const WalkJudge &judge)
{
    DirWalk walk;
    std::deque<std::string> parts;
    push_parts(parts, path);
    unique_fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string where = "/";
    int links = 0;
    struct stat st {};
    for (;;) {
        if (!cur || ::fstat(cur.get(), &st) != 0) {
            walk.error = errno;
            return walk;
        }
        std::string why = judge(st, parts.empty());
        if (!why.empty()) {
            walk.refused = where + " is " + why;
            return walk;
        }
        if (parts.empty())
            break;
        std::string name = std::move(parts.front());
        parts.pop_front();
        unique_fd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next || ::fstat(next.get(), &st) != 0) {
            walk.error = errno;
            return walk;
        }
        if (S_ISLNK(st.st_mode)) {
            why = judge(st, false);
            if (!why.empty()) {
                walk.refused = join(where, name) + " is " + why;
                return walk;
            }
            std::array<char, PATH_MAX> target{};
            ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size() - 1);
            if (n < 0 || ++links > kMaxLinks) {
                walk.error = n < 0 ? errno : ELOOP;
                return walk;
            }
            std::string_view text(target.data(), static_cast<size_t>(n));
            push_parts(parts, text);
            if (text.starts_with('/')) {
                cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                where = "/";
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            walk.error = ENOTDIR;
            return walk;
        }
        where = join(where, name);
        cur = std::move(next);
    }
    walk.dir.reset(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!walk.dir)
        walk.error = errno;
    return walk;
}

std::string absolute_path(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return std::string(path);
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec)
        return std::string(path);
    return abs.lexically_normal().string();
}

}  // namespace tovad
