/*
 * Builds the results that slots send back, from streamed pieces to final answers and embeddings,
 * and puts them on result_channel. Each carries the task's id and id_multi so that it can be
 * matched to its request, and stop tells a last result from a partial one. When probabilities are
 * asked for, the text being sent is tokenized again to find how many stored entries belong to it,
 * and n_sent_token_probs remembers how far streaming has got.
 */
#include "engine/server_context.h"

#include <cstdio>

std::string tokens_to_output_formatted_string(const vemba_context * ctx, vemba_token token) {
    // -1 stands for no token and gives empty text.
    if (token == -1) {
        return "";
    }
    std::string out = vemba_token_to_piece(ctx, token, true);
    // A lone byte that is no character of its own is shown by its value.
    if (out.size() == 1 && ((unsigned char) out[0] & 0x80) == 0x80) {
        char buf[16];
        snprintf(buf, sizeof(buf), "byte: \\x%02x", (unsigned) (unsigned char) out[0]);
        out = buf;
    }
    return out;
}

json probs_vector_to_json(const vemba_context * ctx, const std::vector<completion_token_output> & probs) {
    json out = json::array();
    for (const completion_token_output & p : probs) {
        json probs_for_token = json::array();
        for (const completion_token_output::token_prob & candidate : p.probs) {
            probs_for_token.push_back(json{
                { "tok_str", tokens_to_output_formatted_string(ctx, candidate.tok) },
                { "prob",    candidate.prob },
            });
        }
        out.push_back(json{
            { "content", tokens_to_output_formatted_string(ctx, p.tok) },
            { "probs",   probs_for_token },
        });
    }
    return out;
}

namespace {

// How many tokens a released text has, for the probabilities sent with it. Text the vocabulary
// cannot express counts as none rather than failing the stream.
size_t n_tokens_of(const vemba_context * ctx, const std::string & text) {
    try {
        return vemba_tokenize(ctx, text, false).size();
    } catch (const std::exception &) {
        return 0;
    }
}

} // namespace

// Joins the raw pieces of the half-open range [begin, end); an empty range gives an empty string.
std::string tokens_to_str(const vemba_context * ctx, const vemba_token * begin, const vemba_token * end) {
    std::string out;
    for (; begin != end; ++begin) {
        out += vemba_token_to_piece(ctx, *begin, true);
    }
    return out;
}

void server_context::send_partial_response(server_slot & slot, completion_token_output output) {
    server_task_result res;
    res.id       = slot.id_task;
    res.id_multi = slot.id_multi;
    res.error    = false;
    res.stop     = false;
    res.data     = json{
        { "content",    output.text_to_send },
        { "stop",       false },
        { "id_slot",    slot.id },
        { "multimodal", false },
    };

    if (slot.sparams.n_probs > 0) {
        // Both ends are held to the number of stored entries, as tokenizing the text again can
        // give another count than generation did. With 5 sent, 6 stored and a text of 2 tokens,
        // the range is 5 to min(7, 6), one entry.
        const size_t g = slot.generated_token_probs.size();
        const size_t probs_pos      = std::min(slot.n_sent_token_probs, g);
        const size_t probs_stop_pos = std::min(slot.n_sent_token_probs + n_tokens_of(ctx, output.text_to_send), g);
        std::vector<completion_token_output> probs_output;
        if (probs_pos < probs_stop_pos) {
            probs_output.assign(slot.generated_token_probs.begin() + (ptrdiff_t) probs_pos,
                                slot.generated_token_probs.begin() + (ptrdiff_t) probs_stop_pos);
        }
        // Moves on even when the range is empty, so the next piece starts where this one stopped
        // and no entry is sent twice.
        slot.n_sent_token_probs = probs_stop_pos;
        res.data["completion_probabilities"] = probs_vector_to_json(ctx, probs_output);
    }

    if (slot.oaicompat) {
        res.data["oaicompat_token_ctr"] = slot.n_decoded;
        res.data["model"]               = slot.oaicompat_model;
    }

    result_channel.send(std::move(res));
}

