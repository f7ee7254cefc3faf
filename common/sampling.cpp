// The sampling context: settings, grammar and token window of one sequence, and the way one row of
// logits becomes one token.
#include "sampling.h"

#include "log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// Tokens mirostat version 1 estimates its exponent from.
constexpr int32_t MIROSTAT_M = 100;

// Turns one logits row into the candidate list, in a fixed order: save the row, add biases, apply
// guidance, fill the candidates, penalise, apply the grammar. Biases and guidance change the
// context's own row, while penalties and grammar touch only the candidates. The returned array
// points into ctx_sampling->cur, so it holds only until that buffer is refilled or cleared.
vemba_token_data_array prepare_impl(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main,
                                    vemba_context * ctx_cfg, int idx, bool apply_grammar,
                                    std::vector<float> * original_logits, vemba_grammar_status * grammar_status) {
    const vemba_sampling_params & params = ctx_sampling->params;
    const vemba_model * model = vemba_get_model(ctx_main);
    const int32_t n_vocab = vemba_n_vocab(model);
    std::vector<vemba_token_data> & cur = ctx_sampling->cur;
    *grammar_status = VEMBA_GRAMMAR_OK;

    float * logits = n_vocab > 0 ? vemba_get_logits_ith(ctx_main, idx) : nullptr;
    // A list of size 0 is the sign that there is no row; sample_pass turns it into the no_logits
    // fault.
    if (logits == nullptr) {
        cur.clear();
        return { cur.data(), 0, false };
    }

    // The copy has to be taken before the biases below, since it is what sample_pass puts back
    // before its second try.
    if (apply_grammar && original_logits != nullptr) {
        original_logits->assign(logits, logits + n_vocab);
    }

    // Entries outside the row were refused when the context was made without a vocabulary to
    // check against; they never reach the row.
    for (const auto & [token, bias] : params.logit_bias) {
        if (token >= 0 && token < n_vocab) {
            logits[token] += bias;
        }
    }

    if (ctx_cfg != nullptr) {
        float * logits_guidance = vemba_get_logits_ith(ctx_cfg, idx);
        // If the guidance context has no row at this index, sampling goes on with the unguided
        // logits.
        if (logits_guidance != nullptr) {
            vemba_sample_apply_guidance(ctx_main, logits, logits_guidance, params.cfg_scale);
        }
    }

    // Refilled in place: once the buffer has the vocabulary's size it is never reallocated.
    cur.resize((size_t) n_vocab);
    for (vemba_token id = 0; id < n_vocab; id++) {
        // At this point position and token id agree. Samplers may reorder or shorten the list
        // later, so from then on a candidate must be identified by its id.
        cur[id] = { id, logits[id], 0.0f };
    }
    vemba_token_data_array cur_p = { cur.data(), cur.size(), false };

    const std::vector<vemba_token> & penalty_tokens =
        params.use_penalty_prompt_tokens ? params.penalty_prompt_tokens : ctx_sampling->prev;
    // A negative repeat_last_n means the whole window length, and 0 turns the penalties off. The
    // count is then capped by the tokens at hand: 256 requested with a window of 64 gives 64.
    // Clamping at 0 before the cast keeps a negative number from becoming a huge size.
    const int32_t penalty_last_n = params.repeat_last_n < 0 ? params.n_prev : params.repeat_last_n;
    const size_t n_penalty = std::min(penalty_tokens.size(), (size_t) std::max(penalty_last_n, 0));
    if (n_penalty > 0) {
        const vemba_token nl = vemba_token_nl(model);
        const bool has_nl = nl >= 0 && nl < n_vocab;
        // Read from the row, which the penalties do not change, so the value put back later still
        // includes bias and guidance.
        const float nl_logit = has_nl ? logits[nl] : 0.0f;

        // Only the newest tokens count: with 10 tokens and n_penalty 4, the pointer starts at
        // index 6.
        vemba_sample_repetition_penalties(ctx_main, &cur_p, penalty_tokens.data() + penalty_tokens.size() - n_penalty,
                                          n_penalty, params.repeat_penalty, params.frequency_penalty,
                                          params.presence_penalty);

        if (!params.penalize_nl && has_nl) {
            // Searched by id, so the restore does not depend on the order in which the penalty
            // call leaves the candidates.
            for (size_t i = 0; i < cur_p.size; i++) {
                if (cur_p.data[i].id == nl) {
                    cur_p.data[i].logit = nl_logit;
                    break;
                }
            }
        }
    }

    // The grammar comes last and works on the candidates, leaving the row as it is. Its status
    // goes back separately, because the list keeps its entries even when none is admissible.
    if (apply_grammar && ctx_sampling->grammar != nullptr) {
        *grammar_status = vemba_sample_grammar(ctx_main, &cur_p, ctx_sampling->grammar);
    }
    return cur_p;
}

