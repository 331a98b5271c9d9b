/* kvarn option-value parsing and result table, callable from C and C++. */
#ifndef KVARN_UTIL_H
#define KVARN_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVARN_MAX_VALUES 32

/* One ranged option: a single value, a comma list, or low/high/increment. */
typedef struct range_param {
    uint64_t val[KVARN_MAX_VALUES];
    uint64_t val_count;
    uint64_t val_low;
    uint64_t val_high;
    uint64_t val_inc;
    uint64_t next_val;
} range_param_t;

/* Bits of the option-given word. */
#define KVARN_GIVEN_VALUE 0x1
#define KVARN_GIVEN_LOW 0x2
#define KVARN_GIVEN_HIGH 0x4
#define KVARN_GIVEN_INCR 0x8

/* Run flags: cmd_args_t.flags and run_stats_t.flags. */
#define KVARN_FLAG_WRITE 0x01
#define KVARN_FLAG_READ 0x02
#define KVARN_FLAG_VERIFY 0x04
#define KVARN_FLAG_CLEANUP 0x08
#define KVARN_FLAG_FPP 0x10
#define KVARN_FLAG_DIRECT 0x80

/* I/O kinds: cmd_args_t.io_type. */
#define KVARN_IO_DMUIO 0x1

typedef struct cmd_args {
    range_param_t thread_count;
    range_param_t region_count;
    range_param_t region_size;
    range_param_t chunk_size;
    range_param_t offset;
    range_param_t block_size;
    uint64_t region_noise;
    uint64_t chunk_noise;
    uint64_t thread_delay; /* microseconds */
    char *path;            /* directory that holds the regions */
    char *name;            /* null reports as "kvarn" */
    uint32_t flags;
    uint32_t io_type;
    uint32_t verbose;
    uint32_t human_readable;
    int rc;
} cmd_args_t;

typedef struct run_time {
    uint32_t sec;
    uint32_t nsec;
} run_time_t;

/* start and stop are monotonic-clock readings; the report shows elapsed. */
typedef struct run_timing {
    run_time_t start;
    run_time_t stop;
    run_time_t elapsed;
} run_timing_t;

typedef struct run_stats {
    uint32_t id;
    uint64_t chunk_size;
    uint32_t thread_count;
    uint32_t region_count;
    uint64_t region_size;
    uint64_t offset;
    uint32_t region_noise;
    uint32_t chunk_noise;
    uint32_t thread_delay;
    uint32_t flags;
    uint32_t block_size;
    run_timing_t total_time;
    run_timing_t create_time;
    run_timing_t remove_time;
    run_timing_t write_time;
    run_timing_t read_time;
    uint64_t write_bytes;
    uint64_t write_chunks;
    uint64_t read_bytes;
    uint64_t read_chunks;
} run_stats_t;

int set_count(const char *pattern, const char *list_pattern, range_param_t *range, const char *str,
              int *given, const char *name);
int set_lhi(const char *pattern, range_param_t *range, const char *str, int which, int *given,
            const char *name);
int set_noise(uint64_t *value, const char *str, const char *name);
int set_load_params(cmd_args_t *args, const char *list);
int check_mutual_exclusive_command_lines(int given, const char *name);

int print_stats_header(cmd_args_t *args);
void print_stats(cmd_args_t *args, run_stats_t *stats);

#ifdef KVARN_UTIL_TESTING
/* File-local helpers, given external linkage only in the unit-test build. */
int kmgt_to_uint64(const char *str, uint64_t *value);
int regex_match(const char *str, const char *pattern);
int split_string(const char *str, const char *pattern, range_param_t *range);
char *uint64_to_kmgt(char *buf, uint64_t value);
char *kmgt_per_sec(char *buf, uint64_t bytes, double seconds);
#endif

#ifdef __cplusplus
}
#endif

#endif
