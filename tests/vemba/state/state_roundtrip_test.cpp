// Whole-state round trips: a context saved to a blob or a session file and restored into a fresh
// context over the same model decodes its next token to the very same logits; the stored layout
// is checked field by field.
#include "state_fixture.h"

#include "model/hparams.h"

#include <cmath>

namespace vk_test {
namespace {

// The largest context made in these tests has 1024 cells, so a training length of 2048 stays above
// all of them.
tiny_model_spec state_spec() {
    tiny_model_spec spec;
    spec.n_ctx_train = 2048;
    return spec;
}

const std::vector<vemba_token> PROMPT = { 1, 17, 42, 99, 3, 250, 7, 64, 128, 5, 11 };
const std::vector<vemba_token> NEXT = { 77 };

TEST(StateRoundTrip, BufferAndFileRestoreIdenticalNextLogits) {
    model_handle model = load_tiny_model(state_spec());
    ASSERT_NE(model, nullptr);
    context_ptr a = new_quiet_context(model.get(), state_params());
    ASSERT_NE(a, nullptr);
    const std::vector<float> prompt_logits = decode_run(a.get(), PROMPT, 0);
    const std::vector<uint8_t> blob = state_blob(a.get());
    // Unlike the size of a sequence state, this one is only an upper bound; the blob was already
    // trimmed to what was written.
    EXPECT_LE(blob.size(), vemba_state_get_size(a.get()));

    temp_dir dir;
    const std::string path = dir.path() + "/session.bin";
    ASSERT_TRUE(vemba_state_save_file(a.get(), path.c_str(), PROMPT.data(), PROMPT.size()));

    // Copied before a decodes on, since b must receive the generator as it stood at the save.
    const std::mt19937 rng_after_save = a->rng;
    const std::vector<float> next_a = decode_run(a.get(), NEXT, (int32_t) PROMPT.size());

    // Into a fresh context from the blob.
    context_ptr b = new_quiet_context(model.get(), state_params());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(vemba_state_set_data(b.get(), blob.data(), blob.size()), blob.size());
    EXPECT_TRUE(b->rng == rng_after_save);
    // Index 10 is the batch index of the prompt's last token, the one token that produced logits.
    // b has not decoded anything yet, so a non-null result shows that the mapping from batch index
    // to output was restored along with the values.
    const float * restored = vemba_get_logits_ith(b.get(), (int32_t) PROMPT.size() - 1);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(std::vector<float>(restored, restored + prompt_logits.size()), prompt_logits);
    EXPECT_EQ(state_blob(b.get()), blob);
    EXPECT_EQ(decode_run(b.get(), NEXT, (int32_t) PROMPT.size()), next_a);

    // From the session file, with the tokens.
    context_ptr c = new_quiet_context(model.get(), state_params());
    std::vector<vemba_token> tokens(64);
    size_t n_tokens = 0;
    ASSERT_TRUE(vemba_state_load_file(c.get(), path.c_str(), tokens.data(), tokens.size(), &n_tokens));
    tokens.resize(n_tokens);
    EXPECT_EQ(tokens, PROMPT);
    EXPECT_EQ(decode_run(c.get(), NEXT, (int32_t) PROMPT.size()), next_a);

    // The older names do the same.
    context_ptr d = new_quiet_context(model.get(), state_params());
    EXPECT_EQ(vemba_get_state_size(d.get()), vemba_state_get_size(d.get()));
    EXPECT_EQ(vemba_set_state_data(d.get(), blob.data(), blob.size()), blob.size());
    std::vector<uint8_t> copy(vemba_get_state_size(d.get()));
    copy.resize(vemba_copy_state_data(d.get(), copy.data()));
    EXPECT_EQ(copy, blob);
    n_tokens = 0;
    EXPECT_TRUE(vemba_load_session_file(d.get(), path.c_str(), tokens.data(), 64, &n_tokens));
    EXPECT_TRUE(vemba_save_session_file(d.get(), (dir.path() + "/again.bin").c_str(), PROMPT.data(), PROMPT.size()));
    // Loading a session and saving it again with the same tokens must rebuild the file exactly, so
    // nothing may be lost or reordered on the way.
    EXPECT_EQ(read_file(dir.path() + "/again.bin"), read_file(path));
}

TEST(StateRoundTrip, SessionFileLayoutIsKeptByteForByte) {
    model_handle model = load_tiny_model(state_spec());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_quiet_context(model.get(), state_params());
    decode_run(ctx.get(), PROMPT, 0);
    temp_dir dir;
    const std::string path = dir.path() + "/session.bin";
    ASSERT_TRUE(vemba_state_save_file(ctx.get(), path.c_str(), PROMPT.data(), PROMPT.size()));
    const std::vector<uint8_t> file = read_file(path);

    const vemba_hparams & hp = model->hparams;
    byte_cursor in{ file };
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4), (std::vector<uint8_t>{ 0x70, 0x6F, 0x76, 0x6B }));
    in.skip(4);
    EXPECT_EQ(in.get<uint32_t>(), 6u);
    uint8_t stored[VEMBA_HPARAMS_SIZE];
    vemba_hparams_to_bytes(hp, stored);
    EXPECT_EQ(memcmp(file.data() + in.pos, stored, sizeof(stored)), 0);
    in.skip(sizeof(stored));
    ASSERT_EQ(in.get<uint32_t>(), PROMPT.size());
    for (vemba_token t : PROMPT) {
        EXPECT_EQ(in.get<int32_t>(), t);
    }
    const size_t blob_at = in.pos;

