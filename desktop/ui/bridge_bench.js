// Page side of the bridge round-trip benchmark. It issues N calls at each level of calls in
// flight (1 to 64) through the native bridge's `invoke`, and the same through two floors: a
// `postMessage` echo to this window (the page's own event loop, no native hop) and, when a
// handler is named, a native no-op echo: a message to that handler, answered at once by the
// native side calling `window.__tvrEchoBack(id)` the way it answers `invoke`. It reports
// p50/p99 latency, a mean from the throughput and calls per second per level; at each level the
// three take turns in `rounds` slices of the N calls.
//
// Started either by the native side calling `tvrBench.run(options)` (a promise of the result)
// or by loading the page with options in its query: ?n=2000&rounds=8&levels=1,8,64&cmd=take_pending_tab
// &args={}&echo=<handler>&report=<handler>&autorun=1. The result is also left in
// `window.__tvrBenchResult`, printed on the page, posted to the `report` handler when one is
// named, and the title becomes "bench done" (or "bench failed").

const DEFAULTS = { n: 2000, warmup: 100, rounds: 8, levels: [1, 2, 4, 8, 16, 32, 64], cmd: 'take_pending_tab', args: {} };

// Nearest rank on sorted samples: the smallest sample at or above p percent of them.
function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const rank = Math.ceil((p / 100) * sorted.length);
  return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1];
}

// Issues `total` calls of `issue(i)`, never more than `inflight` unanswered at once and never
// fewer while calls remain. A rejected call counts as answered, and as an error.
async function runPool(total, inflight, issue, now) {
  const latencies = new Array(total);
  let next = 0;
  let errors = 0;
  const started = now();
  async function lane() {
    while (next < total) {
      const i = next;
      next += 1;
      const t = now();
      try {
        await issue(i);
      } catch (_) {
        errors += 1;
      }
      latencies[i] = now() - t;
    }
  }
  const lanes = [];
  for (let k = 0; k < Math.min(inflight, total); k += 1) lanes.push(lane());
  await Promise.all(lanes);
  return { latencies, elapsedMs: now() - started, errors };
}

// mean_ms comes from the throughput (calls in flight over calls per second), so it stays exact
// when the engine's clock is too coarse for single calls.
function summarize(run, inflight) {
  const sorted = run.latencies.slice().sort((a, b) => a - b);
  const round = (x) => Math.round(x * 1000) / 1000;
  const width = Math.min(inflight || 1, sorted.length);
  return {
    calls: sorted.length,
    errors: run.errors,
    p50_ms: round(percentile(sorted, 50)),
    p99_ms: round(percentile(sorted, 99)),
    mean_ms: sorted.length > 0 ? round((run.elapsedMs * width) / sorted.length) : null,
    calls_per_s: run.elapsedMs > 0 ? Math.round((sorted.length * 1000) / run.elapsedMs) : null,
  };
}

function parseOptions(search) {
  const q = new URLSearchParams(search || '');
  const o = { ...DEFAULTS };
  const int = (v, dflt) => (/^\d+$/.test(v || '') ? Number(v) : dflt);
  o.n = int(q.get('n'), o.n);
  o.warmup = int(q.get('warmup'), o.warmup);
  o.rounds = int(q.get('rounds'), o.rounds);
  if (q.get('levels')) {
    const levels = q.get('levels').split(',').map((x) => int(x.trim(), 0)).filter((x) => x >= 1 && x <= 64);
    if (levels.length) o.levels = levels;
  }
  if (q.get('cmd')) o.cmd = q.get('cmd');
  if (q.get('args')) o.args = JSON.parse(q.get('args'));
  if (q.get('echo')) o.echo = q.get('echo');
  if (q.get('report')) o.report = q.get('report');
  o.autorun = q.get('autorun') === '1';
  return o;
}

// ---- In the page ----------------------------------------------------------------------

