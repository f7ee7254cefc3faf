// Control-vector files: the checks of the header pass, the rows of the data pass, scaling and
// summing, one table of fixture files.
#include "common.h"

#include "support/control_vector_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using vk_test::add_f32_vector;
using vk_test::control_vector_fixture;
using vk_test::control_vector_row;
using vk_test::model_fixture;

namespace {

struct cv_file {
    std::function<model_fixture()> make;  // null: a file that does not exist
    float strength = 1.0f;
};

// The rows the loader should return: for each layer from 1, the fixture row of a source layer
// times a factor (source 0: zeros).
struct expected_row {
    int   source;
    float factor;
};

struct cv_case {
    const char *              name;
    std::vector<cv_file>      files;
    int32_t                   n_embd;  // -1: the load fails
    std::vector<expected_row> rows;
    std::string               message;  // in standard error; "@" stands for the last file's path
};

model_fixture with_f16_second(uint32_t n_embd) {
    model_fixture f = control_vector_fixture(n_embd, { 1 });
    f.add("direction.2", { n_embd }, 1);
    return f;
}

model_fixture with_extra(uint32_t n_embd, uint32_t extra_width) {
    model_fixture f = control_vector_fixture(n_embd, { 1, 2 });
    add_f32_vector(f, "bias", std::vector<float>(extra_width, 7.0f));
    return f;
}

model_fixture named(uint32_t n_embd, const std::vector<std::string> & names) {
    model_fixture f = control_vector_fixture(n_embd, {});
    int layer = 1;
    for (const std::string & name : names) {
        add_f32_vector(f, name, control_vector_row(layer++, n_embd));
    }
    return f;
}

std::vector<int> layers_to(int n) {
    std::vector<int> layers;
    for (int i = 1; i <= n; i++) {
        layers.push_back(i);
    }
    return layers;
}

} // namespace

