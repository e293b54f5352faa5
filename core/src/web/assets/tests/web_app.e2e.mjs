// The browser page against the real server over a real history database, in Debian's chromium
// as a phone would show it: sign in, page, search, view, download, add, live news, read-only
// and sign-out. Exits 77 (skipped) when there is no chromium.
//
//   TVR_WEB_HISTORY_SERVER  the web_history_server binary (required)
//   TVR_CHROMIUM            the browser (default: chromium on the PATH)
//   TVR_TEST_OUTPUT_DIR     where the screenshots go (default: a temporary folder)

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../../../..');

function findChromium() {
  if (process.env.TVR_CHROMIUM) return process.env.TVR_CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}
const chromiumPath = findChromium();
if (!chromiumPath || !fs.existsSync(chromiumPath)) {
  console.log('skipped: no chromium (scripts/deps.sh installs it)');
  process.exit(77);
}
const serverPath = process.env.TVR_WEB_HISTORY_SERVER;
if (!serverPath) throw new Error('TVR_WEB_HISTORY_SERVER names the web_history_server binary');
const require = createRequire(path.join(repo, 'tests/support/node/package.json'));
const { chromium } = require('playwright-core'); // scripts/deps.sh installs it

const CODE = 'K7P2QX';
const NOTES = 60; // with the other seeds, more than one page of 50
const VISIBLE = NOTES + 8; // notes, the large file and image, and six clips of every kind
const LARGE = 3 << 20;
const largeFileByte = (i) => (i * 7 + Math.floor(i / 4096)) & 0xff; // as the tool writes it
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

const outDir = process.env.TVR_TEST_OUTPUT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'tvr-web-e2e-'));
fs.mkdirSync(outDir, { recursive: true });
const shot = (page, name) => page.screenshot({ path: path.join(outDir, `web-${name}.png`), fullPage: false });

// The tool: started over a fresh home, its commands answered line by line in order.
class HistoryServer {
  static async start(home, args) {
    const s = new HistoryServer();
    s.proc = spawn(serverPath, ['--home', home, '--code', CODE, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    s.waiting = [];
    s.exited = new Promise((resolve) => s.proc.once('exit', (code, signal) => resolve({ code, signal })));
    const lines = createInterface({ input: s.proc.stdout });
    const ready = new Promise((resolve, reject) => {
      s.proc.once('exit', (code) => reject(new Error(`web_history_server ended (${code}) before it was ready`)));
      lines.on('line', (line) => {
        const m = /^ready (\d+)$/.exec(line);
        if (m) resolve(Number(m[1]));
        else if (s.waiting.length) s.waiting[0](line);
      });
    });
    s.port = await ready;
    s.origin = `http://127.0.0.1:${s.port}`;
    return s;
  }

  // Sends one command; resolves with its answer's lines (up to "end" for a listing).
  command(line, multi = false) {
    return new Promise((resolve) => {
      const got = [];
      this.waiting.push((l) => {
        got.push(l);
        if (!multi || l === 'end' || l.startsWith('error')) {
          this.waiting.shift();
          resolve(got);
        }
      });
      this.proc.stdin.write(`${line}\n`);
    });
  }

  async historyTexts() {
    const lines = await this.command('history', true);
    assert.equal(lines.at(-1), 'end', lines.join('\n'));
    return lines.slice(0, -1).map((l) => JSON.parse(l.split(' ').slice(2).join(' ')));
  }

  async stop() {
    this.proc.kill('SIGTERM');
    return this.exited;
  }
}

const cards = (page) => page.locator('#clip-list .card');
const cardWith = (page, text) => cards(page).filter({ hasText: text });

function pngSize(buf) {
  assert.ok(buf.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])), 'a PNG');
  assert.equal(buf.subarray(12, 16).toString('latin1'), 'IHDR');
  return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20) };
}

