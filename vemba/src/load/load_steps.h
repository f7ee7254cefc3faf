// The steps of a model load, in the order the driver runs them over one loader. Each reports a
// fault of the file by throwing a std::exception with a message; the driver adds the step's
// prefix and logs it.
#pragma once

#include "vemba.h"

#include <cstdint>
#include <string>

struct vemba_model;
struct vemba_model_loader;

inline constexpr uint32_t VEMBA_MAX_EXPERTS = 60;

// Sets model.arch from the loader; throws "unknown model architecture: '<name>'".
void llm_load_arch(vemba_model_loader & ml, vemba_model & model);

// Copies the scalar metadata as text and reads the hyper-parameters, the size class and the file
// type. A vocabulary-only load stops after n_vocab.
void llm_load_hparams(vemba_model_loader & ml, vemba_model & model);

// Refuses hyper-parameters the model's graph could not be built or computed with: throws
// "invalid model: <key> = <value>: <reason>" for the first such value. The driver calls it after
// llm_load_hparams, before anything is made for the model.
void llm_check_hparams(const vemba_model_loader & ml, const vemba_model & model);

// Fills model.vocab from the tokenizer metadata.
void llm_load_vocab(vemba_model_loader & ml, vemba_model & model);

// Logs the model's format, hyper-parameters, sizes and special tokens at information level.
void llm_load_print_meta(const vemba_model_loader & ml, const vemba_model & model);

// Places, creates and loads every weight tensor. False when the progress callback cancelled.
bool llm_load_tensors(vemba_model_loader & ml, vemba_model & model, int n_gpu_layers,
                      vemba_split_mode split_mode, int main_gpu, const float * tensor_split, bool use_mlock,
                      vemba_progress_callback progress_callback, void * progress_callback_user_data);

// The driver: 0 loaded, -1 failed (logged), -2 cancelled by the progress callback.
int vemba_model_load(const std::string & path, vemba_model & model, vemba_model_params & params);
