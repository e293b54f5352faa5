// The Web tab in a real WebKitGTK page, with the native side played by the stand-in bridge:
// off and on (with a name, with only an address, with none), a failed start, the QR code's
// hiding and redrawing, the sessions with their disconnects, regenerating the code, the
// permission, copying, and the title line's indicator on another tab.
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
const HOSTILE = '<img src=x onerror="window.__pwned=1">Evil';
const NOW = Date.now();
const ON = {
  enabled: true,
  port: 7778,
  host: 'kitchen-pc.local',
  device_name: 'Kitchen PC',
  addresses: [
    { ip: '192.168.1.20', iface: 'wlan0', kind: 'Lan', preferred: true },
    { ip: 'fd00::20', iface: 'wlan0', kind: 'GlobalV6', preferred: false },
  ],
  preferred_url: 'http://kitchen-pc.local:7778',
  ip_url: 'http://192.168.1.20:7778',
  code: 'ABC-234',
  permission: 'read_only',
  sessions: 2,
  started_at_ms: NOW - 60000,
  last_error: null,
  firewall_hint: false,
};
const OFF = { ...ON, enabled: false, port: null, host: null, addresses: [], preferred_url: null, ip_url: null, code: null, sessions: 0, started_at_ms: null };
const SESSIONS = [
  { id: 'S1', ip: '192.168.1.9', agent: 'Firefox on Linux', connected_ms: NOW - 5 * 60000, last_active_ms: NOW },
  { id: 'S2', ip: '192.168.1.10', agent: HOSTILE, connected_ms: NOW - 1000, last_active_ms: NOW },
];
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="10" height="10" fill="#000"/></svg>';
const FAILED = (message) => ({ kind: 'internal', message, detail: message, retryable: false, context: 'web_start' });

if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

