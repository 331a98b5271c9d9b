// parix_simd_test.cpp: the vector implementations against the reference, with every buffer ending
// just before an inaccessible page (a read past the end faults) and fenced by guard bytes, at
// many alignments, column counts and sizes; and the CPU feature decoding that gates them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "parix.h"
#include "parix_cpu.h"

namespace {

constexpr uint8_t guard = 0xc3;

// len bytes that end `slack` bytes before a PROT_NONE page; everything else mapped is guard.
class fenced {
   public:
    fenced(size_t len, size_t slack)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        usable_ = (len + slack + 64 + page - 1) / page * page;
        size_ = usable_ + page;
        void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        base_ = static_cast<uint8_t *>(m);
        std::memset(base_, guard, usable_);
        mprotect(base_ + usable_, page, PROT_NONE);
        data_ = base_ + usable_ - slack - len;
        len_ = len;
    }
    ~fenced()
    {
        if (base_ != nullptr)
            munmap(base_, size_);
    }
    fenced(const fenced &) = delete;
    fenced &operator=(const fenced &) = delete;

    uint8_t *data() const { return data_; }
    bool intact() const
    {
        for (const uint8_t *p = base_; p < base_ + usable_; p++)
            if ((p < data_ || p >= data_ + len_) && *p != guard)
                return false;
        return true;
    }

   private:
    uint8_t *base_ = nullptr, *data_ = nullptr;
    size_t size_ = 0, usable_ = 0, len_ = 0;
};

struct geometry {
    uint64_t dcols, parity, shift, sectors, slack;
    bool every_loss;  // all combinations of lost columns, or a sample
};

std::string name_of(const geometry &g)
{
    return std::to_string(g.dcols) + "d" + std::to_string(g.parity) + "p_s" +
           std::to_string(g.shift) + "x" + std::to_string(g.sectors) + "_slack" +
           std::to_string(g.slack);
}

// A map whose data and parity columns all live in fenced memory.
class rig {
   public:
    rig(const geometry &g, uint64_t seed)
        : g_(g), size_(g.sectors << g.shift), data_(size_, g.slack)
    {
        abd_ = abd_get_from_buf(data_.data(), size_);
        zio_ = {abd_, size_, 0};
        init_tovaio_abd_seeded(&zio_, seed);
        rm_ = vdev_parix_map_alloc(&zio_, g.shift, g.dcols + g.parity, g.parity);
        if (rm_ == nullptr)
            return;
        for (uint64_t p = 0; p < g.parity; p++) {
            auto &col = rm_->rm_col[p];
            parity_.push_back(std::make_unique<fenced>(col.rc_size, g.slack));
            owned_.push_back(col.rc_data);
            col.rc_data = parity_.back()->data();
        }
    }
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

    parix_map_t *map() const { return rm_; }
    std::vector<uint8_t> column(uint64_t c) const
    {
        const auto &col = rm_->rm_col[c];
        return {col.rc_data, col.rc_data + col.rc_size};
    }
    bool intact() const
    {
        return data_.intact() && std::all_of(parity_.begin(), parity_.end(),
                                             [](const auto &f) { return f->intact(); });
    }

   private:
    geometry g_;
    uint64_t size_;
    fenced data_;
    std::vector<std::unique_ptr<fenced>> parity_;
    std::vector<uint8_t *> owned_;
    abd_t *abd_ = nullptr;
    tovaio_t zio_{};
    parix_map_t *rm_ = nullptr;
};

class impl_guard {
   public:
    impl_guard() : saved_(vdev_parix_impl_get()) {}
    ~impl_guard() { (void)vdev_parix_impl_set(saved_.c_str()); }

   private:
    std::string saved_;
};

const std::vector<std::string> vector_impls = {"sse2",     "ssse3",     "avx2", "avx512f",
                                                "avx512bw", "avx2_gfni", "gfni"};

