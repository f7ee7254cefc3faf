// The byte sinks and the bounded byte sources of state serialisation. The writers append through
// a sink into a caller's memory block or a file; the restores read through a source that knows
// how many bytes it holds and refuses, without reading, any request beyond them.
#pragma once

#include "tezo.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct vemba_file;

// ---------------------------------------------------------------------------------------------
// Sinks

struct vemba_data_context {
    virtual void   write(const void * src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~vemba_data_context() = default;
};

// Writes into a caller's block, which must hold the whole blob: at least the size bound of what
// is written (vemba_state_get_size, vemba_state_seq_get_size). The bound is exact or larger by
// construction, so the sink checks nothing.
struct vemba_data_buffer_context : vemba_data_context {
    explicit vemba_data_buffer_context(uint8_t * p) : ptr(p) {}
    void   write(const void * src, size_t size) override;
    size_t get_size_written() override { return buf_size; }

    uint8_t * ptr;
    size_t    buf_size = 0;
};

// Writes into an open file it does not own; a failed write throws "write error: %s".
struct vemba_data_file_context : vemba_data_context {
    explicit vemba_data_file_context(vemba_file * f) : file(f) {}
    void   write(const void * src, size_t size) override;
    size_t get_size_written() override { return size_written; }

    vemba_file * file;
    size_t       size_written = 0;
};

// Appends n bytes of t's data from byte offset: straight from the tensor's memory when its buffer
// is host memory, else through staging (grown as needed, never shrunk).
void vemba_write_tensor_bytes(vemba_data_context & sink, const tezo_tensor * t, size_t offset, size_t n,
                              std::vector<uint8_t> & staging);
// Appends count pieces of piece bytes, piece i from byte offset + i x stride.
void vemba_write_tensor_pieces(vemba_data_context & sink, const tezo_tensor * t, size_t offset, size_t stride,
                               size_t piece, size_t count, std::vector<uint8_t> & staging);

// ---------------------------------------------------------------------------------------------
// Sources

class vemba_byte_source {
public:
    virtual ~vemba_byte_source() = default;

    size_t size() const { return size_; }
    size_t tell() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }

    // Each returns false, having read and moved nothing, when fewer than n bytes remain. A file
    // that fails underneath throws the file layer's exception.
    bool read(void * dst, size_t n);
    bool skip(size_t n);
    template <typename T> bool read_value(T & v) { return read(&v, sizeof(v)); }
    // Copies the next n bytes into t's data at byte offset, which must lie inside the tensor.
    bool read_into_tensor(tezo_tensor * t, size_t offset, size_t n, std::vector<uint8_t> & staging);
    // Copies the next count x piece bytes into t as count pieces, piece i at byte offset + i x
    // stride; every piece must lie inside the tensor.
    bool read_pieces_into_tensor(tezo_tensor * t, size_t offset, size_t stride, size_t piece, size_t count,
                                 std::vector<uint8_t> & staging);

    // Moves to pos, at most size().
    void seek(size_t pos);

protected:
    explicit vemba_byte_source(size_t size) : size_(size) {}

    // The next n bytes, known to be there: a pointer into memory, or null for a source that
    // must copy them (fetch).
    virtual const uint8_t * view() const = 0;
    virtual void fetch(void * dst, size_t n) = 0;
    // count pieces of piece bytes, one after the other from the position, into dsts[i].
    virtual void fetch_pieces(uint8_t * const * dsts, size_t piece, size_t count);

    size_t size_;
    size_t pos_ = 0;
};

// size bytes at data, read in place.
class vemba_memory_source : public vemba_byte_source {
public:
    vemba_memory_source(const uint8_t * data, size_t size) : vemba_byte_source(size), data_(data) {}

protected:
    const uint8_t * view() const override { return data_ + pos_; }
    void fetch(void *, size_t) override {}

private:
    const uint8_t * data_;
};

// The bytes of an open file from offset begin to its end, read at absolute offsets: small reads
// come from a chunk read ahead, large ones and scattered pieces go from the file straight to
// their destination, so a session costs about one copy of its bytes, as a plain read does. A
// failing or short read throws "read error: %s" or "unexpectedly reached end of file".
class vemba_file_source : public vemba_byte_source {
public:
    vemba_file_source(vemba_file & file, size_t begin);

protected:
    const uint8_t * view() const override { return nullptr; }
    void fetch(void * dst, size_t n) override;
    void fetch_pieces(uint8_t * const * dsts, size_t piece, size_t count) override;

private:
    void read_at(void * dst, size_t n, size_t at) const;

    int                  fd_;
    size_t               begin_;
    std::vector<uint8_t> chunk_;
    size_t               chunk_at_  = 0;  // source offset of chunk_[0]
    size_t               chunk_len_ = 0;
};
