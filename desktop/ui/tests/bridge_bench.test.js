// The benchmark page's bookkeeping: a wrong in-flight count or percentile would make every
// number it reports meaningless.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import * as B from '../bridge_bench.js';

describe('bridge benchmark', () => {
  it('takes nearest-rank percentiles', () => {
    const sorted = Array.from({ length: 100 }, (_, i) => i + 1);
    assert.equal(B.percentile(sorted, 50), 50);
    assert.equal(B.percentile(sorted, 99), 99);
    assert.equal(B.percentile([7], 99), 7);
    assert.equal(B.percentile([1, 2, 3], 50), 2);
    assert.ok(Number.isNaN(B.percentile([], 50)));
  });

  it('keeps exactly the asked number of calls in flight until the last ones', async () => {
    for (const inflight of [1, 3, 64]) {
      let open = 0;
      let peak = 0;
      const widths = [];
      const issue = (i) =>
        new Promise((resolve, reject) => {
          open += 1;
          peak = Math.max(peak, open);
          widths.push(open);
          setImmediate(() => {
            open -= 1;
            if (i % 10 === 9) reject(new Error('refused'));
            else resolve();
          });
        });
      let clock = 0;
      const run = await B.runPool(50, inflight, issue, () => (clock += 1));
      const full = Math.min(inflight, 50);
      assert.equal(peak, full, `peak with ${inflight} in flight`);
      // Every call issued while calls remain finds the pool full once the first wave is out.
      assert.ok(widths.slice(full, 50 - full).every((w) => w === full), `pool kept full at ${inflight}`);
      assert.equal(run.errors, 5);
      assert.equal(run.latencies.filter((x) => typeof x === 'number').length, 50);
      const s = B.summarize(run, inflight);
      assert.equal(s.calls, 50);
      assert.ok(s.p99_ms >= s.p50_ms);
    }
  });

  it('derives the mean latency from the throughput', () => {
    // 4 in flight, 100 calls in 50 ms: 2,000 calls/s, each call took 2 ms on average.
    const s = B.summarize({ latencies: new Array(100).fill(1), elapsedMs: 50, errors: 0 }, 4);
    assert.deepEqual([s.calls_per_s, s.mean_ms], [2000, 2]);
    assert.equal(B.summarize({ latencies: [3], elapsedMs: 3, errors: 0 }, 64).mean_ms, 3, 'never more lanes than calls');
  });

  it('reads its options from the query and ignores bad levels', () => {
    const o = B.parseOptions('?n=500&levels=1,8,x,0,65,64&cmd=get_status&args={"a":1}&echo=e&report=r&autorun=1');
    assert.deepEqual(
      { n: o.n, levels: o.levels, cmd: o.cmd, args: o.args, echo: o.echo, report: o.report, autorun: o.autorun },
      { n: 500, levels: [1, 8, 64], cmd: 'get_status', args: { a: 1 }, echo: 'e', report: 'r', autorun: true },
    );
    const d = B.parseOptions('');
    assert.deepEqual(d.levels, [1, 2, 4, 8, 16, 32, 64]);
    assert.equal(d.autorun, false);
  });
});
