// parix_cpu.cpp: CPUID and XCR0 decoding for the implementation table's supported() checks.
// Compiled for the baseline only: this is what runs before any choice is made.
#include "parix_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace parix::cpu {

namespace {

constexpr uint32_t leaf1_edx_sse2 = 1u << 26;
constexpr uint32_t leaf1_ecx_ssse3 = 1u << 9;
constexpr uint32_t leaf1_ecx_osxsave = 1u << 27;
constexpr uint32_t leaf1_ecx_avx = 1u << 28;
constexpr uint32_t leaf7_ebx_avx2 = 1u << 5;
constexpr uint32_t leaf7_ebx_avx512f = 1u << 16;
constexpr uint32_t leaf7_ebx_avx512bw = 1u << 30;
constexpr uint32_t leaf7_ecx_gfni = 1u << 8;

// XCR0: SSE (XMM) and AVX (upper YMM) state; AVX-512 opmask, upper ZMM0-15 and ZMM16-31.
constexpr uint64_t xcr0_ymm = 0x6;
constexpr uint64_t xcr0_zmm = 0xe0;

unsigned read_features()
{
#if defined(__x86_64__) || defined(__i386__)
    regs r{};
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0)
        return 0;
    r.max_leaf = eax;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        r.leaf1_ecx = ecx;
        r.leaf1_edx = edx;
    }
    if (r.max_leaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        r.leaf7_ebx = ebx;
        r.leaf7_ecx = ecx;
    }
    if (r.leaf1_ecx & leaf1_ecx_osxsave) {
        // xgetbv is only defined once the OS has set CR4.OSXSAVE, which the bit above reports.
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        r.xcr0 = (uint64_t{hi} << 32) | lo;
    }
    return decode(r);
#else
    return 0;
#endif
}

}  // namespace

unsigned decode(const regs &r)
{
    unsigned f = 0;
    if (r.max_leaf < 1)
        return 0;
    if (r.leaf1_edx & leaf1_edx_sse2)
        f |= sse2;
    if ((f & sse2) && (r.leaf1_ecx & leaf1_ecx_ssse3))
        f |= ssse3;

    const bool os_ymm = (r.leaf1_ecx & leaf1_ecx_osxsave) && (r.xcr0 & xcr0_ymm) == xcr0_ymm;
    if (!os_ymm || !(r.leaf1_ecx & leaf1_ecx_avx) || r.max_leaf < 7)
        return f;
    if ((f & ssse3) && (r.leaf7_ebx & leaf7_ebx_avx2))
        f |= avx2;
    // Every form of it we use (VEX at 256 bits, EVEX at 512) needs the AVX state saved; the
    // width's own feature, tested with it, says which form may run.
    if (r.leaf7_ecx & leaf7_ecx_gfni)
        f |= gfni;

    if ((r.xcr0 & xcr0_zmm) != xcr0_zmm)
        return f;
    if ((f & avx2) && (r.leaf7_ebx & leaf7_ebx_avx512f)) {
        f |= avx512f;
        if (r.leaf7_ebx & leaf7_ebx_avx512bw)
            f |= avx512bw;
    }
    return f;
}

unsigned features()
{
    static const unsigned f = read_features();
    return f;
}

}  // namespace parix::cpu