// Chooses one token from a list that must not be empty. The temperature decides first: below zero
// takes the top candidate, exactly zero is greedy, and above zero goes to mirostat or to the
// configured sampler chain. It may shorten or reorder the list and may advance mirostat_mu or the
// random generator.
vemba_token pick(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main, vemba_token_data_array * cur_p) {
    const vemba_sampling_params & params = ctx_sampling->params;
    const float temp = params.temp;

    if (temp < 0.0f) {
        // The most probable candidate, with the probabilities of all computed.
        vemba_sample_softmax(ctx_main, cur_p);
        // Taking the first entry relies on the softmax call leaving the candidates in descending
        // order.
        return cur_p->data[0].id;
    }
    if (temp == 0.0f) {
        return vemba_sample_token_greedy(ctx_main, cur_p);
    }
    // Either mirostat version takes the place of the sampler chain, so params.samplers has no
    // effect then. The estimate mirostat_mu carries over from token to token, which is why it
    // lives in the context.
    if (params.mirostat == 1) {
        vemba_sample_temp(ctx_main, cur_p, temp);
        return vemba_sample_token_mirostat(ctx_main, cur_p, params.mirostat_tau, params.mirostat_eta, MIROSTAT_M,
                                           &ctx_sampling->mirostat_mu);
    }
    if (params.mirostat == 2) {
        vemba_sample_temp(ctx_main, cur_p, temp);
        return vemba_sample_token_mirostat_v2(ctx_main, cur_p, params.mirostat_tau, params.mirostat_eta,
                                              &ctx_sampling->mirostat_mu);
    }

    // A floor of one candidate, so that no filter can leave the final draw with an empty list; a
    // setting of 0 becomes 1.
    const size_t min_keep = (size_t) std::max(1, params.min_keep);
    // Samplers run in the listed order, each on what the one before left. A sampler that is not
    // listed does not run, and that includes temperature: without it in the list, a temp of 0.8
    // does not scale the logits.
    for (const vemba_sampler_type sampler : params.samplers) {
        switch (sampler) {
            case VEMBA_SAMPLER_TYPE_TOP_K:     vemba_sample_top_k(ctx_main, cur_p, params.top_k, min_keep); break;
            case VEMBA_SAMPLER_TYPE_TFS_Z:     vemba_sample_tail_free(ctx_main, cur_p, params.tfs_z, min_keep); break;
            case VEMBA_SAMPLER_TYPE_TYPICAL_P: vemba_sample_typical(ctx_main, cur_p, params.typical_p, min_keep); break;
            case VEMBA_SAMPLER_TYPE_TOP_P:     vemba_sample_top_p(ctx_main, cur_p, params.top_p, min_keep); break;
            case VEMBA_SAMPLER_TYPE_MIN_P:     vemba_sample_min_p(ctx_main, cur_p, params.min_p, min_keep); break;
            case VEMBA_SAMPLER_TYPE_TEMPERATURE:
                if (params.dynatemp_range > 0.0f) {
                    // The range is spread around temp and cut off at zero: temp 0.8 with range 0.5
                    // gives 0.3 to 1.3, and temp 0.3 with the same range gives 0 to 0.8.
                    const float dynatemp_min = std::max(0.0f, temp - params.dynatemp_range);
                    const float dynatemp_max = std::max(0.0f, temp + params.dynatemp_range);
                    vemba_sample_entropy(ctx_main, cur_p, dynatemp_min, dynatemp_max, params.dynatemp_exponent);
                } else {
                    vemba_sample_temp(ctx_main, cur_p, temp);
                }
                break;
            default:
                break;
        }
    }
    return vemba_sample_token_with_rng(ctx_main, cur_p, ctx_sampling->rng);
}

