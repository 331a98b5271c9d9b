// parix_vs_isal: our parity implementations and Intel ISA-L in one process, on the same buffers.
//
// 8 data columns, I/O sizes of 4 KiB, 64 KiB, 1 MiB and 16 MiB (the I/O is split into the 8
// columns, as the parity benchmark does). Rates are MiB/s of one data column (the benchmark's
// disk_bw), the median of several runs; ours and ISA-L's runs alternate, so their ratio is
// measured under the same load. Every pair is verified after timing: generation byte for byte
// against ISA-L, reconstruction against the data it replaced. The output names the CPU and its
// features first.
#include <getopt.h>
#include <immintrin.h>
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "parix.h"

namespace {

// The data column count, fixed at 8. It is also the size of every square matrix that ISA-L inverts
// below.
constexpr int dcols = 8;
// Passed to vdev_parix_map_alloc as the map's shift.
constexpr uint64_t shift = 9;
// Each I/O is split into 8 columns, so the columns are 512 bytes, 8 KiB, 128 KiB and 2 MiB.
constexpr uint64_t sizes[] = {4096, 65536, 1 << 20, 16 << 20};
constexpr double mib = 1048576.0;

struct options {
    unsigned reps = 5;
    // Data bytes per timed run, set from --budget in MiB.
    uint64_t budget = 64ull << 20;  // data bytes per timed run
    std::string only;
    // 0 means all sizes; otherwise one of `sizes`, set from --size.
    uint64_t size = 0;  // one I/O size only; 0 for all
};

struct abd_deleter {
    void operator()(abd_t *a) const { abd_free(a); }
};
using abd_ptr = std::unique_ptr<abd_t, abd_deleter>;
struct map_deleter {
    void operator()(parix_map_t *m) const { vdev_parix_map_free(m); }
};
using map_ptr = std::unique_ptr<parix_map_t, map_deleter>;

uint8_t *bytes(abd_t *a)
{
    return static_cast<uint8_t *>(abd_to_buf(a));
}

// The machine's limit for the same work: a plain XOR of the columns into one, as wide as it goes.
__attribute__((target("avx512f"))) void xor_limit_512(uint8_t *const *src, uint8_t *dst,
                                                      uint64_t len)
{
    for (uint64_t o = 0; o < len; o += 128) {
        __m512i a = _mm512_load_si512(src[0] + o), b = _mm512_load_si512(src[0] + o + 64);
        for (int c = 1; c < dcols; c++) {
            a = _mm512_xor_si512(a, _mm512_load_si512(src[c] + o));
            b = _mm512_xor_si512(b, _mm512_load_si512(src[c] + o + 64));
        }
        _mm512_store_si512(dst + o, a);
        _mm512_store_si512(dst + o + 64, b);
    }
}

// The limit of anything that reads every data column once: each column read through in turn,
// into four independent sums, and nothing written but one vector so that the reads stay.
__attribute__((target("avx512f"))) void read_limit_512(uint8_t *const *src, uint8_t *dst,
                                                       uint64_t len)
{
    // Four accumulators step 256 bytes through one column before moving on to the next, so len
    // must be a multiple of 256. Only the final fold is stored, 64 bytes into dst.
    __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
    for (int k = 0; k < dcols; k++)
        for (uint64_t o = 0; o < len; o += 256) {
            a = _mm512_xor_si512(a, _mm512_load_si512(src[k] + o));
            b = _mm512_xor_si512(b, _mm512_load_si512(src[k] + o + 64));
            c = _mm512_xor_si512(c, _mm512_load_si512(src[k] + o + 128));
            d = _mm512_xor_si512(d, _mm512_load_si512(src[k] + o + 192));
        }
    _mm512_store_si512(dst, _mm512_xor_si512(_mm512_xor_si512(a, b), _mm512_xor_si512(c, d)));
}

__attribute__((target("avx2"))) void read_limit_256(uint8_t *const *src, uint8_t *dst,
                                                    uint64_t len)
{
    // The AVX2 form of the read limit: four 32-byte accumulators, 128 bytes per step, and 32 bytes
    // stored at the end.
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (int k = 0; k < dcols; k++)
        for (uint64_t o = 0; o < len; o += 128) {
            const auto *s = reinterpret_cast<const __m256i *>(src[k] + o);
            a = _mm256_xor_si256(a, _mm256_load_si256(s));
            b = _mm256_xor_si256(b, _mm256_load_si256(s + 1));
            c = _mm256_xor_si256(c, _mm256_load_si256(s + 2));
            d = _mm256_xor_si256(d, _mm256_load_si256(s + 3));
        }
    _mm256_store_si256(reinterpret_cast<__m256i *>(dst),
                       _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)));
}

