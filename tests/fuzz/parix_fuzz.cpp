// parix_fuzz.cpp: every parity implementation against "original", on a geometry the fuzzer picks.
//
// The input chooses parity columns, data columns (past 255 too), sector size, I/O size and its
// offset in the buffer, the first data bytes and the columns lost. Every implementation this CPU
// runs must write parity equal to "original" byte for byte, and after the lost columns are
// overwritten, must rebuild every column (data and parity) as it was, with the same result code.
// Bytes of the buffer around the I/O must never change.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "parix.h"

namespace {

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
    uint16_t u16()
    {
        const uint8_t lo = byte();
        return static_cast<uint16_t>(lo | byte() << 8);
    }
};

constexpr uint64_t kMaxIo = 64 * 1024;
constexpr uint64_t kGuard = 64;

std::vector<std::string> runnable()
{
    std::vector<std::string> out;
    for (size_t i = 0; const char *name = vdev_parix_impl_name(i); i++)
        if (vdev_parix_impl_supported(name))
            out.emplace_back(name);
    return out;
}

std::vector<uint8_t> snapshot(const parix_map_t *rm)
{
    std::vector<uint8_t> all;
    for (uint64_t c = 0; c < rm->rm_cols; c++)
        all.insert(all.end(), rm->rm_col[c].rc_data, rm->rm_col[c].rc_data + rm->rm_col[c].rc_size);
    return all;
}

void overwrite(parix_map_t *rm, uint64_t col, uint8_t fill)
{
    std::memset(rm->rm_col[col].rc_data, fill, rm->rm_col[col].rc_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<std::string> impls = runnable();
    reader r{data, size};

    const uint64_t parity = 1 + r.byte() % 3;
    const uint8_t wide = r.byte();
    // Mostly a few columns; sometimes past 255, where two lost columns can be indistinguishable.
    const uint64_t dcols = wide >= 0xf0 ? 200 + r.byte() % 120 : 1 + wide % 32;
    const uint64_t shift = r.byte() % 13;
    const uint64_t sectors = 1 + r.u16() % std::max<uint64_t>(1, kMaxIo >> shift);
    const uint64_t io_size = sectors << shift;
    const uint64_t offset = r.u16() % 4096;
    const uint64_t seed = r.u16();
    const int ntgts = r.byte() % (parity + 1);
    int tgts[3] = {};
    bool repeated = false;
    for (int t = 0; t < ntgts; t++) {
        tgts[t] = static_cast<int>(r.u16() % (parity + dcols));
        for (int u = 0; u < t; u++)
            repeated |= tgts[u] == tgts[t];
    }

    const uint64_t buf_size = kGuard + offset + io_size + kGuard;
    abd_t *abd = abd_alloc(buf_size, ABD_FLAG_ZERO);
    FUZZ_REQUIRE(abd != nullptr, "abd_alloc(%llu)", static_cast<unsigned long long>(buf_size));
    auto *buf = static_cast<uint8_t *>(abd_to_buf(abd));
    tovaio_t zio{abd, io_size, kGuard + offset};
    init_tovaio_abd_seeded(&zio, seed);
    // The rest of the input overlays the start of the data: runs of equal bytes, zeros, 0xff.
    std::memcpy(buf + kGuard + offset, r.p, std::min<uint64_t>(r.n, io_size));
    std::memset(buf, 0x5a, kGuard + offset);
    std::memset(buf + kGuard + offset + io_size, 0xa5, kGuard);
    const std::vector<uint8_t> whole(buf, buf + buf_size);

    parix_map_t *rm = vdev_parix_map_alloc(&zio, shift, parity + dcols, parity);
    FUZZ_REQUIRE(rm != nullptr, "map refused: parity %llu, data %llu, shift %llu, size %llu",
                 static_cast<unsigned long long>(parity), static_cast<unsigned long long>(dcols),
                 static_cast<unsigned long long>(shift), static_cast<unsigned long long>(io_size));

    FUZZ_REQUIRE(vdev_parix_impl_set("original") == 0, "original");
    vdev_parix_generate_parity(rm);
    const std::vector<uint8_t> expected = snapshot(rm);

    int expected_rc = 0;
    for (size_t i = 0; i < impls.size(); i++) {
        const char *name = impls[i].c_str();
        FUZZ_REQUIRE(vdev_parix_impl_set(name) == 0, "%s", name);
        for (uint64_t c = 0; c < parity; c++)
            overwrite(rm, c, static_cast<uint8_t>(0x11 * (i + 1)));
        vdev_parix_generate_parity(rm);
        FUZZ_REQUIRE(snapshot(rm) == expected, "%s: parity differs from original", name);

        for (int t = 0; t < ntgts; t++)
            overwrite(rm, static_cast<uint64_t>(tgts[t]), static_cast<uint8_t>(0xc3 + i));
        const int rc = vdev_parix_reconstruct(rm, tgts, ntgts);
        if (i == 0)
            expected_rc = rc;
        FUZZ_REQUIRE(rc == expected_rc, "%s: reconstruct gave %d, original %d", name, rc,
                     expected_rc);
        if (rc == -EINVAL || rc == -EDOM) {
            // Refused before writing: put the lost columns back for the next implementation.
            FUZZ_REQUIRE(rc == -EINVAL ? repeated : dcols > 255, "%s: refused with %d", name, rc);
            vdev_parix_impl_set("original");
            vdev_parix_generate_parity(rm);
            std::memcpy(buf, whole.data(), buf_size);
            continue;
        }
        FUZZ_REQUIRE(rc >= 0 && !repeated, "%s: reconstruct gave %d", name, rc);
        FUZZ_REQUIRE(snapshot(rm) == expected, "%s: reconstruction did not restore the columns",
                     name);
        FUZZ_REQUIRE(std::memcmp(buf, whole.data(), buf_size) == 0,
                     "%s: bytes outside the lost columns changed", name);
    }
    vdev_parix_map_free(rm);
    abd_free(abd);
    return 0;
}
