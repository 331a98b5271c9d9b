// parix_sweep.cpp: checks every implementation against the reference over a grid of geometries.
//
// Generation is compared with the reference's parity; every reconstruction of up to as many
// lost columns as there are parity columns is checked against the bytes before the loss (data)
// or the reference's parity, over every column of the map, so that stray writes show too.
#include "parix_sweep.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "parix.h"

namespace parix_sweep {

namespace {

// Lets unique_ptr release the ABD through abd_free, so every early return from checker::run frees
// the buffer.
struct abd_deleter {
    void operator()(abd_t *a) const { abd_free(a); }
};
// The same for maps: a map from vdev_parix_map_alloc is released with vdev_parix_map_free when its
// map_ptr goes out of scope.
struct map_deleter {
    void operator()(parix_map_t *m) const { vdev_parix_map_free(m); }
};
using abd_ptr = std::unique_ptr<abd_t, abd_deleter>;
using map_ptr = std::unique_ptr<parix_map_t, map_deleter>;

// One case of the sweep: data and parity column counts (run uses 1 to 3 parity columns), the
// sector shift handed to vdev_parix_map_alloc, and the I/O size in bytes.
struct geometry {
    uint64_t dcols, parity, shift, size;
};

// Names the exact case in every mismatch report and verbose line, e.g. "4 data columns, 2 parity,
// shift 9, size 1536, seed 1".
std::string describe(const geometry &g, uint64_t seed)
{
    return std::to_string(g.dcols) + " data columns, " + std::to_string(g.parity) +
           " parity, shift " + std::to_string(g.shift) + ", size " + std::to_string(g.size) +
           ", seed " + std::to_string(seed);
}

// Two lost data columns whose indices agree modulo 255 look alike to Q and R.
bool aliased(const std::vector<int> &tgts, uint64_t nparity)
{
    // Parity targets (indices below nparity) never count. With 3 parity columns, lost columns 3
    // and 258 differ by 255 and are aliased; 3 and 4 are not.
    for (size_t a = 0; a < tgts.size(); a++)
        for (size_t b = a + 1; b < tgts.size(); b++)
            if (static_cast<uint64_t>(tgts[a]) >= nparity &&
                static_cast<uint64_t>(tgts[b]) >= nparity && (tgts[a] - tgts[b]) % 255 == 0)
                return true;
    return false;
}

// Checks one implementation on one geometry. run() sets up and compares generation, then walks
// every loss pattern through check(); each checker serves a single run().
class checker {
   public:
    checker(const char *impl, const geometry &g, uint64_t seed, FILE *err)
        : impl_(impl), g_(g), seed_(seed), err_(err)
    {
    }

    bool run()
    {
        abd_ptr abd(abd_alloc(g_.size, 0));
        if (!abd)
            return fail("setup", "out of memory");
        // The I/O covers the whole buffer, filled from the seed, so each seed gives its own data.
        tovaio_t zio{abd.get(), g_.size, 0};
        init_tovaio_abd_seeded(&zio, seed_);
        const uint64_t cols = g_.dcols + g_.parity;

        // Two maps over the same I/O: ref keeps the reference's parity to compare against, while
        // rm is generated and repaired by the implementation under test.
        map_ptr ref(vdev_parix_map_alloc(&zio, g_.shift, cols, g_.parity));
        map_ptr rm(vdev_parix_map_alloc(&zio, g_.shift, cols, g_.parity));
        if (!ref || !rm)
            return fail("setup", std::strerror(errno));
        // The reference must run first. The implementation under test then stays selected for
        // every generation and reconstruction in check().
        if (vdev_parix_impl_set("original") != 0)
            return fail("setup", "no reference implementation");
        vdev_parix_generate_parity(ref.get());
        if (vdev_parix_impl_set(impl_) != 0)
            return fail("setup", "implementation rejected");
        vdev_parix_generate_parity(rm.get());
        // Only parity columns 0 to parity-1 are compared. The name index is parity-1, so parity 1
        // to 3 picks one of the first three generation names.
        if (!same_columns(rm.get(), ref.get(), 0, g_.parity))
            return fail(parix_gen_name[g_.parity - 1], "parity differs from the reference");

        // Raw pointers for check(); they stay valid only while run()'s owners live, which covers
        // the whole of lose().
        rm_ = rm.get();
        ref_ = ref.get();
        // Snapshot of the data before any loss, used both to judge reconstructions and to restore
        // the buffer after a refused one.
        data_.assign(static_cast<uint8_t *>(abd->abd_buf),
                     static_cast<uint8_t *>(abd->abd_buf) + g_.size);
        buf_ = static_cast<uint8_t *>(abd->abd_buf);
        std::vector<int> tgts;
        return lose(tgts, 0);
    }

   private:
    // Every combination of up to `parity` lost columns, in lexicographic order.
    bool lose(std::vector<int> &tgts, int from)
    {
        // The first call has no targets and only recurses. With 4 columns and 2 parity the checks
        // run {0}, {0,1}, {0,2}, {0,3}, {1}, {1,2}, and so on to {3}: 4 singles and 6 pairs. The
        // walk stops at the first failure.
        if (!tgts.empty() && !check(tgts))
            return false;
        if (tgts.size() == g_.parity)
            return true;
        // Targets include parity columns, so parity-only and mixed losses are covered as well as
        // data losses.
        for (int c = from; static_cast<uint64_t>(c) < rm_->rm_cols; c++) {
            tgts.push_back(c);
            const bool ok = lose(tgts, c + 1);
            tgts.pop_back();
            if (!ok)
                return false;
        }
        return true;
    }