std::vector<geometry> geometries()
{
    std::vector<geometry> v;
    const uint64_t slacks[] = {0, 1, 13, 63, 32, 7};
    unsigned n = 0;
    for (uint64_t dcols = 1; dcols <= 16; dcols++)
        for (uint64_t parity = 1; parity <= 3; parity++) {
            // Byte sectors in an odd count: every column has a tail shorter than a vector, and
            // the first columns are one byte longer than the rest.
            v.push_back({dcols, parity, 0, 7 * dcols + 3, slacks[n++ % 6], true});
            // 512-byte sectors, fewer than the columns when dcols > 3, or an odd number more.
            v.push_back({dcols, parity, 9, dcols > 3 ? dcols / 2 + 1 : 2 * dcols + 1,
                         slacks[n++ % 6], dcols <= 8});
        }
    // Wide stripes, and whole-vector columns of a few MiB in all.
    for (uint64_t dcols : {31, 64, 200})
        v.push_back({dcols, 3, 9, 2 * dcols + 3, slacks[n++ % 6], false});
    // Every column whole and a whole number of blocks long, the shape generation goes straight
    // to its block loop for; long enough for the narrow lanes to fetch ahead; more columns
    // than reconstruction lists its survivors for; whole columns that end inside a block.
    for (uint64_t parity = 1; parity <= 3; parity++)
        v.push_back({8, parity, 9, 8 * 3, slacks[n++ % 6], true});
    v.push_back({4, 3, 9, 4 * 80, 0, false});
    v.push_back({65, 3, 9, 65 * 2, 7, false});
    v.push_back({4, 2, 6, 4 * 3, 1, true});
    v.push_back({8, 3, 12, 8 * 128 + 3, 0, false});
    v.push_back({5, 2, 9, 5 * 1024 + 1, 1, false});
    v.push_back({3, 3, 3, 3 * 131072 - 1, 13, false});
    return v;
}

// The loss patterns to try: all of them, or those among the first and last parity and data
// columns and one in the middle.
std::vector<std::vector<int>> losses(int cols, int np, bool every)
{
    std::vector<int> pick;
    if (every) {
        for (int c = 0; c < cols; c++)
            pick.push_back(c);
    } else {
        for (int c : {0, np - 1, np, np + 1, (np + cols) / 2, cols - 2, cols - 1})
            if (c >= 0 && c < cols && std::find(pick.begin(), pick.end(), c) == pick.end())
                pick.push_back(c);
    }
    std::vector<std::vector<int>> out;
    const int n = static_cast<int>(pick.size());
    for (int a = 0; a < n; a++) {
        out.push_back({pick[a]});
        for (int b = a + 1; np >= 2 && b < n; b++) {
            out.push_back({pick[a], pick[b]});
            for (int c = b + 1; np >= 3 && c < n; c++)
                out.push_back({pick[a], pick[b], pick[c]});
        }
    }
    return out;
}

class ParixVector : public testing::TestWithParam<std::tuple<std::string, geometry>> {
   protected:
    void SetUp() override
    {
        const auto &impl = std::get<0>(GetParam());
        if (!vdev_parix_impl_supported(impl.c_str()))
            GTEST_SKIP() << impl << ": this CPU (or its OS) cannot run these instructions";
    }
    impl_guard keep_;
};

TEST_P(ParixVector, GenerationAndEveryReconstructionMatchTheReference)
{
    const auto &[impl, g] = GetParam();
    const uint64_t seed = g.dcols * 1000003 + g.sectors * 31 + g.parity;
    rig ref(g, seed), got(g, seed);
    ASSERT_NE(ref.map(), nullptr);
    ASSERT_NE(got.map(), nullptr);
    parix_map_t *rm = got.map();
    const int cols = static_cast<int>(rm->rm_cols);
    const int np = static_cast<int>(g.parity);

    ASSERT_EQ(vdev_parix_impl_set("original"), 0);
    vdev_parix_generate_parity(ref.map());
    ASSERT_EQ(vdev_parix_impl_set(impl.c_str()), 0);
    for (int p = 0; p < np; p++)
        std::memset(rm->rm_col[p].rc_data, 0x77, rm->rm_col[p].rc_size);
    vdev_parix_generate_parity(rm);
    for (int c = 0; c < cols; c++)
        ASSERT_EQ(got.column(c), ref.column(c)) << impl << " generation, column " << c;
    ASSERT_TRUE(got.intact()) << impl << " generation wrote outside its columns";

    uint8_t garbage = 0x11;
    for (const auto &lost : losses(cols, np, g.every_loss)) {
        for (int t : lost) {
            auto &col = rm->rm_col[t];
            for (uint64_t j = 0; j < col.rc_size; j++)
                col.rc_data[j] = garbage += 0x3b;
        }
        const int rc = vdev_parix_reconstruct(rm, lost.data(), static_cast<int>(lost.size()));
        std::string what = impl + " lost";
        for (int t : lost)
            what += " " + std::to_string(t);
        ASSERT_GE(rc, 0) << what;
        for (int c = 0; c < cols; c++)
            ASSERT_EQ(got.column(c), ref.column(c)) << what << ": column " << c;
    }
    EXPECT_TRUE(got.intact()) << impl << " reconstruction wrote outside its columns";
}

INSTANTIATE_TEST_SUITE_P(Fenced, ParixVector,
                         testing::Combine(testing::ValuesIn(vector_impls),
                                          testing::ValuesIn(geometries())),
                         [](const auto &info) {
                             return std::get<0>(info.param) + "_" +
                                    name_of(std::get<1>(info.param));
                         });

// ---- CPU feature decoding ---------------------------------------------------------------

