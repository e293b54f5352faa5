// The frame's decisions, through the same script the pages load.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import * as C from '../frame_core.js';


describe('bounding outside text', () => {
  it('strips, collapses and cuts each kind of outside text to its cap', () => {
    const long = 'x'.repeat(300);
    table(
      [
        { name: 'rtl override in a 200-char name', fn: C.boundPeerText, in: '\u202e' + 'a'.repeat(200), out: 'a'.repeat(48) },
        { name: 'isolates and marks removed', fn: C.boundPeerText, in: 'Ann\u2066e\u2069\u200e\u200f\u061c', out: 'Anne' },
        { name: 'controls become spaces, runs collapse', fn: C.boundPeerText, in: ' Lap\ttop\n\n\u0007 2\u007f ', out: 'Lap top 2' },
        { name: 'C1 controls too', fn: C.boundPeerText, in: 'a\u0085\u009bb', out: 'a b' },
        { name: 'no space left dangling at the cut', fn: C.boundPeerText, in: 'a'.repeat(47) + ' bcd', out: 'a'.repeat(47) },
        { name: 'nothing', fn: C.boundPeerText, in: null, out: '' },
        { name: 'a number', fn: C.boundPeerText, in: 42, out: '42' },
        { name: 'file name', fn: C.boundPeerFile, in: long, out: 'x'.repeat(120) },
        { name: 'e-mail', fn: C.boundPeerEmail, in: long, out: 'x'.repeat(80) },
        { name: 'server text', fn: C.boundServerText, in: long, out: 'x'.repeat(240) },
      ],
      (c) => assert.equal(c.fn(c.in), c.out),
    );
  });

  it('counts characters, so a cap never splits a surrogate pair', () => {
    const name = '\u{1F600}'.repeat(60);
    const out = C.boundPeerText(name);
    assert.equal(Array.from(out).length, 48);
    assert.ok(!/[\ud800-\udbff]$/.test(out), 'ends in half a pair');
    assert.equal(C.boundPeerText('ab', 1), 'a');
  });

  it('labels peers without a usable name', () => {
    assert.equal(C.peerLabel('  \u202e '), 'A nearby device');
    assert.equal(C.peerLabel('Desk'), 'Desk');
    table(
      [
        { row: { name: 'Desk', device_id: 'd1' }, out: 'Desk' },
        { row: { name: '\u200f', device_id: 'd1\u202e' }, out: 'Unnamed device (d1)' },
        { row: { name: '' }, out: 'Unnamed device' },
        { row: null, out: 'Unnamed device' },
      ],
      (c) => assert.equal(C.networkPeerLabel(c.row), c.out),
    );
  });

  it('keeps line breaks in detail text but nothing else invisible', () => {
    assert.equal(C.boundDetail('first\r\nsecond\u202e\u0000 line\n'), 'first\nsecond line');
  });
});

describe('normalizeError', () => {
  const full = { kind: 'network', message: 'Server down', detail: 'ECONNREFUSED', retryable: true, context: 'webdav_test' };
  it('turns every failure into the five fields', () => {
    table(
      [
        { name: 'record', in: full, out: full },
        {
          name: 'plain text rejection',
          in: 'Command Get_status not found',
          out: { kind: 'internal', message: 'Command Get_status not found', detail: '', retryable: false, context: '' },
        },
        { name: 'exception', in: new TypeError('x is undefined'), out: { kind: 'internal', message: 'x is undefined', detail: '', retryable: false, context: '' } },
        { name: 'record as JSON text', in: JSON.stringify(full), out: full },
        { name: 'text that only looks like JSON', in: '{oops', out: { kind: 'internal', message: '{oops', detail: '', retryable: false, context: '' } },
        {
          name: 'unknown kind, missing fields',
          in: { kind: 'exotic', message: 'Odd' },
          out: { kind: 'internal', message: 'Odd', detail: '', retryable: false, context: '' },
        },
        {
          name: 'retryable must be true, not truthy',
          in: { kind: 'server', message: 'm', retryable: 'yes' },
          out: { kind: 'server', message: 'm', detail: '', retryable: false, context: '' },
        },
        { name: 'nothing at all', in: undefined, out: { kind: 'internal', message: '', detail: '', retryable: false, context: '' } },
        {
          // As the bridge hands it over: a page decides by the code what follows.
          name: "the join confirmation's record",
          in: { code: 'code_not_accepted', message: 'That code was not accepted.', retryable: true },
          out: { kind: 'internal', message: 'That code was not accepted.', detail: '', retryable: true, context: '', code: 'code_not_accepted' },
        },
        {
          name: 'a code on a command error is kept, bounded',
          in: { ...full, code: `x\u202e${'c'.repeat(60)}` },
          out: { ...full, code: `x${'c'.repeat(39)}` },
        },
        { name: 'an empty code is none', in: { ...full, code: '' }, out: full },
      ],
      (c) => assert.deepEqual(C.normalizeError(c.in), c.out),
    );
  });

  it('bounds the message of a back-end error as server text', () => {
    const e = C.normalizeError({ kind: 'server', message: '\u202eevil' + 'y'.repeat(300) });
    assert.equal(e.message, ('evil' + 'y'.repeat(300)).slice(0, 240));
  });

  it('is stable when applied twice', () => {
    const once = C.normalizeError({ kind: 'storage', message: 'Disk full', detail: 'a\nb' });
    assert.deepEqual(C.normalizeError(once), once);
  });
});

