// Tokenization of 1 MiB of English: the byte-pair tokenizer with the two converted reference
// vocabularies (the 100k one under pre-tokenizer types 1 and 13, the 50k one under type 7)
// against the reference package's own encoder on the same text, timed by a Node process in the
// same run ("x_js" is how many times its throughput ours reaches), and the SPM (score-merging)
// tokenizer on a 32k vocabulary built from the text (against the same encoder, for scale).
#include "support/reference_vocab.h"
#include "vemba.h"
#include "zekt.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// 1,048,576 bytes; english_text cuts its result to exactly this length.
constexpr size_t TEXT_BYTES = 1 << 20;

// English-like prose: the most frequent English words by a Zipf law, a long tail of made-up
// words, capitals after sentence ends, punctuation, numbers, contractions and paragraphs.
std::string english_text() {
    // The order matters: a word's index is its rank in the weights below, so words near the front
    // are drawn more often.
    static const char * const common[] = {
        "the", "of", "and", "to", "a", "in", "is", "it", "you", "that", "he", "was", "for", "on", "are", "with",
        "as", "I", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by", "not", "word",
        "but", "what", "some", "we", "can", "out", "other", "were", "all", "there", "when", "up", "use", "your",
        "how", "said", "an", "each", "she", "which", "do", "their", "time", "if", "will", "way", "about", "many",
        "then", "them", "write", "would", "like", "so", "these", "her", "long", "make", "thing", "see", "him",
        "two", "has", "look", "more", "day", "could", "go", "come", "did", "number", "sound", "no", "most",
        "people", "my", "over", "know", "water", "than", "call", "first", "who", "may", "down", "side", "been",
        "now", "find", "any", "new", "work", "part", "take", "get", "place", "made", "live", "where", "after",
        "back", "little", "only", "round", "man", "year", "came", "show", "every", "good", "me", "give", "our",
        "under", "name", "very", "through", "just", "form", "sentence", "great", "think", "say", "help", "low",
        "line", "differ", "turn", "cause", "much", "mean", "before", "move", "right", "boy", "old", "too",
        "same", "tell", "does", "set", "three", "want", "air", "well", "also", "play", "small", "end", "put",
        "home", "read", "hand", "port", "large", "spell", "add", "even", "land", "here", "must", "big", "high",
        "such", "follow", "act", "why", "ask", "men", "change", "went", "light", "kind", "off", "need", "house",
        "picture", "try", "us", "again", "animal", "point", "mother", "world", "near", "build", "self", "earth",
        "father", "don't", "it's", "I'm", "we'll", "they're", "can't", "government", "information", "development",
    };
    static const char * const syllables[] = {"ka", "mor", "ten", "li", "sta", "ver", "on", "ex", "pre", "tion",
                                             "al", "ing", "ment", "qui", "zo", "bra", "del", "fi", "gre", "ous"};
    // The fixed seed gives the same text in every run with the same standard library, so results
    // can be compared between runs.
    std::mt19937 rng(2024);
    std::vector<std::string> words(common, common + sizeof(common) / sizeof(common[0]));
    // The made-up words have two to four syllables and go after the common ones, so each weighs
    // less than any common word. Duplicates are kept, and their chances add up.
    for (int i = 0; i < 20000; ++i) {
        std::string w;
        const int n = 2 + (int) (rng() % 3);
        for (int k = 0; k < n; ++k) {
            w += syllables[rng() % 20];
        }
        words.push_back(w);
    }
    std::vector<double> weights;
    for (size_t i = 0; i < words.size(); ++i) {
        // The added 3 flattens the top of the curve: the first word weighs 1/3, the second 1/4 and
        // the hundredth 1/102.
        weights.push_back(1.0 / (double) (i + 3));
    }
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::string text;
    bool sentence_start = true;
    size_t in_paragraph = 0;
    while (text.size() < TEXT_BYTES) {
        std::string w = words[pick(rng)];
        // About one word in 40 is replaced by a number from 0 to 99999.
        if (rng() % 40 == 0) {
            w = std::to_string(rng() % 100000);
        }
        if (sentence_start) {
            // Each word has at least one character, so w[0] exists. A digit passes through
            // unchanged. The cast is needed because toupper is undefined for negative char values.
            w[0] = (char) std::toupper((unsigned char) w[0]);
            sentence_start = false;
        }
        text += w;
        // One draw decides what follows the word: 0 to 5 a full stop, 6 to 11 a comma, 12 a
        // semicolon, 13 a question mark, and the other 86 values a space. So about 7 words in 100
        // end a sentence.
        const unsigned r = rng() % 100;
        if (r < 6) {
            text += ". ";
            sentence_start = true;
        } else if (r < 12) {
            text += ", ";
        } else if (r < 13) {
            text += "; ";
        } else if (r < 14) {
            text += "? ";
            sentence_start = true;
        } else {
            text += ' ';
        }
        // The flag is true here only on the turn that ended a sentence, because the next word
        // clears it. The counter therefore counts sentences, and every sixth one closes a
        // paragraph.
        if (sentence_start && ++in_paragraph % 6 == 0) {
            text += "\n\n";
        }
    }
    // The loop stops just past the target, so the tail is cut off, perhaps inside a word. The text
    // is plain ASCII, so no character is split.
    text.resize(TEXT_BYTES);
    return text;
}