    bool check(const std::vector<int> &tgts)
    {
        // Each loss seeds its garbage from the seed and the number of lost columns. A linear
        // congruential step then yields one byte per lost byte.
        uint64_t state = seed_ ^ (tgts.size() * 0x9e3779b97f4a7c15ULL);
        for (int t : tgts) {
            parix_col_t &col = rm_->rm_col[t];
            for (uint64_t j = 0; j < col.rc_size; j++) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                // Taking the top byte and setting bit 0 makes every garbage byte odd, hence
                // nonzero, so a lost column left unwritten never looks like zeroed data.
                col.rc_data[j] = static_cast<uint8_t>(state >> 56) | 1;
            }
        }
        const int rc = vdev_parix_reconstruct(rm_, tgts.data(), static_cast<int>(tgts.size()));
        // The method name comes from a positive return code; a zero or negative code is reported
        // as rec_parity.
        const std::string method = rc > 0 ? parix_rec_name[parix_rec_method(rc)] : "rec_parity";
        // An aliased loss must be refused with -EDOM. The lost columns still hold garbage, so the
        // data is copied back and parity regenerated, leaving the map intact for the next pattern.
        if (aliased(tgts, g_.parity)) {
            if (rc != -EDOM)
                return fail(method, "an unsolvable loss was not refused", tgts);
            std::memcpy(buf_, data_.data(), data_.size());
            vdev_parix_generate_parity(rm_);
            return true;
        }
        if (rc < 0)
            return fail(method, std::strerror(-rc), tgts);
        // After a successful repair the parity must equal the reference's, whether or not parity
        // columns were lost.
        if (!same_columns(rm_, ref_, 0, g_.parity))
            return fail(method, "parity columns differ afterwards", tgts);
        // Comparing the whole buffer catches wrong bytes in lost data columns as well as writes
        // into columns that were not lost.
        if (std::memcmp(buf_, data_.data(), data_.size()) != 0)
            return fail(method, "data differs from the original", tgts);
        return true;
    }

    // Sizes are compared first, so memcmp never reads past a shorter column; from and to give a
    // half-open range of column indices.
    static bool same_columns(const parix_map_t *a, const parix_map_t *b, uint64_t from,
                             uint64_t to)
    {
        for (uint64_t c = from; c < to; c++)
            if (a->rm_col[c].rc_size != b->rm_col[c].rc_size ||
                std::memcmp(a->rm_col[c].rc_data, b->rm_col[c].rc_data, a->rm_col[c].rc_size))
                return false;
        return true;
    }

    // Always returns false, so callers can return its result. A line reads like "implementation
    // avx2, rec_pq (lost columns 0,3): data differs from the original (...)".
    bool fail(std::string_view method, std::string_view why, const std::vector<int> &tgts = {})
    {
        std::string cols;
        for (int t : tgts)
            cols += (cols.empty() ? "" : ",") + std::to_string(t);
        std::fprintf(err_, "parix_test: mismatch: implementation %s, %.*s%s%s%s: %.*s (%s)\n",
                     impl_, static_cast<int>(method.size()), method.data(),
                     cols.empty() ? "" : " (lost columns ", cols.c_str(), cols.empty() ? "" : ")",
                     static_cast<int>(why.size()), why.data(), describe(g_, seed_).c_str());
        return false;
    }

    // impl_ is not copied, so the name given to the constructor must outlive the checker.
    const char *impl_;
    geometry g_;
    uint64_t seed_;
    FILE *err_;
    parix_map_t *rm_ = nullptr;
    parix_map_t *ref_ = nullptr;
    uint8_t *buf_ = nullptr;
    std::vector<uint8_t> data_;
};

}  // namespace

// Returns 1 at the first mismatch. The count printed at the end is the number of geometries fully
// checked.
int run(const grid &g, std::string_view only, FILE *out, FILE *err)
{
    unsigned long long checked = 0;
    // vdev_parix_impl_name returns null past the last implementation, which ends the loop.
    for (size_t i = 0; const char *impl = vdev_parix_impl_name(i); i++) {
        if (!only.empty() && only != impl)
            continue;
        // Unsupported implementations are skipped, not failed, so the sweep can run on any CPU.
        if (!vdev_parix_impl_supported(impl)) {
            if (g.verbose)
                std::fprintf(out, "%s: not supported on this CPU, skipped\n", impl);
            continue;
        }
        for (uint64_t shift : g.shifts)
            for (uint64_t dcols : g.dcols)
                for (uint64_t parity = 1; parity <= 3; parity++) {
                    // Sizes given in bytes are used as they stand. Otherwise sector counts are
                    // scaled by the shift: 3 sectors at shift 9 make 1536 bytes.
                    std::vector<uint64_t> sizes;
                    if (!g.sizes.empty())
                        sizes.assign(g.sizes.begin(), g.sizes.end());
                    else
                        for (uint64_t s : g.sectors)
                            sizes.push_back(s << shift);
                    for (uint64_t size : sizes) {
                        const geometry geo{dcols, parity, shift, size};
                        if (g.verbose > 1)
                            std::fprintf(out, "%s: %s\n", impl, describe(geo, g.seed).c_str());
                        // A fresh checker per geometry, so no state carries over between cases.
                        if (!checker(impl, geo, g.seed, err).run())
                            return 1;
                        checked++;
                    }
                }
        if (g.verbose)
            std::fprintf(out, "%s: ok\n", impl);
    }
    std::fprintf(out, "parix_test: %llu geometries checked, all implementations agree\n", checked);
    return 0;
}

}  // namespace parix_sweep
