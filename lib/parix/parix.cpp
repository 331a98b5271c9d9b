// parix.cpp: buffers, maps, the implementation table and the generation/reconstruction front end.
#include "parix.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "parix_cpu.h"
#include "parix_gf.h"
#include "parix_impl.h"

using namespace parix;

namespace {

// Least preferred first: "fastest" takes the last entry whose supported() holds.
// "fastest" is this order, measured with bench/parix_vs_isal rather than guessed at run time: a
// calibration at first use would be noisy on a shared machine and make the choice vary between
// runs. avx512f comes before avx2 because without byte instructions at 512 bits its Q, R and
// reconstruction lose to avx2's bytes at 256; a CPU with AVX-512BW prefers avx512bw to both.
// With GFNI a product by a constant is one instruction: avx2_gfni is for the CPUs that have it
// without AVX-512, and a CPU with both takes gfni.
constexpr impl impl_table[] = {
    {"original", original_generate, original_reconstruct, always_supported},
    {"scalar", scalar_generate, scalar_reconstruct, always_supported},
#if defined(__x86_64__)
    {"sse2", sse2_generate, sse2_reconstruct, sse2_supported},
    {"ssse3", ssse3_generate, ssse3_reconstruct, ssse3_supported},
    {"avx512f", avx512f_generate, avx512f_reconstruct, avx512f_supported},
    {"avx2", avx2_generate, avx2_reconstruct, avx2_supported},
    {"avx2_gfni", avx2_gfni_generate, avx2_gfni_reconstruct, avx2_gfni_supported},
    {"avx512bw", avx512bw_generate, avx512bw_reconstruct, avx512bw_supported},
    {"gfni", gfni_generate, gfni_reconstruct, gfni_supported},
#endif
};

std::atomic<const impl *> g_current{nullptr};

const impl *find_impl(std::string_view name)
{
    for (const impl &i : impl_table)
        if (name == i.name)
            return &i;
    return nullptr;
}

const impl *fastest_impl()
{
    for (auto it = std::rbegin(impl_table); it != std::rend(impl_table); ++it)
        if (it->supported())
            return &*it;
    return &impl_table[0];
}

[[gnu::noinline]] const impl *first_impl()
{
    const impl *i = fastest_impl();
    g_current.store(i, std::memory_order_release);
    return i;
}

// Every parity call starts here: one load, the choice made once out of line.
inline const impl *current_impl()
{
    const impl *i = g_current.load(std::memory_order_acquire);
    return i != nullptr ? i : first_impl();
}

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using aligned_bytes = std::unique_ptr<uint8_t, free_deleter>;

constexpr size_t alignment = 64;
constexpr uint64_t page = 4096, stagger = 1024;

constexpr uint64_t round_up(uint64_t n, uint64_t a)
{
    return (n + a - 1) / a * a;
}

// Beyond this the rounding below would wrap into a small buffer that claims a huge size.
constexpr size_t max_alloc = SIZE_MAX - alignment + 1;

aligned_bytes alloc_aligned(size_t size)
{
    if (size > max_alloc)
        return nullptr;
    // aligned_alloc wants a multiple of the alignment, and a zero-sized buffer is still a buffer.
    const size_t rounded = round_up(size == 0 ? 1 : size, alignment);
    return aligned_bytes(static_cast<uint8_t *>(std::aligned_alloc(alignment, rounded)));
}

struct map_storage {
    parix_map_t map{};
    std::vector<parix_col_t> cols;
    aligned_bytes parity;
};

// Solving a loss of three columns takes a third of the time of rebuilding them in a 4 KiB I/O,
// and a stripe with a failed disk asks for the same loss again on every read, each over a new
// map. The solution depends
// only on the lost columns' data indices and the parity used, not on the map or its buffers, so
// each thread keeps its last few: nothing to share, nothing for a caller to hold.
class plan_memo {
   public:
    // Fills in plan->coef from a solution kept for the same loss; -1 when none is kept, else
    // whether that loss was solvable.
    int find(rec_plan &plan, uint64_t first) const
    {
        for (unsigned i = 0; i < used_; i++) {
            const entry &e = entries_[i];
            if (e.nlost == plan.nlost && same_loss(e, plan, first)) {
                std::memcpy(plan.coef, e.coef, sizeof e.coef);
                return e.solvable;
            }
        }
        return -1;
    }

