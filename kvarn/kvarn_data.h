// kvarn_data.h: the data of a run: page-aligned buffers, the pattern every region is written
// with (a block of pseudo-random bytes whose start is stamped with the region's seed and the
// block's offset), and the loops that move it to and from a file.
#ifndef KVARN_DATA_H
#define KVARN_DATA_H

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kvarn_engine.h"

namespace kvarn
{

inline constexpr uint64_t stamp_size = 16;

struct free_delete {
    void operator()(unsigned char *p) const noexcept { std::free(p); }
};
using buffer = std::unique_ptr<unsigned char[], free_delete>;

constexpr uint64_t buffer_size(uint64_t size)
{
    return (size + pattern_block - 1) / pattern_block * pattern_block;
}

// Page-aligned, so that it also serves O_DIRECT; empty when out of memory.
buffer alloc_buffer(uint64_t size);

// The pattern source holds the longest chunk wherever within a block it starts.
constexpr uint64_t pattern_source_size(uint64_t max_len)
{
    return buffer_size(max_len + 2 * pattern_block);
}

// The expected contents of any byte range of a region without a copy per chunk: the
// buffer repeats the pattern with period pattern_block, so the bytes of file offset x
// start at buf + x % pattern_block; only the stamps at block starts are rewritten.
class pattern_source
{
   public:
    bool init(uint64_t max_len);
    const unsigned char *bytes_of(uint64_t seed, uint64_t off, uint64_t len);

   private:
    buffer buf_;
    uint64_t size_ = 0;
};

// Both return 0 or an errno value; `done` counts the bytes moved before the failure.
// A read that meets the end of the file early reports it through `eof`.
int write_all(int fd, const unsigned char *p, uint64_t len, uint64_t off, uint64_t &done);
int read_all(int fd, unsigned char *p, uint64_t len, uint64_t off, uint64_t &done, bool &eof);

}  // namespace kvarn

#endif
