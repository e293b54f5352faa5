// The Clipboard tab's and the sync/history settings' decisions, through the script the pages load.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import * as K from '../clip_core.js';


const clip = (id, preview, extra) => ({ id, name: `n${id}`, ts: 1, device: 'Desk', mime: 'text/plain', preview, saved: true, pinned: false, thumb: null, ...extra });
const fileClip = (id) => clip(id, `file ${id}`, { mime: K.FILE_CLIP_MIME, saved: false });

describe('clip text', () => {
  it('keeps line breaks and real text, drops what could disguise it, and bounds the row', () => {
    table(
      [
        { name: 'markup stays text', in: '<img src=x onerror=alert(1)>', out: '<img src=x onerror=alert(1)>' },
        { name: 'override removed, rtl letters kept', in: 'abc\u202eexe.gpj \u05e9\u05dc\u05d5\u05dd', out: 'abcexe.gpj \u05e9\u05dc\u05d5\u05dd' },
        { name: 'controls become spaces, line breaks stay', in: 'a\u0000b\r\nc\td\u0085', out: 'a b\nc\td' },
        { name: 'nothing', in: null, out: '' },
      ],
      (c) => assert.equal(K.boundRowPreview(c.in), c.out),
    );
    const long = K.boundRowPreview('\u{1F600}'.repeat(700));
    assert.equal(Array.from(long).length, 601, 'the cap in characters plus the ellipsis');
    assert.ok(long.endsWith('\u{1F600}\u2026'), 'never half a surrogate pair');
    assert.equal(K.boundFullPreview('x'.repeat(5000)).length, 5000, 'the open preview keeps long clips whole');
  });

  it('marks every case-insensitive occurrence of the query without shifting the rest', () => {
    const marked = (parts) => parts.map((p) => (p.mark ? `[${p.text}]` : p.text)).join('');
    table(
      [
        { text: 'Invoice <b>INVOICE</b> invo', q: 'invoice', out: '[Invoice] <b>[INVOICE]</b> invo' },
        { text: 'aaaa', q: 'aa', out: '[aa][aa]' },
        { text: 'no hit', q: 'zz', out: 'no hit' },
        { text: 'empty query', q: '', out: 'empty query' },
        // Lower-casing "İ" gives two code units: the marks after it must still line up.
        { text: '\u0130stanbul Stan', q: 'stan', out: '\u0130[stan]bul [Stan]' },
      ],
      (c) => assert.equal(marked(K.highlightParts(c.text, c.q)), c.out),
    );
    assert.deepEqual(K.highlightParts('', 'a'), []);
  });
});

