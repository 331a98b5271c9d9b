// parix_lib_test.cpp: the parity library: every implementation against the reference, losses,
// guard bytes, map layout and argument checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "parix.h"
#include "parix_gf.h"

namespace {

// Every byte of rig memory outside the data and parity regions is filled with this value, so
// guards_intact can detect any write that strays outside its column.
constexpr uint8_t guard = 0xee;
// Width of the guard run placed before and after each data or parity region.
constexpr size_t guard_len = 64;

// The I/O length is sectors << shift, so shift is the log2 of the sector size. The parity count
// also serves as the map's first data column, and offset is where the I/O starts inside its
// buffer.
struct geometry {
    uint64_t dcols, parity, shift, sectors, seed, offset;
};

// Builds the gtest parameter name from digits, letters and underscores only; for example {3, 2, 9,
// 5, 7, 1} gives "3d2p_s9x5_o1_seed7".
std::string name_of(const geometry &g)
{
    return std::to_string(g.dcols) + "d" + std::to_string(g.parity) + "p_s" +
           std::to_string(g.shift) + "x" + std::to_string(g.sectors) + "_o" +
           std::to_string(g.offset) + "_seed" + std::to_string(g.seed);
}

// A map over a caller-owned buffer placed at an odd offset, with its parity columns moved into
// caller memory too, all fenced by guard bytes.
class rig {
   public:
    // The buffer is laid out as guard_len guard bytes, then offset bytes that belong to the abd
    // but not to the I/O, then the I/O, then guard_len more guard bytes. If map allocation fails,
    // the rig keeps a null map, which each test asserts against before going on.
    rig(const geometry &g, uint64_t seed) : g_(g)
    {
        const uint64_t size = g.sectors << g.shift;
        mem_.assign(guard_len + g.offset + size + guard_len, guard);
        // The abd spans the offset prefix and the I/O, so the map must honour zio_.offset to find
        // its data.
        abd_ = abd_get_from_buf(mem_.data() + guard_len, g.offset + size);
        zio_ = {abd_, size, g.offset};
        init_tovaio_abd_seeded(&zio_, seed);
        rm_ = vdev_parix_map_alloc(&zio_, g.shift, g.dcols + g.parity, g.parity);
        if (rm_ == nullptr)
            return;
        // Each parity column is redirected into its own guarded vector. The library's pointer is
        // saved in owned_ by parity index so the destructor can hand it back.
        for (uint64_t p = 0; p < g.parity; p++) {
            auto &col = rm_->rm_col[p];
            // Growing pmem_ moves its inner vectors, and a moved std::vector keeps its heap
            // storage, so the rc_data pointers taken earlier stay valid.
            pmem_.emplace_back(guard_len + col.rc_size + guard_len, guard);
            owned_.push_back(col.rc_data);
            col.rc_data = pmem_.back().data() + guard_len;
        }
    }
    // The saved parity pointers are put back first, so vdev_parix_map_free receives what the map
    // allocated rather than pointers into pmem_.
    ~rig()
    {
        if (rm_ != nullptr) {
            for (uint64_t p = 0; p < g_.parity; p++)
                rm_->rm_col[p].rc_data = owned_[p];
            vdev_parix_map_free(rm_);
        }
        abd_free(abd_);
    }
    rig(const rig &) = delete;
    rig &operator=(const rig &) = delete;

    parix_map_t *map() { return rm_; }
    // Returns a copy, so a caller can keep a column's bytes while the map's column is later
    // overwritten.
    std::vector<uint8_t> column(uint64_t c) const
    {
        const auto &col = rm_->rm_col[c];
        return {col.rc_data, col.rc_data + col.rc_size};
    }
    // Returns only the I/O bytes; the offset prefix is left out.
    std::vector<uint8_t> data() const
    {
        const uint8_t *p = mem_.data() + guard_len + g_.offset;
        return {p, p + (g_.sectors << g_.shift)};
    }
    // For mem_, the guard check also covers the offset prefix. Seeded init writes only [offset,
    // offset + size), so that prefix must still hold guard bytes after generation and
    // reconstruction.
    bool guards_intact() const
    {
        auto fenced = [](const std::vector<uint8_t> &m, size_t from, size_t to) {
            for (size_t i = 0; i < m.size(); i++)
                if ((i < from || i >= to) && m[i] != guard)
                    return false;
            return true;
        };
        const size_t data_from = guard_len + g_.offset;
        if (!fenced(mem_, data_from, data_from + (g_.sectors << g_.shift)))
            return false;
        for (const auto &m : pmem_)
            if (!fenced(m, guard_len, m.size() - guard_len))
                return false;
        return true;
    }

