// The tokenizers against plain statements of their rules on random vocabularies and texts: one
// queue over the whole text, texts looked up as strings, no stretches, scans, caches or id
// tables. Whatever the fast paths do, the tokens must be the same.
#include "unicode/unicode.h"
#include "vemba/vocab/vocab_fixture.h"
#include "vocab/pre_tokenizer.h"

#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using tokens = std::vector<vemba_token>;

namespace {

// The three UTF-8 bytes of U+2581, which stands for a space in the score-merging vocabularies. The
// test puts it in place of every space before it calls the reference, which knows nothing of
// spaces itself.
const std::string M = "\xE2\x96\x81";

// Length of the character at i, judged by its first byte: 0xC3 gives 2, 0xE4 gives 3. A stray
// continuation byte counts as 1, and the result never runs past the end of the string. For i
// inside the string it is at least 1, so the loops that step by it always advance.
size_t char_len(const std::string & s, size_t i) {
    const unsigned char b = s[i];
    const size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return std::min(n, s.size() - i);
}

// SPM merging as stated: symbols per character, a queue of joinable neighbours
// ordered by score (then leftmost), outdated entries skipped by their size.
tokens spm_reference(const std::unordered_map<std::string, int> & ids, const std::vector<float> & scores,
                     const std::string & text) {
    // A node of a linked list kept in a vector. The links are indexes, with -1 at either end; at
    // and n give the byte range in the text, and n == 0 marks a symbol swallowed by its left
    // neighbour.
    struct sym {
        int    prev, next;
        size_t at, n;
    };
    // A possible merge as it looked when queued. size is the joined length at that moment and is
    // what later reveals an outdated entry.
    struct big {
        int    left, right;
        float  score;
        size_t size;
    };
    // priority_queue keeps the greatest element on top, so this says which entry comes later: the
    // lower score, or on equal scores the one further right.
    auto worse = [](const big & a, const big & b) { return a.score < b.score || (a.score == b.score && a.left > b.left); };
    std::vector<sym> s;
    for (size_t i = 0; i < text.size();) {
        const size_t n = char_len(text, i);
        s.push_back({(int) s.size() - 1, i + n == text.size() ? -1 : (int) s.size() + 1, i, n});
        i += n;
    }
    std::priority_queue<big, std::vector<big>, decltype(worse)> q(worse);
    // Queues a pair only if its joined text is a token. Neighbours in the list also touch in the
    // text, so one substring from the left symbol's start covers both.
    auto add = [&](int l, int r) {
        if (l < 0 || r < 0) {
            return;
        }
        auto it = ids.find(text.substr(s[l].at, s[l].n + s[r].n));
        if (it != ids.end()) {
            q.push({l, r, scores[it->second], s[l].n + s[r].n});
        }
    };
    for (size_t i = 1; i < s.size(); ++i) {
        add((int) i - 1, (int) i);
    }
    while (!q.empty()) {
        big b = q.top();
        q.pop();
        // Entries are never removed when a symbol changes, so they are checked here. In "abc",
        // once "ab" is merged, the queued pair b, c has a left side with n == 0. Had "bc" merged
        // first, the pair a, b would measure 1 + 2 = 3 against its stored 2.
        if (s[b.left].n == 0 || s[b.right].n == 0 || s[b.left].n + s[b.right].n != b.size) {
            continue;
        }
        // The left symbol takes over the bytes and the right one leaves the list. The links are
        // repaired before the two add calls, which read them to find the new neighbours.
        s[b.left].n += s[b.right].n;
        s[b.right].n = 0;
        s[b.left].next = s[b.right].next;
        if (s[b.right].next >= 0) {
            s[s[b.right].next].prev = b.left;
        }
        add(s[b.left].prev, b.left);
        add(b.left, s[b.left].next);
    }
    tokens out;
    // Symbol 0 is never the right side of a pair, so it survives all merges and starts the list.
    for (int i = s.empty() ? -1 : 0; i != -1; i = s[i].next) {
        auto it = ids.find(text.substr(s[i].at, s[i].n));
        if (it != ids.end()) {
            out.push_back(it->second);
            continue;
        }
        // Only an unmerged character can get here, since a merge needs a token for its result. It
        // goes out byte by byte: 0xC3 0xA9 becomes "<0xC3>" and "<0xA9>". The cast keeps a high
        // byte from being sign-extended to eight hex digits.
        for (size_t k = 0; k < s[i].n; ++k) {
            char buf[8];
            snprintf(buf, sizeof(buf), "<0x%02X>", (unsigned char) text[s[i].at + k]);
            out.push_back(ids.at(buf));
        }
    }
    return out;
}

// Byte-pair merging as stated: the splitter's byte-mapped words, each split into characters, a
// queue of neighbours whose text pair has a rank, a piece that is no token going out one
// character at a time.
tokens bpe_reference(const std::unordered_map<std::string, int> & ids,
                     const std::map<std::pair<std::string, std::string>, int> & ranks, vemba_pre_tokenizer_type type,
                     const std::string & text) {
    // This keeps the joined text itself where the score version keeps a length; it serves both as
    // the merge result and as the check for outdated entries.
    struct big {
        int         left, right, rank;
        std::string joined;
    };
    // The lowest rank, meaning the earliest merge in the list, comes out first, and the leftmost
    // pair among equals.
    auto worse = [](const big & a, const big & b) { return a.rank > b.rank || (a.rank == b.rank && a.left > b.left); };
    tokens out;
    // Each word has its own symbols and queue, so no merge crosses a word boundary.
    for (const std::string & word : unicode_regex_split(text, vemba_pre_tokenizer_patterns(type))) {
        // For this type a word that is a token goes out whole, even if the merges would never
        // build it.
        if (type == VEMBA_VOCAB_PRE_TYPE_VEMBA3 && ids.count(word)) {
            out.push_back(ids.at(word));
            continue;
        }
        std::vector<std::string> sym;
        std::vector<int> prev, next;
        for (size_t i = 0; i < word.size(); i += char_len(word, i)) {
            sym.push_back(word.substr(i, char_len(word, i)));
        }
        for (size_t i = 0; i < sym.size(); ++i) {
            prev.push_back((int) i - 1);
            next.push_back(i + 1 < sym.size() ? (int) i + 1 : -1);
        }
        std::priority_queue<big, std::vector<big>, decltype(worse)> q(worse);
        auto add = [&](int l, int r) {
            if (l < 0 || r < 0) {
                return;
            }
            // Looked up by the two parts and not by their joined text: "a" + "bc" and "ab" + "c"
            // may have different ranks, or only one of them a rank at all.
            auto it = ranks.find({sym[l], sym[r]});
            if (it != ranks.end()) {
                q.push({l, r, it->second, sym[l] + sym[r]});
            }
        };
        for (size_t i = 1; i < sym.size(); ++i) {
            add((int) i - 1, (int) i);
        }
        while (!q.empty()) {
            big b = q.top();
            q.pop();
            // An empty text marks a swallowed symbol. A changed one gives another joined text: the
            // queued "ab" no longer matches once its right side has grown to "bc".
            if (sym[b.left].empty() || sym[b.right].empty() || sym[b.left] + sym[b.right] != b.joined) {
                continue;
            }
            sym[b.left] = b.joined;
            sym[b.right].clear();
            next[b.left] = next[b.right];
            if (next[b.right] >= 0) {
                prev[next[b.right]] = b.left;
            }
            add(prev[b.left], b.left);
            add(b.left, next[b.left]);
        }
        for (int i = sym.empty() ? -1 : 0; i != -1; i = next[i]) {
            auto it = ids.find(sym[i]);
            if (it != ids.end()) {
                out.push_back(it->second);
                continue;
            }
            // Merges and tokens are separate tables, so a merged piece may have no id. Its
            // characters do, because each byte-mapped character is one of the byte tokens.
            for (size_t k = 0; k < sym[i].size(); k += char_len(sym[i], k)) {
                out.push_back(ids.at(sym[i].substr(k, char_len(sym[i], k))));
            }
        }
    }
    return out;
}

// max_len counts draws from the alphabet, not bytes. At least one entry is drawn and entries are
// whole characters, so the text is never empty and is valid UTF-8.
std::string random_text(std::mt19937 & rng, const std::vector<std::string> & alphabet, int max_len) {
    std::string t;
    const int n = std::uniform_int_distribution<int>(1, max_len)(rng);
    for (int i = 0; i < n; ++i) {
        t += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    }
    return t;
}

} // namespace

