// kvarn_data.cpp: the pattern, its buffers, and the loops that move them.
#include "kvarn_data.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kvarn
{
namespace
{

// Built at compile time: each step of a linear congruential sequence gives its top byte to one
// position of the block, so every run, and every later read-only pass, sees the same pattern
// bytes.
constexpr auto pattern_table = [] {
    std::array<unsigned char, pattern_block> table{};
    uint64_t x = 0x6b7661726eULL;
    for (auto &byte : table) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = static_cast<unsigned char>(x >> 56);
    }
    return table;
}();

}  // namespace

// The size is rounded up to whole pattern blocks, so it stays a multiple of the alignment as
// aligned_alloc expects; a failed allocation gives an empty buffer.
buffer alloc_buffer(uint64_t size)
{
    return buffer(
        static_cast<unsigned char *>(std::aligned_alloc(pattern_block, buffer_size(size))));
}

bool pattern_source::init(uint64_t max_len)
{
    size_ = pattern_source_size(max_len);
    buf_ = alloc_buffer(size_);
    if (!buf_)
        return false;
    // size_ is a whole number of pattern blocks, so this loop fills every byte of the buffer with
    // copies of the table.
    for (uint64_t pos = 0; pos + pattern_block <= size_; pos += pattern_block)
        std::memcpy(buf_.get() + pos, pattern_table.data(), pattern_block);
    return true;
}

const unsigned char *pattern_source::bytes_of(uint64_t seed, uint64_t off, uint64_t len)
{
    // With P = pattern_block and off = 3P + 10: phase is 10 and first is 3P, so the stamps at buf,
    // buf + P, … carry the file offsets 3P, 4P, …, and the returned buf + 10 lines up with off.
    const uint64_t phase = off % pattern_block;
    const uint64_t first = off - phase;
    for (uint64_t block = first; block < off + len; block += pattern_block) {
        const uint64_t stamp[2] = {seed, block};
        std::memcpy(buf_.get() + (block - first), stamp, stamp_size);
    }
    return buf_.get() + phase;
}

// pwrite at an explicit offset leaves no shared file position, so threads writing one file through
// their own descriptors cannot disturb each other; EINTR and short writes are retried, and a
// zero-byte write ends the loop as EIO instead of spinning.
int write_all(int fd, const unsigned char *p, uint64_t len, uint64_t off, uint64_t &done)
{
    done = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(off + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

// Same loop for reading; a read of 0 bytes before len is reached means the file ended, reported as
// EIO with eof set so the caller can tell a short file from a device error.
int read_all(int fd, unsigned char *p, uint64_t len, uint64_t off, uint64_t &done, bool &eof)
{
    done = 0;
    eof = false;
    while (done < len) {
        ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(off + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0) {
            eof = true;
            return EIO;
        }
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

}  // namespace kvarn