describe('devices waiting to join', () => {
  it('are the rows whose fingerprint the vault does not list', () => {
    const vault = [{ fingerprint: 'ab12 cd34', isThisDevice: true }, { fingerprint: 'EF56 7890' }, { fingerprint: '' }, null];
    const rows = [
      { name: 'this one, seen by a peer', fingerprint: 'AB12CD34', source: 'via' },
      { name: 'just joined', fingerprint: 'ef56-7890' },
      { name: 'new', fingerprint: '1111 2222' },
      { name: 'no fingerprint' },
      'junk',
    ];
    assert.deepEqual(
      C.stillWaiting(rows, vault).map((r) => r.name),
      ['new', 'no fingerprint'],
    );
    assert.deepEqual(C.stillWaiting(rows.slice(0, 1), null).length, 1, 'an unknown vault hides nothing');
    assert.deepEqual(C.stillWaiting(null, vault), []);
  });
});

describe('routing a failed command', () => {
  const retry = () => {};
  const action = { label: 'Open settings', run: () => {} };
  const rec = (kind, retryable, message = 'It failed') => ({ kind, message, detail: '', retryable, context: 'cmd' });

  it('sends each kind where the user can act on it', () => {
    table(
      [
        { name: 'validation, field on page', err: rec('validation', false), opts: { field: 'name' }, found: true, route: 'field', report: false },
        { name: 'validation, field gone', err: rec('validation', false), opts: { field: 'gone' }, found: false, route: 'panel', report: false },
        { name: 'validation, no field', err: rec('validation', false), opts: {}, found: false, route: 'panel', report: false },
        { name: 'network, retryable', err: rec('network', true), opts: { retry }, route: 'toast', retry: true, report: true },
        { name: 'network, not retryable', err: rec('network', false), opts: { retry }, route: 'toast', retry: false, report: true },
        { name: 'server', err: rec('server', true), opts: { retry }, route: 'toast', retry: true, report: true },
        { name: 'internal', err: rec('internal', false), opts: {}, route: 'toast', report: true },
        { name: 'plain text', err: 'boom', opts: {}, route: 'toast', report: true },
        { name: 'internal that blocks', err: rec('internal', false), opts: { block: true, action }, route: 'panel', report: true, action: true },
        { name: 'permission', err: rec('permission', false), opts: { action }, route: 'panel', report: false, action: true },
        { name: 'storage', err: rec('storage', false), opts: {}, route: 'panel', report: true },
        { name: 'caller said no report', err: rec('network', false), opts: { report: false }, route: 'toast', report: false },
      ],
      (c) => {
        const p = C.planError(c.err, c.opts, c.found === true);
        assert.equal(p.route, c.route);
        assert.equal(p.report, c.report);
        assert.equal(p.retry !== null, c.retry === true);
        assert.equal(p.action !== null, c.action === true);
      },
    );
  });

  it('puts the call site sentence first and keeps the command message in the detail', () => {
    const p = C.planError({ kind: 'storage', message: 'EACCES on /x', detail: 'open failed' }, { message: 'Could not save the file.' }, false);
    assert.equal(p.error.message, 'Could not save the file.');
    assert.equal(p.error.detail, 'EACCES on /x\nopen failed');
    const same = C.planError({ kind: 'storage', message: 'Same' }, { message: 'Same' }, false);
    assert.equal(same.error.detail, '');
    assert.equal(C.planError({ kind: 'internal', message: '' }, {}, false).error.message, C.FALLBACK_MESSAGE);
  });

  it("words the router's answer for a command this build lacks and offers no report for it", () => {
    const raw = 'web_status is not available in this version yet.';
    table(
      [
        { name: "the router's record", err: { kind: 'internal', message: raw, detail: raw, retryable: false, context: 'web_status' }, opts: {}, route: 'toast', message: C.NOT_BUILT_MESSAGE, detail: raw },
        { name: 'as plain text', err: raw, opts: {}, route: 'toast', message: C.NOT_BUILT_MESSAGE, detail: raw },
        { name: 'on a screen that blocks', err: raw, opts: { block: true }, route: 'panel', message: C.NOT_BUILT_MESSAGE, detail: raw },
        { name: "under the call site's sentence", err: raw, opts: { message: 'Could not start Web Access.' }, route: 'toast', message: 'Could not start Web Access.', detail: `${C.NOT_BUILT_MESSAGE}\n${raw}` },
        { name: 'a real failure that mentions it', err: `${raw} Then the disk filled.`, opts: {}, route: 'toast', message: `${raw} Then the disk filled.`, detail: '', report: true },
      ],
      (c) => {
        const p = C.planError(c.err, c.opts, false);
        assert.equal(p.route, c.route);
        assert.equal(p.error.message, c.message);
        assert.equal(p.error.detail, c.detail);
        assert.equal(p.report, c.report === true);
      },
    );
  });

  it('maps kinds to card severities', () => {
    const sev = Object.fromEntries(C.KINDS.map((k) => [k, C.severityForKind(k)]));
    assert.deepEqual(sev, {
      validation: 'warning',
      network: 'warning',
      server: 'error',
      permission: 'error',
      storage: 'warning',
      internal: 'error',
    });
    assert.equal(C.noticeSeverity('loud'), 'error');
    assert.equal(C.severityLegend('info'), 'Info');
  });

  it('lets only a toast without exits clear itself', () => {
    assert.deepEqual(C.toastPlan(false, false, ''), { exits: [], clearAfterMs: 8000 });
    assert.deepEqual(C.toastPlan(true, true, 'd'), { exits: ['retry', 'report', 'detail'], clearAfterMs: null });
    assert.equal(C.toastPlan(false, false, 'detail only').clearAfterMs, null);
  });

  it('appends a failure to a screen sentence only when it has a message', () => {
    assert.equal(C.errDetail('disk full'), ' (disk full)');
    assert.equal(C.errDetail({ kind: 'internal', message: '' }), '');
  });
});

