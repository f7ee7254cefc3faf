// Stacks for the executor's worker threads, reused from one computation to the next.
#pragma once

#include <pthread.h>

namespace tezo::cpu {

// Starts fn(arg) on a new thread whose stack comes from the process-wide pool (the default
// stack size, with a guard page below it); when the pool cannot supply one, the thread gets
// the default attributes. Returns pthread_create's result. Any thread may call.
int start_thread(pthread_t * thread, void * (*fn)(void *), void * arg);

// Joins a thread started by start_thread and gives its stack back to the pool. Returns
// pthread_join's result; the stack is kept out of the pool when the join fails.
int join_thread(pthread_t thread);

} // namespace tezo::cpu
