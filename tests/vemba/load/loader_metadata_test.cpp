// Typed metadata reads with overrides, and the text forms of metadata values and shapes.
#include "load/model_loader.h"
#include "support/model_fixture.h"
#include "support/temp_dir.h"
#include "vemba/load/loader_test_util.h"
#include "vemba/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using vk_test::error_of;
using vk_test::model_fixture;

namespace {

// Starts from a zeroed struct, and snprintf cuts a key that is too long while still ending it with
// a null. The other three builders go through here for both effects, then set their own tag and
// value.
vemba_model_kv_override ovr_int(const char * key, int64_t v) {
    vemba_model_kv_override o{};
    o.value_type = VEMBA_KV_OVERRIDE_TYPE_INT;
    snprintf(o.key, sizeof(o.key), "%s", key);
    o.int_value = v;
    return o;
}
vemba_model_kv_override ovr_float(const char * key, double v) {
    vemba_model_kv_override o = ovr_int(key, 0);
    o.value_type = VEMBA_KV_OVERRIDE_TYPE_FLOAT;
    o.float_value = v;
    return o;
}
vemba_model_kv_override ovr_bool(const char * key, bool v) {
    vemba_model_kv_override o = ovr_int(key, 0);
    o.value_type = VEMBA_KV_OVERRIDE_TYPE_BOOL;
    o.bool_value = v;
    return o;
}
vemba_model_kv_override ovr_str(const char * key, const char * v) {
    // The tag and value must be written after this call, because it has already marked the entry
    // as an int holding 0.
    vemba_model_kv_override o = ovr_int(key, 0);
    o.value_type = VEMBA_KV_OVERRIDE_TYPE_STR;
    snprintf(o.str_value, sizeof(o.str_value), "%s", v);
    return o;
}

// One key of every kind the getters read.
model_fixture typed_model() {
    model_fixture f;
    // The two context_length keys differ only in their architecture prefix and value, so a read
    // shows which architecture the loader settled on. 4000000000 is above INT32_MAX, so treating
    // it as signed would show.
    f.set_str("general.architecture", "vemba")
        .set_str("k.str", "hello")
        .set_u16("k.u16", 7)
        .set_i32("k.i32", -5)
        .set_u32("k.u32", 4000000000u)
        .set_f32("k.f32", 0.25f)
        .set_bool("k.bool", true)
        .set_arr_i32("k.arr", { 1, 2, 3 })
        .set_u32("vemba.context_length", 128)
        .set_u32("vemba.pooling_type", 2)
        .set_u32("gemma.context_length", 8192)
        .add("t", { 4 }, TEZO_TYPE_F32);
    return f;
}

// One value of every kind the getters read, from the "k.*" keys.
struct all_kinds {
    std::string s;
    uint16_t    u16 = 0;
    int32_t     i32 = 0;
    uint32_t    u32 = 0;
    float       f32 = 0;
    bool        b   = false;

    // The type of each output picks the get_key overload. The third argument is left out, which
    // makes the key required: an absent key throws instead of returning false.
    void read(vemba_model_loader & ml) {
        EXPECT_TRUE(ml.get_key("k.str", s));
        EXPECT_TRUE(ml.get_key("k.u16", u16));
        EXPECT_TRUE(ml.get_key("k.i32", i32));
        EXPECT_TRUE(ml.get_key("k.u32", u32));
        EXPECT_TRUE(ml.get_key("k.f32", f32));
        EXPECT_TRUE(ml.get_key("k.bool", b));
    }
};

// Each call to open writes model.zekt again in the same directory, so a test that opens twice
// should let go of the first loader before the second call.
class ModelLoaderMetadata : public testing::Test {
protected:
    // Takes the vector by value so that it can append the end marker, which also means data()
    // points at one entry or more even with no overrides. That storage goes away with the call, so
    // the loader cannot lean on the pointer for later reads.
    std::unique_ptr<vemba_model_loader> open(std::vector<vemba_model_kv_override> overrides = {}) {
        overrides.emplace_back();  // the empty key that ends the list
        return std::make_unique<vemba_model_loader>(typed_model().write(dir, "model.zekt"), false, false,
                                                    overrides.data());
    }

    vk_test::temp_dir   dir;
    // Built before the test body runs, so text() covers messages logged while the loader is
    // constructed as well as those from later reads.
    vk_test::log_capture log;
};

} // namespace

