// Ctrl+C and the run log of `main`. The handler only sets flags; the loop and the console look at
// them and, for an interrupt that ends the run, do the end-of-run report on the main thread.
#pragma once

#include "main_run.h"

#include <csignal>
#include <string>
#include <vector>

// True while the program waits for, or is about to ask for, user input.
extern volatile std::sig_atomic_t is_interacting;
// Set by Ctrl+C when it ends the run (outside interactive generation).
extern volatile std::sig_atomic_t interrupt_received;

// SIGINT: during interactive generation asks for input, otherwise marks the run as interrupted.
void sigint_handler(int signo);

// Points the handler at the run (whether it is interactive) and the report at its state.
void interrupt_set_run(main_run * run);
// Installs sigint_handler without SA_RESTART, so that a blocked read returns at Ctrl+C. Until
// interrupt_arm is called, Ctrl+C ends the process at once (status 130) with the terminal
// settings restored; after it, the handler only sets flags.
void install_sigint_handler();
void interrupt_arm();

// Ends an interrupted run: terminal restored, timings, run log, then exit status 130.
[[noreturn]] void finish_interrupted_run();

// The run log in params.logdir (nothing when it is empty): the head, the output and the timings.
void write_logfile(const vemba_context * ctx, const gpt_params & params, const vemba_model * model,
                   const std::vector<vemba_token> & input_tokens, const std::string & output,
                   const std::vector<vemba_token> & output_tokens);