using parix::cpu::regs;
namespace cpu = parix::cpu;

constexpr uint32_t sse2_edx = 1u << 26, ssse3_ecx = 1u << 9, osxsave = 1u << 27, avx = 1u << 28;
constexpr uint32_t avx2_ebx = 1u << 5, avx512f_ebx = 1u << 16, avx512bw_ebx = 1u << 30;
constexpr uint32_t gfni_ecx = 1u << 8;
constexpr unsigned everything =
    cpu::sse2 | cpu::ssse3 | cpu::avx2 | cpu::avx512f | cpu::avx512bw | cpu::gfni;

regs full_machine()
{
    regs r{};
    r.max_leaf = 0xd;
    r.leaf1_ecx = ssse3_ecx | osxsave | avx;
    r.leaf1_edx = sse2_edx;
    r.leaf7_ebx = avx2_ebx | avx512f_ebx | avx512bw_ebx;
    r.leaf7_ecx = gfni_ecx;
    r.xcr0 = 0xe7;
    return r;
}

TEST(ParixCpu, AMachineWithEverythingEnabledRunsEveryImplementation)
{
    EXPECT_EQ(cpu::decode(full_machine()), everything);
}

TEST(ParixCpu, InstructionsTheOsDoesNotSaveAreNotUsed)
{
    regs r = full_machine();
    r.xcr0 = 0x7;  // x87, SSE, AVX: a kernel that does not switch the AVX-512 registers
    EXPECT_EQ(cpu::decode(r), cpu::sse2 | cpu::ssse3 | cpu::avx2 | cpu::gfni);
    r.xcr0 = 0x3;  // no upper halves of the YMM registers either
    EXPECT_EQ(cpu::decode(r), cpu::sse2 | cpu::ssse3);
    r = full_machine();
    r.leaf1_ecx &= ~osxsave;  // XCR0 cannot even be read
    r.xcr0 = 0;
    EXPECT_EQ(cpu::decode(r), cpu::sse2 | cpu::ssse3);
    r = full_machine();
    r.xcr0 = 0x87;  // opmask state without the upper ZMM state is not enough
    EXPECT_EQ(cpu::decode(r) & (cpu::avx512f | cpu::avx512bw), 0u);
}

TEST(ParixCpu, EachImplementationNeedsItsOwnInstructions)
{
    regs r = full_machine();
    r.leaf7_ebx &= ~avx512bw_ebx;
    EXPECT_EQ(cpu::decode(r), everything & ~cpu::avx512bw);
    r = full_machine();
    r.leaf1_ecx &= ~avx;  // AVX2 and AVX-512 encodings need AVX itself
    EXPECT_EQ(cpu::decode(r), cpu::sse2 | cpu::ssse3);
    r = full_machine();
    r.max_leaf = 6;  // leaf 7 is not there: its word is not to be trusted
    EXPECT_EQ(cpu::decode(r), cpu::sse2 | cpu::ssse3);
    r = full_machine();
    r.leaf1_ecx &= ~ssse3_ecx;
    EXPECT_EQ(cpu::decode(r) & cpu::ssse3, 0u);
    r = full_machine();
    r.leaf7_ecx &= ~gfni_ecx;
    EXPECT_EQ(cpu::decode(r), everything & ~cpu::gfni);
    r = full_machine();
    r.leaf7_ebx |= gfni_ecx;  // bit 8 of EBX is BMI2, not GFNI
    r.leaf7_ecx = 0;
    EXPECT_EQ(cpu::decode(r) & cpu::gfni, 0u);
    EXPECT_EQ(cpu::decode(regs{}), 0u);
}

TEST(ParixCpu, TheTableFollowsThisMachine)
{
    // What the library offers must be exactly what this CPU and OS allow, so that a kernel is
    // never entered where its instructions would fault.
    const struct {
        const char *name;
        unsigned need;
    } table[] = {{"sse2", cpu::sse2},
                 {"ssse3", cpu::ssse3},
                 {"avx2", cpu::avx2},
                 {"avx512f", cpu::avx512f},
                 {"avx512bw", cpu::avx512bw},
                 {"avx2_gfni", cpu::avx2 | cpu::gfni},
                 {"gfni", cpu::avx512bw | cpu::gfni}};
    impl_guard keep;
    for (const auto &t : table) {
        EXPECT_EQ(vdev_parix_impl_supported(t.name) != 0, cpu::has(t.need)) << t.name;
        EXPECT_EQ(vdev_parix_impl_set(t.name) == 0, cpu::has(t.need)) << t.name;
    }
    EXPECT_EQ(vdev_parix_impl_set("aarch64_neon"), -EINVAL);
    EXPECT_EQ(vdev_parix_impl_set("aarch64_neonx2"), -EINVAL);
}

}  // namespace
