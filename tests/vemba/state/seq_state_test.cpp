// Sequence state: one sequence saved and restored into any sequence id next to others that stay
// untouched, and damaged or foreign sequence files refused with the destination left empty.
#include "state_fixture.h"

#include <functional>

namespace vk_test {
namespace {

const std::vector<vemba_token> PROMPT = { 1, 17, 42, 99, 3, 250, 7, 64, 128, 5, 11 };
const std::vector<vemba_token> OTHER  = { 9, 8, 7, 6, 5 };
const std::vector<vemba_token> NEXT   = { 77 };

// Adds one for each cell whose sequence set contains seq, so a cell shared by two sequences counts
// for both; a sequence no cell holds gives 0.
uint32_t cells_of(const vemba_context * ctx, int32_t seq) {
    uint32_t n = 0;
    for (const vemba_kv_cell & c : ctx->kv_self.cells) {
        n += c.has_seq_id(seq);
    }
    return n;
}

// A cache of 64 cells and room for three sequences, so ids 0, 1 and 2 can live side by side. The
// 64 reappears in refusal messages below, and F16 keys give the two-byte elements that the offset
// arithmetic assumes.
vemba_context_params seq_params(bool flash_attn = false, tezo_type type_k = TEZO_TYPE_F16) {
    vemba_context_params p = state_params(64, 3);
    p.flash_attn = flash_attn;
    p.type_k = type_k;
    return p;
}

TEST(SeqState, RoundTripThroughBufferAndFileGivesIdenticalNextLogits) {
    model_handle model = load_tiny_model({});
    ASSERT_NE(model, nullptr);
    context_ptr a = new_quiet_context(model.get(), seq_params());
    decode_run(a.get(), PROMPT, 0);
    const std::vector<uint8_t> blob = seq_blob(a.get(), 0);
    // seq_blob trims its buffer to the bytes actually written, so equality here shows that the
    // reported size is exact and not merely an upper bound.
    EXPECT_EQ(blob.size(), vemba_state_seq_get_size(a.get(), 0));
    temp_dir dir;
    const std::string path = dir.path() + "/seq.bin";
    const size_t written = vemba_state_seq_save_file(a.get(), path.c_str(), 0, PROMPT.data(), PROMPT.size());
    // Magic, version and token count take 4 bytes each, then come the tokens: 12 + 4 * 11 = 56
    // bytes ahead of the blob.
    EXPECT_EQ(written, 12 + 4 * PROMPT.size() + blob.size());
    const std::vector<uint8_t> file = read_file(path);
    EXPECT_EQ(file.size(), written);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4), (std::vector<uint8_t>{ 0x71, 0x6F, 0x76, 0x6B }));
    // Decoded only after both saves, because it adds a cell for position 11 to sequence 0 that
    // neither the blob nor the file may contain.
    const std::vector<float> next_a = decode_run(a.get(), NEXT, (int32_t) PROMPT.size());

    context_ptr b = new_quiet_context(model.get(), seq_params());
    EXPECT_EQ(vemba_state_seq_set_data(b.get(), blob.data(), blob.size(), 0), blob.size());
    EXPECT_EQ(decode_run(b.get(), NEXT, (int32_t) PROMPT.size()), next_a);

    context_ptr c = new_quiet_context(model.get(), seq_params());
    std::vector<vemba_token> tokens(32);
    size_t n = 0;
    EXPECT_EQ(vemba_state_seq_load_file(c.get(), path.c_str(), 0, tokens.data(), tokens.size(), &n), written);
    tokens.resize(n);
    EXPECT_EQ(tokens, PROMPT);
    EXPECT_EQ(decode_run(c.get(), NEXT, (int32_t) PROMPT.size()), next_a);
}