async function signInByApi(context, origin) {
  const r = await context.request.post(`${origin}/api/v1/session`, {
    headers: { 'X-TVR-Web': '1', Origin: origin },
    data: { code: CODE },
  });
  assert.equal(r.status(), 200, await r.text());
}

describe('the browser page over a real history', () => {
  let home;
  let server;
  let browser;
  let phone; // the first browser: a phone with the event stream
  let page;
  let other; // a second browser on the same computer

  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tvr-web-home-'));
    server = await HistoryServer.start(home, [
      '--permission', 'read_add', '--seed', '--seed-notes', String(NOTES), '--seed-large',
    ]);
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, chromiumSandbox: false });
    phone = await browser.newContext({ ...PHONE, acceptDownloads: true });
    page = await phone.newPage();
    other = await browser.newContext();
  });

  after(async () => {
    try {
      await browser?.close();
      if (server) {
        const { code, signal } = await server.stop();
        assert.ok(code === 0 || signal === 'SIGTERM', `web_history_server ended with ${code ?? signal}`);
      }
    } finally {
      if (home) fs.rmSync(home, { recursive: true, force: true });
      console.log(`screenshots in ${outDir}`);
    }
  });

  it('signs in with the code typed in lower case with a hyphen', async () => {
    await page.goto(server.origin);
    await page.locator('#code-screen').waitFor();
    await assert.doesNotReject(page.locator('#code-device', { hasText: 'Test Desk' }).waitFor());
    await shot(page, 'code-screen');
    await page.getByLabel('Access code, character 1 of 6').tap();
    await page.keyboard.type('k7p-2qx');
    const typed = await page.locator('.code-box').evaluateAll((boxes) => boxes.map((b) => b.value));
    assert.deepEqual(typed, ['K', '7', 'P', '2', 'Q', 'X']);
    await shot(page, 'code-typed');
    await page.getByRole('button', { name: 'Connect' }).tap();
    await page.locator('#app-screen').waitFor();
    assert.equal(await page.locator('#header-device').textContent(), 'Test Desk');
    assert.equal(await page.locator('#permission-pill').textContent(), 'Read and add');
    assert.ok(await page.getByRole('button', { name: 'New clip' }).isVisible());
  });

  it('lists the newest page without the private clips', async () => {
    await cards(page).nth(49).waitFor();
    assert.equal(await cards(page).count(), 50);
    assert.match(await page.locator('#clip-list > *').first().getAttribute('class'), /\bday\b/);
    assert.match(await cards(page).first().textContent(), /A long paragraph/);
    const texts = (await cards(page).allTextContents()).join('\n');
    assert.doesNotMatch(texts, /hunter2|kept on this device only/);
    // An image card: its size and dimensions, and a thumbnail no larger than 256 pixels.
    // Thumbnails load as their cards come near the viewport.
    const shotCard = cardWith(page, '1920x1080');
    await shotCard.scrollIntoViewIfNeeded();
    await shotCard.locator('img.thumb.loaded').waitFor();
    const natural = await shotCard.locator('img.thumb').evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(natural, [256, 144]);
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, 'list');
  });

  it('loads the next page by its cursor when the end of the list scrolls into view', async () => {
    const next = page.waitForRequest((r) => r.url().includes('/api/v1/clips?') && r.url().includes('cursor='));
    await page.locator('#page-marker').scrollIntoViewIfNeeded();
    await next;
    await cards(page).nth(VISIBLE - 1).waitFor();
    assert.equal(await cards(page).count(), VISIBLE);
    assert.equal(await cards(page).last().locator('.card-line').textContent(), 'Note 1');
    const texts = (await cards(page).allTextContents()).join('\n');
    assert.doesNotMatch(texts, /hunter2|kept on this device only/);
    await shot(page, 'list-end');
    await page.evaluate(() => window.scrollTo(0, 0));
  });

  it('searches, and says when nothing matches', async () => {
    const search = page.getByRole('searchbox', { name: 'Search clips' });
    await search.fill('Welcome');
    await page.waitForFunction(
      () => {
        const c = document.querySelectorAll('#clip-list .card');
        return c.length === 1 && c[0].textContent.includes('Welcome to the browser view');
      },
    );
    await shot(page, 'search');
    await search.fill('hunter2');
    const empty = page.locator('#empty-state');
    await empty.filter({ hasText: "No clips match 'hunter2'." }).waitFor();
    assert.equal(await cards(page).count(), 0);
    await shot(page, 'search-empty');
    await search.fill('');
    await cards(page).nth(49).waitFor();
    assert.ok(await empty.isHidden());
  });

  it('shows a text clip in full and the image in the viewer', async () => {
    const viewer = page.locator('#viewer');
    // The long text does not travel inline: the viewer fetches it.
    await cardWith(page, 'A long paragraph').getByRole('button', { name: 'View' }).tap();
    const pre = page.locator('#viewer-body pre');
    await page.waitForFunction(() => (document.querySelector('#viewer-body pre')?.textContent || '').length >= 10000);
    assert.match(await pre.textContent(), /^A long paragraph of text that goes on\./);
    assert.ok(await viewer.isVisible());
    await shot(page, 'viewer-text');
    await page.getByRole('button', { name: 'Back' }).tap();
    await page.locator('#viewer').waitFor({ state: 'hidden' });

    await cardWith(page, '1920x1080').getByRole('button', { name: 'View' }).tap();
    const img = page.locator('#viewer-body img');
    await page.waitForFunction(() => {
      const i = document.querySelector('#viewer-body img');
      return i && i.complete && i.naturalWidth > 0;
    });
    assert.deepEqual(await img.evaluate((i) => [i.naturalWidth, i.naturalHeight]), [1920, 1080]);
    await page.getByText('Press and hold the image to save or copy it.').waitFor();
    await shot(page, 'viewer-image');
    await page.getByRole('button', { name: 'Close' }).tap();
    await page.locator('#viewer').waitFor({ state: 'hidden' });
  });

  it('serves a thumbnail of at most 256 pixels as a PNG', async () => {
    const src = await cardWith(page, '1920x1080').locator('img.thumb').getAttribute('src');
    const r = await phone.request.get(new URL(src, server.origin).href);
    assert.equal(r.status(), 200);
    assert.match(r.headers()['content-type'], /^image\/png/);
    const { width, height } = pngSize(await r.body());
    assert.ok(Math.max(width, height) <= 256 && width > height, `${width}x${height}`);
  });

  it('downloads the 3 MiB file whole and by a range', async () => {
    const expected = Buffer.alloc(LARGE);
    for (let i = 0; i < LARGE; i++) expected[i] = largeFileByte(i);
    const link = cardWith(page, 'archive.bin').getByRole('link', { name: 'Download' });
    const [download] = await Promise.all([page.waitForEvent('download'), link.tap()]);
    assert.equal(download.suggestedFilename(), 'archive.bin');
    const got = fs.readFileSync(await download.path());
    assert.equal(got.length, LARGE);
    assert.ok(got.equals(expected), 'the downloaded bytes are the clip');

    const href = new URL(await link.getAttribute('href'), server.origin).href;
    const r = await phone.request.get(href, { headers: { Range: 'bytes=1000000-1999999' } });
    assert.equal(r.status(), 206);
    assert.equal(r.headers()['content-range'], `bytes 1000000-1999999/${LARGE}`);
    assert.ok((await r.body()).equals(expected.subarray(1000000, 2000000)));
  });

  it('adds a text clip that lands in the history', async () => {
    const text = 'Milk, eggs and bread, from the phone';
    await page.getByRole('button', { name: 'New clip' }).tap();
    const sheet = page.getByRole('dialog', { name: 'New clip' });
    await sheet.waitFor();
    await page.getByLabel('New clip text').fill(text);
    await shot(page, 'new-clip');
    await page.getByRole('button', { name: 'Add to Tolvarine' }).tap();
    await page.locator('#toasts').getByText('Added to Tolvarine').waitFor();
    await sheet.waitFor({ state: 'hidden' });
    await cards(page).first().filter({ hasText: text }).waitFor();
    await shot(page, 'added');
    // The page's own list comes from the history; the tool reads the database itself.
    assert.ok((await server.historyTexts()).includes(text));
  });

  it('shows a clip added elsewhere at once, without reloading the list', async () => {
    await cards(page).nth(49).waitFor();
    await page.evaluate(() => {
      window.firstCardBefore = document.querySelector('#clip-list .card');
    });
    const count = await cards(page).count();
    await signInByApi(other, server.origin);
    const r = await other.request.post(`${server.origin}/api/v1/clips`, {
      headers: { 'X-TVR-Web': '1', Origin: server.origin },
      data: { text: 'Sent from the laptop browser' },
    });
    assert.ok(r.ok(), `${r.status()} ${await r.text()}`);
    await cards(page).first().filter({ hasText: 'Sent from the laptop browser' }).waitFor();
    assert.equal(await cards(page).count(), count + 1);
    assert.ok(await page.evaluate(() => window.firstCardBefore.isConnected), 'the list was not rebuilt');
    await shot(page, 'live');
  });

  it('refuses adding once the owner takes Read and add away', async () => {
    // A second page whose event stream never gets through, so only the refusal tells it.
    await other.route('**/api/v1/events', (route) => route.abort());
    const deaf = await other.newPage();
    await deaf.goto(server.origin);
    await deaf.locator('#app-screen').waitFor();
    await deaf.getByRole('button', { name: 'New clip' }).click();
    await deaf.getByLabel('New clip text').fill('Not allowed any more');

    assert.deepEqual(await server.command('permission read_only'), ['ok']);
    // The phone hears it on its stream.
    await page.locator('#permission-pill', { hasText: 'Read only' }).waitFor();
    await page.locator('#read-only-note').waitFor();
    assert.ok(await page.getByRole('button', { name: 'New clip' }).isHidden());
    await shot(page, 'read-only');

    const refused = deaf.waitForResponse((res) => res.url().endsWith('/api/v1/clips') && res.request().method() === 'POST');
    await deaf.getByRole('button', { name: 'Add to Tolvarine' }).click();
    assert.equal((await refused).status(), 403);
    await deaf.locator('#toasts').getByText('This session has read-only access. Ask the device owner to enable Read and add.').waitFor();
    assert.equal(await deaf.locator('#permission-pill').textContent(), 'Read only');
    await deaf.screenshot({ path: path.join(outDir, 'web-refused.png') });
    assert.ok(!(await server.historyTexts()).includes('Not allowed any more'));
    await deaf.close();
  });

  it('signs out: the stream ends and the code screen comes back empty', async () => {
    const stream = page.waitForEvent('requestfailed', (r) => r.url().endsWith('/api/v1/events'))
      .then(() => 'ended')
      .catch(() => 'open');
    const finished = page.waitForEvent('requestfinished', (r) => r.url().endsWith('/api/v1/events'))
      .then(() => 'ended')
      .catch(() => 'open');
    await page.getByRole('button', { name: 'Sign out' }).tap();
    await page.locator('#code-screen').waitFor();
    assert.ok(await page.locator('#app-screen').isHidden());
    assert.equal(await Promise.race([stream, finished]), 'ended');
    const boxes = await page.locator('.code-box').evaluateAll((b) => b.map((x) => x.value));
    assert.deepEqual(boxes, ['', '', '', '', '', '']);
    assert.ok(await page.getByLabel('Access code, character 1 of 6').evaluate((b) => b === document.activeElement));
    const status = await (await phone.request.get(`${server.origin}/api/v1/status`)).json();
    assert.equal(status.authenticated, false);
    await shot(page, 'signed-out');
  });
});