describe('web tab in WebKit', { skip: Boolean(missing) }, () => {
  const page = suitePage();
  const shot = (name) => page.shot(name);

  // A running device, `answers` scripted, the Web tab shown (which reads the status).
  async function openWeb({ answers }) {
    await page.open();
    await page.run(
      async (st, ans) => {
        localStorage.clear();
        Object.assign(window.__backend.answers, { render_qr: { value: ans.svg }, web_sessions: { value: [] }, ...ans.answers });
        window.__backend.status = st;
        await TvrFrame.refresh();
        Tvr.gotoTab('web');
        await TvrWeb.readStatus();
      },
      RUNNING,
      { svg: SVG, answers: answers || {} },
    );
  }

  const calls = (cmd) => page.run((c) => window.__backend.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const click = (id) => page.run((i) => document.getElementById(i).click(), id);
  const answer = (cmd, a) => page.run((c, v) => (window.__backend.answers[c] = v), cmd, a);
  const settle = () => page.run(() => new Promise((r) => setTimeout(r, 0)));
  const tab = () =>
    page.run(() => {
      const g = (id) => document.getElementById(id);
      const shown = (id) => !g(id).hidden;
      return {
        pill: shown('web-pill') ? { text: g('web-pill').textContent, good: g('web-pill').classList.contains('good'), title: g('web-pill').title } : null,
        state: g('web-state').textContent,
        toggle: g('web-toggle').textContent,
        cards: ['web-access', 'web-code-card', 'web-permission', 'web-connected'].filter(shown),
        notice: shown('web-error') ? g('web-error').textContent : null,
        device: g('web-device').textContent,
        url: g('web-url').textContent,
        ip: g('web-ip').textContent,
        port: g('web-port').textContent,
        code: g('web-code').textContent,
        readAdd: g('web-perm-add').checked,
        readOnly: g('web-perm-read').checked,
        qr: {
          shown: shown('web-qr-box'),
          toggle: `${g('web-qr-toggle').textContent}${g('web-qr-toggle').disabled ? ' (disabled)' : ''}`,
          expanded: g('web-qr-toggle').getAttribute('aria-expanded'),
          drawn: Boolean(g('web-qr').querySelector('svg')),
          name: g('web-qr').getAttribute('aria-label'),
          caption: g('web-qr-caption').textContent,
          out: g('web-qr-out').textContent,
        },
        more: shown('web-more') ? g('web-more').textContent : null,
        extras: shown('web-extra') ? Array.from(g('web-extra').querySelectorAll('li')).map((li) => li.textContent) : null,
        count: g('web-session-count').textContent,
        sessions: Array.from(g('web-sessions').querySelectorAll('li')).map((li) => li.textContent),
        card: shown('error-card') ? g('error-msg').textContent : null,
        toast: g('status-text').textContent,
        pwned: Boolean(window.__pwned),
        errors: window.__backend.pageErrors,
      };
    });

  describe('off and on', () => {
    it('shows only the main card while off, and the title line says Web off, muted', async () => {
      await openWeb({ answers: { web_status: { value: OFF } } });
      const t = await tab();
      assert.deepEqual(t.pill, { text: 'Web off', good: false, title: 'Web Access is off. Open the Web tab.' });
      assert.equal(t.state, 'OFF');
      assert.equal(t.toggle, 'Turn On Web Access');
      assert.deepEqual(t.cards, []);
      assert.equal(t.qr.shown, false);
      assert.equal(t.notice, null);
      assert.deepEqual(await calls('web_sessions'), [], 'no sessions are read while off');
      await shot('web-off');
    });

    it('keeps the indicator hidden until a first answer comes', async () => {
      await openWeb({ answers: { web_status: { reject: FAILED('Command web_status failed') } } });
      assert.equal((await tab()).pill, null);
    });

    it("fills every card from the start's answer and reads the sessions", async () => {
      await openWeb({ answers: { web_status: { value: OFF }, web_start: { value: ON }, web_sessions: { value: SESSIONS } } });
      await click('web-toggle');
      await page.waitFor(() => document.getElementById('web-sessions').children.length === 2, 'the sessions');
      await page.waitFor(() => document.getElementById('web-qr').querySelector('svg') !== null, 'the QR code');
      const t = await tab();
      assert.equal((await calls('web_start')).length, 1);
      assert.deepEqual(t.pill, { text: 'Web on', good: true, title: 'Web Access is on. Open the Web tab.' });
      assert.equal(t.state, 'ON');
      assert.equal(t.toggle, 'Turn Off Web Access');
      assert.deepEqual(t.cards, ['web-access', 'web-code-card', 'web-permission', 'web-connected']);
      assert.deepEqual(
        [t.device, t.url, t.ip, t.port, t.code, t.readOnly, t.readAdd],
        ['Kitchen PC', 'http://kitchen-pc.local:7778', 'http://192.168.1.20:7778', '7778', 'ABC-234', true, false],
      );
      assert.deepEqual(t.qr, {
        shown: true,
        toggle: 'Hide QR code',
        expanded: 'true',
        drawn: true,
        name: 'QR code for http://kitchen-pc.local:7778',
        caption: 'Scan to open http://kitchen-pc.local:7778. The access code is not in the QR code.',
        out: '',
      });
      assert.deepEqual(await calls('render_qr'), [{ text: 'http://kitchen-pc.local:7778' }]);
      assert.equal(t.count, '2 sessions');
      assert.match(t.sessions[0], /^Firefox on Linux - 192\.168\.1\.9 - Connected 5 minutes ago - Read only\s*Disconnect$/);
      assert.ok(t.sessions[1].startsWith(`${HOSTILE} - 192.168.1.10 - Connected just now - Read only`), t.sessions[1]);
      assert.equal(t.pwned, false);
      assert.equal(t.more, 'Show more addresses');
      assert.equal(t.extras, null);

      await click('web-more');
      const open = await tab();
      assert.equal(open.more, 'Show fewer addresses');
      assert.deepEqual(open.extras.map((x) => x.replace(/\s+/g, ' ').trim()), ['http://[fd00::20]:7778 IPv6 Copy']);
      assert.deepEqual(open.errors, []);
      await shot('web-on');
    });

    it('shows what it has without a name, and draws nothing without an address', async () => {
      const noName = { ...ON, host: null, preferred_url: 'http://192.168.1.20:7778' };
      await openWeb({ answers: { web_status: { value: noName } } });
      await page.waitFor(() => document.getElementById('web-qr').querySelector('svg') !== null, 'the QR code');
      let t = await tab();
      assert.deepEqual([t.url, t.ip], ['http://192.168.1.20:7778', 'http://192.168.1.20:7778']);
      assert.deepEqual(await calls('render_qr'), [{ text: 'http://192.168.1.20:7778' }]);

      await openWeb({ answers: { web_status: { value: { ...ON, host: null, addresses: [], preferred_url: null, ip_url: null, port: null } } } });
      t = await tab();
      assert.deepEqual([t.url, t.ip, t.port, t.more], ['-', '-', '-', null]);
      const hidden = await page.run(() => ['web-url-copy', 'web-url-open', 'web-ip-copy', 'web-ip-open'].map((id) => document.getElementById(id).hidden));
      assert.deepEqual(hidden, [true, true, true, true], 'no address: nothing to copy or open');
      assert.deepEqual([t.qr.shown, t.qr.toggle], [false, 'Show QR code (disabled)']);
      assert.deepEqual(await calls('render_qr'), []);
    });

    it("puts a failed start's message in the tab and stays off", async () => {
      await openWeb({ answers: { web_status: { value: OFF }, web_start: { reject: FAILED('no free port between 7777 and 7877') } } });
      await click('web-toggle');
      await page.waitFor(() => !document.getElementById('web-error').hidden, 'the error notice');
      const t = await tab();
      assert.equal(t.notice, 'no free port between 7777 and 7877');
      assert.deepEqual([t.state, t.toggle, t.cards, t.pill.text], ['OFF', 'Turn On Web Access', [], 'Web off']);
      assert.equal(t.card, null, 'in the tab, not on the error card');
      assert.equal(await page.run(() => document.getElementById('web-toggle').disabled), false);

      // Turning off: the stop, then a fresh status.
      await answer('web_status', { value: ON });
      await page.run(() => TvrWeb.readStatus());
      await answer('web_status', { value: OFF });
      await click('web-toggle');
      await page.waitFor(() => document.getElementById('web-state').textContent === 'OFF', 'off again');
      assert.deepEqual(await calls('web_stop'), [{}]);
      assert.equal((await tab()).notice, null, 'a new try hides the last failure');
    });
  });

  describe('the QR code', () => {
    it('stays hidden once hidden, across refreshes and an off and on, and a new port redraws it once', async () => {
      await openWeb({ answers: { web_status: { value: ON } } });
      await page.waitFor(() => document.getElementById('web-qr').querySelector('svg') !== null, 'the QR code');
      await click('web-qr-toggle');
      let t = await tab();
      assert.deepEqual([t.qr.shown, t.qr.toggle, t.qr.expanded], [false, 'Show QR code', 'false']);

      await page.run(() => window.__backend.tick(5000));
      await settle();
      assert.equal((await tab()).qr.shown, false, 'the 5 s refresh keeps it hidden');
      await answer('web_status', { value: OFF });
      await page.run(() => TvrWeb.readStatus());
      await answer('web_status', { value: ON });
      await page.run(() => TvrWeb.readStatus());
      t = await tab();
      assert.deepEqual([t.state, t.qr.shown], ['ON', false], 'off and on again keeps it hidden');

      await click('web-qr-toggle');
      assert.equal((await tab()).qr.shown, true);
      const moved = { ...ON, port: 7779, preferred_url: 'http://kitchen-pc.local:7779', ip_url: 'http://192.168.1.20:7779' };
      await answer('web_status', { value: moved });
      for (let i = 0; i < 3; i += 1) await page.run(() => TvrWeb.readStatus());
      await page.waitFor(() => document.getElementById('web-qr-caption').textContent.includes(':7779'), 'the new caption');
      assert.deepEqual(await calls('render_qr'), [{ text: 'http://kitchen-pc.local:7778' }, { text: 'http://kitchen-pc.local:7779' }]);
    });

    it('says so when the code cannot be drawn, and tries again on the next answer', async () => {
      await openWeb({ answers: { web_status: { value: ON }, render_qr: { reject: FAILED('qr failed') } } });
      await page.waitFor(() => document.getElementById('web-qr-out').textContent !== '', 'the failure');
      assert.equal((await tab()).qr.out, 'Could not draw the QR code.');
      await answer('render_qr', { value: SVG });
      await page.run(() => TvrWeb.readStatus());
      await page.waitFor(() => document.getElementById('web-qr').querySelector('svg') !== null, 'the QR code');
      assert.equal((await tab()).qr.out, '');
    });
  });

  describe('code, permission and sessions', () => {
    it('regenerates the code without touching the sessions, and disconnects one or all', async () => {
      await openWeb({ answers: { web_status: { value: ON }, web_sessions: { value: SESSIONS }, web_regenerate_code: { value: 'XYZ-789' } } });
      await page.waitFor(() => document.getElementById('web-sessions').children.length === 2, 'the sessions');
      await click('web-regenerate');
      await page.waitFor(() => document.getElementById('web-code').textContent === 'XYZ-789', 'the new code');
      let t = await tab();
      assert.equal(t.toast, 'Code regenerated.');
      assert.deepEqual([await calls('web_disconnect'), await calls('web_disconnect_all')], [[], []]);

      await answer('web_sessions', { value: [SESSIONS[1]] });
      await page.run(() => document.querySelector('#web-sessions button[data-session="S1"]').click());
      await page.waitFor(() => document.getElementById('web-sessions').children.length === 1, 'one session left');
      assert.deepEqual(await calls('web_disconnect'), [{ id: 'S1' }]);
      assert.equal((await tab()).count, '1 session');

      await answer('web_sessions', { value: [] });
      await click('web-disconnect-all');
      await page.waitFor(() => document.getElementById('web-session-count').textContent === '0 sessions', 'none left');
      t = await tab();
      assert.deepEqual(t.sessions, ['No browser is connected.']);
      assert.deepEqual(await calls('web_disconnect_all'), [{}]);
      await shot('web-sessions');
    });

    it('sends the permission chosen and puts a refusal on the error card, the choice as it was', async () => {
      await openWeb({ answers: { web_status: { value: ON }, web_sessions: { value: SESSIONS } } });
      await page.run(() => {
        const add = document.getElementById('web-perm-add');
        add.checked = true;
        add.dispatchEvent(new Event('change', { bubbles: true }));
      });
      await page.waitFor(() => document.getElementById('web-sessions').textContent.includes('Read and add'), 'the lines reread');
      assert.deepEqual(await calls('web_set_permission'), [{ mode: 'read_add' }]);

      await answer('web_set_permission', { reject: { kind: 'storage', message: 'Could not save your settings.', detail: 'disk full', retryable: false, context: 'web_set_permission' } });
      await page.run(() => {
        const read = document.getElementById('web-perm-read');
        read.checked = true;
        read.dispatchEvent(new Event('change', { bubbles: true }));
      });
      await page.waitFor(() => !document.getElementById('error-card').hidden, 'the error card');
      const t = await tab();
      assert.equal(t.card, 'Could not save your settings.');
      assert.deepEqual([t.readAdd, t.readOnly], [true, false]);
    });

    it('puts a failed regenerate or disconnect on the error card', async () => {
      const refusal = { kind: 'internal', message: 'web access is not running', detail: 'web access is not running', retryable: false, context: 'web_regenerate_code' };
      await openWeb({ answers: { web_status: { value: ON }, web_regenerate_code: { reject: refusal } } });
      await click('web-regenerate');
      await page.waitFor(() => !document.getElementById('error-card').hidden, 'the error card');
      const t = await tab();
      assert.equal(t.card, 'web access is not running');
      assert.equal(t.code, 'ABC-234', 'the code on screen stays');
    });
  });

  describe('copying and the indicator', () => {
    it('copies through the web view and says so, or says to copy by hand', async () => {
      await openWeb({ answers: { web_status: { value: ON } } });
      await page.run(() => {
        window.__copied = [];
        Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: (t) => (window.__copied.push(t), Promise.resolve()) } });
      });
      await click('web-code-copy');
      await page.waitFor(() => document.getElementById('status-text').textContent === 'Copied.', 'the passing sentence');
      await click('web-url-copy');
      assert.deepEqual(await page.run(() => window.__copied), ['ABC-234', 'http://kitchen-pc.local:7778']);

      await page.run(() => {
        Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: () => Promise.reject(new Error('denied')) } });
      });
      await click('web-ip-copy');
      await page.waitFor(() => document.getElementById('status-text').textContent.startsWith('Could not'), 'the refusal');
      assert.equal((await tab()).toast, 'Could not copy. Select and copy the text instead.');
    });

    it('follows the server on another tab through the 5 s poll and the status event, and opens the tab', async () => {
      await openWeb({ answers: { web_status: { value: ON } } });
      await page.run(() => Tvr.gotoTab('clip'));
      await answer('web_status', { value: OFF });
      await page.run(() => window.__backend.tick(5000));
      await page.waitFor(() => document.getElementById('web-pill').textContent === 'Web off', 'Web off');

      await answer('web_status', { value: ON });
      await page.run((st) => window.__tolvarine.__emit('web-status-changed', JSON.stringify(st)), ON);
      await page.waitFor(() => document.getElementById('web-pill').textContent === 'Web on', 'Web on');
      await click('web-pill');
      assert.equal(await page.run(() => Tvr.activeTab()), 'web');
      assert.deepEqual((await tab()).errors, []);
    });
  });
});