    const uint64_t rng_len = in.get<uint64_t>();
    const std::string rng_text(file.begin() + in.pos, file.begin() + in.pos + rng_len);
    in.skip(rng_len);
    // The generator's text is its 624 state words with single spaces between them, hence 623
    // spaces.
    EXPECT_EQ(std::count(rng_text.begin(), rng_text.end(), ' '), 623);
    EXPECT_EQ(in.get<uint64_t>(), 1u);  // one output: the prompt's last token
    EXPECT_EQ(in.get<int32_t>(), (int32_t) PROMPT.size() - 1);
    EXPECT_EQ(in.get<uint64_t>(), hp.n_vocab);
    in.skip(hp.n_vocab * sizeof(float));
    EXPECT_EQ(in.get<uint64_t>(), 0u);  // no embeddings asked for

    const uint64_t kv_buf_size = in.get<uint64_t>();
    const uint32_t kv_head = in.get<uint32_t>();
    EXPECT_EQ(kv_head, PROMPT.size());
    EXPECT_EQ(in.get<uint32_t>(), ctx->kv_self.size);
    EXPECT_EQ(in.get<uint32_t>(), PROMPT.size());  // used
    EXPECT_EQ(in.get<uint32_t>(), 1u);             // V transposed without flash attention
    // F16 cache: per layer K rows of n_embd_head_k x n_head_kv values, then that many V pieces.
    const uint64_t width = hp.n_embd_head_k * hp.n_head_kv;
    // The first 2 stands for K and V, the last for the bytes of an F16 value. Only the cells below
    // kv_head count, so the stored size follows the occupied part of the cache and not its 64
    // cells.
    EXPECT_EQ(kv_buf_size, hp.n_layer * 2 * kv_head * width * 2);
    // The first layer's K bytes are the tensor's first bytes; V piece 1 starts a cache row in.
    std::vector<uint8_t> k0(kv_head * width * 2);
    tezo_backend_tensor_get(ctx->kv_self.k_l[0], k0.data(), 0, k0.size());
    EXPECT_EQ(memcmp(file.data() + in.pos, k0.data(), k0.size()), 0);
    // V is transposed: a row belongs to one value component and spans the whole cache. Row 1
    // therefore starts 64 * 2 = 128 bytes into the tensor, but the file keeps only the first 11
    // cells of a row, so there it starts 11 * 2 = 22 bytes after the K data.
    std::vector<uint8_t> v0_row1(kv_head * 2);
    tezo_backend_tensor_get(ctx->kv_self.v_l[0], v0_row1.data(), ctx->kv_self.size * 2, v0_row1.size());
    EXPECT_EQ(memcmp(file.data() + in.pos + k0.size() + kv_head * 2, v0_row1.data(), v0_row1.size()), 0);
    in.skip(kv_buf_size);
    // A cell is stored as a 4-byte position, an 8-byte sequence count and one 4-byte id, 16 bytes
    // in all here.
    for (uint32_t i = 0; i < kv_head; i++) {
        EXPECT_EQ(in.get<int32_t>(), (int32_t) i);
        EXPECT_EQ(in.get<uint64_t>(), 1u);
        EXPECT_EQ(in.get<int32_t>(), 0);
    }
    EXPECT_EQ(in.pos, file.size());
    // The session file is a prefix of 8 + 120 + 4 + 44 = 176 bytes followed by the same state that
    // the blob call writes.
    EXPECT_EQ(file.size() - blob_at, state_blob(ctx.get()).size());
}