// Built on first use and then shared, so the reference encoder, the vocabulary builder and the
// timed runs all work on the same bytes.
const std::string & text() {
    static const std::string t = english_text();
    return t;
}

// The process id keeps two runs at the same time from overwriting each other's files. An unset or
// empty TMPDIR falls back to /tmp.
std::string temp_path(const std::string & name) {
    const char * tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/vk-bench-vocab-" + std::to_string(getpid()) + "-" + name;
}

// Bytes per second of the reference encoder on the text, measured once per encoding.
double js_bytes_per_second(const std::string & encoding) {
    // Benchmark functions can be called several times and two of the cases share an encoding, so
    // the rate is kept. A rate of 0 from a failed run is kept as well and not tried again.
    static std::map<std::string, double> measured;
    auto it = measured.find(encoding);
    if (it != measured.end()) {
        return it->second;
    }
    const std::string file = temp_path("text.txt");
    FILE * f = fopen(file.c_str(), "wb");
    // fclose is part of the test because buffered bytes may fail to reach the file until then;
    // Node must find the whole text when it starts.
    if (f == nullptr || fwrite(text().data(), 1, text().size(), f) != text().size() || fclose(f) != 0) {
        abort();
    }
    const std::string command = "node '" + vk_test::reference_scripts_dir() + "/bpe_reference_speed.js' " + encoding +
                                " '" + file + "' 7";
    double rate = 0;
    FILE * p = popen(command.c_str(), "r");
    // The script has to print one number first. If the process does not start or prints something
    // else, the rate is 0, which run takes as "no reference figure".
    if (p == nullptr || fscanf(p, "%lf", &rate) != 1) {
        rate = 0;
    }
    if (p != nullptr) {
        pclose(p);
    }
    remove(file.c_str());
    return measured[encoding] = rate;
}

void quiet(tezo_log_level, const char *, void *) {}

// Lets a unique_ptr free the model through the library's own function. A null pointer from a
// failed load does not reach the deleter.
struct model_deleter {
    void operator()(vemba_model * m) const { vemba_free_model(m); }
};
using model_ptr = std::unique_ptr<vemba_model, model_deleter>;

// Loads the vocabulary without the weights. A null pre keeps the pre-tokenizer type the file
// gives; otherwise pre overrides it. Returns null if the load failed, which run reports.
model_ptr load_vocab(const std::string & path, const char * pre) {
    vemba_model_params params = vemba_model_default_params();
    params.vocab_only = true;
    params.progress_callback = [](float, void *) { return true; };
    // Two zeroed entries for one override: the second keeps its empty key and so marks the end of
    // the list. The array has to live until the load call returns.
    vemba_model_kv_override overrides[2] = {};
    if (pre != nullptr) {
        overrides[0].value_type = VEMBA_KV_OVERRIDE_TYPE_STR;
        snprintf(overrides[0].key, sizeof(overrides[0].key), "%s", "tokenizer.tezo.pre");
        snprintf(overrides[0].str_value, sizeof(overrides[0].str_value), "%s", pre);
        params.kv_overrides = overrides;
    }
    // Logging is silenced for the load alone and set back to the default right after it.
    vemba_log_set(quiet, nullptr);
    model_ptr m(vemba_load_model_from_file(path.c_str(), params));
    vemba_log_set(nullptr, nullptr);
    return m;
}