describe('request numbers, quiet failures and signatures', () => {
  it('uses only the answer to the latest call', () => {
    const s = new C.Sequencer();
    const first = s.next();
    const second = s.next();
    assert.equal(s.isLatest(first), false);
    assert.equal(s.isLatest(second), true);
  });

  it('drops an overlapping poll answer older than the one already shown', () => {
    const s = new C.Sequencer();
    const [a, b, c] = [s.next(), s.next(), s.next()];
    assert.equal(s.acceptNewer(b), true);
    assert.equal(s.acceptNewer(a), false, 'older answer arriving late');
    assert.equal(s.acceptNewer(c), true);
    assert.equal(s.acceptNewer(c), false, 'the same answer twice');
  });

  it('speaks once per streak of three failures', () => {
    const q = new C.QuietFailures();
    const run = (steps) => steps.map((s) => (s === 'ok' ? (q.ok('usage'), '-') : q.fail('usage') ? 'SPEAK' : '.'));
    assert.deepEqual(run(['f', 'f', 'f', 'f', 'ok', 'f', 'f', 'f']), ['.', '.', 'SPEAK', '.', '-', '.', '.', 'SPEAK']);
    assert.equal(q.fail('peers'), false, 'sites count apart');
  });

  it('signs what a render shows, whatever the key order', () => {
    assert.equal(C.signature({ a: 1, b: [1, { c: 2, d: 3 }] }), C.signature({ b: [1, { d: 3, c: 2 }], a: 1 }));
    assert.notEqual(C.signature([{ id: 1, name: 'a' }]), C.signature([{ id: 1, name: 'b' }]));
    assert.notEqual(C.signature([1, 2]), C.signature([2, 1]));
    const cyclic = {};
    cyclic.self = cyclic;
    assert.throws(() => C.signature(cyclic), TypeError);
  });

  it('remembers a signature per site until reset', () => {
    const m = new C.Memo();
    assert.equal(m.changed('list', 's1'), true);
    assert.equal(m.changed('list', 's1'), false);
    assert.equal(m.changed('other', 's1'), true);
    m.reset('list');
    assert.equal(m.changed('list', 's1'), true);
  });
});

