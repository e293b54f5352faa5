// A browser on another computer, for the scenarios: chromium headless through playwright-core,
// driven one JSON line at a time on stdin, each answered with one JSON line on stdout
// ({"ok": true, ...} or {"ok": false, "error": "..."}). Every wait is for a state of the page,
// bounded by the step's own limit.
//
//   node web_browser_driver.mjs <chromium> [--map <host> <ip>]
//
// `--map` resolves `host` to `ip` in the browser, as the name service of a computer with mDNS
// would: the caller resolved it on the network first.
//
// Steps: open {url}; sign_in {code}; wait_clip {text}; add {text}; wait_bye; signed_in;
// shot {path}; api_sign_in {code} (another browser's sign-in and sign-out, the status codes
// back); quit.

import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../support/node/package.json'));
const { chromium } = require('playwright-core');

const [chromiumPath, ...rest] = process.argv.slice(2);
const args = ['--no-proxy-server'];
if (rest[0] === '--map') args.push(`--host-resolver-rules=MAP ${rest[1]} ${rest[2]}`);
const STEP = 60_000;

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, chromiumSandbox: false, args });
const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
// What the page's event stream hears, in order.
await context.addInitScript(() => {
  const Base = window.EventSource;
  window.__heard = [];
  window.EventSource = class extends Base {
    constructor(...a) {
      super(...a);
      for (const t of ['hello', 'clip_added', 'bye']) this.addEventListener(t, () => window.__heard.push(t));
    }
  };
});
const page = await context.newPage();
let origin = null;
const cards = () => page.locator('#clip-list .card');

const steps = {
  async open({ url }) {
    origin = new URL(url).origin;
    await page.goto(url, { timeout: STEP });
    await page.locator('#code-screen').waitFor({ timeout: STEP });
    return { device: await page.locator('#code-device').textContent() };
  },
  async sign_in({ code }) {
    await page.getByLabel('Access code, character 1 of 6').tap();
    await page.keyboard.type(code);
    await page.getByRole('button', { name: 'Connect' }).tap();
    await page.locator('#app-screen').waitFor({ timeout: STEP });
    return { device: await page.locator('#header-device').textContent(), permission: await page.locator('#permission-pill').textContent() };
  },
  async wait_clip({ text }) {
    const card = cards().filter({ hasText: text }).first();
    await card.waitFor({ timeout: STEP });
    return { first: (await cards().first().textContent()).includes(text), meta: await card.locator('.card-meta').textContent() };
  },
  async add({ text }) {
    await page.locator('#permission-pill', { hasText: 'Read and add' }).waitFor({ timeout: STEP });
    await page.getByRole('button', { name: 'New clip' }).tap();
    await page.getByLabel('New clip text').fill(text);
    await page.getByRole('button', { name: 'Add to Tolvarine' }).tap();
    await page.locator('#toasts').getByText('Added to Tolvarine').waitFor({ timeout: STEP });
    return {};
  },
  async wait_bye() {
    await page.waitForFunction(() => window.__heard.includes('bye'), null, { timeout: STEP });
    await page.locator('#code-screen').waitFor({ timeout: STEP });
    return {};
  },
  // Through the browser itself, which resolves the name as the page does.
  async signed_in() {
    return { status: await page.evaluate(async () => (await fetch('/api/v1/clips', { headers: { 'X-TVR-Web': '1' } })).status) };
  },
  async api_sign_in({ code }) {
    const other = await browser.newContext();
    const tab = await other.newPage();
    await tab.goto(origin, { timeout: STEP });
    const got = await tab.evaluate(async (c) => {
      const headers = { 'X-TVR-Web': '1', 'Content-Type': 'application/json' };
      const r = await fetch('/api/v1/session', { method: 'POST', headers, body: JSON.stringify({ code: c }) });
      // Signed out again at once, so that the page's session stays the only one.
      const out = r.status === 200 ? (await fetch('/api/v1/logout', { method: 'POST', headers })).status : null;
      return { status: r.status, out };
    }, code);
    await other.close();
    return got;
  },
  async shot({ path: file }) {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: file });
    return {};
  },
};

const say = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);
say({ ok: true, ready: true });
for await (const line of createInterface({ input: process.stdin })) {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    say({ ok: false, error: `not JSON: ${line}` });
    continue;
  }
  if (req.op === 'quit') break;
  const step = steps[req.op];
  if (!step) {
    say({ ok: false, error: `no step ${req.op}` });
    continue;
  }
  try {
    say({ ok: true, ...(await step(req)) });
  } catch (e) {
    say({ ok: false, error: String(e && e.message ? e.message : e).slice(0, 2000) });
  }
}
await browser.close();