void server_context::send_final_response(const server_slot & slot) {
    server_task_result res;
    res.id       = slot.id_task;
    res.id_multi = slot.id_multi;
    res.error    = false;
    res.stop     = true;
    // Filled key by key into room made first, so that the settings (with a request's lists) are
    // moved in and never copied: a growing ordered object copies its values.
    json & data = res.data;
    data = json::object();
    data.get_ref<json::object_t &>().reserve(20);
    // A streaming client has already had the text in pieces, so its final content is empty.
    data["content"]             = !slot.params.stream ? slot.generated_text : "";
    data["id_slot"]             = slot.id;
    data["stop"]                = true;
    data["model"]               = params.model_alias;
    data["tokens_predicted"]    = slot.n_decoded;
    data["tokens_evaluated"]    = slot.n_prompt_tokens;
    data["generation_settings"] = get_formated_generation(slot);
    data["prompt"]              = slot.prompt;
    data["truncated"]           = slot.truncated;
    data["stopped_eos"]         = slot.stopped_eos;
    data["stopped_word"]        = slot.stopped_word;
    data["stopped_limit"]       = slot.stopped_limit;
    data["stopping_word"]       = slot.stopping_word;
    data["tokens_cached"]       = slot.n_past;
    data["timings"]             = slot.get_formated_timings();

    if (slot.sparams.n_probs > 0) {
        std::vector<completion_token_output> probs;
        // Without streaming, the entries of the stop word are cut from the end: 10 entries and a
        // stop word of 2 tokens leave the first 8. The min keeps the cut from passing the
        // beginning when the stop word counts more tokens than are stored.
        if (!slot.params.stream && slot.stopped_word) {
            const size_t cut = std::min(n_tokens_of(ctx, slot.stopping_word), slot.generated_token_probs.size());
            probs.assign(slot.generated_token_probs.begin(), slot.generated_token_probs.end() - (ptrdiff_t) cut);
        } else {
            probs = slot.generated_token_probs;
        }
        res.data["completion_probabilities"] = probs_vector_to_json(ctx, probs);
    }

    if (slot.oaicompat) {
        res.data["oaicompat_token_ctr"] = slot.n_decoded;
        // Replaces the alias set above with the model name held for this request.
        res.data["model"]               = slot.oaicompat_model;
    }

    result_channel.send(std::move(res));
}

void server_context::send_embedding(const server_slot & slot, const vemba_batch & view) {
    server_task_result res;
    res.id       = slot.id_task;
    res.id_multi = slot.id_multi;
    res.error    = false;
    res.stop     = true;

    const int n_embd = vemba_n_embd(model);
    std::vector<float> embd_res(n_embd, 0.0f);

    for (int i = 0; i < view.n_tokens; ++i) {
        // The view can hold tokens of several slots; only those flagged for output and in this
        // slot's sequence count. If more than one matches, the last one's vector is the one sent.
        if (!view.logits[i] || view.seq_id[i][0] != slot.id + 1) {
            continue;
        }
        // Asks for the embedding of the whole sequence first and falls back to that of the single
        // token when there is none.
        const float * embd = vemba_get_embeddings_seq(ctx, view.seq_id[i][0]);
        if (embd == nullptr) {
            embd = vemba_get_embeddings_ith(ctx, i);
        }
        if (embd == nullptr) {
            LOG_ERROR("failed to get embeddings", { { "token", view.token[i] }, { "seq_id", view.seq_id[i][0] } });
            // The client still gets a vector of the model's width, all zeros, instead of an error.
            res.data = json{ { "embedding", std::vector<float>(n_embd, 0.0f) } };
            continue;
        }
        // Writes the normalized copy into embd_res and leaves the context's own buffer as it is.
        vemba_embd_normalize(embd, embd_res.data(), n_embd);
        res.data = json{ { "embedding", embd_res } };
    }

    result_channel.send(std::move(res));
}
