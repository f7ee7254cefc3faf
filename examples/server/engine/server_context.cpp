/*
 * Sets up and tears down the model, its context, the slots and the batch, and looks after the
 * system prompt that the slots share. load_model must succeed before init, which divides the
 * context among the slots and allocates the batch. A new system prompt takes effect in two steps:
 * system_prompt_set stores it, stops the running slots and raises system_need_update, then
 * system_prompt_update clears the cache, decodes the prompt into sequence 0 and copies it to each
 * slot's sequence. Errors and combined multi-task results leave through result_channel.
 */
#include "engine/server_context.h"

#include <cmath>
#include <ctime>

server_context::~server_context() {
    // The context goes before the model it was created from. Each pointer is tested because
    // loading may have failed before it was set.
    if (ctx) {
        vemba_free(ctx);
        ctx = nullptr;
    }
    if (model) {
        vemba_free_model(model);
        model = nullptr;
    }
    for (server_slot & slot : slots) {
        if (slot.ctx_sampling) {
            vemba_sampling_free(slot.ctx_sampling);
            slot.ctx_sampling = nullptr;
        }
    }
    // The batch is allocated only at the end of init, so its pointers tell whether there is
    // anything to free.
    if (batch.token || batch.embd) {
        vemba_batch_free(batch);
    }
}

bool server_context::load_model(const gpt_params & params_) {
    params = params_;

    // One sequence more than there are slots: sequence 0 holds the system prompt.
    params.n_parallel += 1;
    std::tie(model, ctx) = vemba_init_from_gpt_params(params);
    // Restores the count of slots, which init and system_prompt_update rely on: 4 slots give a
    // context with 5 sequences and then 4 again.
    params.n_parallel -= 1;

    if (model == nullptr) {
        LOG_ERROR("unable to load model", { { "model", params.model } });
        return false;
    }

    n_ctx = (int32_t) vemba_n_ctx(ctx);
    add_bos_token = vemba_should_add_bos_token(model);
    // A model that wants an end token added to its input is refused. The model and context stay
    // set, and the destructor frees them.
    if (vemba_add_eos_token(model) == 1) {
        server_report_condition(__LINE__, "vemba_add_eos_token(model) != 1");
        return false;
    }
    return true;
}

// Needs a loaded model and at least one slot, since the default settings are read from the first
// one.
bool server_context::init() {
    const int32_t n_slots = params.n_parallel;
    LOG_INFO("initializing slots", { { "n_slots", n_slots } });

    for (int32_t i = 0; i < n_slots; i++) {
        server_slot slot;
        slot.id = i;
        // The context is split evenly, rounding down: 8192 positions over 4 slots give 2048 each.
        slot.n_ctx = n_ctx / n_slots;
        slot.n_predict = params.n_predict;
        LOG_INFO("new slot", { { "id_slot", slot.id }, { "n_ctx_slot", slot.n_ctx } });

        slot.ga_n = params.grp_attn_n;
        slot.ga_w = params.grp_attn_w;
        // A ga_n of 1 means group attention is off, and ga_w is then not checked.
        if (slot.ga_n != 1) {
            if (slot.ga_n <= 0) {
                server_report_condition(__LINE__, "ga_n > 0 && \"ga_n must be positive\"");
                return false;
            }
            // load_prompt moves its window by ga_w / ga_n, which has to be exact: 512 and 4 give
            // steps of 128, while 510 and 4 would lose the remainder.
            if (slot.ga_w % slot.ga_n != 0) {
                server_report_condition(__LINE__, "ga_w % ga_n == 0 && \"ga_w must be a multiple of ga_n\"");
                return false;
            }
            LOG_INFO("slot self-extend", { { "id_slot", slot.id }, { "ga_n", slot.ga_n }, { "ga_w", slot.ga_w } });
        }
        slot.ga_i = 0;
        slot.reset();
        slots.push_back(std::move(slot));
    }

    // Taken after reset, before any request has changed the slot's settings.
    default_generation_settings = get_formated_generation(slots.front());
    default_generation_settings["seed"] = -1;

    // One sequence id per token is enough, because tokens are added under a single sequence and
    // the system prompt reaches the others by copying.
    batch = vemba_batch_init((int32_t) vemba_n_batch(ctx), 0, 1);

    counters.t_start = tezo_time_us();
    counters.t_start_unix = (int64_t) time(nullptr);
    return true;
}