TEST(SeqState, SequenceZeroMovesToTwoAndSequenceOneIsUntouched) {
    model_handle model = load_tiny_model({});
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_quiet_context(model.get(), seq_params());
    context_ptr ref = new_quiet_context(model.get(), seq_params());
    // Both contexts take the same two decodes. Nothing is removed from or restored into ref
    // afterwards, so its logits are the measure for ctx.
    for (vemba_context * c : { ctx.get(), ref.get() }) {
        decode_run(c, PROMPT, 0, 0);
        decode_run(c, OTHER, 0, 1);
    }
    const std::vector<uint8_t> blob0 = seq_blob(ctx.get(), 0);
    const std::vector<uint8_t> blob1 = seq_blob(ctx.get(), 1);

    vemba_kv_cache_seq_rm(ctx.get(), 0, -1, -1);
    ASSERT_EQ(vemba_state_seq_set_data(ctx.get(), blob0.data(), blob0.size(), 2), blob0.size());
    EXPECT_EQ(cells_of(ctx.get(), 0), 0u);
    EXPECT_EQ(cells_of(ctx.get(), 2), PROMPT.size());
    // Saving sequence 2 must yield the bytes saved from sequence 0. That can hold only if the
    // format carries no sequence id: the destination comes from the caller alone.
    EXPECT_EQ(seq_blob(ctx.get(), 2), blob0);
    EXPECT_EQ(seq_blob(ctx.get(), 1), blob1);

    EXPECT_EQ(decode_run(ctx.get(), NEXT, (int32_t) PROMPT.size(), 2),
              decode_run(ref.get(), NEXT, (int32_t) PROMPT.size(), 0));
    EXPECT_EQ(decode_run(ctx.get(), NEXT, (int32_t) OTHER.size(), 1),
              decode_run(ref.get(), NEXT, (int32_t) OTHER.size(), 1));
}

