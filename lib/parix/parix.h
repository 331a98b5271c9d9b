/* parix.h: parity over GF(2^8) for one, two or three parity columns: buffers, maps, generation,
 * reconstruction, and the run-time choice among implementations. */
#ifndef TOVA_PARIX_H
#define TOVA_PARIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Buffers --------------------------------------------------------------------------- */

/* abd_alloc zero-fills the buffer when given this flag; with 0 the contents are unspecified. */
#define ABD_FLAG_ZERO 0x1
/* Set on a buffer made by abd_get_from_buf: abd_free releases the header, not the memory. */
#define ABD_FLAG_BORROWED 0x100

typedef struct abd {
    void *abd_buf;      /* 64-byte aligned when allocated here */
    uint64_t abd_size;  /* bytes usable from abd_buf */
    uint32_t abd_flags;
} abd_t;

/* A buffer of at least size bytes, 64-byte aligned; NULL when out of memory or the flag is
 * unknown. */
abd_t *abd_alloc(size_t size, int flag);
/* Wraps memory the caller owns (any alignment), for tests and callers with their own buffers. */
abd_t *abd_get_from_buf(void *buf, size_t size);
void abd_free(abd_t *abd);
void *abd_to_buf(abd_t *abd);

/* ---- I/O descriptor -------------------------------------------------------------------- */

/* The data of one I/O: io_size bytes starting io_offset bytes into io_abd's buffer. */
typedef struct tovaio {
    abd_t *io_abd;
    uint64_t io_size;
    uint64_t io_offset;
} tovaio_t;

/* Fills the descriptor's bytes with reproducible pseudo-random data (a fixed seed). */
void init_tovaio_abd(tovaio_t *zio);
/* The same, from the given seed: equal seeds give equal bytes. */
void init_tovaio_abd_seeded(tovaio_t *zio, uint64_t seed);

/* ---- Maps ------------------------------------------------------------------------------ */

typedef struct parix_col {
    uint8_t *rc_data;  /* parity: owned by the map; data: inside the descriptor's buffer */
    uint64_t rc_size;  /* bytes; a whole number of sectors, possibly 0 */
} parix_col_t;

/*
 * Columns 0 .. rm_firstdatacol-1 are P, Q, R (as many as there are parity columns), the rest the
 * data columns in order. Data column i (map column rm_firstdatacol + i) takes the i-th run of the
 * I/O's bytes; every parity column is as long as the longest data column, and shorter data
 * columns count as zero-padded to that length.
 */
typedef struct parix_map {
    uint64_t rm_cols;          /* total columns, parity included */
    uint64_t rm_firstdatacol;  /* parity columns (1 to 3) */
    uint64_t rm_shift;         /* sector size is 1 << rm_shift bytes */
    uint64_t rm_size;          /* data bytes */
    parix_col_t *rm_col;       /* rm_cols entries */
    void *rm_private;          /* the library's storage */
} parix_map_t;

/*
 * Splits the descriptor's io_size bytes into cols - parity data columns of whole sectors
 * (1 << shift bytes); when the sectors do not divide evenly, the first columns take one sector
 * more. NULL (errno EINVAL) when parity is not 1 to 3, there is no data column, shift exceeds
 * 31, io_size is 0 or not a whole number of sectors, or the bytes lie outside the buffer;
 * NULL (errno ENOMEM) when out of memory.
 */
parix_map_t *vdev_parix_map_alloc(tovaio_t *zio, uint64_t shift, uint64_t cols, uint64_t parity);
void vdev_parix_map_free(parix_map_t *rm);

/* Bits of the parity columns, as vdev_parix_reconstruct reports which ones it solved with. */
#define PARIX_P 0x1
#define PARIX_Q 0x2
#define PARIX_R 0x4

/* P, PQ or PQR by the map's parity count, with the current implementation. */
void vdev_parix_generate_parity(parix_map_t *rm);

/*
 * Rebuilds the ntgts listed map columns (data or parity, any order) from the others. Returns
 * the PARIX_* bits of the parity columns that the lost data was solved from (0 when only parity
 * was lost), -EINVAL for a target out of range, repeated, or more targets than parity columns,
 * and -EDOM when two lost data columns are indistinguishable to the parity (their indices are
 * equal modulo 255, which only maps of more than 255 data columns have).
 * Each thread keeps the solutions of its last four losses (which data columns, from which
 * parity), whatever map they came from: a loss met again, on any map, is not solved again. The
 * caller keeps nothing for it.
 */
int vdev_parix_reconstruct(parix_map_t *rm, const int *tgts, int ntgts);

/* Method names, indexed by parity count - 1 and by reconstruction method. */
extern const char *const parix_gen_name[3];
extern const char *const parix_rec_name[7];
/* The parix_rec_name index of a nonzero PARIX_* set (P=0, Q=1, R=2, PQ=3, PR=4, QR=5, PQR=6). */
int parix_rec_method(int parity_bits);

/* ---- Implementations ------------------------------------------------------------------- */

/*
 * Makes the named implementation current for all later parity calls of the process. "fastest"
 * chooses the preferred one that the CPU can run. Returns 0, -EINVAL for a name the library does
 * not have, -ENOTSUP for one this CPU cannot run.
 */
int vdev_parix_impl_set(const char *name);
/* The current implementation's name. */
const char *vdev_parix_impl_get(void);
/* The i-th implementation the library has, in order of preference (last is preferred), or NULL
 * past the end. */
const char *vdev_parix_impl_name(size_t i);
/* Nonzero when the named implementation exists and this CPU can run it. */
int vdev_parix_impl_supported(const char *name);

/* ---- Time and the test tool's options -------------------------------------------------- */

typedef int64_t hrtime_t;
/* Monotonic nanoseconds. */
hrtime_t gethrtime(void);

typedef struct parix_opts {
    uint64_t pxo_dcols;    /* data columns, at least 1 */
    uint64_t pxo_shift;    /* sector shift for the correctness sweep */
    uint64_t pxo_io_size;  /* I/O bytes for the correctness sweep, 0 for its grid */
    uint64_t pxo_seed;
    int64_t pxo_v;         /* verbosity; nonzero is verbose */
} parix_opts_t;

extern parix_opts_t pxo_opts;

#ifdef __cplusplus
}
#endif

#endif
