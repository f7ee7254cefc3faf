#include "state/data_context.h"

#include "load/file.h"
#include "model/strings.h"

#include "tezo-backend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sys/uio.h>
#include <unistd.h>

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
    if (stride == piece) {
        vemba_write_tensor_bytes(sink, t, offset, piece * count, staging);
        return;
    }
    for (size_t i = 0; i < count; i++) {
        vemba_write_tensor_bytes(sink, t, offset + i * stride, piece, staging);
    }
}

bool vemba_byte_source::read(void * dst, size_t n) {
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
    TEZO_ASSERT(pos <= size_);
    pos_ = pos;
}

void vemba_byte_source::fetch_pieces(uint8_t * const * dsts, size_t piece, size_t count) {
    const size_t start = pos_;
    for (size_t i = 0; i < count; i++) {
        fetch(dsts[i], piece);
        pos_ += piece;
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
    if (piece > remaining() || count > remaining() / piece) {
        return false;
    }
    TEZO_ASSERT(offset + (count - 1) * stride + piece <= tezo_nbytes(t));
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
        std::vector<uint8_t *> dsts(count);
        for (size_t i = 0; i < count; i++) {
            dsts[i] = (uint8_t *) t->data + offset + i * stride;
        }
        fetch_pieces(dsts.data(), piece, count);
    } else {
        if (staging.size() < piece) {
            staging.resize(piece);
        }
        for (size_t i = 0; i < count; i++) {
            fetch(staging.data(), piece);
            pos_ += piece;
            tezo_backend_tensor_set(t, staging.data(), offset + i * stride, piece);
        }
        pos_ -= count * piece;
    }
    pos_ += count * piece;
    return true;
}

namespace {

constexpr size_t CHUNK = 64 * 1024;

} // namespace

vemba_file_source::vemba_file_source(vemba_file & file, size_t begin)
    : vemba_byte_source(file.size >= begin ? file.size - begin : 0), fd_(fileno(file.stream)), begin_(begin) {}

void vemba_file_source::read_at(void * dst, size_t n, size_t at) const {
    uint8_t * out = (uint8_t *) dst;
    while (n > 0) {
        const ssize_t got = pread(fd_, out, n, (off_t) (begin_ + at));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(format("read error: %s", strerror(errno)));
        }
        if (got == 0) {
            throw std::runtime_error("unexpectedly reached end of file");
        }
        out += got;
        at += (size_t) got;
        n -= (size_t) got;
    }
}

void vemba_file_source::fetch(void * dst, size_t n) {
    if (pos_ >= chunk_at_ && pos_ + n <= chunk_at_ + chunk_len_) {
        memcpy(dst, chunk_.data() + (pos_ - chunk_at_), n);
        return;
    }
    if (n >= CHUNK / 4) {
        read_at(dst, n, pos_);
        return;
    }
    chunk_.resize(CHUNK);
    chunk_len_ = 0;
    chunk_at_ = pos_;
    const size_t len = std::min(CHUNK, size_ - pos_);
    read_at(chunk_.data(), len, pos_);
    chunk_len_ = len;
    memcpy(dst, chunk_.data(), n);
}

void vemba_file_source::fetch_pieces(uint8_t * const * dsts, size_t piece, size_t count) {
    // One system call for many pieces: the transposed V rows of a layer are hundreds of them.
    std::vector<iovec> iov;
    size_t at = pos_;
    for (size_t i = 0; i < count;) {
        const size_t batch = std::min<size_t>(count - i, IOV_MAX);
        iov.resize(batch);
        for (size_t j = 0; j < batch; j++) {
            iov[j] = { dsts[i + j], piece };
        }
        size_t done = 0;
        const size_t want = batch * piece;
        while (done < want) {
            const ssize_t got = preadv(fd_, iov.data(), (int) iov.size(), (off_t) (begin_ + at + done));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error(format("read error: %s", strerror(errno)));
            }
            if (got == 0) {
                throw std::runtime_error("unexpectedly reached end of file");
            }
            done += (size_t) got;
            // Drop the pieces that are complete and shorten the one read in part.
            size_t skip = (size_t) got;
            size_t k = 0;
            while (k < iov.size() && skip >= iov[k].iov_len) {
                skip -= iov[k].iov_len;
                k++;
            }
            iov.erase(iov.begin(), iov.begin() + (long) k);
            if (!iov.empty()) {
                iov[0].iov_base = (uint8_t *) iov[0].iov_base + skip;
                iov[0].iov_len -= skip;
            }
        }
        at += want;
        i += batch;
    }
}