TEST_F(ModelLoaderMetadata, EachKindReadsItsOwnTypeOnly) {
    auto ml = open();
    all_kinds v;
    v.read(*ml);
    EXPECT_EQ(v.s, "hello");
    EXPECT_EQ(v.u16, 7);
    EXPECT_EQ(v.i32, -5);
    EXPECT_EQ(v.u32, 4000000000u);
    EXPECT_EQ(v.f32, 0.25f);
    EXPECT_TRUE(v.b);

    // These names are references to the fields of v, so the failing reads below and the later
    // assignment to u32 act on v itself.
    auto & [s, u16, i32, u32, f32, b] = v;
    // Types must match exactly, with no conversion even between kinds of the same size: u32 into
    // i32 fails, and so does i32 into u32. The message names the stored type first and the
    // requested one second.
    const struct {
        std::function<void()> read;
        const char * message;
    } wrong[] = {
        { [&] { ml->get_key("k.u32", s); }, "key k.u32 has wrong type u32 but expected type str" },
        { [&] { ml->get_key("k.u32", u16); }, "key k.u32 has wrong type u32 but expected type u16" },
        { [&] { ml->get_key("k.u32", i32); }, "key k.u32 has wrong type u32 but expected type i32" },
        { [&] { ml->get_key("k.i32", u32); }, "key k.i32 has wrong type i32 but expected type u32" },
        { [&] { ml->get_key("k.u32", f32); }, "key k.u32 has wrong type u32 but expected type f32" },
        { [&] { ml->get_key("k.u16", b); }, "key k.u16 has wrong type u16 but expected type bool" },
        { [&] { uint32_t n; ml->get_arr_n("k.str", n); }, "key k.str has wrong type str but expected type arr" },
        { [&] { ml->get_key("k.absent", u32); }, "key not found in model: k.absent" },
        { [&] { uint32_t n; ml->get_arr_n("k.absent", n); }, "key not found in model: k.absent" },
    };
    for (const auto & c : wrong) EXPECT_EQ(error_of(c.read), c.message);

    // Absent and not required: false, and the output keeps what it had.
    u32 = 99;
    EXPECT_FALSE(ml->get_key("k.absent", u32, false));
    EXPECT_EQ(u32, 99u);
    uint32_t n = 5;
    EXPECT_FALSE(ml->get_arr_n("k.absent", n, false));
    EXPECT_EQ(n, 5u);
    // The same n that just kept its 5 is now overwritten with the element count of { 1, 2, 3 }.
    EXPECT_TRUE(ml->get_arr_n("k.arr", n));
    EXPECT_EQ(n, 3u);
}

