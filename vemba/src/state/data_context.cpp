/*
 * Moves raw bytes between tensors and a memory buffer or file. Writing goes from a tensor to a
 * sink, straight from host memory or through a staging vector that the caller passes in and that
 * only grows. Reading goes through a byte source whose public reads check the bytes remaining,
 * then copy from its in-memory view or call fetch, and only then advance the position. The fetch
 * functions neither check bounds nor leave the position moved, so they rely on those callers. The
 * file source implements them with positioned reads and a small read-ahead chunk.
 */
#include "state/data_context.h"

#include "file/file.h"
#include "string_format.h"

#include "tezo-backend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <sys/uio.h>
#include <unistd.h>

// The caller provides a buffer with room for everything written; ptr and buf_size advance
// together, so buf_size is the total so far.
void vemba_data_buffer_context::write(const void * src, size_t size) {
    if (size == 0) {
        return;
    }
    memcpy(ptr, src, size);
    ptr += size;
    buf_size += size;
}

void vemba_data_file_context::write(const void * src, size_t size) {
    file->write_raw(src, size);
    size_written += size;
}

void vemba_write_tensor_bytes(vemba_data_context & sink, const tezo_tensor * t, size_t offset, size_t n,
                              std::vector<uint8_t> & staging) {
    if (n == 0) {
        return;
    }
    TEZO_ASSERT(offset + n <= tezo_nbytes(t));
    // The cache lives in host memory here: no copy is needed on the way out.
    if (t->buffer != nullptr && tezo_backend_buffer_is_host(t->buffer)) {
        sink.write((const uint8_t *) t->data + offset, n);
        return;
    }
    if (staging.size() < n) {
        staging.resize(n);
    }
    tezo_backend_tensor_get(t, staging.data(), offset, n);
    sink.write(staging.data(), n);
}

void vemba_write_tensor_pieces(vemba_data_context & sink, const tezo_tensor * t, size_t offset, size_t stride,
                               size_t piece, size_t count, std::vector<uint8_t> & staging) {
    // Pieces without gaps go out as one write; the sink receives the same bytes either way.
    if (stride == piece) {
        vemba_write_tensor_bytes(sink, t, offset, piece * count, staging);
        return;
    }
    for (size_t i = 0; i < count; i++) {
        vemba_write_tensor_bytes(sink, t, offset + i * stride, piece, staging);
    }
}

bool vemba_byte_source::read(void * dst, size_t n) {
    // A refused read leaves both the position and dst untouched.
    if (n > remaining()) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    if (const uint8_t * p = view()) {
        memcpy(dst, p, n);
    } else {
        fetch(dst, n);
    }
    pos_ += n;
    return true;
}

bool vemba_byte_source::skip(size_t n) {
    if (n > remaining()) {
        return false;
    }
    pos_ += n;
    return true;
}

void vemba_byte_source::seek(size_t pos) {
    // The end itself is a valid position, with nothing remaining.
    TEZO_ASSERT(pos <= size_);
    pos_ = pos;
}

// fetch reads at pos_, so the position steps through the pieces and is then put back for the
// caller to advance.
void vemba_byte_source::fetch_pieces(uint8_t * const * dsts, size_t piece, size_t count) {
    const size_t start = pos_;
    for (size_t i = 0; i < count; i++, pos_ += piece) {
        fetch(dsts[i], piece);
    }
    pos_ = start;
}

bool vemba_byte_source::read_into_tensor(tezo_tensor * t, size_t offset, size_t n, std::vector<uint8_t> & staging) {
    return read_pieces_into_tensor(t, offset, n, n, 1, staging);
}

