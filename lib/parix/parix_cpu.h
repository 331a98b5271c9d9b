// parix_cpu.h: which vector instruction sets this CPU has and the OS saves across context switches.
//
// A vectorised implementation may only be entered when both hold: the CPU must decode its
// instructions (CPUID) and the kernel must have enabled the register state they use (XCR0,
// read with xgetbv), else the first wide register write faults or is silently lost on a switch.
#ifndef TOVA_PARIX_CPU_H
#define TOVA_PARIX_CPU_H

#include <cstdint>

namespace parix::cpu {

enum feature : unsigned {
    sse2 = 1u << 0,
    ssse3 = 1u << 1,
    avx2 = 1u << 2,
    avx512f = 1u << 3,
    avx512bw = 1u << 4,
    // Galois-field instructions; usable at a width only together with that width's feature.
    gfni = 1u << 5,
};

// The raw words that the features are decoded from.
struct regs {
    uint32_t max_leaf;   // CPUID leaf 0, EAX
    uint32_t leaf1_ecx;  // CPUID leaf 1
    uint32_t leaf1_edx;
    uint32_t leaf7_ebx;  // CPUID leaf 7, subleaf 0
    uint32_t leaf7_ecx;
    uint64_t xcr0;       // 0 when the OS has not enabled XSAVE (OSXSAVE clear)
};

// Pure decoding, so that CPUs and kernels other than this one can be checked in tests.
unsigned decode(const regs &r);

// This machine's features, read once.
unsigned features();

inline bool has(unsigned f)
{
    return (features() & f) == f;
}

}  // namespace parix::cpu

struct parix_map;
namespace parix {

struct rec_plan;

// The vectorised implementations, one per source file, each compiled for its instruction set.
// Enter one only when its *_supported() holds.
void sse2_generate(parix_map *rm, unsigned which);
void sse2_reconstruct(parix_map *rm, const rec_plan *plan);
void ssse3_generate(parix_map *rm, unsigned which);
void ssse3_reconstruct(parix_map *rm, const rec_plan *plan);
void avx2_generate(parix_map *rm, unsigned which);
void avx2_reconstruct(parix_map *rm, const rec_plan *plan);
void avx512f_generate(parix_map *rm, unsigned which);
void avx512f_reconstruct(parix_map *rm, const rec_plan *plan);
void avx512bw_generate(parix_map *rm, unsigned which);
void avx512bw_reconstruct(parix_map *rm, const rec_plan *plan);
void avx2_gfni_generate(parix_map *rm, unsigned which);
void avx2_gfni_reconstruct(parix_map *rm, const rec_plan *plan);
void gfni_generate(parix_map *rm, unsigned which);
void gfni_reconstruct(parix_map *rm, const rec_plan *plan);

inline bool sse2_supported()
{
    return cpu::has(cpu::sse2);
}
inline bool ssse3_supported()
{
    return cpu::has(cpu::ssse3);
}
inline bool avx2_supported()
{
    return cpu::has(cpu::avx2);
}
inline bool avx512f_supported()
{
    return cpu::has(cpu::avx512f);
}
inline bool avx512bw_supported()
{
    return cpu::has(cpu::avx512bw);
}
// GFNI at 256 bits in its VEX form, with AVX2 around it.
inline bool avx2_gfni_supported()
{
    return cpu::has(cpu::avx2 | cpu::gfni);
}
// GFNI at 512 bits in its EVEX form, with AVX-512BW around it.
inline bool gfni_supported()
{
    return cpu::has(cpu::avx512bw | cpu::gfni);
}

}  // namespace parix

#endif
