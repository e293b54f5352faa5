// The Usage tab in a real WebKitGTK page, with the native side played by the stand-in bridge: the
// first read and its toggles, figures from the account service and from this device's store,
// the relay quota (a cap of 0 too), a window without traffic, a failed read in the user's words,
// a stale answer, and "All your devices" without an account or a peer.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingTools, suitePage } from './webkit_page.js';

const missing = missingTools();
const RUNNING = {
  running: true,
  paused: false,
  app_version: '0.21.40',
  sync_ok: true,
  sync_mode: 'lan_only',
  peers_connected: 1,
  other_devices_seen: true,
  last_sync_ms: 1,
};
const KB = 1024;
const MB = 1024 * 1024;
const HOSTILE = '<img src=x onerror="window.__pwned=1">Evil';
const QUOTA = {
  day: 20440,
  window_days: 30,
  relay: { used_today: 256 * MB, cap: 1024 * MB, transfer_max_bytes: 2 * 1024 * MB },
  totals: { sent_count: 0, sent_bytes: 0, recv_count: 0, recv_bytes: 0, ok_count: 0, fail_count: 0, relay_bytes: 0 },
};
const LOCAL = {
  scope: 'device',
  windowDays: 30,
  linked: false,
  source: 'local',
  quota: null,
  rows: [
    { category: 'clipboard', transport: 'lan', direction: 'out', bytes: 3 * KB, count: 3 },
    { category: 'foldersync', transport: 'local', direction: 'in', bytes: KB, count: 1 },
  ],
  devices: [],
  peerCount: 1,
};
const SERVER = {
  scope: 'all',
  windowDays: 30,
  linked: true,
  source: 'server',
  quota: QUOTA,
  rows: [
    { category: 'filesend', transport: 'relay', direction: 'out', bytes: 6 * MB, count: 2 },
    { category: 'clipboard', transport: 'webdav', direction: 'out', bytes: 2 * MB, count: 40 },
    { category: 'filesend', transport: 'lan', direction: 'in', bytes: MB, count: 1 },
  ],
  devices: [
    { deviceId: 'd-1', label: 'Desk', bytesOut: 8 * MB, bytesIn: 0 },
    { deviceId: 'abcdefghijklmnopqrstuv', label: '', bytesOut: 0, bytesIn: MB },
    { deviceId: 'd-3', label: HOSTILE, bytesOut: 0, bytesIn: 0 },
  ],
  peerCount: 0,
};
const EMPTY = { ...LOCAL, rows: [], peerCount: 0 };

if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

