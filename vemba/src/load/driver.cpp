// The load driver: one loader over the model's files and the fixed sequence of load steps, with
// every failure reported in one place.
#include "load/model_loader.h"
#include "log.h"
#include "load/load_steps.h"
#include "model/model.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Runs one step and gives its errors the step's prefix.
template <typename F> void step(const char * prefix, F && f) {
    try {
        f();
    } catch (const std::exception & e) {
        // Only the message survives; the error leaves as a runtime_error whatever its type was.
        // Exceptions not derived from std::exception pass through without a prefix.
        throw std::runtime_error(std::string(prefix) + e.what());
    }
}

// The default progress report: one dot each time the whole percentage rises.
bool vemba_model_progress_dots(float progress, void * user_data) {
    unsigned * counter = static_cast<unsigned *>(user_data);
    // The fraction is cut off, so 0.005 counts as 0 and prints nothing. A jump from 3 to 10
    // percent prints one dot, not seven.
    const unsigned percentage = (unsigned) (progress * 100);
    if (percentage > *counter) {
        *counter = percentage;
        VEMBA_LOG_INFO(".");
        if (percentage >= 100) {
            VEMBA_LOG_INFO("\n");
        }
    }
    // True lets the load go on, so the default report never cancels it.
    return true;
}

} // namespace

// Returns 0 on success, -1 after an error it has logged, and -2 when the tensor step reports a
// cancelled load.
int vemba_model_load(const std::string & path, vemba_model & model, vemba_model_params & params) {
    try {
        // The loader lives only inside this block: it is gone before a failure is logged.
        vemba_model_loader ml(path, params.use_mmap, params.check_tensors, params.kv_overrides);
        // Set before the first step, since the steps are given the model but not params.
        model.hparams.vocab_only = params.vocab_only;

        step("error loading model architecture: ", [&] { llm_load_arch(ml, model); });
        step("error loading model hyperparameters: ", [&] {
            llm_load_hparams(ml, model);
            if (!params.vocab_only) {
                llm_check_hparams(ml, model);
            }
        });
        step("error loading model vocabulary: ", [&] { llm_load_vocab(ml, model); });

        llm_load_print_meta(ml, model);

        // A model without a vocabulary has no token list to compare with. The check follows the
        // metadata print, so a mismatch is reported after the model's details are in the log.
        if (model.vocab.type != VEMBA_VOCAB_TYPE_NONE && model.hparams.n_vocab != model.vocab.id_to_token.size()) {
            throw std::runtime_error("vocab size mismatch");
        }
        if (params.vocab_only) {
            VEMBA_LOG_INFO("%s: vocab only - skipping tensors\n", "vemba_model_load");
            return 0;
        }
        if (!llm_load_tensors(ml, model, params.n_gpu_layers, params.split_mode, params.main_gpu,
                              params.tensor_split, params.use_mlock, params.progress_callback,
                              params.progress_callback_user_data)) {
            return -2;
        }
    } catch (const std::exception & e) {
        VEMBA_LOG_ERROR("%s: error loading model: %s\n", "vemba_model_load", e.what());
        return -1;
    }
    return 0;
}

// The caller owns the model returned; null means failure or cancellation, and the partly loaded
// model is then freed by the unique_ptr.
vemba_model * vemba_load_model_from_file(const char * path_model, vemba_model_params params) {
    tezo_time_init();

    std::unique_ptr<vemba_model> model(new vemba_model);

    // The default report's counter lives in this frame, which is enough because the load finishes
    // before the function returns. params is a copy, so the caller's own is unchanged.
    unsigned cur_percentage = 0;
    if (params.progress_callback == nullptr) {
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback           = vemba_model_progress_dots;
    }

    if (params.rpc_servers != nullptr) {
        std::string servers = params.rpc_servers;
        size_t pos;
        // Each pass takes the text before the first comma: "a,b" stores a here and leaves b for
        // the push after the loop, which also covers a list without commas.
        while ((pos = servers.find(',')) != std::string::npos) {
            model->rpc_servers.push_back(servers.substr(0, pos));
            servers.erase(0, pos + 1);
        }
        model->rpc_servers.push_back(servers);
    }

    const int status = vemba_model_load(path_model, *model, params);
    if (status < 0) {
        if (status == -2) {
            VEMBA_LOG_INFO("%s: cancelled model load\n", "vemba_load_model_from_file");
        } else {
            VEMBA_LOG_ERROR("%s: failed to load model\n", "vemba_load_model_from_file");
        }
        return nullptr;
    }
    return model.release();
}