__attribute__((target("avx2"))) void xor_limit_256(uint8_t *const *src, uint8_t *dst, uint64_t len)
{
    // The AVX2 form of the XOR limit: two 32-byte vectors, 64 bytes per step, and aligned loads
    // and stores of 32 bytes.
    for (uint64_t o = 0; o < len; o += 64) {
        const auto *s0 = reinterpret_cast<const __m256i *>(src[0] + o);
        __m256i a = _mm256_load_si256(s0), b = _mm256_load_si256(s0 + 1);
        for (int c = 1; c < dcols; c++) {
            const auto *sc = reinterpret_cast<const __m256i *>(src[c] + o);
            a = _mm256_xor_si256(a, _mm256_load_si256(sc));
            b = _mm256_xor_si256(b, _mm256_load_si256(sc + 1));
        }
        _mm256_store_si256(reinterpret_cast<__m256i *>(dst + o), a);
        _mm256_store_si256(reinterpret_cast<__m256i *>(dst + o + 32), b);
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Takes the upper middle for an even count and returns 0 when there is nothing to take; with 5
    // reps it is element 2.
    return v.empty() ? 0 : v[v.size() / 2];
}

// ISA-L's side of a reconstruction: the 11x8 encoding matrix (identity, then the rows 1, 2^i,
// 4^i), inverted over the surviving rows.
struct isal_decoder {
    // Lost data column numbers, 0..7, in the order their outputs are written.
    std::vector<int> lost;        // data indices
    std::vector<uint8_t *> srcs;  // 8 surviving rows: data first, then parity
    std::vector<int> rows;        // their rows of the encoding matrix
    // An 11x8 matrix stored by rows: rows 0..7 are the identity, row 8 is P, row 9 is Q and row 10
    // is R.
    uint8_t enc[11 * dcols];
    // ISA-L's expanded tables, 32 bytes for each coefficient of each lost row.
    std::vector<uint8_t> tables;

    isal_decoder(std::vector<int> l, const parix_map_t *rm) : lost(std::move(l))
    {
        std::memset(enc, 0, sizeof enc);
        // For column i, row 9 holds 2^i in GF(2^8) and row 10 holds its square, 4^i; for i = 3,
        // row 9 is 8 and row 10 is gf_mul(8, 8) = 64.
        for (int i = 0; i < dcols; i++) {
            enc[i * dcols + i] = 1;
            enc[8 * dcols + i] = 1;
            uint8_t two = 1;
            for (int e = 0; e < i; e++)
                two = gf_mul(two, 2);
            enc[9 * dcols + i] = two;
            enc[10 * dcols + i] = gf_mul(two, two);
        }
        // Surviving data columns come first, read from rm_col[3 + i] of the map with three parity
        // columns.
        for (int i = 0; i < dcols; i++)
            if (std::find(lost.begin(), lost.end(), i) == lost.end()) {
                rows.push_back(i);
                srcs.push_back(rm->rm_col[3 + i].rc_data);
            }
        // Parity rows P, Q and R are appended in that order until there are 8 rows. For lost {2,
        // 5}, rows become 0,1,3,4,6,7,8,9 and the last two sources are rm_col[0] and rm_col[1].
        for (int p = 0; rows.size() < dcols; p++) {
            rows.push_back(8 + p);
            srcs.push_back(rm->rm_col[p].rc_data);
        }
        tables.resize(32 * dcols * lost.size());
    }

    // Inverts the surviving rows and expands the lost rows into ISA-L's tables.
    bool prepare()
    {
        uint8_t b[dcols * dcols], inv[dcols * dcols], dec[3 * dcols];
        // b is the 8x8 matrix that maps the data to the surviving sources. Row lost[k] of its
        // inverse gives data column lost[k] as a combination of those sources.
        for (int r = 0; r < dcols; r++)
            std::memcpy(b + r * dcols, enc + rows[r] * dcols, dcols);
        // Returns false when the chosen rows cannot be inverted; the tables are then left
        // untouched.
        if (gf_invert_matrix(b, inv, dcols) != 0)
            return false;
        for (size_t k = 0; k < lost.size(); k++)
            std::memcpy(dec + k * dcols, inv + lost[k] * dcols, dcols);
        ec_init_tables(dcols, static_cast<int>(lost.size()), dec, tables.data());
        return true;
    }

    void decode(int len, uint8_t **out)
    {
        // Writes one column of len bytes for each lost index into out[k], in the order of `lost`.
        ec_encode_data(len, dcols, static_cast<int>(lost.size()), tables.data(), srcs.data(), out);
    }
};

class bench {
   public:
    // All three maps, for one, two and three parity columns, are built over the same zio buffer.
    // That is why data_ taken from the three-parity map also serves as the data of the other two.
    bench(const options &o, uint64_t size) : opt_(o), size_(size), col_(size / dcols)
    {
        abd_.reset(abd_alloc(size, 0));
        zio_ = {abd_.get(), size, 0};
        init_tovaio_abd(&zio_);
        for (int p = 1; p <= 3; p++)
            maps_[p - 1].reset(vdev_parix_map_alloc(&zio_, shift, dcols + p, p));
        // Three zeroed output columns receive ISA-L's results. They are also used as scratch for
        // the limits and the reconstruction outputs.
        for (auto &b : out_)
            b.reset(abd_alloc(col_, ABD_FLAG_ZERO));
        for (int i = 0; i < dcols; i++)
            data_[i] = maps_[2]->rm_col[3 + i].rc_data;
        // A copy of the buffer as it stands after the maps are built. Every reconstruction check
        // compares against it.
        saved_.assign(bytes(abd_.get()), bytes(abd_.get()) + size);
    }

    bool ok() const { return failures_ == 0; }

    void run(const std::vector<std::string> &impls);

   private:
    // Runs fn over the budget and returns MiB/s of one data column.
    double time_once(const std::function<void()> &fn)
    {
        // At least one iteration; a warm-up call runs outside the timing. Example: size 64 KiB
        // with a 64 MiB budget gives 1024 iterations over 8 KiB columns, that is 8 MiB. If those
        // take 10 ms, the result is 800 MiB/s.
        const uint64_t iters = std::max<uint64_t>(1, opt_.budget / size_);
        fn();
        const hrtime_t t0 = gethrtime();
        for (uint64_t i = 0; i < iters; i++)
            fn();
        const hrtime_t t1 = gethrtime();
        return static_cast<double>(iters * col_) / (static_cast<double>(t1 - t0) / 1e9 * mib);
    }

    // Alternates ISA-L's run with each of ours, rep times, and returns the medians.
    std::vector<double> race(const std::function<void()> &theirs,
                             const std::vector<std::string> &impls,
                             const std::function<void()> &ours)
    {
        // r[0] holds ISA-L's runs, and r[i + 1] holds implementation i's runs. Within each rep,
        // ISA-L runs first, then each of ours, with the implementation set just before its run.
        std::vector<std::vector<double>> r(impls.size() + 1);
        for (unsigned rep = 0; rep < opt_.reps; rep++) {
            r[0].push_back(time_once(theirs));
            for (size_t i = 0; i < impls.size(); i++) {
                vdev_parix_impl_set(impls[i].c_str());
                r[i + 1].push_back(time_once(ours));
            }
        }
        std::vector<double> med;
        for (auto &v : r)
            med.push_back(median(v));
        return med;
    }

    void row(const char *op, const std::string &impl, double ours, const char *their_name,
             double theirs, bool verified)
    {
        // Ratio is ours divided by theirs, and 0 when theirs is 0. An unverified row prints
        // MISMATCH and counts toward the exit status.
        std::printf("%9llu  %-8s %-9s %11.1f   %-22s %11.1f  %6.2f  %s\n",
                    static_cast<unsigned long long>(size_), op, impl.c_str(), ours, their_name,
                    theirs, theirs > 0 ? ours / theirs : 0.0, verified ? "ok" : "MISMATCH");
        if (!verified)
            failures_++;
    }

    bool same(const uint8_t *a, const uint8_t *b) const { return std::memcmp(a, b, col_) == 0; }

    // Our parity for `parity` columns, recomputed once over garbage, against ISA-L's output.
    bool verify_gen(int parity, const std::string &impl)
    {
        // Relies on out_[0..parity-1] still holding what ISA-L wrote during the last race for the
        // same parity.
        parix_map_t *rm = maps_[parity - 1].get();
        vdev_parix_impl_set(impl.c_str());
        // The parity is filled with 0xa5 first, so parity left over from the timed runs cannot
        // pass the check.
        for (int p = 0; p < parity; p++)
            std::memset(rm->rm_col[p].rc_data, 0xa5, col_);
        vdev_parix_generate_parity(rm);
        for (int p = 0; p < parity; p++)
            if (!same(rm->rm_col[p].rc_data, bytes(out_[p].get())))
                return false;
        return true;
    }

    bool verify_rec(const std::vector<int> &lost, const std::string &impl, const int *tgts)
    {
        vdev_parix_impl_set(impl.c_str());
        parix_map_t *rm = maps_[2].get();
        // The lost data columns are filled with 0x5a, so only a real reconstruction restores them.
        // The whole buffer is then compared against saved_.
        for (int d : lost)
            std::memset(rm->rm_col[3 + d].rc_data, 0x5a, col_);
        vdev_parix_reconstruct(rm, tgts, static_cast<int>(lost.size()));
        return std::memcmp(bytes(abd_.get()), saved_.data(), size_) == 0;
    }

    bool verify_decode(isal_decoder &dec)
    {
        uint8_t *out[3];
        // At most three lost columns, matching out[3]. Each output is zeroed so that a decode
        // writing nothing cannot match.
        for (size_t k = 0; k < dec.lost.size(); k++) {
            out[k] = bytes(out_[k].get());
            std::memset(out[k], 0, col_);
        }
        dec.decode(static_cast<int>(col_), out);
        // Compares against saved_ at lost[k] * col_, which treats data column d as starting d
        // columns into the buffer.
        for (size_t k = 0; k < dec.lost.size(); k++)
            if (!same(out[k], saved_.data() + dec.lost[k] * col_))
                return false;
        return true;
    }

    // A reference, so the options passed in must outlive the bench.
    const options &opt_;
    uint64_t size_, col_;
    abd_ptr abd_;
    tovaio_t zio_{};
    map_ptr maps_[3];
    abd_ptr out_[3];
    uint8_t *data_[dcols];
    std::vector<uint8_t> saved_;
    // Counts the rows printed as MISMATCH; ok() is true only while this count is 0.
    int failures_ = 0;
};

void bench::run(const std::vector<std::string> &impls)
{
    const int len = static_cast<int>(col_);
    uint8_t *p_out = bytes(out_[0].get()), *q_out = bytes(out_[1].get());

    // The limits: reading the 8 columns once, and XORing them into one.
    const bool wide = __builtin_cpu_supports("avx512f");
    // The AVX-512 forms are used when avx512f is present, otherwise the AVX2 forms. Both write
    // p_out, which the first race below overwrites.
    auto limit = wide ? xor_limit_512 : xor_limit_256;
    auto read = wide ? read_limit_512 : read_limit_256;
    std::vector<double> lim, rd;
    for (unsigned rep = 0; rep < opt_.reps; rep++) {
        rd.push_back(time_once([&] { read(data_, p_out, col_); }));
        lim.push_back(time_once([&] { limit(data_, p_out, col_); }));
    }
    const double xor_limit = median(lim);
    std::printf("%9llu  %-8s %-9s %11s   %-22s %11.1f\n", static_cast<unsigned long long>(size_),
                "read", "", "", "read only (limit)", median(rd));
    std::printf("%9llu  %-8s %-9s %11s   %-22s %11.1f\n", static_cast<unsigned long long>(size_),
                "xor", "", "", "plain XOR (limit)", xor_limit);

    // P: ISA-L's xor_gen.
    void *xv[dcols + 2];
    for (int i = 0; i < dcols; i++)
        xv[i] = data_[i];
    // xv holds 8 data pointers followed by P. For pq_gen, Q is added at xv[9], which is why it has
    // room for dcols + 2.
    xv[dcols] = p_out;
    auto r = race([&] { xor_gen(dcols + 1, len, xv); }, impls,
                  [&] { vdev_parix_generate_parity(maps_[0].get()); });
    for (size_t i = 0; i < impls.size(); i++)
        row("gen_p", impls[i], r[i + 1], "xor_gen", r[0], verify_gen(1, impls[i]));
    // The same medians as above, set against the plain XOR limit. These rows are marked verified
    // without a check of their own.
    for (size_t i = 0; i < impls.size(); i++)
        row("gen_p", impls[i], r[i + 1], "plain XOR (limit)", xor_limit, true);

    // PQ: ISA-L's pq_gen.
    xv[dcols + 1] = q_out;
    r = race([&] { pq_gen(dcols + 2, len, xv); }, impls,
             [&] { vdev_parix_generate_parity(maps_[1].get()); });
    for (size_t i = 0; i < impls.size(); i++)
        row("gen_pq", impls[i], r[i + 1], "pq_gen", r[0], verify_gen(2, impls[i]));

    // PQR: ec_encode_data with the rows 1, 2^i and 4^i.
    {
        // No columns are lost here; the decoder is built only for its encoding matrix. Rows 8..10
        // give ec_init_tables the 3x8 parity coefficients.
        isal_decoder enc_rows({}, maps_[2].get());
        std::vector<uint8_t> tables(32 * dcols * 3);
        ec_init_tables(dcols, 3, enc_rows.enc + 8 * dcols, tables.data());
        uint8_t *outs[3] = {p_out, q_out, bytes(out_[2].get())};
        r = race([&] { ec_encode_data(len, dcols, 3, tables.data(), data_, outs); }, impls,
                 [&] { vdev_parix_generate_parity(maps_[2].get()); });
        for (size_t i = 0; i < impls.size(); i++)
            row("gen_pqr", impls[i], r[i + 1], "ec_encode_data(3 rows)", r[0],
                verify_gen(3, impls[i]));
    }

    // Reconstruction of 1, 2 and 3 lost data columns from the map with three parity columns,
    // whose parity is valid now (the last generation above wrote it).
    const std::vector<int> losses[] = {{2}, {2, 5}, {2, 5, 7}};
    const char *names[] = {"rec_p", "rec_pq", "rec_pqr"};
    for (int n = 0; n < 3; n++) {
        const auto &lost = losses[n];
        int tgts[3];
        // Map column indices of the lost data: the three parity columns come first, so data column
        // d is column 3 + d.
        for (size_t k = 0; k < lost.size(); k++)
            tgts[k] = 3 + lost[k];
        isal_decoder dec(lost, maps_[2].get());
        uint8_t *outs[3] = {p_out, q_out, bytes(out_[2].get())};
        auto ours = [&] {
            vdev_parix_reconstruct(maps_[2].get(), tgts, static_cast<int>(lost.size()));
        };
        // Prepared before the first race, so ISA-L's timing there covers the decode alone. The
        // second race prepares again on every call, which counts the inversion as well.
        dec.prepare();
        r = race([&] { dec.decode(len, outs); }, impls, ours);
        // Checked after timing, because the timed decodes overwrote the outputs. The result gates
        // all rows of the first race.
        const bool dec_ok = verify_decode(dec);
        for (size_t i = 0; i < impls.size(); i++)
            row(names[n], impls[i], r[i + 1], "decode, tables ready", r[0],
                dec_ok && verify_rec(lost, impls[i], tgts));
        r = race(
            [&] {
                dec.prepare();
                dec.decode(len, outs);
            },
            impls, ours);
        for (size_t i = 0; i < impls.size(); i++)
            row(names[n], impls[i], r[i + 1], "decode, tables per call", r[0],
                verify_decode(dec) && verify_rec(lost, impls[i], tgts));
    }
}

void usage(FILE *f)
{
    std::fprintf(
        f,
        "usage: parix_vs_isal [-r REPS] [-b MIB] [-i IMPL] [-s KIB]\n"
        "Times our parity implementations against ISA-L on the same buffers (8 data\n"
        "columns; 4 KiB, 64 KiB, 1 MiB, 16 MiB) and verifies both after timing.\n"
        "  -r, --reps N     runs per measurement, the median is printed (1-101, default 5)\n"
        "  -b, --budget N   MiB of data per timed run (1-65536, default 64)\n"
        "  -i, --impl LIST  only these implementations, comma-separated (default: scalar and\n"
        "                   the vector ones)\n"
        "  -s, --size KIB   only this I/O size (4, 64, 1024 or 16384)\n"
        "  -h, --help       this text\n");
}

// The CPU's model name and the features that decide among the implementations, so that a
// table of figures says what it was measured on.
std::string cpu_line()
{
    // Stays "unknown model" when /proc/cpuinfo cannot be read or has no "model name" entry.
    std::string model = "unknown model";
    if (FILE *f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            const std::string_view l(line);
            // rfind with position 0 acts as a starts-with test.
            if (l.rfind("model name", 0) != 0)
                continue;
            if (const size_t colon = l.find(':'); colon != std::string_view::npos) {
                model = std::string(l.substr(colon + 1));
                model.erase(0, model.find_first_not_of(" \t"));
                model.erase(model.find_last_not_of(" \t\n") + 1);
            }
            // Only the first "model name" entry is used.
            break;
        }
        std::fclose(f);
    }
    std::string line = model + "; features:";
    // These are the features the program reports for the CPU. The default implementation list
    // below is filtered separately by vdev_parix_impl_supported.
    const struct {
        const char *name;
        bool has;
    } features[] = {{"sse2", __builtin_cpu_supports("sse2") != 0},
                    {"ssse3", __builtin_cpu_supports("ssse3") != 0},
                    {"avx2", __builtin_cpu_supports("avx2") != 0},
                    {"avx512f", __builtin_cpu_supports("avx512f") != 0},
                    {"avx512bw", __builtin_cpu_supports("avx512bw") != 0},
                    {"gfni", __builtin_cpu_supports("gfni") != 0}};
    for (const auto &f : features)
        if (f.has)
            line += std::string(" ") + f.name;
    return line;
}