// A 32k SPM vocabulary from the text: the most frequent pieces of two to eight
// characters inside words, a word's marker only at its start (every piece's own pieces are at
// least as frequent, so merging can reach it), every character, the 256 byte tokens, scores the
// log frequencies.
std::string spm_vocab_file() {
    // Three UTF-8 bytes that take the place of each space, so a word's start becomes part of its
    // first piece.
    const std::string marker = "\xE2\x96\x81";
    // The added space gives the first word a marker like all the others. A quarter of the text,
    // 262,144 bytes, is used for counting.
    std::string marked = " " + text().substr(0, TEXT_BYTES / 4);
    std::string m;
    for (char c : marked) {
        if (c == ' ') {
            m += marker;
        } else {
            m += c;
        }
    }
    std::unordered_map<std::string, double> freq;
    std::unordered_map<std::string, double> chars;
    for (size_t i = 0; i < m.size();) {
        // The text is ASCII apart from the marker, so a lead byte of 0xE0 or more means a
        // three-byte character and anything else a single byte.
        const size_t n = (unsigned char) m[i] >= 0xE0 ? 3 : 1;
        chars[m.substr(i, n)] += 1;
        size_t len = n;
        // Extends the piece from i by one character at a time, up to eight, and counts each
        // length. From the marker of "the" it counts the marker with "t", with "th" and with
        // "the". Reaching a newline or the next marker ends it, which is why a marker can stand
        // only at a piece's start.
        for (size_t k = 1; k < 8 && i + len < m.size(); ++k) {
            const size_t nn = (unsigned char) m[i + len] >= 0xE0 ? 3 : 1;
            if (m[i + len] == '\n' || m.compare(i + len, 3, marker) == 0) {
                break;
            }
            len += nn;
            freq[m.substr(i, len)] += 1;
        }
        i += n;
    }
    std::vector<std::pair<double, std::string>> ranked;
    for (const auto & [piece, f] : freq) {
        ranked.emplace_back(f, piece);
    }
    // Most frequent first. Ties are settled by the text of the piece, because the order of the
    // unordered map would otherwise decide which pieces make the cut.
    std::sort(ranked.begin(), ranked.end(), [](const auto & a, const auto & b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // The three lists run in parallel and must grow together: an entry's index is its token id, so
    // these take ids 0 to 2.
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    std::vector<float> scores = {0, 0, 0};
    std::vector<int32_t> kinds = {2, 3, 3};
    // Byte b gets id b + 3, so the byte tokens fill ids 3 to 258. A name such as "<0x0A>" is six
    // characters and fits the buffer with its terminator.
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        snprintf(buf, sizeof(buf), "<0x%02X>", b);
        tokens.push_back(buf);
        scores.push_back(0);
        kinds.push_back(6);
    }
    // Counted in bytes rather than characters; that shifts all the logarithms by the same amount
    // and leaves their order alone.
    const double total = (double) m.size();
    // Single characters go in before the capped loop below, so the limit cannot push any of them
    // out.
    for (const auto & [c, f] : chars) {
        tokens.push_back(c);
        scores.push_back((float) std::log(f / total));
        kinds.push_back(1);
    }
    // Fills what is left up to 32000 with the best pieces. They have at least two characters each,
    // so none repeats a single character added above.
    for (size_t i = 0; i < ranked.size() && tokens.size() < 32000; ++i) {
        tokens.push_back(ranked[i].second);
        scores.push_back((float) std::log(ranked[i].first / total));
        kinds.push_back(1);
    }
    // The pointers are taken after the last push_back, since a growing vector moves its strings
    // and would leave earlier pointers dangling.
    std::vector<const char *> ptrs;
    for (const std::string & t : tokens) {
        ptrs.push_back(t.c_str());
    }
    zekt_context * z = zekt_init_empty();
    zekt_set_val_str(z, "general.architecture", "vemba");
    zekt_set_val_str(z, "tokenizer.tezo.model", "vemba");
    zekt_set_arr_str(z, "tokenizer.tezo.tokens", ptrs.data(), (int) ptrs.size());
    zekt_set_arr_data(z, "tokenizer.tezo.scores", ZEKT_TYPE_FLOAT32, scores.data(), (int) scores.size());
    zekt_set_arr_data(z, "tokenizer.tezo.token_type", ZEKT_TYPE_INT32, kinds.data(), (int) kinds.size());
    // The file is left for the caller to remove after loading it.
    const std::string path = temp_path("spm32k.zekt");
    if (!zekt_write_to_file(z, path.c_str(), true)) {
        abort();
    }
    zekt_free(z);
    return path;
}

// Shared by the byte-pair and SPM benchmarks. A js_rate of 0 means there is no reference to
// compare with.
void run(benchmark::State & state, const vemba_model * model, double js_rate) {
    if (model == nullptr) {
        state.SkipWithError("the vocabulary did not load");
        return;
    }
    const std::string & t = text();
    // Room for one token per byte of text and 16 more, allocated outside the timed part.
    std::vector<vemba_token> out(t.size() + 16);
    int32_t n = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        n = vemba_tokenize(model, t.data(), (int32_t) t.size(), out.data(), (int32_t) out.size(), false, false);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(n);
    }
    // A negative count means failure. The input is the same in each iteration, so testing the last
    // result is enough.
    if (n < 0) {
        state.SkipWithError("tokenization failed");
        return;
    }
    // Text size times iterations over the summed time: 20 iterations in one second give 20,971,520
    // bytes per second, shown as about 20.97 in MB_per_s.
    const double rate = (double) t.size() * (double) state.iterations() / seconds;
    state.SetBytesProcessed((int64_t) (state.iterations() * t.size()));
    state.counters["tokens"] = n;
    state.counters["MB_per_s"] = rate * 1e-6;
    // Leaves the comparison out when there is no rate, which also avoids dividing by zero.
    if (js_rate > 0) {
        state.counters["js_MB_per_s"] = js_rate * 1e-6;
        state.counters["x_js"] = rate / js_rate;  // ours over the reference's, this machine, this run
    }
}

