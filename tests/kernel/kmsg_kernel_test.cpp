// kmsg_kernel_test.cpp: a real kernel I/O error, found in /dev/kmsg by the reader, parser and
// recogniser; a forged one written to /dev/kmsg from here is not taken.
//
// The failing disk is a loop device over a file of a FUSE file system (failing_fuse) whose reads
// fail with EIO past its middle.  Direct reads of the loop device past there reach the file
// system each time, fail, and the block layer logs "I/O error, dev loopN, ...".  The loop device,
// the mount and the file system's process are undone on every path; should this process die
// anyway, the file system gets SIGTERM (and unmounts) and the loop device clears itself on its
// last close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "tovad_kmsg.h"
#include "tovad_kmsg_device.h"

namespace
{

using namespace tovad;
using namespace std::chrono_literals;

constexpr off_t kSize = 8 << 20;
constexpr off_t kFailFrom = 4 << 20;

// Runs `undo` when it goes out of scope, unless released.
template <typename F>
class ScopeExit
{
   public:
    explicit ScopeExit(F undo) : undo_(std::move(undo)) {}
    ~ScopeExit() { undo_(); }
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;

   private:
    F undo_;
};

// Waits for a condition another process brings about; false when it never came.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct Found {
    bool real = false;   // a block error of our loop device, taken
    bool forged = false; // our forged record, seen and not taken
};

// Reads what the kernel logged since `reader` last drained.
void scan(KmsgReader &reader, const std::string &loop, const std::string &forged, Found &found)
{
    KmsgRecord r;
    int error = 0;
    KmsgReader::Step step;
    while ((step = reader.next(r, error)) == KmsgReader::Step::record) {
        BlockError e;
        bool taken = kmsg_block_error(r, e);
        if (r.text == forged) {
            found.forged = true;
            EXPECT_FALSE(taken) << "a line written from userspace was taken as the kernel's";
            EXPECT_NE(r.facility, 0u);
            BlockError parsed;
            EXPECT_TRUE(kmsg_block_error_text(r.text, parsed)) << "the forgery is well formed";
        } else if (taken && e.device == loop) {
            found.real = true;
            EXPECT_EQ(e.kind, BlockErrorKind::io);
            EXPECT_EQ(e.op, "READ");
            EXPECT_GE(e.sector, static_cast<uint64_t>(kFailFrom / 512));
            EXPECT_LT(e.sector, static_cast<uint64_t>(kSize / 512));
        }
    }
    ASSERT_EQ(step, KmsgReader::Step::drained) << strerror(error);
}

TEST(KmsgKernel, LoopDeviceReadErrorIsFoundAndForgedLineIsNot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: mounts a FUSE file system and attaches a loop device";
    for (const char *dev : {"/dev/fuse", "/dev/loop-control", "/dev/kmsg"})
        if (access(dev, F_OK) != 0)
            GTEST_SKIP() << dev << " is missing on this machine";
    std::string why;
    tova::unique_fd log = kmsg_open(why);
    if (!log)
        GTEST_SKIP() << why;
    // Only what the kernel logs from now on: drain what it holds.
    KmsgReader reader(std::move(log), std::nullopt);
    Found found;
    scan(reader, "", "", found);

    char dir[] = "/tmp/kmsg_kernel.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string mnt = dir, file = mnt + "/disk";
    ScopeExit remove_dir([&] { rmdir(dir); });

    pid_t fs = fork();
    ASSERT_GE(fs, 0);
    if (fs == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execl(FAILING_FUSE_PATH, FAILING_FUSE_PATH, mnt.c_str(), std::to_string(kSize).c_str(),
              std::to_string(kFailFrom).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ScopeExit stop_fs([&] {
        kill(fs, SIGTERM);
        if (!eventually([&] { return waitpid(fs, nullptr, WNOHANG) == fs; }, 5s)) {
            kill(fs, SIGKILL);
            waitpid(fs, nullptr, 0);
        }
        umount2(mnt.c_str(), MNT_DETACH);  // in case it died without unmounting
    });
    struct stat st {};
    ASSERT_TRUE(eventually([&] { return stat(file.c_str(), &st) == 0 && st.st_size == kSize; }))
        << "the FUSE file system did not come up at " << mnt;

    tova::unique_fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(control) << strerror(errno);
    int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0)
        GTEST_SKIP() << "no free loop device: " << strerror(errno);
    const std::string name = "loop" + std::to_string(number), node = "/dev/" + name;
    tova::unique_fd loop(open(node.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(loop) << node << ": " << strerror(errno);
    tova::unique_fd backing(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(backing) << file << ": " << strerror(errno);
    // Direct I/O on the backing file: each read of the loop device reaches the file system.
    struct loop_config config {};
    config.fd = static_cast<__u32>(backing.get());
    config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_DIRECT_IO | LO_FLAGS_AUTOCLEAR;
    if (ioctl(loop.get(), LOOP_CONFIGURE, &config) != 0)
        GTEST_SKIP() << "LOOP_CONFIGURE on " << node << ": " << strerror(errno);
    ScopeExit detach([&] { ioctl(loop.get(), LOOP_CLR_FD, 0); });
    backing.reset();

    tova::unique_fd disk(open(node.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    ASSERT_TRUE(disk) << node << ": " << strerror(errno);
    std::unique_ptr<void, decltype(&free)> buffer(aligned_alloc(4096, 4096), &free);
    ASSERT_EQ(pread(disk.get(), buffer.get(), 4096, 0), 4096) << strerror(errno);

    const std::string forged =
        "I/O error, dev " + name + ", sector 8 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 0";
    {
        tova::unique_fd kmsg(open("/dev/kmsg", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(kmsg) << strerror(errno);
        std::string line = "<3>" + forged + "\n";
        ASSERT_EQ(write(kmsg.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The block layer's messages are rate-limited (ten in five seconds): read again, slowly,
    // until one of ours gets through.
    const off_t at = kFailFrom + 512 * 1024;
    for (int attempt = 0; attempt < 12 && !(found.real && found.forged); attempt++) {
        if (attempt > 0)
            std::this_thread::sleep_for(1s);
        errno = 0;
        EXPECT_EQ(pread(disk.get(), buffer.get(), 4096, at), -1);
        EXPECT_EQ(errno, EIO);
        scan(reader, name, forged, found);
    }
    EXPECT_TRUE(found.real) << "no I/O error of " << name << " in the kernel's log";
    EXPECT_TRUE(found.forged) << "the forged line never showed in the kernel's log";

    // A loop device has no bus, serial, wwn or device-mapper uuid: it is found without a devid.
    KmsgDeviceResolver resolver;
    KmsgDevice device;
    std::string error;
    ASSERT_EQ(resolver.resolve(name, device, error), KmsgResolve::found) << error;
    EXPECT_EQ(device.disk, name);
    EXPECT_FALSE(device.partition);
    EXPECT_EQ(device.devid, "");
    EXPECT_EQ(device.disk_devid, "");
}

}  // namespace