TEST(ControlVectorLoad, FixtureTable) {
    const uint32_t W = 4096;  // the width the loader is usually given
    const uint32_t w = 8;     // small enough for many tensors or layers
    const std::vector<expected_row> zero_rows(3, expected_row{ 0, 0.0f });

    const cv_case cases[] = {
        { "direction.1 and .3 at 0.5: halves, zeros, halves",
          { { [&]() { return control_vector_fixture(W, { 1, 3 }); }, 0.5f } }, (int32_t) W,
          { { 1, 0.5f }, { 0, 0.0f }, { 3, 0.5f } }, "" },
        { "file order does not matter, layer numbers do",
          { { [&]() { return control_vector_fixture(w, { 3, 1, 2 }); }, 1.0f } }, (int32_t) w,
          { { 1, 1.0f }, { 2, 1.0f }, { 3, 1.0f } }, "" },
        { "strengths 1 and -1 of equal files sum to zeros",
          { { [&]() { return control_vector_fixture(w, { 1, 2, 3 }); }, 1.0f },
            { [&]() { return control_vector_fixture(w, { 1, 2, 3 }); }, -1.0f } }, (int32_t) w, zero_rows, "" },
        { "two files add element by element",
          { { [&]() { return control_vector_fixture(w, { 1, 2 }); }, 2.0f },
            { [&]() { return control_vector_fixture(w, { 2 }); }, 1.0f } }, (int32_t) w,
          { { 1, 2.0f }, { 2, 3.0f } }, "" },
        { "highest layers 3 and 4 do not match",
          { { [&]() { return control_vector_fixture(w, { 1, 3 }); }, 1.0f },
            { [&]() { return control_vector_fixture(w, { 4 }); }, 1.0f } }, -1, {},
          "vemba_control_vector_load: control vector in @ does not match previous vector dimensions\n" },
        { "widths 8 and 16 do not match",
          { { [&]() { return control_vector_fixture(w, { 1 }); }, 1.0f },
            { [&]() { return control_vector_fixture(2 * w, { 1 }); }, 1.0f } }, -1, {},
          "vemba_control_vector_load: control vector in @ does not match previous vector dimensions\n" },
        { "direction.0", { { [&]() { return named(w, { "direction.1", "direction.0" }); } } }, -1, {},
          "vemba_control_vector_load_one: direction tensor invalid in @\n" },
        { "direction.x", { { [&]() { return named(w, { "direction.x" }); } } }, -1, {},
          "vemba_control_vector_load_one: direction tensor invalid in @\n" },
        { "direction.-2", { { [&]() { return named(w, { "direction.-2" }); } } }, -1, {},
          "vemba_control_vector_load_one: direction tensor invalid in @\n" },
        { "direction.7x counts as layer 7 and leaves its row zero",
          { { [&]() { return named(w, { "direction.2", "direction.7x" }); } } }, (int32_t) w,
          { { 0, 0 }, { 1, 1.0f }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } }, "" },
        { "direction.65536 is the highest layer a name may give",
          { { [&]() { return named(w, { "direction.65536" }); } } }, (int32_t) w,
          [] {
              std::vector<expected_row> rows(65536, expected_row{ 0, 0.0f });
              rows.back() = { 1, 1.0f };
              return rows;
          }(),
          "" },
        { "direction.65537 would allocate without bound",
          { { [&]() { return named(w, { "direction.65537" }); } } }, -1, {},
          "vemba_control_vector_load_one: direction tensor invalid in @\n" },
        { "a layer number beyond any integer",
          { { [&]() { return named(w, { "direction.99999999999999999999" }); } } }, -1, {},
          "vemba_control_vector_load_one: direction tensor invalid in @\n" },
        { "an F16 second tensor fails the whole load",
          { { [&]() { return control_vector_fixture(w, { 1 }); } },
            { [&]() { return with_f16_second(w); } } }, -1, {},
          "vemba_control_vector_load_one: direction tensor invalid in @\n" },
        { "a two-dimensional tensor",
          { { [&]() { return control_vector_fixture(w, { 1 }).add("direction.2", { w, 2 }, 0); } } }, -1, {},
          "vemba_control_vector_load_one: direction tensor invalid in @\n" },
        { "an extra tensor of the same width is ignored",
          { { [&]() { return with_extra(w, w); } } }, (int32_t) w, { { 1, 1.0f }, { 2, 1.0f } }, "" },
        { "an extra tensor of another width",
          { { [&]() { return with_extra(w, w + 1); } } }, -1, {},
          "vemba_control_vector_load_one: direction tensor sizes mismatched in @\n" },
        { "200 tensors load",
          { { [&]() { return control_vector_fixture(w, layers_to(200)); }, 2.0f } }, (int32_t) w,
          [] {
              std::vector<expected_row> rows;
              for (int i = 1; i <= 200; i++) {
                  rows.push_back({ i, 2.0f });
              }
              return rows;
          }(),
          "" },
        { "a file without tensors", { { [&]() { return control_vector_fixture(w, {}); } } }, -1,
          {}, "vemba_control_vector_load_one: no direction tensors found in @\n" },
        { "a file that is missing", { { nullptr } }, -1, {},
          "vemba_control_vector_load_one: failed to load control vector from @\n" },
        { "a file that is not a model file",
          { { [&]() { return control_vector_fixture(w, { 1 }).truncate_at(10); } } }, -1, {},
          "vemba_control_vector_load_one: failed to load control vector from @\n" },
        { "an empty list", {}, -1, {}, "vemba_control_vector_load: no vectors passed\n" },
    };

    for (const cv_case & c : cases) {
        SCOPED_TRACE(c.name);
        vk_test::temp_dir                           dir;
        std::vector<vemba_control_vector_load_info> infos;
        for (size_t i = 0; i < c.files.size(); i++) {
            const std::string name = "cv" + std::to_string(i) + ".zekt";
            vemba_control_vector_load_info info;
            info.strength = c.files[i].strength;
            info.fname    = c.files[i].make ? c.files[i].make().write(dir, name) : dir.path() + "/" + name;
            infos.push_back(info);
        }

        testing::internal::CaptureStderr();
        const vemba_control_vector_directions got = vemba_control_vector_load(infos);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(got.n_embd, c.n_embd);
        if (c.n_embd == -1) {
            EXPECT_TRUE(got.data.empty());
        } else {
            ASSERT_EQ(got.data.size(), (size_t) c.n_embd * c.rows.size());
            for (size_t r = 0; r < c.rows.size(); r++) {
                const std::vector<float> src = control_vector_row(c.rows[r].source, (uint32_t) c.n_embd);
                for (int32_t j = 0; j < c.n_embd; j++) {
                    const float want = c.rows[r].source == 0 ? 0.0f : src[j] * c.rows[r].factor;
                    ASSERT_EQ(got.data[r * c.n_embd + j], want) << "layer " << r + 1 << ", element " << j;
                }
            }
        }
        std::string message = c.message;
        const size_t at = message.find('@');
        if (at != std::string::npos) {
            message.replace(at, 1, infos.back().fname);
        }
        if (message.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(message), std::string::npos) << err;
        }
    }
}
