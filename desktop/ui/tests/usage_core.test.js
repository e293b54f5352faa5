// The Usage tab's rules: the relay quota line, the Sent and Received bars with their names and
// legends, the categories, the device lines, and when "All your devices" may be chosen.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import * as K from '../usage_core.js';

const KB = 1024;
const MB = 1024 * 1024;
const row = (category, transport, direction, bytes, count = 1) => ({ category, transport, direction, bytes, count });

describe('the relay quota', () => {
  it('reads used of cap with a whole percentage capped at 100, and 0 % for a cap of 0', () => {
    table(
      [
        { name: 'a quarter', relay: { used_today: 256 * KB, cap: MB, transfer_max_bytes: 2 * MB }, text: '256 KB of 1 MB (25%)', percent: 25 },
        { name: 'rounded', relay: { used_today: 2, cap: 3, transfer_max_bytes: 0 }, text: '2 B of 3 B (67%)', percent: 67 },
        { name: 'over the cap', relay: { used_today: 5 * MB, cap: MB, transfer_max_bytes: 0 }, text: '5 MB of 1 MB (100%)', percent: 100 },
        { name: 'a cap of 0', relay: { used_today: 10, cap: 0, transfer_max_bytes: 0 }, text: '10 B of 0 B (0%)', percent: 0 },
      ],
      (c) => {
        const q = K.quotaView({ relay: c.relay });
        assert.equal(q.available, true);
        assert.equal(q.text, c.text);
        assert.equal(q.percent, c.percent);
      },
    );
    assert.equal(K.quotaView({ relay: { used_today: 0, cap: 1, transfer_max_bytes: 5 * 1024 * MB } }).capText, 'Per-transfer cap: 5 GB');
  });

  it('is unavailable without a quota or its relay', () => {
    for (const quota of [null, undefined, {}, { relay: null }, { relay: 'x' }, []]) {
      assert.deepEqual(K.quotaView(quota), { available: false, text: 'Relay quota unavailable.' }, JSON.stringify(quota));
    }
  });
});

describe('the Sent and Received bars', () => {
  const ROWS = [
    row('filesend', 'relay', 'out', 3 * KB),
    row('clipboard', 'lan', 'out', KB),
    row('clipboard', 'folder', 'out', 0, 2),
    row('clipboard', 'webdav', 'in', 4 * KB),
    row('foldersync', 'local', 'in', 4 * KB),
    // counted in no bar: an unknown category, an unknown transport, a transfer without a rung
    row('files', 'lan', 'out', 100 * MB),
    row('clipboard', 'bluetooth', 'out', 100 * MB),
    row('filesend', '', 'out', 100 * MB),
    { category: 'clipboard', transport: 'lan', direction: 'out', bytes: 'lots', count: 1 },
  ];

  it('draws categories in table order by their share of the direction, with names and tooltips', () => {
    const sent = K.directionView(ROWS, 'out');
    assert.deepEqual(
      sent.segments.map((s) => [s.label, s.color, s.share, s.tooltip]),
      [
        ['Clipboard', '#3b82f6', 0.25, 'Clipboard: 1 KB'],
        ['File send', '#22c55e', 0.75, 'File send: 3 KB'],
      ],
    );
    assert.equal(sent.name, 'Clipboard 1 KB, File send 3 KB');
    assert.equal(sent.totalText, '4 KB total');
    const received = K.directionView(ROWS, 'in');
    assert.deepEqual(
      received.segments.map((s) => [s.label, s.share]),
      [
        ['Clipboard', 0.5],
        ['Folder jobs', 0.5],
      ],
    );
    assert.equal(received.totalText, '8 KB total');
  });

  it('lists every category and transport present in the direction, in table order, in its colour', () => {
    assert.deepEqual(K.directionView(ROWS, 'out').legend, [
      { text: 'Clipboard - Folder', color: '#3b82f6' },
      { text: 'Clipboard - LAN', color: '#60a5fa' },
      { text: 'File send - Relay', color: '#4ade80' },
    ]);
    assert.deepEqual(K.directionView(ROWS, 'in').legend, [
      { text: 'Clipboard - WebDAV', color: '#2563eb' },
      { text: 'Folder jobs - Local', color: '#f59e0b' },
    ]);
  });

  it('says no activity yet, under the bar and as its name, when the direction moved nothing', () => {
    for (const rows of [[], null, [row('files', 'lan', 'out', 5)], [row('clipboard', 'lan', 'in', 5)]]) {
      const v = K.directionView(rows, 'out');
      assert.deepEqual({ segments: v.segments, name: v.name, total: v.totalText }, { segments: [], name: 'No activity yet', total: 'No activity yet' }, JSON.stringify(rows));
    }
  });
});

