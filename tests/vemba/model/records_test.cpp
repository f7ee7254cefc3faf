/*
 * Checks the starting state of a model object and its load parameters, the fixed byte layout of
 * stored hyperparameters, and the release of a model. Hyperparameters pass through
 * vemba_hparams_to_bytes into a buffer of VEMBA_HPARAMS_SIZE bytes, which the tests compare whole
 * or read at fixed offsets; the way back is checked by reading a patterned record and storing it
 * again. The release tests fill a model by hand, give it to vemba_free_model and expect the
 * captured log to stay empty.
 */
#include "model/model.h"
#include "support/temp_dir.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The buffer gets its full size before the call, because the conversion receives a bare pointer
// and no length.
std::vector<uint8_t> bytes_of(const vemba_hparams & hp) {
    std::vector<uint8_t> out(VEMBA_HPARAMS_SIZE);
    vemba_hparams_to_bytes(hp, out.data());
    return out;
}

// Copies with memcpy because an offset into a byte vector need not be aligned for T. The caller
// keeps offset + sizeof(T) inside the record; nothing here checks it.
template <typename T>
T read_at(const std::vector<uint8_t> & b, size_t offset) {
    T v;
    memcpy(&v, b.data() + offset, sizeof(v));
    return v;
}

} // namespace

TEST(ModelRecords, NewModel) {
    vemba_model model;
    EXPECT_EQ((int32_t) model.type, 0);
    EXPECT_EQ(model.arch, LLM_ARCH_UNKNOWN);
    // Pinned as a number besides the name, so a change to the enumerators that shifts this value
    // fails here.
    EXPECT_EQ((int32_t) model.arch, 32);
    EXPECT_EQ(model.ftype, VEMBA_FTYPE_ALL_F32);
    EXPECT_EQ(model.name, "n/a");
    EXPECT_EQ(model.output_weight, nullptr);
    EXPECT_TRUE(model.layers.empty());
    EXPECT_EQ(model.buft_input.buft, nullptr);

    // All zero but causal_attn 1 and rope_type -1.
    std::vector<uint8_t> want(VEMBA_HPARAMS_SIZE, 0);
    want[104] = 1;
    // Four 0xff bytes, 112 to 115, read as a 32-bit integer give -1.
    memset(want.data() + 112, 0xff, 4);
    EXPECT_EQ(bytes_of(model.hparams), want);

    const vemba_vocab & v = model.vocab;
    EXPECT_EQ(v.type, VEMBA_VOCAB_TYPE_SPM);
    EXPECT_EQ((int32_t) v.type_pre, 0);
    EXPECT_EQ(v.special_bos_id, 1);
    EXPECT_EQ(v.special_eos_id, 2);
    EXPECT_EQ(v.special_unk_id, 0);
    EXPECT_EQ(v.linefeed_id, 13);
    // The ids checked above start at usable values; these start at -1, which cannot be an index
    // into a token list.
    for (vemba_token id : { v.special_sep_id, v.special_pad_id, v.special_cls_id, v.special_mask_id,
                            v.special_prefix_id, v.special_suffix_id, v.special_middle_id,
                            v.special_eot_id }) {
        EXPECT_EQ(id, -1);
    }
    // Compared as a number, since -1 differs from both 0 and 1: the default is neither off nor on.
    EXPECT_EQ(v.special_add_bos, -1);
    EXPECT_EQ(v.special_add_eos, -1);
    EXPECT_TRUE(v.add_space_prefix);
}

TEST(ModelRecords, DefaultParams) {
    const vemba_model_params p = vemba_model_default_params();
    EXPECT_EQ(p.n_gpu_layers, 999);
    EXPECT_EQ(p.split_mode, VEMBA_SPLIT_MODE_LAYER);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.tensor_split, nullptr);
    EXPECT_EQ(p.rpc_servers, nullptr);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.progress_callback_user_data, nullptr);
    EXPECT_EQ(p.kv_overrides, nullptr);
    EXPECT_FALSE(p.vocab_only);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_FALSE(p.use_mlock);
    EXPECT_FALSE(p.check_tensors);
}