describe('the list', () => {
  const items = [clip(1, 'Invoice 42'), fileClip(2), clip(3, 'lunch'), clip(4, 'INVOICE draft')];

  it('matches locally over the whole history, or takes the full-text answer for exactly this query', () => {
    const ids = (list) => list.map((e) => e.id);
    assert.deepEqual(ids(K.matches(items, '', null)), [1, 3, 4], 'file clips never listed');
    assert.deepEqual(ids(K.matches(items, 'invoice', null)), [1, 4]);
    const archive = { query: 'invoice', items: [clip(9, 'old invoice')] };
    assert.deepEqual(ids(K.matches(items, 'invoice', archive)), [9]);
    assert.deepEqual(ids(K.matches(items, 'invoic', archive)), [1, 4], 'an answer to another query is not used');
    assert.deepEqual(ids(K.matches(items, '', archive)), [1, 3, 4]);
  });

  it('counts matches, resets to one batch on a new query, and signs what the rows show', () => {
    table(
      [
        { q: '', n: 5, shown: 10, out: '' },
        { q: 'a', n: 1, shown: 10, out: '1 match' },
        { q: 'a', n: 0, shown: 10, out: '0 matches' },
        { q: 'a', n: 400, shown: 10, out: '400 matches - scroll for more' },
      ],
      (c) => assert.equal(K.counterText(c.q, c.n, c.shown), c.out),
    );
    assert.equal(K.rowsFor('a', 'ab', 30, 10), 10);
    assert.equal(K.rowsFor('a', 'a', 30, 10), 30);
    assert.equal(K.rowsFor('a', 'a', 3, 10), 10, 'never below one batch');
    assert.equal(K.batchSize(25), 25);
    assert.equal(K.batchSize(0), 10);
    const sig = (list) => K.renderSignature('q', 2, list);
    assert.equal(sig([clip(1, 'a'), clip(2, 'b'), clip(3, 'c')]), sig([clip(1, 'new text'), clip(2, 'b'), clip(3, 'c')]), 'text is not part of it');
    assert.notEqual(sig([clip(1, 'a')]), sig([clip(1, 'a', { pinned: true })]), 'a pin is');
    assert.notEqual(sig([clip(1, 'a'), clip(2, 'b'), clip(3, 'c')]), sig([clip(1, 'a'), clip(2, 'b'), clip(3, 'c'), clip(4, 'd')]), 'so is the match count beyond the rows shown');
  });

  it('says what a copy put on the clipboard and labels buttons by bounded device', () => {
    assert.equal(K.copiedSentence(clip(1, 'x', { thumb: 'iVBO' })), 'Image copied. Paste it into a file manager or an image app.');
    assert.equal(K.copiedSentence(clip(1, 'x', { mime: K.FILES_MIME })), 'Files copied. Paste them into your file manager.');
    assert.equal(K.copiedSentence(clip(1, 'x')), 'Copied to clipboard.');
    assert.equal(K.pinLabel(false, '\u202eDesk<b>'), 'Pin clip from Desk<b>');
    assert.equal(K.pinLabel(true, 'x'.repeat(100)), `Unpin clip from ${'x'.repeat(48)}`);
    assert.equal(K.deleteLabel(''), 'Delete clip from Unknown device');
  });

  it('names a device by what the status and the peer list know, else by its id', () => {
    const names = K.deviceNames({ device_id: 'aaaa0001', device_name: 'Studio \u202elaptop' }, [
      { device_id: 'bbbb0002', name: 'Kitchen PC' },
      { device_id: 'cccc0003', name: '   ' },
      { device_id: 'aaaa0001', name: 'what a peer calls us' },
      null,
      { name: 'no id' },
    ]);
    const cases = [
      ['aaaa0001', 'Studio laptop', 'this device: its own name wins, bounded'],
      ['bbbb0002', 'Kitchen PC', 'a peer'],
      ['cccc0003', 'cccc0003', 'a blank name is no name'],
      ['dddd0004', 'dddd0004', 'unknown'],
      ['', 'Unknown device', 'no id at all'],
    ];
    for (const [id, label, what] of cases) assert.equal(K.deviceLabel(id, names), label, what);
    assert.equal(K.deviceLabel('aaaa0001'), 'aaaa0001', 'without names');
    assert.equal(K.deviceLabel('aaaa0001', K.deviceNames(null, null)), 'aaaa0001', 'without a status');
    const sig = (n) => K.renderSignature('', 1, [clip(1, 'a', { device: 'bbbb0002' })], n);
    assert.notEqual(sig(names), sig(new Map()), 'a name learned later changes the signature');
  });

  it('names another device by the vault entry whose key its ids hold, and leaves the rest alone', () => {
    const vault = [
      { devicePub: 'a', name: 'Studio laptop', isThisDevice: true, deviceIds: ['aaaa0001'] },
      { devicePub: 'b', name: 'Office desktop', isThisDevice: false, deviceIds: ['bbbb0002', 'bbbb0022'] },
      { devicePub: 'c', name: 'Old phone', isThisDevice: false },
      { devicePub: 'd', name: ' ', isThisDevice: false, deviceIds: ['dddd0004'] },
      { devicePub: 'e', name: 'Tablet', isThisDevice: false, deviceIds: [7, '', null] },
      null,
    ];
    const names = K.deviceNames({ device_id: 'aaaa0001', device_name: 'What this device calls itself' }, [{ device_id: 'bbbb0022', name: 'Peer name' }], vault);
    const cases = [
      ['bbbb0002', 'Office desktop', 'an id the vault entry holds'],
      ['bbbb0022', 'Peer name', 'the peer list names it more precisely'],
      ['aaaa0001', 'What this device calls itself', "this device's own name wins"],
      ['cccc0003', 'cccc0003', 'an entry without ids (an older writer) names nothing'],
      ['dddd0004', 'dddd0004', 'a blank name is no name'],
      ['eeee0005', 'eeee0005', 'an id no entry holds (a removed device) stays as it is'],
    ];
    for (const [id, label, what] of cases) assert.equal(K.deviceLabel(id, names), label, what);
    assert.equal(K.deviceLabel('bbbb0002', K.deviceNames(null, null, 'not a list')), 'bbbb0002', 'no list at all');
  });

  it('shows a preview by kind and builds image addresses from base64 only', () => {
    assert.deepEqual(K.previewView({ kind: 'text', text: 'a\u202eb' }), { show: 'text', text: 'ab' });
    assert.deepEqual(K.previewView({ kind: 'image', image_b64: 'AAAA' }), { show: 'image', data: 'AAAA' });
    assert.equal(K.previewView({ kind: 'files' }).text, 'No preview available for this clip.');
    assert.equal(K.previewView(null).show, 'none');
    assert.equal(K.pngDataUrl('iVBO\nRw=='), 'data:image/png;base64,iVBORw==');
    assert.equal(K.pngDataUrl('x" onerror="y'), '');
    assert.equal(K.pngDataUrl('javascript:alert(1)'), '');
  });

  it('keeps at most 40 decrypted previews, the oldest inserted leaving first', () => {
    const cache = new K.PreviewCache(K.PREVIEW_CACHE_MAX);
    for (let i = 1; i <= 41; i += 1) cache.set(i, { kind: 'text', text: String(i) });
    assert.equal(cache.size, 40);
    assert.equal(cache.has(1), false);
    cache.get(2);
    cache.set(42, {});
    assert.equal(cache.has(2), false, 'reading does not make an entry younger');
    cache.delete(3);
    assert.equal(cache.has(3), false);
  });
});