void BM_bpe(benchmark::State & state, const char * encoding, const char * pre) {
    if (!vk_test::reference_tools_available()) {
        state.SkipWithError("node or the reference packages are missing");
        return;
    }
    // Kept between calls, since the library may call this function again with a larger iteration
    // count and the vocabulary should load once.
    static std::map<std::string, model_ptr> models;
    // The pre-tokenizer is part of the key because the same encoding is used under two types:
    // "cl100k_base/" and "cl100k_base/dbrx" are separate models.
    const std::string key = std::string(encoding) + "/" + (pre ? pre : "");
    if (!models.count(key)) {
        models[key] = load_vocab(vk_test::reference_vocab(encoding), pre);
    }
    // The reference rate is measured as an argument, before run starts its loop, so the Node
    // process stays out of the timing.
    run(state, models[key].get(), js_bytes_per_second(encoding));
}

void BM_spm_32k(benchmark::State & state) {
    // The statics build and load the vocabulary on the first call alone. The file is not needed
    // after that, and on later calls the remove finds nothing to do.
    static const std::string path = spm_vocab_file();
    static model_ptr model = load_vocab(path, nullptr);
    remove(path.c_str());
    run(state, model.get(), vk_test::reference_tools_available() ? js_bytes_per_second("r50k_base") : 0);
}

}  // namespace

// A null third argument keeps the type given by the vocabulary file; the next case loads the same
// vocabulary with "dbrx" in its place.
BENCHMARK_CAPTURE(BM_bpe, cl100k_vemba3, "cl100k_base", nullptr)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_bpe, cl100k_dbrx, "cl100k_base", "dbrx")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_bpe, r50k_gpt2, "r50k_base", nullptr)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_spm_32k)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
