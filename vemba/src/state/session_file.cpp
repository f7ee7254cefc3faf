// Session files: a header naming the model by its hyper-parameters and carrying the evaluated
// tokens, then the whole state, streamed out and read back in place.
#include "file/file.h"
#include "log.h"
#include "state/state.h"

#include <cstdint>
#include <exception>

namespace {

// Both words are compared for equality on load, so a file of another version is refused, never
// converted.
constexpr uint32_t SESSION_MAGIC   = 0x6B766F70u;  // "kvop"
constexpr uint32_t SESSION_VERSION = 6;

// Reads the fields in exactly the order save_session writes them. tokens_out and the count are
// filled before the state is examined, so a false return can come after they changed; their
// contents count only when the result is true.
bool load_session(vemba_context & ctx, const char * path, vemba_token * tokens_out, size_t n_token_capacity,
                  size_t * n_token_count_out) {
    const char * const fn = "vemba_state_load_file_internal";
    vemba_file file(path, "rb");

    const uint32_t magic = file.read_u32();
    const uint32_t version = file.read_u32();
    if (magic != SESSION_MAGIC || version != SESSION_VERSION) {
        VEMBA_LOG_ERROR("%s : unknown (magic, version) for session file: %08x, %08x\n", fn, magic, version);
        return false;
    }

    uint8_t stored[VEMBA_HPARAMS_SIZE];
    file.read_raw(stored, sizeof(stored));
    if (vemba_hparams_from_bytes(stored) != ctx.model.hparams) {
        VEMBA_LOG_INFO("%s : model hparams didn't match from session file!\n", fn);
        return false;
    }

    const uint32_t n_tokens = file.read_u32();
    // The count comes from the file and sets how much is read into the caller's buffer, so it is
    // compared before the read. With a capacity of 512, a stored 512 passes and 513 is refused.
    if (n_tokens > n_token_capacity) {
        VEMBA_LOG_ERROR("%s : token count in session file exceeded capacity! %u > %zu\n", fn, n_tokens,
                        n_token_capacity);
        return false;
    }
    file.read_raw(tokens_out, sizeof(vemba_token) * n_tokens);
    *n_token_count_out = n_tokens;

    // The file stores no length for the state: everything after the tokens is taken as state, and
    // its size is held against the upper bound for this context before any of it is parsed.
    const size_t max_size = vemba_state_get_size(&ctx);
    const size_t state_size = file.size - file.tell();
    if (state_size > max_size) {
        VEMBA_LOG_ERROR("%s : the state size in session file is too big! max %zu, got %zu\n", fn, max_size,
                        state_size);
        return false;
    }
    vemba_file_source src(file, file.tell());
    // The whole rest is the state: a refused state, or bytes after it, fail the load.
    return vemba_state_restore(ctx, src, true, "vemba_state_set_data") > 0;
}

bool save_session(vemba_context & ctx, const char * path, const vemba_token * tokens, size_t n_token_count) {
    // Without this check the cast to 32 bits below would wrap: 4294967296 tokens would be recorded
    // as 0. It also comes before the file is opened for writing, which would truncate an existing
    // session.
    if (n_token_count > UINT32_MAX) {
        VEMBA_LOG_ERROR("error saving session file: %zu tokens do not fit the file's 32-bit count\n", n_token_count);
        return false;
    }
    vemba_file file(path, "wb");
    file.write_u32(SESSION_MAGIC);
    file.write_u32(SESSION_VERSION);
    uint8_t stored[VEMBA_HPARAMS_SIZE];
    vemba_hparams_to_bytes(ctx.model.hparams, stored);
    file.write_raw(stored, sizeof(stored));
    file.write_u32((uint32_t) n_token_count);
    file.write_raw(tokens, sizeof(vemba_token) * n_token_count);

    // The sink continues in the same file right behind the tokens, which is where the loader
    // starts its source.
    vemba_data_file_context sink(&file);
    vemba_state_write(ctx, sink);
    return true;
}

} // namespace

bool vemba_state_load_file(vemba_context * ctx, const char * path_session, vemba_token * tokens_out,
                           size_t n_token_capacity, size_t * n_token_count_out) {
    // The helper reports a refusal by returning false and a failing operation by throwing. Both
    // reach the caller as false, and the exception's text goes to the log.
    try {
        return load_session(*ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
    } catch (const std::exception & err) {
        VEMBA_LOG_ERROR("error loading session file: %s\n", err.what());
        return false;
    }
}

bool vemba_state_save_file(vemba_context * ctx, const char * path_session, const vemba_token * tokens,
                           size_t n_token_count) {
    try {
        return save_session(*ctx, path_session, tokens, n_token_count);
    } catch (const std::exception & err) {
        VEMBA_LOG_ERROR("error saving session file: %s\n", err.what());
        return false;
    }
}

bool vemba_load_session_file(vemba_context * ctx, const char * path_session, vemba_token * tokens_out,
                             size_t n_token_capacity, size_t * n_token_count_out) {
    return vemba_state_load_file(ctx, path_session, tokens_out, n_token_capacity, n_token_count_out);
}

bool vemba_save_session_file(vemba_context * ctx, const char * path_session, const vemba_token * tokens,
                             size_t n_token_count) {
    return vemba_state_save_file(ctx, path_session, tokens, n_token_count);
}