std::string server_context::system_prompt_published() const {
    // Returns a copy made under the lock, so a caller on another thread never reads the string
    // while system_prompt_set replaces it.
    std::lock_guard<std::mutex> lock(system_prompt_mutex);
    return system_prompt_copy;
}

bool server_context::system_prompt_set(const std::string & prompt) {
    system_prompt = prompt;
    {
        std::lock_guard<std::mutex> lock(system_prompt_mutex);
        system_prompt_copy = prompt;
    }
    LOG_VERBOSE("system prompt process", { { "system_prompt", log_quote(system_prompt) } });

    for (server_slot & slot : slots) {
        // Read before release, which may change the state or the command. A slot already ordered
        // to release gets no error.
        const bool generating = slot.state == SLOT_PROCESSING && slot.command != SLOT_ORDER_RELEASE;
        slot.release();
        if (generating) {
            send_error(slot.id_task, slot.id_multi, "generation stopped: the system prompt was changed",
                       ERROR_UNAVAILABLE);
        }
    }
    // The prompt is not decoded here; the flag stays up until system_prompt_update has finished.
    system_need_update = true;
    return true;
}

void server_context::kv_cache_clear() {
    LOG_VERBOSE("clearing KV cache", {});
    vemba_kv_cache_clear(ctx);
    // The slots' records of their cached tokens go with the cache: a prefix kept in the record
    // but gone from the cache would be reused as if it were still there.
    for (server_slot & slot : slots) {
        slot.cache_tokens.clear();
    }
    clean_kv_cache = false;
}

void server_context::system_prompt_update() {
    LOG_VERBOSE("system prompt update", { { "system_prompt", log_quote(system_prompt) } });

    // Slot sequences begin with the old system prompt, so none of their cached tokens can be kept.
    kv_cache_clear();
    system_tokens.clear();

    // An empty prompt leaves system_tokens empty, and slots then start at position 0.
    if (!system_prompt.empty()) {
        system_tokens = vemba_tokenize(ctx, system_prompt, true);

        const int32_t n_batch = (int32_t) vemba_n_batch(ctx);
        const int32_t n_tokens = (int32_t) system_tokens.size();
        // Decodes in pieces of at most n_batch tokens while the positions run on: 1200 tokens with
        // a batch of 512 go as 512, 512 and 176. No logits are requested, as nothing is sampled
        // from the system prompt.
        for (int32_t i = 0; i < n_tokens; i += n_batch) {
            vemba_batch_clear(batch);
            const int32_t n = std::min(n_batch, n_tokens - i);
            for (int32_t j = 0; j < n; j++) {
                vemba_batch_add(batch, system_tokens[i + j], i + j, { 0 }, false);
            }
            if (vemba_decode(ctx, batch) != 0) {
                LOG_ERROR("vemba_decode() failed", {});
                // Leaves before the flag is lowered, so the update still counts as pending.
                return;
            }
        }

        // Slot i - 1 uses sequence i, hence the range from 1 to n_parallel inclusive.
        for (int32_t i = 1; i <= params.n_parallel; ++i) {
            vemba_kv_cache_seq_cp(ctx, 0, i, -1, -1);
        }
    }

    system_need_update = false;
}