// The common exit for failed picks. It puts back the mirostat estimate from before the first pass,
// records the fault for the caller and reports it on standard error.
vemba_token no_token(vemba_sampling_context * ctx_sampling, float mirostat_mu, vemba_sampling_fault why) {
    ctx_sampling->n_valid = 0;
    ctx_sampling->mirostat_mu = mirostat_mu;  // a pick among no admissible candidates teaches nothing
    ctx_sampling->fault = why;
    fprintf(stderr, "%s: %s; no token is sampled\n", "vemba_sampling_sample", vemba_sampling_fault_text(why));
    return VEMBA_SAMPLING_NO_TOKEN;
}

// One try at a token, repeated at most once: the recursive call sets is_resampling, and a
// rejection in that state ends in a fault. mirostat_mu is the estimate from before the first try
// and is handed on unchanged, so both tries start from the same value.
vemba_token sample_pass(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main, vemba_context * ctx_cfg,
                        int idx, bool is_resampling, float mirostat_mu) {
    vemba_grammar * grammar = ctx_sampling->grammar;

    // The untouched row, for the one resampling pass after a rejected pick; only a grammar can
    // reject one.
    std::vector<float> original_logits;
    vemba_grammar_status grammar_status = VEMBA_GRAMMAR_OK;
    vemba_token_data_array cur_p = prepare_impl(ctx_sampling, ctx_main, ctx_cfg, idx, true,
                                                grammar != nullptr ? &original_logits : nullptr, &grammar_status);
    if (cur_p.size == 0) {
        return no_token(ctx_sampling, mirostat_mu, vemba_sampling_fault::no_logits);
    }
    if (grammar != nullptr && !is_resampling) {
        // With a grammar present and candidates returned, prepare_impl must have saved the row;
        // the restore below depends on it.
        TEZO_ASSERT(!original_logits.empty());
    }
    // Both grammar faults are handled before pick, which would otherwise choose among candidates
    // the grammar has ruled out.
    if (grammar_status == VEMBA_GRAMMAR_DEAD_END) {
        return no_token(ctx_sampling, mirostat_mu, vemba_sampling_fault::grammar_dead_end);
    }
    if (grammar_status == VEMBA_GRAMMAR_TOO_AMBIGUOUS) {
        return no_token(ctx_sampling, mirostat_mu, vemba_sampling_fault::grammar_too_ambiguous);
    }

    const vemba_token id = pick(ctx_sampling, ctx_main, &cur_p);

    if (grammar != nullptr) {
        float * logits = vemba_get_logits_ith(ctx_main, idx);
        // The pick is tested alone, with its logit taken afresh from the row, because the
        // candidate's own logit may have been changed by penalties and samplers. A logit of
        // negative infinity after the call means rejection.
        vemba_token_data single = { id, logits[id], 0.0f };
        vemba_token_data_array single_p = { &single, 1, false };
        vemba_sample_grammar(ctx_main, &single_p, grammar);
        if (single.logit == -INFINITY) {
            if (is_resampling) {
                return no_token(ctx_sampling, mirostat_mu, vemba_sampling_fault::grammar_dead_end);
            }
            // The arguments of LOG are evaluated even while the log is disabled, so this test
            // saves converting the token to text for nothing.
            if (log_handler() != nullptr) {
                LOG("Resampling because token %d: '%s' does not meet grammar rules\n", id,
                    vemba_token_to_piece(ctx_main, id, true).c_str());
            }
            // Bias and guidance changed the row in place: they must not apply twice. Nor does
            // mirostat learn from a pick that is thrown away.
            std::copy(original_logits.begin(), original_logits.end(), logits);
            ctx_sampling->mirostat_mu = mirostat_mu;
            return sample_pass(ctx_sampling, ctx_main, ctx_cfg, idx, true, mirostat_mu);
        }
    }

    // The number of candidates the samplers left. A greedy pick computes no probabilities, so it
    // reports 0.
    ctx_sampling->n_valid = ctx_sampling->params.temp == 0.0f ? 0 : cur_p.size;
    ctx_sampling->fault = vemba_sampling_fault::none;
    return id;
}

// Replaces the pointer without freeing what it held, so the caller must have freed an old grammar
// first, as vemba_sampling_reset does. The rules must contain "root", which vemba_sampling_init
// checks; otherwise at() throws.
void rebuild_grammar(vemba_sampling_context * ctx) {
    const std::vector<const vemba_grammar_element *> rules = ctx->parsed_grammar.c_rules();
    ctx->grammar = vemba_grammar_init(rules.data(), rules.size(), ctx->parsed_grammar.symbols.at("root"));
}

} // namespace