TEST_F(ModelLoaderMetadata, OverridesOfTheRightTagWinAndAreNarrowed) {
    // An int override is accepted for u16, i32 and u32 outputs alike and cut to their width
    // without an error. For example 70000 - 65536 = 4464, and -1 becomes 4294967295 as a u32.
    auto ml = open({
        ovr_int("k.u16", 70000),          // low 16 bits: 4464
        ovr_int("k.i32", 0x100000007ll),  // low 32 bits: 7
        ovr_int("k.u32", -1),
        ovr_float("k.f32", 0.1),
        ovr_bool("k.bool", false),
        ovr_str("k.str", "over"),
        ovr_int("k.new", 12),             // not in the file at all
    });
    all_kinds v;
    v.read(*ml);
    EXPECT_EQ(v.u16, 4464);
    EXPECT_EQ(v.i32, 7);
    EXPECT_EQ(v.u32, UINT32_MAX);
    // The override holds a double, so the expected value needs the f suffix: 0.1 as a double does
    // not equal 0.1f widened back to double.
    EXPECT_EQ(v.f32, 0.1f);
    EXPECT_FALSE(v.b);
    EXPECT_EQ(v.s, "over");
    uint32_t added = 0;
    // A required read succeeds although the file lacks the key, because the override alone
    // supplies the value.
    EXPECT_TRUE(ml->get_key("k.new", added, true));
    EXPECT_EQ(added, 12u);

    const std::string text = log.text();
    // The log shows the value as given, 70000, and not the narrowed 4464. Tag names are
    // right-aligned to five characters, and the closing newline in the pattern proves that nothing
    // follows the value.
    EXPECT_NE(text.find("validate_override: Using metadata override (  int) 'k.u16' = 70000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("validate_override: Using metadata override (float) 'k.f32' = 0.100000\n"), std::string::npos);
    EXPECT_NE(text.find("validate_override: Using metadata override ( bool) 'k.bool' = false\n"), std::string::npos);
    EXPECT_NE(text.find("validate_override: Using metadata override (  str) 'k.str' = over\n"), std::string::npos);
}

TEST_F(ModelLoaderMetadata, OverridesOfAnotherTagWarnAndTheFileDecides) {
    vemba_model_kv_override odd = ovr_int("k.bool", 1);
    // A tag outside the named ones must be treated as a mismatch too, and is reported as
    // "unknown".
    odd.value_type = (vemba_model_kv_override_type) 9;
    auto ml = open({ ovr_str("k.u32", "x"), ovr_float("k.absent", 1.0), odd });
    uint32_t u32 = 0;
    EXPECT_TRUE(ml->get_key("k.u32", u32));
    EXPECT_EQ(u32, 4000000000u);
    bool b = false;
    EXPECT_TRUE(ml->get_key("k.bool", b));
    EXPECT_TRUE(b);
    // The override for this key is a float and the read wants a u32, so it is passed over. The
    // file has no such key to fall back on, and the required read throws as if no override had
    // been given.
    EXPECT_EQ(error_of([&] { ml->get_key("k.absent", u32); }), "key not found in model: k.absent");

    const std::string text = log.text();
    EXPECT_NE(text.find("validate_override: Warning: Bad metadata override type for key 'k.u32', expected int but got str\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("validate_override: Warning: Bad metadata override type for key 'k.bool', expected bool but got unknown\n"),
              std::string::npos);
}

// Duplicate keys are not an error. The result 1 rules out both the later entry and the 4000000000
// stored in the file.
TEST_F(ModelLoaderMetadata, TheFirstOverrideOfAKeyApplies) {
    auto ml = open({ ovr_int("k.u32", 1), ovr_int("k.u32", 2) });
    uint32_t u32 = 0;
    ml->get_key("k.u32", u32);
    EXPECT_EQ(u32, 1u);
}

TEST_F(ModelLoaderMetadata, OverridingTheArchitectureRenamesEveryKey) {
    uint32_t n_ctx = 0;
    // The loader is a temporary that is destroyed at the end of this statement, before the second
    // open rewrites the same path.
    EXPECT_TRUE(open()->get_key(LLM_KV_CONTEXT_LENGTH, n_ctx));
    EXPECT_EQ(n_ctx, 128u);

    // Keys looked up by enumerator get the architecture name as prefix, so this override moves the
    // read from vemba.context_length (128) to gemma.context_length (8192) with the file contents
    // unchanged.
    auto ml = open({ ovr_str("general.architecture", "gemma") });
    EXPECT_EQ(ml->architecture, LLM_ARCH_GEMMA);
    EXPECT_TRUE(ml->get_key(LLM_KV_CONTEXT_LENGTH, n_ctx));
    EXPECT_EQ(n_ctx, 8192u);
}

TEST_F(ModelLoaderMetadata, KeysByEnumeration) {
    auto ml = open();
    enum vemba_pooling_type pooling = VEMBA_POOLING_TYPE_NONE;
    // The pooling type is stored as the u32 value 2 and comes back as the matching enumerator.
    EXPECT_TRUE(ml->get_key(LLM_KV_POOLING_TYPE, pooling, false));
    EXPECT_EQ(pooling, VEMBA_POOLING_TYPE_CLS);
    uint32_t n_expert = 3;
    EXPECT_FALSE(ml->get_key(LLM_KV_EXPERT_COUNT, n_expert, false));
    EXPECT_EQ(n_expert, 3u);

    float eps = 0;
    EXPECT_FALSE(ml->get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, eps, false));
    // The same absent key throws once it is required, and the message carries the full name with
    // the architecture already filled in.
    EXPECT_EQ(error_of([&] { ml->get_key(LLM_KV_ATTENTION_LAYERNORM_EPS, eps); }),
              "key not found in model: vemba.attention.layer_norm_epsilon");
    // A value that is no known enumerator raises out_of_range instead of the message for a missing
    // key.
    EXPECT_THROW(ml->get_key((llm_kv) 999, eps), std::out_of_range);

    // A null override list is accepted here in place of a terminated one. The file gets its own
    // name because ml still has model.zekt open.
    auto none = std::make_unique<vemba_model_loader>(model_fixture().add("t", { 4 }, TEZO_TYPE_F32).write(dir, "bare.zekt"),
                                                     false, false, nullptr);
    EXPECT_FALSE(none->get_key(LLM_KV_POOLING_TYPE, pooling, false));
    // Unlike the plain reads, which leave their output alone, the pooling read resets it when the
    // key is absent: pooling held CLS from the earlier read and now holds UNSPECIFIED.
    EXPECT_EQ(pooling, VEMBA_POOLING_TYPE_UNSPECIFIED);
}

// ---------------------------------------------------------------------------------------------
// Text forms

TEST(MetadataText, ValuesRenderAsTheDumpShowsThem) {
    // Values are set directly in an empty context, so these cases need neither a file nor a
    // loader.
    zekt_context * ctx = zekt_init_empty();
    zekt_set_val_u8(ctx, "u8", 200);
    zekt_set_val_i8(ctx, "i8", -3);
    zekt_set_val_i16(ctx, "i16", -300);
    zekt_set_val_i64(ctx, "i64", -5000000000ll);
    // Above INT64_MAX, so formatting it as a signed number would print a negative value.
    zekt_set_val_u64(ctx, "u64", 18000000000000000000ull);
    zekt_set_val_f32(ctx, "half", 0.5f);
    zekt_set_val_f32(ctx, "tiny", 1e-6f);
    zekt_set_val_f64(ctx, "f64", -2.25);
    zekt_set_val_bool(ctx, "no", false);
    zekt_set_val_str(ctx, "str", "plain \"text\"");
    const int32_t ints[] = { -1, 0, 7 };
    zekt_set_arr_data(ctx, "ints", ZEKT_TYPE_INT32, ints, 3);
    zekt_set_arr_data(ctx, "empty", ZEKT_TYPE_FLOAT32, nullptr, 0);
    // The last string is a backslash followed by a quote and depends on the order of escaping.
    // Doubling first gives three backslashes and a quote; escaping the quote first would end with
    // four backslashes and a bare quote.
    const char * strs[] = { "a\"b", "c\\d", "\\\"" };
    zekt_set_arr_str(ctx, "strs", strs, 3);

    const struct {
        const char * key;
        const char * text;
    } cases[] = {
        { "u8", "200" },
        { "i8", "-3" },
        { "i16", "-300" },
        { "i64", "-5000000000" },
        { "u64", "18000000000000000000" },
        { "half", "0.500000" },
        { "tiny", "0.000001" },
        { "f64", "-2.250000" },
        { "no", "false" },
        { "str", "plain \"text\"" },  // a plain string is not escaped
        { "ints", "[-1, 0, 7]" },
        { "empty", "[]" },
        { "strs", R"(["a\"b", "c\\d", "\\\""])" },  // backslashes doubled first, then quotes escaped
    };
    for (const auto & c : cases) {
        EXPECT_EQ(zekt_kv_to_str(ctx, zekt_find_key(ctx, c.key)), c.text) << c.key;
    }
    zekt_free(ctx);

    const uint8_t t = 1;
    EXPECT_EQ(zekt_data_to_str(ZEKT_TYPE_BOOL, &t, 0), "true");
    // This function renders a single element by type and index and has no text for strings, so it
    // returns the type number. String values get their text from zekt_kv_to_str, as in the cases
    // above.
    EXPECT_EQ(zekt_data_to_str(ZEKT_TYPE_STRING, &t, 0), "unknown type 8");
    EXPECT_EQ(zekt_data_to_str((zekt_type) 40, &t, 0), "unknown type 40");
}

TEST(MetadataText, TensorShapes) {
    // The pool has room for four tensor headers only, while the data of this tensor would take
    // 4096 * 32000 * 4 = 524288000 bytes. Formatting the shape needs just the header.
    tezo_context * ctx = tezo_init({ 4 * tezo_tensor_overhead(), nullptr, true });
    const tezo_tensor * t = tezo_new_tensor_2d(ctx, TEZO_TYPE_F32, 4096, 32000);
    // The tensor overload prints four dimensions, with the unused ones as 1. The vector overload
    // below prints just the entries it is given.
    EXPECT_EQ(vemba_format_tensor_shape(t), " 4096, 32000,     1,     1");
    tezo_free(ctx);

    EXPECT_EQ(vemba_format_tensor_shape(std::vector<int64_t>{ 4096 }), " 4096");
    // Five characters is a minimum width, not a limit: 123456 takes six and is printed whole.
    EXPECT_EQ(vemba_format_tensor_shape(std::vector<int64_t>{ 1, 123456, -2 }), "    1, 123456,    -2");
    EXPECT_THROW(vemba_format_tensor_shape(std::vector<int64_t>{}), std::out_of_range);
    // Never more than the 255 characters of its buffer.
    EXPECT_EQ(vemba_format_tensor_shape(std::vector<int64_t>(100, 7)).size(), 255u);
}

// These are the names that the override messages in the log print, including "unknown" for a value
// outside the enumeration.
TEST(MetadataText, OverrideTagNames) {
    EXPECT_STREQ(vemba_kv_override_type_name(VEMBA_KV_OVERRIDE_TYPE_INT), "int");
    EXPECT_STREQ(vemba_kv_override_type_name(VEMBA_KV_OVERRIDE_TYPE_FLOAT), "float");
    EXPECT_STREQ(vemba_kv_override_type_name(VEMBA_KV_OVERRIDE_TYPE_BOOL), "bool");
    EXPECT_STREQ(vemba_kv_override_type_name(VEMBA_KV_OVERRIDE_TYPE_STR), "str");
    EXPECT_STREQ(vemba_kv_override_type_name((vemba_model_kv_override_type) -1), "unknown");
}
