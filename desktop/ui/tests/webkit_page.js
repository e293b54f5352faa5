// A real WebKitGTK page for the page tests: a private Xvfb display, WebKitWebDriver driving
// MiniBrowser over the W3C WebDriver protocol, and a copy of the pages with the stand-in bridge
// loaded first.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { after, before } from 'node:test';
import { commandList } from './command_list.js';

const UI_DIR = path.resolve(import.meta.dirname, '..');
const MINIBROWSER_CANDIDATES = [
  '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser',
  '/usr/lib/aarch64-linux-gnu/webkit2gtk-4.1/MiniBrowser',
  '/usr/libexec/webkit2gtk-4.1/MiniBrowser',
];

function which(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir, name);
    if (fs.existsSync(p)) return p;
  }
  return null;
}

// What is missing on this machine to run page tests, or '' when nothing is.
function missingTools() {
  const missing = [];
  if (!which('Xvfb')) missing.push('Xvfb (xvfb)');
  if (!which('WebKitWebDriver')) missing.push('WebKitWebDriver (webkit2gtk-driver)');
  if (!MINIBROWSER_CANDIDATES.some((p) => fs.existsSync(p))) missing.push('MiniBrowser (libwebkit2gtk-4.1-0)');
  return missing.join(', ');
}

// The modules a test reaches into, by the names the tests' page functions use. They are not
// globals of the page: a module that still looked for one of them would fail here as in the app.
// `window.__pages` is set by a module run after the page's own, so it also says the page started.
const HANDLES = {
  'index.html': {
    Tvr: 'frame.js',
    TvrCore: 'frame_core.js',
    TvrFrame: 'frame_status.js',
    TvrSetup: 'setup.js',
    TvrPairing: 'pairing.js',
    TvrGeneral: 'settings_general.js',
    TvrDevices: 'devices.js',
    TvrSecurity: 'security.js',
    TvrClip: 'clip_tab.js',
    TvrChoices: 'settings_choices.js',
    TvrSync: 'sync_tab.js',
    TvrFiles: 'files_tab.js',
    TvrWeb: 'web_tab.js',
    TvrUsage: 'usage_tab.js',
    TvrAccount: 'settings_account.js',
    TvrHelp: 'settings_help.js',
    TvrReport: 'report_dialog.js',
  },
  'picker.html': { TvrPicker: 'picker_core.js' },
};
const HANDLE_NAMES = [...new Set(Object.values(HANDLES).flatMap((h) => Object.keys(h)))].join(', ');

// The pages as they ship, plus the stand-in bridge ahead of the first script of each page and
// the test handles after the last.
function buildPages() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvr-pages-'));
  for (const name of fs.readdirSync(UI_DIR)) {
    const from = path.join(UI_DIR, name);
    if (fs.statSync(from).isFile()) fs.copyFileSync(from, path.join(dir, name));
  }
  // The stand-in answers the router's commands and refuses every other name, as the router does.
  const names = JSON.stringify(commandList().map((c) => c.name));
  const standIn = fs.readFileSync(path.join(import.meta.dirname, 'stand_in_bridge.js'), 'utf8');
  fs.writeFileSync(path.join(dir, 'stand_in_bridge.js'), `window.__commandNames = ${names};\n${standIn}`);
  for (const [pageName, handles] of Object.entries(HANDLES)) {
    const file = path.join(dir, pageName);
    const html = fs.readFileSync(file, 'utf8');
    const first = html.indexOf('<script ');
    if (first < 0) throw new Error(`${pageName} has no script element`);
    const last = html.lastIndexOf('</script>') + '</script>'.length;
    const handleFile = `handles_${pageName.replace('.html', '.js')}`;
    const imports = Object.entries(handles).map(([name, mod]) => `import * as ${name} from './${mod}';\n`);
    fs.writeFileSync(path.join(dir, handleFile), `${imports.join('')}window.__pages = { ${Object.keys(handles).join(', ')} };\n`);
    const withHandles = `${html.slice(0, last)}\n<script type="module" src="${handleFile}"></script>${html.slice(last)}`;
    fs.writeFileSync(file, `${withHandles.slice(0, first)}<script src="stand_in_bridge.js"></script>\n${withHandles.slice(first)}`);
  }
  return dir;
}

// Module scripts load only over a URL with an origin (never file:), typed as the app types them;
// the pages are served on loopback, with the app's nosniff, so a wrong type fails here too.
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png' };

function servePages(dir) {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://localhost').pathname).replace(/^\/+/, '');
    const file = path.join(dir, name);
    if (name.includes('..') || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, {
      'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
      'x-content-type-options': 'nosniff',
      'cache-control': 'no-store',
    });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display')), 15000);
    x.stdio[3].on('data', (d) => {
      out += d.toString();
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ proc: x, display: `:${out.trim()}` });
      }
    });
    x.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