const char * vemba_sampling_fault_text(vemba_sampling_fault fault) {
    switch (fault) {
        case vemba_sampling_fault::none:                  return "";
        case vemba_sampling_fault::no_logits:             return "there is no logits row to sample from";
        case vemba_sampling_fault::grammar_dead_end:      return "the grammar admits none of the candidates";
        case vemba_sampling_fault::grammar_too_ambiguous: return "the grammar is too ambiguous to follow";
        case vemba_sampling_fault::grammar_refused:       return "the grammar does not admit the token";
    }
    return "";
}

// Checks the settings and builds a context that the caller releases with vemba_sampling_free; null
// is returned after a message when a setting is refused. The model is optional, and without one
// only negative token ids can be refused.
vemba_sampling_context * vemba_sampling_init(const vemba_sampling_params & params, const vemba_model * model) {
    const char * fn = "vemba_sampling_init";
    // The window must never be empty, as vemba_sampling_last reads its back and
    // vemba_sampling_accept erases its front.
    if (params.n_prev < 1) {
        fprintf(stderr, "%s: the token window needs n_prev of at least 1, not %d\n", fn, params.n_prev);
        return nullptr;
    }
    const int32_t n_vocab = model != nullptr ? vemba_n_vocab(model) : 0;
    for (const auto & [token, bias] : params.logit_bias) {
        // With a vocabulary of 32000, token 31999 is accepted and 32000 is refused.
        if (token < 0 || (model != nullptr && token >= n_vocab)) {
            fprintf(stderr, "%s: logit bias for token %d, which is not in the vocabulary\n", fn, token);
            return nullptr;
        }
    }

    // The early returns below delete the context through this pointer. That does not cover the
    // grammar, which needs its own free call, so the grammar is built only after the last check
    // that can return null.
    std::unique_ptr<vemba_sampling_context> result(new vemba_sampling_context);
    result->params = params;

    if (!params.grammar.empty()) {
        result->parsed_grammar = grammar_parser::parse(params.grammar.c_str());
        if (result->parsed_grammar.rules.empty()) {
            fprintf(stderr, "%s: failed to parse grammar\n", fn);
            return nullptr;
        }
        if (result->parsed_grammar.symbols.find("root") == result->parsed_grammar.symbols.end()) {
            fprintf(stderr, "%s: grammar does not contain a 'root' symbol\n", fn);
            return nullptr;
        }
        rebuild_grammar(result.get());
    }

    // The window has its full length from the start, filled with token 0, so accepting a token
    // never has to deal with a partly filled one.
    result->prev.assign((size_t) params.n_prev, 0);
    result->n_valid = 0;
    vemba_sampling_set_rng_seed(result.get(), params.seed);
    return result.release();
}

void vemba_sampling_free(vemba_sampling_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    vemba_grammar_free(ctx->grammar);
    delete ctx;
}

// Prepares the context for a new sequence with the same settings. The grammar returns to its start
// by being rebuilt from the parsed rules. The random generator is not reseeded, so its draws
// continue where they stopped.
void vemba_sampling_reset(vemba_sampling_context * ctx) {
    vemba_grammar_free(ctx->grammar);
    ctx->grammar = nullptr;
    if (!ctx->parsed_grammar.rules.empty()) {
        rebuild_grammar(ctx);
    }
    // Overwriting instead of clearing keeps the window at its fixed length.
    std::fill(ctx->prev.begin(), ctx->prev.end(), 0);
    ctx->cur.clear();
    ctx->n_valid = 0;
}

void vemba_sampling_set_rng_seed(vemba_sampling_context * ctx, uint32_t seed) {
    // This value, -1 as an unsigned number, asks for a random seed. The drawn seed is not stored,
    // so such a run cannot be repeated from params.seed.
    if (seed == 0xFFFFFFFFu) {
        seed = std::random_device{}();
    }
    ctx->rng.seed(seed);
}

// Copies the progress of a sequence, meaning the grammar state and the token window. The target
// keeps its own settings and random generator.
void vemba_sampling_cp(vemba_sampling_context * src, vemba_sampling_context * dst) {
    // Without this test, copying a context onto itself would free the grammar and then copy from
    // the freed one.
    if (src == dst) {
        return;
    }
    vemba_grammar_free(dst->grammar);
    // A copy and not a shared pointer, since each context frees its own grammar.
    dst->grammar = src->grammar != nullptr ? vemba_grammar_copy(src->grammar) : nullptr;
    dst->prev = src->prev;
}