TEST(TokenizerEquivalence, ScoreMergingMatchesItsPlainStatement) {
    // One-, two- and three-byte characters. Without '<' in the alphabet no random text can spell
    // "<unk>", "<s>" or a byte token's name, so the reference need not treat those entries
    // specially.
    const std::vector<std::string> alphabet = {"a", "b", "c", " ", "\xC3\xA9", "\xE4\xB8\xAD", "\n"};
    // The fixed seed makes a failure repeat from run to run. Another standard library may draw
    // other texts, since the distributions are not specified exactly.
    std::mt19937 rng(105);
    for (int round = 0; round < 12; ++round) {
        // Half the rounds keep the marker at token starts (stretches cut at every word); the
        // others let tokens hold it anywhere (long stretches through the queue).
        const bool marker_inside = round % 2 == 1;
        // texts and kinds grow in step, and a token's position is its id; the scores are drawn
        // later, once the number of tokens is settled.
        std::vector<std::string> texts = {"<unk>", "<s>", "</s>"};
        std::vector<int32_t> kinds = {2, 3, 3};
        for (const std::string & b : vk_test::byte_token_texts()) {
            texts.push_back(b);
            kinds.push_back(6);
        }
        std::unordered_map<std::string, int> ids;
        for (size_t i = 0; i < texts.size(); ++i) {
            ids[texts[i]] = (int) i;
        }
        // Random pieces often repeat, and the loader refuses a vocabulary with an empty or
        // repeated token text.
        auto add = [&](const std::string & t) {
            if (!t.empty() && !ids.count(t)) {
                ids[t] = (int) texts.size();
                texts.push_back(t);
                kinds.push_back(1);
            }
        };
        for (const std::string & c : alphabet) {
            if (c != " " && c != "\n" && rng() % 4 != 0) {
                add(c);  // some characters only through byte tokens
            }
        }
        add(M);
        for (int k = 0; k < 300; ++k) {
            std::string piece = random_text(rng, alphabet, 5);
            std::string marked;
            for (char ch : piece) {
                marked += ch == ' ' ? M : std::string(1, ch);
            }
            if (!marker_inside) {
                // Searching from byte 1 spares a leading marker and cuts at the next one: " ab c"
                // keeps its marker and "ab", while "a b" keeps only "a". When nothing is found,
                // npos keeps the whole piece.
                const size_t inner = marked.find(M, 1);
                marked = marked.substr(0, inner);
            }
            add(marked);
        }
        std::vector<float> scores;
        for (size_t i = 0; i < texts.size(); ++i) {
            scores.push_back(-(float) (rng() % 4));  // few values: many ties
        }
        vk_test::model_fixture f = vk_test::vocab_file("vemba", texts);
        // The space prefix is switched off because the reference adds no marker in front of the
        // text.
        f.set_arr_f32("tokenizer.tezo.scores", scores)
            .set_arr_i32("tokenizer.tezo.token_type", kinds)
            .set_bool("tokenizer.tezo.add_space_prefix", false);
        auto r = vk_test::load_vocab(f);
        ASSERT_NE(r.model, nullptr) << r.log;
        for (int k = 0; k < 60; ++k) {
            // The two joining spaces guarantee word boundaries in each text, whatever the draws
            // give.
            const std::string text = random_text(rng, alphabet, 120) + " " + random_text(rng, alphabet, 8) + " " +
                                     random_text(rng, alphabet, 8);
            std::string marked;
            for (char ch : text) {
                marked += ch == ' ' ? M : std::string(1, ch);
            }
            ASSERT_EQ(vk_test::tokenize(r.model.get(), text), spm_reference(ids, scores, marked))
                << "round " << round << ": " << testing::PrintToString(text);
        }
    }
}