describe('status poll decisions', () => {
  it('counts down in whole seconds, rounded up', () => {
    table(
      [
        { left: 1500, out: 'Retrying in 2 s' },
        { left: 1000, out: 'Retrying in 1 s' },
        { left: 1, out: 'Retrying in 1 s' },
        { left: 0, out: 'Retrying now...' },
        { left: -5000, out: 'Retrying now...' },
      ],
      (c) => assert.equal(C.countdownText(10000 + c.left, 10000), c.out),
    );
  });

  it('keeps the setup pane while a hold is set', () => {
    const running = { running: true };
    table(
      [
        { name: 'running', st: running, holds: {}, prev: { pane: 'setup', setupShown: true }, pane: 'running', focus: true },
        { name: 'recovery offer held', st: running, holds: { recoveryOffer: true }, prev: {}, pane: 'setup', focus: false },
        { name: 'done held', st: running, holds: { done: true }, prev: {}, pane: 'setup', focus: false },
        { name: 'trust recovery held', st: running, holds: { trustRecovery: true }, prev: {}, pane: 'setup', focus: false },
        { name: 'not running', st: { running: false }, holds: {}, prev: {}, pane: 'setup', focus: false },
        { name: 'first status says running', st: running, holds: {}, prev: { pane: null }, pane: 'running', focus: false },
        { name: 'already running', st: running, holds: {}, prev: { pane: 'running', setupShown: true }, pane: 'running', focus: false },
      ],
      (c) => assert.deepEqual(C.choosePane(c.st, c.holds, c.prev), { pane: c.pane, moveFocus: c.focus }),
    );
  });

  it('names the run state on the pill', () => {
    table(
      [
        { st: { running: false }, text: 'not running', good: false },
        { st: { running: true, paused: true, other_devices_seen: true }, text: 'paused', good: false },
        { st: { running: true, other_devices_seen: false }, text: 'ready', good: true },
        { st: { running: true, other_devices_seen: true, sync_mode: 'lan_only', peers_connected: 0 }, text: 'waiting', good: false },
        { st: { running: true, other_devices_seen: true, sync_mode: 'lan_only', peers_connected: 2 }, text: 'syncing', good: true },
        { st: { running: true, other_devices_seen: true, sync_mode: 'webdav', peers_connected: 0 }, text: 'syncing', good: true },
        // A folder device with nobody on the network is not waiting for the network.
        { name: 'folder, no peers', st: { running: true, other_devices_seen: true, sync_mode: 'folder', peers_connected: 0 }, count: 2, text: 'syncing', good: true },
        // The setup lists another device: it was added, even before its first clip came.
        { name: 'folder, added not seen', st: { running: true, other_devices_seen: false, sync_mode: 'folder' }, count: 2, text: 'syncing', good: true },
        { name: 'folder, alone in the list', st: { running: true, other_devices_seen: false, sync_mode: 'folder' }, count: 1, text: 'ready', good: true },
        { name: 'lan ignores the list', st: { running: true, other_devices_seen: false, sync_mode: 'lan_only', peers_connected: 0 }, count: 3, text: 'ready', good: true },
      ],
      (c) => assert.deepEqual(C.runPill(c.st, c.count), { text: c.text, good: c.good }),
    );
  });

  it('counts the devices syncing together by how this device syncs, in the singular for one', () => {
    table(
      [
        { name: 'lan, alone', st: { sync_mode: 'lan_only', peers_connected: 0 }, count: 3, n: 1, phrase: '1 device syncing (only this one)' },
        { name: 'lan, one peer', st: { sync_mode: 'lan_only', peers_connected: 1 }, count: null, n: 2, phrase: '2 devices syncing together (this one and 1 other)' },
        { name: 'lan, odd peer count', st: { sync_mode: 'lan_only', peers_connected: 2.7 }, count: null, n: 3, phrase: '3 devices syncing together (this one and 2 others)' },
        { name: 'folder, list unread', st: { sync_mode: 'folder', peers_connected: 0 }, count: null, n: null, phrase: '' },
        { name: 'folder, list of one', st: { sync_mode: 'folder', peers_connected: 0 }, count: 1, n: 1, phrase: '1 device syncing (only this one)' },
        { name: 'folder, list of two', st: { sync_mode: 'folder', peers_connected: 0 }, count: 2, n: 2, phrase: '2 devices syncing together (this one and 1 other)' },
        { name: 'webdav, network peers do not count', st: { sync_mode: 'webdav', peers_connected: 5 }, count: 3, n: 3, phrase: '3 devices syncing together (this one and 2 others)' },
        { name: 'no method named counts as the folder', st: {}, count: 4, n: 4, phrase: '4 devices syncing together (this one and 3 others)' },
      ],
      (c) => {
        const n = C.devicesTogether(c.st, c.count);
        assert.equal(n, c.n);
        assert.equal(C.devicesPhrase(n), c.phrase);
      },
    );
  });

  it('writes the health line from the last sync', () => {
    const now = Date.UTC(2024, 4, 1, 12, 0, 0);
    const base = { running: true, other_devices_seen: true, sync_mode: 'folder', peers_connected: 0, sync_ok: true };
    const lan = { ...base, sync_mode: 'lan_only' };
    table(
      [
        { name: 'not running', st: { running: false }, show: 'none', text: '' },
        { name: 'trust notice outranks', st: { ...base, vault_trust_notice: { kind: 'no_proof', text: 't' } }, show: 'trust', text: '' },
        { name: 'never synced', st: { ...base, last_sync_ms: 0 }, count: 2, text: 'Connecting to sync folder... - 2 devices syncing together (this one and 1 other)' },
        { name: 'never synced, list unread', st: { ...base, last_sync_ms: 0 }, text: 'Connecting to sync folder...' },
        { name: 'alone', st: { ...base, other_devices_seen: false, last_sync_ms: now - 5000 }, count: 1, text: 'Ready - add Tolvarine on another device to start syncing' },
        { name: 'added, not heard from yet', st: { ...base, other_devices_seen: false, last_sync_ms: now - 5000 }, count: 2, text: 'Synced just now - 2 devices syncing together (this one and 1 other)' },
        {
          name: 'lan, nobody online',
          st: { ...lan, peers_connected: 0, last_sync_ms: now - 5000 },
          count: 2,
          text: 'No devices on your network - clips will sync when one comes online',
        },
        { name: 'lan, peers online', st: { ...lan, peers_connected: 3, last_sync_ms: now - 120000 }, count: 2, text: 'Synced 2 minutes ago - 4 devices syncing together (this one and 3 others)' },
        // A folder device never speaks of the network, whoever is on it.
        { name: 'folder, nobody on the network', st: { ...base, last_sync_ms: now - 120000 }, count: 2, text: 'Synced 2 minutes ago - 2 devices syncing together (this one and 1 other)' },
        { name: 'folder, list unread', st: { ...base, last_sync_ms: now - 120000 }, text: 'Synced 2 minutes ago' },
        { name: 'failing', st: { ...base, sync_ok: false, last_sync_ms: now - 3 * 3600000 }, count: 2, text: 'Sync error - folder or server unreachable (last ok 3 hours ago)', danger: true },
      ],
      (c) => {
        const h = C.healthLine(c.st, now, 'en', c.count);
        assert.equal(h.show, c.show || 'line');
        assert.equal(h.text, c.text);
        assert.equal(h.danger, c.danger === true);
      },
    );
  });

  it('offers rejoining only to a device removed from the list', () => {
    assert.deepEqual(C.trustPanel({ kind: 'no_proof', text: 'Waiting' }), { text: 'Waiting', severity: 'warning', offerRejoin: false });
    assert.deepEqual(C.trustPanel({ kind: 'stale_key', text: 'Removed' }), { text: 'Removed', severity: 'error', offerRejoin: true });
    assert.equal(C.trustPanel(null), null);
  });

  describe("the back end's own error", () => {
    // Drives the step over a run of polls the way the page does, with a card that only the
    // step (or a click handler, by hand) writes.
    function polls(sequence) {
      let shown = null;
      let card = '';
      const log = [];
      for (const p of sequence) {
        if (p.hand !== undefined) {
          card = p.hand;
          continue;
        }
        const step = C.backendErrorStep(p, shown, card);
        shown = step.shown;
        if (step.do === 'sync' || step.do === 'plain') card = step.text;
        if (step.do === 'clear') card = '';
        log.push(step.do);
      }
      return { log, card };
    }
    const down = { last_error: 'Server unreachable', last_error_kind: 'network', next_poll_in_ms: 9000 };

    it('writes the same error once over consecutive polls', () => {
      assert.deepEqual(polls([down, down, down]).log, ['sync', 'reanchor', 'reanchor']);
      const noTime = { last_error: 'Bad vault', last_error_kind: 'permission' };
      assert.deepEqual(polls([noTime, noTime]).log, ['plain', 'none']);
    });

    it('brings a hand-cleared error back while the back end still reports it', () => {
      assert.deepEqual(polls([down, { hand: '' }, down]).log, ['sync', 'sync']);
      assert.deepEqual(polls([down, { hand: 'Could not save.' }, down]).log, ['sync', 'sync']);
    });

    it("clears only its own text when the error goes", () => {
      const ok = {};
      assert.deepEqual(polls([down, ok]), { log: ['sync', 'clear'], card: '' });
      const handWritten = polls([down, { hand: 'Could not save.' }, ok]);
      assert.deepEqual(handWritten, { log: ['sync', 'none'], card: 'Could not save.' });
      assert.deepEqual(polls([{ hand: 'Could not save.' }, ok]), { log: ['none'], card: 'Could not save.' });
    });

    it('treats a missing kind as internal, not as reconnecting', () => {
      const step = C.backendErrorStep({ last_error: 'x', next_poll_in_ms: 5 }, null, '');
      assert.equal(step.do, 'plain');
      assert.equal(step.kind, 'internal');
    });
  });

  it('signs the update state so an unchanged offer is not rewritten', () => {
    const offer = C.updateState({ app_version: '0.21.40', update_available: '0.22.0' });
    assert.equal(offer.sig, 'avail:0.22.0:0.21.40');
    assert.equal(offer.banner, 'Tolvarine v0.22.0 is available. ');
    assert.equal(offer.settings, 'Update available: v0.22.0 (you have v0.21.40).');
    const same = C.updateState({ app_version: '0.21.40', update_available: '0.21.40' });
    assert.equal(same.sig, 'latest:0.21.40:false');
    assert.equal(same.available, false);
    // No update server in this build: with nothing offered, nothing is claimed.
    assert.equal(C.updateState({ app_version: '0.21.40', update_available: null }).settings, '');
    const served = C.updateState({ app_version: '0.21.40', update_available: null, update_server: true });
    assert.equal(served.sig, 'latest:0.21.40:true');
    assert.equal(served.settings, 'You are on the latest version (v0.21.40).');
    assert.equal(served.server, true);
  });

  it('words the banners and notices', () => {
    assert.equal(C.acceptBannerText(0), '');
    assert.equal(C.acceptBannerText(1), '1 file is waiting for you to accept. ');
    assert.equal(C.acceptBannerText(3), '3 files are waiting for you to accept. ');
    assert.deepEqual(C.crashNoticeParts('Tolvarine quit unexpectedly\nat step one\n\nand two\n'), {
      title: 'Tolvarine quit unexpectedly',
      body: 'at step one and two',
    });
    assert.equal(C.crashNoticeParts('\n \n'), null);
    const heal = C.selfHealParts({ what: 'vault_entry', sentence: 'Re-added this device.' });
    assert.equal(heal.body, 'Re-added this device. Nothing to do. Sending a report helps us find the cause.');
    assert.equal(heal.note, 'Self-heal: vault_entry. ');
    assert.equal(C.selfHealParts(null), null);
    assert.equal(C.pairRequestText('\u202eBob'), 'Bob wants to join Tolvarine.');
    assert.equal(C.pairRequestText(''), 'A nearby device wants to join Tolvarine.');
  });
});

