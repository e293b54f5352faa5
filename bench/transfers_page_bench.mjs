// The Send files tab's Transfers list under load, in a real WebKitGTK page with the page tests'
// stand-in bridge: 200 rows, of which 5 are running (3 account transfers read by the 3 s poll,
// 2 live LAN rows fed 20 progress events a second each), with every periodic poll of the window
// ticking in real time. Measured against the same page with the same polls and nothing
// changing, and the main thread's floor on this machine (the same probes on the picker page,
// which does nothing while no key is pressed): the longest stretch the main thread was busy
// (from a 4 ms heartbeat) and how many passed 16 ms, the frame intervals, the bridge's calls and
// bytes a second, the list's rebuilds and how often each running row was repainted. Goals: no
// busy stretch (so no frame) over 16 ms, each running row repainted at most once a second.
//
//   node bench/transfers_page_bench.mjs [seconds per phase]     (default 8)
//
// TVR_COMMAND_NAMES names the router's command list (the bench build writes it).
import { Page, missingTools } from '../desktop/ui/tests/webkit_page.js';

const SECONDS = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 8;
const NOW = Date.now();
const ROWS = 198;
const RUNNING_IDS = ['run0', 'run1', 'run2'];
const LIVE_IDS = ['lan0', 'lan1'];

const missing = missingTools();
if (missing) {
  console.log(`transfers_page: skipped (missing: ${missing})`);
  process.exit(0);
}

