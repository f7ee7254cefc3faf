#include "state/data_context.h"

#include "load/file.h"

#include "tezo-backend.h"

#include <cstdio>
#include <cstring>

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
    moved();
    return true;
}

void vemba_byte_source::seek(size_t pos) {
    TEZO_ASSERT(pos <= size_);
    pos_ = pos;
    moved();
}

bool vemba_byte_source::read_into_tensor(tezo_tensor * t, size_t offset, size_t n, std::vector<uint8_t> & staging) {
    if (n > remaining()) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    TEZO_ASSERT(offset + n <= tezo_nbytes(t));
    if (const uint8_t * p = view()) {
        tezo_backend_tensor_set(t, p, offset, n);
    } else if (t->buffer != nullptr && tezo_backend_buffer_is_host(t->buffer)) {
        // Straight from the file into the cache: a session load costs one copy, like a plain read.
        fetch((uint8_t *) t->data + offset, n);
    } else {
        if (staging.size() < n) {
            staging.resize(n);
        }
        fetch(staging.data(), n);
        tezo_backend_tensor_set(t, staging.data(), offset, n);
    }
    pos_ += n;
    return true;
}

vemba_file_source::vemba_file_source(vemba_file & file, size_t begin)
    : vemba_byte_source(file.size >= begin ? file.size - begin : 0), file_(file), begin_(begin) {
    moved();
}

void vemba_file_source::fetch(void * dst, size_t n) {
    file_.read_raw(dst, n);
}

void vemba_file_source::moved() {
    file_.seek(begin_ + pos_, SEEK_SET);
}
