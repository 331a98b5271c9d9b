// fake_parix.cpp: counting parity library double; records what the driver asked and when.
#include "fake_parix.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>

namespace {

// Pairs a map handed to the driver with the index of its record in g_maps; rm_private points back
// here, so later calls on the map find that record.
struct fake_map {
    parix_map_t map{};
    size_t record = 0;
};

std::vector<std::string> g_accepted;
std::vector<std::string> g_impl_calls;
std::vector<fake_parix::map_record> g_maps;
// A deque, because emplace_back never moves existing elements, so the map pointers already
// returned stay valid.
std::deque<fake_map> g_map_store;
fake_parix::counters g_stats;
std::string g_current;
// Starts at 1 and is only advanced by the fake's entry points, so two reads with no library call
// between them give the same time.
hrtime_t g_now = 1;
// The one byte behind every buffer handed out, whatever size is asked; g_abd is reused too, so
// each abd_alloc overwrites the previous descriptor.
alignas(64) unsigned char g_one_byte;
abd_t g_abd;

void tick(hrtime_t ns)
{
    g_now += ns;
}

}  // namespace

namespace fake_parix {

void reset(std::vector<std::string> accepted)
{
    g_accepted = std::move(accepted);
    g_impl_calls.clear();
    g_maps.clear();
    g_map_store.clear();
    g_stats = {};
    g_current.clear();
    g_now = 1;
}

const std::vector<map_record> &maps()
{
    return g_maps;
}

const counters &stats()
{
    return g_stats;
}

const std::vector<std::string> &impl_calls()
{
    return g_impl_calls;
}

}  // namespace fake_parix

extern "C" {

parix_opts_t pxo_opts;

const char *const parix_gen_name[3] = {"gen_p", "gen_pq", "gen_pqr"};
const char *const parix_rec_name[7] = {"rec_p",  "rec_q",  "rec_r",  "rec_pq",
                                       "rec_pr", "rec_qr", "rec_pqr"};

// No real memory: the driver must not touch the bytes, and a 16 MiB buffer per test is waste.
abd_t *abd_alloc(size_t size, int flag)
{
    tick(fake_parix::other_ns);
    g_stats.abd_allocs++;
    g_stats.abd_size = size;
    g_stats.abd_flag = flag;
    g_abd = {&g_one_byte, size, 0};
    g_stats.abd_buf = &g_abd;
    return &g_abd;
}

void abd_free(abd_t *abd)
{
    tick(fake_parix::other_ns);
    g_stats.abd_frees++;
    g_stats.freed_buf = abd;
}

void init_tovaio_abd(tovaio_t *zio)
{
    tick(fake_parix::other_ns);
    g_stats.inits++;
    g_stats.init_buf = zio->io_abd;
    g_stats.init_size = zio->io_size;
}

int vdev_parix_impl_set(const char *name)
{
    tick(fake_parix::other_ns);
    g_impl_calls.emplace_back(name);
    // A refused name is still listed in impl_calls but leaves g_current as it was, so maps made
    // afterwards keep the previous implementation.
    if (std::find(g_accepted.begin(), g_accepted.end(), name) == g_accepted.end())
        return -EINVAL;
    g_current = name;
    return 0;
}

parix_map_t *vdev_parix_map_alloc(tovaio_t *zio, uint64_t shift, uint64_t cols, uint64_t parity)
{
    tick(fake_parix::other_ns);
    fake_parix::map_record r;
    r.impl = g_current;
    r.buf = zio->io_abd;
    r.io_size = zio->io_size;
    r.io_offset = zio->io_offset;
    r.shift = shift;
    r.cols = cols;
    r.parity = parity;
    g_maps.push_back(std::move(r));
    fake_map &m = g_map_store.emplace_back();
    // Taken after push_back, so it is the new record's position; reset clears g_maps and
    // g_map_store together, which keeps these indices matching.
    m.record = g_maps.size() - 1;
    m.map.rm_cols = cols;
    m.map.rm_firstdatacol = parity;
    m.map.rm_shift = shift;
    m.map.rm_size = zio->io_size;
    m.map.rm_private = &m;
    return &m.map;
}

void vdev_parix_map_free(parix_map_t *rm)
{
    tick(fake_parix::other_ns);
    // Only the record is flagged; the map stays in g_map_store until reset, so its pointer stays
    // readable.
    g_maps[static_cast<fake_map *>(rm->rm_private)->record].freed = true;
}

void vdev_parix_generate_parity(parix_map_t *rm)
{
    // Parity calls advance the clock by 1000 ns while every other call advances it by 10,000,000
    // ns, so a timed span that includes one map_alloc is dominated by it.
    tick(fake_parix::call_ns);
    g_maps[static_cast<fake_map *>(rm->rm_private)->record].gen_calls++;
}

int vdev_parix_reconstruct(parix_map_t *rm, const int *tgts, int ntgts)
{
    tick(fake_parix::call_ns);
    auto &r = g_maps[static_cast<fake_map *>(rm->rm_private)->record];
    r.rec_calls++;
    // Each call replaces the stored targets, so only the latest reconstruction's are kept.
    r.targets.assign(tgts, tgts + ntgts);
    return 0;
}

hrtime_t gethrtime(void)
{
    // Reading the time does not tick, so timing code adds nothing to what it measures.
    return g_now;
}

}  // extern "C"
