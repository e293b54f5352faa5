// The browser page's rules that need no browser, through the very script the page loads.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as A from '../app.js';

// Runs a table of cases through one check; a failure names its case.
function table(cases, check) {
  for (const c of cases) {
    try {
      check(c);
    } catch (e) {
      e.message = `case ${JSON.stringify(c.name ?? c)}: ${e.message}`;
      throw e;
    }
  }
}

const local = (y, m, d, h = 12, min = 0) => new Date(y, m - 1, d, h, min).getTime();
const clip = (kind, extra) => ({ id: `id-${kind}`, kind, device: 'Desk', ts: 0, preview: '', mime: '', size: 0, ...extra });

describe('formatting', () => {
  it('sizes in B, then one decimal up to TB', () => {
    table(
      [
        { in: undefined, out: '' },
        { in: null, out: '' },
        { in: 0, out: '0 B' },
        { in: 1023, out: '1023 B' },
        { in: 1024, out: '1.0 KB' },
        { in: 1536, out: '1.5 KB' },
        { in: 1048575, out: '1.0 MB', name: 'rounds into the next unit, never 1024.0 KB' },
        { in: 209715200, out: '200.0 MB' },
        { in: 5 * 1024 ** 3, out: '5.0 GB' },
        { in: 3 * 1024 ** 5, out: '3072.0 TB', name: 'TB is the last unit' },
      ],
      (c) => assert.equal(A.formatSize(c.in), c.out),
    );
  });

  it('times read as a person would say them', () => {
    const now = local(2024, 3, 15, 14, 30);
    table(
      [
        { ts: now + 5000, out: 'just now', name: 'a clock slightly ahead' },
        { ts: now - 59999, out: 'just now' },
        { ts: now - 60000, out: '1 min ago' },
        { ts: now - 59 * 60000 - 59999, out: '59 min ago' },
        { ts: local(2024, 3, 15, 9, 5), out: '09:05' },
        { ts: local(2024, 3, 14, 23, 59), out: 'Yesterday 23:59' },
        { ts: local(2024, 3, 14, 0, 1), out: 'Yesterday 00:01' },
      ],
      (c) => assert.equal(A.formatTime(c.ts, now), c.out),
    );
    const older = A.formatTime(local(2024, 3, 13, 12), now);
    assert.ok(!/Yesterday|:/.test(older) && older.length > 0, `an older clip shows its date: ${older}`);
    assert.equal(A.formatTime('soon', now), '');
  });

  it('day headings: Today, Yesterday, then the date', () => {
    const now = local(2024, 3, 15, 0, 10);
    assert.equal(A.dayLabel(local(2024, 3, 15, 0, 0), now), 'Today');
    assert.equal(A.dayLabel(local(2024, 3, 14, 23, 59), now), 'Yesterday');
    const label = A.dayLabel(local(2024, 3, 13, 23, 59), now);
    assert.ok(label !== 'Yesterday' && label.includes('2024'), label);
  });

  it('yesterday is the previous calendar day, also after a clock change', () => {
    const saved = process.env.TZ;
    process.env.TZ = 'Europe/Berlin';
    try {
      // Clocks went forward on 31 March 2024 there: that day had 23 hours.
      const now = local(2024, 4, 1, 0, 30);
      assert.equal(A.dayLabel(local(2024, 3, 31, 12), now), 'Yesterday');
      assert.equal(A.formatTime(local(2024, 3, 31, 12), now), 'Yesterday 12:00');
      assert.notEqual(A.dayLabel(local(2024, 3, 30, 23, 50), now), 'Yesterday');
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });
});

describe('the access code boxes', () => {
  it('a box keeps the last letter or digit typed, in capitals', () => {
    table(
      [
        { data: 'a', value: 'a', out: 'A' },
        { data: 'b', value: 'ba', out: 'B', name: 'typed before the old one, still the typed one wins' },
        { data: '-', value: 'K-', out: 'K', name: 'a hyphen leaves the box as it was' },
        { data: '-', value: '-', out: '' },
        { data: null, value: '', out: '', name: 'deleted' },
        { data: 'é', value: 'é', out: '' },
      ],
      (c) => assert.equal(A.typedChar(c.data, c.value), c.out),
    );
  });

  it('a paste fills the boxes from the first and focuses the last one placed', () => {
    table(
      [
        { in: 'ab3-d9k', boxes: ['A', 'B', '3', 'D', '9', 'K'], focus: 5 },
        { in: '  x 2\n', boxes: ['X', '2', '', '', '', ''], focus: 1, name: 'clears the boxes beyond' },
        { in: 'abcdefghij', boxes: ['A', 'B', 'C', 'D', 'E', 'F'], focus: 5 },
      ],
      (c) => assert.deepEqual(A.pastedCode(c.in), { boxes: c.boxes, focus: c.focus }),
    );
    assert.equal(A.pastedCode('-- ..'), null, 'no letters or digits: a normal paste');
    assert.equal(A.pastedCode(''), null);
  });
});

describe('answers of the server', () => {
  it('status: signed in only when it says true; a device name and a permission always', () => {
    table(
      [
        {
          in: { authenticated: true, device: 'Kitchen', permission: 'read_add' },
          out: { authenticated: true, deviceName: 'Kitchen', permission: 'read_add' },
        },
        {
          in: { authenticated: 'true', device: '', permission: 'admin' },
          out: { authenticated: false, deviceName: 'this device', permission: 'read_only' },
        },
        { in: {}, out: { authenticated: false, deviceName: 'this device', permission: 'read_only' } },
      ],
      (c) => assert.deepEqual(A.readStatus(c.in), c.out),
    );
    assert.equal(A.readStatus([]), null, 'unreadable');
    assert.equal(A.readStatus('ok'), null);
  });

  it('too many attempts: the wait given, else 30 seconds', () => {
    table(
      [
        { in: { error: 'too_many_attempts', retry_after_s: 900 }, s: 900 },
        { in: { retry_after_s: 0 }, s: 30 },
        { in: { error: 'too_many_attempts' }, s: 30 },
        { in: { retry_after_s: '12' }, s: 30 },
        { in: { retry_after_s: 1.2 }, s: 2, name: 'a fraction waits the whole second' },
        { in: null, s: 30, name: 'no readable body' },
      ],
      (c) => assert.equal(A.attemptsMessage(c.in), `Too many attempts. Try again in ${c.s} seconds.`),
    );
  });

  it('a refused upload names the limit in MB when it is given', () => {
    assert.equal(A.tooLargeMessage({ error: 'too_large', max_bytes: 209715200 }), 'That file is larger than the limit of 200 MB.');
    assert.equal(A.tooLargeMessage({ max_bytes: 26214400 }), 'That file is larger than the limit of 25 MB.');
    assert.equal(A.tooLargeMessage({ error: 'too_large' }), 'That file is too large.');
    assert.equal(A.tooLargeMessage(null), 'That file is too large.');
  });

  it('failures read as offline while the browser is offline', () => {
    assert.equal(A.offlineAware('Upload failed.', false), 'You appear to be offline.');
    assert.equal(A.offlineAware('Upload failed.', true), 'Upload failed.');
  });

  it('the empty list says whether a search found nothing', () => {
    assert.equal(A.emptyText(3, 'x'), null);
    assert.equal(A.emptyText(0, 'tax 2024'), "No clips match 'tax 2024'.");
    assert.equal(A.emptyText(0, ''), 'No clipboard items are available on this device.');
  });
});

describe('events of the stream', () => {
  it('reads the events the page acts on and drops the rest', () => {
    table(
      [
        { type: 'clip_added', data: '{"id":"k1","kind":"text"}', out: { type: 'clip_added', clip: { id: 'k1', kind: 'text' } } },
        { type: 'clip_added', data: '{"kind":"text"}', out: null, name: 'a clip without an id' },
        { type: 'clip_removed', data: '{"id":"k1"}', out: { type: 'clip_removed', id: 'k1' } },
        { type: 'permission', data: '{"permission":"read_add"}', out: { type: 'permission', permission: 'read_add' } },
        { type: 'permission', data: '{"permission":"root"}', out: { type: 'permission', permission: 'read_only' } },
        { type: 'resync', data: '{}', out: { type: 'resync' } },
        { type: 'bye', data: '{"reason":"signed out"}', out: { type: 'bye', reason: 'signed out' } },
        { type: 'hello', data: '{"permission":"read_only","device":"D","version":"1"}', out: { type: 'hello' } },
        { type: 'clip_pinned', data: '{"id":"k1","pinned":true}', out: null },
        { type: 'addresses', data: '{"urls":[]}', out: null },
        { type: 'clip_removed', data: '{"id":', out: null, name: 'malformed' },
        { type: 'bye', data: 'null', out: null },
      ],
      (c) => assert.deepEqual(A.readEvent(c.type, c.data), c.out),
    );
  });
});

describe('addresses', () => {
  it('list pages carry the limit, then the cursor and the search, encoded', () => {
    assert.equal(A.listPath(null, ''), '/api/v1/clips?limit=50');
    assert.equal(A.listPath('ab-_c+/=', ''), '/api/v1/clips?limit=50&cursor=ab-_c%2B%2F%3D');
    assert.equal(A.listPath(null, 'a+b & c'), '/api/v1/clips?limit=50&q=a%2Bb%20%26%20c', 'a plus stays a plus');
  });

  it('a download of one member names its index', () => {
    assert.equal(A.downloadPath('x/y', undefined), '/api/v1/clips/x%2Fy/download');
    assert.equal(A.downloadPath('k', 2), '/api/v1/clips/k/download?file=2');
  });

  it('the host of a url clip', () => {
    table(
      [
        { in: 'https://example.com/a/b?c', out: 'example.com' },
        { in: 'http://host:8080', out: 'host:8080' },
        { in: 'no scheme here', out: 'no scheme here' },
      ],
      (c) => assert.equal(A.hostOf(c.in), c.out),
    );
  });

  it('only http and https become links', () => {
    table(
      [
        { in: 'https://example.com/x', out: 'https://example.com/x' },
        { in: 'HTTP://Example.COM', out: 'http://example.com/' },
        { in: 'javascript:alert(1)', out: null },
        { in: 'data:text/html,<b>x</b>', out: null },
        { in: 'ftp://example.com/f', out: null },
        { in: 'file:///etc/passwd', out: null },
        { in: 'example.com', out: null },
        { in: 'http://', out: null },
      ],
      (c) => assert.equal(A.safeLink(c.in), c.out),
    );
  });
});

describe('cards', () => {
  const labels = (actions) => actions.map((a) => a.label);
  const image = { width: 640, height: 480, size: 1536, filename: 'cat.png', mime: 'image/png' };
  const members = { files: [{ name: 'a.txt', size: 10 }, { name: 'b.bin', size: 2048 }] };

  it('offer the actions of their kind, in order', () => {
    table(
      [
        { c: clip('text', { preview: 'hello' }), out: ['Copy', 'View'] },
        { c: clip('url', { preview: 'https://example.com/x' }), out: ['Copy', 'Open link', 'View'] },
        { c: clip('url', { preview: 'javascript:alert(1)' }), out: ['Copy', 'View'], name: 'no Open link for another scheme' },
        { c: clip('image', image), out: ['View', 'Download'] },
        { c: clip('image', image), caps: { copyImage: true }, out: ['View', 'Download', 'Copy'] },
        { c: clip('pdf', { filename: 'r.pdf' }), out: ['View', 'Download'] },
        { c: clip('file', { filename: 'a.zip' }), out: ['Download', 'View'] },
        { c: clip('files', members), out: ['Download a.txt', 'Download b.bin', 'View'] },
        { c: clip('other', { preview: 'x' }), out: ['Download', 'View'] },
        { c: clip('sticker', { preview: 'x' }), out: ['Download', 'View'], name: 'an unknown kind' },
      ],
      (t) => assert.deepEqual(labels(A.cardModel(t.c, 0, t.caps).actions), t.out),
    );
  });

  it('show what their kind says', () => {
    const now = 10 * 60000;
    const lines = (c) => A.cardModel(c, now).lines.map((l) => l.text);
    assert.equal(A.cardModel(clip('text', { ts: now - 120000 }), now).head, 'Desk - 2 min ago');
    assert.deepEqual(lines(clip('url', { preview: 'https://example.com/a/b' })), ['https://example.com/a/b', 'example.com']);
    assert.deepEqual(lines(clip('image', image)), ['640x480 - 1.5 KB']);
    assert.deepEqual(lines(clip('image', { size: 1536 })), ['1.5 KB'], 'without both dimensions, the size alone');
    assert.deepEqual(lines(clip('image', { size: 1536, width: 640 })), ['1.5 KB']);
    assert.deepEqual(A.cardModel(clip('image', image), now).thumb, { src: '/api/v1/clips/id-image/thumb', alt: 'cat.png' });
    assert.equal(A.cardModel(clip('image', {}), now).thumb.alt, 'Image');
    assert.deepEqual(lines(clip('pdf', { filename: 'Report.pdf', mime: 'application/pdf', size: 2048 })), [
      'Report.pdf',
      'application/pdf - 2.0 KB',
    ]);
    assert.deepEqual(lines(clip('file', { preview: 'notes', mime: 'text/csv', size: 5 })), ['notes', 'text/csv - 5 B'], 'no name: the preview');
    assert.deepEqual(A.cardModel(clip('files', members), now).members, ['a.txt (10 B)', 'b.bin (2.0 KB)']);
    assert.equal(A.cardModel(clip('files', members), now).actions[1].href, '/api/v1/clips/id-files/download?file=1');
    assert.deepEqual(lines(clip('other', { filename: 'x.bin' })), ['x.bin'], 'no preview: the file name');
  });

  it('the viewer: actions and body by kind', () => {
    const v = (c, caps) => A.viewerModel(c, 0, caps);
    const labelsOf = (c, caps) => labels(v(c, caps).actions);
    assert.deepEqual(labelsOf(clip('text')), ['Copy']);
    assert.deepEqual(labelsOf(clip('url', { preview: 'http://x.example/' })), ['Copy', 'Open link']);
    assert.deepEqual(labelsOf(clip('url', { preview: 'mailto:a@b.c' })), ['Copy']);
    assert.deepEqual(labelsOf(clip('image', image), { copyImage: true }), ['Download', 'Copy']);
    assert.deepEqual(v(clip('image', image), { touch: true }).body, {
      type: 'image',
      src: '/api/v1/clips/id-image/content',
      alt: 'cat.png',
      hint: 'Press and hold the image to save or copy it.',
    });
    assert.equal(v(clip('image', image), { touch: false }).body.hint, null);
    assert.deepEqual(labelsOf(clip('files', members)), []);
    assert.deepEqual(
      v(clip('files', members)).body.rows.map((r) => [r.name, r.size, r.href]),
      [
        ['a.txt', '10 B', '/api/v1/clips/id-files/download?file=0'],
        ['b.bin', '2.0 KB', '/api/v1/clips/id-files/download?file=1'],
      ],
    );
    const pdf = v(clip('pdf', { filename: 'r.pdf', size: 3 })).body.rows[0];
    assert.deepEqual([pdf.name, pdf.open], ['r.pdf', '/api/v1/clips/id-pdf/content']);
    assert.deepEqual(labelsOf(clip('pdf')), ['Download']);
    const file = v(clip('file')).body.rows[0];
    assert.deepEqual([file.name, file.open], ['File', null], 'no name and no preview');
    assert.equal(v(clip('text', { device: 'Desk', ts: 0 })).title, 'Desk - just now');
  });
});

describe('the list', () => {
  const page = (ids, next, ts = 0) => ({ items: ids.map((id) => ({ id, kind: 'text', ts })), next_cursor: next });

  it('pages only once started for this sign-in, one at a time, until the last page', () => {
    const s = A.newState();
    assert.equal(A.shouldPage(s, true), false, 'a notice before the list was started loads nothing');
    A.resetList(s);
    assert.equal(A.shouldPage(s, false), false, 'the marker is not in view now: a stale notice');
    assert.equal(A.shouldPage(s, true), true);
    assert.equal(A.beginPage(s), '/api/v1/clips?limit=50');
    assert.equal(A.shouldPage(s, true), false, 'while a page loads');
    assert.equal(A.beginPage(s), null);
    assert.deepEqual(A.acceptPage(s, page(['a', 'b'], 'C1')).map((c) => c.id), ['a', 'b']);
    assert.equal(A.beginPage(s), '/api/v1/clips?limit=50&cursor=C1');
    A.acceptPage(s, page(['c'], null));
    assert.equal(s.exhausted, true);
    assert.equal(A.shouldPage(s, true), false, 'after the last page');
    assert.deepEqual(s.clips.map((c) => c.id), ['a', 'b', 'c']);
  });

  it('a search sends its text and shows one page', () => {
    const s = A.newState();
    s.query = ' tax ';
    A.resetList(s);
    assert.equal(A.beginPage(s), '/api/v1/clips?limit=50&q=%20tax%20', 'untrimmed');
    A.acceptPage(s, { items: [] });
    assert.equal(s.exhausted, true, 'no next cursor');
    assert.equal(A.beginPage(s), null);
  });

  it('a failed or unreadable page leaves the list as it was', () => {
    const s = A.newState();
    A.resetList(s);
    A.beginPage(s);
    A.acceptPage(s, page(['a'], 'C1'));
    A.beginPage(s);
    assert.equal(A.acceptPage(s, { items: 'nope' }), null);
    assert.equal(s.loading, false);
    assert.deepEqual([s.clips.length, s.cursor, s.exhausted], [1, 'C1', false]);
    A.beginPage(s);
    A.endPage(s);
    assert.equal(A.beginPage(s), '/api/v1/clips?limit=50&cursor=C1', 'the same page again next time');
  });

  it('headings mark each new day, and a fresh list starts with one', () => {
    const now = local(2024, 3, 15, 18);
    const today = local(2024, 3, 15, 9);
    const yesterday = local(2024, 3, 14, 9);
    const ids = (rows) => rows.map((r) => r.heading ?? r.clip.id);
    const s = A.newState();
    A.resetList(s);
    const rows = A.planRows(s, [{ id: 'a', ts: today }, { id: 'b', ts: today }, { id: 'c', ts: yesterday }], now);
    assert.deepEqual(ids(rows), ['Today', 'a', 'b', 'Yesterday', 'c']);
    assert.deepEqual(ids(A.planRows(s, [{ id: 'd', ts: yesterday }], now)), ['d'], 'the next page goes on under the same day');
    s.query = 'x';
    A.resetList(s);
    assert.deepEqual(ids(A.planRows(s, [{ id: 'e', ts: yesterday }], now)), ['Yesterday', 'e']);
  });

  it('an announced clip goes first and is never shown twice', () => {
    const s = A.newState();
    A.resetList(s);
    A.beginPage(s);
    A.acceptPage(s, page(['a', 'b'], 'C1'));
    assert.equal(A.addClip(s, { id: 'n', kind: 'text' }), false);
    assert.equal(A.addClip(s, { id: 'b', kind: 'text', preview: 'again' }), true, 'its old card is to go');
    assert.deepEqual(s.clips.map((c) => c.id), ['b', 'n', 'a']);
    A.beginPage(s);
    const fresh = A.acceptPage(s, page(['n', 'c', 'c'], null));
    assert.deepEqual(fresh.map((c) => c.id), ['c'], 'a page bringing an announced clip again');
    assert.equal(A.removeClip(s, 'a'), true);
    assert.equal(A.removeClip(s, 'a'), false);
    assert.deepEqual(s.clips.map((c) => c.id), ['b', 'n', 'c']);
  });

  it('full texts: inline first, then what was fetched; leaving forgets everything', () => {
    const s = A.newState();
    A.resetList(s);
    assert.equal(A.textInHand(s, { id: 'a', text: 'inline' }), 'inline');
    assert.equal(A.textInHand(s, { id: 'a' }), null);
    s.textCache.set('a', 'fetched');
    assert.equal(A.textInHand(s, { id: 'a' }), 'fetched');
    A.beginPage(s);
    A.acceptPage(s, page(['a'], 'C1'));
    s.authenticated = true;
    A.leaveState(s);
    assert.deepEqual(
      [s.authenticated, s.clips.length, s.cursor, s.textCache.size, s.listInitialized],
      [false, 0, null, 0, false],
    );
    assert.equal(A.shouldPage(s, true), false);
    A.resetList(s);
    assert.equal(A.beginPage(s), '/api/v1/clips?limit=50', 'the next sign-in starts from the first page');
  });
});

describe('the page under its content policy', () => {
  const read = (name) => readFileSync(new URL(`../${name}`, import.meta.url), 'utf8');
  const html = read('index.html');
  const css = read('app.css');
  const js = read('app.js');

  it('loads only its own script and style, with nothing inline', () => {
    const scripts = html.match(/<script\b[^>]*>/g) || [];
    assert.deepEqual(scripts, ['<script type="module" src="/assets/app.js">']);
    assert.match(html, /<link rel="stylesheet" href="\/assets\/app.css">/);
    assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=/i, 'inline style or handlers');
    assert.doesNotMatch(html + css, /https?:\/\/|url\(|@import/i, 'outside resources, or data: images the policy refuses');
    assert.doesNotMatch(js, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\.style\b|setAttribute\('style'/, 'markup or inline style from the script');
  });

  it('keeps nothing in the browser', () => {
    assert.doesNotMatch(js, /localStorage|sessionStorage|indexedDB|document\.cookie|caches\./);
  });
});
