// Monitoring under load: "/health" and "/metrics" latency (p50, p95) while 8 streams generate on
// the real server, against those streams' inter-token time (p95). The figure is the ratio of the
// monitoring p95 to the inter-token p95; the aim is at most 2 (one engine turn, plus the HTTP
// round trip). Bounded: each stream generates a fixed count of tokens, and the run stops after
// 60 s whatever happens.
// Usage: node bench/server_monitoring_bench.mjs SERVER MODEL
import { startServer } from '../tests/server/protocol/server_harness.mjs';

const [, , serverPath, modelPath] = process.argv;
if (serverPath) process.env.VK_SERVER = serverPath;
if (modelPath) process.env.VK_MODEL = modelPath;

const N_STREAMS = 8;
const N_PREDICT = 400;
const ROUNDS = 3;

const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};

const server = await startServer(['-np', String(N_STREAMS), '-c', String(N_STREAMS * 512), '-t', '4', '--metrics']);
const watchdog = setTimeout(() => { console.error('bench: over 60 s, stopping'); server.stop().then(() => process.exit(1)); }, 60000);

async function stream(i, gaps, started) {
  const res = await fetch(`${server.base}/completion`, {
    method: 'POST',
    body: JSON.stringify({ prompt: `And the ${i} sons of`, n_predict: N_PREDICT, ignore_eos: true, stream: true, temperature: 0.8 }),
  });
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffered = '';
  let last = null;
  let first = true;
  while (true) {
    const { done, value } = await reader.read();
    if (done) break;
    const now = performance.now();
    buffered += decoder.decode(value, { stream: true });
    const events = buffered.split('\n\n');
    buffered = events.pop();
    for (const e of events) {
      if (!e.startsWith('data: ')) continue;
      if (first) { first = false; started(); }
      if (last !== null) gaps.push(now - last);
      last = now;
    }
  }
}

async function probe(path, into, running) {
  while (running.on) {
    const t0 = performance.now();
    const r = await fetch(server.base + path);
    await r.text();
    if (running.measure) into.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 5));
  }
}

const gaps = [], health = [], metrics = [];
try {
  for (let round = 0; round < ROUNDS; round++) {
    const running = { on: true, measure: false };
    let n_started = 0;
    const streams = [];
    for (let i = 0; i < N_STREAMS; i++) {
      streams.push(stream(i, gaps, () => { if (++n_started === N_STREAMS) running.measure = true; }));
    }
    const probes = [probe('/health', health, running), probe('/metrics', metrics, running)];
    // Measured while every stream generates: from the last first token to the first end.
    await Promise.race(streams);
    running.measure = false;
    await Promise.all(streams);
    running.on = false;
    await Promise.all(probes);
  }
} finally {
  clearTimeout(watchdog);
  await server.stop();
}

const gapP95 = percentile(gaps, 95);
const monitorP95 = percentile([...health, ...metrics], 95);
const fmt = (v) => v.toFixed(2).padStart(8);
console.log(`streams ${N_STREAMS} x ${N_PREDICT} tokens, ${ROUNDS} rounds`);
console.log(`inter-token  n=${String(gaps.length).padStart(6)}  p50 ${fmt(percentile(gaps, 50))} ms  p95 ${fmt(gapP95)} ms`);
console.log(`/health      n=${String(health.length).padStart(6)}  p50 ${fmt(percentile(health, 50))} ms  p95 ${fmt(percentile(health, 95))} ms`);
console.log(`/metrics     n=${String(metrics.length).padStart(6)}  p50 ${fmt(percentile(metrics, 50))} ms  p95 ${fmt(percentile(metrics, 95))} ms`);
console.log(`monitoring p95 / inter-token p95 = ${(monitorP95 / gapP95).toFixed(2)} (aim: at most 2)`);
