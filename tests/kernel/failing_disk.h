// failing_disk.h: a block device that fails for real: a loop device over the file of a FUSE file
// system (failing_fuse) whose reads fail with EIO past the file's middle.  Direct reads of the
// loop device past there reach the file system each time, fail, and the block layer logs
// "I/O error, dev loopN, ...".  Everything is undone by the destructor; should the process die
// anyway, the file system gets SIGTERM (and unmounts) and the loop device clears itself on its
// last close.
#ifndef TOVA_TESTS_FAILING_DISK_H
#define TOVA_TESTS_FAILING_DISK_H

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "program_run.h"
#include "tova_fd.h"

namespace tova_test
{

class FailingDisk
{
   public:
    static constexpr off_t kSize = 8 << 20;
    static constexpr off_t kFailFrom = 4 << 20;

    // Why this machine cannot make one, or "" when it can.
    static std::string missing()
    {
        if (::geteuid() != 0)
            return "needs root: mounts a FUSE file system and attaches a loop device";
        for (const char *dev : {"/dev/fuse", "/dev/loop-control", "/dev/kmsg"})
            if (::access(dev, F_OK) != 0)
                return std::string(dev) + " is missing on this machine";
        return "";
    }

    FailingDisk() = default;
    FailingDisk(const FailingDisk &) = delete;
    FailingDisk &operator=(const FailingDisk &) = delete;
    ~FailingDisk() { undo(); }

    // Mounts the file system and attaches the loop device; "" on success, else what failed
    // (a reason to skip when the machine has no free loop device or no LOOP_CONFIGURE).
    std::string start(const char *fuse_program)
    {
        char templ[] = "/tmp/tova-failing-disk.XXXXXX";
        if (::mkdtemp(templ) == nullptr)
            return std::string("mkdtemp: ") + std::strerror(errno);
        mnt_ = templ;
        fs_ = ::fork();
        if (fs_ < 0)
            return std::string("fork: ") + std::strerror(errno);
        if (fs_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execl(fuse_program, fuse_program, mnt_.c_str(), std::to_string(kSize).c_str(),
                    std::to_string(kFailFrom).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        std::string file = mnt_ + "/disk";
        struct stat st {};
        if (!wait_until([&] { return ::stat(file.c_str(), &st) == 0 && st.st_size == kSize; }))
            return "the FUSE file system did not come up at " + mnt_;
        tova::unique_fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (!control)
            return std::string("/dev/loop-control: ") + std::strerror(errno);
        int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0)
            return std::string("no free loop device: ") + std::strerror(errno);
        name_ = "loop" + std::to_string(number);
        node_ = "/dev/" + name_;
        loop_.reset(::open(node_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!loop_)
            return node_ + ": " + std::strerror(errno);
        tova::unique_fd backing(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!backing)
            return file + ": " + std::strerror(errno);
        // Direct I/O on the backing file: each read of the loop device reaches the file system.
        struct loop_config config {};
        config.fd = static_cast<__u32>(backing.get());
        config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_DIRECT_IO | LO_FLAGS_AUTOCLEAR;
        if (::ioctl(loop_.get(), LOOP_CONFIGURE, &config) != 0) {
            std::string why = "LOOP_CONFIGURE on " + node_ + ": " + std::strerror(errno);
            loop_.reset();
            return why;
        }
        attached_ = true;
        disk_.reset(::open(node_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
        if (!disk_)
            return node_ + ": " + std::strerror(errno);
        return "";
    }

    const std::string &name() const { return name_; }  // "loopN"
    const std::string &node() const { return node_; }  // "/dev/loopN"

    // One direct read of a good block: true when it succeeded.
    bool read_good() { return read_at(0) == 0; }
    // One direct read past the failing offset: the errno it failed with (EIO), 0 if it did not.
    int read_bad() { return read_at(kFailFrom + 512 * 1024); }

   private:
    int read_at(off_t at)
    {
        std::unique_ptr<void, decltype(&std::free)> buffer(std::aligned_alloc(4096, 4096),
                                                           &std::free);
        errno = 0;
        ssize_t n = ::pread(disk_.get(), buffer.get(), 4096, at);
        return n == 4096 ? 0 : (errno != 0 ? errno : EIO);
    }

    void undo()
    {
        disk_.reset();
        if (attached_)
            ::ioctl(loop_.get(), LOOP_CLR_FD, 0);
        loop_.reset();
        if (fs_ > 0) {
            ::kill(fs_, SIGTERM);
            if (!wait_until([&] { return ::waitpid(fs_, nullptr, WNOHANG) == fs_; },
                            std::chrono::seconds(5))) {
                ::kill(fs_, SIGKILL);
                ::waitpid(fs_, nullptr, 0);
            }
        }
        if (!mnt_.empty()) {
            ::umount2(mnt_.c_str(), MNT_DETACH);  // in case it died without unmounting
            ::rmdir(mnt_.c_str());
        }
    }

    std::string mnt_, name_, node_;
    pid_t fs_ = -1;
    tova::unique_fd loop_, disk_;
    bool attached_ = false;
};

}  // namespace tova_test

#endif