bool vemba_byte_source::read_pieces_into_tensor(tezo_tensor * t, size_t offset, size_t stride, size_t piece,
                                                size_t count, std::vector<uint8_t> & staging) {
    if (count == 0 || piece == 0) {
        return true;
    }
    // Dividing avoids an overflow in piece * count. With 100 bytes remaining and pieces of 30, a
    // count of 3 passes and 4 is refused.
    if (piece > remaining() || count > remaining() / piece) {
        return false;
    }
    TEZO_ASSERT(offset + (count - 1) * stride + piece <= tezo_nbytes(t));
    // The count > 1 test ends the recursion, since the merged call has a stride equal to its
    // piece.
    if (stride == piece && count > 1) {
        // Adjacent pieces (the rows of a full cache) are one read.
        return read_pieces_into_tensor(t, offset, piece * count, piece * count, 1, staging);
    }
    const bool host = t->buffer != nullptr && tezo_backend_buffer_is_host(t->buffer);
    if (const uint8_t * p = view()) {
        for (size_t i = 0; i < count; i++) {
            tezo_backend_tensor_set(t, p + i * piece, offset + i * stride, piece);
        }
    } else if (host) {
        // Host tensors are filled in place, so the source can read all the pieces together without
        // staging.
        std::vector<uint8_t *> dsts(count);
        for (size_t i = 0; i < count; i++) {
            dsts[i] = (uint8_t *) t->data + offset + i * stride;
        }
        fetch_pieces(dsts.data(), piece, count);
    } else {
        if (staging.size() < piece) {
            staging.resize(piece);
        }
        const size_t start = pos_;
        for (size_t i = 0; i < count; i++, pos_ += piece) {
            fetch(staging.data(), piece);
            tezo_backend_tensor_set(t, staging.data(), offset + i * stride, piece);
        }
        // Put back so that the single advance below is right for every branch.
        pos_ = start;
    }
    pos_ += count * piece;
    return true;
}

namespace {

constexpr size_t CHUNK = 64 * 1024;

// Fills every buffer of iov, in order, from the file at offset: retried after interruptions and
// short reads.
void read_vectored(int fd, std::vector<iovec> iov, size_t offset) {
    size_t k = 0;  // the first buffer not yet full
    while (k < iov.size()) {
        // One preadv call takes at most IOV_MAX buffers; longer lists take several rounds.
        const int n = (int) std::min<size_t>(iov.size() - k, IOV_MAX);
        const ssize_t got = preadv(fd, iov.data() + k, n, (off_t) offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(format("read error: %s", strerror(errno)));
        }
        // Nothing read means the end of the file; without the throw the loop would never finish.
        if (got == 0) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
        offset += (size_t) got;
        // Pass the buffers now full and shorten the one read in part.
        size_t left = (size_t) got;
        // After 150 bytes into two buffers of 100, the first is passed and the second resumes 50
        // bytes in with 50 to go.
        while (k < iov.size() && left >= iov[k].iov_len) {
            left -= iov[k].iov_len;
            k++;
        }
        if (k < iov.size()) {
            iov[k].iov_base = (uint8_t *) iov[k].iov_base + left;
            iov[k].iov_len -= left;
        }
    }
}

} // namespace

// A begin past the end of the file gives an empty source. Reads use the descriptor with explicit
// offsets, so they do not move the stream's position.
vemba_file_source::vemba_file_source(vemba_file & file, size_t begin)
    : vemba_byte_source(file.size >= begin ? file.size - begin : 0), fd_(fileno(file.stream)), begin_(begin) {}

void vemba_file_source::read_at(void * dst, size_t n, size_t at) const {
    read_vectored(fd_, { iovec{ dst, n } }, begin_ + at);
}

void vemba_file_source::fetch(void * dst, size_t n) {
    // Used only when the chunk holds the whole range; a partial overlap is read anew.
    if (pos_ >= chunk_at_ && pos_ + n <= chunk_at_ + chunk_len_) {
        memcpy(dst, chunk_.data() + (pos_ - chunk_at_), n);
        return;
    }
    // Reads of 16 KiB or more skip the chunk, saving a second copy.
    if (n >= CHUNK / 4) {
        read_at(dst, n, pos_);
        return;
    }
    chunk_.resize(CHUNK);
    // Emptied before the read, so that if it throws, the half-filled chunk is not taken for valid
    // data later.
    chunk_len_ = 0;
    chunk_at_ = pos_;
    // Clipped at the end of the source; n still fits, as callers have checked it against the bytes
    // remaining.
    const size_t len = std::min(CHUNK, size_ - pos_);
    read_at(chunk_.data(), len, pos_);
    chunk_len_ = len;
    memcpy(dst, chunk_.data(), n);
}

void vemba_file_source::fetch_pieces(uint8_t * const * dsts, size_t piece, size_t count) {
    // Few system calls for many pieces: the transposed V rows of a layer are hundreds of them.
    std::vector<iovec> iov(count);
    for (size_t i = 0; i < count; i++) {
        iov[i] = { dsts[i], piece };
    }
    read_vectored(fd_, std::move(iov), begin_ + pos_);
}
