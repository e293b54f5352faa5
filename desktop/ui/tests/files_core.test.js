// The Send files tab's decisions, through the script the pages load.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import * as F from '../files_core.js';

const NOW = 1700000000000;
const transfer = (id, status, extra) => ({
  transferId: id,
  direction: 'send',
  peerEmail: 'bob@example.org',
  filename: 'report.pdf',
  status,
  error: null,
  updatedAt: NOW,
  bytes: 0,
  transport: 'relay',
  path: null,
  progressSent: 0,
  progressTotal: 0,
  ...extra,
});
const clipEntry = (id, extra) => ({ id, device: 'peer1', ts: NOW, mime: 'application/x-tolvarine-file', preview: `file${id}.txt`, saved: true, saved_path: null, ...extra });
const view = (extra) => ({ thisDeviceId: 'me', deviceNames: new Map([['peer1', 'Kitchen PC']]), ...extra });
const rowsOf = (extra) => F.buildRows(view(extra)).rows;
const only = (extra) => {
  const rows = rowsOf(extra);
  assert.equal(rows.length, 1);
  return rows[0];
};
const acts = (row) => row.actions.map((a) => `${a.label}${a.primary ? '*' : ''}${a.disabled ? '(off)' : ''}`);

describe('initials and tiles', () => {
  it('takes the first letters of two words, else two letters, upper case', () => {
    table(
      [
        { name: 'two words', text: 'office desk', out: 'OD' },
        { name: 'three words use the first two', text: 'Maren s laptop', out: 'MS' },
        { name: 'one word', text: 'laptop', out: 'LA' },
        { name: 'one letter', text: 'x', out: 'X' },
        { name: 'empty', text: '', out: '?' },
        { name: 'only controls and overrides', text: '\u202e\n', out: '?' },
        { name: 'a letter outside the basic plane stays whole', text: '\u{1D400}bc', out: '\u{1D400}B' },
      ],
      (c) => assert.equal(F.initials(c.text), c.out),
    );
    table(
      [
        { name: 'local part', email: 'bob@example.org', out: 'BO' },
        { name: 'short local part', email: 'x@example.org', out: 'X' },
        { name: 'nothing', email: '', out: '?' },
      ],
      (c) => assert.equal(F.emailInitials(c.email), c.out),
    );
  });

  const own = (id, name, extra) => ({ deviceId: id, name, platform: 'linux', lastSeenAt: NOW, revoked: false, online: false, isThisDevice: false, ...extra });
  const peer = (id, name, extra) => ({ device_id: id, name, online: true, trusted: true, pending: 0, last_seen_secs: 3, ...extra });
  const summary = (v) => {
    const { tiles, empty } = F.buildTiles(v);
    return { tiles: tiles.map((t) => `${t.key}|${t.label}|${t.sub}|${t.send}${t.online ? '|dot' : ''}${t.blocked ? '|blocked' : ''}`), empty };
  };

  it('offers the own account devices when linked, all of them together only when there are two', () => {
    table(
      [
        {
          name: 'one other device: no "All your devices"',
          v: { linked: true, ownDevices: [own('a1', 'Office desk', { online: true }), own('me', 'This one', { isThisDevice: true })] },
          tiles: ['device:a1|Office desk|Online|account|dot', 'email|Email...|Send to any email|email'],
          empty: false,
        },
        {
          name: 'two others, one revoked left out',
          v: { linked: true, ownDevices: [own('a1', 'Office desk'), own('a2', 'Laptop', { online: true }), own('a3', 'Old', { revoked: true })] },
          tiles: ['all|All your devices|Send to all 2 linked devices|all|dot', 'device:a1|Office desk|Offline|account', 'device:a2|Laptop|Online|account|dot', 'email|Email...|Send to any email|email'],
          empty: false,
        },
        {
          name: 'a device record without an id sends to the trusted peers',
          v: { linked: true, ownDevices: [own('', '')] },
          tiles: ['device|Unnamed device|Offline|all-trusted', 'email|Email...|Send to any email|email'],
          empty: false,
        },
        {
          name: 'linked, LAN peers are not own devices',
          v: { linked: true, peers: [peer('d1', 'Kitchen PC')], ownDevices: [] },
          tiles: ['email|Email...|Send to any email|email'],
          empty: true,
        },
      ],
      (c) => assert.deepEqual(summary(c.v), { tiles: c.tiles, empty: c.empty }),
    );
  });

  it('offers the online LAN peers when not linked, and sends only to approved ones', () => {
    table(
      [
        {
          name: 'trusted, untrusted, offline, nameless',
          v: { linked: false, peers: [peer('d1', 'Kitchen PC'), peer('d2', 'Stranger', { trusted: false }), peer('d3', 'Away', { online: false }), peer('d4', '')] },
          tiles: [
            'device:d1|Kitchen PC|On your network|lan|dot',
            'device|Stranger|Not approved yet|all-trusted|dot|blocked',
            'device:d4|Unnamed device (d4)|On your network|lan|dot',
            'email|Email...|Send to any email|email',
          ],
          empty: false,
        },
        {
          name: 'nobody around',
          v: { linked: false, peers: [peer('d3', 'Away', { online: false })] },
          tiles: ['email|Email...|Send to any email|email'],
          empty: true,
        },
        {
          name: 'without an account service there is no e-mail to send to',
          v: { linked: false, accountAvailable: false, peers: [] },
          tiles: [],
          empty: true,
        },
        {
          name: 'contacts after the devices',
          v: { linked: true, ownDevices: [], contacts: [{ email: 'ann@example.org', online: true }, { email: 'cy@example.org', online: false }] },
          tiles: ['contact:ann@example.org|ann@example.org|Online|contact|dot', 'contact:cy@example.org|cy@example.org|Contact|contact', 'email|Email...|Send to any email|email'],
          empty: false,
        },
      ],
      (c) => assert.deepEqual(summary(c.v), { tiles: c.tiles, empty: c.empty }),
    );
    assert.match(F.emptyTilesHint(true), /^No other devices or contacts found yet\. Choose Email/);
    assert.doesNotMatch(F.emptyTilesHint(false), /Email|contact/);
  });

  it('signs what the tiles show, not the clocks that tick', () => {
    const base = { linked: false, peers: [peer('d1', 'Kitchen PC')], ownDevices: [own('a1', 'Desk')] };
    const sig = F.tileSignature(base);
    assert.equal(F.tileSignature({ ...base, peers: [peer('d1', 'Kitchen PC', { last_seen_secs: 99, pending: 4 })], ownDevices: [own('a1', 'Desk', { lastSeenAt: NOW + 5 })] }), sig);
    table(
      [
        { name: 'a peer goes offline', v: { ...base, peers: [peer('d1', 'Kitchen PC', { online: false })] } },
        { name: 'a peer is trusted', v: { ...base, peers: [peer('d1', 'Kitchen PC', { trusted: false })] } },
        { name: 'a device comes online', v: { ...base, ownDevices: [own('a1', 'Desk', { online: true })] } },
        { name: 'the account is linked', v: { ...base, linked: true } },
        { name: 'a contact appears', v: { ...base, contacts: [{ email: 'a@b', online: false }] } },
      ],
      (c) => assert.notEqual(F.tileSignature(c.v), sig),
    );
  });

  it('asks before a direct connection only under "ask_first", only of a send to someone else and only without a stored choice', () => {
    table(
      [
        { name: 'ask first, nothing stored', mode: 'ask_first', per: {}, out: true },
        { name: 'ask first, relay stored', mode: 'ask_first', per: { 'a@b': 'force_relay' }, out: false },
        { name: 'ask first, inherit stored', mode: 'ask_first', per: { 'a@b': 'inherit' }, out: false },
        { name: 'ask first, stored in other case', mode: 'ask_first', per: { 'A@B': 'allow_direct' }, out: false },
        { name: 'ask first, only another address stored', mode: 'ask_first', per: { 'a@bc': 'allow_direct' }, out: true },
        { name: 'another mode', mode: 'prefer_direct', per: {}, out: false },
        { name: 'an odd table', mode: 'ask_first', per: null, out: true },
        { name: 'to the own account', mode: 'ask_first', per: {}, own: 'a@b', out: false },
        { name: 'to the own account, other case', mode: 'ask_first', per: {}, own: 'A@B', out: false },
        { name: 'to someone else', mode: 'ask_first', per: {}, own: 'me@b', out: true },
        { name: 'not linked', mode: 'ask_first', per: {}, own: '', out: true },
      ],
      (c) => assert.equal(F.needsDirectQuestion(c.mode, c.per, 'a@b', c.own), c.out),
    );
  });
});