json server_context::get_formated_generation(const server_slot & slot) const {
    const vemba_token eos = model ? vemba_token_eos(model) : -1;
    const auto eos_bias = slot.sparams.logit_bias.find(eos);
    // There is no stored ignore_eos setting to read here: it is derived from a bias of minus
    // infinity on the end token. A bias of -100 or plus infinity does not count.
    const bool ignore_eos = eos_bias != slot.sparams.logit_bias.end() && std::isinf(eos_bias->second) &&
                            eos_bias->second < 0.0f;

    json logit_bias = json::array();
    for (const auto & entry : slot.sparams.logit_bias) {
        logit_bias.push_back({ entry.first, entry.second });
    }

    std::vector<std::string> samplers;
    samplers.reserve(slot.sparams.samplers.size());
    for (const vemba_sampler_type type : slot.sparams.samplers) {
        samplers.push_back(sampler_type_to_name_string(type));
    }

    // Filled key by key into room made first: the lists a request brings (stop words, biases,
    // penalty tokens) are moved in, never copied (a growing ordered object copies its values).
    json out = json::object();
    out.get_ref<json::object_t &>().reserve(32);
    out["n_ctx"]                     = slot.n_ctx;
    out["n_predict"]                 = slot.n_predict;
    out["model"]                     = params.model_alias;
    out["seed"]                      = slot.sparams.seed;
    out["temperature"]               = slot.sparams.temp;
    out["dynatemp_range"]            = slot.sparams.dynatemp_range;
    out["dynatemp_exponent"]         = slot.sparams.dynatemp_exponent;
    out["top_k"]                     = slot.sparams.top_k;
    out["top_p"]                     = slot.sparams.top_p;
    out["min_p"]                     = slot.sparams.min_p;
    out["tfs_z"]                     = slot.sparams.tfs_z;
    out["typical_p"]                 = slot.sparams.typical_p;
    out["repeat_last_n"]             = slot.sparams.repeat_last_n;
    out["repeat_penalty"]            = slot.sparams.repeat_penalty;
    out["presence_penalty"]          = slot.sparams.presence_penalty;
    out["frequency_penalty"]         = slot.sparams.frequency_penalty;
    out["penalty_prompt_tokens"]     = slot.sparams.penalty_prompt_tokens;
    out["use_penalty_prompt_tokens"] = slot.sparams.use_penalty_prompt_tokens;
    out["mirostat"]                  = slot.sparams.mirostat;
    out["mirostat_tau"]              = slot.sparams.mirostat_tau;
    out["mirostat_eta"]              = slot.sparams.mirostat_eta;
    out["penalize_nl"]               = slot.sparams.penalize_nl;
    out["stop"]                      = slot.params.antiprompt.to_json();
    out["n_keep"]                    = slot.params.n_keep;
    out["n_discard"]                 = slot.params.n_discard;
    out["ignore_eos"]                = ignore_eos;
    out["stream"]                    = slot.params.stream;
    out["logit_bias"]                = std::move(logit_bias);
    out["n_probs"]                   = slot.sparams.n_probs;
    out["min_keep"]                  = slot.sparams.min_keep;
    out["grammar"]                   = slot.sparams.grammar;
    out["samplers"]                  = std::move(samplers);
    return out;
}

json server_context::model_meta() const {
    return json{
        { "vocab_type",  (uint32_t) vemba_vocab_type(model) },
        { "n_vocab",     vemba_n_vocab(model) },
        { "n_ctx_train", vemba_n_ctx_train(model) },
        { "n_embd",      vemba_n_embd(model) },
        { "n_params",    vemba_model_n_params(model) },
        { "size",        vemba_model_size(model) },
    };
}

void server_context::send_error(int32_t id_task, int32_t id_multi, const std::string & error, error_type type) {
    // Only the log line is shortened; the client receives the whole message.
    LOG_ERROR("task error", { { "id_multi", id_multi }, { "id_task", id_task }, { "error", cut_text(error, ERROR_MESSAGE_LIMIT) } });

    server_task_result res;
    res.id       = id_task;
    res.id_multi = id_multi;
    res.stop     = false;
    res.error    = true;
    res.data     = format_error_response(error, type);
    result_channel.send(std::move(res));
}

// Joins the results of the sub-tasks into one answer under the parent's id. Their data is moved
// out, so multitask.results must not be read for it afterwards.
void server_context::on_finish_multitask(server_task_multi & multitask) {
    server_task_result result;
    result.id       = multitask.id;
    result.id_multi = -1;
    result.stop     = true;
    result.error    = false;

    // Sub-tasks run without streaming, so each delivers exactly one result; the first error, if
    // any, answers the whole request with its status.
    json results = json::array();
    for (server_task_result & sub : multitask.results) {
        // Stops at the first error in list order and drops the results gathered so far: with the
        // second of three failed, the client gets that error alone.
        if (sub.error) {
            result.data  = std::move(sub.data);
            result.stop  = false;
            result.error = true;
            result_channel.send(std::move(result));
            return;
        }
        // Keeps the order of multitask.results, so entry k of the array comes from sub-result k.
        results.push_back(std::move(sub.data));
    }
    result.data = json::object();
    result.data["results"] = std::move(results);
    result_channel.send(std::move(result));
}