    void keep(const rec_plan &plan, uint64_t first, bool solvable)
    {
        entry &e = entries_[next_];
        next_ = (next_ + 1) % size;
        used_ = std::max(used_, next_ == 0 ? size : next_);
        e.nlost = plan.nlost;
        for (unsigned k = 0; k < plan.nlost; k++) {
            e.lost[k] = plan.lost[k] - first;
            e.par[k] = plan.par[k];
        }
        std::memcpy(e.coef, plan.coef, sizeof e.coef);
        e.solvable = solvable;
    }

   private:
    static constexpr unsigned size = 4;
    struct entry {
        unsigned nlost;
        uint64_t lost[3];  // data indices
        unsigned par[3];
        uint8_t coef[3][3];
        bool solvable;
    };
    static bool same_loss(const entry &e, const rec_plan &plan, uint64_t first)
    {
        for (unsigned k = 0; k < e.nlost; k++)
            if (e.lost[k] != plan.lost[k] - first || e.par[k] != plan.par[k])
                return false;
        return true;
    }
    entry entries_[size]{};
    unsigned used_ = 0, next_ = 0;
};

thread_local plan_memo t_plans;

uint64_t splitmix64(uint64_t &state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

extern "C" {

parix_opts_t pxo_opts;

const char *const parix_gen_name[3] = {"gen_p", "gen_pq", "gen_pqr"};
const char *const parix_rec_name[7] = {"rec_p",  "rec_q",  "rec_r",  "rec_pq",
                                       "rec_pr", "rec_qr", "rec_pqr"};

int parix_rec_method(int bits)
{
    constexpr int method[8] = {-1, 0, 1, 3, 2, 4, 5, 6};
    return bits > 0 && bits < 8 ? method[bits] : -1;
}

abd_t *abd_alloc(size_t size, int flag)
{
    if ((flag & ~ABD_FLAG_ZERO) != 0)
        return nullptr;
    auto abd = std::unique_ptr<abd_t>(new (std::nothrow) abd_t{});
    aligned_bytes buf = alloc_aligned(size);
    if (!abd || !buf) {
        errno = ENOMEM;
        return nullptr;
    }
    if (flag & ABD_FLAG_ZERO)
        std::memset(buf.get(), 0, size);
    abd->abd_buf = buf.release();
    abd->abd_size = size;
    abd->abd_flags = 0;
    return abd.release();
}

abd_t *abd_get_from_buf(void *buf, size_t size)
{
    abd_t *abd = new (std::nothrow) abd_t{buf, size, ABD_FLAG_BORROWED};
    return abd;
}

void abd_free(abd_t *abd)
{
    std::unique_ptr<abd_t> owner(abd);
    if (abd != nullptr && !(abd->abd_flags & ABD_FLAG_BORROWED))
        std::free(abd->abd_buf);
}

void *abd_to_buf(abd_t *abd)
{
    return abd->abd_buf;
}

void init_tovaio_abd_seeded(tovaio_t *zio, uint64_t seed)
{
    auto *p = static_cast<uint8_t *>(zio->io_abd->abd_buf) + zio->io_offset;
    uint64_t state = seed;
    uint64_t n = zio->io_size;
    for (; n >= 8; n -= 8, p += 8) {
        const uint64_t w = splitmix64(state);
        std::memcpy(p, &w, 8);
    }
    if (n > 0) {
        const uint64_t w = splitmix64(state);
        std::memcpy(p, &w, n);
    }
}

void init_tovaio_abd(tovaio_t *zio)
{
    init_tovaio_abd_seeded(zio, 0x7061726978ULL);
}

parix_map_t *vdev_parix_map_alloc(tovaio_t *zio, uint64_t shift, uint64_t cols, uint64_t parity)
{
    errno = EINVAL;
    if (zio == nullptr || zio->io_abd == nullptr || parity < 1 || parity > 3 || cols <= parity ||
        shift > 31)
        return nullptr;
    const uint64_t size = zio->io_size;
    if (size == 0 || (size & ((uint64_t{1} << shift) - 1)) != 0 ||
        zio->io_offset > zio->io_abd->abd_size || size > zio->io_abd->abd_size - zio->io_offset)
        return nullptr;

    errno = ENOMEM;
    auto st = std::unique_ptr<map_storage>(new (std::nothrow) map_storage);
    if (!st)
        return nullptr;
    // A count past the vector's reach throws length_error rather than bad_alloc; neither may
    // leave through this C interface.
    try {
        st->cols.resize(cols);
    } catch (const std::exception &) {
        return nullptr;
    }

    const uint64_t dcols = cols - parity;
    const uint64_t sectors = size >> shift;
    const uint64_t base = sectors / dcols;
    const uint64_t extra = sectors % dcols;
    const uint64_t psize = (base + (extra != 0)) << shift;
    auto *data = static_cast<uint8_t *>(zio->io_abd->abd_buf) + zio->io_offset;

    // Columns a multiple of 4 KiB long sit in the same first-level cache sets at every offset;
    // with the parity columns there as well, a pass over them all holds more lines per set
    // than the cache has ways. Long parity columns are placed 1, 2 and 3 KiB off the data's
    // sets instead.
    // Only a borrowed buffer can claim this much; three such columns cannot be laid out.
    if (psize > max_alloc / 4)
        return nullptr;
    uint64_t stride = round_up(psize, alignment), lead = 0;
    if (psize >= page) {
        stride += (stagger + page - stride % page) % page;
        lead = page + alignment;
    }
    st->parity = alloc_aligned(stride * parity + lead);
    if (!st->parity)
        return nullptr;
    uint8_t *first = st->parity.get();
    if (lead != 0) {
        const auto want = (reinterpret_cast<uintptr_t>(data) + stagger) % page;
        first += round_up((want + page - reinterpret_cast<uintptr_t>(first) % page) % page,
                          alignment);
    }
    for (uint64_t c = 0; c < parity; c++)
        st->cols[c] = {first + c * stride, psize};

    for (uint64_t i = 0; i < dcols; i++) {
        const uint64_t len = (base + (i < extra)) << shift;
        st->cols[parity + i] = {data, len};
        data += len;
    }

    parix_map_t &rm = st->map;
    rm.rm_cols = cols;
    rm.rm_firstdatacol = parity;
    rm.rm_shift = shift;
    rm.rm_size = size;
    rm.rm_col = st->cols.data();
    rm.rm_private = st.get();
    errno = 0;
    return &st.release()->map;
}

void vdev_parix_map_free(parix_map_t *rm)
{
    if (rm != nullptr) {
        std::unique_ptr<map_storage> owner(static_cast<map_storage *>(rm->rm_private));
    }
}

void vdev_parix_generate_parity(parix_map_t *rm)
{
    current_impl()->generate(rm, (1u << rm->rm_firstdatacol) - 1);
}

int vdev_parix_reconstruct(parix_map_t *rm, const int *tgts, int ntgts)
{
    const uint64_t nparity = rm->rm_firstdatacol;
    if (ntgts < 0 || static_cast<uint64_t>(ntgts) > nparity || (ntgts > 0 && tgts == nullptr))
        return -EINVAL;

    rec_plan plan{};
    unsigned lost_parity = 0;
    for (int t = 0; t < ntgts; t++) {
        if (tgts[t] < 0 || static_cast<uint64_t>(tgts[t]) >= rm->rm_cols)
            return -EINVAL;
        for (int u = 0; u < t; u++)
            if (tgts[u] == tgts[t])
                return -EINVAL;
        const auto col = static_cast<uint64_t>(tgts[t]);
        if (col < nparity)
            lost_parity |= 1u << col;
        else
            plan.lost[plan.nlost++] = col;
    }
    for (unsigned a = 1; a < plan.nlost; a++)
        for (unsigned b = a; b > 0 && plan.lost[b - 1] > plan.lost[b]; b--)
            std::swap(plan.lost[b - 1], plan.lost[b]);

    // Solve from the first surviving parity columns: P is the cheapest, then Q, then R. There
    // are always enough of them, since the targets are no more than the parity columns.
    unsigned used = 0;
    for (unsigned p = 0, n = 0; p < nparity && n < plan.nlost; p++) {
        if (lost_parity & (1u << p))
            continue;
        plan.par[n++] = p;
        used |= 1u << p;
    }

    const impl *im = current_impl();
    if (plan.nlost > 0) {
        int solvable = t_plans.find(plan, nparity);
        if (solvable < 0) {
            solvable = solve_plan(rm, &plan);
            t_plans.keep(plan, nparity, solvable != 0);
        }
        if (!solvable)
            return -EDOM;
        im->reconstruct(rm, &plan);
    }
    if (lost_parity != 0)
        im->generate(rm, lost_parity);
    return static_cast<int>(used);
}

int vdev_parix_impl_set(const char *name)
{
    if (name == nullptr)
        return -EINVAL;
    const impl *i = std::string_view(name) == "fastest" ? fastest_impl() : find_impl(name);
    if (i == nullptr)
        return -EINVAL;
    if (!i->supported())
        return -ENOTSUP;
    g_current.store(i, std::memory_order_release);
    return 0;
}

const char *vdev_parix_impl_get(void)
{
    return current_impl()->name;
}

const char *vdev_parix_impl_name(size_t i)
{
    return i < std::size(impl_table) ? impl_table[i].name : nullptr;
}

int vdev_parix_impl_supported(const char *name)
{
    const impl *i = name != nullptr ? find_impl(name) : nullptr;
    return i != nullptr && i->supported();
}

hrtime_t gethrtime(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<hrtime_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // extern "C"

namespace parix {

bool solve_plan(const parix_map_t *rm, rec_plan *plan)
{
    using namespace gf;
    const unsigned k = plan->nlost;
    // m[r][c]: what lost column c contributes to syndrome r.
    uint8_t m[3][3] = {};
    for (unsigned r = 0; r < k; r++)
        for (unsigned c = 0; c < k; c++)
            m[r][c] = coef(plan->par[r], plan->lost[c] - rm->rm_firstdatacol);

    // The inverse is the adjugate over the determinant; in characteristic 2 there are no signs.
    if (k == 1) {
        if (m[0][0] == 0)
            return false;
        plan->coef[0][0] = inv(m[0][0]);
        return true;
    }
    if (k == 2) {
        const uint8_t det = mul(m[0][0], m[1][1]) ^ mul(m[0][1], m[1][0]);
        if (det == 0)
            return false;
        const uint8_t d = inv(det);
        plan->coef[0][0] = mul(m[1][1], d);
        plan->coef[0][1] = mul(m[0][1], d);
        plan->coef[1][0] = mul(m[1][0], d);
        plan->coef[1][1] = mul(m[0][0], d);
        return true;
    }
    // cof[r][c]: the minor that leaves out row r and column c.
    uint8_t cof[3][3];
    for (unsigned r = 0; r < 3; r++) {
        const unsigned r0 = r == 0 ? 1 : 0, r1 = r == 2 ? 1 : 2;
        for (unsigned c = 0; c < 3; c++) {
            const unsigned c0 = c == 0 ? 1 : 0, c1 = c == 2 ? 1 : 2;
            cof[r][c] = mul(m[r0][c0], m[r1][c1]) ^ mul(m[r0][c1], m[r1][c0]);
        }
    }
    const uint8_t det = mul(m[0][0], cof[0][0]) ^ mul(m[0][1], cof[0][1]) ^ mul(m[0][2], cof[0][2]);
    if (det == 0)
        return false;
    const uint8_t d = inv(det);
    for (unsigned c = 0; c < 3; c++)
        for (unsigned r = 0; r < 3; r++)
            plan->coef[c][r] = mul(cof[r][c], d);
    return true;
}

}  // namespace parix