describe('tabs and overlays', () => {
  it('moves among tab buttons by keyboard', () => {
    table(
      [
        { key: 'ArrowRight', i: 6, out: 0 },
        { key: 'ArrowLeft', i: 0, out: 6 },
        { key: 'Home', i: 4, out: 0 },
        { key: 'End', i: 1, out: 6 },
        { key: 'ArrowRight', i: 1, mod: true, out: -1 },
        { key: 'a', i: 1, out: -1 },
      ],
      (c) => assert.equal(C.tabKeyTarget(c.key, c.i, 7, c.mod === true), c.out),
    );
  });

  it('restores only a stored tab whose button is shown', () => {
    assert.equal(C.restorableTab('sync', ['clip', 'files', 'settings']), null);
    assert.equal(C.restorableTab('settings', ['clip', 'files', 'settings']), 'settings');
    assert.equal(C.restorableTab('bogus', ['bogus']), null);
    assert.equal(C.restorableTab(null, ['clip']), null);
  });

  it('cycles focus inside an overlay and pulls it back from outside', () => {
    table(
      [
        { i: 2, n: 3, back: false, out: 0 },
        { i: 0, n: 3, back: true, out: 2 },
        { i: 1, n: 3, back: false, out: 2 },
        { i: -1, n: 3, back: false, out: 0 },
        { i: -1, n: 3, back: true, out: 2 },
        { i: -1, n: 0, back: false, out: -1 },
      ],
      (c) => assert.equal(C.trapFocusIndex(c.i, c.n, c.back), c.out),
    );
  });

  it('splits a dialog body into non-empty paragraphs', () => {
    assert.deepEqual(C.dialogParagraphs('Remove <b>Bob</b>?\n\n  \nThis cannot be undone.\r\n'), ['Remove <b>Bob</b>?', 'This cannot be undone.']);
  });
});

