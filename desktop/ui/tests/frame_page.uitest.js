// The frame in a real WebKitGTK page, with the native side played by the stand-in bridge: how
// failures land on screen, the back end's error on the card, quiet polls, dialogs and overlays,
// panes and tabs, and answers that arrive out of order.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Page, missingTools } from './webkit_page.js';

const missing = missingTools();
const RUNNING = {
  running: true,
  app_version: '0.21.40',
  other_devices_seen: true,
  sync_ok: true,
  sync_mode: 'folder',
  peers_connected: 1,
  last_sync_ms: 1,
};

// The tools come with scripts/deps.sh; a machine without them must fail here, not pass quietly.
if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

describe('page frame in WebKit', { skip: Boolean(missing) }, () => {
  let page;
  before(async () => {
    page = await Page.start();
  });
  after(async () => {
    if (page) await page.stop();
  });
  beforeEach(async () => {
    await page.open();
    await page.run(() => localStorage.clear());
  });

  // What the status line and the error card show, and which of their exits are offered.
  const screen = () =>
    page.run(() => {
      const vis = (id) => !document.getElementById(id).hidden;
      return {
        toast: document.getElementById('status-text').textContent,
        toastExits: ['status-retry', 'status-report', 'status-what'].filter(vis),
        card: vis('error-card') ? document.getElementById('error-msg').textContent : null,
        cardExits: ['error-retry', 'error-action', 'error-report', 'error-what'].filter(vis),
        severity: document.getElementById('error-card').dataset.severity,
        errors: window.__backend.pageErrors,
      };
    });

  it('is refused a name the router lacks as the app refuses it, whatever the test scripted', async () => {
    const got = await page.run(async () => {
      window.__backend.answers.get_statsu = { value: 'scripted' };
      const ask = (cmd) => window.__tolvarine.invoke(cmd, {}).then((v) => ({ ok: v }), (e) => ({ refused: e }));
      const r = { misspelt: await ask('get_statsu'), known: await ask('take_pending_tab'), refused: window.__backend.refused.slice() };
      // Asked on purpose: not one for the harness to report.
      window.__backend.refused = [];
      return r;
    });
    assert.deepEqual(got, { misspelt: { refused: 'Command get_statsu not found' }, known: { ok: null }, refused: ['get_statsu'] });
  });

  describe('a failed command', () => {
    it('shows a retryable network failure as a toast that stays and retries', async () => {
      await page.run(() => {
        window.__retried = 0;
        Tvr.handleError(
          { kind: 'network', message: 'Could not reach the server.', detail: 'ECONNREFUSED', retryable: true, context: 'x' },
          { retry: () => (window.__retried += 1) },
        );
      });
      const s = await screen();
      assert.equal(s.toast, 'Could not reach the server.');
      assert.deepEqual(s.toastExits, ['status-retry', 'status-report', 'status-what']);
      await page.run(() => document.getElementById('status-retry').click());
      const after = await page.run(() => ({ retried: window.__retried, toast: document.getElementById('status-text').textContent }));
      assert.deepEqual(after, { retried: 1, toast: '' });
    });

    it('puts each kind where it belongs', async () => {
      const cases = [
        { name: 'storage', err: { kind: 'storage', message: 'Disk full' }, card: 'Disk full', exits: ['error-report'], severity: 'warning' },
        {
          name: 'permission with its way out',
          err: { kind: 'permission', message: 'No key yet' },
          opts: { action: { label: 'Open keychain', run: 'noop' } },
          card: 'No key yet',
          exits: ['error-action'],
          severity: 'error',
        },
        { name: 'validation for a field that is gone', err: { kind: 'validation', message: 'Too short' }, opts: { field: 'no-such-field' }, card: 'Too short', exits: [], severity: 'warning' },
        { name: 'internal that blocks', err: 'It broke', opts: { block: true }, card: 'It broke', exits: ['error-report'], severity: 'error' },
      ];
      for (const c of cases) {
        await page.run(
          (err, opts) => {
            Tvr.clearToast();
            Tvr.showError('');
            const o = opts || {};
            if (o.action) o.action.run = () => {};
            Tvr.handleError(err, o);
          },
          c.err,
          c.opts || null,
        );
        const s = await screen();
        assert.equal(s.card, c.card, c.name);
        assert.deepEqual(s.cardExits, c.exits, c.name);
        assert.equal(s.severity, c.severity, c.name);
        assert.equal(s.toast, '', `${c.name}: no toast as well`);
      }
    });

    it('writes a validation error under its field and clears it', async () => {
      const got = await page.run(() => {
        const input = document.createElement('input');
        input.id = 'device-name';
        document.getElementById('setup-choice').append(input);
        Tvr.handleError({ kind: 'validation', message: 'Use 40 characters or fewer.' }, { field: '#device-name' });
        const msg = document.getElementById('device-name-error');
        const first = {
          text: msg && msg.textContent,
          after: input.nextElementSibling === msg,
          described: input.getAttribute('aria-describedby'),
          focused: document.activeElement === input,
          invalid: input.classList.contains('invalid'),
          card: !document.getElementById('error-card').hidden,
        };
        Tvr.handleError({ kind: 'validation', message: 'Again' }, { field: input });
        const described = input.getAttribute('aria-describedby');
        Tvr.clearFieldError('device-name');
        return { first, described, cleared: msg.textContent, stillInvalid: input.classList.contains('invalid') };
      });
      assert.deepEqual(got, {
        first: { text: 'Use 40 characters or fewer.', after: true, described: 'device-name-error', focused: true, invalid: true, card: false },
        described: 'device-name-error',
        cleared: '',
        stillInvalid: false,
      });
    });

    it('lets a toast without exits clear itself, and bounds what a peer sent', async () => {
      await page.run(() =>
        window.__tolvarine.__emit('web-session-connected', JSON.stringify({ agent: '\u202eFirefox', ip: '192.168.1.9' })),
      );
      const s = await screen();
      assert.equal(s.toast, 'Firefox on 192.168.1.9 connected to Tolvarine Web');
      assert.deepEqual(s.toastExits, []);
      await page.waitFor(() => document.getElementById('status-text').textContent === '', 'the toast to clear', 10000);
    });
  });

  describe("the back end's error on the card", () => {
    const refreshWith = (status) =>
      page.run((st) => {
        window.__backend.status = st;
        return TvrFrame.refresh();
      }, status);
    const failing = { ...RUNNING, sync_ok: false, last_error: 'The WebDAV server cannot be reached.', last_error_kind: 'network', next_poll_in_ms: 12000 };

    it('shows a reconnecting medium with a countdown and comes back after a hand clear', async () => {
      await refreshWith(failing);
      let s = await screen();
      assert.equal(s.card, failing.last_error);
      assert.deepEqual(s.cardExits, ['error-retry', 'error-report']);
      const retry = await page.run(() => [document.getElementById('error-retry').textContent, document.getElementById('error-countdown').textContent]);
      assert.equal(retry[0], 'Retry now');
      assert.match(retry[1], /^Retrying in 1[12] s$/);

      await page.run(() => Tvr.showError(''));
      await refreshWith(failing);
      s = await screen();
      assert.equal(s.card, failing.last_error, 'back on the next poll');

      await page.run(() => document.getElementById('error-retry').click());
      const polled = await page.run(() => window.__backend.calls.filter((c) => c.cmd === 'sync_poll_now').length);
      assert.equal(polled, 1);
      assert.equal((await screen()).card, failing.last_error, 'Retry now keeps its panel');
    });

    it("clears its own text when the error goes, never a click handler's", async () => {
      await refreshWith(failing);
      await refreshWith(RUNNING);
      assert.equal((await screen()).card, null);

      await refreshWith(failing);
      await page.run(() => Tvr.showError('Could not save the file.'));
      await refreshWith(RUNNING);
      assert.equal((await screen()).card, 'Could not save the file.');
    });
  });

  it('speaks once after three failed usage polls in a row', async () => {
    const sentence = 'Could not load media storage usage. Restart Tolvarine if this persists.';
    const spoke = await page.run(async (st) => {
      window.__backend.status = st;
      window.__backend.answers.media_usage = { reject: { kind: 'storage', message: 'db locked' } };
      const said = [];
      const settle = () => new Promise((r) => setTimeout(r, 30));
      for (let i = 0; i < 4; i += 1) {
        Tvr.clearToast();
        await TvrFrame.refresh();
        await settle();
        said.push(document.getElementById('status-text').textContent);
      }
      return said;
    }, RUNNING);
    assert.deepEqual(spoke, ['', '', sentence, '']);
    assert.equal((await screen()).card, null, 'a background poll never raises the card');
  });

  describe('dialogs and overlays', () => {
    it('answers Escape as dismissed and a superseded question as dismissed', async () => {
      await page.run(() => {
        window.__answers = [];
        Tvr.confirmDialogAnswer({ title: 'First?', body: 'one' }).then((a) => window.__answers.push(['first', a]));
        Tvr.confirmDialogAnswer({ title: 'Remove <b>Bob</b>?', body: 'Bob <i>x</i>\n\nline two', confirmLabel: 'Remove', danger: true }).then((a) =>
          window.__answers.push(['second', a]),
        );
      });
      const shown = await page.run(() => ({
        title: document.getElementById('confirm-title').textContent,
        paragraphs: Array.from(document.querySelectorAll('#confirm-body p')).map((p) => p.textContent),
        markup: document.querySelectorAll('#confirm-body b, #confirm-body i, #confirm-title b').length,
        danger: document.getElementById('confirm-ok').className,
      }));
      assert.deepEqual(shown, { title: 'Remove <b>Bob</b>?', paragraphs: ['Bob <i>x</i>', 'line two'], markup: 0, danger: 'danger' });
      await page.press('Escape');
      const answers = await page.waitFor(() => window.__answers.length === 2 && window.__answers, 'both answers');
      assert.deepEqual(answers, [
        ['first', { ok: false, dismissed: true }],
        ['second', { ok: false, dismissed: true }],
      ]);
      assert.equal(await page.run(() => document.getElementById('confirm-overlay').classList.contains('show')), false);
    });

    it('keeps Tab inside the topmost overlay and gives focus back on close', async () => {
      await page.run(() => {
        document.getElementById('setup-home').focus();
        window.__ok = null;
        Tvr.confirmDialog({ title: 'Sure?', body: 'b' }).then((v) => (window.__ok = v));
      });
      const seen = [];
      for (let i = 0; i < 3; i += 1) {
        seen.push(await page.run(() => document.activeElement.id));
        await page.press('Tab');
      }
      seen.push(await page.run(() => document.activeElement.id));
      await page.press('Tab', { shift: true });
      seen.push(await page.run(() => document.activeElement.id));
      assert.deepEqual(seen, ['confirm-ok', 'confirm-cancel', 'confirm-ok', 'confirm-cancel', 'confirm-ok']);
      await page.run(() => document.getElementById('confirm-ok').click());
      assert.deepEqual(await page.run(() => [window.__ok, document.activeElement.id]), [true, 'setup-home']);
    });

    it('ignores Escape on an offer card and closes the device-code card', async () => {
      await page.run(() => Tvr.openOverlay(document.getElementById('offer-card')));
      await page.press('Escape');
      assert.equal(await page.run(() => document.getElementById('offer-card').classList.contains('show')), true);
      assert.equal(await page.run(() => document.activeElement.id), 'offer-decline');
      await page.run(() => Tvr.closeOverlay(document.getElementById('offer-card')));
      await page.run(() => Tvr.openOverlay(document.getElementById('device-code-card')));
      await page.press('Escape');
      assert.equal(await page.run(() => document.getElementById('device-code-card').classList.contains('show')), false);
    });
  });

  describe('panes and tabs', () => {
    it('keeps the setup pane while a hold is set and moves focus to the tabs after the swap', async () => {
      const panes = await page.run(async (st) => {
        const pane = () => (document.getElementById('running-pane').hidden ? 'setup' : 'running');
        const out = [pane()];
        window.__backend.status = st;
        TvrSetup.holds.done = true;
        await TvrFrame.refresh();
        out.push(pane(), document.getElementById('run-pill').hidden);
        TvrSetup.holds.done = false;
        await TvrFrame.refresh();
        out.push(pane(), document.getElementById('run-pill').textContent, document.activeElement.id);
        return out;
      }, RUNNING);
      assert.deepEqual(panes, ['setup', 'setup', true, 'running', 'syncing', 'tabbtn-clip']);
    });

    it('moves between tabs by keyboard and tells the back end when Send files shows', async () => {
      await page.run((st) => {
        window.__backend.status = st;
        return TvrFrame.refresh();
      }, RUNNING);
      await page.run(() => document.getElementById('tabbtn-clip').focus());
      await page.press('ArrowRight');
      await page.press('End');
      await page.press('ArrowRight');
      const got = await page.run(() => ({
        active: Tvr.activeTab(),
        focus: document.activeElement.id,
        stored: localStorage.getItem('activeTab'),
        p2p: window.__backend.calls.filter((c) => c.cmd === 'p2p_window').map((c) => c.args.open),
        panels: Array.from(document.querySelectorAll('.tab-panel')).filter((p) => !p.hidden).map((p) => p.id),
      }));
      assert.deepEqual(got, { active: 'clip', focus: 'tabbtn-clip', stored: 'clip', p2p: [true, false, false], panels: ['tab-clip'] });
    });

    it('falls back to Clipboard when Folder sync is hidden and never restores a hidden tab', async () => {
      const first = await page.run(async (st) => {
        window.__backend.status = st;
        await TvrFrame.refresh();
        Tvr.setShowFolderSync(true);
        Tvr.gotoTab('sync');
        const before = Tvr.activeTab();
        Tvr.setShowFolderSync(false);
        return [before, Tvr.activeTab(), document.getElementById('tabbtn-sync').hidden];
      }, RUNNING);
      assert.deepEqual(first, ['sync', 'clip', true]);

      await page.run(() => localStorage.setItem('activeTab', 'sync'));
      await page.open();
      const restored = await page.run(async (st) => {
        window.__backend.status = st;
        await TvrFrame.refresh();
        return Tvr.activeTab();
      }, RUNNING);
      assert.equal(restored, 'clip');

      await page.run(() => localStorage.setItem('activeTab', 'usage'));
      await page.open();
      const usage = await page.run(async (st) => {
        window.__backend.status = st;
        window.__backend.answers.take_pending_tab = { value: 'about' };
        await TvrFrame.refresh();
        return Tvr.activeTab();
      }, RUNNING);
      assert.equal(usage, 'about', 'the tray asked for a tab: it wins over the restored one');
    });
  });


  it("shows the last run's crash until dismissed, with a crash report one click away", async () => {
    const card = () =>
      page.run(() => ({
        shown: !document.getElementById('crash-notice').hidden,
        title: document.getElementById('crash-title').textContent,
        body: document.getElementById('crash-body').textContent,
      }));
    assert.equal((await card()).shown, false, 'no crash last time');
    await page.run(async () => {
      window.__backend.answers.crash_notice = {
        value:
          'Just so you know: Tolvarine closed unexpectedly last time (version 0.21.39).\n' +
          'Everything is working now. Sending a crash report helps us find out why; nothing else to do.',
      };
      await TvrFrame.loadCrashNotice();
    });
    assert.deepEqual(await card(), {
      shown: true,
      title: 'Just so you know: Tolvarine closed unexpectedly last time (version 0.21.39).',
      body: 'Everything is working now. Sending a crash report helps us find out why; nothing else to do.',
    });
    if (process.env.TVR_UI_SHOTS) await page.screenshot(path.join(process.env.TVR_UI_SHOTS, 'crash-notice.png'));

    await page.run(() => document.getElementById('crash-send').click());
    assert.deepEqual(
      await page.run(() => ({
        shown: document.getElementById('report-dialog').classList.contains('show'),
        title: document.getElementById('report-title').textContent,
      })),
      { shown: true, title: 'Send crash report' },
    );
    await page.press('Escape');
    assert.equal((await card()).shown, true, 'the report leaves the notice in place');

    // A failed dismiss changes nothing the user sees: the card is gone for this window.
    const dismissed = await page.run(() => {
      window.__backend.answers.dismiss_crash_notice = { reject: { kind: 'internal', message: 'x', detail: '', retryable: false, context: 'dismiss_crash_notice' } };
      document.getElementById('crash-dismiss').click();
      // The stand-in settles at once: one turn of the task queue sees the failure handled.
      return new Promise((r) => setTimeout(r, 0)).then(() => ({
        calls: window.__backend.calls.filter((c) => c.cmd === 'dismiss_crash_notice').length,
        toast: document.getElementById('status-text').textContent,
        errors: window.__backend.pageErrors,
      }));
    });
    assert.deepEqual(dismissed, { calls: 1, toast: '', errors: [] });
    assert.equal((await card()).shown, false);

    // An answer the page cannot read, or none, shows no card.
    for (const answer of [{ value: null }, { value: '\n \n' }, { reject: 'Command crash_notice failed' }]) {
      await page.open();
      await page.run(async (a) => {
        window.__backend.answers.crash_notice = a;
        await TvrFrame.loadCrashNotice();
      }, answer);
      assert.equal((await card()).shown, false, JSON.stringify(answer));
    }
  });

  it('drops a status answer that arrives after a newer one', async () => {
    const pane = await page.run(async (st) => {
      window.__backend.answers.get_status = [{ value: { running: false, app_version: 'old' }, delayMs: 300 }, { value: st }];
      const slow = TvrFrame.refresh();
      await TvrFrame.refresh();
      await slow;
      return [document.getElementById('running-pane').hidden ? 'setup' : 'running', document.getElementById('title-version').textContent];
    }, RUNNING);
    assert.deepEqual(pane, ['running', 'v0.21.40']);
  });

  // Refreshes that find nothing new must leave the page alone: each write costs layout and paint
  // for as long as the window is open, which is all day for some.
  describe('refreshes that find nothing new', () => {
    const NOW = Date.now();
    const HISTORY = [
      { id: 1, name: 'c1', ts: NOW - 60000, device: 'Desk', mime: 'text/plain', preview: 'lunch at noon?', saved: true, saved_path: null, pinned: false, thumb: null },
      { id: 2, name: 'c2', ts: NOW - 120000, device: 'Laptop', mime: 'text/plain', preview: 'Invoice 2291', saved: true, saved_path: null, pinned: false, thumb: null },
    ];
    const PEERS = [{ device_id: 'aa11', name: 'Laptop', last_seen_ms: NOW - 1000, connected: true }];
    const cases = [
      { name: 'the running pane, synced a moment ago', status: { ...RUNNING, last_sync_ms: 'a moment ago' }, tab: 'clip', shows: '#clip-list li' },
      { name: 'a device the vault does not list yet', status: { ...RUNNING, vault_trust_notice: { kind: 'no_proof', text: 'Waiting for another device to confirm this one.' } }, tab: 'clip', shows: '#vault-trust' },
      { name: 'a back-end error that needs no retry', status: { ...RUNNING, sync_ok: false, last_error: 'The history could not be read.', last_error_kind: 'internal' }, tab: 'clip', shows: '#error-card' },
      { name: 'an update on offer', status: { ...RUNNING, update_available: '0.22.0' }, tab: 'about', shows: '#update-banner' },
      { name: 'the settings tab', status: RUNNING, tab: 'settings', shows: '#tab-settings' },
      { name: 'the usage tab', status: RUNNING, tab: 'usage', shows: '#tab-usage' },
      { name: 'the send files tab', status: RUNNING, tab: 'files', shows: '#tab-files' },
      { name: 'the setup pane', status: { running: false, app_version: '0.21.40' }, tab: null, shows: '#setup-pane' },
    ];
    for (const c of cases) {
      it(`writes nothing: ${c.name}`, async () => {
        const changes = await page.run(
          async (st, history, peers, tab, shows) => {
            const b = window.__backend;
            // Set here: the line says "just now" for the few seconds the case takes.
            if (st.last_sync_ms === 'a moment ago') st.last_sync_ms = Date.now() - 1000;
            b.status = st;
            Object.assign(b.answers, {
              get_history: { value: history },
              get_peers: { value: peers },
              media_usage: { value: { used_bytes: 2048, budget_bytes: 209715200, max_age_days: 30 } },
            });
            const settle = () => new Promise((r) => setTimeout(r, 40));
            // Two rounds to reach the steady state: the first answers land, then what they start.
            for (let i = 0; i < 2; i += 1) {
              await TvrFrame.refresh();
              if (tab) Tvr.gotoTab(tab);
              b.tickAll();
              await settle();
            }
            const seen = [];
            const name = (n) => (n.id ? `#${n.id}` : n.nodeType === 1 ? `${n.nodeName.toLowerCase()}.${n.className}` : `${n.nodeName} in #${n.parentElement && n.parentElement.closest('[id]') ? n.parentElement.closest('[id]').id : '?'}`);
            const obs = new MutationObserver((list) => {
              for (const m of list) seen.push(`${m.type} ${name(m.target)}${m.attributeName ? ` [${m.attributeName}]` : ''}`);
            });
            obs.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
            for (let i = 0; i < 3; i += 1) {
              await TvrFrame.refresh();
              b.tickAll();
              await settle();
            }
            obs.disconnect();
            const el = document.querySelector(shows);
            const shown = Boolean(el && el.getClientRects().length > 0);
            return { shown, seen: Array.from(new Set(seen)), errors: b.pageErrors };
          },
          c.status,
          HISTORY,
          PEERS,
          c.tab,
          c.shows,
        );
        assert.deepEqual(changes, { shown: true, seen: [], errors: [] });
      });
    }
  });

  it('runs without a script error and looks right', async () => {
    await page.run((st) => {
      window.__backend.status = { ...st, update_available: '0.22.0', vault_trust_notice: { kind: 'stale_key', text: 'This device was removed from the device list.' } };
      return TvrFrame.refresh();
    }, RUNNING);
    const out = process.env.TVR_UI_SHOTS;
    if (out) await page.screenshot(path.join(out, 'frame.png'));
    assert.deepEqual((await screen()).errors, []);
  });
});