bool parse_number(const char *s, uint64_t lo, uint64_t hi, uint64_t &out)
{
    const std::string_view v(s);
    // The whole string must be a number within [lo, hi]. For example, "64" passes, "64k" fails
    // because parsing stops before the end, and "-1" fails in from_chars for an unsigned type.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc{} && end == v.data() + v.size() && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char **argv)
{
    options opt;
    const option longopts[] = {{"reps", required_argument, nullptr, 'r'},
                               {"budget", required_argument, nullptr, 'b'},
                               {"impl", required_argument, nullptr, 'i'},
                               {"size", required_argument, nullptr, 's'},
                               {"help", no_argument, nullptr, 'h'},
                               {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "r:b:i:s:h", longopts, nullptr)) != -1;) {
        uint64_t n;
        switch (c) {
        case 'r':
            if (!parse_number(optarg, 1, 101, n)) {
                std::fprintf(stderr, "parix_vs_isal: --reps wants a number from 1 to 101\n");
                // Bad option values exit with 2, the same as an unknown option.
                return 2;
            }
            opt.reps = static_cast<unsigned>(n);
            break;
        case 'b':
            if (!parse_number(optarg, 1, 65536, n)) {
                std::fprintf(stderr, "parix_vs_isal: --budget wants MiB from 1 to 65536\n");
                return 2;
            }
            opt.budget = n << 20;
            break;
        case 'i': opt.only = optarg; break;
        case 's':
            if (!parse_number(optarg, 1, 16384, n) ||
                std::find(std::begin(sizes), std::end(sizes), n << 10) == std::end(sizes)) {
                std::fprintf(stderr, "parix_vs_isal: --size wants 4, 64, 1024 or 16384 (KiB)\n");
                return 2;
            }
            opt.size = n << 10;
            break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }

    std::vector<std::string> impls;
    if (!opt.only.empty()) {
        // A comma-separated list; its runs alternate, so their ratios share the same load.
        for (size_t at = 0; at <= opt.only.size();) {
            size_t end = opt.only.find(',', at);
            if (end == std::string::npos)
                end = opt.only.size();
            const std::string name = opt.only.substr(at, end - at);
            if (!vdev_parix_impl_supported(name.c_str())) {
                std::fprintf(stderr,
                             "parix_vs_isal: no implementation \"%s\" runs on this CPU; "
                             "see parix_test -h for the names\n",
                             name.c_str());
                return 2;
            }
            impls.push_back(name);
            at = end + 1;
        }
    } else {
        // The default is each name in this list that vdev_parix_impl_supported accepts, kept in
        // list order.
        for (const char *n :
             {"scalar", "sse2", "ssse3", "avx2", "avx512f", "avx512bw", "avx2_gfni", "gfni"})
            if (vdev_parix_impl_supported(n))
                impls.emplace_back(n);
    }

    std::printf("parix_vs_isal: %d data columns; MiB/s of one data column, median of %u runs "
                "of %llu MiB each\n",
                dcols, opt.reps, static_cast<unsigned long long>(opt.budget >> 20));
    std::printf("cpu: %s\n", cpu_line().c_str());
    std::printf("%9s  %-8s %-9s %11s   %-22s %11s  %6s\n", "iosize", "method", "impl", "MiB/s",
                "against", "MiB/s", "ratio");
    int failures = 0;
    for (uint64_t size : sizes) {
        if (opt.size != 0 && size != opt.size)
            continue;
        // A fresh bench for each size, so buffers and maps are sized to that I/O.
        bench b(opt, size);
        b.run(impls);
        // Sizes with a MISMATCH are counted; any count other than 0 makes the exit status 1.
        failures += !b.ok();
        std::fflush(stdout);
    }
    if (failures != 0) {
        std::fprintf(stderr,
                     "parix_vs_isal: results differ from ISA-L or the data; see MISMATCH\n");
        return 1;
    }
    return 0;
}
