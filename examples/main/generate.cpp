// The generation loop of `main`: the prompt and the user's input go to the model in batches, the
// cache is kept within the context by a shift or by self-extend, one token is sampled at a time,
// and reverse prompts, end-of-generation tokens and the token budget decide when the user speaks
// and when the run ends. After the loop: the final session save, the timings and the run log.
#include "console.h"
#include "interrupt.h"
#include "log_helpers.h"
#include "loop_rules.h"
#include "main_run.h"

#include "common.h"
#include "log.h"
#include "sampling.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// The state of the loop over the run's state.
struct generation {
    // run and params are references, but ctx, ctx_guidance and model are pointers copied at
    // construction. They don't follow later changes in run, so no method of this object may run
    // once generate() has freed the contexts and the model.
    main_run & run;
    gpt_params & params;
    vemba_context * ctx;
    vemba_context * ctx_guidance;
    const vemba_model * model;

    // Owned by this object. generate() sets it after construction and must do so before loop(),
    // which samples through it without a check.
    vemba_sampling_context * ctx_sampling = nullptr;
    // The reverse prompts of params.antiprompt as token ids, in the same order, tokenized once
    // before the loop starts.
    std::vector<std::vector<vemba_token>> antiprompt_ids;

    // The tokens of one turn: filled in the second half of a turn, decoded by evaluate() at the
    // start of the next, then cleared.
    std::vector<vemba_token> embd;
    std::vector<vemba_token> embd_guidance;

    // The position the next decoded token takes in the main cache. It grows with each decoded
    // chunk and shrinks on a context shift or a self-extend round.
    int32_t n_past             = 0;
    // The token budget left. A negative n_predict starts it below zero, so counting down doesn't
    // bring it to the 0 that ends the loop.
    int32_t n_remain           = 0;
    // Index in run.embd_inp of the first token not yet moved into embd. Input is pending while it
    // is below the size of embd_inp.
    int32_t n_consumed         = 0;
    int32_t n_session_consumed = 0;
    int32_t n_past_guidance    = 0;
    // Where the next self-extend window starts; unused while grp_attn_n is 1.
    int32_t ga_i               = 0;

    bool is_antiprompt        = false;
    // Whether the turn's tokens are printed and recorded by loop(). It goes off after user input,
    // which the terminal already shows, and on again with the next sampled token.
    bool input_echo           = true;
    bool display              = true;
    // Makes the save of the evaluated prompt happen at most once.
    bool need_to_save_session = false;
    // Keeps the final save from being tried after an earlier one failed, and turns the exit status
    // into 1.
    bool session_save_failed  = false;

    explicit generation(main_run & r)
        : run(r), params(r.params), ctx(r.ctx), ctx_guidance(r.ctx_guidance), model(r.model) {}

    // Covers the ways out that skip the teardown in generate(): a failed evaluation and an
    // exception. The normal path frees the sampler itself and sets the pointer to null first.
    ~generation() { vemba_sampling_free(ctx_sampling); }

    bool save_session() {
        if (vemba_state_save_file(ctx, run.path_session.c_str(), run.session_tokens.data(),
                                  run.session_tokens.size())) {
            return true;
        }
        LOG_TEE("%s: failed to save session to %s\n", "main", run.path_session.c_str());
        session_save_failed = true;
        return false;
    }