// The newest accepted token, or 0 while nothing has been accepted since the start or a reset.
vemba_token vemba_sampling_last(vemba_sampling_context * ctx) {
    return ctx->prev.back();
}

std::string vemba_sampling_prev_str(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main, int n) {
    const int size = (int) ctx_sampling->prev.size();
    // Capped at the window length: with 64 tokens, n of 3 joins entries 61 to 63. An n of 0 or
    // less gives an empty string.
    n = std::min(n, size);
    std::string result;
    for (int i = size - n; i < size && n > 0; i++) {
        result += vemba_token_to_piece(ctx_main, ctx_sampling->prev[i], true);
    }
    return result;
}

std::string vemba_sampling_print(const vemba_sampling_params & params) {
    char result[1024];
    snprintf(result, sizeof(result),
             "\trepeat_last_n = %d, repeat_penalty = %.3f, frequency_penalty = %.3f, presence_penalty = %.3f\n"
             "\ttop_k = %d, tfs_z = %.3f, top_p = %.3f, min_p = %.3f, typical_p = %.3f, temp = %.3f\n"
             "\tmirostat = %d, mirostat_lr = %.3f, mirostat_ent = %.3f",
             params.repeat_last_n, params.repeat_penalty, params.frequency_penalty, params.presence_penalty,
             params.top_k, params.tfs_z, params.top_p, params.min_p, params.typical_p, params.temp,
             params.mirostat, params.mirostat_eta, params.mirostat_tau);
    return std::string(result);
}

std::string vemba_sampling_order_print(const vemba_sampling_params & params) {
    std::string result = "CFG -> Penalties ";
    if (params.mirostat != 0) {
        result += "-> mirostat ";
        return result;
    }
    for (const vemba_sampler_type sampler : params.samplers) {
        const std::string name = sampler_type_to_name_string(sampler);
        // A type without a name is left out.
        if (!name.empty()) {
            result += "-> " + name + " ";
        }
    }
    return result;
}

// Picks a token without recording it: the window stays as it is until the caller passes the token
// to vemba_sampling_accept. The current mirostat estimate is captured here, before the first pass
// can change it.
vemba_token vemba_sampling_sample(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main,
                                  vemba_context * ctx_cfg, int idx) {
    return sample_pass(ctx_sampling, ctx_main, ctx_cfg, idx, false, ctx_sampling->mirostat_mu);
}

// Gives the candidates without picking one. Since biases and guidance are written into the
// context's row, a second call on the same row would apply them again; original_logits can be used
// to restore it, but it is filled only when apply_grammar is true.
vemba_token_data_array vemba_sampling_prepare(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main,
                                              vemba_context * ctx_cfg, int idx, bool apply_grammar,
                                              std::vector<float> * original_logits) {
    vemba_grammar_status grammar_status;
    return prepare_impl(ctx_sampling, ctx_main, ctx_cfg, idx, apply_grammar, original_logits, &grammar_status);
}

// Records a chosen token in the grammar and the window. On false the window is unchanged, so the
// caller must not treat the token as part of the sequence.
bool vemba_sampling_accept(vemba_sampling_context * ctx_sampling, vemba_context * ctx_main, vemba_token id,
                           bool apply_grammar) {
    if (id < 0) {
        fprintf(stderr, "%s: %d is no token; nothing is accepted\n", "vemba_sampling_accept", id);
        return false;
    }
    // The grammar first: a token it does not take leaves the window as it was too.
    if (apply_grammar && ctx_sampling->grammar != nullptr) {
        const vemba_grammar_status status = vemba_grammar_accept_token(ctx_main, ctx_sampling->grammar, id);
        if (status != VEMBA_GRAMMAR_OK) {
            ctx_sampling->fault = status == VEMBA_GRAMMAR_TOO_AMBIGUOUS ? vemba_sampling_fault::grammar_too_ambiguous
                                                                        : vemba_sampling_fault::grammar_refused;
            return false;
        }
    }
    // Dropping the oldest before adding the newest keeps the length constant: a window of 1, 2, 3
    // that accepts 7 becomes 2, 3, 7.
    ctx_sampling->prev.erase(ctx_sampling->prev.begin());
    ctx_sampling->prev.push_back(id);
    ctx_sampling->fault = vemba_sampling_fault::none;
    return true;
}