describe('search requests', () => {
  it('uses only the answer to the latest request and forgets it when the box empties', () => {
    const s = new K.SearchState();
    assert.equal(s.input('inv'), true, 'a query schedules a search');
    const older = s.begin();
    const newer = s.begin();
    assert.equal(s.answer(older, 'in', [clip(1, 'x')]), false, 'an older answer is dropped');
    assert.equal(s.answer(newer, 'inv', [clip(2, 'y'), fileClip(3)]), true);
    assert.deepEqual(s.archive.items.map((e) => e.id), [2], 'file clips stripped');
    const late = s.begin();
    assert.equal(s.input(''), false, 'an empty query schedules nothing');
    assert.equal(s.archive, null);
    assert.equal(s.answer(late, 'inv', [clip(4, 'z')]), false, 'an answer from before the box emptied does not come back');
  });
});

describe('keyboard selection', () => {
  it('finds the selection again by id, else by position, and steps with arrows', () => {
    table(
      [
        { name: 'same clip moved', ids: [5, 7, 9], sel: 7, idx: 0, out: { id: 7, index: 1 } },
        { name: 'clip gone: row at its place', ids: [5, 9], sel: 7, idx: 1, out: { id: 9, index: 1 } },
        { name: 'gone at the end: clamped', ids: [5], sel: 7, idx: 3, out: { id: 5, index: 0 } },
        { name: 'emptied', ids: [], sel: 7, idx: 1, out: { id: null, index: 0 } },
        { name: 'nothing selected', ids: [5], sel: null, idx: 0, out: { id: null, index: 0 } },
      ],
      (c) => assert.deepEqual(K.reselect(c.ids, c.sel, c.idx), c.out),
    );
    table(
      [
        { key: 'ArrowDown', i: 0, has: false, n: 3, more: false, out: { index: 0, grow: false } },
        { key: 'ArrowUp', i: 0, has: false, n: 3, more: false, out: { index: 2, grow: false } },
        { key: 'ArrowUp', i: 0, has: true, n: 3, more: false, out: { index: 0, grow: false } },
        { key: 'ArrowDown', i: 2, has: true, n: 3, more: false, out: { index: 2, grow: false } },
        { key: 'ArrowDown', i: 2, has: true, n: 3, more: true, out: { index: 3, grow: true } },
      ],
      (c) => assert.deepEqual(K.arrowStep(c.key, c.i, c.has, c.n, c.more), c.out),
    );
    assert.equal(K.arrowStep('ArrowDown', 0, false, 0, false), null);
    assert.equal(K.neighbourAfterDelete([1, 2, 3], 2), 3);
    assert.equal(K.neighbourAfterDelete([1, 2, 3], 3), 2);
    assert.equal(K.neighbourAfterDelete([1], 1), null);
  });

  it('types into the search box only for a plain printable key', () => {
    table(
      [
        { ev: { key: 'a' }, out: true },
        { ev: { key: '\u00e9' }, out: true },
        { ev: { key: '\u{1F600}' }, out: true },
        { ev: { key: 'a', ctrlKey: true }, out: false },
        { ev: { key: 'a', altKey: true }, out: false },
        { ev: { key: 'a', metaKey: true }, out: false },
        { ev: { key: 'a', isComposing: true }, out: false },
        { ev: { key: 'Process', keyCode: 229 }, out: false },
        { ev: { key: 'Dead' }, out: false },
        { ev: { key: 'Enter' }, out: false },
        { ev: { key: 'ArrowDown' }, out: false },
      ],
      (c) => assert.equal(K.typesIntoSearch(c.ev), c.out),
    );
  });
});