TEST(StateRoundTrip, FileFromA512CellCacheLoadsIntoA1024CellOne) {
    model_handle model = load_tiny_model(state_spec());
    ASSERT_NE(model, nullptr);
    context_ptr small = new_quiet_context(model.get(), state_params(512));
    context_ptr large = new_quiet_context(model.get(), state_params(1024));
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    ASSERT_EQ(small->kv_self.size, 512u);
    ASSERT_EQ(large->kv_self.size, 1024u);
    // Cache size matters for V: one transposed row takes 512 * 2 bytes in the small cache and 1024
    // * 2 in the large one. The restore has to place each row at the new distance, and equal
    // logits below show that it did.
    decode_run(small.get(), PROMPT, 0);
    temp_dir dir;
    const std::string path = dir.path() + "/session.bin";
    ASSERT_TRUE(vemba_state_save_file(small.get(), path.c_str(), PROMPT.data(), PROMPT.size()));
    const std::vector<float> next_small = decode_run(small.get(), NEXT, (int32_t) PROMPT.size());

    std::vector<vemba_token> tokens(64);
    size_t n = 0;
    {
        log_capture log;
        ASSERT_TRUE(vemba_state_load_file(large.get(), path.c_str(), tokens.data(), tokens.size(), &n));
        EXPECT_NE(log.text().find("was saved with kv_size=512, but is loaded with kv_size=1024"), std::string::npos)
            << log.text();
    }
    EXPECT_EQ(decode_run(large.get(), NEXT, (int32_t) PROMPT.size()), next_small);

    // The other way the cells fit too; only a kv_head beyond the cache is refused.
    context_ptr back = new_quiet_context(model.get(), state_params(512));
    const std::vector<uint8_t> blob = state_blob(large.get());
    // large holds 12 cells by now, the prompt and NEXT, which is well within 512.
    EXPECT_EQ(vemba_state_set_data(back.get(), blob.data(), blob.size()), blob.size());
}

TEST(StateRoundTrip, EmptyCellsBelowTheLastOccupiedOneAreStoredWithoutSequences) {
    model_handle model = load_tiny_model(state_spec());
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_quiet_context(model.get(), state_params());
    decode_run(ctx.get(), { 1, 2, 3, 4, 5, 6 }, 0);
    vemba_kv_cache_seq_rm(ctx.get(), 0, 2, 5);  // cells 0, 1 and 5 stay
    const std::vector<uint8_t> blob = state_blob(ctx.get());

    context_ptr fresh = new_quiet_context(model.get(), state_params());
    ASSERT_EQ(vemba_state_set_data(fresh.get(), blob.data(), blob.size()), blob.size());
    const vemba_kv_cache & kv = fresh->kv_self;
    // Cells 2 to 4 were emptied but lie below the last occupied cell, so they are stored with
    // position -1. Cell 6 lies beyond the stored ones and must be empty in the fresh cache as
    // well.
    const std::vector<int32_t> want_pos = { 0, 1, -1, -1, -1, 5, -1 };
    for (size_t i = 0; i < want_pos.size(); i++) {
        EXPECT_EQ(kv.cells[i].pos, want_pos[i]) << "cell " << i;
        EXPECT_EQ(kv.cells[i].has_seq_id(0), want_pos[i] >= 0) << "cell " << i;
    }
    // head is one past the last stored cell, while used counts the occupied ones: 0, 1 and 5.
    EXPECT_EQ(kv.head, 6u);
    EXPECT_EQ(kv.used, 3u);
    // Bytes beyond the stored cells read as zero.
    std::vector<uint16_t> k(kv.size * model->hparams.n_embd_head_k * model->hparams.n_head_kv);
    // Reads the whole K tensor of layer 0 as raw 16-bit patterns. The stored part ends at 6 *
    // width, and from there on the check wants zero bits.
    tezo_backend_tensor_get(kv.k_l[0], k.data(), 0, k.size() * 2);
    const size_t width = model->hparams.n_embd_head_k * model->hparams.n_head_kv;
    EXPECT_TRUE(std::all_of(k.begin() + 6 * width, k.end(), [](uint16_t x) { return x == 0; }));

    // An empty cache writes no cells and restores to an empty cache.
    vemba_kv_cache_clear(ctx.get());
    const std::vector<uint8_t> empty = state_blob(ctx.get());
    // fresh still holds the three cells restored above, so this also shows that an empty state
    // clears what was there before.
    ASSERT_EQ(vemba_state_set_data(fresh.get(), empty.data(), empty.size()), empty.size());
    EXPECT_EQ(vemba_get_kv_cache_used_cells(fresh.get()), 0);
    EXPECT_EQ(vemba_get_kv_cache_token_count(fresh.get()), 0);
}