TEST(SeqState, RangesOfCellsComeBackAsOneRunInOrder) {
    model_handle model = load_tiny_model({});
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_quiet_context(model.get(), seq_params());
    decode_run(ctx.get(), { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, 0);
    // Ranges are half-open: [0, 3) drops positions 0 to 2 and [6, 9) drops 6 to 8, so one save has
    // to gather two separate runs of cells.
    vemba_kv_cache_seq_rm(ctx.get(), 0, 0, 3);
    vemba_kv_cache_seq_rm(ctx.get(), 0, 6, 9);  // cells 3, 4, 5 and 9 stay
    const std::vector<uint8_t> blob = seq_blob(ctx.get(), 0);
    byte_cursor in{ blob };
    // The 16-byte header holds four 4-byte fields: the width of size_t, which is 8 on a 64-bit
    // platform, the cell count, n_layer and n_embd_v_gqa. The last one is skipped here.
    EXPECT_EQ(in.get<uint32_t>(), 8u);
    EXPECT_EQ(in.get<uint32_t>(), 4u);
    EXPECT_EQ(in.get<uint32_t>(), model->hparams.n_layer);
    in.skip(4);
    for (int32_t p : { 3, 4, 5, 9 }) {
        EXPECT_EQ(in.get<int32_t>(), p);
    }

    context_ptr fresh = new_quiet_context(model.get(), seq_params());
    ASSERT_EQ(vemba_state_seq_set_data(fresh.get(), blob.data(), blob.size(), 1), blob.size());
    const size_t row = model->hparams.n_embd_head_k * model->hparams.n_head_kv * 2;
    const uint32_t from[] = { 3, 4, 5, 9 };
    for (uint32_t i = 0; i < 4; i++) {
        // from[i] is the source cell and also its position, because the decode filled an empty
        // cache from cell 0; i is the destination cell. Source cell 9 must land in cell 3, so its
        // keys are read at 9 * row from ctx and at 3 * row from fresh.
        EXPECT_EQ(fresh->kv_self.cells[i].pos, (int32_t) from[i]);
        EXPECT_TRUE(fresh->kv_self.cells[i].has_seq_id(1));
        for (size_t il = 0; il < model->hparams.n_layer; il++) {
            std::vector<uint8_t> want(row), got(row);
            tezo_backend_tensor_get(ctx->kv_self.k_l[il], want.data(), from[i] * row, row);
            tezo_backend_tensor_get(fresh->kv_self.k_l[il], got.data(), i * row, row);
            EXPECT_EQ(got, want) << "cell " << i << ", layer " << il;
        }
    }

    // A sequence no cell holds: types and sizes only, and the restore empties the destination.
    const std::vector<uint8_t> none = seq_blob(ctx.get(), 5);
    // Without cells, the header and the per-layer descriptions remain: 4 + 8 bytes for key type
    // and row size, 4 + 8 for value type and element size. Two layers give 16 + 48 = 64 bytes.
    // Restoring them returns 64, which sets this success apart from a refusal's 0.
    EXPECT_EQ(none.size(), 16 + 24 * model->hparams.n_layer);
    EXPECT_EQ(vemba_state_seq_set_data(fresh.get(), none.data(), none.size(), 1), none.size());
    EXPECT_EQ(cells_of(fresh.get(), 1), 0u);
}

using seq_mutation = std::function<void(std::vector<uint8_t> &)>;

// Runs damaged files against one long-lived context. Sequence 1 in target is the bystander that
// must survive, sequence 2 the destination that a refusal must leave empty. The checks bring
// target back to five used cells when they finish, so the cases do not build on each other.
class SeqFaults : public ::testing::Test {
protected:
    void SetUp() override {
        model = load_tiny_model({});
        ASSERT_NE(model, nullptr);
        context_ptr source = new_quiet_context(model.get(), seq_params());
        decode_run(source.get(), PROMPT, 0);
        good_path = dir.path() + "/good.bin";
        ASSERT_GT(vemba_state_seq_save_file(source.get(), good_path.c_str(), 0, PROMPT.data(), PROMPT.size()), 0u);
        good = read_file(good_path);

        target = new_quiet_context(model.get(), seq_params());
        decode_run(target.get(), OTHER, 0, 1);
        other_blob = seq_blob(target.get(), 1);
        other_next = decode_run(target.get(), NEXT, (int32_t) OTHER.size(), 1);
        // Drops the cell that NEXT took at position 5, so that target matches other_blob again.
        vemba_kv_cache_seq_rm(target.get(), 1, (int32_t) OTHER.size(), -1);
    }

    // The destination, sequence 2, holds cells before every load.
    void fill_destination() { decode_run(target.get(), { 4, 4, 4 }, 0, 2); }

    // Loads bytes from a file into sequence 2 with room for capacity tokens, and demands a return
    // of 0 and want somewhere in the log. The default of 32 is spelled out in the message of the
    // "token count" case.
    void expect_refused(const std::vector<uint8_t> & bytes, const std::string & name, const std::string & want,
                        size_t capacity = 32) {
        SCOPED_TRACE(name);
        // The previous refusal emptied sequence 2, and a destination that was empty beforehand
        // would prove nothing.
        fill_destination();
        ASSERT_EQ(cells_of(target.get(), 2), 3u);
        const std::string path = dir.path() + "/case.bin";
        write_file(path, bytes);
        std::vector<vemba_token> tokens(capacity + 1, -7);
        size_t n = 0;
        {
            log_capture log;
            EXPECT_EQ(vemba_state_seq_load_file(target.get(), path.c_str(), 2, tokens.data(), capacity, &n), 0u);
            EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
        }
        EXPECT_EQ(tokens[capacity], -7);
        expect_destination_empty_and_decoding();
    }

    void expect_destination_empty_and_decoding() {
        EXPECT_EQ(cells_of(target.get(), 2), 0u);
        // The total must be the five cells of sequence 1, so cells left behind under an id other
        // than 2 are noticed as well. This has to come before the decode below, which takes a
        // sixth cell.
        EXPECT_EQ(vemba_get_kv_cache_used_cells(target.get()), (int32_t) OTHER.size());
        EXPECT_EQ(seq_blob(target.get(), 1), other_blob);
        EXPECT_EQ(decode_run(target.get(), NEXT, (int32_t) OTHER.size(), 1), other_next);
        vemba_kv_cache_seq_rm(target.get(), 1, (int32_t) OTHER.size(), -1);
    }

    temp_dir             dir;
    // Declared before target: members are destroyed in reverse order, so the context goes before
    // the model it was created from.
    model_handle         model;
    context_ptr          target;
    std::string          good_path;
    std::vector<uint8_t> good, other_blob;
    std::vector<float>   other_next;
};

TEST_F(SeqFaults, EveryDamagedFileIsRefusedWithTheDestinationEmpty) {
    const size_t state = 12 + 4 * PROMPT.size();
    const size_t n_cells = PROMPT.size();
    const size_t positions = state + 16;
    const size_t keys = positions + 4 * n_cells;
    const size_t row = model->hparams.n_embd_head_k * model->hparams.n_head_kv * 2;
    // A layer's key block is 4 bytes of type, 8 of row size and 11 rows. With 64-byte rows that is
    // 716 bytes, and as keys is 56 + 16 + 44 = 116, values is 116 + 2 * 716 = 1548.
    const size_t values = keys + model->hparams.n_layer * (12 + n_cells * row);
    const std::string eof = "unexpectedly reached end of file";
    // Where a file stops decides which message is due: cut at byte 55, inside the tokens, it gives
    // eof; cut at 56, where the sequence state begins, it gives this one.
    const std::string inside = "the sequence state ends inside";
    const auto cut = [](size_t at) { return seq_mutation([at](std::vector<uint8_t> & f) { f.resize(at); }); };
    const auto u32_at = [](size_t at, uint32_t v) { return seq_mutation([=](std::vector<uint8_t> & f) { poke(f, at, v); }); };
    const auto u64_at = [](size_t at, uint64_t v) { return seq_mutation([=](std::vector<uint8_t> & f) { poke(f, at, v); }); };
    // Mismatch messages name the context's value first and the file's second. In "cell count one
    // more" the fields slide: with 12 cells the loader takes the key type at 116 for a twelfth
    // position and then reads a type at 120, where the row size 64 lies, hence "1 != 64". The huge
    // cell count must be refused by the cache limit and not by running out of bytes.
    const struct {
        const char * name;
        seq_mutation mutate;
        std::string  message;
    } cases[] = {
        { "cut after magic", cut(4), eof },
        { "cut in token count", cut(10), eof },
        { "cut in tokens", cut(state - 1), eof },
        { "cut after tokens", cut(state), inside },
        { "cut in header", cut(state + 6), inside },
        { "cut in positions", cut(positions + 5), inside },
        { "cut in key type", cut(keys + 2), inside },
        { "cut in key row size", cut(keys + 7), inside },
        { "cut in K data", cut(keys + 12 + row), inside },
        { "cut in V data", cut(values + 12 + 3), inside },
        { "cut before the end", cut(good.size() - 1), inside },
        { "magic kvop", u32_at(0, 0x6B766F70u), "sequence state file: 6b766f70, 00000001" },
        { "version 2", u32_at(4, 2u), "sequence state file: 6b766f71, 00000002" },
        { "token count", u32_at(8, 0xFFFFFFFFu), "exceeded capacity! 4294967295 > 32" },
        { "size_t width", u32_at(state, 4u), "size_t size mismatch" },
        { "n_layer", u32_at(state + 8, 3u), "mismatched n_layer (2 != 3)" },
        { "n_embd_v_gqa", u32_at(state + 12, 33u), "mismatched n_embd_v_gqa (32 != 33)" },
        { "cell count huge", u32_at(state + 4, 0xFFFFFFF0u), "more than this cache's 64" },
        { "cell count one more", u32_at(state + 4, (uint32_t) n_cells + 1), "mismatched key type (1 != 64, layer 0)" },
        { "negative position", u32_at(positions + 8, (uint32_t) -4), "negative position -4" },
        { "key type", u32_at(keys, 0u), "mismatched key type (1 != 0, layer 0)" },
        { "key row size", u64_at(keys + 4, 1ull << 62), "mismatched key row size" },
        { "value type", u32_at(values, 8u), "mismatched value type (1 != 8, layer 0)" },
        { "value element size", u64_at(values + 4, 4u), "mismatched value element size (2 != 4, layer 0)" },
        { "trailing byte", [](std::vector<uint8_t> & f) { f.push_back(1); }, "1 bytes follow the sequence state" },
    };
    for (const auto & c : cases) {
        std::vector<uint8_t> bytes = good;
        c.mutate(bytes);
        expect_refused(bytes, c.name, c.message);
    }
    expect_refused(good, "capacity", "exceeded capacity! 11 > 10", 10);

    // The blob call stops at the length given.
    const std::vector<uint8_t> blob(good.begin() + (long) state, good.end());
    // 3 bytes stop inside the first header field, 20 bytes hold the header and one of the eleven
    // positions, and the last length lacks just the final byte of V data.
    for (size_t len : { (size_t) 3, (size_t) 20, blob.size() - 1 }) {
        fill_destination();
        std::vector<uint8_t> part(blob.begin(), blob.begin() + (long) len);
        EXPECT_EQ(vemba_state_seq_set_data(target.get(), part.data(), part.size(), 2), 0u) << len;
        expect_destination_empty_and_decoding();
    }
    // A negative destination is refused.
    EXPECT_EQ(vemba_state_seq_set_data(target.get(), blob.data(), blob.size(), -1), 0u);
}

TEST_F(SeqFaults, ForeignLayoutsAndAFullCacheAreRefused) {
    const auto saved_from = [&](const vemba_context_params & p, const char * name) {
        context_ptr c = new_quiet_context(model.get(), p);
        EXPECT_NE(c, nullptr);
        decode_run(c.get(), PROMPT, 0);
        const std::string path = dir.path() + "/" + name;
        EXPECT_GT(vemba_state_seq_save_file(c.get(), path.c_str(), 0, PROMPT.data(), PROMPT.size()), 0u);
        return read_file(path);
    };
    // With flash attention the values are stored one row per cell, so where target expects an
    // element size of 2 the file has a row size of 32 * 2 = 64. The load into fa further down
    // meets the same pair the other way round.
    expect_refused(saved_from(seq_params(true), "fa.bin"), "flash attention saved",
                   "mismatched value element size (2 != 64, layer 0)");
    expect_refused(saved_from(seq_params(false, TEZO_TYPE_F32), "f32.bin"), "F32 keys",
                   "mismatched key type (1 != 0, layer 0)");

    context_ptr fa = new_quiet_context(model.get(), seq_params(true));
    context_ptr full = new_quiet_context(model.get(), seq_params());
    std::vector<vemba_token> tokens(32);
    size_t n = 0;
    log_capture log;
    EXPECT_EQ(vemba_state_seq_load_file(fa.get(), good_path.c_str(), 0, tokens.data(), 32, &n), 0u);
    EXPECT_NE(log.text().find("mismatched value row size (64 != 2, layer 0)"), std::string::npos) << log.text();

    // No run of free cells long enough: the cache is full of sequence 1.
    std::vector<vemba_token> many(64, 3);
    // 64 tokens take all 64 cells, so the 11 that the file needs cannot be found. The file itself
    // is valid, and sequence 1 must not lose cells to make room.
    decode_run(full.get(), many, 0, 1);
    EXPECT_EQ(vemba_state_seq_load_file(full.get(), good_path.c_str(), 2, tokens.data(), 32, &n), 0u);
    EXPECT_NE(log.text().find("failed to find available cells in kv cache"), std::string::npos);
    EXPECT_EQ(cells_of(full.get(), 2), 0u);
    EXPECT_EQ(cells_of(full.get(), 1), 64u);
}

TEST(SeqState, RecurrentCachesHaveNoSequenceState) {
    tiny_model_spec spec;
    spec.arch = "mamba";
    model_handle model = load_tiny_model(spec);
    ASSERT_NE(model, nullptr);
    context_ptr ctx = new_quiet_context(model.get(), seq_params());
    ASSERT_NE(ctx, nullptr);
    decode_run(ctx.get(), PROMPT, 0);
    // The 64 spare bytes keep the buffer non-empty even if the reported size is 0, so both calls
    // below get real storage.
    std::vector<uint8_t> buf(vemba_state_seq_get_size(ctx.get(), 0) + 64);
    log_capture log;
    EXPECT_EQ(vemba_state_seq_get_data(ctx.get(), buf.data(), 0), 0u);
    EXPECT_EQ(vemba_state_seq_set_data(ctx.get(), buf.data(), buf.size(), 0), 0u);
    EXPECT_NE(log.text().find("recurrent cache has no per-sequence state"), std::string::npos);

    // The whole state of a recurrent cache round-trips.
    const std::vector<uint8_t> blob = state_blob(ctx.get());
    const std::vector<float> next = decode_run(ctx.get(), NEXT, (int32_t) PROMPT.size());
    context_ptr fresh = new_quiet_context(model.get(), seq_params());
    ASSERT_EQ(vemba_state_set_data(fresh.get(), blob.data(), blob.size()), blob.size());
    EXPECT_EQ(decode_run(fresh.get(), NEXT, (int32_t) PROMPT.size()), next);
}

} // namespace
} // namespace vk_test