TEST(TokenizerEquivalence, BytePairMatchesItsPlainStatement) {
    // Entries such as "23", "'s", the double space and the capitals give the splitter's patterns
    // digits, contractions, runs of spaces and changes of case to act on.
    const std::vector<std::string> alphabet = {"a", "b", "c", "d", " ", "  ", "1", "23", "!", "'s", "\n",
                                               "\xC3\xA9", "\xE4\xB8\xAD", "A", "B"};
    // Indexed by byte value below, so the entry at position b is the text for byte b, and its id
    // is b as well.
    const std::vector<std::string> bytes = vk_test::byte_level_texts();
    std::mt19937 rng(106);
    for (int round = 0; round < 12; ++round) {
        std::vector<std::string> texts = bytes;
        std::unordered_map<std::string, int> ids;
        for (size_t i = 0; i < texts.size(); ++i) {
            ids[texts[i]] = (int) i;
        }
        // Merges of pieces met so far; some results are left out of the table, so merged
        // pieces that are no token occur too.
        std::vector<std::string> pool;
        for (const std::string & c : alphabet) {
            std::string mapped;
            for (unsigned char ch : c) {
                mapped += bytes[ch];
            }
            for (size_t i = 0; i < mapped.size(); i += char_len(mapped, i)) {
                pool.push_back(mapped.substr(i, char_len(mapped, i)));
            }
        }
        std::map<std::pair<std::string, std::string>, int> ranks;
        std::vector<std::string> merges;
        for (int k = 0; k < 400; ++k) {
            // References into pool, which the push_back further down may reallocate. Everything
            // that reads l or rr has to stay above that call.
            const std::string & l = pool[rng() % pool.size()];
            const std::string & rr = pool[rng() % pool.size()];
            // A repeated pair would overwrite its first rank, and without the length limit the
            // pieces could keep doubling.
            if (ranks.count({l, rr}) || l.size() + rr.size() > 24) {
                continue;
            }
            // The rank is the position in the merge list, so it must be taken before the merge is
            // appended.
            ranks[{l, rr}] = (int) merges.size();
            merges.push_back(l + " " + rr);
            const std::string joined = l + rr;
            pool.push_back(joined);
            // Two different merges can give the same text; it becomes a token once and both keep
            // their ranks. About one new text in eight stays out of the vocabulary.
            if (!ids.count(joined) && rng() % 8 != 0) {
                ids[joined] = (int) texts.size();
                texts.push_back(joined);
            }
        }
        // The same vocabulary and merges are loaded again under each name, so differences come
        // from the word splitting and the whole-word rule alone.
        for (const char * pre : {"gpt-2", "vemba3", "dbrx", "default", "deepseek-coder"}) {
            SCOPED_TRACE(pre);
            vk_test::model_fixture f = vk_test::vocab_file("gpt2", texts);
            f.set_arr_str("tokenizer.tezo.merges", merges).set_str("tokenizer.tezo.pre", pre);
            auto r = vk_test::load_vocab(f);
            ASSERT_NE(r.model, nullptr) << r.log;
            // The reference has to use the patterns the loaded model uses, so its type is derived
            // from the same name.
            const vemba_pre_tokenizer_type type = r.model.get() ? vemba_pre_tokenizer_from_name(pre) : VEMBA_VOCAB_PRE_TYPE_DEFAULT;
            for (int k = 0; k < 40; ++k) {
                // Long runs without spaces give words beyond the short-word scan.
                const std::string text = random_text(rng, alphabet, 30) + std::string(rng() % 2 ? 60 : 0, 'a') +
                                         random_text(rng, alphabet, 10);
                ASSERT_EQ(vk_test::tokenize(r.model.get(), text), bpe_reference(ids, ranks, type, text))
                    << "round " << round << ": " << testing::PrintToString(text);
            }
        }
    }
}
