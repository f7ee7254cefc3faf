// Token processing over the factory vocabulary with scripted tokens: what each token releases to
// a streaming client, where stop words cut the text, and which limit ends generation. In every
// case the streamed pieces add up to the text a non-streamed answer holds.
#include "engine_fixture.h"

#include <chrono>
#include <random>

namespace {

using namespace server_test;

// One row of the table below. The tokens may run past n_processed: the budget row lists four and
// expects three taken, so the surplus token shows that generation really ended. The last two
// members have defaults, so a row names them only where they matter.
struct script_case {
    const char *             name;
    std::vector<std::string> stop;
    int32_t                  n_predict;
    std::vector<vemba_token> tokens;          // processed until generation ends
    size_t                   n_processed;     // tokens taken before generation ended
    std::string              content;         // the non-streamed text
    std::vector<std::string> partials;        // the streamed contents, one per partial result
    size_t                   n_token_probs;   // entries of generated_token_probs
    const char *             flags;           // e = eos, w = word, l = limit, t = truncated
    std::string              stopping_word = "";
    // Rows raise this to bring the context limit within a few tokens, rather than scripting a
    // whole context of tokens.
    int32_t                  n_prompt_tokens = 3;
};

// What one run gave the client, in arrival order. A non-streamed run leaves everything but
// n_processed empty, because its text stays in the slot.
struct run_result {
    size_t                   n_processed = 0;
    std::vector<std::string> partials;
    std::vector<json>        partial_data;
    std::string              text;
};

// Plays the engine's part on slot 0 without a loop thread: launches the task, sets the state a
// decoded prompt would leave, then feeds the scripted tokens to process_token until it returns
// false. The slot is left as the run ended it, so callers read text, flags and counters from
// engine.slots[0] before the next run resets it.
run_result run_script(server_context & engine, const script_case & c, bool stream) {
    server_slot & slot = engine.slots[0];
    slot.reset();
    const int32_t id = 60;
    slot.id_task = id;
    server_task task;
    task.id = id;
    task.data = { { "prompt", "x" }, { "stop", c.stop }, { "n_predict", c.n_predict }, { "stream", stream }, { "n_probs", 2 } };
    // The id has to be waiting before the first token is processed, since the channel drops
    // results sent for an id nobody awaits.
    engine.result_channel.add_waiting_task_id(id);
    // EXPECT rather than ASSERT, because the ASSERT macros can only be used in functions returning
    // void.
    EXPECT_TRUE(engine.launch_slot_with_task(slot, task)) << c.name;
    slot.state = SLOT_PROCESSING;
    slot.command = SLOT_ORDER_NONE;
    slot.n_decoded = 0;
    slot.n_prompt_tokens = c.n_prompt_tokens;

    run_result r;
    for (const vemba_token tok : c.tokens) {
        // Counted before the call, so the token being processed is part of the total: with
        // n_predict 3, the third token sees 3 and ends generation.
        slot.n_decoded++;
        completion_token_output out;
        out.tok = tok;
        // Also counted before the call, so the token that ends generation is included.
        r.n_processed++;
        if (!engine.process_token(out, slot)) {
            break;
        }
    }
    // Draining must come before the id is withdrawn below, as withdrawal discards whatever is
    // still queued for it. Each result here is a partial one, so none may carry stop.
    for (server_task_result & res : drain(engine, id)) {
        EXPECT_FALSE(res.stop) << c.name;
        r.partials.push_back(res.data["content"].get<std::string>());
        r.text += r.partials.back();
        r.partial_data.push_back(res.data);
    }
    engine.result_channel.remove_waiting_task_id(id);
    return r;
}

// Letters are appended in the fixed order e, w, l, t, and the table compares whole strings, so a
// row must write "elt" and not "tle".
std::string flags_of(const server_slot & s) {
    std::string f;
    if (s.stopped_eos) f += 'e';
    if (s.stopped_word) f += 'w';
    if (s.stopped_limit) f += 'l';
    if (s.truncated) f += 't';
    return f;
}

// Each row runs twice on the same slot, first non-streamed and then streamed, and both runs must
// end with the same text. That catches text sent too early, lost while held back, or sent twice.
TEST(ProcessToken, ScriptedTable) {
    auto engine = make_engine();
    const vemba_token Hi = piece_id("Hi"), NUs = piece_id("\nUs"), er = piece_id("er:"), ed = piece_id("ed");
    // Expected texts are built from the piece's own rendering, pa, so the rows hold whatever text
    // the vocabulary gives this token.
    const vemba_token a = vemba_tokenize(engine->model, "a", false).back();  // a one-letter piece
    const auto piece = [&](vemba_token t) { return vemba_token_to_piece(engine->ctx, t, false); };
    const std::string pa = piece(a);
    const int32_t n_ctx_train = vemba_n_ctx_train(engine->model);
    // The three UTF-8 bytes of the euro sign, one token each. The first two release nothing, not
    // even an empty partial, so five tokens around this character give three partials and three
    // probability entries.
    const std::vector<vemba_token> euro = { byte_id(0xE2), byte_id(0x82), byte_id(0xAC) };
    std::string ten_a;
    for (int i = 0; i < 10; i++) ten_a += pa;

    // In the first row "Hi" goes out at once. After "\nUs" the unsent text ends in "Us", which
    // begins "User:", so the partial is empty and even the newline waits. "er:" completes the word
    // at position 1 of the unsent "\nUser:", so "\n" is released and the rest is cut. When
    // generation ends without the word, held text is released instead, as in the budget rows. The
    // guard rows end once prompt and decoded tokens together reach the training context:
    // (n_ctx_train - 10) + 10.
    const std::vector<script_case> cases = {
        { "stop word over three pieces", { "User:" }, -1, { Hi, NUs, er, a }, 3, "Hi\n",
          { "Hi", "", "\n" }, 3, "w", "User:" },
        { "held prefix released when the word does not come", { "User:" }, 4, { Hi, NUs, ed, a, a }, 4, "Hi\nUsed" + pa,
          { "Hi", "", "\nUsed", pa }, 4, "l" },
        { "split 3-byte character", {}, 5, { a, euro[0], euro[1], euro[2], a }, 5, pa + "\xE2\x82\xAC" + pa,
          { pa, "\xE2\x82\xAC", pa }, 3, "l" },
        { "two stop words: the lower position wins", { "Us", "\nU" }, -1, { Hi, NUs, a }, 2, "Hi",
          { "Hi", "" }, 2, "w", "\nU" },
        { "two stop words at one position: the first listed", { "\nUs", "\nU" }, -1, { Hi, NUs, a }, 2, "Hi",
          { "Hi", "" }, 2, "w", "\nUs" },
        { "a stop word begun tokens back", { "Hi\nUser:" }, -1, { a, Hi, NUs, er, a }, 4, pa,
          { pa, "", "", "" }, 4, "w", "Hi\nUser:" },
        { "budget", {}, 3, { a, a, a, a }, 3, pa + pa + pa, { pa, pa, pa }, 3, "l" },
        { "budget while a prefix is held", { "User:" }, 2, { Hi, NUs, a }, 2, "Hi\nUs", { "Hi", "\nUs" }, 2, "l" },
        { "budget inside a character", {}, 2, { a, euro[0], euro[1] }, 2, pa + "\xE2", { pa, "\xE2" }, 1, "l" },
        { "end of generation", { "User:" }, -1, { Hi, NUs, EOS_ID, a }, 3, "Hi\nUs", { "Hi", "", "\nUs" }, 3, "e" },
        { "training-context guard", {}, -1, std::vector<vemba_token>(12, a), 10, ten_a,
          std::vector<std::string>(10, pa), 10, "lt", "", n_ctx_train - 10 },
        { "end of generation at the guard", {}, -1, { a, EOS_ID }, 2, pa, { pa, "" }, 2, "elt", "", n_ctx_train - 2 },
    };

    for (const script_case & c : cases) {
        const run_result plain = run_script(*engine, c, false);
        // A reference, so the checks after the streamed run read that run's state through the same
        // name.
        const server_slot & s = engine->slots[0];
        EXPECT_EQ(plain.n_processed, c.n_processed) << c.name;
        EXPECT_EQ(s.generated_text, c.content) << c.name;
        EXPECT_TRUE(plain.partials.empty()) << c.name;
        EXPECT_EQ(flags_of(s), c.flags) << c.name;
        EXPECT_EQ(s.stopping_word, c.stopping_word) << c.name;
        EXPECT_EQ(s.generated_token_probs.size(), c.n_token_probs) << c.name;

        const run_result streamed = run_script(*engine, c, true);
        EXPECT_EQ(streamed.partials, c.partials) << c.name;
        EXPECT_EQ(streamed.text, c.content) << c.name << ": the stream adds up to the content";
        EXPECT_EQ(s.generated_text, c.content) << c.name;
        // Nothing may have been sent beyond the point where a stop word cuts the text, and nothing
        // kept may remain unsent.
        EXPECT_EQ(s.n_sent_text, s.generated_text.size()) << c.name;
        for (const json & p : streamed.partial_data) {
            // Comparing vectors fixes the order of the keys as well as their names.
            EXPECT_EQ(keys_of(p), (std::vector<std::string>{ "content", "stop", "id_slot", "multimodal", "completion_probabilities" }))
                << c.name;
            // While text is held back its probabilities are held too, so a partial with no text
            // has an empty array.
            if (p["content"] == "") {
                EXPECT_EQ(p["completion_probabilities"], json::array()) << c.name;
            }
        }
    }
}

TEST(ProcessToken, BudgetLeavesRemainAndNoLimitLeavesItAlone) {
    auto engine = make_engine();
    const vemba_token a = vemba_tokenize(engine->model, "a", false).back();
    // run_script reads only the name, stop list, budget, tokens and prompt length; the expectation
    // members are fillers here.
    const script_case limited = { "n_predict 3", {}, 3, { a, a, a }, 3, "", {}, 0, "" };
    run_script(*engine, limited, false);
    EXPECT_EQ(engine->slots[0].n_remain, 0);

    const script_case open = { "no limit", {}, -1, { a, a }, 2, "", {}, 0, "" };
    // A marker value: finding it unchanged shows that neither the reset and launch inside
    // run_script nor the tokens write n_remain when there is no budget.
    engine->slots[0].n_remain = -7;
    run_script(*engine, open, false);
    EXPECT_EQ(engine->slots[0].n_remain, -7);
    EXPECT_TRUE(engine->slots[0].has_next_token);
}

// A released slot still updates its text and flags, but keeps no token output.
TEST(ProcessToken, ReleasedSlotKeepsNoTokenOutput) {
    auto engine = make_engine();
    server_slot & slot = engine->slots[0];
    slot.reset();
    // Set by hand without launching a task, so the release order is what differs from the table's
    // runs, where a token like this leaves a probability entry.
    slot.command = SLOT_ORDER_RELEASE;
    slot.params.stream = false;
    completion_token_output out;
    out.tok = piece_id("Hi");
    slot.n_decoded = 1;
    engine->process_token(out, slot);
    EXPECT_EQ(slot.generated_text, "Hi");
    EXPECT_TRUE(slot.generated_token_probs.empty());
}

// A long stop list costs a token what its newest bytes can still begin or complete, not the
// length of the list: 200,000 words of 100 bytes, most of them beginning like the text, and the
// one that ends generation listed last. The bound per token is hundreds of times what the search
// takes and far below what a walk over the list takes.
TEST(ProcessToken, LongStopListCostsATokenItsBytes) {
    auto engine = make_engine();
    json stop = json::array();
    for (int i = 0; i < 200000; i++) {
        // The number keeps the words distinct and the filler brings each to 100 bytes: i = 3 gives
        // "Hi3" followed by 97 times 'd'.
        std::string w = (i % 2 ? "Hi" : "ed") + std::to_string(i);
        w.resize(100, (char) ('a' + i % 26));
        stop.push_back(w);
    }
    stop.push_back("\nUser:");
    const vemba_token Hi = piece_id("Hi"), ed = piece_id("ed"), NUs = piece_id("\nUs"), er = piece_id("er:");

    server_slot & slot = engine->slots[0];
    slot.reset();
    slot.id_task = 61;
    server_task task;
    task.id = 61;
    task.data = { { "prompt", "x" }, { "stop", std::move(stop) } };
    ASSERT_TRUE(engine->launch_slot_with_task(slot, task));
    slot.state = SLOT_PROCESSING;
    slot.command = SLOT_ORDER_NONE;
    slot.n_decoded = 0;
    slot.n_prompt_tokens = 3;

    std::vector<vemba_token> script;
    // Both pieces begin about half of the list's words, so each of these 150 tokens leaves a
    // prefix that might still grow into a stop word.
    for (int i = 0; i < 150; i++) {
        script.push_back(i % 2 ? Hi : ed);
    }
    script.push_back(NUs);
    script.push_back(er);

    // Launching, where the list is taken in, stays outside the measured time.
    const auto t0 = std::chrono::steady_clock::now();
    size_t n = 0;
    for (const vemba_token tok : script) {
        completion_token_output out;
        out.tok = tok;
        slot.n_decoded++;
        n++;
        if (!engine->process_token(out, slot)) {
            break;
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(n, script.size());
    EXPECT_TRUE(slot.stopped_word);
    EXPECT_EQ(slot.stopping_word, "\nUser:");
    // The 150 two-byte pieces remain; "\nUser:" is cut off.
    EXPECT_EQ(slot.generated_text.size(), 150u * 2);
    // The bound is on the average over 152 tokens, so one slow token does not fail the test.
    EXPECT_LT(ms / (double) n, 1.0) << ms << " ms for " << n << " tokens";
}

// expect is a byte position in text, or npos for no match; last_token_size is how many bytes at
// the end of text are new.
struct stop_search_case {
    const char *             name;
    std::vector<std::string> words;
    std::string              text;
    size_t                   last_token_size;
    stop_type                type;
    size_t                   expect;
};

TEST(FindStoppingStrings, Table) {
    const size_t npos = std::string::npos;
    // A full search starts at text size less word size less last_token_size, or at 0 if that would
    // be negative. "ab" in the 8-byte "abxxxxxx" with 2 new bytes is sought from 4, so the match
    // at 0 is not seen. An empty word in "abc" with 1 new byte matches at once at 2. A partial
    // search wants the longest prefix: "aab" against "xaa" gives 1 for "aa", not 2 for "a".
    const std::vector<stop_search_case> cases = {
        { "full at the end", { "User:" }, "\nUser:", 3, STOP_MATCH_FULL, 1 },
        { "full wholly in older text is not searched again", { "ab" }, "abxxxxxx", 2, STOP_MATCH_FULL, npos },
        { "full reaching into the newest piece", { "abcd" }, "xxabcd", 1, STOP_MATCH_FULL, 2 },
        { "partial: longest prefix at the end", { "User:" }, "Hi\nUs", 3, STOP_MATCH_PARTIAL, 3 },
        { "partial: the whole word at the end", { "ab" }, "xab", 1, STOP_MATCH_PARTIAL, 1 },
        { "partial: none", { "User:" }, "Hi\nUsed", 2, STOP_MATCH_PARTIAL, npos },
        { "partial: an empty word is skipped", { "" }, "abc", 1, STOP_MATCH_PARTIAL, npos },
        { "full: an empty word matches at the start bound", { "" }, "abc", 1, STOP_MATCH_FULL, 2 },
        { "partial: empty text", { "a" }, "", 0, STOP_MATCH_PARTIAL, npos },
        { "partial: a repeated letter", { "aab" }, "xaa", 1, STOP_MATCH_PARTIAL, 1 },
    };
    for (const stop_search_case & c : cases) {
        server_slot slot;
        slot.params.antiprompt.assign(c.words);
        EXPECT_EQ(slot.find_stopping_strings(c.text, c.last_token_size, c.type), c.expect) << c.name;
        // A partial match only holds text back and must not end generation; a full search sets
        // stopped_word exactly when it finds something.
        if (c.type == STOP_MATCH_PARTIAL) {
            EXPECT_FALSE(slot.stopped_word) << c.name;
            EXPECT_TRUE(slot.has_next_token) << c.name;
        } else {
            EXPECT_EQ(slot.stopped_word, c.expect != npos) << c.name;
        }
    }
}

// The search as the request format states it, word by word: the oracle for the indexed search.
size_t naive_stop_search(const std::vector<std::string> & words, const std::string & text, size_t last_token_size,
                         stop_type type, size_t * word_index) {
    size_t best = std::string::npos;
    for (size_t k = 0; k < words.size(); k++) {
        const std::string & w = words[k];
        size_t pos = std::string::npos;
        if (type == STOP_MATCH_FULL) {
            // A match ending in the newest piece cannot begin further back than this. The
            // comparison below keeps the unsigned subtraction from wrapping when the text is
            // shorter than the reach.
            const size_t reach = w.size() + last_token_size;
            pos = text.find(w, text.size() > reach ? text.size() - reach : 0);
        } else if (!text.empty() && !w.empty()) {
            // Tries prefix lengths from the whole word down to 1, so the first hit is the longest
            // and has the lowest position. The size check comes first because a wrapped position
            // would make compare throw.
            for (size_t j = w.size(); j-- > 0;) {
                if (text.size() >= j + 1 && text.compare(text.size() - (j + 1), j + 1, w, 0, j + 1) == 0) {
                    pos = text.size() - (j + 1);
                    break;
                }
            }
        }
        // Strictly lower, so at equal positions the word listed first wins. word_index is written
        // only on a match, and callers use it only then.
        if (pos != std::string::npos && (best == std::string::npos || pos < best)) {
            best = pos;
            *word_index = k;
        }
    }
    return best;
}

// Words and texts over three letters, so that words share beginnings, repeat, and begin and end
// inside one another: the indexed search finds what the word-by-word search finds, called once
// on a whole text and as generation goes on, one piece at a time.
TEST(FindStoppingStrings, AgreesWithTheWordByWordSearch) {
    // A fixed seed and plain remainders give the same cases on every platform; the standard
    // distributions may differ between libraries.
    std::mt19937 rng(7);
    const auto letters = [&](size_t n) {
        std::string out;
        for (size_t i = 0; i < n; i++) out += (char) ('a' + rng() % 3);
        return out;
    };
    // Odd rounds use words of up to 5 letters and texts of up to 13, where matches are frequent;
    // even rounds go up to 12 and 29.
    for (int round = 0; round < 2000; round++) {
        std::vector<std::string> words;
        const size_t n_words = 1 + rng() % 6;
        for (size_t k = 0; k < n_words; k++) words.push_back(letters(1 + rng() % (round % 2 ? 5 : 12)));
        const std::string text = letters(rng() % (round % 2 ? 14 : 30));
        // Ranges from 0 to one more than the text's length, so a piece size larger than the text
        // is covered too.
        const size_t last = rng() % (text.size() + 2);

        server_slot slot;
        slot.params.antiprompt.assign(words);
        for (const stop_type type : { STOP_MATCH_FULL, STOP_MATCH_PARTIAL }) {
            size_t expect_word = 0;
            const size_t expect = naive_stop_search(words, text, last, type, &expect_word);
            // Cleared between the two searches, since a full match sets it.
            slot.stopped_word = false;
            EXPECT_EQ(slot.find_stopping_strings(text, last, type), expect) << text << " last " << last;
            if (type == STOP_MATCH_FULL && expect != std::string::npos) {
                EXPECT_EQ(slot.stopping_word, words[expect_word]) << text;
            }
        }

        // Piece by piece, releasing what is not held back, as token processing does.
        slot.reset();
        // Start of the text not yet released. Both slot searches take it and return positions
        // relative to it, which is why the oracle is given only the unsent part.
        size_t sent = 0;
        std::string pieces = text;
        while (!pieces.empty()) {
            // One to three letters but never more than remain, so the text shrinks on each turn
            // and the loop ends.
            const size_t n = 1 + rng() % std::min<size_t>(3, pieces.size());
            const std::string piece = pieces.substr(0, n);
            pieces.erase(0, n);
            slot.generated_text += piece;
            const std::string unsent = slot.generated_text.substr(sent);
            size_t expect_word = 0;
            // The full search comes first: a completed word ends generation, and only without one
            // does it matter whether a prefix is held.
            const size_t full = naive_stop_search(words, unsent, piece.size(), STOP_MATCH_FULL, &expect_word);
            ASSERT_EQ(slot.scan_stopping_strings(sent), full) << slot.generated_text;
            if (full != std::string::npos) {
                EXPECT_EQ(slot.stopping_word, words[expect_word]);
                break;
            }
            const size_t held = naive_stop_search(words, unsent, piece.size(), STOP_MATCH_PARTIAL, &expect_word);
            ASSERT_EQ(slot.held_stopping_prefix(sent), held) << slot.generated_text;
            // Text is released only when no ending of it begins a stop word, so a later match can
            // never start before sent. While something is held, all the unsent text waits,
            // including the part before the prefix.
            if (held == std::string::npos) {
                sent = slot.generated_text.size();
            }
        }
    }
}

// Incomplete means a lead byte with too few continuation bytes after it: C3 needs one, E2 two and
// F0 three. Continuation bytes without a lead, and FF, which is never valid, count as not
// incomplete, since waiting for more bytes would not complete them.
TEST(IncompleteCharacter, Table) {
    const struct {
        std::string text;
        bool        incomplete;
    } cases[] = {
        { "", false }, { "a", false }, { "\xE2", true }, { "\xE2\x82", true }, { "\xE2\x82\xAC", false },
        { "\xC3", true }, { "\xC3\xA9", false }, { "\xF0\x9F\x98", true }, { "\xF0\x9F\x98\x80", false },
        { "\x80\x80\x80\x80", false }, { "\x82\xAC", false }, { "\xFF", false },
    };
    for (const auto & c : cases) {
        // The replace handler is needed because some of these texts are not valid UTF-8, and dump
        // throws on those by default.
        EXPECT_EQ(ends_with_incomplete_utf8(c.text), c.incomplete) << json(c.text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

} // namespace