    // Makes room by dropping a block of tokens right after the first n_keep and closing the gap.
    // With n_keep 4, n_past 100 and a planned discard of 48, positions 4 to 51 go, 52 to 99 move
    // down to 4 to 51, and n_past becomes 52.
    void context_shift() {
        const main_context_shift shift = main_plan_context_shift(n_past, params.n_keep);
        LOG("context full, swapping: n_past = %d, n_left = %d, n_ctx = %d, n_keep = %d, n_discard = %d\n", n_past,
            shift.n_left, run.n_ctx, params.n_keep, shift.n_discard);
        // The removal has to come before the move, because the later tokens take over the
        // positions it frees.
        vemba_kv_cache_seq_rm(ctx, 0, params.n_keep, params.n_keep + shift.n_discard);
        vemba_kv_cache_seq_add(ctx, 0, params.n_keep + shift.n_discard, n_past, -shift.n_discard);
        n_past -= shift.n_discard;
        if (ctx_guidance != nullptr) {
            // The guidance cache is cut the same way, or it fills up one token later. Its input
            // can be shorter than the prompt: then it may hold fewer tokens after the kept ones
            // than the main cache discards, and only those go.
            const int32_t n_discard_guidance =
                std::clamp(n_past_guidance - params.n_keep, 0, shift.n_discard);
            // With n_keep 4, a discard of 48 and only 30 guidance tokens, the clamp gives 26:
            // positions 4 to 29 go, the range to move is empty, and n_past_guidance becomes 4. A
            // guidance cache no longer than n_keep loses nothing.
            vemba_kv_cache_seq_rm(ctx_guidance, 0, params.n_keep, params.n_keep + n_discard_guidance);
            vemba_kv_cache_seq_add(ctx_guidance, 0, params.n_keep + n_discard_guidance, n_past_guidance,
                                   -n_discard_guidance);
            n_past_guidance -= n_discard_guidance;
        }
        LOG("after swap: n_past = %d, n_past_guidance = %d\n", n_past, n_past_guidance);
        LOG("embd: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, embd));
        LOG("clear session path\n");
        // The cache no longer matches session_tokens after the cut. An empty path stops evaluate()
        // from recording further tokens and makes loop() skip both of its saves.
        run.path_session.clear();
    }

    // Squeezes positions together instead of dropping tokens. A round runs for each full window
    // past ga_i: with ga_i 0 and ga_w 512, nothing happens at n_past 511 and a round runs at 512.
    // One call can take several rounds after a large batch.
    void self_extend() {
        const int32_t ga_n = params.grp_attn_n;
        const int32_t ga_w = params.grp_attn_w;
        while (n_past >= ga_i + ga_w) {
            const main_self_extend_round r = main_plan_self_extend(ga_i, n_past, ga_n, ga_w);
            LOG("\n");
            LOG("shift: [%6d, %6d] + %6d -> [%6d, %6d]\n", ga_i, n_past, r.ib_bd, ga_i + r.ib_bd, n_past + r.ib_bd);
            LOG("div:   [%6d, %6d] / %6d -> [%6d, %6d]\n", r.div_p0, r.div_p1, ga_n, r.div_p0 / ga_n, r.div_p1 / ga_n);
            LOG("shift: [%6d, %6d] + %6d -> [%6d, %6d]\n", r.div_p1, n_past + r.ib_bd, r.dd, r.div_p1 + r.dd,
                n_past + r.ib_bd + r.dd);
            // The three cache calls depend on their order: the first moves everything from ga_i up
            // by ib_bd, and the ranges of the division and of the last move are given in those
            // moved positions. Only afterwards may n_past and ga_i change, since the calls use
            // their old values.
            vemba_kv_cache_seq_add(ctx, 0, ga_i, n_past, r.ib_bd);
            vemba_kv_cache_seq_div(ctx, 0, r.div_p0, r.div_p1, ga_n);
            vemba_kv_cache_seq_add(ctx, 0, r.div_p1, n_past + r.ib_bd, r.dd);
            const int32_t n_past_old = n_past;
            n_past -= r.bd;
            ga_i = r.next_ga_i;
            LOG("\nn_past_old = %d, n_past = %d, ga_i = %d\n\n", n_past_old, n_past, ga_i);
        }
    }

    // Decodes count tokens from tokens in chunks of n_batch; false after the failure report.
    bool decode_chunks(vemba_context * target, vemba_token * tokens, int32_t count, int32_t & pos, bool main_ctx) {
        // With 1200 tokens and an n_batch of 512 the chunks are 512, 512 and 176. pos advances
        // only after a chunk succeeds, so on failure it counts just the chunks that went in. A
        // count of 0 decodes nothing and returns true. n_batch must be positive, or the loop would
        // not advance.
        for (int32_t i = 0; i < count; i += params.n_batch) {
            const int32_t n_eval = std::min(count - i, params.n_batch);
            if (main_ctx) {
                LOG("eval: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, embd));
            }
            if (vemba_decode(target, vemba_batch_get_one(tokens + i, n_eval, pos, 0)) != 0) {
                LOG_TEE("%s : failed to eval\n", "main");
                return false;
            }
            pos += n_eval;
            if (main_ctx) {
                LOG("n_past = %d\n", pos);
                // Tested only at the end of a chunk, so a multiple of n_print passed inside one
                // prints nothing: with n_print 100, a first chunk of 512 is silent, while single
                // generated tokens hit 600, 700 and so on.
                if (params.n_print > 0 && pos % params.n_print == 0) {
                    LOG_TEE("\n\033[31mTokens consumed so far = %d / %d \033[0m\n", pos, run.n_ctx);
                }
            }
        }
        return true;
    }

    // Step 1 of a turn. Returns 1 to go on, 0 to leave the loop normally, -1 for a failed eval.
    int evaluate() {
        // Has to come first: the room check below and both decodes work with the size embd has
        // after the cut.
        const int32_t dropped = main_cut_long_input(embd, run.n_ctx);
        if (dropped > 0) {
            console::set_display(console::error);
            printf("%s", main_input_too_long_notice(dropped).c_str());
            console::set_display(console::reset);
            fflush(stdout);
        }

        if (params.grp_attn_n == 1) {
            // The test is >=, so a shift happens before the context is completely full: with n_ctx
            // 2048 and n_past 2040, a batch of 8 already triggers it. A positive guidance_offset
            // brings it forward by that many tokens; a negative one counts as 0.
            if (n_past + (int32_t) embd.size() + std::max<int32_t>(0, run.guidance_offset) >= run.n_ctx) {
                // With -2 a full context ends the run instead of shifting. The pending embd is not
                // decoded, but loop() still does its final save, timings and log.
                if (params.n_predict == -2) {
                    LOG_TEE("\n\n%s: context full and n_predict == -%d => stopping\n", "main", -params.n_predict);
                    return 0;
                }
                context_shift();
            }
        } else {
            self_extend();
        }

        main_reuse_session(embd, run.session_tokens, n_session_consumed, n_past);

        if (ctx_guidance != nullptr) {
            vemba_token * input_buf;
            int32_t input_size;
            // Until the guidance context has taken its own input, it gets guidance_inp in place of
            // the original prompt, plus whatever embd holds beyond that prompt. With a prompt of
            // 10 tokens, an embd of 12 and a guidance_inp of 6, it decodes 8 tokens: the 6 and the
            // last 2. Afterwards both contexts get the same embd.
            if (n_past_guidance < (int32_t) run.guidance_inp.size()) {
                embd_guidance = run.guidance_inp;
                if ((int32_t) embd.size() > run.original_prompt_len) {
                    embd_guidance.insert(embd_guidance.end(), embd.begin() + run.original_prompt_len, embd.end());
                }
                input_buf = embd_guidance.data();
                input_size = (int32_t) embd_guidance.size();
                LOG("guidance context: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, embd_guidance));
            } else {
                input_buf = embd.data();
                input_size = (int32_t) embd.size();
            }
            if (!decode_chunks(ctx_guidance, input_buf, input_size, n_past_guidance, false)) {
                return -1;
            }
        }

        if (!decode_chunks(ctx, embd.data(), (int32_t) embd.size(), n_past, true)) {
            return -1;
        }

        // Recorded only after a successful decode, so session_tokens lists no token the cache
        // lacks. Moving n_session_consumed to the end marks the new tokens as already used, not as
        // a stored session still to be matched.
        if (!embd.empty() && !run.path_session.empty()) {
            run.session_tokens.insert(run.session_tokens.end(), embd.begin(), embd.end());
            n_session_consumed = (int32_t) run.session_tokens.size();
        }
        return 1;
    }

    // Looks for a reverse prompt in the text of the last tokens, then by token id. The flag is
    // cleared first, so a match from an earlier turn does not linger. In interactive mode a match
    // hands the turn to the user; otherwise is_antiprompt alone ends the loop.
    void check_reverse_prompts() {
        const std::string last_output = vemba_sampling_prev_str(ctx_sampling, ctx, MAIN_ANTIPROMPT_WINDOW);
        is_antiprompt = false;
        for (const std::string & antiprompt : params.antiprompt) {
            if (main_reverse_prompt_found(last_output, antiprompt, params.interactive)) {
                if (params.interactive) {
                    is_interacting = 1;
                }
                is_antiprompt = true;
                break;
            }
        }
        // A reverse prompt that is one special token is matched by its id: its text may never
        // show in the output.
        const vemba_token last_token = vemba_sampling_last(ctx_sampling);
        for (const std::vector<vemba_token> & ids : antiprompt_ids) {
            if (ids.size() == 1 && last_token == ids[0]) {
                if (params.interactive) {
                    is_interacting = 1;
                }
                is_antiprompt = true;
                break;
            }
        }
        if (is_antiprompt) {
            LOG("found antiprompt: %s\n", last_output.c_str());
        }
    }

    // Appends the user's turn to run.embd_inp but decodes nothing; loop() moves the tokens into
    // embd in its next turns. Around the typed text come the input prefix and suffix, and outside
    // those the instruct or chatml ones.
    void read_user_input() {
        LOG("waiting for user input\n");
        if (params.conversation || params.instruct || params.chatml) {
            printf("\n> ");
        }
        if (params.input_prefix_bos) {
            LOG("adding input prefix BOS token\n");
            run.embd_inp.push_back(vemba_token_bos(model));
        }
        // Only printed here, so that it stands before what the user types. Its tokens are added
        // once the text is known, and an empty line adds none.
        if (!params.input_prefix.empty() && !params.conversation) {
            LOG("appending input prefix: '%s'\n", params.input_prefix.c_str());
            printf("%s", params.input_prefix.c_str());
        }

        std::string buffer;
        std::string line;
        bool another_line = true;
        console::set_display(console::user_input);
        do {
            // Both Ctrl+C can come before the input is asked for: the second one ends the run
            // here, not at a third.
            if (interrupt_received) {
                finish_interrupted_run();
            }
            another_line = console::readline(line, params.multiline_input);
            // An interrupt makes readline return false with the partly typed text. This second
            // look keeps that text from being sent to the model.
            if (interrupt_received) {
                finish_interrupted_run();
            }
            buffer += line;
        } while (another_line);
        console::set_display(console::reset);
        display = true;

        // A bare Enter gives "\n", length 1, and counts as empty: nothing is added and the model
        // carries on. One letter and Enter give length 2 and are taken as input.
        if (buffer.length() > 1) {
            if (!params.input_suffix.empty() && !params.conversation) {
                LOG("appending input suffix: '%s'\n", params.input_suffix.c_str());
                printf("%s", params.input_suffix.c_str());
            }
            LOG("buffer: '%s'\n", buffer.c_str());
            const size_t original_size = run.embd_inp.size();
            // The prefix is left out when the turn was handed over by a reverse prompt; the
            // matching suffix further down is added in either case.
            if (params.instruct && !is_antiprompt) {
                LOG("inserting instruction prefix\n");
                n_consumed = (int32_t) run.embd_inp.size();
                run.embd_inp.insert(run.embd_inp.end(), run.inp_pfx.begin(), run.inp_pfx.end());
            }
            if (params.chatml && !is_antiprompt) {
                LOG("inserting chatml prefix\n");
                n_consumed = (int32_t) run.embd_inp.size();
                run.embd_inp.insert(run.embd_inp.end(), run.cml_pfx.begin(), run.cml_pfx.end());
            }
            if (params.escape) {
                process_escapes(buffer);
            }
            // Three separate calls because the last argument differs: prefix and suffix always
            // pass true, while the typed text follows interactive_specials.
            const auto line_pfx = vemba_tokenize(ctx, params.input_prefix, false, true);
            const auto line_inp = vemba_tokenize(ctx, buffer, false, params.interactive_specials);
            const auto line_sfx = vemba_tokenize(ctx, params.input_suffix, false, true);
            LOG("input tokens: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, line_inp));
            run.embd_inp.insert(run.embd_inp.end(), line_pfx.begin(), line_pfx.end());
            run.embd_inp.insert(run.embd_inp.end(), line_inp.begin(), line_inp.end());
            run.embd_inp.insert(run.embd_inp.end(), line_sfx.begin(), line_sfx.end());
            if (params.instruct) {
                LOG("inserting instruction suffix\n");
                run.embd_inp.insert(run.embd_inp.end(), run.inp_sfx.begin(), run.inp_sfx.end());
            }
            if (params.chatml) {
                LOG("inserting chatml suffix\n");
                run.embd_inp.insert(run.embd_inp.end(), run.cml_sfx.begin(), run.cml_sfx.end());
            }
            // Recorded here because input_echo is switched off below, which makes loop() skip both
            // printing and recording for these tokens.
            for (size_t i = original_size; i < run.embd_inp.size(); ++i) {
                const vemba_token token = run.embd_inp[i];
                run.output_tokens.push_back(token);
                run.output_ss << vemba_token_to_piece(ctx, token);
            }
            // Only the typed text is charged to the budget, not prefixes or suffixes: 10 typed
            // tokens take it from 128 to 118.
            n_remain -= (int32_t) line_inp.size();
            LOG("n_remain: %d\n", n_remain);
        } else {
            LOG("empty line, passing control back\n");
        }
        input_echo = false;
    }

    // Each turn decodes what the previous one queued, then queues input or samples one token,
    // shows it, and decides who goes next. With a 3-token prompt and n_predict 1, turn one queues
    // the prompt, turn two decodes it and samples, and the budget of 0 ends the loop; that last
    // token is shown but never decoded. Returns 1 for a failed evaluation or a failed save.
    int loop() {
        n_remain = params.n_predict;
        display = params.display_prompt;
        // A save is worthwhile only if the stored session covered less than the whole prompt.
        need_to_save_session = !run.path_session.empty() && run.n_matching_session_tokens < run.embd_inp.size();

        while ((n_remain != 0 && !is_antiprompt) || params.interactive) {
            if (interrupt_received) {
                finish_interrupted_run();
            }
            if (!embd.empty()) {
                const int status = evaluate();
                if (status < 0) {
                    return 1;
                }
                if (status == 0) {
                    break;
                }
            }
            embd.clear();
            embd_guidance.clear();
            bool sampled = false;

            // Sampling needs all input to be queued and the user not to be due. When the user is
            // due and nothing is pending, the other branch runs without adding a token and control
            // falls through to the input step.
            if ((int32_t) run.embd_inp.size() <= n_consumed && !is_interacting) {
                // This is the first moment the whole prompt is decoded and no generated token has
                // been recorded yet. The flag is cleared before the attempt, so a failed save is
                // not repeated on every token.
                if (!run.path_session.empty() && need_to_save_session && !params.prompt_cache_ro) {
                    need_to_save_session = false;
                    if (save_session()) {
                        LOG("saved session to %s\n", run.path_session.c_str());
                    }
                }
                const vemba_token id = vemba_sampling_sample(ctx_sampling, ctx, ctx_guidance, -1);
                if (id == VEMBA_SAMPLING_NO_TOKEN) {
                    // Nothing may follow (the grammar is complete and admits no token): the
                    // model has finished, as with an end-of-generation token.
                    LOG("no token can be sampled\n");
                    if (!params.interactive) {
                        LOG_TEE(" [end of text]\n");
                        break;
                    }
                    is_interacting = 1;
                    printf("\n");
                } else {
                    vemba_sampling_accept(ctx_sampling, ctx, id, true);
                    LOG("last: %s\n", LOG_TOKENS_TOSTR_PRETTY(ctx, ctx_sampling->prev));
                    embd.push_back(id);
                    sampled = true;
                    input_echo = true;
                    --n_remain;
                    LOG("n_remain: %d\n", n_remain);
                }
            } else {
                LOG("embd_inp.size(): %d, n_consumed: %d\n", (int) run.embd_inp.size(), n_consumed);
                while ((int32_t) run.embd_inp.size() > n_consumed) {
                    embd.push_back(run.embd_inp[(size_t) n_consumed]);
                    // Prompt and input count for the penalties but never advance the grammar.
                    vemba_sampling_accept(ctx_sampling, ctx, run.embd_inp[(size_t) n_consumed], false);
                    ++n_consumed;
                    // Leaves the rest for later turns. A prompt of 1200 tokens with n_batch 512
                    // takes three turns, and until the last of them the stop checks below are
                    // skipped.
                    if ((int32_t) embd.size() >= params.n_batch) {
                        break;
                    }
                }
            }

            if (input_echo && display) {
                for (const vemba_token id : embd) {
                    const std::string piece = vemba_token_to_piece(ctx, id, !params.conversation);
                    printf("%s", piece.c_str());
                    // Sampling adds one token per turn, so a turn with more than one token is
                    // taken as input for the run log.
                    if (embd.size() > 1) {
                        run.input_tokens.push_back(id);
                    } else {
                        run.output_tokens.push_back(id);
                        run.output_ss << piece;
                    }
                }
                fflush(stdout);
            }
            // The whole prompt has been handled, so printing goes on even if display_prompt was
            // false: that option hides the prompt, not the answer.
            if (input_echo && (int32_t) run.embd_inp.size() == n_consumed) {
                console::set_display(console::reset);
                display = true;
            }

            if ((int32_t) run.embd_inp.size() <= n_consumed) {
                if (!params.antiprompt.empty()) {
                    check_reverse_prompts();
                }
                // In interactive mode the end token hands over to the user instead of ending the
                // run. The first reverse prompt is queued ahead of the user's text, and
                // is_antiprompt is set as if the model had written it.
                if (vemba_token_is_eog(model, vemba_sampling_last(ctx_sampling))) {
                    LOG("found an EOG token\n");
                    if (params.interactive) {
                        if (!params.antiprompt.empty()) {
                            const auto first_antiprompt = vemba_tokenize(ctx, params.antiprompt.front(), false, true);
                            run.embd_inp.insert(run.embd_inp.end(), first_antiprompt.begin(), first_antiprompt.end());
                            is_antiprompt = true;
                        }
                        is_interacting = 1;
                        printf("\n");
                    }
                }
                // n_past is still 0 in the turn that queues the first tokens, so they are decoded
                // before the user is asked for anything.
                if (n_past > 0 && is_interacting) {
                    read_user_input();
                }
                // Cleared only when set: a Ctrl+C that comes between a look that found it clear
                // and a store would otherwise be lost.
                if (n_past > 0 && is_interacting) {
                    // Comes after the input is read and before the next turn feeds it to the
                    // sampler, so those tokens are accepted into the fresh state.
                    vemba_sampling_reset(ctx_sampling);
                    is_interacting = 0;
                }
            }

            // Only a generated token ends the run: a prompt may end in one of these tokens (the
            // begin token of some vocabularies is also their end token).
            if (sampled && vemba_token_is_eog(model, embd.back()) && !params.interactive) {
                LOG_TEE(" [end of text]\n");
                break;
            }
            // In interactive mode a spent budget is a pause, not an end: with n_predict 128, the
            // 128th token refills it and gives the user the next turn. A negative n_predict is
            // excluded because n_remain is then below zero all along.
            if (params.interactive && n_remain <= 0 && params.n_predict >= 0) {
                n_remain = params.n_predict;
                is_interacting = 1;
            }
        }

        // The path is also empty after a context shift, so a shifted run writes no final session.
        if (!run.path_session.empty() && params.prompt_cache_all && !params.prompt_cache_ro && !session_save_failed) {
            LOG_TEE("\n%s: saving final output to session file '%s'\n", "main", run.path_session.c_str());
            save_session();
        }

        vemba_print_timings(ctx);
        write_logfile(ctx, params, model, run.input_tokens, run.output_ss.str(), run.output_tokens);
        return session_save_failed ? 1 : 0;
    }
};

int generate(main_run & run) {
    console::set_display(console::prompt);

    generation g(run);
    for (const std::string & antiprompt : run.params.antiprompt) {
        g.antiprompt_ids.push_back(vemba_tokenize(run.ctx, antiprompt, false, true));
    }
    g.ctx_sampling = vemba_sampling_init(run.params.sparams, run.model);
    if (g.ctx_sampling == nullptr) {
        fprintf(stderr, "%s: failed to initialize sampling subsystem\n", "main");
        exit(1);
    }

    const int status = g.loop();
    // A failed evaluation and a failed save both give status 1; the flag tells them apart. A run
    // whose save failed still goes through the full teardown below.
    if (status != 0 && g.session_save_failed == false) {
        return status;  // a failed evaluation: nothing more is written
    }

    // Contexts go before the model they were made from, and the backend goes last. The pointers in
    // run are set to null so that its holder does not find freed ones.
    if (run.ctx_guidance != nullptr) {
        vemba_free(run.ctx_guidance);
    }
    vemba_free(run.ctx);
    vemba_free_model(run.model);
    run.ctx_guidance = nullptr;
    run.ctx = nullptr;
    run.model = nullptr;
    vemba_sampling_free(g.ctx_sampling);
    g.ctx_sampling = nullptr;
    vemba_backend_free();

    LOG_TEE("Log end\n");
    return status;
}

} // namespace

// Turns any standard exception from the run into status 1. By the time it is logged, unwinding has
// destroyed the generation object and with it the sampler, while the contexts and the model stay
// in run.
int main_generate(main_run & run) {
    try {
        return generate(run);
    } catch (const std::exception & e) {
        LOG_TEE("%s: error: %s\n", "main", e.what());
        return 1;
    }
}
