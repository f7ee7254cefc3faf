// The state of one run of `main`, handed from the start-up to the generation loop. Everything in
// it belongs to the run and lives until the process ends.
#pragma once

#include "common.h"

#include <sstream>
#include <string>
#include <vector>

struct main_run {
    gpt_params params;

    vemba_model *   model        = nullptr;
    vemba_context * ctx          = nullptr;
    vemba_context * ctx_guidance = nullptr;  // only with a guidance scale above 1

    int32_t n_ctx       = 0;
    int32_t n_ctx_train = 0;
    bool    add_bos     = false;

    std::string              path_session;    // cleared by a context shift: nothing is saved after it
    std::vector<vemba_token> session_tokens;
    size_t                   n_matching_session_tokens = 0;

    std::vector<vemba_token> embd_inp;        // the prompt, then the user's input
    std::vector<vemba_token> guidance_inp;
    int32_t original_prompt_len = 0;
    int32_t guidance_offset     = 0;

    // The token sequences of the instruction and chatml modes.
    std::vector<vemba_token> inp_pfx, inp_sfx, cml_pfx, cml_sfx;

    // What the run log records.
    std::vector<vemba_token> input_tokens;
    std::vector<vemba_token> output_tokens;
    std::ostringstream       output_ss;
};

// The start-up: returns -1 when the loop is to run, otherwise the process's exit status.
int main_start(main_run & run, int argc, char ** argv);

// The generation loop and the end of the run; returns the exit status.
int main_generate(main_run & run);