describe('by category', () => {
  it('gives each category with rows both directions and its transports across both', () => {
    const cats = K.categoryViews([row('filesend', 'relay', 'out', 3 * KB), row('filesend', 'lan', 'in', KB), row('clipboard', 'lan', 'out', 0)]);
    assert.deepEqual(
      cats.map((c) => [c.label, c.line, c.segments.map((s) => [s.label, s.color, s.share])]),
      [
        ['Clipboard', 'Out 0 B / In 0 B', []],
        [
          'File send',
          'Out 3 KB / In 1 KB',
          [
            ['LAN', '#22c55e', 0.25],
            ['Relay', '#4ade80', 0.75],
          ],
        ],
      ],
    );
    assert.deepEqual(K.categoryViews([]), []);
    assert.deepEqual(K.categoryViews([row('files', 'lan', 'out', 1)]), []);
  });
});

describe('the device lines', () => {
  it('names a device by its label, else by the start of its id, with the whole text as title', () => {
    const long = 'x'.repeat(300);
    table(
      [
        { name: 'a label', d: { label: 'Desk', deviceId: 'abcdefghijklmnop' }, out: { name: 'Desk', title: 'Desk' } },
        { name: 'a long label', d: { label: long, deviceId: 'a' }, out: { name: 'x'.repeat(240), title: 'x'.repeat(240) } },
        { name: 'no label', d: { label: '', deviceId: 'abcdefghijklmnop' }, out: { name: 'abcdefghij...', title: 'abcdefghijklmnop' } },
        { name: 'a short id', d: { label: '', deviceId: 'abcdefghij' }, out: { name: 'abcdefghij', title: 'abcdefghij' } },
        { name: 'nothing', d: { label: '', deviceId: '' }, out: { name: 'Unknown device', title: 'Unknown device' } },
        { name: 'markup is text', d: { label: '<b>Evil</b>', deviceId: 'a' }, out: { name: '<b>Evil</b>', title: '<b>Evil</b>' } },
      ],
      (c) => assert.deepEqual(K.deviceName(c.d), c.out),
    );
    assert.deepEqual(
      K.deviceViews([{ label: 'Desk', deviceId: 'd1', bytesOut: 2 * MB, bytesIn: KB }, 'junk']).map((d) => d.line),
      ['Sent 2 MB / Received 1 KB'],
    );
  });
});

describe('a whole answer', () => {
  it('hints at unreachable service figures only for a linked all-devices view answered locally', () => {
    table(
      [
        { name: 'linked, all, local', a: { linked: true, source: 'local' }, scope: 'all', hint: K.SERVER_HINT },
        { name: 'linked, all, server', a: { linked: true, source: 'server' }, scope: 'all', hint: null },
        { name: 'unlinked, all, local', a: { linked: false, source: 'local', peerCount: 2 }, scope: 'all', hint: null },
        { name: 'linked, this device', a: { linked: true, source: 'local' }, scope: 'device', hint: null },
      ],
      (c) => assert.equal(K.detailView(c.a, c.scope).serverHint, c.hint),
    );
    assert.equal(K.detailView({ devices: [] }, 'device').devices, null, 'no device list for this device alone');
    assert.deepEqual(K.detailView({ devices: [] }, 'all').devices, []);
  });

  it('allows all devices with an account or a known peer, and falls back from them without', () => {
    table(
      [
        { name: 'linked', a: { linked: true, peerCount: 0 }, scope: 'all', out: { allowAll: true, hint: null, fallBack: false } },
        { name: 'a peer', a: { linked: false, peerCount: 1 }, scope: 'all', out: { allowAll: true, hint: null, fallBack: false } },
        { name: 'neither, showing all', a: { linked: false, peerCount: 0 }, scope: 'all', out: { allowAll: false, hint: K.ALL_HINT, fallBack: true } },
        { name: 'neither, showing this device', a: { linked: false, peerCount: 0 }, scope: 'device', out: { allowAll: false, hint: K.ALL_HINT, fallBack: false } },
        { name: 'a truthy text is no link', a: { linked: 'yes', peerCount: '3' }, scope: 'device', out: { allowAll: false, hint: K.ALL_HINT, fallBack: false } },
      ],
      (c) => assert.deepEqual(K.afterAnswer(c.a, c.scope), c.out),
    );
  });
});