describe('live validation', () => {
  it('checks a WebDAV address in the stated order', () => {
    table(
      [
        { in: '', out: 'Enter the address of your WebDAV server.' },
        { in: 'dav.example.org/remote', out: 'Start the address with https:// so the connection is encrypted.' },
        { in: 'https:///path', out: 'That address has no server name in it.' },
        { in: 'https://user@/x', out: 'That address has no server name in it.' },
        { in: 'HTTPS://dav.example.org', out: '' },
        { in: 'http://localhost:8080/dav', out: '' },
        { in: 'http://127.0.0.1/dav', out: '' },
        { in: 'http://[::1]:80/dav', out: '' },
        { in: 'http://u:p@localhost/dav', out: '' },
        { in: 'http://localhost.evil.org/', out: 'Use https:// so your password is not sent in the clear (http is allowed only for localhost).' },
        { in: 'http://user@evil.org@localhost/', out: '' },
        { in: 'http://localhost@evil.org/', out: 'Use https:// so your password is not sent in the clear (http is allowed only for localhost).' },
        { in: 'http://dav.example.org', out: 'Use https:// so your password is not sent in the clear (http is allowed only for localhost).' },
        { in: 'ftp://dav.example.org', out: 'Start the address with https://.' },
      ],
      (c) => assert.equal(C.webdavAddressProblem(c.in), c.out),
    );
  });

  it('says what the WebDAV form still needs', () => {
    assert.equal(C.webdavFormLine('', ''), '');
    assert.equal(C.webdavFormLine('dav.org', ''), 'Start the address with https:// so the connection is encrypted.');
    assert.equal(C.webdavFormLine('https://dav.org', ' '), 'Enter the username for this server.');
    assert.equal(C.webdavFormLine('https://dav.org', 'ann'), '');
    assert.equal(C.webdavCanSubmit('https://dav.org', ''), false);
    assert.equal(C.webdavCanSubmit('https://dav.org', 'ann'), true);
  });

  it('normalises pairing codes and knows both lengths', () => {
    table(
      [
        { in: '', code: '', complete: false, problem: '' },
        { in: 'ab12-cd 34', code: 'AB12CD34', complete: true, problem: '' },
        { in: 'ab12_cd34_efg4x', code: 'AB12CD34EFG4X', complete: true, problem: '' },
        { in: 'AB12CD3', code: 'AB12CD3', complete: false, problem: 'That code is not complete yet.' },
        { in: 'AB12CD3!', code: 'AB12CD3!', complete: false, problem: 'That code has characters the codes never use.' },
        { in: 'AB12CD34E', code: 'AB12CD34E', complete: false, problem: 'That code is not complete yet.' },
      ],
      (c) => assert.deepEqual(C.pairCodeState(c.in), { code: c.code, complete: c.complete, problem: c.problem }),
    );
  });

  it('checks device names and password length in characters', () => {
    assert.equal(C.deviceNameProblem(''), '');
    assert.equal(C.deviceNameProblem('\u00e9'.repeat(40)), '');
    assert.equal(C.deviceNameProblem('x'.repeat(41)), 'Use 40 characters or fewer.');
    assert.equal(C.deviceNameProblem('Desk\ttop'), 'Device names cannot contain control characters.');
    assert.equal(C.recoveryPasswordLongEnough('\u{1F600}'.repeat(7)), false, 'fourteen UTF-16 units, seven characters');
    assert.equal(C.recoveryPasswordLongEnough('12345678'), true);
  });
});

