// Damaged and foreign session files: each is refused with a message, the context it was loaded
// into keeps its state byte for byte and decodes on as before.
#include "state_fixture.h"

#include <functional>

namespace vk_test {
namespace {

const std::vector<vemba_token> PROMPT = { 1, 17, 42, 99, 3, 250, 7, 64, 128, 5, 11 };
const std::vector<vemba_token> OTHER  = { 9, 8, 7, 6, 5 };
const std::vector<vemba_token> NEXT   = { 77 };

vemba_context_params fault_params(bool flash_attn = false, tezo_type type_k = TEZO_TYPE_F16) {
    vemba_context_params p = state_params();
    p.embeddings = true;  // the embeddings section then has content too
    p.flash_attn = flash_attn;
    p.type_k = type_k;
    return p;
}

// Where each field of a saved session file lies, read with the layout's own rules.
struct session_layout {
    // Magic and version take 4 bytes each and the hyper-parameters 120, which puts the token count
    // at 128 and the tokens at 132. The later offsets depend on counts stored in the file, so the
    // constructor fills them in.
    size_t n_tokens = 128, tokens = 132, blob = 0;
    size_t rng_len = 0, rng_text = 0, n_outputs = 0, outputs = 0, n_logits = 0, logits = 0, n_embd = 0, embd = 0;
    size_t kv_header = 0, kv_data = 0, cells = 0, end = 0;

    // Needs an intact file, because each count read here decides where the next field lies. With
    // 11 tokens, blob is 132 + 44 = 176 and rng_text 184. In the chained assignments get first
    // moves the cursor past the count, then the assignment sets it to the next field.
    explicit session_layout(const std::vector<uint8_t> & f) {
        byte_cursor in{ f, 128 };
        blob = tokens + 4 * in.get<uint32_t>();
        in.pos = rng_len = blob;
        rng_text = rng_len + 8;
        in.pos = n_outputs = rng_text + in.get<uint64_t>();
        outputs = n_outputs + 8;
        in.pos = n_logits = outputs + 4 * in.get<uint64_t>();
        logits = n_logits + 8;
        in.pos = n_embd = logits + 4 * in.get<uint64_t>();
        embd = n_embd + 8;
        in.pos = kv_header = embd + 4 * in.get<uint64_t>();
        // The cache header is 8 bytes of data size followed by four 4-byte fields: kv_head, cache
        // size, used cells and the flag for transposed V. The cursor still stands at kv_header, so
        // the next line reads the data size.
        kv_data = kv_header + 24;
        cells = kv_data + in.get<uint64_t>();
        end = f.size();
    }
};

struct fault_case {
    std::string name;
    std::function<void(std::vector<uint8_t> &, const session_layout &)> mutate;
    std::string message;  // a part of what the refusal logs
};

// at is called when the mutation runs and not when the table is built, so a case can name a place
// in a file whose offsets are worked out later.
std::function<void(std::vector<uint8_t> &, const session_layout &)> cut(std::function<size_t(const session_layout &)> at) {
    return [at](std::vector<uint8_t> & f, const session_layout & l) { f.resize(at(l)); };
}

// Callers spell out T because it sets how many bytes are overwritten: set_at<char> changes one,
// set_at<uint64_t> eight.
template <typename T> std::function<void(std::vector<uint8_t> &, const session_layout &)>
set_at(std::function<size_t(const session_layout &)> at, T value) {
    return [at, value](std::vector<uint8_t> & f, const session_layout & l) { poke(f, at(l), value); };
}

// good is a file with the state after PROMPT, target a context with the state after OTHER. A
// refused load must leave target equal to baseline, and the check restores baseline after its own
// decode, so one case does not affect the next.
class SessionFaults : public ::testing::Test {
protected:
    void SetUp() override {
        tiny_model_spec spec;
        model = load_tiny_model(spec);
        ASSERT_NE(model, nullptr);
        context_ptr source = new_quiet_context(model.get(), fault_params());
        ASSERT_NE(source, nullptr);
        decode_run(source.get(), PROMPT, 0);
        good_path = dir.path() + "/good.bin";
        ASSERT_TRUE(vemba_state_save_file(source.get(), good_path.c_str(), PROMPT.data(), PROMPT.size()));
        good = read_file(good_path);

        // The context the files are loaded into holds a state of its own.
        target = new_quiet_context(model.get(), fault_params());
        ASSERT_NE(target, nullptr);
        decode_run(target.get(), OTHER, 0);
        // Taken before the decode that yields next, since that decode adds a cell and replaces the
        // logits. Loading it back two lines down also shows that a good state is accepted before
        // the damaged ones are tried.
        baseline = state_blob(target.get());
        next = decode_run(target.get(), NEXT, (int32_t) OTHER.size());
        ASSERT_EQ(vemba_state_set_data(target.get(), baseline.data(), baseline.size()), baseline.size());
    }