const page = await Page.start({ width: 460, height: 760 });
try {
  // WebDriver's script timeout is 30 s by default; a phase must fit in it.
  await page.request('POST', `/session/${page.session}/timeouts`, { script: (SECONDS + 20) * 1000 });
  await page.openPicker();
  const floor = await page.run(async (ms) => {
    const beats = [];
    let last = performance.now();
    let beating = true;
    const beat = () => {
      const now = performance.now();
      beats.push(now - last);
      last = now;
      if (beating) setTimeout(beat, 4);
    };
    setTimeout(beat, 4);
    const frames = [];
    let lastFrame = null;
    let framing = true;
    const frame = (t) => {
      if (lastFrame !== null) frames.push(t - lastFrame);
      lastFrame = t;
      if (framing) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    await new Promise((r) => setTimeout(r, ms));
    beating = false;
    framing = false;
    const sorted = (v) => v.slice().sort((a, b) => a - b);
    const pct = (v, p) => (v.length ? sorted(v)[Math.min(v.length - 1, Math.ceil((p / 100) * v.length) - 1)] : 0);
    return {
      longestTaskMs: Math.max(0, ...beats) - 4,
      busyP99Ms: Math.max(0, pct(beats, 99) - 4),
      over16: beats.filter((g) => g - 4 > 16).length,
      frameP50Ms: pct(frames, 50),
      frameP99Ms: pct(frames, 99),
      frameMaxMs: Math.max(0, ...frames),
    };
  }, SECONDS * 1000);
  await page.open();
  await page.run(
    async (now, rows, runningIds, liveIds) => {
      const b = window.__backend;
      b.status = { running: true, app_version: '0.21.40', device_id: 'me', sync_mode: 'lan_only', sync_ok: true, last_sync_ms: now, save_dir: '/home/u/Downloads' };
      b.answers.account_status = { value: { linked: true, email: 'me@example.org' } };
      b.answers.filesend_get_privacy = { value: { mode: 'relay_default', perContact: {} } };
      const total = 4 * 1024 * 1024 * 1024;
      const statuses = ['complete', 'declined', 'canceled', 'error', 'expired', 'queued', 'interrupted'];
      // The account's transfers as the service answers them: the running ones advance with
      // the clock while `window.__benchRunning` is set.
      window.__benchT0 = performance.now();
      window.__benchRunning = false;
      const list = () => {
        const elapsed = window.__benchRunning ? performance.now() - window.__benchT0 : 0;
        const out = [];
        for (let i = 0; i < rows; i += 1) {
          const running = i < runningIds.length;
          const status = running ? 'sending' : statuses[i % statuses.length];
          out.push({
            transferId: running ? runningIds[i] : `t${i}`,
            direction: i % 2 ? 'receive' : 'send',
            peerEmail: `contact${i % 17}@example.org`,
            filename: `Quarterly report ${i}.pdf`,
            status,
            error: status === 'error' ? 'recipient declined' : null,
            updatedAt: now - i * 60000,
            bytes: 0,
            transport: 'relay',
            path: status === 'complete' && i % 2 ? `/home/u/Downloads/Quarterly report ${i}.pdf` : null,
            progressSent: running ? Math.min(total, Math.floor(elapsed * 2e5 * (i + 1))) : 0,
            progressTotal: running ? total : 0,
          });
        }
        return out;
      };
      Object.defineProperty(b.answers, 'transfers_search', { configurable: true, get: () => ({ value: list() }) });
      b.answers.transfers_file_state = { value: {} };
      await TvrFiles.readAccount();
      await TvrFrame.refresh();
      Tvr.gotoTab('files');
      for (const id of liveIds) {
        window.__tolvarine.__emit('lanfile-progress', JSON.stringify({ direction: 'receive', id, kind: 'start', name: `${id}.iso`, fromName: 'Kitchen PC', done: 0, total, message: '' }));
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    },
    NOW,
    ROWS,
    RUNNING_IDS,
    LIVE_IDS,
  );

  const phase = (running) =>
    page.run(
      async (ms, on, liveIds, runningIds) => {
        const b = window.__backend;
        const total = 4 * 1024 * 1024 * 1024;
        const traffic = { calls: 0, bytes: 0, events: 0 };
        const size = (v) => {
          try {
            return JSON.stringify(v === undefined ? null : v).length;
          } catch (_) {
            return 0;
          }
        };
        const native = window.__tolvarine;
        const invoke = native.invoke;
        native.invoke = (cmd, args) => {
          traffic.calls += 1;
          traffic.bytes += cmd.length + size(args);
          return invoke.call(native, cmd, args).then(
            (v) => {
              traffic.bytes += size(v);
              return v;
            },
            (e) => {
              traffic.bytes += size(e);
              throw e;
            },
          );
        };
        const stops = [];
        const loop = (period, fn) => {
          let stopped = false;
          const run = () => {
            if (stopped) return;
            fn();
            setTimeout(run, period);
          };
          setTimeout(run, period);
          stops.push(() => {
            stopped = true;
          });
        };
        // Every periodic poll of the window, in real time.
        for (const period of [1000, 1500, 2000, 3000, 5000, 30000]) loop(period, () => b.tick(period));
        window.__benchRunning = on;
        window.__benchT0 = performance.now();
        if (on) {
          let done = 0;
          loop(50, () => {
            done += 256 * 1024;
            for (const id of liveIds) {
              const payload = JSON.stringify({ direction: 'receive', id, kind: 'progress', name: `${id}.iso`, fromName: 'Kitchen PC', done, total, message: '' });
              traffic.events += 1;
              traffic.bytes += payload.length;
              native.__emit('lanfile-progress', payload);
            }
          });
        }
        // Repaints per row: the records of one delivery are one repaint.
        const list = document.getElementById('transfers-list');
        const repaints = new Map();
        let rebuilds = 0;
        const obs = new MutationObserver((records) => {
          const touched = new Set();
          for (const r of records) {
            if (r.target === list && r.type === 'childList') rebuilds += 1;
            const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
            const li = node && node.closest('li[data-key]');
            if (li) touched.add(li.dataset.key);
          }
          for (const k of touched) repaints.set(k, (repaints.get(k) || 0) + 1);
        });
        obs.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
        // The main thread's busy stretches: a heartbeat every 4 ms sees how late it runs.
        const beats = [];
        let last = performance.now();
        let beating = true;
        const beat = () => {
          const now = performance.now();
          beats.push(now - last);
          last = now;
          if (beating) setTimeout(beat, 4);
        };
        setTimeout(beat, 4);
        const frames = [];
        let lastFrame = null;
        let framing = true;
        const frame = (t) => {
          if (lastFrame !== null) frames.push(t - lastFrame);
          lastFrame = t;
          if (framing) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        await new Promise((r) => setTimeout(r, ms));
        beating = false;
        framing = false;
        for (const stop of stops) stop();
        obs.disconnect();
        native.invoke = invoke;
        window.__benchRunning = false;
        const sorted = (v) => v.slice().sort((a, b2) => a - b2);
        const pct = (v, p) => (v.length ? sorted(v)[Math.min(v.length - 1, Math.ceil((p / 100) * v.length) - 1)] : 0);
        const secs = ms / 1000;
        const keys = [...liveIds.map((id) => `lan:${id}`), ...runningIds.map((id) => `tx:${id}`)];
        return {
          // The heartbeat's own 4 ms is no work of the page.
          longestTaskMs: Math.max(0, ...beats) - 4,
          busyP99Ms: Math.max(0, pct(beats, 99) - 4),
          over16: beats.filter((g) => g - 4 > 16).length,
          frameP50Ms: pct(frames, 50),
          frameP99Ms: pct(frames, 99),
          frameMaxMs: Math.max(0, ...frames),
          frames: frames.length,
          callsPerS: traffic.calls / secs,
          eventsPerS: traffic.events / secs,
          bytesPerS: traffic.bytes / secs,
          rebuilds,
          rowRepaintsPerS: Object.fromEntries(keys.map((k) => [k, (repaints.get(k) || 0) / secs])),
          otherRowsRepainted: [...repaints.keys()].filter((k) => !keys.includes(k)).length,
          rows: list.children.length,
          errors: b.pageErrors.slice(),
        };
      },
      SECONDS * 1000,
      running,
      LIVE_IDS,
      RUNNING_IDS,
    );

  const idle = await phase(false);
  const busy = await phase(true);
  const f = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : String(n));
  console.log(`Transfers list: ${busy.rows} rows, 5 running (3 account transfers polled every 3 s, 2 LAN rows at 20 events/s each), ${SECONDS} s a phase`);
  console.log(`${'measure'.padEnd(30)}${'floor'.padStart(9)}${'idle'.padStart(9)}${'running'.padStart(9)}${'x floor'.padStart(9)}${'x idle'.padStart(8)}`);
  const line = (name, key, d = 1) => {
    const [a, b2, c] = [floor[key], idle[key], busy[key]];
    const ratio = (x, y) => (y > 0 && x !== undefined ? f(x / y, 2) : '-');
    console.log(`${name.padEnd(30)}${(a === undefined ? '-' : f(a, d)).padStart(9)}${f(b2, d).padStart(9)}${f(c, d).padStart(9)}${ratio(c, a).padStart(9)}${ratio(c, b2).padStart(8)}`);
  };
  line('longest busy stretch (ms)', 'longestTaskMs');
  line('busy stretch p99 (ms)', 'busyP99Ms');
  line('busy stretches over 16 ms', 'over16', 0);
  line('frame interval p50 (ms)', 'frameP50Ms');
  line('frame interval p99 (ms)', 'frameP99Ms');
  line('frame interval max (ms)', 'frameMaxMs');
  line('bridge calls/s', 'callsPerS');
  line('bridge events/s', 'eventsPerS');
  line('bridge bytes/s', 'bytesPerS', 0);
  line('list rebuilds', 'rebuilds', 0);
  line('other rows repainted', 'otherRowsRepainted', 0);
  const worst = Math.max(...Object.values(busy.rowRepaintsPerS));
  console.log(`repaints a second of each running row: ${Object.entries(busy.rowRepaintsPerS).map(([k, v]) => `${k} ${f(v, 2)}`).join(', ')}`);
  console.log(`no busy stretch over 16 ms while running (goal): longest ${f(busy.longestTaskMs)} ms, ${busy.over16} over ${busy.over16 === 0 ? 'met' : 'NOT met'} (the floor here: ${floor.over16} over, longest ${f(floor.longestTaskMs)} ms)`);
  console.log(`each running row repainted at most once a second (goal): ${f(worst, 2)}/s ${worst <= 1.0001 ? 'met' : 'NOT met'}`);
  if (idle.errors.length || busy.errors.length) console.log(`page errors: ${[...idle.errors, ...busy.errors].join('; ')}`);
} finally {
  await page.stop();
}