describe('picking', () => {
  it('stages absolute paths once each, in the order they came', () => {
    assert.deepEqual(F.stagePaths(['/a/x.txt'], ['/a/y.txt', '/a/x.txt', 'relative.txt', '', null, '/a/y.txt']), ['/a/x.txt', '/a/y.txt']);
    assert.deepEqual(F.stagePaths(undefined, undefined), []);
    assert.equal(F.baseName('/home/u/Report 2024.pdf'), 'Report 2024.pdf');
    assert.deepEqual([F.readyText(1), F.readyText(3)], ['1 file ready', '3 files ready']);
  });

  it('mints progress ids that are never a transfer id and never repeat', () => {
    const mint = F.makeProgressIds(() => 1700000000123.7);
    assert.deepEqual([mint(), mint()], ['lanp-1700000000123-1', 'lanp-1700000000123-2']);
  });
});

describe('mapped transfer failures', () => {
  it('says each known failure in the user\'s words; the first match wins', () => {
    table(
      [
        { name: 'no message', msg: '', out: 'Transfer failed - the reason was not recorded. Try again.' },
        { name: 'null', msg: null, out: 'Transfer failed - the reason was not recorded. Try again.' },
        { name: 'handled offer', msg: 'respond: no such pending offer t-9', out: 'This request was already handled.' },
        { name: 'handled clip', msg: 'No such history item.', out: 'This request was already handled.' },
        { name: 'key changed', msg: 'peer device key changed', out: /^SECURITY WARNING: the recipient's device key changed/ },
        { name: 'no device, with the address', msg: 'recipient has not linked a device yet', email: 'ann@example.org', out: /^ann@example\.org is on Tolvarine but hasn't linked a device yet\./ },
        { name: 'no device, no address', msg: 'recipient has not linked a device yet', out: /^That address is on Tolvarine/ },
        { name: 'not available', msg: 'send: recipient is not available', out: /^That address is not available to receive files - they must have a tolvarine\.app account/ },
        { name: 'declined', msg: 'recipient declined', out: 'The recipient declined the file.' },
        { name: 'device gone', msg: 'that device is no longer available', out: /^That device is no longer linked to your account\./ },
        { name: 'bad hash', msg: "chunk 3 does not match the sender's manifest hash", out: 'Transfer failed - ask the sender to try again.' },
        { name: 'size cap', msg: "file exceeds the relay's transfer size cap of 104857600 bytes", out: "That file is larger than the relay's limit (100 MB)." },
        { name: 'two matches: the earlier rule', msg: 'recipient declined; no such pending offer', out: 'This request was already handled.' },
        { name: 'anything else, bounded', msg: `disk full\u202e ${'x'.repeat(300)}`, out: (s) => s.startsWith('disk full x') && Array.from(s).length === 240 },
      ],
      (c) => {
        const got = F.filesendErrorMessage(c.msg, c.email);
        if (typeof c.out === 'function') assert.ok(c.out(got), got);
        else if (c.out instanceof RegExp) assert.match(got, c.out);
        else assert.equal(got, c.out);
      },
    );
  });
});

describe('live LAN rows', () => {
  const start = (id, extra) => ({ direction: 'receive', id, kind: 'start', name: 'photo.jpg', fromName: 'Kitchen PC', done: 0, total: 2048, message: '', ...extra });

  it('starts, advances and ends a row; an unknown id is ignored', () => {
    let rows = F.applyLanProgress([], start('t1'));
    assert.deepEqual(rows, [{ id: 't1', direction: 'receive', peer: 'Kitchen PC', name: 'photo.jpg', done: 0, total: 2048, state: 'active', message: '' }]);
    rows = F.applyLanProgress(rows, { id: 't1', kind: 'progress', done: 1024, total: 2048 });
    assert.equal(rows[0].done, 1024);
    assert.equal(F.applyLanProgress(rows, { id: 'nope', kind: 'progress', done: 1 }), null);
    assert.equal(F.applyLanProgress(rows, { id: 'nope', kind: 'error', message: 'x' }), null);
    assert.equal(F.applyLanProgress(rows, { id: 't1', kind: 'finish' }), null, 'a kind it does not know');
    const failed = F.applyLanProgress(rows, { id: 't1', kind: 'error', message: '' });
    assert.deepEqual([failed[0].state, failed[0].message], ['error', 'Transfer failed.']);
    assert.equal(F.applyLanProgress(failed, { id: 't1', kind: 'progress', done: 2048 }), null, 'a failed row stays failed');
    const received = F.applyLanProgress(rows, { id: 't1', kind: 'progress', done: 2048, total: 2048 });
    assert.equal(received[0].state, 'done', 'a receive ends with its last byte');
    assert.equal(F.applyLanProgress(received, { id: 't1', kind: 'error', message: 'late' }), null, 'an ended row stays ended');
    const send = [{ id: 's', direction: 'send', peer: 'K', name: 'a', done: 0, total: 10, state: 'active', message: '' }];
    assert.equal(F.applyLanProgress(send, { id: 's', kind: 'progress', done: 10, total: 10 })[0].state, 'active', "a send ends with its command's answer");
  });

  it('fills the gaps of a start and keeps the name of a send\'s tile when it is replaced', () => {
    table(
      [
        { name: 'no direction is a receive, no sender a trusted device', rows: [], ev: start('t2', { direction: undefined, fromName: '' }), peer: 'a trusted device', direction: 'receive' },
        { name: 'a send keeps the tile it went to', rows: [{ id: 'lanp-1-1', direction: 'send', peer: 'Kitchen PC', name: 'a.txt', done: 0, total: 0, state: 'active', message: '' }], ev: start('lanp-1-1', { direction: 'send', fromName: 'This laptop' }), peer: 'Kitchen PC', direction: 'send' },
        { name: 'a sender name is bounded', rows: [], ev: start('t3', { fromName: `\u202e${'K'.repeat(80)}` }), peer: 'K'.repeat(48), direction: 'receive' },
      ],
      (c) => {
        const rows = F.applyLanProgress(c.rows, c.ev);
        assert.equal(rows.length, 1);
        assert.deepEqual([rows[0].peer, rows[0].direction], [c.peer, c.direction]);
      },
    );
  });
});

describe('the Transfers list', () => {
  it('says every state of an account transfer with the actions that fit it', () => {
    table(
      [
        { name: 'sending, total known', t: transfer('t', 'sending', { progressSent: 45, progressTotal: 100 }), status: 'Sending... 45%', bar: 0.45, acts: ['Cancel'], remove: '' },
        { name: 'receiving, total unknown', t: transfer('t', 'receiving', { direction: 'receive' }), status: 'Receiving...', bar: null, acts: ['Cancel'], remove: '' },
        { name: 'complete send', t: transfer('t', 'complete'), status: 'Sent', bar: null, acts: [], remove: 'transfer' },
        { name: 'complete receive with a path', t: transfer('t', 'complete', { direction: 'receive', path: '/d/r.pdf' }), status: 'Received', bar: null, acts: ['Open', 'Show in folder'], remove: 'transfer' },
        { name: 'complete receive without a path', t: transfer('t', 'complete', { direction: 'receive' }), status: 'Received', bar: null, acts: [], remove: 'transfer' },
        { name: 'queued', t: transfer('t', 'queued'), status: 'Queued - waiting for bob@example.org to come online', bar: null, acts: ['Cancel'], remove: '' },
        { name: 'queued, nameless', t: transfer('t', 'queued', { peerEmail: '' }), status: 'Queued - waiting for that contact to come online', bar: null, acts: ['Cancel'], remove: '' },
        { name: 'interrupted', t: transfer('t', 'interrupted'), status: 'Interrupted - will retry', bar: null, acts: ['Resume now*', 'Cancel'], remove: '' },
        { name: 'expired', t: transfer('t', 'expired'), status: 'Expired - recipient never came online', bar: null, acts: ['Retry*', 'Cancel'], remove: 'transfer' },
        { name: 'canceled', t: transfer('t', 'canceled'), status: 'Cancelled', bar: null, acts: [], remove: 'transfer' },
        { name: 'by sender', t: transfer('t', 'cancelled_by_sender'), status: 'Cancelled by sender', bar: null, acts: [], remove: 'transfer' },
        { name: 'by receiver', t: transfer('t', 'cancelled_by_receiver'), status: 'Cancelled by receiver', bar: null, acts: [], remove: 'transfer' },
        { name: 'declined', t: transfer('t', 'declined'), status: 'Declined', bar: null, acts: [], remove: 'transfer' },
        { name: 'error, mapped', t: transfer('t', 'error', { error: 'recipient declined' }), status: 'The recipient declined the file.', bar: null, acts: [], remove: 'transfer', danger: true },
        { name: 'error, none recorded', t: transfer('t', 'error'), status: 'Transfer failed - the reason was not recorded. Try again.', bar: null, acts: [], remove: 'transfer', danger: true },
        { name: 'a state from a newer version', t: transfer('t', 'paused_by_peer'), status: 'paused_by_peer', bar: null, acts: [], remove: '' },
      ],
      (c) => {
        const row = only({ transfers: [c.t] });
        assert.deepEqual(
          { status: row.status, bar: row.bar, acts: acts(row), remove: row.remove, danger: row.danger },
          { status: c.status, bar: c.bar, acts: c.acts, remove: c.remove, danger: c.danger === true },
        );
      },
    );
  });

  it('reads who and which file as text, bounded', () => {
    table(
      [
        { name: 'send', t: transfer('t', 'complete'), line: ['To ', 'bob@example.org', 'report.pdf'] },
        { name: 'receive, no name, no file', t: transfer('t', 'complete', { direction: 'receive', peerEmail: '', filename: null }), line: ['From ', 'an unnamed contact', ''] },
        { name: 'markup and overrides', t: transfer('t', 'complete', { peerEmail: '<b>x</b>@e\u202e.org', filename: `${'f'.repeat(130)}.exe` }), line: ['To ', '<b>x</b>@e.org', 'f'.repeat(120)] },
      ],
      (c) => {
        const row = only({ transfers: [c.t] });
        assert.deepEqual([row.lead, row.peer, row.file], c.line);
      },
    );
  });

  it('shows live rows, offers and file clips as their state says', () => {
    const live = (extra) => ({ id: 'x', direction: 'send', peer: 'Kitchen PC', name: 'a.txt', done: 0, total: 0, state: 'active', message: '', ...extra });
    table(
      [
        { name: 'preparing a send', src: { live: [live()] }, line: 'To Kitchen PC: a.txt', status: 'Preparing to send...', acts: [], remove: '' },
        { name: 'sending with a total', src: { live: [live({ done: 1024, total: 4096 })] }, line: 'To Kitchen PC: a.txt', status: 'Sending... 25% - 1 KB of 4 KB', bar: 0.25, acts: [], remove: '' },
        { name: 'receiving without a total', src: { live: [live({ direction: 'receive', peer: '' })] }, line: 'From that device: a.txt', status: 'Receiving...', acts: [], remove: '' },
        { name: 'sent', src: { live: [live({ state: 'done' })] }, line: 'To Kitchen PC: a.txt', status: 'Sent', acts: [], remove: 'live' },
        { name: 'failed', src: { live: [live({ state: 'error', message: 'Connection reset' })] }, line: 'To Kitchen PC: a.txt', status: 'Connection reset', acts: [], remove: 'live', danger: true },
        {
          name: 'an offer',
          src: { offers: [{ transferId: 'o', fromEmail: 'eve@example.org', fromAccount: 7, sizeBucket: '1-10 MB', filename: 'x.zip', size: null }] },
          line: 'From eve@example.org: x.zip',
          status: 'Wants to send you a file (1-10 MB)',
          acts: ['Accept*', 'Decline', 'Always accept'],
          remove: '',
        },
        { name: 'an offer without names', src: { offers: [{ transferId: 'o', fromEmail: '', filename: null, sizeBucket: null }] }, line: 'From an unnamed sender: a file', status: 'Wants to send you a file', acts: ['Accept*', 'Decline', 'Always accept'], remove: '' },
        { name: 'a clip from here never claims delivery', src: { clips: [clipEntry(1, { device: 'me' })] }, line: 'To your devices: file1.txt', status: 'Shared on LAN', acts: [], remove: 'clip' },
        { name: 'a clip waiting', src: { clips: [clipEntry(2, { saved: false })] }, line: 'From Kitchen PC: file2.txt', status: 'Waiting for you to accept', acts: ['Accept & save*'], remove: '' },
        { name: 'a clip saved with its path', src: { clips: [clipEntry(3, { saved_path: '/d/file3.txt' })] }, line: 'From Kitchen PC: file3.txt', status: 'Received', acts: ['Open', 'Show in folder'], remove: '' },
        { name: 'a clip saved by an older version', src: { clips: [clipEntry(4)] }, line: 'From Kitchen PC: file4.txt', status: 'Received', acts: ['Save as...'], remove: '' },
        { name: 'a clip from a device nobody named', src: { clips: [clipEntry(5, { device: 'zz', saved: false })] }, line: 'From Another device: file5.txt', status: 'Waiting for you to accept', acts: ['Accept & save*'], remove: '' },
      ],
      (c) => {
        const row = only(c.src);
        assert.deepEqual(
          { line: `${row.lead}${row.peer}${row.file ? `: ${row.file}` : ''}`, status: row.status, bar: row.bar, acts: acts(row), remove: row.remove, danger: row.danger },
          { line: c.line, status: c.status, bar: c.bar === undefined ? null : c.bar, acts: c.acts, remove: c.remove, danger: c.danger === true },
        );
      },
    );
  });

  it('crosses out a received file that is gone, and only that one', () => {
    const states = new Map([
      ['t1', false],
      ['t2', true],
      ['3', false],
    ]);
    const rows = rowsOf({
      fileStates: states,
      transfers: [transfer('t1', 'complete', { direction: 'receive', path: '/d/a' }), transfer('t2', 'complete', { direction: 'receive', path: '/d/b' }), transfer('t3', 'complete', { direction: 'receive', path: '/d/c' })],
      clips: [clipEntry(3, { saved_path: '/d/file3.txt', ts: NOW - 1 })],
    });
    assert.deepEqual(
      rows.map((r) => [r.key, r.crossed]),
      [
        ['tx:t1', true],
        ['tx:t2', false],
        ['tx:t3', false],
        ['clip:3', true],
      ],
    );
  });

  it('puts live rows and offers on top in their order, then the rest newest first', () => {
    const rows = rowsOf({
      transfers: [transfer('old', 'complete', { updatedAt: NOW - 5000 }), transfer('new', 'complete', { updatedAt: NOW })],
      clips: [clipEntry(7, { ts: NOW - 1000 }), clipEntry(8, { ts: NOW - 9000 })],
      offers: [{ transferId: 'o1' }, { transferId: 'o2' }],
      live: [{ id: 'l1', direction: 'receive', state: 'active' }],
    });
    assert.deepEqual(
      rows.map((r) => r.key),
      ['lan:l1', 'offer:o1', 'offer:o2', 'tx:new', 'clip:7', 'tx:old', 'clip:8'],
    );
  });

  it('builds at most 200 rows and names the total in a footer', () => {
    table(
      [
        { name: '200 fit', n: 200, shown: 200, footer: '' },
        { name: 'the 201st is not built', n: 201, shown: 200, footer: 'Showing the latest 200 of 201. Search above to find an older transfer.' },
        { name: 'clips count too', n: 150, clips: 100, shown: 200, footer: 'Showing the latest 200 of 250. Search above to find an older transfer.' },
      ],
      (c) => {
        const transfers = Array.from({ length: c.n }, (_, i) => transfer(`t${i}`, 'complete', { updatedAt: NOW - i }));
        const clips = Array.from({ length: c.clips || 0 }, (_, i) => clipEntry(i, { ts: NOW - c.n - i }));
        const list = F.buildRows(view({ transfers, clips }));
        assert.deepEqual([list.rows.length, list.footer, list.rows[0].key], [c.shown, c.footer, 'tx:t0']);
        if (c.n > 200 && !c.clips) assert.ok(!list.rows.some((r) => r.key === 'tx:t200'));
      },
    );
  });

  it('says why the list is empty, and filters the rows the page holds by the search', () => {
    table(
      [
        { name: 'nothing yet', src: {}, query: '', keys: [], empty: 'Files you send or receive will show up here.' },
        { name: 'nothing matches', src: { clips: [clipEntry(1)] }, query: 'zzz', keys: [], empty: 'No transfers match your search.' },
        { name: 'a clip by its file name, any case', src: { clips: [clipEntry(1), clipEntry(2)] }, query: ' FILE2 ', keys: ['clip:2'], empty: '' },
        { name: 'a live row by its peer', src: { live: [{ id: 'l', direction: 'send', peer: 'Kitchen PC', name: 'a', state: 'active' }] }, query: 'kitchen', keys: ['lan:l'], empty: '' },
        { name: 'transfers were searched already', src: { transfers: [transfer('t', 'complete')] }, query: 'kitchen', keys: ['tx:t'], empty: '' },
      ],
      (c) => {
        const list = F.buildRows(view({ ...c.src, query: c.query }));
        assert.deepEqual([list.rows.map((r) => r.key), list.empty], [c.keys, c.empty]);
      },
    );
  });

  it('rebuilds for a change of structure, never for progress alone', () => {
    const sig = (src) => F.structureSignature(F.buildRows(view(src)));
    const live = (extra) => ({ live: [{ id: 'l', direction: 'send', peer: 'P', name: 'a', done: 10, total: 100, state: 'active', ...extra }] });
    const tx = (extra) => ({ transfers: [transfer('t', 'sending', { progressSent: 10, progressTotal: 100, ...extra })] });
    assert.equal(sig(live({ done: 90 })), sig(live()), 'a live row advancing');
    assert.equal(sig(tx({ progressSent: 77, updatedAt: NOW + 3000 })), sig(tx()), 'a transfer advancing');
    table(
      [
        { name: 'a live row learns its total', a: live({ total: 0 }), b: live() },
        { name: 'a live row ends', a: live({ state: 'done' }), b: live() },
        { name: 'a transfer changes state', a: tx({ status: 'interrupted' }), b: tx() },
        { name: 'a received file goes missing', a: { fileStates: new Map([['t', false]]), transfers: [transfer('t', 'complete', { direction: 'receive', path: '/d' })] }, b: { transfers: [transfer('t', 'complete', { direction: 'receive', path: '/d' })] } },
        { name: 'a row more', a: { ...tx(), clips: [clipEntry(1)] }, b: tx() },
      ],
      (c) => assert.notEqual(sig(c.a), sig(c.b)),
    );
  });

  it('gives focus back to the same row, else the nearest one with a button below, then above', () => {
    const row = (key, buttons) => ({ key, actions: buttons ? [{ act: 'x' }] : [], remove: '' });
    table(
      [
        { name: 'the row is still there', old: ['a', 'b', 'c'], focused: 'b', rows: [row('a', 1), row('b', 1), row('c', 1)], out: 'b' },
        { name: 'gone: the next one down', old: ['a', 'b', 'c', 'd'], focused: 'b', rows: [row('a', 1), row('c', 0), row('d', 1)], out: 'd' },
        { name: 'gone at the end: the nearest above', old: ['a', 'b', 'c'], focused: 'c', rows: [row('a', 1), row('b', 0)], out: 'a' },
        { name: 'there but without buttons now', old: ['a', 'b'], focused: 'b', rows: [row('a', 1), row('b', 0)], out: 'a' },
        { name: 'no row has one', old: ['a'], focused: 'a', rows: [row('b', 0)], out: null },
        { name: 'an empty list', old: ['a'], focused: 'a', rows: [], out: null },
      ],
      (c) => assert.equal(F.refocusKey(c.old, c.focused, c.rows), c.out),
    );
  });

  it('checks on disk the received files with a path, and merges the two answers', () => {
    const ids = F.fileStateIds(
      [transfer('r1', 'complete', { direction: 'receive', path: '/d/a' }), transfer('r2', 'complete', { direction: 'receive' }), transfer('s1', 'complete', { path: '/d/b' })],
      [clipEntry(1, { saved_path: '/d/1' }), clipEntry(2), clipEntry(3, { device: 'me', saved_path: '/d/3' }), clipEntry(4, { saved: false, saved_path: '/d/4' })],
      'me',
    );
    assert.deepEqual(ids, { transfers: ['r1'], clips: [1] });
    const merged = F.mergeFileStates({ r1: false, bad: 'yes' }, null, { 1: true });
    assert.deepEqual([...merged], [
      ['r1', false],
      ['1', true],
    ]);
  });
});

describe('incoming-file cards', () => {
  it('shows the first offer, "1 of n" only when more wait, and the size it knows', () => {
    assert.equal(F.offerCard([]), null);
    table(
      [
        { name: 'one, with a size', offers: [{ transferId: 'a', fromEmail: 'eve@example.org', filename: 'x.zip', size: 2048, sizeBucket: '1-10 KB' }], card: ['', 'eve@example.org wants to send you a file', 'x.zip', '2 KB'] },
        { name: 'two, only the bucket', offers: [{ transferId: 'a', fromEmail: '', filename: '', size: null, sizeBucket: '1-10 MB' }, { transferId: 'b' }], card: ['1 of 2', 'An unnamed sender wants to send you a file', 'a file', '1-10 MB'] },
        { name: 'nothing about the size', offers: [{ transferId: 'a', fromEmail: 'e@x' }], card: ['', 'e@x wants to send you a file', 'a file', ''] },
      ],
      (c) => {
        const card = F.offerCard(c.offers);
        assert.deepEqual([card.count, card.title, card.file, card.size], c.card);
      },
    );
    assert.notEqual(F.offerCard([{ transferId: 'a' }]).key, F.offerCard([{ transferId: 'a' }, { transferId: 'b' }]).key, 'a second offer rewrites the count');
  });

  it('names the sending device, or only that it is trusted', () => {
    table(
      [
        { name: 'named', offer: { transferId: 't', name: 'a.png', size: 1536, fromName: 'Kitchen PC' }, waiting: 1, card: ['', 'Save file from Kitchen PC?', 'a.png', '1.5 KB'] },
        { name: 'nameless, more waiting', offer: { transferId: 't', name: '', size: 0, fromName: '' }, waiting: 3, card: ['1 of 3', 'A trusted device wants to send you a file', 'a file', ''] },
      ],
      (c) => {
        const card = F.lanFileCard(c.offer, c.waiting);
        assert.deepEqual([card.count, card.title, card.file, card.size], c.card);
      },
    );
    assert.equal(F.arrivalTitle({ name: '' }), 'Received a file');
    assert.equal(F.arrivalTitle({ name: 'r\u202eport.pdf' }), 'Received rport.pdf');
  });

  it('queues new LAN offers once, keeps the one on the card and drops those no longer pending', () => {
    const o = (id) => ({ transferId: id, name: `${id}.txt`, mime: 'text/plain', size: 1, fromName: 'K' });
    let queue = F.mergeLanOffers([], null, [o('a'), o('b')]);
    assert.deepEqual(queue.map((q) => q.transferId), ['a', 'b']);
    queue = F.mergeLanOffers(queue.slice(1), 'a', [o('a'), o('b'), o('c')]);
    assert.deepEqual(queue.map((q) => q.transferId), ['b', 'c'], 'the shown one is not queued again');
    queue = F.mergeLanOffers(queue, 'a', [o('c'), o('c')]);
    assert.deepEqual(queue.map((q) => q.transferId), ['c']);
  });
});

describe('contacts', () => {
  it('reads the contacts view, skipping rows without an address', () => {
    const v = F.contactsView({ accepted: [{ email: 'a@x', online: 1 }, { email: '' }], pending: [{ email: 'p@x', accountId: 4 }], pendingOut: [{ email: 'o@x' }, null] });
    assert.deepEqual(v, { accepted: [{ email: 'a@x', online: false }], pending: [{ email: 'p@x', accountId: 4 }], pendingOut: [{ email: 'o@x' }] });
    assert.deepEqual(F.contactsView(null), { accepted: [], pending: [], pendingOut: [] });
  });

  it('lets a poll write the line only when the user has not spoken in the last eight seconds', () => {
    const line = new F.ContactLine();
    table(
      [
        { name: 'a poll on an empty line', write: 'poll', text: 'Contacts unavailable (link a device first).', at: 0, ok: true },
        { name: 'the same text again', write: 'poll', text: 'Contacts unavailable (link a device first).', at: 100, ok: false },
        { name: 'the user speaks', write: 'user', text: 'Request sent to a@x.', at: 1000, ok: true },
        { name: 'a poll 7.9 s later', write: 'poll', text: 'Contacts unavailable (link a device first).', at: 8900, ok: false },
        { name: 'a poll 8 s later', write: 'poll', text: 'Contacts unavailable (link a device first).', at: 9000, ok: true },
        { name: 'the user clears the line', write: 'user', text: '', at: 9100, ok: true },
        { name: 'a poll right after an empty write', write: 'poll', text: 'Other.', at: 9200, ok: true },
      ],
      (c) => {
        assert.equal(line[c.write](c.text, c.at), c.ok);
        if (c.ok) assert.equal(line.text, c.text);
      },
    );
  });
});