    // Loads bytes as a session file: refused, with want in the log, the state unchanged and the
    // next decode as before.
    void expect_refused(const std::vector<uint8_t> & bytes, const std::string & name, const std::string & want,
                        size_t capacity = 64) {
        SCOPED_TRACE(name);
        const std::string path = dir.path() + "/case.bin";
        write_file(path, bytes);
        // The extra slot lies outside the capacity passed to the loader. It must still hold -7
        // afterwards, so a write one past the end is noticed without leaving the vector.
        std::vector<vemba_token> tokens(capacity + 1, -7);
        size_t n = 12345;
        {
            log_capture log;
            EXPECT_FALSE(vemba_state_load_file(target.get(), path.c_str(), tokens.data(), capacity, &n));
            EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
        }
        EXPECT_EQ(tokens[capacity], -7);
        // Compared before the decode on the next line, which changes the state; the restore after
        // it readies target for the next case.
        EXPECT_TRUE(state_blob(target.get()) == baseline);
        EXPECT_EQ(decode_run(target.get(), NEXT, (int32_t) OTHER.size()), next);
        ASSERT_EQ(vemba_state_set_data(target.get(), baseline.data(), baseline.size()), baseline.size());
    }

    temp_dir             dir;
    model_handle         model;
    context_ptr          target;
    std::string          good_path;
    std::vector<uint8_t> good, baseline;
    std::vector<float>   next;
};

TEST_F(SessionFaults, EveryDamagedFileIsRefusedAndTheContextDecodesOn) {
    using L = session_layout;
    // Expected while the file is cut before the end of its tokens at byte 176. From there on the
    // bytes belong to the state, and a cut gives the message below instead.
    const std::string eof = "unexpectedly reached end of file";
    const std::string inside = "the state ends inside";
    // Within the hyper-parameters n_ff lies at byte 40 and the rms epsilon at 60, after 8 bytes of
    // magic and version. A cell record is a 4-byte position, an 8-byte sequence count and 4 bytes
    // per id, so cells + 4 is the first cell's count and cells + 12 its first id. A kv_head of 12
    // fits the 64 cells but contradicts data saved for 11, so the data size gives it away. The
    // embeddings count ~0 would wrap 64 bits when multiplied by 4, yet must be refused.
    const std::vector<fault_case> cases = {
        // Cut at every section boundary and inside the longer ones.
        { "cut in magic", cut([](const L &) { return 2; }), eof },
        { "cut after magic", cut([](const L &) { return 4; }), eof },
        { "cut after version", cut([](const L &) { return 8; }), eof },
        { "cut in hparams", cut([](const L &) { return 60; }), eof },
        { "cut after hparams", cut([](const L &) { return 128; }), eof },
        { "cut in tokens", cut([](const L & l) { return l.blob - 2; }), eof },
        { "cut after tokens", cut([](const L & l) { return l.blob; }), inside },
        { "cut in rng length", cut([](const L & l) { return l.rng_len + 4; }), inside },
        { "cut after rng length", cut([](const L & l) { return l.rng_text; }), inside },
        { "cut in rng text", cut([](const L & l) { return l.rng_text + 3000; }), inside },
        { "cut after rng text", cut([](const L & l) { return l.n_outputs; }), inside },
        { "cut in output positions", cut([](const L & l) { return l.outputs + 2; }), inside },
        { "cut after outputs", cut([](const L & l) { return l.n_logits; }), inside },
        { "cut in logits", cut([](const L & l) { return l.logits + 100; }), inside },
        { "cut after logits", cut([](const L & l) { return l.n_embd; }), inside },
        { "cut in embeddings", cut([](const L & l) { return l.embd + 10; }), inside },
        { "cut after embeddings", cut([](const L & l) { return l.kv_header; }), inside },
        { "cut in cache header", cut([](const L & l) { return l.kv_header + 13; }), inside },
        { "cut after cache header", cut([](const L & l) { return l.kv_data; }), inside },
        { "cut in K data", cut([](const L & l) { return l.kv_data + 100; }), inside },
        { "cut after cache data", cut([](const L & l) { return l.cells; }), inside },
        { "cut in a cell", cut([](const L & l) { return l.cells + 6; }), inside },
        { "cut in the last cell", cut([](const L & l) { return l.end - 1; }), inside },
        // Foreign or damaged headers.
        { "magic kvoq", set_at<uint32_t>([](const L &) { return 0; }, 0x6B766F71u), "session file: 6b766f71, 00000006" },
        { "version 5", set_at<uint32_t>([](const L &) { return 4; }, 5u), "session file: 6b766f70, 00000005" },
        { "n_ff", set_at<uint32_t>([](const L &) { return 8 + 40; }, 1u), "model hparams didn't match" },
        { "rms eps 1e-6 away", set_at<float>([](const L &) { return 8 + 60; }, 1e-5f + 1e-6f), "model hparams didn't match" },
        { "huge token count", set_at<uint32_t>([](const L & l) { return l.n_tokens; }, 0xFFFFFFFFu), "exceeded capacity" },
        // Counts beyond the context or beyond the bytes that follow.
        { "rng length 65537", set_at<uint64_t>([](const L & l) { return l.rng_len; }, 65537u), "more than 65536" },
        { "rng length huge", set_at<uint64_t>([](const L & l) { return l.rng_len; }, 1ull << 62), "more than 65536" },
        { "rng text", set_at<char>([](const L & l) { return l.rng_text + 1; }, 'x'), "not a generator state" },
        { "outputs huge", set_at<uint64_t>([](const L & l) { return l.n_outputs; }, 1ull << 40), "more than n_batch" },
        { "output position", set_at<int32_t>([](const L & l) { return l.outputs; }, 1000), "outside [0, 64)" },
        { "output position negative", set_at<int32_t>([](const L & l) { return l.outputs; }, -1), "outside [0, 64)" },
        { "logits huge", set_at<uint64_t>([](const L & l) { return l.n_logits; }, 1ull << 61), "logits values" },
        { "embeddings huge", set_at<uint64_t>([](const L & l) { return l.n_embd; }, ~0ull), "embeddings values" },
        { "V not transposed", set_at<uint32_t>([](const L & l) { return l.kv_header + 20; }, 0u), "flash attention" },
        { "kv_head past the cache", set_at<uint32_t>([](const L & l) { return l.kv_header + 8; }, 65u), "more than this cache's 64" },
        { "kv_head huge", set_at<uint32_t>([](const L & l) { return l.kv_header + 8; }, 0x80000000u), "more than this cache's" },
        { "kv_head one more", set_at<uint32_t>([](const L & l) { return l.kv_header + 8; }, 12u), "cache data is" },
        { "cache data huge", set_at<uint64_t>([](const L & l) { return l.kv_header; }, ~0ull), "cache data is" },
        { "negative position", set_at<int32_t>([](const L & l) { return l.cells; }, -5), "position -5" },
        { "empty cell with a sequence", set_at<int32_t>([](const L & l) { return l.cells; }, -1), "position -1 with 1" },
        { "sequence count huge", set_at<uint64_t>([](const L & l) { return l.cells + 4; }, 1ull << 60), "sequence ids" },
        { "negative sequence id", set_at<int32_t>([](const L & l) { return l.cells + 12; }, -3), "sequence id -3" },
        { "trailing byte", [](std::vector<uint8_t> & f, const L &) { f.push_back(0); }, "1 bytes follow the state" },
    };
    for (const fault_case & c : cases) {
        std::vector<uint8_t> bytes = good;
        // The layout comes from good: in a damaged file a changed count would send the later
        // offsets astray.
        c.mutate(bytes, session_layout(good));
        expect_refused(bytes, c.name, c.message);
    }

    // A state larger than this context could ever hold is refused before it is read.
    std::vector<uint8_t> big = good;
    // Growing the file by the full upper bound puts its state above that bound, however small the
    // saved state is.
    big.resize(big.size() + vemba_state_get_size(target.get()));
    expect_refused(big, "state too big", "the state size in session file is too big");
    // Fewer token slots than the file holds: nothing is delivered.
    expect_refused(good, "capacity", "token count in session file exceeded capacity! 11 > 10", 10);
    expect_refused({}, "empty file", "unexpectedly reached end of file");
    {
        log_capture log;
        std::vector<vemba_token> tokens(4);
        size_t n = 0;
        // Called directly, because expect_refused writes its file first and so cannot test an
        // absent one.
        EXPECT_FALSE(vemba_state_load_file(target.get(), (dir.path() + "/absent.bin").c_str(), tokens.data(), 4, &n));
        EXPECT_NE(log.text().find("error loading session file: failed to open"), std::string::npos) << log.text();
    }

    // An epsilon within 1e-9 is the same model; the untouched file loads too.
    std::vector<uint8_t> near = good;
    float eps;
    memcpy(&eps, near.data() + 8 + 60, 4);
    // The next float above 1e-5 is about 9e-13 away, far inside the tolerance of 1e-9, while the
    // case "rms eps 1e-6 away" lies a thousand times outside it.
    poke(near, 8 + 60, std::nextafter(eps, 1.0f));
    write_file(dir.path() + "/near.bin", near);
    std::vector<vemba_token> tokens(64);
    size_t n = 0;
    // From here on target holds the state after PROMPT, so expect_refused can no longer be used in
    // this test: its comparison with baseline would fail.
    EXPECT_TRUE(vemba_state_load_file(target.get(), (dir.path() + "/near.bin").c_str(), tokens.data(), 64, &n));
    EXPECT_EQ(n, PROMPT.size());
}

TEST_F(SessionFaults, ForeignCacheLayoutsAreRefused) {
    // Flash attention stores V untransposed: a file from either side is refused by the other.
    context_ptr fa = new_quiet_context(model.get(), fault_params(true));
    ASSERT_NE(fa, nullptr);
    ASSERT_FALSE(fa->kv_self.v_trans);
    decode_run(fa.get(), PROMPT, 0);
    const std::string fa_path = dir.path() + "/fa.bin";
    ASSERT_TRUE(vemba_state_save_file(fa.get(), fa_path.c_str(), PROMPT.data(), PROMPT.size()));
    expect_refused(read_file(fa_path), "flash attention saved", "flash attention differs");

    // expect_refused works on target alone, so the load in the other direction needs a snapshot of
    // fa's own state to compare with.
    const std::vector<uint8_t> fa_before = state_blob(fa.get());
    std::vector<vemba_token> tokens(64);
    size_t n = 0;
    EXPECT_FALSE(vemba_state_load_file(fa.get(), good_path.c_str(), tokens.data(), 64, &n));
    EXPECT_TRUE(state_blob(fa.get()) == fa_before);

    // A cache of another element size is told by its data size.
    context_ptr f32 = new_quiet_context(model.get(), fault_params(false, TEZO_TYPE_F32));
    ASSERT_NE(f32, nullptr);
    decode_run(f32.get(), PROMPT, 0);
    const std::string f32_path = dir.path() + "/f32.bin";
    ASSERT_TRUE(vemba_state_save_file(f32.get(), f32_path.c_str(), PROMPT.data(), PROMPT.size()));
    // The session header stores no element type. With 2 layers, 11 cells and rows of 32 values,
    // F32 keys beside F16 values make 2 * 11 * (128 + 64) = 4224 bytes, where target expects 2 *
    // 11 * (64 + 64) = 2816.
    expect_refused(read_file(f32_path), "F32 keys", "cache data is");
}

TEST_F(SessionFaults, BlobReadsStopAtTheLengthGiven) {
    const std::vector<uint8_t> blob(good.begin() + session_layout(good).blob, good.end());
    // 0 offers nothing at all, 7 stops inside the 8-byte generator length, half the blob ends
    // somewhere in the middle, and the last length lacks a single byte of the final cell.
    for (size_t len : { (size_t) 0, (size_t) 7, blob.size() / 2, blob.size() - 1 }) {
        // A copy of exactly len bytes: a read past it would be a finding of the sanitizers.
        std::vector<uint8_t> part(blob.begin(), blob.begin() + len);
        log_capture log;
        EXPECT_EQ(vemba_state_set_data(target.get(), part.data(), part.size()), 0u) << len;
        EXPECT_NE(log.text().find("vemba_state_set_data"), std::string::npos);
        EXPECT_TRUE(state_blob(target.get()) == baseline);
    }
    // More bytes than the state are fine for the blob call: it reports what it used.
    std::vector<uint8_t> longer = blob;
    // This differs from the file call, which refuses even one byte after the state. Here the
    // return value must be the state's own length, without the 100 bytes added.
    longer.resize(blob.size() + 100, 0xAB);
    EXPECT_EQ(vemba_state_set_data(target.get(), longer.data(), longer.size()), blob.size());
}

} // namespace
} // namespace vk_test