TEST(StateRoundTrip, PendingShiftIsCarriedOutBeforeSaving) {
    model_handle model = load_tiny_model(state_spec());
    ASSERT_NE(model, nullptr);
    context_ptr a = new_quiet_context(model.get(), state_params());
    decode_run(a.get(), PROMPT, 0);
    vemba_kv_cache_seq_rm(a.get(), 0, 1, 3);
    // Positions 1 and 2 are gone, so moving 3 to 10 down by 2 closes the gap: nine cells remain at
    // positions 0 to 8, and the next token belongs at 11 - 2 = 9.
    vemba_kv_cache_seq_add(a.get(), 0, 3, -1, -2);  // pending shift
    const std::vector<uint8_t> blob = state_blob(a.get());
    // No decode ran in between, so it was the save that carried out the shift. Otherwise the blob
    // would pair the new positions with keys still rotated for the old ones.
    EXPECT_FALSE(a->kv_self.has_shift);

    context_ptr b = new_quiet_context(model.get(), state_params());
    ASSERT_EQ(vemba_state_set_data(b.get(), blob.data(), blob.size()), blob.size());
    // The two caches place the next token in different free cells, which only reorders sums: a
    // key left unrotated would be off by far more.
    const int32_t next_pos = (int32_t) PROMPT.size() - 2;
    EXPECT_LE(relative_error(decode_run(b.get(), NEXT, next_pos), decode_run(a.get(), NEXT, next_pos)), 1e-5);
}

TEST(StateRoundTrip, HyperParameterComparisonMatchesWhatSessionsNeed) {
    model_handle model = load_tiny_model(state_spec());
    ASSERT_NE(model, nullptr);
    const vemba_hparams & hp = model->hparams;
    struct change_case {
        const char * what;
        void (*edit)(vemba_hparams &);
        bool differs;
    };
    // Besides model shape, the comparison takes in vocab_only, while logit scale, pooling type and
    // token types are left out and may change freely. Floats are compared with a tolerance: 1e-6
    // is a difference, one step to the next float is not. Infinity and NaN must count as
    // differences from a finite value, which a careless tolerance test can miss.
    const change_case cases[] = {
        { "n_ff", [](vemba_hparams & h) { h.n_ff += 1; }, true },
        { "n_head_kv", [](vemba_hparams & h) { h.n_head_kv = 1; }, true },
        { "vocab_only", [](vemba_hparams & h) { h.vocab_only = true; }, true },
        { "ssm_dt_rank", [](vemba_hparams & h) { h.ssm_dt_rank = 3; }, true },
        { "rms eps by 1e-6", [](vemba_hparams & h) { h.f_norm_rms_eps += 1e-6f; }, true },
        { "rms eps by one ulp", [](vemba_hparams & h) { h.f_norm_rms_eps = std::nextafter(h.f_norm_rms_eps, 1.0f); },
          false },
        { "freq base infinite", [](vemba_hparams & h) { h.rope_freq_base_train = INFINITY; }, true },
        { "eps NaN", [](vemba_hparams & h) { h.f_norm_eps = NAN; }, true },
        { "logit scale", [](vemba_hparams & h) { h.f_logit_scale = 3.0f; }, false },
        { "pooling type", [](vemba_hparams & h) { h.pooling_type = VEMBA_POOLING_TYPE_MEAN; }, false },
        { "token types", [](vemba_hparams & h) { h.n_vocab_type = 2; }, false },
    };
    for (const change_case & c : cases) {
        vemba_hparams other = hp;
        c.edit(other);
        EXPECT_EQ(other != hp, c.differs) << c.what;
        // Tested in both orders, because a tolerance or NaN check that looks at only one side
        // could give different answers.
        EXPECT_EQ(hp != other, c.differs) << c.what;
    }
    vemba_hparams nan = hp;
    nan.f_norm_eps = NAN;
    // NaN differs even from itself, as in ordinary float comparison, so a model with a NaN epsilon
    // would not match its own sessions. The next line makes sure that ordinary parameters do equal
    // themselves.
    EXPECT_TRUE(nan != nan);
    EXPECT_FALSE(hp != hp);
}

} // namespace
} // namespace vk_test