describe('file-clip band', () => {
  const files = [{ path: '/a', name: 'a', size: 1 }, { path: '/b', name: 'b', size: 2 }];
  it('says what to do with each band', () => {
    table(
      [
        { name: 'no files', files: [], band: { band: 'ask' }, out: { show: 'none', text: '' } },
        { name: 'no report', files, band: null, out: { show: 'none', text: '' } },
        { name: 'auto', files, band: { band: 'auto', count: 2, total: 3 }, out: { show: 'none', text: '' } },
        { name: 'unsafe names', files, band: { band: 'unsafe_names', message: 'A name has <b>a slash</b>.' }, out: { show: 'message', text: 'A name has <b>a slash</b>.' } },
        {
          name: 'too large',
          files,
          band: { band: 'too_large', count: 2, total: 3 * 1048576, hard_bytes: 2 * 1048576 },
          out: { show: 'too_large', text: '2 files (3 MB) copied is too large to sync as a clip (limit 2 MB). Raise "Max clip size" in Settings, or use Send files instead.' },
        },
        { name: 'ask, one file', files: files.slice(0, 1), band: { band: 'confirm', count: 1, total: 1536 }, out: { show: 'ask', text: '1 file (1.5 KB) copied. Sync as a clip?' } },
      ],
      (c) => assert.deepEqual(K.fileBandPlan(c.files, c.band, 'en-US'), c.out),
    );
    assert.equal(K.fileBandSignature(files, { band: 'confirm' }), K.fileBandSignature(files.map((f) => ({ ...f, name: 'other' })), { band: 'confirm' }));
    assert.notEqual(K.fileBandSignature(files, null), K.fileBandSignature([files[0]], null));
  });
});

describe('pair-waiting banner', () => {
  const one = { name: 'Phone <i>', hosts: ['10.0.0.2', 'fe80::1'], port: 5000, pv: 3, source: 'asked', requestId: 'r1' };
  it('keys devices by name and address, redraws on a change and stays dismissed until one', () => {
    assert.equal(K.waitingKey([one, { name: '', hosts: [], port: 1 }]), 'Phone <i>@10.0.0.2,fe80::1:5000|@:1');
    const p = K.bannerPlan([one], null);
    assert.equal(p.text, '"Phone <i>" wants to join. It only gets in once you show it a code.');
    assert.equal(p.button, 'Show it a code');
    assert.deepEqual(K.bannerPlan([one], p.key), { hide: true, key: p.key }, 'dismissed');
    assert.equal(K.bannerPlan([{ ...one, hosts: ['10.0.0.3'] }], p.key).hide, false, 'another address asks again');
    assert.notEqual(K.bannerPlan([{ ...one, pv: 4 }], null).sig, p.sig, 'a new protocol version redraws');
    const many = K.bannerPlan([one, { ...one, name: '\u202e' }], null);
    assert.equal(many.text, '2 devices want to join. Each one only gets in once you show it a code.');
    assert.equal(many.button, 'Choose a device');
    assert.equal(K.bannerPlan([{ ...one, name: '' }], null).text.startsWith('"A nearby device"'), true);
    assert.equal(K.bannerPlan([], null).hide, true);
    assert.equal(K.bannerPlan(null, null).hide, true);
  });

  it("leaves out the request the frame's notice already offers", () => {
    const other = { name: 'Tablet', hosts: ['10.0.0.9'], port: 5001, source: 'mdns' };
    assert.equal(K.bannerPlan([one], null, 'r1').hide, true);
    assert.equal(K.bannerPlan([one, other], null, 'r1').text, '"Tablet" wants to join. It only gets in once you show it a code.');
    assert.equal(K.bannerPlan([one], null, 'r2').text, K.bannerPlan([one], null).text, 'another request is not this one');
  });
});

