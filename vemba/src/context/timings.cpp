// How long loading, sampling, prompt evaluation and generation took: the synchronisation that
// books evaluation time, and the record, log lines and YAML block that report it.
#include "context/context.h"
#include "log.h"
#include "string_format.h"

#include "tezo-backend.h"

#include <algorithm>
#include <cinttypes>
#include <string>

void vemba_synchronize(vemba_context * ctx) {
    if (ctx->sched != nullptr) {
        tezo_backend_sched_synchronize(ctx->sched);
    }
    // Whatever was queued since the last wait counts as one evaluation: a single token as
    // generation, anything more (several one-token decodes included) as prompt processing.
    const int64_t now = tezo_time_us();
    if (ctx->n_queued_tokens == 1) {
        ctx->t_eval_us += now - ctx->t_compute_start_us;
        ctx->n_eval++;
    } else if (ctx->n_queued_tokens > 1) {
        ctx->t_p_eval_us += now - ctx->t_compute_start_us;
        ctx->n_p_eval += (int32_t) ctx->n_queued_tokens;
    }
    // The first evaluation finishes loading: its time counts as load time.
    if (ctx->n_queued_tokens > 0 && !ctx->has_evaluated_once) {
        ctx->t_load_us = now - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    ctx->n_queued_tokens = 0;
    ctx->t_compute_start_us = 0;
}

vemba_timings vemba_get_timings(vemba_context * ctx) {
    vemba_timings t = {};
    t.t_start_ms = 1e-3 * (double) ctx->t_start_us;
    t.t_end_ms = (double) tezo_time_ms();
    t.t_load_ms = 1e-3 * (double) ctx->t_load_us;
    t.t_sample_ms = 1e-3 * (double) ctx->t_sample_us;
    t.t_p_eval_ms = 1e-3 * (double) ctx->t_p_eval_us;
    t.t_eval_ms = 1e-3 * (double) ctx->t_eval_us;
    // Floors that keep the per-token ratios finite; only the prompt count may be zero.
    t.n_sample = std::max(1, ctx->n_sample);
    t.n_p_eval = std::max(0, ctx->n_p_eval);
    t.n_eval = std::max(1, ctx->n_eval);
    return t;
}

namespace {

// The time per item, 0 when there were none.
double ms_per(double ms, int32_t n) {
    return n > 0 ? ms / n : 0.0;
}

// Items per second in a field of eight, "n/a" when no time was spent: a rate over no time has no
// value to print.
std::string per_second(double ms, int32_t n) {
    return ms > 0.0 ? format("%8.2f", 1e3 / ms * n) : format("%8s", "n/a");
}

} // namespace

void vemba_print_timings(vemba_context * ctx) {
    const vemba_timings t = vemba_get_timings(ctx);
    // The total from the microsecond clock the start was taken from: the record's end is in
    // whole milliseconds and may lie just before the start.
    const double total_ms = 1e-3 * (double) std::max<int64_t>(0, tezo_time_us() - ctx->t_start_us);
    const char * const fn = "vemba_print_timings";
    VEMBA_LOG_INFO("\n");
    VEMBA_LOG_INFO("%s:        load time = %10.2f ms\n", fn, t.t_load_ms);
    VEMBA_LOG_INFO("%s:      sample time = %10.2f ms / %5d runs   (%8.2f ms per token, %s tokens per second)\n", fn,
                   t.t_sample_ms, t.n_sample, ms_per(t.t_sample_ms, t.n_sample),
                   per_second(t.t_sample_ms, t.n_sample).c_str());
    VEMBA_LOG_INFO("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %s tokens per second)\n", fn,
                   t.t_p_eval_ms, t.n_p_eval, ms_per(t.t_p_eval_ms, t.n_p_eval),
                   per_second(t.t_p_eval_ms, t.n_p_eval).c_str());
    VEMBA_LOG_INFO("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %s tokens per second)\n", fn,
                   t.t_eval_ms, t.n_eval, ms_per(t.t_eval_ms, t.n_eval), per_second(t.t_eval_ms, t.n_eval).c_str());
    VEMBA_LOG_INFO("%s:       total time = %10.2f ms / %5d tokens\n", fn, total_ms, t.n_p_eval + t.n_eval);
}

void vemba_reset_timings(vemba_context * ctx) {
    ctx->t_start_us = tezo_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

void vemba_dump_timing_info_yaml(FILE * stream, const vemba_context * ctx) {
    fprintf(stream, "\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "# Timings #\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "\n");

    fprintf(stream, "mst_eval: %.2f  # ms / token during generation\n", 1.0e-3 * ctx->t_eval_us / ctx->n_eval);
    fprintf(stream, "mst_p_eval: %.2f  # ms / token during prompt processing\n",
            1.0e-3 * ctx->t_p_eval_us / ctx->n_p_eval);
    fprintf(stream, "mst_sample: %.2f  # ms / token during sampling\n", 1.0e-3 * ctx->t_sample_us / ctx->n_sample);
    fprintf(stream, "n_eval: %d  # number of tokens generated (excluding the first one)\n", ctx->n_eval);
    fprintf(stream, "n_p_eval: %d  # number of tokens processed in batches at the beginning\n", ctx->n_p_eval);
    fprintf(stream, "n_sample: %d  # number of sampled tokens\n", ctx->n_sample);
    fprintf(stream, "t_eval_us: %" PRId64 "  # total microseconds spent generating tokens\n", ctx->t_eval_us);
    fprintf(stream, "t_load_us: %" PRId64 "  # total microseconds spent loading the model\n", ctx->t_load_us);
    fprintf(stream, "t_p_eval_us: %" PRId64 "  # total microseconds spent prompt processing\n", ctx->t_p_eval_us);
    fprintf(stream, "t_sample_us: %" PRId64 "  # total microseconds spent sampling\n", ctx->t_sample_us);
    fprintf(stream, "ts_eval: %.2f  # tokens / second during generation\n", 1.0e6 * ctx->n_eval / ctx->t_eval_us);
    fprintf(stream, "ts_p_eval: %.2f  # tokens / second during prompt processing\n",
            1.0e6 * ctx->n_p_eval / ctx->t_p_eval_us);
    fprintf(stream, "ts_sample: %.2f  # tokens / second during sampling\n", 1.0e6 * ctx->n_sample / ctx->t_sample_us);
}