   private:
    geometry g_;
    std::vector<uint8_t> mem_;
    std::vector<std::vector<uint8_t>> pmem_;
    std::vector<uint8_t *> owned_;
    abd_t *abd_ = nullptr;
    tovaio_t zio_{};
    parix_map_t *rm_ = nullptr;
};

// Restores the implementation in use when a test ends, whatever it set.
class impl_guard {
   public:
    // The current name is copied as a string at construction, so a test that switches
    // implementations and then stops on a failed ASSERT still leaves the next test with the
    // earlier choice.
    impl_guard() : saved_(vdev_parix_impl_get()) {}
    ~impl_guard() { (void)vdev_parix_impl_set(saved_.c_str()); }

   private:
    std::string saved_;
};

// Asks for names at index 0, 1, 2 and so on until the library returns null. The result keeps the
// library's order, which the "fastest" check treats as preference order.
std::vector<std::string> implementations()
{
    std::vector<std::string> v;
    for (size_t i = 0; const char *n = vdev_parix_impl_name(i); i++)
        v.emplace_back(n);
    return v;
}

// Produces 8 data counts × 3 parity counts × 7 shapes, or 168 geometries. Each shape is a (shift,
// sectors) pair, so {0, 37} is 37 one-byte sectors and {12, 9} is nine 4096-byte sectors.
std::vector<geometry> geometries()
{
    const std::pair<uint64_t, uint64_t> shapes[] = {{0, 1},  {0, 7},  {0, 37}, {3, 5},
                                                    {9, 3},  {9, 16}, {12, 9}};
    std::vector<geometry> v;
    uint64_t seed = 11;
    for (uint64_t dcols : {1, 2, 3, 4, 5, 8, 13, 17})
        for (uint64_t parity = 1; parity <= 3; parity++)
            for (auto [shift, sectors] : shapes) {
                // Unsigned arithmetic wraps modulo 2^64, so the sequence is fixed across runs.
                // seed >> 40 keeps the top 24 bits as the data seed, and (seed >> 20) % 4 gives
                // offsets from 0 to 3.
                seed = seed * 2862933555777941757ULL + 3037000493ULL;
                v.push_back({dcols, parity, shift, sectors, seed >> 40, (seed >> 20) % 4});
            }
    return v;
}

class ParixImpl : public testing::TestWithParam<std::tuple<std::string, geometry>> {
   protected:
    // Skipping happens before the test body runs. The keep_ member is built before SetUp, so it
    // restores the implementation even for a skipped test.
    void SetUp() override
    {
        const auto &impl = std::get<0>(GetParam());
        if (!vdev_parix_impl_supported(impl.c_str()))
            GTEST_SKIP() << impl << " cannot run on this CPU";
    }
    impl_guard keep_;
};

TEST_P(ParixImpl, GenerationMatchesTheReference)
{
    const auto &[impl, g] = GetParam();
    rig ref(g, g.seed), got(g, g.seed);
    ASSERT_NE(ref.map(), nullptr);
    ASSERT_NE(got.map(), nullptr);
    // The reference is always generated by "original", and only then is the implementation under
    // test selected.
    ASSERT_EQ(vdev_parix_impl_set("original"), 0);
    vdev_parix_generate_parity(ref.map());
    ASSERT_EQ(vdev_parix_impl_set(impl.c_str()), 0);
    // Stale parity must be overwritten, not accumulated into.
    for (uint64_t p = 0; p < g.parity; p++)
        std::memset(got.map()->rm_col[p].rc_data, 0x5a, got.map()->rm_col[p].rc_size);
    vdev_parix_generate_parity(got.map());
    for (uint64_t p = 0; p < g.parity; p++)
        EXPECT_EQ(got.column(p), ref.column(p)) << parix_gen_name[g.parity - 1] << " column " << p;
    EXPECT_EQ(got.data(), ref.data()) << "generation must not write data";
    EXPECT_TRUE(got.guards_intact());
}

// Every loss of one, two or three columns, up to the parity count, is tried on a single map. Each
// check must leave all columns, lost parity included, equal to want, so the next check starts from
// correct contents.
TEST_P(ParixImpl, EveryLossWithinTheParityIsRebuilt)
{
    const auto &[impl, g] = GetParam();
    rig r(g, g.seed);
    ASSERT_NE(r.map(), nullptr);
    parix_map_t *rm = r.map();
    ASSERT_EQ(vdev_parix_impl_set("original"), 0);
    vdev_parix_generate_parity(rm);
    std::vector<std::vector<uint8_t>> want;
    for (uint64_t c = 0; c < rm->rm_cols; c++)
        want.push_back(r.column(c));
    ASSERT_EQ(vdev_parix_impl_set(impl.c_str()), 0);

    const int cols = static_cast<int>(rm->rm_cols);
    const int np = static_cast<int>(g.parity);
    // The running byte sum makes the garbage differ from byte to byte and from one loss to the
    // next, so a column that is not rewritten is caught.
    uint8_t garbage = 0x3d;
    auto check = [&](std::vector<int> tgts) {
        unsigned lost_parity = 0;
        int lost_data = 0;
        for (int t : tgts) {
            if (t < np)
                lost_parity |= 1u << t;
            else
                lost_data++;
            auto &col = rm->rm_col[t];
            for (uint64_t j = 0; j < col.rc_size; j++)
                col.rc_data[j] = garbage += 0x67;
        }
        // The cheapest surviving parity columns solve the lost data: P, then Q, then R.
        int expect = 0;
        // Takes the lowest-numbered surviving parity columns, one per lost data column. For
        // example, with three parity columns and losses {0, 4, 5}, P is lost and two data columns
        // need Q and R, so expect is 2 | 4 = 6. If only parity is lost, expect stays 0.
        for (int p = 0, n = 0; p < np && n < lost_data; p++)
            if (!(lost_parity & (1u << p))) {
                expect |= 1 << p;
                n++;
            }
        // Targets in a scrambled order must work the same.
        std::vector<int> order(tgts.rbegin(), tgts.rend());
        const int rc = vdev_parix_reconstruct(rm, order.data(), static_cast<int>(order.size()));
        std::string what = impl + " lost";
        for (int t : tgts)
            what += " " + std::to_string(t);
        EXPECT_EQ(rc, expect) << what;
        for (int c = 0; c < cols; c++)
            ASSERT_EQ(r.column(c), want[c]) << what << ": column " << c;
    };
    // With 17 data columns and 3 parity there are 20 columns, giving 20 + 190 + 1140
    // reconstructions per implementation.
    for (int a = 0; a < cols; a++) {
        check({a});
        for (int b = a + 1; np >= 2 && b < cols; b++) {
            check({a, b});
            for (int c = b + 1; np >= 3 && c < cols; c++)
                check({a, b, c});
        }
    }
    EXPECT_TRUE(r.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(Geometries, ParixImpl,
                         testing::Combine(testing::ValuesIn(implementations()),
                                          testing::ValuesIn(geometries())),
                         [](const auto &info) {
                             return std::get<0>(info.param) + "_" +
                                    name_of(std::get<1>(info.param));
                         });

TEST(ParixMath, ReferenceParityFollowsTheDefinition)
{
    // Computed here from the bitwise product alone, independent of the library's tables.
    impl_guard keep;
    // Five data columns of one-byte sectors and 65 sectors make each data column exactly 13 bytes,
    // so data column i starts at d[i * 13].
    const geometry g{5, 3, 0, 5 * 13, 99, 0};
    rig r(g, g.seed);
    ASSERT_NE(r.map(), nullptr);
    ASSERT_EQ(vdev_parix_impl_set("original"), 0);
    vdev_parix_generate_parity(r.map());
    const auto d = r.data();
    // For each byte position j, P is the XOR of the data bytes, Q is the sum of 2^i · x_i and R is
    // the sum of 4^i · x_i in GF(2^8). The powers are built by repeated bitwise multiplication,
    // starting from 1 for column 0.
    for (uint64_t j = 0; j < 13; j++) {
        uint8_t p = 0, q = 0, rr = 0, two = 1, four = 1;
        for (uint64_t i = 0; i < 5; i++) {
            const uint8_t x = d[i * 13 + j];
            p ^= x;
            q ^= parix::gf::mul_bitwise(two, x);
            rr ^= parix::gf::mul_bitwise(four, x);
            two = parix::gf::mul_bitwise(two, 2);
            four = parix::gf::mul_bitwise(four, 4);
        }
        EXPECT_EQ(r.column(0)[j], p);
        EXPECT_EQ(r.column(1)[j], q);
        EXPECT_EQ(r.column(2)[j], rr);
    }
}

// 23 sectors over 5 data columns is 4 each plus 3 left over, so columns 2 to 4 get 5 sectors (320
// bytes) and columns 5 and 6 get 4 (256). Both parity columns match the longest data column at
// 320.
TEST(ParixMap, DataColumnsAreWholeSectorsLongerFirst)
{
    abd_t *abd = abd_alloc(4096, ABD_FLAG_ZERO);
    ASSERT_NE(abd, nullptr);
    auto *base = static_cast<uint8_t *>(abd_to_buf(abd));
    // 23 sectors of 64 bytes over 5 data columns: 5, 5, 5, 4, 4 sectors.
    tovaio_t zio{abd, 23 * 64, 128};
    parix_map_t *rm = vdev_parix_map_alloc(&zio, 6, 7, 2);
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(rm->rm_cols, 7u);
    EXPECT_EQ(rm->rm_firstdatacol, 2u);
    const uint64_t want[] = {320, 320, 320, 320, 320, 256, 256};
    // Data columns start at the I/O offset of 128 and follow each other with no gap.
    uint8_t *next = base + 128;
    for (uint64_t c = 0; c < 7; c++) {
        EXPECT_EQ(rm->rm_col[c].rc_size, want[c]) << "column " << c;
        if (c >= 2) {
            EXPECT_EQ(rm->rm_col[c].rc_data, next) << "data columns follow each other";
            next += want[c];
        } else {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(rm->rm_col[c].rc_data) % 64, 0u);
            EXPECT_TRUE(rm->rm_col[c].rc_data < base || rm->rm_col[c].rc_data >= base + 4096)
                << "parity lives outside the I/O buffer";
        }
    }
    vdev_parix_map_free(rm);

    // Fewer sectors than columns: the rest are empty but still columns.
    zio = {abd, 2 * 512, 0};
    rm = vdev_parix_map_alloc(&zio, 9, 5, 1);
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(rm->rm_col[0].rc_size, 512u);
    EXPECT_EQ(rm->rm_col[3].rc_size, 0u);
    EXPECT_EQ(rm->rm_col[4].rc_size, 0u);
    vdev_parix_map_free(rm);
    abd_free(abd);
}

TEST(ParixMap, BadGeometriesAreRefused)
{
    abd_t *abd = abd_alloc(8192, 0);
    ASSERT_NE(abd, nullptr);
    struct {
        uint64_t size, offset, shift, cols, parity;
        const char *why;
    } cases[] = {
        {4096, 0, 12, 4, 0, "no parity"},           {4096, 0, 12, 5, 4, "four parity columns"},
        {4096, 0, 12, 3, 3, "no data column"},      {4000, 0, 9, 4, 1, "part of a sector"},
        {0, 0, 9, 4, 1, "empty I/O"},               {8192, 1, 9, 4, 1, "past the buffer's end"},
        {4096, 8193, 9, 4, 1, "offset past the end"}, {4096, 0, 40, 4, 1, "absurd shift"},
    };
    // errno is cleared first, so an EINVAL left over from an earlier case cannot make this case
    // pass.
    for (const auto &c : cases) {
        tovaio_t zio{abd, c.size, c.offset};
        errno = 0;
        EXPECT_EQ(vdev_parix_map_alloc(&zio, c.shift, c.cols, c.parity), nullptr) << c.why;
        EXPECT_EQ(errno, EINVAL) << c.why;
    }
    abd_free(abd);
}

// Sizes that cannot be represented once rounded, and column counts whose table cannot exist,
// are out-of-memory results: no wrapped buffer, no exception through the C interface.
TEST(ParixLimits, UnrepresentableSizesAndCountsAreOutOfMemory)
{
    // SIZE_MAX - 62 is 2^64 - 63, so rounding it up to any multiple of 64 would reach 2^64, which
    // size_t cannot hold.
    for (size_t size : {SIZE_MAX, SIZE_MAX - 10, SIZE_MAX - 62}) {
        for (int flag : {0, ABD_FLAG_ZERO}) {
            errno = 0;
            EXPECT_EQ(abd_alloc(size, flag), nullptr) << size;
            EXPECT_EQ(errno, ENOMEM) << size;
        }
    }

    abd_t *abd = abd_alloc(4096, 0);
    ASSERT_NE(abd, nullptr);
    tovaio_t zio{abd, 4096, 0};
    // These counts are reported as ENOMEM, not as EINVAL, even though 4096 bytes give most columns
    // no sector; having fewer sectors than columns is accepted above.
    for (uint64_t cols : {UINT64_MAX, UINT64_MAX / 2, uint64_t{1} << 61}) {
        errno = 0;
        EXPECT_EQ(vdev_parix_map_alloc(&zio, 9, cols, 1), nullptr) << cols;
        EXPECT_EQ(errno, ENOMEM) << cols;
    }
    abd_free(abd);

    // A borrowed buffer may claim any size: parity columns that long cannot be laid out.
    static uint8_t byte;
    abd_t *claim = abd_get_from_buf(&byte, SIZE_MAX);
    ASSERT_NE(claim, nullptr);
    tovaio_t huge{claim, uint64_t{1} << 63, 0};
    errno = 0;
    EXPECT_EQ(vdev_parix_map_alloc(&huge, 9, 2, 1), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    abd_free(claim);
}

TEST(ParixMap, ReconstructRefusesWhatItCannotDo)
{
    // 300 sectors of 8 bytes over 300 data columns give one 8-byte sector per column, with map
    // columns 3 to 302 holding data.
    abd_t *abd = abd_alloc(300 * 8, 0);
    tovaio_t zio{abd, 300 * 8, 0};
    init_tovaio_abd(&zio);
    parix_map_t *rm = vdev_parix_map_alloc(&zio, 3, 303, 3);
    ASSERT_NE(rm, nullptr);
    // The targets are a duplicate, index 303 (equal to the column count), a negative index and
    // four targets against three parity columns. Each must give -EINVAL, while an empty list with
    // a null pointer gives 0.
    const int dup[] = {3, 3}, range[] = {303}, neg[] = {-1}, four[] = {0, 1, 2, 3};
    EXPECT_EQ(vdev_parix_reconstruct(rm, dup, 2), -EINVAL);
    EXPECT_EQ(vdev_parix_reconstruct(rm, range, 1), -EINVAL);
    EXPECT_EQ(vdev_parix_reconstruct(rm, neg, 1), -EINVAL);
    EXPECT_EQ(vdev_parix_reconstruct(rm, four, 4), -EINVAL);
    EXPECT_EQ(vdev_parix_reconstruct(rm, nullptr, 0), 0);

    // Data columns 0 and 255 carry the same coefficients in every parity: no two parity
    // columns can tell them apart, while 0 and 254 are solvable.
    vdev_parix_generate_parity(rm);
    // g^255 = 1 for every nonzero g in GF(2^8), so data column 255 (map column 258) gets the same
    // coefficient as data column 0 in P, Q and R. No pair of surviving parity columns can separate
    // the two.
    const int alias[] = {3, 3 + 255}, alias_p[] = {0, 3, 3 + 255}, alias_r[] = {2, 3, 3 + 255};
    EXPECT_EQ(vdev_parix_reconstruct(rm, alias, 2), -EDOM);
    EXPECT_EQ(vdev_parix_reconstruct(rm, alias_p, 3), -EDOM);
    EXPECT_EQ(vdev_parix_reconstruct(rm, alias_r, 3), -EDOM);
    auto bytes = [&](int c) {
        return std::vector<uint8_t>(rm->rm_col[c].rc_data, rm->rm_col[c].rc_data + 8);
    };
    const auto before = bytes(3), before2 = bytes(3 + 254);
    std::memset(rm->rm_col[3].rc_data, 0, 8);
    std::memset(rm->rm_col[3 + 254].rc_data, 0, 8);
    // With R lost, data columns 0 and 254 are solved from P and Q. This is the
    // lowest-surviving-parity rule, and the zeroed bytes must come back exactly.
    const int near[] = {2, 3, 3 + 254};
    EXPECT_EQ(vdev_parix_reconstruct(rm, near, 3), PARIX_P | PARIX_Q);
    EXPECT_EQ(bytes(3), before);
    EXPECT_EQ(bytes(3 + 254), before2);
    vdev_parix_map_free(rm);
    abd_free(abd);
}

// Solved losses are kept and reused: a solution must only ever serve the same lost data
// columns solved from the same parity, whatever map asks. Maps of two parity counts share map
// column numbers for different data columns, and one set of data columns is solved from P and Q
// and then from Q and R; more losses than are kept come round again.
TEST(ParixReconstruct, KeptSolutionsServeOnlyTheirOwnLoss)
{
    // "three" has 8 data and 3 parity columns, and "two" has 9 data and 2 parity, each with one
    // 512-byte sector per column. So map column 3 is data column 0 in a but data column 1 in b.
    const geometry three{8, 3, 9, 8, 5, 0}, two{9, 2, 9, 9, 6, 0};
    rig a(three, three.seed), b(two, two.seed);
    ASSERT_NE(a.map(), nullptr);
    ASSERT_NE(b.map(), nullptr);
    vdev_parix_generate_parity(a.map());
    vdev_parix_generate_parity(b.map());
    const struct {
        rig *r;
        std::vector<int> lost;
    } steps[] = {
        {&a, {3, 4}},     {&b, {2, 3}},     {&a, {0, 3, 4}}, {&b, {3, 4}},    {&a, {3, 4, 5}},
        {&a, {1, 4, 10}}, {&b, {0, 1}},     {&a, {3, 4}},    {&a, {0, 3, 4}}, {&b, {2, 3}},
        {&a, {2, 3, 4}},  {&a, {3, 4, 5}},
    };
    // Each step records want before damaging the columns. Since every step must restore all
    // columns, want is always the generated contents.
    for (const auto &step : steps) {
        parix_map_t *rm = step.r->map();
        std::vector<std::vector<uint8_t>> want;
        for (uint64_t c = 0; c < rm->rm_cols; c++)
            want.push_back(step.r->column(c));
        std::string what = std::to_string(rm->rm_firstdatacol) + " parity, lost";
        for (int t : step.lost) {
            std::memset(rm->rm_col[t].rc_data, 0xa7, rm->rm_col[t].rc_size);
            what += " " + std::to_string(t);
        }
        ASSERT_GE(vdev_parix_reconstruct(rm, step.lost.data(), static_cast<int>(step.lost.size())),
                  0)
            << what;
        for (uint64_t c = 0; c < rm->rm_cols; c++)
            ASSERT_EQ(step.r->column(c), want[c]) << what << ": column " << c;
    }
}

TEST(ParixImplTable, NamesAreSelectedOnlyWhenRunnable)
{
    impl_guard keep;
    // The empty string and the variants differing in case or trailing space are expected to be
    // refused unless the library reports them supported.
    for (const char *name : {"sse2", "ssse3", "avx2", "avx512f", "avx512bw", "avx2_gfni", "gfni",
                             "aarch64_neon", "aarch64_neonx2", "", "Scalar", "scalar "}) {
        const bool has = vdev_parix_impl_supported(name);
        if (has)
            EXPECT_EQ(vdev_parix_impl_set(name), 0) << name;
        else
            EXPECT_NE(vdev_parix_impl_set(name), 0) << name;
    }
    EXPECT_EQ(vdev_parix_impl_set("aarch64_neon"), -EINVAL) << "not built for this machine";
    EXPECT_EQ(vdev_parix_impl_set(nullptr), -EINVAL);

    ASSERT_EQ(vdev_parix_impl_set("original"), 0);
    EXPECT_STREQ(vdev_parix_impl_get(), "original");
    EXPECT_NE(vdev_parix_impl_set("no-such-impl"), 0);
    EXPECT_STREQ(vdev_parix_impl_get(), "original") << "a refused name leaves the choice alone";

    // "fastest" must select the last supported name in the order the library lists them.
    ASSERT_EQ(vdev_parix_impl_set("fastest"), 0);
    std::string last;
    for (const auto &n : implementations())
        if (vdev_parix_impl_supported(n.c_str()))
            last = n;
    EXPECT_EQ(vdev_parix_impl_get(), last) << "fastest is the last runnable in preference order";
}

TEST(ParixNames, MethodNamesAndTheirParityBits)
{
    EXPECT_STREQ(parix_gen_name[2], "gen_pqr");
    const struct {
        int bits;
        const char *name;
    } rec[] = {{PARIX_P, "rec_p"},
               {PARIX_Q, "rec_q"},
               {PARIX_R, "rec_r"},
               {PARIX_P | PARIX_Q, "rec_pq"},
               {PARIX_P | PARIX_R, "rec_pr"},
               {PARIX_Q | PARIX_R, "rec_qr"},
               {PARIX_P | PARIX_Q | PARIX_R, "rec_pqr"}};
    // parix_rec_method turns a parity bitmask into an index into parix_rec_name; a mask of 0 or 8
    // maps to no method and returns -1.
    for (const auto &r : rec)
        EXPECT_STREQ(parix_rec_name[parix_rec_method(r.bits)], r.name);
    EXPECT_EQ(parix_rec_method(0), -1);
    EXPECT_EQ(parix_rec_method(8), -1);
}

TEST(ParixBuffers, AlignedZeroedAndReproducible)
{
    // A flag value the allocator does not know makes allocation fail.
    EXPECT_EQ(abd_alloc(64, 0x40), nullptr) << "unknown flag";
    abd_t *a = abd_alloc(1000, ABD_FLAG_ZERO);
    abd_t *b = abd_alloc(1000, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(abd_to_buf(a)) % 64, 0u);
    const std::vector<uint8_t> zero(1000, 0);
    EXPECT_EQ(std::memcmp(abd_to_buf(a), zero.data(), 1000), 0);

    // Only [offset, offset + size) is written, and equal seeds give equal bytes.
    tovaio_t za{a, 901, 13}, zb{b, 901, 13};
    std::memset(abd_to_buf(b), 0, 1000);
    init_tovaio_abd(&za);
    init_tovaio_abd(&zb);
    EXPECT_EQ(std::memcmp(abd_to_buf(a), abd_to_buf(b), 1000), 0);
    const auto *pa = static_cast<uint8_t *>(abd_to_buf(a));
    EXPECT_EQ(std::memcmp(pa, zero.data(), 13), 0);
    EXPECT_EQ(std::memcmp(pa + 914, zero.data(), 86), 0);
    EXPECT_NE(std::memcmp(pa + 13, zero.data(), 901), 0);
    // Re-seeding b with a different seed must change its bytes, which shows the unseeded init uses
    // one fixed seed.
    init_tovaio_abd_seeded(&zb, 12345);
    EXPECT_NE(std::memcmp(abd_to_buf(a), abd_to_buf(b), 1000), 0);
    abd_free(a);
    abd_free(b);
}

TEST(ParixClock, MonotonicNanoseconds)
{
    // Two back-to-back reads must be positive and never go backwards.
    const hrtime_t a = gethrtime();
    const hrtime_t b = gethrtime();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
}

}  // namespace
