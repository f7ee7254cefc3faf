// Texts sampled from the converted grammars are valid: for each fixture schema whose grammar must
// be exact (no NAME.ignored.jsonl), seeded random walks through the grammar engine over a small
// vocabulary-only model (flat logits, a random token among those the grammar admits, until end
// of generation), and ajv validates every finished text against the schema.
#include "grammar_recognizer.h"
#include "json_schema_test_util.h"
#include "vemba/context_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path SCHEMAS = VK_SCHEMA_DIR;

constexpr int    TEXTS_PER_SCHEMA = 12;
constexpr size_t TOKEN_CAP        = 3000;  // a walk this long is dropped

// A byte-level vocabulary: every byte is a token (so characters are also split over tokens), plus
// some words and the end-of-text token.
struct walker_vocab : vk_test::vocab_context {
    walker_vocab() : vocab_context(vk_test::tiny_vocab::bpe, 400) {}
};

struct walk {
    std::string text;
    bool        finished  = false;  // ended by end of generation
    bool        dead_end  = false;  // no token could continue
    bool        refused   = false;  // an admitted token was refused on acceptance
};

walk random_walk(const walker_vocab & v, const vemba_grammar & start, std::mt19937 & rng) {
    grammar_test::grammar_ptr g(vemba_grammar_copy(&start));
    walk w;
    std::vector<vemba_token_data> data(v.pieces.size());
    std::vector<vemba_token> survivors;
    for (size_t step = 0; step < TOKEN_CAP; ++step) {
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = {(vemba_token) i, 0.0f, 0.0f};
        }
        vemba_token_data_array array = {data.data(), data.size(), false};
        if (vemba_sample_grammar(v.ctx.get(), &array, g.get()) != VEMBA_GRAMMAR_OK) {
            w.dead_end = true;
            return w;
        }
        survivors.clear();
        for (const vemba_token_data & d : data) {
            if (d.logit == 0.0f) {
                survivors.push_back(d.id);
            }
        }
        const vemba_token pick = survivors[rng() % survivors.size()];
        if (vemba_grammar_accept_token(v.ctx.get(), g.get(), pick) != VEMBA_GRAMMAR_OK) {
            w.refused = true;
            return w;
        }
        if (vemba_token_is_eog(v.model.get(), pick)) {
            w.finished = true;
            return w;
        }
        w.text += v.pieces[pick];
    }
    return w;
}

TEST(JsonSchemaWalker, SampledTextsAreValid) {
    if (!schema_test::have_node()) {
        GTEST_SKIP() << "node not installed";
    }
    walker_vocab v;
    ASSERT_NE(v.ctx, nullptr);

    std::vector<fs::path> files;
    for (const fs::path & file : schema_test::schema_files(SCHEMAS)) {
        if (!fs::exists(schema_test::instances_of(file, "ignored"))) {
            files.push_back(file);
        }
    }
    ASSERT_GE(files.size(), 9u);

    size_t total = 0;
    for (const fs::path & file : files) {
        SCOPED_TRACE(file.filename().string());
        const grammar_test::recognizer r(json_schema_to_grammar(schema_test::read_schema(file)));
        std::mt19937 rng(1234);
        std::vector<std::string> texts;
        std::set<std::string> distinct;
        for (int i = 0; i < TEXTS_PER_SCHEMA; ++i) {
            const walk w = random_walk(v, r.grammar(), rng);
            EXPECT_FALSE(w.dead_end) << "no token continues: " << w.text;
            EXPECT_FALSE(w.refused) << "an admitted token was refused after: " << w.text;
            if (w.finished) {
                texts.push_back(w.text);
                distinct.insert(w.text);
            }
        }
        // Most walks end well before the cap, and they differ.
        EXPECT_GE(texts.size(), (size_t) TEXTS_PER_SCHEMA / 2);
        EXPECT_GE(distinct.size(), std::min<size_t>(texts.size(), 3));
        const std::set<size_t> invalid = schema_test::ajv_invalid_lines(file, texts);
        for (size_t line : invalid) {
            ADD_FAILURE() << "ajv refuses a sampled text: " << texts[line - 1];
        }
        total += texts.size();
    }
    EXPECT_GE(total, files.size() * TEXTS_PER_SCHEMA / 2);
}

}  // namespace