describe('times and sizes', () => {
  const now = new Date(2024, 2, 10, 0, 10, 0).getTime(); // local time, ten past midnight

  it('says how long ago, in the largest whole unit', () => {
    table(
      [
        { ms: NaN, out: 'at an unknown time' },
        { ms: 'yesterday', out: 'at an unknown time' },
        { ms: now - 9999, out: 'just now' },
        { ms: now + 60000, out: 'just now' },
        { ms: now - 45000, out: '45 seconds ago' },
        { ms: now - 60000, out: '1 minute ago' },
        { ms: now - 3599000, out: '59 minutes ago' },
        { ms: now - 7200000, out: '2 hours ago' },
        { ms: now - 86400000, out: 'yesterday' },
        { ms: now - 3 * 86400000, out: '3 days ago' },
      ],
      (c) => assert.equal(C.agoText(c.ms, now, 'en'), c.out),
    );
  });

  it('counts Today and Yesterday on the calendar, not in 24 hours', () => {
    const twentyToMidnight = new Date(2024, 2, 9, 23, 50).getTime();
    assert.match(C.timeText(now - 60000, now, 'en-US'), /^Today 12:09\sAM$/);
    assert.match(C.timeText(twentyToMidnight, now, 'en-US'), /^Yesterday 11:50\sPM$/);
    assert.match(C.timeText(new Date(2024, 2, 8, 23, 50).getTime(), now, 'en-US'), /^Mar 8, 11:50\sPM$/);
    assert.equal(C.timeText(Infinity, now, 'en-US'), 'at an unknown time');
    assert.equal(C.dateText(undefined, 'en-US'), 'an unknown date');
    assert.ok(!/[\u00a0\u202f]/.test(C.timeText(now, now, 'en-US')), 'no-break spaces replaced');
  });

  it('shows sizes with at most one decimal', () => {
    table(
      [
        { fn: C.humanSize, n: 1023, out: '1,023 B' },
        { fn: C.humanSize, n: 1536, out: '1.5 KB' },
        { fn: C.humanSize, n: 5 * 1024 * 1024 * 1024, out: '5,120 MB' },
        { fn: C.humanSize, n: -4, out: '0 B' },
        { fn: C.fmtBytes, n: 1024 * 1024 * 1.25, out: '1.3 MB' },
        { fn: C.fmtBytes, n: 3 * 1024 ** 4, out: '3 TB' },
        { fn: C.fmtBytes, n: 1024 ** 5, out: '1,024 TB' },
      ],
      (c) => assert.equal(c.fn(c.n, 'en-US'), c.out),
    );
    assert.equal(C.pctText(99.6), '100%');
    assert.equal(C.pctText(NaN), '0%');
  });
});

