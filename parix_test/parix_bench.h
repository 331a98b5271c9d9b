/* parix_bench.h: timing of parity generation and reconstruction for every implementation. */
#ifndef TOVA_PARIX_BENCH_H
#define TOVA_PARIX_BENCH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prints one line per implementation, method and I/O size on standard output; reads the data
 * column count (at least 1) and the verbosity from pxo_opts. */
void run_parix_benchmark(void);
/* Each pass by itself; both need the 16 MiB buffer that run_parix_benchmark sets up. */
void run_gen_bench(void);
void run_rec_bench(void);

#ifdef __cplusplus
}
#endif

#endif