TEST(HparamsRecord, StoredLayout) {
    // Garbage in the in-memory gaps must not reach a state file.
    alignas(vemba_hparams) unsigned char raw[sizeof(vemba_hparams)];
    memset(raw, 0xab, sizeof(raw));
    // Placement new without parentheses runs the member initializers over the filled storage and
    // does not clear it first. With parentheses the object could be zeroed, gaps included, and the
    // test would no longer see garbage in them.
    vemba_hparams * hp = new (raw) vemba_hparams;
    hp->vocab_only = true;
    hp->n_vocab = 32000;
    hp->n_vocab_type = 2;
    hp->f_norm_eps = 1e-5f;
    hp->rope_freq_scale_train = 0.25f;
    hp->ssm_dt_rank = 48;
    hp->f_logit_scale = 0.5f;
    hp->use_alibi = true;
    hp->pooling_type = VEMBA_POOLING_TYPE_UNSPECIFIED;
    hp->rope_type = VEMBA_ROPE_TYPE_NEOX;
    hp->rope_scaling_type_train = VEMBA_ROPE_SCALING_TYPE_YARN;

    const std::vector<uint8_t> b = bytes_of(*hp);
    EXPECT_EQ(b[0], 1);
    // Bytes 1 and 2 are flags left false. Byte 3 is a gap, where 0xab would appear if the struct
    // were copied out as it lies in memory.
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(read_at<uint32_t>(b, 4), 32000u);
    EXPECT_EQ(read_at<uint32_t>(b, 52), 2u);
    EXPECT_EQ(read_at<float>(b, 56), 1e-5f);
    EXPECT_EQ(read_at<float>(b, 68), 0.25f);
    EXPECT_EQ(read_at<uint32_t>(b, 88), 48u);
    EXPECT_EQ(read_at<float>(b, 100), 0.5f);
    // causal_attn was not set above, so this is its default of true; the next byte is use_alibi,
    // and 106 and 107 are gaps.
    EXPECT_EQ(b[104], 1);
    EXPECT_EQ(b[105], 1);
    EXPECT_EQ(b[106], 0);
    EXPECT_EQ(b[107], 0);
    EXPECT_EQ(read_at<int32_t>(b, 108), -1);
    EXPECT_EQ(read_at<int32_t>(b, 112), 2);
    EXPECT_EQ(read_at<int32_t>(b, 116), 2);
    // The object lives in the stack array, so its destructor is run by hand and no memory is
    // freed.
    hp->~vemba_hparams();
}

TEST(HparamsRecord, ReadsBackWhatWasStored) {
    // Every byte of a stored record set, flags to values other than 1, gaps to garbage.
    std::vector<uint8_t> stored(VEMBA_HPARAMS_SIZE);
    for (size_t i = 0; i < stored.size(); i++) {
        // Byte 0 becomes 3 and byte 104 becomes 219 (731 modulo 256). None of the five flag bytes
        // comes out as 0 or 1, so each has to be normalized on the way through.
        stored[i] = (uint8_t) (i * 7 + 3);
    }
    const vemba_hparams hp = vemba_hparams_from_bytes(stored.data());
    EXPECT_TRUE(hp.vocab_only);
    EXPECT_TRUE(hp.causal_attn);
    EXPECT_EQ(hp.n_vocab, read_at<uint32_t>(stored, 4));
    EXPECT_EQ(hp.rope_scaling_type_train, read_at<int32_t>(stored, 116));

    std::vector<uint8_t> want = stored;
    // A flag comes back as 1 whatever non-zero byte was stored, such as 219 at 104, and the gaps
    // (24, 233 and 240) come back as 0. The remaining bytes must survive, which covers the fields
    // not compared by name above.
    for (size_t flag : { 0, 1, 2, 104, 105 }) want[flag] = stored[flag] != 0;
    for (size_t gap : { 3, 106, 107 }) want[gap] = 0;
    EXPECT_EQ(bytes_of(hp), want);
}

// Has no expectation: it passes by returning, so a caller may free a null model without a check of
// its own.
TEST(ModelRecords, FreeNullDoesNothing) {
    vemba_free_model(nullptr);
}

TEST(ModelRecords, ReleasesWhatItOwnsLocksBeforeMappings) {
    vk_test::temp_dir dir;
    // 12388 bytes: with 4096-byte pages the file ends 100 bytes into its fourth page, so the
    // mapping and the lock cover a partial page too.
    const std::string path = dir.write_file("weights.bin", std::string(3 * 4096 + 100, 'w'));

    vk_test::log_capture log;
    auto * model = new vemba_model;
    model->ctxs.push_back(tezo_init({ 1024, nullptr, true }));
    ASSERT_NE(model->ctxs.back(), nullptr);
    {
        // The file object ends with this block while the mapping lives on; on POSIX a mapping
        // stays valid after its descriptor is closed.
        vemba_file file(path.c_str(), "rb");
        model->mappings.push_back(std::make_unique<vemba_mmap>(&file));
    }
    auto lock = std::make_unique<vemba_mlock>();
    // init sets the start address, so it has to come before grow_to, which extends the lock from
    // there.
    lock->init(model->mappings[0]->addr);
    lock->grow_to(model->mappings[0]->size);
    // Without a held lock there would be nothing to unlock, and the empty log at the end would
    // prove nothing about the order.
    ASSERT_FALSE(lock->lock_failed);
    model->mlock_mmaps.push_back(std::move(lock));
    // The tensor pointer is null, so the release must manage without reading through it.
    model->tensors_by_name.emplace_back("token_embd.weight", nullptr);
    model->layers.resize(2);

    vemba_free_model(model);
    // Unlocking after the mapping had gone would fail and warn.
    EXPECT_EQ(log.text(), "");
}

// No context, mapping or lock is added here, so the release has to cope with those lists being
// empty.
TEST(ModelRecords, VocabularyOnlyModelFreesCleanly) {
    vk_test::log_capture log;
    auto * model = new vemba_model;
    model->vocab.id_to_token.push_back({ "<s>", 0.0f, vemba_token_kind(3) });
    model->vocab.token_to_id["<s>"] = 0;
    model->vocab.bpe_ranks[{ "a", "b" }] = 0;
    model->zekt_kv["general.name"] = "tiny";
    vemba_free_model(model);
    EXPECT_EQ(log.text(), "");
}