describe('usage tab in WebKit', { skip: Boolean(missing) }, () => {
  const page = suitePage({ width: 460, height: 900 });
  const shot = (name) => page.shot(name);

  const calls = () => page.run(() => window.__backend.calls.filter((x) => x.cmd === 'usage_detail').map((x) => x.args));
  const click = (id) => page.run((i) => document.getElementById(i).click(), id);
  const loaded = (what) => page.waitFor(() => !document.getElementById('usage-body').textContent.startsWith('Loading...'), what || 'the figures');
  // A running device with `usage_detail` answering `answers` in turn (the last repeating); the
  // Usage tab shown, which reads once.
  async function openUsage(answers, { wait = true } = {}) {
    await page.open();
    await page.run(
      async (st, ans) => {
        localStorage.clear();
        window.__backend.answers.usage_detail = ans;
        window.__backend.status = st;
        await TvrFrame.refresh();
        Tvr.gotoTab('usage');
      },
      RUNNING,
      answers,
    );
    if (wait) await loaded();
  }
  const tab = () =>
    page.run(() => {
      const g = (id) => document.getElementById(id);
      const reads = (el) => (el ? el.innerText.replace(/\s+/g, ' ').trim() : null);
      const bar = (el) =>
        el && {
          name: el.getAttribute('aria-label'),
          role: el.getAttribute('role'),
          segs: Array.from(el.querySelectorAll('.usage-seg')).map((s) => `${s.title} ${s.style.width} ${s.style.backgroundColor}`),
        };
      const direction = (id) => {
        const s = g(id);
        return s && { bar: bar(s.querySelector('.usage-bar')), total: s.querySelector('.usage-total').textContent, legend: Array.from(s.querySelectorAll('.usage-legend li')).map((li) => li.textContent) };
      };
      const pressed = (id) => g(id).getAttribute('aria-pressed');
      const quotaBar = g('usage-quota-bar');
      return {
        pressed: ['usage-scope-device', 'usage-scope-all', 'usage-window-today', 'usage-window-month'].filter((id) => pressed(id) === 'true'),
        allDisabled: g('usage-scope-all').disabled,
        hint: g('usage-hint').hidden ? null : g('usage-hint').textContent,
        quota: reads(g('usage-quota')),
        quotaBar: quotaBar && { value: quotaBar.value, max: quotaBar.max, name: quotaBar.getAttribute('aria-label') },
        serverHint: g('usage-server-hint') ? g('usage-server-hint').textContent : null,
        sent: direction('usage-sent'),
        received: direction('usage-received'),
        categories: g('usage-categories') ? Array.from(g('usage-categories').querySelectorAll('.usage-category')).map(reads) : null,
        devices: g('usage-devices') ? Array.from(g('usage-devices').querySelectorAll('li')).map((li) => ({ text: reads(li), title: li.querySelector('.usage-device-name').title })) : null,
        noDevices: g('usage-devices') && !g('usage-devices').querySelector('li') ? reads(g('usage-devices')) : null,
        body: reads(g('usage-body')),
        card: g('error-card').hidden ? null : g('error-msg').textContent,
        toast: g('status-text').textContent,
        pwned: Boolean(window.__pwned),
        errors: window.__backend.pageErrors,
      };
    });

  it('asks for this device over 30 days when opened, saying it is loading meanwhile', async () => {
    await openUsage([{ value: LOCAL, delayMs: 300 }], { wait: false });
    const waiting = await tab();
    assert.equal(waiting.body, 'Loading...');
    assert.deepEqual(waiting.pressed, ['usage-scope-device', 'usage-window-month']);
    assert.equal(waiting.hint, null);
    assert.equal(await page.run(() => document.querySelector('#usage-main h2').textContent), 'Usage');
    await loaded();
    assert.deepEqual(await calls(), [{ scope: 'device', windowDays: 30 }]);
  });

  it("shows this device's own figures: both bars with totals and legends, the categories, no device list", async () => {
    await openUsage([{ value: LOCAL }]);
    const t = await tab();
    assert.equal(t.quota, 'Relay quota today Relay quota unavailable.');
    assert.equal(t.quotaBar, null);
    assert.deepEqual(t.sent, {
      bar: { name: 'Clipboard 3 KB', role: 'img', segs: ['Clipboard: 3 KB 100% rgb(59, 130, 246)'] },
      total: '3 KB total',
      legend: ['Clipboard - LAN'],
    });
    assert.deepEqual(t.received, {
      bar: { name: 'Folder jobs 1 KB', role: 'img', segs: ['Folder jobs: 1 KB 100% rgb(245, 158, 11)'] },
      total: '1 KB total',
      legend: ['Folder jobs - Local'],
    });
    assert.deepEqual(t.categories, ['Clipboard Out 3 KB / In 0 B', 'Folder jobs Out 0 B / In 1 KB']);
    assert.equal(t.devices, null, 'no "By device" for this device alone');
    assert.equal(t.serverHint, null);
    assert.equal(t.allDisabled, false, 'a known peer allows all devices');
    assert.deepEqual(t.errors, []);
    await shot('usage-local');
  });

  it("shows the service's figures for all devices, with the quota and each device", async () => {
    await openUsage([{ value: LOCAL }, { value: SERVER }]);
    await click('usage-scope-all');
    await page.waitFor(() => document.getElementById('usage-devices') !== null, 'the device list');
    const t = await tab();
    assert.deepEqual(await calls(), [
      { scope: 'device', windowDays: 30 },
      { scope: 'all', windowDays: 30 },
    ]);
    assert.deepEqual(t.pressed, ['usage-scope-all', 'usage-window-month']);
    assert.equal(t.quota, 'Relay quota today 256 MB of 1 GB (25%) Per-transfer cap: 2 GB');
    assert.deepEqual(t.quotaBar, { value: 25, max: 100, name: 'Relay quota used today' });
    assert.deepEqual(t.sent.bar, {
      name: 'Clipboard 2 MB, File send 6 MB',
      role: 'img',
      segs: ['Clipboard: 2 MB 25% rgb(59, 130, 246)', 'File send: 6 MB 75% rgb(34, 197, 94)'],
    });
    assert.equal(t.sent.total, '8 MB total');
    assert.deepEqual(t.sent.legend, ['Clipboard - WebDAV', 'File send - Relay']);
    assert.deepEqual(t.received.legend, ['File send - LAN']);
    assert.deepEqual(t.categories, ['Clipboard Out 2 MB / In 0 B', 'File send Out 6 MB / In 1 MB']);
    assert.deepEqual(t.devices, [
      { text: 'Desk Sent 8 MB / Received 0 B', title: 'Desk' },
      { text: 'abcdefghij... Sent 0 B / Received 1 MB', title: 'abcdefghijklmnopqrstuv' },
      { text: `${HOSTILE} Sent 0 B / Received 0 B`, title: HOSTILE },
    ]);
    assert.equal(t.pwned, false);
    assert.equal(t.serverHint, null);
    assert.equal(t.hint, null);
    await shot('usage-server');
  });

  it('says the service is unreachable when a linked all-devices view comes from this device', async () => {
    await openUsage([{ value: LOCAL }, { value: { ...LOCAL, scope: 'all', linked: true, devices: [] } }]);
    await click('usage-scope-all');
    await page.waitFor(() => document.getElementById('usage-devices') !== null, 'the device list');
    const t = await tab();
    assert.equal(t.serverHint, 'Server unreachable - showing local data.');
    assert.equal(t.noDevices, 'By device No device activity yet.');
  });

  it('switches the window with the period toggles, keeping the scope', async () => {
    await openUsage([{ value: LOCAL }]);
    await click('usage-window-today');
    await loaded();
    assert.deepEqual((await tab()).pressed, ['usage-scope-device', 'usage-window-today']);
    await click('usage-window-month');
    await loaded();
    assert.deepEqual(await calls(), [
      { scope: 'device', windowDays: 30 },
      { scope: 'device', windowDays: 1 },
      { scope: 'device', windowDays: 30 },
    ]);
    // The pressed state is what a screen reader announces.
    assert.deepEqual(
      await page.run(() => Array.from(document.querySelectorAll('.usage-toggle')).map((b) => `${b.textContent}=${b.getAttribute('aria-pressed')}`)),
      ['This device=true', 'All your devices=false', 'Today=false', '30 days=true'],
    );
  });

  it('shows only the answer of the last switch when an earlier one comes late', async () => {
    const slowAll = { value: { ...SERVER, rows: [{ category: 'clipboard', transport: 'lan', direction: 'out', bytes: 99 * MB, count: 1 }] }, delayMs: 400 };
    await openUsage([{ value: LOCAL }, slowAll, { value: LOCAL }]);
    await click('usage-scope-all');
    await click('usage-scope-device');
    await page.waitFor(() => window.__backend.settled.usage_detail === 3, 'the late answer');
    const t = await tab();
    assert.deepEqual(t.pressed, ['usage-scope-device', 'usage-window-month']);
    assert.equal(t.sent.total, '3 KB total', 'the late "all" answer is dropped');
    assert.equal(t.devices, null);
  });

  it('reads 0 % for a quota with a cap of 0', async () => {
    const zero = { ...QUOTA, relay: { used_today: 5 * MB, cap: 0, transfer_max_bytes: 0 } };
    await openUsage([{ value: { ...LOCAL, linked: true, quota: zero } }]);
    const t = await tab();
    assert.equal(t.quota, 'Relay quota today 5 MB of 0 B (0%) Per-transfer cap: 0 B');
    assert.equal(t.quotaBar.value, 0);
  });

  it('says no activity yet under both bars of a window without traffic, with no categories', async () => {
    await openUsage([{ value: { ...EMPTY, linked: true } }]);
    const t = await tab();
    for (const d of [t.sent, t.received]) assert.deepEqual(d, { bar: { name: 'No activity yet', role: 'img', segs: [] }, total: 'No activity yet', legend: [] });
    assert.equal(t.categories, null, 'no "By category" heading');
    assert.doesNotMatch(t.body, /By category/);
    await shot('usage-empty');
  });

  it('says in the user\'s words that usage is unavailable when the read fails, and shows the error', async () => {
    const failure = { kind: 'internal', message: 'usage rollup failed', detail: 'usage rollup failed', retryable: false, context: 'usage_detail' };
    await openUsage([{ reject: failure }]);
    const t = await tab();
    assert.equal(t.body, 'Usage unavailable. Try again after the next sync.');
    assert.equal(t.toast, 'usage rollup failed');
    assert.deepEqual(t.errors, []);

    await page.run(() => (window.__backend.answers.usage_detail = { value: { scope: 'device', windowDays: 1, linked: false, source: 'local', quota: null, rows: [], devices: [], peerCount: 1 } }));
    await click('usage-window-today');
    await loaded();
    assert.match((await tab()).body, /^Relay quota today/, 'the next read shows its figures');
  });

  it('keeps all devices out of reach without an account or a peer, and says why', async () => {
    await openUsage([{ value: EMPTY }]);
    let t = await tab();
    assert.equal(t.allDisabled, true);
    assert.equal(t.hint, 'Link your account or connect a peer device on your LAN to see usage across all your devices.');
    await click('usage-scope-all');
    assert.equal((await calls()).length, 1, 'a disabled "All your devices" does nothing');
    await shot('usage-alone');

    // An all-devices view whose last peer went: back to this device by itself, focus with it.
    await openUsage([{ value: LOCAL }, { value: { ...SERVER, linked: false, source: 'local', quota: null, peerCount: 0 } }, { value: EMPTY }]);
    await page.run(() => document.getElementById('usage-scope-all').focus());
    await click('usage-scope-all');
    await page.waitFor(() => document.getElementById('usage-scope-all').disabled, 'all devices disabled');
    await loaded('the fallback answer');
    t = await tab();
    assert.deepEqual(await calls(), [
      { scope: 'device', windowDays: 30 },
      { scope: 'all', windowDays: 30 },
      { scope: 'device', windowDays: 30 },
    ]);
    assert.deepEqual(t.pressed, ['usage-scope-device', 'usage-window-month']);
    assert.equal(t.devices, null);
    assert.ok(t.hint);
    assert.equal(await page.run(() => document.activeElement.id), 'usage-scope-device');
  });
});