describe('sync method settings', () => {
  it('names the current method and its storage', () => {
    table(
      [
        { st: { sync_mode: 'lan_only', sync_root: '/x' }, name: 'Local network', location: '' },
        { st: { sync_mode: 'webdav', sync_root: 'webdav: https://dav.example/x' }, name: 'WebDAV server', location: 'Storage: webdav: https://dav.example/x', url: 'https://dav.example/x' },
        { st: { sync_mode: 'folder', sync_root: '/home/a/Nextcloud' }, name: 'Shared cloud or NAS folder', location: 'Storage: /home/a/Nextcloud' },
        { st: { sync_mode: 'odd', sync_root: '' }, name: 'Shared cloud or NAS folder', location: '' },
        { st: null, name: 'Shared cloud or NAS folder', location: '' },
      ],
      (c) => {
        const v = K.methodView(c.st);
        assert.equal(v.name, c.name);
        assert.equal(v.location, c.location);
        assert.equal(v.webdavUrl, c.url === undefined ? null : c.url);
      },
    );
  });

  it('offers and describes the local network by whether this build syncs over it', () => {
    const lan = { sync_mode: 'lan_only', sync_root: '' };
    const webdav = { sync_mode: 'webdav', sync_root: 'webdav: https://dav.example/x' };
    const LAN_DESC = 'Devices sync directly while they are on the same Wi-Fi or wired network.';
    const NOT_BUILT =
      'This version of Tolvarine does not sync over the local network yet, so your clips stay on this device. Choose a shared cloud or NAS folder or a WebDAV server to sync them.';
    table(
      [
        { name: 'lan device, network sync built', net: true, st: lan, desc: LAN_DESC, label: 'Local network (recommended)', selectable: true, start: 'lan_only' },
        { name: 'lan device, no network sync', net: false, st: lan, desc: NOT_BUILT, label: 'Local network (coming in a later version)', selectable: false, start: 'folder' },
        { name: 'webdav device keeps its method either way', net: false, st: webdav, desc: 'Devices use your WebDAV server, including while they are on different networks.', selectable: false, start: 'webdav' },
        { name: 'no status yet, network sync built', net: true, st: null, selectable: true, start: 'lan_only' },
        { name: 'no status yet, no network sync', net: false, st: null, selectable: false, start: 'folder' },
      ],
      (c) => {
        if (c.desc) assert.equal(K.methodView(c.st, c.net).desc, c.desc);
        const ch = K.editorChoices(c.net);
        assert.equal(ch.lanSelectable, c.selectable);
        if (c.label) assert.equal(ch.names.lan_only, c.label);
        assert.equal(K.editorStart(c.st, c.net), c.start);
      },
    );
    assert.match(K.editorChoices(true).lanHint, /^Best for most people\./);
    assert.match(K.editorChoices(false).lanHint, /cannot sync over the local network yet/);
  });

  it('asks before a change, sends a plain re-apply, and refuses the folder method without a folder', () => {
    const lan = { sync_mode: 'lan_only', sync_root: '' };
    const folder = { sync_mode: 'folder', sync_root: '/srv/share' };
    table(
      [
        { name: 'folder from lan without a folder', st: lan, sel: 'folder', picked: '', do: 'error' },
        { name: 'folder re-applied', st: folder, sel: 'folder', picked: '', do: 'send', args: { mode: 'folder', syncRoot: null } },
        { name: 'new folder picked', st: folder, sel: 'folder', picked: '/srv/other', do: 'ask', args: { mode: 'folder', syncRoot: '/srv/other' } },
        { name: 'lan from folder', st: folder, sel: 'lan_only', picked: '', do: 'ask', args: { mode: 'lan_only', syncRoot: null } },
        { name: 'no status yet', st: null, sel: 'lan_only', picked: '', do: 'ask', args: { mode: 'lan_only', syncRoot: null } },
        { name: 'lan re-applied', st: lan, sel: 'lan_only', picked: '', do: 'send', args: { mode: 'lan_only', syncRoot: null } },
      ],
      (c) => {
        const p = K.applyPlan(c.st, c.sel, c.picked);
        assert.equal(p.do, c.do);
        if (c.args) assert.deepEqual(p.args, c.args);
      },
    );
    assert.equal(K.applyPlan(lan, 'folder', '').text, 'Choose the shared cloud or NAS folder first.');
    const ask = K.applyPlan(lan, 'webdav', '').ask;
    assert.equal(
      ask.body,
      'Change how Tolvarine syncs?\n\nNew method: WebDAV server (advanced)\n\nExisting clips are not deleted. Your connected Tolvarine devices will be told to use this method too.',
    );
    assert.equal(ask.confirmLabel, 'Change method');
    assert.equal(K.folderLine('', folder), '/srv/share');
    assert.equal(K.folderLine('/p', folder), '/p');
    assert.equal(K.folderLine('', lan), 'Choose a folder');
  });
});