function windowEcho(win) {
  const pending = new Map();
  let seq = 0;
  win.addEventListener('message', (ev) => {
    if (ev.source !== win || !ev.data || typeof ev.data.tvrEcho !== 'number') return;
    const done = pending.get(ev.data.tvrEcho);
    pending.delete(ev.data.tvrEcho);
    if (done) done();
  });
  // To this same window, so any origin will do; a custom scheme's origin is not always one
  // that postMessage accepts as a target.
  return () =>
    new Promise((resolve) => {
      seq += 1;
      pending.set(seq, resolve);
      win.postMessage({ tvrEcho: seq }, '*');
    });
}

// The native no-op echo: the same message out and the same answering call back as `invoke`,
// with nothing in between (no router, no worker), so it is the transport's own floor.
function nativeEcho(win, handler) {
  const pending = new Map();
  let seq = 0;
  win.__tvrEchoBack = (id) => {
    const done = pending.get(id);
    pending.delete(id);
    if (done) done();
  };
  return () =>
    new Promise((resolve) => {
      seq += 1;
      pending.set(seq, resolve);
      handler.postMessage(seq);
    });
}

function nativeHandler(win, name) {
  const handlers = win.webkit && win.webkit.messageHandlers;
  return name && handlers && handlers[name] ? handlers[name] : null;
}

function clockStep(now) {
  let step = Infinity;
  let last = now();
  for (let i = 0; i < 200000 && step === Infinity; i += 1) {
    const t = now();
    if (t > last) step = t - last;
    last = t;
  }
  return Number.isFinite(step) ? Math.round(step * 1e6) / 1e6 : null;
}

async function run(options) {
  const win = globalThis;
  const o = { ...DEFAULTS, ...(options || {}) };
  const bridge = win.__tolvarine;
  if (!bridge || typeof bridge.invoke !== 'function') throw new Error('the native bridge is not installed');
  const now = () => win.performance.now();
  const targets = { invoke: () => bridge.invoke(o.cmd, o.args), post_echo: windowEcho(win) };
  const echo = nativeHandler(win, o.echo);
  if (echo) targets.native_echo = nativeEcho(win, echo);

  // The engine coarsens its clock; percentiles below this step read as 0 or one step.
  const result = { cmd: o.cmd, n: o.n, timer_resolution_ms: clockStep(now), levels: [] };
  // Warm every path (JIT, first-call set-up on both sides) before anything is measured.
  for (const issue of Object.values(targets)) await runPool(o.warmup, 8, issue, now);
  // At each level the targets take turns in slices, so that a machine whose load drifts during
  // the run weighs on all of them alike rather than on whichever ran at the time.
  const rounds = Math.max(1, Math.min(o.rounds, o.n));
  for (const inflight of o.levels) {
    const row = { inflight };
    const runs = {};
    for (let r = 0; r < rounds; r += 1) {
      const calls = Math.floor(o.n / rounds) + (r < o.n % rounds ? 1 : 0);
      for (const [name, issue] of Object.entries(targets)) {
        const part = await runPool(calls, inflight, issue, now);
        const all = runs[name] || (runs[name] = { latencies: [], elapsedMs: 0, errors: 0 });
        all.latencies.push(...part.latencies);
        all.elapsedMs += part.elapsedMs;
        all.errors += part.errors;
      }
    }
    for (const [name, all] of Object.entries(runs)) row[name] = summarize(all, inflight);
    result.levels.push(row);
  }
  return result;
}

function finish(win, result, reportTo) {
  win.__tvrBenchResult = result;
  const text = JSON.stringify(result, null, 2);
  const out = win.document.getElementById('bench-out');
  if (out) out.textContent = text;
  const handler = nativeHandler(win, reportTo);
  if (handler) handler.postMessage(JSON.stringify(result));
  win.document.title = result && result.error ? 'bench failed' : 'bench done';
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  // The handle the native side starts a run through.
  window.tvrBench = { DEFAULTS, percentile, runPool, summarize, parseOptions, run };
  const o = parseOptions(window.location.search);
  if (o.autorun) {
    // Let the native side finish installing the bridge before the first call.
    window.addEventListener('load', () => {
      run(o).then(
        (r) => finish(window, r, o.report),
        (e) => finish(window, { error: String(e && e.message ? e.message : e) }, o.report),
      );
    });
  }
}

export { DEFAULTS, percentile, runPool, summarize, parseOptions, run };
