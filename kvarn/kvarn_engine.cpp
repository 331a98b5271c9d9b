// kvarn's I/O engine: creates, writes, reads back, verifies and removes the regions of one run.
//
// Threads: run_one runs the create and remove phases, and the cache invalidation before a
// read, on the caller's thread; for the write and read phases run_phase starts one
// std::jthread per configured thread, waits until every worker has set up its buffers,
// releases them all and joins them. The phase's time runs from the first worker's release to
// the last worker's return, each stamped by the worker itself.
// Each worker owns its buffers, its random stream, its counters and its latency histogram;
// what the workers share is the failure record (its mutex is held only to record and print
// the first failure), the stop flag that ends the other workers after a failure, and the
// progress counters (atomics, read by the progress thread).
#include "kvarn_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kvarn_data.h"
#include "tova_fd.h"

namespace kvarn
{
namespace
{

// Mixes all 64 bits, so neighbouring inputs such as a counter or a region index give unrelated
// outputs; it derives region seeds, size noise and the per-thread random streams.
constexpr uint64_t mix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Deterministic per (run, thread, phase), so that a later read-only pass sees the same
// region sizes the writing run chose.
struct random_stream {
    uint64_t state;
    // Counter-based: the n-th value depends only on the starting state and n, so a stream is
    // rebuilt exactly from its seed.
    uint64_t next() { return mix64(state++); }
    // A value in [0, limit], both ends included; a limit of 0 gives 0 without advancing the state.
    uint64_t up_to(uint64_t limit) { return limit ? next() % (limit + 1) : 0; }
};

using tova::unique_fd;

// Monotonic, so phase times are unaffected by changes to the wall clock; every time stamp in this
// file comes from here.
timespec now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

// Splits a nanosecond count: 3500000000 becomes 3 s and 500000000 ns.
run_time_t to_run_time(int64_t ns)
{
    return {static_cast<uint32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000)};
}

int64_t ns_of(const timespec &ts)
{
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint64_t ns_since(const timespec &start)
{
    return static_cast<uint64_t>(ns_of(now()) - ns_of(start));
}

// Times the scope it lives in: the start is taken at construction, and start, stop and elapsed are
// written into the given record when the scope ends, however it ends.
class phase_clock
{
   public:
    explicit phase_clock(run_timing_t &t) : t_(t), start_(now()) {}
    phase_clock(const phase_clock &) = delete;
    phase_clock &operator=(const phase_clock &) = delete;
    ~phase_clock()
    {
        const timespec stop = now();
        t_.start = to_run_time(ns_of(start_));
        t_.stop = to_run_time(ns_of(stop));
        t_.elapsed = to_run_time(ns_of(stop) - ns_of(start_));
    }

   private:
    run_timing_t &t_;
    timespec start_;
};

struct region {
    std::string path;
    uint64_t seed;
    uint64_t size;
};

// A byte range [begin, end) of one region, in file offsets, worked by one thread.
struct extent {
    // Index into run_state::regions.
    size_t region;
    uint64_t begin;
    uint64_t end;
};

struct totals {
    uint64_t bytes = 0;
    uint64_t chunks = 0;
};

// Shared by all threads of one run: regions and work are filled by plan before any thread starts
// and only read afterwards, stop and the progress fields are atomics, and rc is changed only under
// failure_lock.
struct run_state {
    const run_config &cfg;
    std::vector<region> regions;
    std::vector<std::vector<extent>> work;  // one list per thread
    uint64_t bytes_per_pass = 0;

    std::atomic<bool> stop{false};
    std::mutex failure_lock;
    int rc = 0;

    std::atomic<const char *> phase{"starting"};
    std::atomic<uint64_t> phase_done{0};
    std::atomic<uint64_t> phase_total{0};

    explicit run_state(const run_config &c) : cfg(c) {}

    bool direct() const { return cfg.flags & KVARN_FLAG_DIRECT; }

    // Only the first failure's code and message are kept and printed; every call raises stop, so
    // the other workers end at their next check.
    void fail(int code, const std::string &message)
    {
        std::lock_guard lock(failure_lock);
        if (rc == 0) {
            rc = code;
            std::fprintf(stderr, "Error: run %u: %s\n", cfg.id, message.c_str());
        }
        stop.store(true, std::memory_order_relaxed);
    }

    void fail_io(int code, const char *op, const std::string &path, uint64_t off,
                 const char *why = nullptr)
    {
        fail(code, std::string(op) + " '" + path + "' at offset " + std::to_string(off) + ": " +
                       (why ? why : std::strerror(code)));
    }

    // Example: chunk_size 4096, chunk_noise 1000 and O_DIRECT with block_size 512: a draw of 900
    // gives 4996, cut down to 4608, a whole number of blocks.
    uint64_t chunk_len(random_stream &rnd) const
    {
        uint64_t len = cfg.chunk_size + rnd.up_to(cfg.chunk_noise);
        if (direct())
            len -= len % cfg.block_size;
        return len;
    }

    void pause(random_stream &rnd) const
    {
        if (cfg.thread_delay)
            std::this_thread::sleep_for(std::chrono::microseconds(rnd.up_to(cfg.thread_delay)));
    }

    // The longest chunk chunk_len can return, the size every per-thread buffer is made for.
    uint64_t max_chunk() const { return cfg.chunk_size + cfg.chunk_noise; }

    random_stream stream_for(uint32_t thread, uint64_t phase_no) const
    {
        // The thread index is shifted 8 bits before the phase number (1 for writing, 2 for
        // reading) is mixed in, so the two phases of one thread draw different streams.
        return {mix64(mix64(cfg.id) ^ (uint64_t{thread} << 8) ^ phase_no)};
    }
};

// Writes each of this thread's extents chunk by chunk from the pattern, so a reader can recompute
// any byte from the region's seed and its offset alone.
void write_worker(run_state &st, uint32_t thread, totals &out, latency_histogram &latency,
                  phase_gate &gate)
{
    pattern_source src;
    const bool have_buffer = src.init(st.max_chunk());
    // Called even when allocation failed: run_phase waits until every started worker has passed
    // this point, and one that returned before it would leave that wait unfinished.
    gate.ready();
    if (!have_buffer) {
        st.fail(ENOMEM, "thread " + std::to_string(thread) + ": cannot allocate a buffer of " +
                            std::to_string(st.max_chunk()) + " bytes");
        return;
    }
    random_stream rnd = st.stream_for(thread, 1);
    const int oflags = O_WRONLY | O_CLOEXEC | (st.direct() ? O_DIRECT : 0);

    for (const extent &e : st.work[thread]) {
        if (st.stop.load(std::memory_order_relaxed))
            return;
        const region &reg = st.regions[e.region];
        // One descriptor per extent: in the shared-file layout several threads write one file at
        // once, each through its own descriptor.
        unique_fd fd(::open(reg.path.c_str(), oflags));
        if (fd.get() < 0) {
            st.fail_io(errno, "open", reg.path, e.begin);
            return;
        }
        for (uint64_t off = e.begin; off < e.end;) {
            if (st.stop.load(std::memory_order_relaxed))
                return;
            // The last chunk of an extent is clipped to the extent's end.
            const uint64_t len = std::min(st.chunk_len(rnd), e.end - off);
            const unsigned char *data = src.bytes_of(reg.seed, off, len);
            uint64_t done;
            const timespec issued = now();
            const int rc = write_all(fd.get(), data, len, off, done);
            latency.record(ns_since(issued));
            // The latency of a failed chunk has already been recorded; the failure then ends this
            // thread only, and stop ends the others.
            if (rc != 0) {
                st.fail_io(rc, "write", reg.path, off + done);
                return;
            }
            out.bytes += len;
            out.chunks++;
            st.phase_done.fetch_add(len, std::memory_order_relaxed);
            off += len;
            st.pause(rnd);
        }
        // With fsync set, each extent's data is forced to storage before the next extent, and that
        // cost falls within the write phase's time.
        if (st.cfg.fsync && ::fsync(fd.get()) != 0) {
            st.fail_io(errno, "fsync", reg.path, e.end);
            return;
        }
        // A deferred write error (NFS, quota) shows up only here.
        if (::close(fd.release()) != 0) {
            st.fail_io(errno, "close", reg.path, e.end);
            return;
        }
    }
}

// Finds the first differing byte so the exact file offset can be reported; it is called only after
// memcmp saw a difference, so i stays below len.
void report_mismatch(run_state &st, const region &reg, uint64_t off, const unsigned char *got,
                     const unsigned char *want, uint64_t len)
{
    uint64_t i = 0;
    while (i < len && got[i] == want[i])
        i++;
    char why[96];
    std::snprintf(why, sizeof why,
                  "data differs from what was written (expected 0x%02x, read 0x%02x)", want[i],
                  got[i]);
    st.fail_io(EBADMSG, "verify", reg.path, off + i, why);
}

// Chunk lengths come from a stream other than the writer's, so read chunks need not line up with
// written ones; verification still holds because bytes_of yields the expected bytes of any range.
void read_worker(run_state &st, uint32_t thread, totals &out, latency_histogram &latency,
                 phase_gate &gate)
{
    const bool verify = st.cfg.flags & KVARN_FLAG_VERIFY;
    buffer data = alloc_buffer(st.max_chunk());
    pattern_source src;
    // Without verification only the read buffer is needed; with it a pattern source as well.
    const bool have_buffers = data && (!verify || src.init(st.max_chunk()));
    if (data)
        std::memset(data.get(), 0, st.max_chunk());  // fault it in before the clock starts
    // Reached whether or not the buffers exist, for the same reason as in write_worker.
    gate.ready();
    if (!have_buffers) {
        st.fail(ENOMEM, "thread " + std::to_string(thread) + ": cannot allocate a buffer of " +
                            std::to_string(st.max_chunk()) + " bytes");
        return;
    }
    random_stream rnd = st.stream_for(thread, 2);
    const int oflags = O_RDONLY | O_CLOEXEC | (st.direct() ? O_DIRECT : 0);

    for (const extent &e : st.work[thread]) {
        if (st.stop.load(std::memory_order_relaxed))
            return;
        const region &reg = st.regions[e.region];
        unique_fd fd(::open(reg.path.c_str(), oflags));
        if (fd.get() < 0) {
            st.fail_io(errno, "open", reg.path, e.begin);
            return;
        }
        // Only a hint for a larger read-ahead window; a refusal changes nothing.
        (void)::posix_fadvise(fd.get(), static_cast<off_t>(e.begin),
                              static_cast<off_t>(e.end - e.begin), POSIX_FADV_SEQUENTIAL);
        for (uint64_t off = e.begin; off < e.end;) {
            if (st.stop.load(std::memory_order_relaxed))
                return;
            const uint64_t len = std::min(st.chunk_len(rnd), e.end - off);
            uint64_t done;
            bool eof;
            const timespec issued = now();
            // Every chunk is read into the same buffer, from its start.
            const int rc = read_all(fd.get(), data.get(), len, off, done, eof);
            latency.record(ns_since(issued));
            if (rc != 0) {
                st.fail_io(rc, "read", reg.path, off + done,
                           eof ? "the file ends before the region does" : nullptr);
                return;
            }
            if (verify) {
                const unsigned char *want = src.bytes_of(reg.seed, off, len);
                if (std::memcmp(data.get(), want, len) != 0) {
                    report_mismatch(st, reg, off, data.get(), want, len);
                    return;
                }
            }
            out.bytes += len;
            out.chunks++;
            st.phase_done.fetch_add(len, std::memory_order_relaxed);
            off += len;
            st.pause(rnd);
        }
    }
}

// Fixes every region and each thread's extents before any thread starts; with KVARN_FLAG_FPP each
// thread gets a set of region_count files of its own, named by set number, otherwise one set named
// with "s" is shared and striped among all threads.
void plan(run_state &st)
{
    const run_config &cfg = st.cfg;
    const bool fpp = cfg.flags & KVARN_FLAG_FPP;
    const uint64_t unit = st.direct() ? cfg.block_size : 1;
    const uint64_t sets = fpp ? cfg.thread_count : 1;

    st.regions.reserve(sets * cfg.region_count);
    for (uint64_t set = 0; set < sets; set++) {
        for (uint64_t r = 0; r < cfg.region_count; r++) {
            const uint64_t index = set * cfg.region_count + r;
            region reg;
            reg.path = cfg.dir + "/" + cfg.name + "." + std::to_string(cfg.id) + "." +
                       (fpp ? std::to_string(set) : std::string("s")) + "." + std::to_string(r);
            // The seed depends only on the run id and the region's index, so a later pass with the
            // same id and layout recomputes it.
            reg.seed = mix64(mix64(cfg.id) ^ (index + 1));
            reg.size = cfg.region_size;
            if (cfg.region_noise)
                reg.size += mix64(reg.seed ^ 0x5eed) % (uint64_t{cfg.region_noise} + 1);
            reg.size -= reg.size % unit;
            st.regions.push_back(std::move(reg));
        }
    }

    st.work.resize(cfg.thread_count);
    for (uint32_t t = 0; t < cfg.thread_count; t++) {
        for (uint64_t r = 0; r < cfg.region_count; r++) {
            if (fpp) {
                // Same index as set * region_count + r above, so thread t works only on its own
                // set's files, each whole, from cfg.offset.
                const size_t index = t * cfg.region_count + r;
                st.work[t].push_back({index, cfg.offset, cfg.offset + st.regions[index].size});
                continue;
            }
            // Shared files: each thread takes one contiguous stripe of every region.
            const uint64_t size = st.regions[r].size;
            // The 128-bit product keeps size * k from overflowing, and each cut is rounded down to
            // unit; size 1000, 3 threads and unit 1 give cuts 0, 333, 666 and 1000.
            auto stripe = [&](uint32_t k) -> uint64_t {
                if (k == cfg.thread_count)
                    return size;
                const auto cut = static_cast<unsigned __int128>(size) * k / cfg.thread_count;
                return static_cast<uint64_t>(cut) - static_cast<uint64_t>(cut) % unit;
            };
            const uint64_t begin = stripe(t), end = stripe(t + 1);
            // Rounding can empty a stripe: size 1024, 3 threads and unit 512 give cuts 0, 0, 512,
            // 1024, so thread 0 gets no extent of that region.
            if (begin < end)
                st.work[t].push_back({r, cfg.offset + begin, cfg.offset + end});
        }
    }
    for (const region &reg : st.regions)
        st.bytes_per_pass += reg.size;
}

// Thread start-up and buffer set-up are not I/O: run_phase times only what follows.
template <typename Worker>
void run_threads(run_state &st, Worker worker, const char *phase_name, run_timing_t &timing,
                 uint64_t &bytes, uint64_t &chunks, latency_summary &latency)
{
    // Reset before the workers start, so the progress line shows this phase from zero.
    st.phase_done.store(0);
    st.phase_total.store(st.bytes_per_pass);
    st.phase.store(phase_name);

    const uint32_t count = st.cfg.thread_count;
    std::vector<totals> sums(count);
    std::vector<latency_histogram> histograms;
    // A failed allocation here fails the run with ENOMEM instead of letting the exception escape.
    try {
        histograms.resize(count);
    } catch (const std::bad_alloc &) {
        st.fail(ENOMEM,
                "cannot allocate the latency histograms of " + std::to_string(count) + " threads");
        return;
    }
    // Each worker writes only its own sums[t] and histograms[t], so no lock is needed; they are
    // read only after run_phase has joined every thread.
    run_phase(
        count, [&](uint32_t t, phase_gate &gate) { worker(st, t, sums[t], histograms[t], gate); },
        [&](uint32_t t, const std::system_error &e) {
            st.fail(e.code().value(),
                    "cannot start thread " + std::to_string(t) + ": " + e.code().message());
        },
        timing);
    latency_histogram all;
    for (uint32_t t = 0; t < count; t++) {
        bytes += sums[t].bytes;
        chunks += sums[t].chunks;
        all.merge(histograms[t]);
    }
    latency = summarize(all);
}

// Dirty pages are written first, or they would stay cached; a write error that surfaces
// here belongs to the write phase and fails the run. A file that cannot be opened is left
// for the read phase to report.
void invalidate_regions(run_state &st)
{
    st.phase.store("flushing");
    for (const region &reg : st.regions) {
        unique_fd fd(::open(reg.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0)
            continue;
        // EINVAL means the file does not support synchronization; that case is passed over and
        // only the cache drop is tried.
        if (::fdatasync(fd.get()) != 0 && errno != EINVAL) {
            st.fail_io(errno, "flush", reg.path, 0);
            return;
        }
        // Only advice: the kernel keeps what it cannot drop (tmpfs, mapped pages).
        (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
}

void create_regions(run_state &st)
{
    st.phase.store("creating");
    for (const region &reg : st.regions) {
        // O_TRUNC leaves every region empty before the write phase, whatever a file of that name
        // held before.
        int fd = ::open(reg.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            st.fail_io(errno, "create", reg.path, 0);
            return;
        }
        ::close(fd);
    }
}

void remove_regions(run_state &st)
{
    st.phase.store("removing");
    // Taken before the loop: a remove failure inside it must not excuse ENOENT for the regions
    // after it, only a failure from an earlier phase does.
    const bool failed_before = st.rc != 0;
    for (const region &reg : st.regions) {
        // After a failure some regions may never have been made; that is not a new failure.
        if (::unlink(reg.path.c_str()) != 0 && !(failed_before && errno == ENOENT))
            st.fail_io(errno, "remove", reg.path, 0);
    }
}

// Runs on its own thread: after a first second, so short runs print nothing, it rewrites one
// stderr line four times a second until run_one's jthread requests stop, then clears the line if
// it drew one.
void show_progress(std::stop_token token, const run_state &st)
{
    // Local and never notified: they serve only as a sleep that a stop request cuts short.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto never = [] { return false; };

    cv.wait_for(lock, token, std::chrono::seconds(1), never);
    bool shown = false;
    while (!token.stop_requested()) {
        const uint64_t total = st.phase_total.load(std::memory_order_relaxed);
        const uint64_t done = st.phase_done.load(std::memory_order_relaxed);
        // done is capped at total, so the display never passes 100%, and a total of 0 shows 0; 300
        // done of 1200 shows 25%.
        const unsigned pct =
            total ? static_cast<unsigned>(std::min<uint64_t>(done, total) * 100 / total) : 0;
        std::fprintf(stderr, "\rkvarn: run %u: %s %3u%%", st.cfg.id, st.phase.load(), pct);
        std::fflush(stderr);
        shown = true;
        cv.wait_for(lock, token, std::chrono::milliseconds(250), never);
    }
    if (shown)
        std::fprintf(stderr, "\r\033[K");
}

}  // namespace

latency_summary summarize(const latency_histogram &h)
{
    latency_summary s;
    s.count = h.count();
    s.mean = h.mean();
    // The argument is scaled 1000 per percent: 50000 is the median, 99900 is 99.9%.
    s.p50 = h.percentile(50000);
    s.p99 = h.percentile(99000);
    s.p999 = h.percentile(99900);
    s.max = h.max();
    return s;
}

// One thread's memory for either phase: a writer needs one pattern source, a reader a data buffer
// plus a pattern source when verifying; the larger of the two, plus one histogram.
uint64_t buffer_bytes_per_thread(const run_config &cfg)
{
    const uint64_t chunk = cfg.chunk_size + cfg.chunk_noise;
    const uint64_t writing = pattern_source_size(chunk);
    const uint64_t reading =
        buffer_size(chunk) + ((cfg.flags & KVARN_FLAG_VERIFY) ? pattern_source_size(chunk) : 0);
    return std::max(writing, reading) + sizeof(latency_histogram);
}

namespace
{

void store_min(std::atomic<int64_t> &a, int64_t v)
{
    // On failure compare_exchange_weak reloads cur, so the loop ends once v no longer improves on
    // cur or the exchange succeeds.
    int64_t cur = a.load(std::memory_order_relaxed);
    while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

void store_max(std::atomic<int64_t> &a, int64_t v)
{
    int64_t cur = a.load(std::memory_order_relaxed);
    while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

}  // namespace

// Each worker calls this once its buffers are ready; the last count-down lets run_phase release
// go_, and each released worker stamps its time so first_release_ ends as the earliest.
void phase_gate::ready()
{
    prepared_.count_down();
    go_.wait();
    store_min(first_release_, ns_of(now()));
}

void run_phase(uint32_t count, const std::function<void(uint32_t, phase_gate &)> &worker,
               const std::function<void(uint32_t, const std::system_error &)> &spawn_failed,
               run_timing_t &timing)
{
    phase_gate gate(count);
    {
        std::vector<std::jthread> threads;
        threads.reserve(count);
        for (uint32_t t = 0; t < count; t++) {
            try {
                // worker and gate are captured by reference; both outlive the threads, whose
                // jthreads are joined at the end of the inner scope.
                threads.emplace_back([&worker, &gate, t] {
                    worker(t, gate);
                    store_max(gate.last_return_, ns_of(now()));
                });
            } catch (const std::system_error &e) {
                spawn_failed(t, e);
                // Counts down for thread t and every later one that was never started, so the wait
                // below ends once the started workers are ready: with count 8 and thread 5
                // failing, 3 are counted here and 5 by ready.
                gate.prepared_.count_down(static_cast<std::ptrdiff_t>(count - t));
                break;
            }
        }
        // All workers are released together only after every one has set up its buffers.
        gate.prepared_.wait();
        gate.go_.count_down();
    }  // joined here: the stamps are final
    const int64_t start = gate.first_release_.load(), stop = gate.last_return_.load();
    if (stop < start) {  // no worker ran
        timing = run_timing_t{};
        return;
    }
    timing.start = to_run_time(start);
    timing.stop = to_run_time(stop);
    timing.elapsed = to_run_time(stop - start);
}

// Phases run in order: create, write, invalidate, read, remove; each before remove runs only while
// rc is 0, and remove runs even after a failure; the first failure's errno value, or 0, is
// returned.
int run_one(const run_config &cfg, run_stats_t &stats, run_latency *latency)
{
    stats = run_stats_t{};
    stats.id = cfg.id;
    stats.chunk_size = cfg.chunk_size;
    stats.thread_count = cfg.thread_count;
    stats.region_count = cfg.region_count;
    stats.region_size = cfg.region_size;
    stats.offset = cfg.offset;
    stats.region_noise = cfg.region_noise;
    stats.chunk_noise = cfg.chunk_noise;
    stats.thread_delay = cfg.thread_delay;
    stats.flags = cfg.flags;
    stats.block_size = cfg.block_size;

    run_state st(cfg);
    run_latency lat;
    {
        phase_clock total(stats.total_time);
        // Declared after total, so it is stopped and joined before total's clock stops.
        std::jthread progress;
        if (cfg.progress) {
            try {
                progress = std::jthread(show_progress, std::cref(st));
            } catch (const std::system_error &) {
                // Progress is a courtesy; the run goes on without it.
            }
        }

        plan(st);
        if (cfg.flags & KVARN_FLAG_WRITE) {
            {
                phase_clock c(stats.create_time);
                create_regions(st);
            }
            // The write phase needs every region to exist.
            if (st.rc == 0)
                run_threads(st, write_worker, "writing", stats.write_time, stats.write_bytes,
                            stats.write_chunks, lat.write);
        }
        if ((cfg.flags & KVARN_FLAG_READ) && st.rc == 0 && cfg.invalidate)
            invalidate_regions(st);
        if ((cfg.flags & KVARN_FLAG_READ) && st.rc == 0) {
            run_threads(st, read_worker, "reading", stats.read_time, stats.read_bytes,
                        stats.read_chunks, lat.read);
        }
        if (cfg.flags & KVARN_FLAG_CLEANUP) {
            phase_clock c(stats.remove_time);
            remove_regions(st);
        }
    }
    // The latency summaries are copied out only when the caller asked for them, after all phases.
    if (latency)
        *latency = lat;
    return st.rc;
}

}  // namespace kvarn
