// The process-wide pool of worker threads that computations run on. Starting and joining
// threads for every graph costs more than a small graph takes, so workers outlive a call: after
// a job they wait for the next one (spinning briefly, then asleep, holding no core).
#pragma once

namespace tezo::cpu {

using team_job = void (*)(void * arg, int index);

// Runs job(arg, i) for every i in 0 .. n-1, i = 0 on the calling thread and the others on
// workers of the pool, started when the pool has too few idle ones. Returns once every call has
// returned; no worker touches arg afterwards. Returns 0, or the error of a thread that could not
// be started, in which case job has not been called at all. Any thread may call, also while
// other calls run: each call has workers of its own.
int run_team(int n, team_job job, void * arg);

// The same for jobs whose index 0 can do all of the work alone (the others only help): a member
// that has not begun its call when index 0 returns never makes it, so a worker that the machine
// has not yet scheduled (another program holds its core) does not hold up the caller. Returns
// once every call begun has returned; no worker touches arg afterwards.
int run_team_helping(int n, team_job job, void * arg);

} // namespace tezo::cpu