async function until(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${last && last.message ? last.message : JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

class Page {
  // `size` ({width, height}) sets the window's size, as the main window's 460x760 ships.
  static async start(size) {
    const pagesDir = buildPages();
    const server = await servePages(pagesDir);
    const xvfb = await startXvfb();
    const port = await freePort();
    const env = { ...process.env, DISPLAY: xvfb.display };
    delete env.WAYLAND_DISPLAY;
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: 'ignore' });
    const page = new Page(`http://127.0.0.1:${port}`, pagesDir, server, [driver, xvfb.proc]);
    await until(() => page.request('GET', '/status').then((v) => v.ready), 15000, 'WebKitWebDriver');
    const binary = MINIBROWSER_CANDIDATES.find((p) => fs.existsSync(p));
    const session = await page.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    });
    page.session = session.sessionId;
    if (size) await page.setSize(size.width, size.height);
    return page;
  }

  async setSize(width, height) {
    await this.request('POST', `/session/${this.session}/window/rect`, { width, height });
  }

  constructor(base, pagesDir, server, procs) {
    this.base = base;
    this.pagesDir = pagesDir;
    this.server = server;
    this.pagesUrl = `http://127.0.0.1:${server.address().port}/`;
    this.procs = procs;
    this.session = null;
    this.refused = [];
  }

  async request(method, route, body) {
    const r = await fetch(this.base + route, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (json.value && json.value.error) throw new Error(`${json.value.error}: ${json.value.message}`);
    return json.value;
  }

  // A page that called a command the router lacks fails its test file, wherever the call was.
  async checkRefused() {
    let refused = [];
    try {
      refused = await this.run(() => (window.__backend ? [...window.__backend.refused, ...window.__backend.unreal] : []));
    } catch (_) {
      /* no page loaded yet */
    }
    this.refused.push(...refused);
  }

  // Loads index.html afresh (new page state, same local storage) once its frame has started.
  async open(query = '') {
    await this.checkRefused();
    const url = `${this.pagesUrl}index.html${query}`;
    await this.request('POST', `/session/${this.session}/url`, { url });
    await until(() => this.run(() => Boolean(window.__pages && window.__backend.calls.length > 0)), 10000, 'the frame to start');
  }

  // Loads picker.html afresh once it has asked for its first list.
  async openPicker() {
    await this.checkRefused();
    const url = `${this.pagesUrl}picker.html`;
    await this.request('POST', `/session/${this.session}/url`, { url });
    await until(() => this.run(() => Boolean(window.__pages && window.__backend.calls.some((c) => c.cmd === 'get_history'))), 10000, 'the picker to start');
  }

  // Runs `fn` in the page with JSON arguments; a returned promise is awaited.
  run(fn, ...args) {
    return this.request('POST', `/session/${this.session}/execute/sync`, {
      script: `const { ${HANDLE_NAMES} } = window.__pages || {}; return (${fn.toString()}).apply(null, arguments);`,
      args,
    });
  }

  waitFor(fn, what, timeoutMs = 5000, ...args) {
    return until(() => this.run(fn, ...args), timeoutMs, what);
  }

  // Real key presses through the browser's input path ("Tab", "Escape", "ArrowRight", ...).
  async press(key, { shift = false } = {}) {
    const codes = { Tab: '\uE004', Escape: '\uE00C', ArrowLeft: '\uE012', ArrowRight: '\uE014', ArrowUp: '\uE013', ArrowDown: '\uE015', Enter: '\uE007', Home: '\uE011', End: '\uE010', Shift: '\uE008' };
    const acts = [];
    if (shift) acts.push({ type: 'keyDown', value: codes.Shift });
    acts.push({ type: 'keyDown', value: codes[key] }, { type: 'keyUp', value: codes[key] });
    if (shift) acts.push({ type: 'keyUp', value: codes.Shift });
    await this.request('POST', `/session/${this.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: acts }] });
    await this.request('DELETE', `/session/${this.session}/actions`);
  }

  async screenshot(file) {
    // The capture is of the last painted frame: let the latest changes reach the screen first.
    await this.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100)))));
    const png = await this.request('GET', `/session/${this.session}/screenshot`);
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
  }

  async stop() {
    if (this.session) await this.checkRefused();
    try {
      if (this.session) await this.request('DELETE', `/session/${this.session}`);
    } catch (_) {
      /* the processes go below either way */
    }
    for (const p of this.procs) p.kill('SIGTERM');
    this.server.closeAllConnections();
    await new Promise((r) => this.server.close(r));
    fs.rmSync(this.pagesDir, { recursive: true, force: true });
    if (this.refused.length > 0) {
      throw new Error(`the pages called commands the router does not have, or were answered as the app never answers: ${[...new Set(this.refused)].join(', ')}`);
    }
  }
}

// The window of the calling `describe`, of the main window's size: started before its tests,
// stopped after them. It answers as the Page once started, plus `shots` (the TVR_UI_SHOTS folder
// or '') and `shot(name, showing)`, which saves a screenshot there with `showing` (an element id)
// scrolled into view first.
function suitePage(size = { width: 460, height: 760 }) {
  let real = null;
  const shots = process.env.TVR_UI_SHOTS || '';
  before(async () => {
    real = await Page.start(size);
    if (shots) fs.mkdirSync(shots, { recursive: true });
  });
  after(async () => {
    if (real) await real.stop();
  });
  const own = {
    shots,
    async shot(name, showing) {
      if (!shots) return;
      if (showing) await real.run((id) => document.getElementById(id).scrollIntoView({ block: 'start' }), showing);
      await real.screenshot(path.join(shots, `${name}.png`));
    },
  };
  return new Proxy(own, {
    get(target, key) {
      if (key in target) return target[key];
      const value = real[key];
      return typeof value === 'function' ? value.bind(real) : value;
    },
  });
}

export { Page, missingTools, suitePage };
