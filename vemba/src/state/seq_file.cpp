// Sequence files: the sequence's tokens, then its state, which must fill the rest of the file.
#include "file/file.h"
#include "log.h"
#include "state/state.h"

#include <cstdint>
#include <exception>

namespace {

// Stores a sequence's tokens and cache state in a file and brings them back. Three 32-bit words
// (magic, version, token count) come first, then the raw tokens, then the state blob, which has no
// length field and so must reach the end of the file. The two public functions call save_seq and
// load_seq and turn an exception into a logged 0, so 0 means failure in both directions.
constexpr uint32_t SEQ_MAGIC   = 0x6B766F71u;  // "kvoq"
constexpr uint32_t SEQ_VERSION = 1;

size_t save_seq(vemba_context & ctx, const char * path, int32_t seq_id, const vemba_token * tokens,
                size_t n_token_count) {
    // The count is stored in 32 bits, and the cast below would cut a larger one. The check comes
    // before the file is opened for writing, so a refused count leaves the path alone.
    if (n_token_count > UINT32_MAX) {
        VEMBA_LOG_ERROR("error saving sequence state file: %zu tokens do not fit the file's 32-bit count\n",
                        n_token_count);
        return 0;
    }
    vemba_file file(path, "wb");
    file.write_u32(SEQ_MAGIC);
    file.write_u32(SEQ_VERSION);
    file.write_u32((uint32_t) n_token_count);
    file.write_raw(tokens, sizeof(vemba_token) * n_token_count);

    vemba_data_file_context sink(&file);
    // Even a sequence without cells writes its 16-byte header, so 0 means that the writer refused
    // the cache or the id.
    if (vemba_state_seq_write(ctx, sink, seq_id) == 0) {
        return 0;
    }
    const size_t res = file.tell();
    // With 4-byte tokens, 10 tokens and a 1000-byte state give 12 + 40 + 1000 = 1052.
    TEZO_ASSERT(res == sizeof(uint32_t) * 3 + sizeof(vemba_token) * n_token_count + sink.get_size_written());
    return res;
}

size_t load_seq(vemba_context & ctx, const char * path, int32_t dest_seq_id, vemba_token * tokens_out,
                size_t n_token_capacity, size_t * n_token_count_out) {
    const char * const fn = "vemba_state_seq_load_file_internal";
    // Whatever fails below, the destination's former cells are gone, as when the state itself
    // does not fit.
    if (ctx.kv_self.recurrent) {
        VEMBA_LOG_ERROR("%s: a recurrent cache has no per-sequence state\n", fn);
        return 0;
    }
    if (dest_seq_id < 0) {
        VEMBA_LOG_ERROR("%s: invalid destination sequence id %d\n", fn, dest_seq_id);
        return 0;
    }
    vemba_synchronize(&ctx);
    // The restore clears the destination too, but a file that cannot be opened or has a bad header
    // never gets that far.
    vemba_kv_cache_seq_rm(ctx.kv_self, dest_seq_id, -1, -1);
    vemba_file file(path, "rb");

    const uint32_t magic = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != SEQ_MAGIC || version != SEQ_VERSION) {
        VEMBA_LOG_ERROR("%s: unknown (magic, version) for sequence state file: %08x, %08x\n", fn, magic, version);
        return 0;
    }
    const uint32_t n_tokens = file.read_u32();
    // Must precede the read, since tokens_out has room for n_token_capacity tokens only; a count
    // equal to the capacity passes.
    if (n_tokens > n_token_capacity) {
        VEMBA_LOG_ERROR("%s: token count in sequence state file exceeded capacity! %u > %zu\n", fn, n_tokens,
                        n_token_capacity);
        return 0;
    }
    file.read_raw(tokens_out, sizeof(vemba_token) * n_tokens);
    *n_token_count_out = n_tokens;

    // The source begins right after the tokens, and the true below makes bytes left over after the
    // state an error.
    vemba_file_source src(file, file.tell());
    if (vemba_state_seq_restore(ctx, src, dest_seq_id, true, "vemba_state_seq_set_data") == 0) {
        VEMBA_LOG_ERROR("%s: failed to restore sequence state\n", fn);
        return 0;
    }
    // The exact restore has used everything up to the end, so the file's size is the number of
    // bytes read.
    return file.size;
}

} // namespace

size_t vemba_state_seq_save_file(vemba_context * ctx, const char * filepath, int32_t seq_id,
                                 const vemba_token * tokens, size_t n_token_count) {
    try {
        return save_seq(*ctx, filepath, seq_id, tokens, n_token_count);
    } catch (const std::exception & err) {
        VEMBA_LOG_ERROR("error saving sequence state file: %s\n", err.what());
        return 0;
    }
}

size_t vemba_state_seq_load_file(vemba_context * ctx, const char * filepath, int32_t dest_seq_id,
                                 vemba_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out) {
    try {
        return load_seq(*ctx, filepath, dest_seq_id, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        VEMBA_LOG_ERROR("error loading sequence state file: %s\n", err.what());
        return 0;
    }
}