describe('history and privacy form', () => {
  it('reads base-10 counts only and sends the patterns trimmed', () => {
    table(
      [
        { in: '42', out: 42 },
        { in: ' 7 ', out: 7 },
        { in: '', out: null },
        { in: '1e3', out: null },
        { in: '0x10', out: null },
        { in: '-1', out: null },
        { in: '3.5', out: null },
        { in: '99999999999999999999', out: null },
      ],
      (c) => assert.equal(K.parseCount(c.in), c.out),
    );
    const p = K.historyPayload({
      maxClipMb: '10',
      historyLimit: '500',
      displayLimit: 'abc',
      mediaBudgetMb: '200',
      mediaMaxAgeDays: '30',
      textRetentionDays: '0',
      sensitiveMode: 'off',
      sensitiveTtlMinutes: '60',
      ignorePatterns: '  \\d{6,}  \n\n\r\n-----BEGIN\n',
    });
    assert.deepEqual(p, {
      maxClipMb: 10,
      historyLimit: 500,
      displayLimit: null,
      mediaBudgetMb: 200,
      mediaMaxAgeDays: 30,
      textRetentionDays: 0,
      sensitiveMode: 'off',
      sensitiveTtlMinutes: 60,
      ignorePatterns: ['\\d{6,}', '-----BEGIN'],
    });
  });

  it('adds a preset once, on a line of its own', () => {
    assert.deepEqual(K.addPreset('', K.PRESETS.cards), { text: '\\d{13,16}', already: false });
    assert.deepEqual(K.addPreset('foo\n\n', K.PRESETS.digits), { text: 'foo\n\\d{6,}', already: false });
    assert.deepEqual(K.addPreset('foo\n  \\d{6,}  ', K.PRESETS.digits), { text: 'foo\n  \\d{6,}  ', already: true });
    assert.equal(K.PRESETS.pem, '-----BEGIN');
  });

  it('writes the media usage line and rounds the budget up to whole MB', () => {
    assert.equal(K.mediaUsageLine({ used_bytes: 1536, budget_bytes: 2 * 1073741824, max_age_days: 30 }, 'en-US'), '1.5 KB of 2 GB used, clips older than 30 days are pruned');
    assert.equal(K.mbRoundedUp(1048577), 2);
    assert.equal(K.mbRoundedUp(undefined), 0);
    assert.equal(K.saveDirText(''), 'Downloads (unavailable)');
  });

  it("tells the router's answer for a missing command from other failures", () => {
    assert.equal(K.notAvailable({ kind: 'internal', message: 'set_notifications is not available in this version yet.' }), 'This is not in this version of Tolvarine yet.');
    assert.equal(K.notAvailable({ kind: 'storage', message: 'Disk full' }), '');
  });
});
