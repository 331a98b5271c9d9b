// The kvarn program end to end: small real runs in temporary directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvarn_engine.h"

namespace fs = std::filesystem;

namespace
{

// Result of one child run; out and err are the child's whole stdout and stderr.
struct outcome {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Reads a whole file in binary; a missing file yields an empty string.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs kvarn; with `readonly_mount` the child first mounts a read-only tmpfs over that
// directory in a mount namespace of its own, and exits 77 when it may not.
outcome run_kvarn(const std::vector<std::string> &args, const std::string &readonly_mount = "")
{
    // Both files are named by this process's id, so run_kvarn calls are made one at a time.
    const fs::path out_file =
        fs::path(testing::TempDir()) / ("kvarn-out-" + std::to_string(getpid()));
    const fs::path err_file =
        fs::path(testing::TempDir()) / ("kvarn-err-" + std::to_string(getpid()));
    // The argv pointers point into bin and copy, which outlive the execv call.
    std::vector<char *> argv;
    std::string bin = KVARN_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // Flushing every stream before fork keeps the child from writing the parent's buffered output
    // a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // stdout and stderr are redirected in the child before exec; 126 means a file could not be
        // opened, 127 that exec failed.
        FILE *o = std::freopen(out_file.c_str(), "w", stdout);
        FILE *e = std::freopen(err_file.c_str(), "w", stderr);
        if (!o || !e)
            _exit(126);
        if (!readonly_mount.empty()) {
            // A new mount namespace, with / made recursively private so the tmpfs mount does not
            // propagate outside the child; any step failing exits 77, which the caller reads as
            // "skip".
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("kvarn-ro", readonly_mount.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
                _exit(77);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    outcome r;
    int wstatus = 0;
    // status stays -1 if waitpid fails or the child ends by a signal.
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    r.out = slurp(out_file);
    r.err = slurp(err_file);
    fs::remove(out_file);
    fs::remove(err_file);
    return r;
}

// Splits on one character; empty fields between separators are kept, but a trailing empty field is
// dropped, so "a\t" gives one part.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// One result line of the long raw table, by column.
struct row {
    std::string status;  // "PASS" or "FAIL: code"
    std::vector<std::string> cols;
    // Column 0 is "status name id"; stoull and at() throw on a missing or non-numeric column, as
    // in a FAIL row that stops early.
    uint64_t col(size_t i) const { return std::stoull(cols.at(i)); }
    uint64_t threads() const { return col(1); }
    uint64_t chunk_size() const { return col(4); }
    std::string flags() const { return cols.at(9); }
    uint64_t write_bytes() const { return col(16); }
    uint64_t write_chunks() const { return col(17); }
    uint64_t read_bytes() const { return col(19); }
    uint64_t read_chunks() const { return col(20); }
};

// The table's lines, up to the empty line before the latency summary.
std::vector<row> rows_of(const std::string &out)
{
    std::vector<row> rows;
    std::vector<std::string> lines = split(out.substr(0, out.find("\n\n")), '\n');
    for (size_t i = 2; i < lines.size(); i++) {
        row r;
        r.cols = split(lines[i], '\t');
        // The first ten characters are "PASS:     " or "FAIL: " followed by a three-place code and
        // a space.
        r.status = lines[i].substr(0, 10);
        rows.push_back(r);
    }
    return rows;
}

// Rounds up, e.g. 10000 bytes in 4096-byte chunks is 3 chunks.
uint64_t ceil_div(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

class KvarnTool : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        // Each test gets a fresh directory so that file counts see only that test's output.
        std::string tmpl = (fs::path(testing::TempDir()) / "kvarn-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> base(std::vector<std::string> more) const
    {
        // --verbose selects the long table that row indexes into.
        std::vector<std::string> a = {"--path", dir_.string(), "--verbose"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    size_t file_count() const
    {
        return static_cast<size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    uint64_t bytes_in_files() const
    {
        uint64_t total = 0;
        for (const auto &e : fs::directory_iterator(dir_))
            total += e.file_size();
        return total;
    }

    fs::path dir_;
};

TEST_F(KvarnTool, FilePerThreadCountsBytesAndChunks)
{
    const uint64_t threads = 2, regions = 3, size = 10000, chunk = 4096, offset = 512;
    // 2 threads x 3 regions x 10000 bytes = 60000 bytes each way, 3 chunks per region = 18 chunks,
    // and 6 files of 10512 bytes each because the offset is a leading gap.
    outcome r = run_kvarn(base({"--threadcount", "2", "--regioncount", "3", "--regionsize", "10000",
                                "--chunksize", "4k", "--offset", "512", "--verify"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<row> rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0].status, "PASS:     ");
    EXPECT_EQ(rows[0].write_bytes(), threads * regions * size);
    EXPECT_EQ(rows[0].read_bytes(), threads * regions * size);
    EXPECT_EQ(rows[0].write_chunks(), threads * regions * ceil_div(size, chunk));
    EXPECT_EQ(rows[0].read_chunks(), threads * regions * ceil_div(size, chunk));
    EXPECT_EQ(rows[0].flags(), "0x17");  // write, read, verify, file per thread
    EXPECT_EQ(file_count(), threads * regions);
    EXPECT_EQ(bytes_in_files(), threads * regions * (offset + size));
}

TEST_F(KvarnTool, SharedFilesAreSplitAmongThreads)
{
    const uint64_t threads = 3, regions = 2, size = 30000, chunk = 4096;
    // With shared files the 2 files of 30000 bytes are written once in total; each thread takes
    // 10000 bytes, or 3 chunks, giving 3 x 2 x 3 = 18 chunks.
    outcome r = run_kvarn(base({"--load", "ssf", "--threadcount", "3", "--regioncount", "2",
                                "--regionsize", "30000", "--chunksize", "4096", "--verify"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<row> rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].write_bytes(), regions * size);
    EXPECT_EQ(rows[0].read_bytes(), regions * size);
    EXPECT_EQ(rows[0].write_chunks(), threads * regions * ceil_div(size / threads, chunk));
    EXPECT_EQ(rows[0].flags(), "0x7");
    EXPECT_EQ(file_count(), regions);
    EXPECT_EQ(bytes_in_files(), regions * size);
}

TEST_F(KvarnTool, NoiseAndDelayKeepWritesAndReadsInStep)
{
    const uint64_t threads = 2, regions = 2, size = 20000, noise = 5000;
    // Region noise can add up to 5000 bytes per region and chunks range from 3000 to 5000 bytes,
    // which gives the bounds checked below.
    outcome r = run_kvarn(base({"--threadcount", "2", "--regioncount", "2", "--regionsize", "20000",
                                "--chunksize", "3000", "--regionnoise", "5000", "--chunknoise",
                                "2000", "--threaddelay", "50", "--verify"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<row> rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 1u);
    const uint64_t written = rows[0].write_bytes();
    // Bytes counted as written must equal the bytes on disk and the bytes read back.
    EXPECT_EQ(written, bytes_in_files());
    EXPECT_EQ(rows[0].read_bytes(), written);
    EXPECT_GE(written, threads * regions * size);
    EXPECT_LE(written, threads * regions * (size + noise));
    EXPECT_LE(rows[0].write_chunks(), threads * regions * ceil_div(size + noise, 3000));
    EXPECT_GE(rows[0].write_chunks(), threads * regions * ceil_div(size, 5000));
}

TEST_F(KvarnTool, GridRunsEveryCombinationAndCleansUp)
{
    outcome r =
        run_kvarn(base({"--threadcount_low", "1", "--threadcount_high", "4", "--threadcount_incr",
                        "2", "--chunksize", "4k,8k", "--regionsize", "16k", "--cleanup"}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<row> rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    const uint64_t want_threads[] = {1, 1, 3, 3};
    const uint64_t want_chunk[] = {4096, 8192, 4096, 8192};
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].threads(), want_threads[i]) << i;
        EXPECT_EQ(rows[i].chunk_size(), want_chunk[i]) << i;
        EXPECT_EQ(rows[i].write_bytes(), want_threads[i] * 16384) << i;
        EXPECT_EQ(rows[i].write_chunks(), want_threads[i] * 16384 / want_chunk[i]) << i;
        // 0x1b is write, read, cleanup and file per thread.
        EXPECT_EQ(rows[i].flags(), "0x1b") << i;
    }
    EXPECT_EQ(file_count(), 0u);
}

TEST_F(KvarnTool, VerifyCatchesCorruptedRegion)
{
    const std::vector<std::string> shape = {"--regioncount", "2",           "--regionsize",
                                            "64k",           "--chunksize", "8k"};
    // The first run only writes, leaving files for the read-only runs that follow.
    auto args = base(shape);
    outcome w = run_kvarn(args);
    ASSERT_EQ(w.status, 0) << w.err;

    args.push_back("--read-only");
    args.push_back("--verify");
    outcome clean = run_kvarn(args);
    ASSERT_EQ(clean.status, 0) << clean.err;
    // 0x16: read, verify and file per thread, with the write bit clear.
    EXPECT_EQ(rows_of(clean.out).at(0).flags(), "0x16");  // read, verify, no write

    const fs::path victim = dir_ / "kvarn.1.0.1";
    const long offset = 40000;
    {
        std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.is_open());
        f.seekg(offset);
        char c = static_cast<char>(f.get());
        f.seekp(offset);
        // Flipping one bit at byte 40000 of one region must make verification fail there.
        f.put(static_cast<char>(c ^ 0x40));
    }
    outcome bad = run_kvarn(args);
    EXPECT_EQ(bad.status, 1);
    std::vector<row> rows = rows_of(bad.out);
    ASSERT_EQ(rows.size(), 1u) << bad.out;
    char status[16];
    // A FAIL status with EBADMSG as its code; stderr must name the file and the offset.
    std::snprintf(status, sizeof status, "FAIL: %3d ", EBADMSG);
    EXPECT_EQ(rows[0].status, status);
    EXPECT_NE(bad.err.find(victim.string()), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("offset " + std::to_string(offset)), std::string::npos) << bad.err;

    // A region cut short is a read failure, not a silent short read.
    fs::resize_file(victim, 30000);
    outcome cut = run_kvarn(args);
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find(victim.string()), std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find("offset 30000"), std::string::npos) << cut.err;
}

TEST_F(KvarnTool, UnwritableTargetFailsTheRun)
{
    // A directory below a regular file cannot hold files, even for root.
    const fs::path file = dir_ / "plain";
    std::ofstream(file) << "x";
    const fs::path target = file / "sub";
    // No --verbose here, but only the status column is checked.
    outcome r = run_kvarn({"--path", target.string(), "--regionsize", "4k", "--chunksize", "4k"});
    EXPECT_EQ(r.status, 1);
    char status[16];
    std::snprintf(status, sizeof status, "FAIL: %3d ", ENOTDIR);
    ASSERT_EQ(rows_of(r.out).size(), 1u) << r.out;
    EXPECT_EQ(rows_of(r.out)[0].status, status);
    EXPECT_NE(r.err.find((target / "kvarn.1.0.0").string()), std::string::npos) << r.err;
    // The run fails with ENOTDIR, prints it in the status, and names the file it tried to create.
    EXPECT_NE(r.err.find(std::strerror(ENOTDIR)), std::string::npos) << r.err;
}

TEST_F(KvarnTool, ReadOnlyMountFailsTheRun)
{
    const fs::path target = dir_ / "ro";
    fs::create_directory(target);
    outcome r = run_kvarn({"--path", target.string(), "--regionsize", "4k", "--chunksize", "4k"},
                          target.string());
    // 77 comes from run_kvarn's mount step, not from kvarn.
    if (r.status == 77)
        GTEST_SKIP() << "cannot mount a read-only tmpfs in a private mount namespace here";
    EXPECT_EQ(r.status, 1);
    char status[16];
    std::snprintf(status, sizeof status, "FAIL: %3d ", EROFS);
    ASSERT_EQ(rows_of(r.out).size(), 1u) << r.out;
    EXPECT_EQ(rows_of(r.out)[0].status, status);
    EXPECT_NE(r.err.find(std::strerror(EROFS)), std::string::npos) << r.err;
}

TEST_F(KvarnTool, DirectIoRoundTrip)
{
    outcome r =
        run_kvarn(base({"--direct", "--threadcount", "2", "--regionsize", "256k", "--chunksize",
                        "64k", "--offset", "8k", "--regionnoise", "10000", "--verify"}));
    // When O_DIRECT is refused with EINVAL the test is skipped instead of failed.
    if (r.status == 1 && r.err.find(std::strerror(EINVAL)) != std::string::npos)
        GTEST_SKIP() << "the temporary directory's file system refuses O_DIRECT";
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<row> rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 1u);
    // 0x97 adds the direct bit 0x80 to write, read, verify and file per thread; even with region
    // noise the byte total is a multiple of 4096.
    EXPECT_EQ(rows[0].flags(), "0x97");
    EXPECT_EQ(rows[0].write_bytes() % 4096, 0u);
    EXPECT_EQ(rows[0].read_bytes(), rows[0].write_bytes());
}

struct refused_case {
    std::vector<std::string> args;
    std::string message;
};

TEST_F(KvarnTool, RefusesBadCommandLines)
{
    const std::string p = dir_.string();
    const refused_case cases[] = {
        {{"--path", p, "--threadcount", "2", "--threadcount_low", "1"},
         "Error: --threadcount can not be given with --threadcount_low, --threadcount_high or "
         "--threadcount_incr.\n"},
        {{"--path", p, "--chunksize_low", "4k", "--chunksize_high", "8k"},
         "Error: One or more values missing from --chunksize_low, --chunksize_high, "
         "--chunksize_incr.\n"},
        {{"--path", p, "--regionsize", "12q"}, "Error: Incorrect pattern for regionsize, '12q'\n"},
        {{"--path", p, "--offset_low", "x"}, "Error: Wrong pattern in offset, 'x'\n"},
        {{"--path", p, "--chunknoise", "1k"}, "Error: Incorrect pattern for chunknoise\n"},
        {{"--path", p, "--load", "fpp,bogus"}, "Invalid load: bogus\n"},
        {{"--path", p, "--threadcount", "0"}, "Error: --threadcount value 0 is out of range"},
        {{"--path", p, "--chunksize", "16777216t"}, "Error: --chunksize value"},
        {{"--path", p, "--threadcount_low", "4", "--threadcount_high", "2", "--threadcount_incr",
          "1"},
         "Error: --threadcount_low 4 is above --threadcount_high 2\n"},
        {{"--path", p, "--regionsize_low", "1", "--regionsize_high", "2", "--regionsize_incr", "0"},
         "Error: --regionsize_incr must be at least 1\n"},
        {{"--path", p, "--direct", "--chunksize", "1000"},
         "Error: with --direct, --chunksize 1000 must be a multiple of --blocksize 4096\n"},
        {{"--regionsize", "4k"}, "Error: --path DIR is required"},
        {{"--path", p, "--name", "a/b"}, "Error: --name 'a/b'"},
        // Negative values wrap into plausible sizes in the value parser: 1024 threads, 1 GiB.
        {{"--path", p, "--threadcount=-18014398509481983k"},
         "Error: --threadcount takes no negative values, '-18014398509481983k'\n"},
        {{"--path", p, "--regionsize", "4k,-17179869183g"},
         "Error: --regionsize takes no negative values, '4k,-17179869183g'\n"},
        {{"--path", p, "--offset_low", "0", "--offset_high", "-1", "--offset_incr", "1"},
         "Error: --offset_high takes no negative values, '-1'\n"},
        {{"--path", p, "--threadcount", "1024", "--chunksize", "1g", "--verify"},
         "bytes of buffers (1024 threads x "},
    };
    // Every refused line must exit 2, print nothing on stdout and print the message, matched as a
    // substring, on stderr; afterwards no file may exist.
    for (const refused_case &c : cases) {
        outcome r = run_kvarn(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos)
            << "wanted: " << c.message << "\ngot: " << r.err;
        EXPECT_EQ(r.out, "") << c.message;
    }
    EXPECT_EQ(file_count(), 0u);
}

TEST_F(KvarnTool, RefusesListsLongerThanTheRecordHolds)
{
    std::string list;
    for (int i = 1; i <= 32; i++)
        list += std::to_string(i) + (i < 32 ? "," : "");
    // 32 values exceed the 31 the record keeps, and the tool refuses them instead of dropping the
    // rest.
    outcome r = run_kvarn({"--path", dir_.string(), "--regioncount", list});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("takes at most 31 values"), std::string::npos) << r.err;
}

// Resident pages of [off, off + len) of a file, as mincore sees them.
size_t resident_pages(const fs::path &file, uint64_t off, uint64_t len)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The mapping starts at 0 because an mmap offset must be page aligned; pages before off are
    // mapped but not counted. Closing the descriptor keeps the mapping valid.
    void *map = ::mmap(nullptr, off + len, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return 0;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec((off + len + page - 1) / page);
    size_t n = 0;
    // Bit 0 of each mincore byte marks a resident page.
    if (::mincore(map, off + len, vec.data()) == 0)
        for (size_t i = off / page; i < vec.size(); i++)
            n += vec[i] & 1;
    ::munmap(map, off + len);
    return n;
}

// kvarn reads only the first 256 KiB of a 16 MiB file that is fully cached: the pages of its
// second half, beyond any read-ahead, are gone afterwards only if kvarn dropped the file's
// cache before its read phase.
TEST_F(KvarnTool, ReadPhaseStartsFromStorageUnlessToldToKeepTheCache)
{
    struct statfs sfs;
    ASSERT_EQ(statfs(dir_.c_str(), &sfs), 0);
    // tmpfs pages live only in memory, so dropping the cache would not empty them.
    if (sfs.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "the temporary directory is on tmpfs, whose pages cannot be dropped";
    const fs::path file = dir_ / "kvarn.1.0.0";
    // 16 MiB written in 4096-byte pages; the last 8 MiB is the tail whose pages are counted.
    const uint64_t size = 16 << 20, tail = 8 << 20;
    const std::string page(4096, 'x');
    for (bool invalidate : {false, true}) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            for (uint64_t i = 0; i < size / page.size(); i++)
                out << page;
        }
        (void)slurp(file);  // dirty and cached, all of it
        // Precondition: some of the tail must be cached, or the later zero would prove nothing.
        ASSERT_GT(resident_pages(file, size - tail, tail), 0u);
        std::vector<std::string> args = {"--path", dir_.string(), "--read-only", "--regionsize",
                                         "256k",   "--chunksize", "64k"};
        if (!invalidate)
            args.push_back("--no-invalidate");
        outcome r = run_kvarn(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t left = resident_pages(file, size - tail, tail);
        if (invalidate)
            EXPECT_EQ(left, 0u);
        else  // memory pressure may take a few, never most
            EXPECT_GT(left, tail / page.size() / 2);
    }
}

uint64_t ns_of(const run_time_t &t)
{
    // Combines seconds and nanoseconds into one nanosecond count.
    return uint64_t{t.sec} * 1000000000 + t.nsec;
}

// --json holds the table's numbers, the raw long table's times being "sec.nsec".
TEST_F(KvarnTool, JsonCarriesTheTableNumbers)
{
    const fs::path json_file = dir_ / "out.json";
    // Two thread counts give two runs; --fsync and the default invalidation must show up among the
    // JSON parameters.
    outcome r = run_kvarn(base({"--threadcount", "1,3", "--regionsize", "96k", "--chunksize", "16k",
                                "--fsync", "--json", json_file.string(), "--cleanup"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<row> rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    std::ifstream in(json_file);
    const nlohmann::json doc = nlohmann::json::parse(in);
    EXPECT_EQ(doc["parameters"]["threadcount"], nlohmann::json({1, 3}));
    EXPECT_EQ(doc["parameters"]["fsync"], true);
    EXPECT_EQ(doc["parameters"]["invalidate"], true);
    ASSERT_EQ(doc["runs"].size(), 2u);
    auto table_ns = [](const std::string &text) {
        const size_t dot = text.find('.');
        // Raw times have nine decimals, so the fraction is already in nanoseconds: "3.000000005"
        // is 3000000005.
        return std::stoull(text.substr(0, dot)) * 1000000000 + std::stoull(text.substr(dot + 1));
    };
    for (size_t i = 0; i < rows.size(); i++) {
        const nlohmann::json &run = doc["runs"][i];
        const row &t = rows[i];
        EXPECT_EQ(run["status"], "pass");
        EXPECT_EQ(run["threadcount"], t.threads());
        EXPECT_EQ(run["total_time_ns"], table_ns(t.cols.at(11)));
        EXPECT_EQ(run["remove_time_ns"], table_ns(t.cols.at(13)));
        const struct {
            const char *key;
            size_t time_col, bytes_col;
        } phases[] = {{"write", 14, 16}, {"read", 15, 19}};
        for (const auto &ph : phases) {
            const nlohmann::json &j = run[ph.key];
            EXPECT_EQ(j["time_ns"], table_ns(t.cols.at(ph.time_col))) << ph.key;
            EXPECT_EQ(j["bytes"], t.col(ph.bytes_col)) << ph.key;
            EXPECT_EQ(j["chunks"], t.col(ph.bytes_col + 1)) << ph.key;
            // The table prints four decimals, hence the 5e-5 tolerance.
            EXPECT_NEAR(j["bandwidth_bytes_per_sec"].get<double>(),
                        std::stod(t.cols.at(ph.bytes_col + 2)), 5e-5)
                << ph.key;
            // Every chunk operation is in the latency record.
            EXPECT_EQ(j["latency"]["count"], t.col(ph.bytes_col + 1)) << ph.key;
            EXPECT_LE(j["latency"]["p99_ns"], j["latency"]["max_ns"]) << ph.key;
        }
    }
    EXPECT_NE(r.out.find("\n\nlatency per chunk, microseconds\n"), std::string::npos) << r.out;
}

uint64_t mono_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
}

// Workers busy for a known time right after their release, more of them than cores: the
// phase's time must span every worker's work whatever order the scheduler runs them in.
TEST(PhaseClock, CoversEveryWorkerWhenThreadsOutnumberCores)
{
    // Four workers per core, so some workers must wait for a core.
    const uint32_t workers = 4 * std::max(1u, std::thread::hardware_concurrency());
    const uint64_t busy_ns = 10000000;
    for (int round = 0; round < 5; round++) {
        std::vector<uint64_t> first(workers), last(workers);
        run_timing_t timing{};
        kvarn::run_phase(
            workers,
            [&](uint32_t t, kvarn::phase_gate &gate) {
                // ready() comes before the first timestamp, so each worker's busy time starts
                // after its release.
                gate.ready();
                first[t] = mono_ns();
                while (mono_ns() - first[t] < busy_ns) {
                }
                last[t] = mono_ns();
            },
            [](uint32_t t, const std::system_error &e) { ADD_FAILURE() << t << e.what(); }, timing);
        // The phase must start no later than the first worker's start and stop no earlier than the
        // last worker's end, in each of five rounds.
        EXPECT_LE(ns_of(timing.start), *std::min_element(first.begin(), first.end())) << round;
        EXPECT_GE(ns_of(timing.stop), *std::max_element(last.begin(), last.end())) << round;
        EXPECT_GE(ns_of(timing.elapsed), busy_ns) << round;
    }
}

}  // namespace