describe('the command bridge', () => {
  function nativeBridge(answer) {
    const calls = [];
    const listeners = new Map();
    return {
      calls,
      listeners,
      invoke(cmd, args) {
        calls.push([cmd, args]);
        return answer(cmd, args);
      },
      listen(event, cb) {
        listeners.set(event, cb);
        return () => listeners.delete(event);
      },
    };
  }

  it('passes one argument object and resolves with the answer', async () => {
    const native = nativeBridge(async (cmd) => (cmd === 'get_status' ? { running: true } : undefined));
    const b = C.makeBridge(() => native);
    assert.deepEqual(await b.call('get_status'), { running: true });
    assert.equal(await b.call('sync_poll_now'), null);
    await b.call('p2p_window', { open: true });
    assert.deepEqual(native.calls, [
      ['get_status', {}],
      ['sync_poll_now', {}],
      ['p2p_window', { open: true }],
    ]);
  });

  it('rejects with the error record whatever the back end sent', async () => {
    const record = { kind: 'network', message: 'Offline', detail: '', retryable: true, context: 'webdav_test' };
    const native = nativeBridge(async (cmd) => {
      if (cmd === 'webdav_test') throw record;
      if (cmd === 'sync_now') throw new Error('boom');
      throw 'Command ' + cmd + ' not found';
    });
    const b = C.makeBridge(() => native);
    await assert.rejects(b.call('webdav_test'), (e) => (assert.deepEqual(e, record), true));
    await assert.rejects(b.call('Get_status'), (e) => (assert.deepEqual(e, C.normalizeError('Command Get_status not found')), e.kind === 'internal'));
    await assert.rejects(b.call('sync_now'), { kind: 'internal', message: 'boom' });
  });

  it('turns a bridge that is missing or throws at once into a rejection', async () => {
    await assert.rejects(C.makeBridge(() => undefined).call('get_status'), { kind: 'internal', message: C.NOT_CONNECTED });
    const throwing = C.makeBridge(() => ({
      invoke() {
        throw new TypeError('bad args');
      },
    }));
    await assert.rejects(throwing.call('x'), { kind: 'internal', message: 'bad args' });
  });

  it('hands listeners the payload value and gives back an unlisten', () => {
    const native = nativeBridge(() => null);
    const b = C.makeBridge(() => native);
    const got = [];
    const off = b.listen('tvr://drag-drop', (p) => got.push(p));
    native.listeners.get('tvr://drag-drop')('{"paths":["/tmp/a"],"position":{"x":1,"y":2}}');
    native.listeners.get('tvr://drag-drop')({ paths: [] });
    native.listeners.get('tvr://drag-drop')('not json');
    assert.deepEqual(got, [{ paths: ['/tmp/a'], position: { x: 1, y: 2 } }, { paths: [] }, 'not json']);
    off();
    assert.equal(native.listeners.has('tvr://drag-drop'), false);
    assert.equal(typeof C.makeBridge(() => ({ invoke() {} })).listen('x', () => {}), 'function');
  });
});
