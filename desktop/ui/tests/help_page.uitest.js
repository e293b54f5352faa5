// Help and troubleshooting, Technical diagnostics and the bug-report dialog in a real WebKitGTK
// page of the main window's size, with the native side played by the stand-in bridge answering
// as the diagnostics, support-health and report commands answer: the verdict and each check's
// look, the rows and tables from a full snapshot and from an empty one, every action's outcome
// in the user's words, and a report shown before it is sent and sent only on the press.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingTools, suitePage } from './webkit_page.js';

const missing = missingTools();
const NOW = Date.now();
const RUNNING = { running: true, paused: false, app_version: '0.21.40', sync_ok: true, sync_mode: 'lan_only', managed_lan_storage: true, peers_connected: 1, other_devices_seen: true, last_sync_ms: NOW - 5000, device_name: 'Desk', os: 'linux', auto_send_reports: false };
const HOSTILE = '<img src=x onerror="window.__pwned=1">Evil';
const failure = (kind, message, context) => ({ reject: { kind, message, detail: '', retryable: kind === 'network' || kind === 'server', context } });

// `support_health` as it answers: the verdict, then the checks in their order.
const GOOD = {
  overall: 'good',
  title: 'Everything looks good',
  summary: 'The main clipboard, storage, and connection checks passed.',
  checks: [
    { status: 'ok', title: 'Tolvarine is running', detail: 'The background sync service is active.', action: '' },
    { status: 'ok', title: 'Clipboard access is working', detail: 'Tolvarine can watch for newly copied items.', action: '' },
    { status: 'ok', title: 'Secure storage is working', detail: 'The operating system can safely store and retrieve Tolvarine keys.', action: '' },
    { status: 'ok', title: 'Local Tolvarine storage is working', detail: 'This computer can use its private Tolvarine storage.', action: '' },
    { status: 'ok', title: 'Another device is online', detail: 'Tolvarine found at least one connected device on this network.', action: '' },
    { status: 'info', title: 'Automatic updates are off', detail: 'You can still check for updates manually.', action: 'Choose Check for updates below.' },
  ],
};
const ATTENTION = {
  overall: 'attention',
  title: 'Tolvarine found something to check',
  summary: 'Follow the suggestion beside each highlighted item.',
  checks: [
    { status: 'warning', title: 'Syncing is paused', detail: 'New clips will stay on this computer until syncing is resumed.', action: 'Choose Resume syncing at the top of Settings.' },
    { status: 'ok', title: 'Clipboard access is working', detail: 'Tolvarine can watch for newly copied items.', action: '' },
    { status: 'problem', title: 'Secure storage needs attention', detail: 'The operating system did not complete a safe key-storage test.', action: 'Unlock your computer\'s password manager or keychain, then check again.' },
    { status: 'problem', title: 'Sync storage cannot be reached', detail: 'Tolvarine cannot currently use WebDAV server.', action: 'Check the WebDAV username, password, or app token.' },
    { status: 'info', title: HOSTILE, detail: 'You can still check for updates manually.', action: '' },
    { title: '', detail: 'A check without a status.' },
  ],
};

// `diagnostics` as it answers: the 55 members in their order.
const FULL = {
  appVersion: '0.21.40',
  osVersion: 'Debian GNU/Linux 12 (bookworm) x86_64',
  keychainOk: true,
  keychainDetail: 'read/write OK',
  keyProtection: 'software only (OS keychain)',
  keyProtectionDetail: 'no hardware key store this app can reach on this platform',
  keyProtectionHardware: false,
  keyProtectionRows: [
    'Vault key: software only (OS keychain)',
    'Sync passphrase: not saved on this device',
    'Device identity: software only (OS keychain)',
    'WebDAV password: software only (by design)',
    'File-send identity: software only (by design)',
  ],
  accountLinked: true,
  accountEmail: 'ann@example.org',
  accountPendingEmail: null,
  keyDrift: 'unknown (no server check)',
  filesendKeyPrefix: 'ab12 cd34 ef56',
  deviceId: 'd3adb33f-0000-4000-8000-000000000001',
  vaultVersion: 3,
  keyEpoch: 2,
  trustedDeviceCount: 3,
  thisDeviceListed: true,
  proofPresent: false,
  lastHealResult: 'this device is listed',
  lastHealAt: NOW - 5 * 60000,
  nextHealAllowedInS: 42,
  vaultBackupPresent: true,
  vaultBackupDevices: 1,
  deviceIdentityCreatedAt: Date.UTC(2026, 0, 15, 12),
  deviceIdentityRegenerated: true,
  clipboardBackend: 'x11',
  clipboardBackendDetail:
    'Reading the X11 clipboard. On a Wayland session that is XWayland, which the compositor keeps in step with the Wayland clipboard; this is what GNOME sessions use, because GNOME does not offer the data-control protocol.',
  clipboardCaptureAvailable: true,
  sensitiveDetection: 'x11',
  lanEnabled: true,
  lanAdvertising: 'yes (51234)',
  lanBrowsing: true,
  peersConnected: 1,
  lastLanPeer: 'Laptop',
  peers: [
    { deviceId: 'aa11bb22cc33dd44', name: 'Laptop', online: true, trusted: true, identityConfirmed: 'yes', addresses: ['192.168.1.20:51000', '[fe80::1c2b:3cff:fe4d:5e6f]:51000'] },
    { deviceId: 'ff00ee11dd22', name: HOSTILE, online: false, trusted: false, identityConfirmed: 'no', addresses: ['192.168.1.20:51000'] },
  ],
  syncRoot: '/home/ann/Dropbox/Apps/tolvarine-shared-folder/with/a/long/path/that/has/to/wrap',
  syncBackend: 'folder',
  lastSyncMs: NOW - 2 * 60000,
  syncOk: false,
  lastError: 'The sync folder could not be read.',
  sendLog: ['1766150000000 out done via lan', '1766140000000 in failed via ?'],
  transport: 'lan (tcp)',
  p2pSupported: false,
  p2pState: 'idle',
  p2pLinks: 0,
  p2pFailures: 0,
  p2pLastFailure: null,
  forcedTransport: null,
  recentErrors: [
    { at_ms: NOW - 100000, context: 'sync', message: 'first' },
    { at_ms: NOW - 1000, context: 'webdav_test', message: 'Server down' },
  ],
  reliability: [
    { name: 'clips_pushed', value: 12 },
    { name: 'clips_acked', value: 11 },
    { name: 'dials_failed', value: 0 },
  ],
  crashLastRun: 'thread sync panicked at sync_loop.cpp:120',
  verboseLogging: true,
  logPath: '/home/ann/.local/share/tolvarine/logs/tolvarine.log',
  autoSendReports: true,
};
// The same record with every optional value null, every list empty and every flag off.
const EMPTY = Object.fromEntries(Object.entries(FULL).map(([k, v]) => [k, Array.isArray(v) ? [] : typeof v === 'boolean' ? false : typeof v === 'number' ? 0 : null]));
const PREVIEW = { text: '{\n  "install_id": "5f0c",\n  "app": "desktop",\n  "kind": "manual",\n  "note": "",\n  "log": "1766150000 started"\n}', bytes: 2900, kind: 'manual' };

if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

describe('help, diagnostics and bug reports in WebKit', { skip: Boolean(missing) }, () => {
  const page = suitePage();
  const shot = (name, showing) => page.shot(`help-${name}`, showing);

  // A running device on the Settings tab with `answers` scripted; `ahead` are answered from the
  // first moment of the load (what the page asks only while it loads).
  async function openSettings(answers, status, ahead) {
    if (ahead) {
      // Scripted from a page of the same origin, for the load after it.
      await page.open();
      await page.run((a) => sessionStorage.setItem('__tvrNextAnswers', JSON.stringify(a)), ahead);
    }
    await page.open();
    await page.run(
      async (st, ans) => {
        localStorage.clear();
        window.__backend.status = st;
        Object.assign(window.__backend.answers, ans);
        await TvrFrame.refresh();
        Tvr.selectTab('settings');
      },
      { ...RUNNING, ...(status || {}) },
      answers || {},
    );
  }
  const answer = (ans) => page.run((a) => Object.assign(window.__backend.answers, a), ans);
  const calls = (cmd) => page.run((c) => window.__backend.calls.filter((x) => x.cmd === c).map((x) => x.args || null), cmd);
  const callCount = (cmd) => page.run((c) => window.__backend.calls.filter((x) => x.cmd === c).length, cmd);
  const click = (id) => page.run((i) => document.getElementById(i).click(), id);
  // Presses a button and reads `ids` in the same turn, before any answer can have come back.
  const pressAndRead = (id, ids) =>
    page.run(
      (i, list) => {
        document.getElementById(i).click();
        return list.map((x) => {
          const el = document.getElementById(x);
          return { disabled: el.disabled, text: el.textContent, cls: el.className };
        });
      },
      id,
      ids,
    );
  const text = (id) => page.run((i) => document.getElementById(i).textContent, id);
  const pageErrors = () => page.run(() => window.__backend.pageErrors);
  const toast = () => page.run(() => ({ text: document.getElementById('status-text').textContent, report: !document.getElementById('status-report').hidden }));
  const waitText = (id, want, what) => page.waitFor((i, w) => document.getElementById(i).textContent === w, what || `${id} to read "${want}"`, 5000, id, want);

  // ---- Help and troubleshooting ---------------------------------------------------------

  const openHelp = async () => {
    await page.run(() => {
      document.getElementById('help-section').open = true;
    });
    await page.waitFor(() => document.getElementById('health-title').textContent !== 'Checking Tolvarine...', 'the health check');
  };
  // The verdict and each row as drawn: the mark's fill is compared with the colour tokens.
  const health = () =>
    page.run(() => {
      const probe = document.createElement('span');
      document.body.append(probe);
      const token = (name) => {
        probe.style.background = `var(${name})`;
        return getComputedStyle(probe).backgroundColor;
      };
      const fills = { ok: token('--ok-ink'), info: token('--info-bg'), warning: token('--warn'), problem: token('--danger') };
      probe.remove();
      const card = document.getElementById('health-card');
      return {
        attention: card.classList.contains('attention'),
        title: document.getElementById('health-title').textContent,
        summary: document.getElementById('health-summary').textContent,
        rows: Array.from(document.querySelectorAll('#health-checks li')).map((li) => {
          const mark = li.querySelector('.health-mark');
          const fill = getComputedStyle(mark).backgroundColor;
          return {
            status: li.dataset.status,
            mark: mark.textContent,
            tick: getComputedStyle(mark, '::after').content !== 'none',
            fill: Object.keys(fills).find((k) => fills[k] === fill) || fill,
            text: Array.from(li.querySelectorAll('.health-text p')).map((p) => p.textContent),
          };
        }),
        images: document.querySelectorAll('#help-section img').length,
        pwned: window.__pwned === undefined ? null : window.__pwned,
      };
    });

  describe('Help and troubleshooting', () => {
    it('shows a good verdict plainly and an attention verdict with the look of each status', async () => {
      await openSettings({ support_health: { value: GOOD } });
      await openHelp();
      const good = await health();
      await shot('good', 'help-section');
      assert.equal(good.attention, false);
      assert.deepEqual([good.title, good.summary], [GOOD.title, GOOD.summary]);
      assert.deepEqual(good.rows.map((r) => [r.status, r.fill, r.tick]), [...Array(5).fill(['ok', 'ok', true]), ['info', 'info', false]]);
      assert.deepEqual(good.rows[5].text, ['Info: Automatic updates are off', 'You can still check for updates manually.', 'Choose Check for updates below.']);

      // "Check again" asks once at a time.
      await answer({ support_health: { value: ATTENTION, delayMs: 300 } });
      const [again, title, summary] = await pressAndRead('health-again', ['health-again', 'health-title', 'health-summary']);
      assert.deepEqual([again.disabled, title.text, summary.text], [true, 'Checking Tolvarine...', 'This checks the app without reading your clips.']);
      await page.waitFor(() => !document.getElementById('health-again').disabled, 'the second check');
      const bad = await health();
      await shot('attention', 'help-section');
      assert.equal(bad.attention, true);
      assert.deepEqual([bad.title, bad.summary], [ATTENTION.title, ATTENTION.summary]);
      assert.deepEqual(
        bad.rows.map((r) => [r.status, r.mark, r.fill]),
        [
          ['warning', '!', 'warning'],
          ['ok', '', 'ok'],
          ['problem', '!', 'problem'],
          ['problem', '!', 'problem'],
          ['info', 'i', 'info'],
          ['info', 'i', 'info'],
        ],
      );
      assert.deepEqual(bad.rows[0].text, ['Warning: Syncing is paused', 'New clips will stay on this computer until syncing is resumed.', 'Choose Resume syncing at the top of Settings.']);
      // An empty action leaves no line; markup in a title stays text; a title-less check is a "Check".
      assert.deepEqual(bad.rows[4].text, [`Info: ${HOSTILE}`, 'You can still check for updates manually.']);
      assert.deepEqual(bad.rows[5].text, ['Info: Check', 'A check without a status.']);
      assert.deepEqual([bad.images, bad.pwned], [0, null]);
      assert.deepEqual(await pageErrors(), []);
    });

    it('says the check could not run, and shows why', async () => {
      await openSettings({ support_health: failure('internal', 'The keychain did not answer.', 'support_health') });
      await openHelp();
      const got = await health();
      assert.deepEqual([got.attention, got.title, got.summary, got.rows], [true, 'Health check could not run', 'Restart Tolvarine and try again.', []]);
      assert.deepEqual(await toast(), { text: 'The keychain did not answer.', report: true });
    });

    it('tries to sync as the status allows and checks again after', async () => {
      const cases = [
        { name: 'paused', status: { paused: true }, sent: [], line: 'Syncing is paused. Choose Resume syncing at the top of Settings first.', rechecked: false },
        { name: 'engine running', status: {}, sent: ['mesh_sync_now'], line: 'Sync check finished.', rechecked: true },
        { name: 'engine stopped', status: { running: false }, sent: ['retry_start_engine'], line: 'Sync check finished.', rechecked: true },
        {
          name: 'failing',
          status: {},
          answers: { mesh_sync_now: failure('network', 'No device answered.', 'mesh_sync_now') },
          sent: ['mesh_sync_now'],
          line: 'Sync could not start. See the highlighted check below.',
          toast: 'No device answered.',
          rechecked: true,
        },
      ];
      for (const c of cases) {
        await openSettings({ support_health: { value: ATTENTION }, ...(c.answers || {}) });
        await openHelp();
        // A stopped engine shows the setup pane; the help section is reached all the same.
        await page.run((st) => {
          window.__backend.status = { ...window.__backend.status, ...st };
          return TvrFrame.refresh();
        }, c.status);
        const before = { status: await callCount('get_status'), health: await callCount('support_health') };
        await click('health-sync');
        await page.waitFor((l) => document.getElementById('health-out').textContent === l && !document.getElementById('health-sync').disabled, `${c.name}: "${c.line}"`, 5000, c.line);
        const sent = (await page.run(() => window.__backend.calls.map((x) => x.cmd))).filter((cmd) => cmd === 'mesh_sync_now' || cmd === 'retry_start_engine');
        assert.deepEqual(sent, c.sent, c.name);
        await page.waitFor((n) => window.__backend.calls.filter((x) => x.cmd === 'support_health').length >= n, `${c.name}: the check`, 5000, before.health + (c.rechecked ? 1 : 0));
        assert.equal((await callCount('support_health')) > before.health, c.rechecked, c.name);
        if (c.name === 'engine running') assert.ok((await callCount('get_status')) > before.status, 'the status is polled after the sync');
        if (c.toast) assert.equal((await toast()).text, c.toast, c.name);
      }
    });

    it('checks for updates and says how it went', async () => {
      for (const c of [
        { name: 'checked', answers: {}, line: 'Update check finished.', toast: '' },
        {
          name: 'offline',
          answers: { check_updates_now: failure('network', 'Could not reach the update server.', 'check_updates_now') },
          line: 'The update check failed. Check your internet connection and try again.',
          toast: 'Could not reach the update server.',
        },
        {
          name: 'no update server in this build',
          answers: { check_updates_now: failure('internal', 'This build of Tolvarine has no update server set, so it cannot look for updates.', 'check_updates_now') },
          line: 'This build of Tolvarine has no update server set, so it cannot look for updates.',
          toast: '',
        },
      ]) {
        await openSettings({ support_health: { value: GOOD }, ...c.answers });
        await openHelp();
        await answer({ check_updates_now: { ...(c.answers.check_updates_now || { value: null }), delayMs: 200 } });
        const [btn, out] = await pressAndRead('health-updates', ['health-updates', 'health-out']);
        assert.deepEqual([btn.disabled, out.text], [true, 'Checking for updates...'], c.name);
        await page.waitFor((l) => document.getElementById('health-out').textContent === l && !document.getElementById('health-updates').disabled, c.name, 5000, c.line);
        assert.equal((await toast()).text, c.toast, c.name);
      }
    });

    it('e-mails or saves the anonymous report and says how it went', async () => {
      const cases = [
        { name: 'e-mail opened', button: 'support-email', answers: {}, busy: 'Opening your email app...', line: 'Your email app should now contain the anonymous report. Add a description before sending.', toast: '' },
        {
          name: 'no e-mail program',
          button: 'support-email',
          answers: { email_support: failure('internal', 'No program is set to open mailto links.', 'email_support') },
          line: 'Could not open your email app. Save the report and email it to support@tolvarine.app.',
          toast: 'No program is set to open mailto links.',
        },
        { name: 'saved', button: 'support-save', answers: { save_support_report: { value: true } }, busy: 'Choose where to save the report...', line: 'Anonymous report saved. Attach it to an email to support@tolvarine.app.', toast: '' },
        { name: 'cancelled', button: 'support-save', answers: { save_support_report: { value: false } }, line: 'Save cancelled.', toast: '' },
        {
          name: 'not saved',
          button: 'support-save',
          answers: { save_support_report: failure('storage', 'The folder is read-only.', 'save_support_report') },
          line: 'The report could not be saved.',
          toast: null,
          card: 'The folder is read-only.',
        },
      ];
      for (const c of cases) {
        await openSettings({ support_health: { value: GOOD } });
        await openHelp();
        const [cmd, scripted] = Object.entries(c.answers)[0] || [c.button === 'support-email' ? 'email_support' : 'save_support_report', { value: null }];
        await answer({ [cmd]: { ...scripted, delayMs: 200 } });
        const [email, save, out] = await pressAndRead(c.button, ['support-email', 'support-save', 'support-out']);
        assert.deepEqual([email.disabled, save.disabled], [true, true], `${c.name}: one support action at a time`);
        if (c.busy) assert.equal(out.text, c.busy, c.name);
        await page.waitFor(() => !document.getElementById('support-save').disabled, c.name);
        assert.equal(await text('support-out'), c.line, c.name);
        assert.deepEqual(await calls(cmd), [{}], c.name);
        const shown = await page.run(() => ({ toast: document.getElementById('status-text').textContent, card: document.getElementById('error-card').hidden ? '' : document.getElementById('error-msg').textContent }));
        if (c.toast !== null) assert.equal(shown.toast, c.toast, c.name);
        assert.equal(shown.card, c.card || '', c.name);
        if (c.name === 'not saved') await shot('support-failed', 'support-hint');
      }
    });

    it('opens from Troubleshoot and from its own link to the technical details', async () => {
      await openSettings({ support_health: { value: GOOD }, diagnostics: { value: FULL } });
      await page.run(() => Tvr.selectTab('clip'));
      await page.run(() => Tvr.selectTab('settings'));
      await click('overview-troubleshoot');
      await page.waitFor(() => document.getElementById('help-section').open && document.getElementById('health-title').textContent === 'Everything looks good', 'the check run by Troubleshoot');
      assert.equal(await callCount('support_health'), 1, 'one check for one press');
      assert.equal(await page.run(() => Tvr.activeTab()), 'settings');

      await click('help-technical');
      await page.waitFor(() => document.querySelector('#diag-version .diag-value').textContent === '0.21.40', 'the diagnostics');
      const open = await page.run(() => ['help-section', 'advanced-section', 'diagnostics-section'].map((id) => document.getElementById(id).open));
      assert.deepEqual(open, [false, true, true], 'Advanced and its diagnostics open; the other sections close');
      assert.equal(await callCount('diagnostics'), 1);
      assert.ok(await page.run(() => document.getElementById('diagnostics-section').getBoundingClientRect().top < window.innerHeight), 'scrolled into view');

      // The vault-trust panel's way there, from another tab.
      await page.run(async (st) => {
        window.__backend.status = st;
        Tvr.selectTab('clip');
        await TvrFrame.refresh();
      }, { ...RUNNING, vault_trust_notice: { kind: 'no_proof', text: 'Waiting for another device to confirm this one.' } });
      await click('vt-diagnostics');
      await page.waitFor(() => window.__backend.calls.filter((x) => x.cmd === 'diagnostics').length === 2, 'a fresh read');
      assert.deepEqual(await page.run(() => [Tvr.activeTab(), document.getElementById('diagnostics-section').open]), ['settings', true]);
      assert.deepEqual(await pageErrors(), []);
    });
  });

  // ---- Technical diagnostics ------------------------------------------------------------

  const openDiagnostics = async () => {
    await page.run(() => TvrHelp.openDiagnostics());
    await page.waitFor(() => !document.getElementById('diag-refresh').disabled && window.__backend.calls.some((c) => c.cmd === 'diagnostics'), 'the diagnostics');
  };
  const diagnostics = () =>
    page.run(() => {
      const rows = {};
      for (const dd of document.querySelectorAll('#diagnostics-section dd')) {
        const tone = dd.classList.contains('good') ? 'good' : dd.classList.contains('bad') ? 'bad' : '';
        const lines = dd.querySelector('.diag-lines');
        rows[dd.id] = [dd.querySelector('.diag-value').textContent, tone, ...(lines.hidden ? [] : Array.from(lines.children).map((li) => li.textContent))];
      }
      const visible = (id) => !document.getElementById(id).hidden;
      const cells = (id) => Array.from(document.querySelectorAll(`#${id} tbody tr`)).map((tr) => Array.from(tr.cells).map((td) => td.textContent));
      return {
        rows,
        warning: visible('diag-identity-warning') ? document.getElementById('diag-identity-warning').textContent : null,
        peers: visible('diag-peers') ? cells('diag-peers') : null,
        noPeers: visible('diag-no-peers'),
        counters: visible('diag-counters-group') ? cells('diag-counters') : null,
        log: document.getElementById('diag-send-log').textContent,
        verbose: document.getElementById('diag-verbose').checked,
        autoReports: document.getElementById('sw-auto-reports').checked,
        lastReport: visible('diag-last-report') ? document.getElementById('diag-last-report').textContent : null,
        text: document.getElementById('diagnostics-section').innerText,
      };
    });

  describe('Technical diagnostics', () => {
    it('fills every row, table and the log from a full snapshot', async () => {
      // Times relative to now, half a minute clear of the next whole minute either way.
      const full = { ...FULL, lastHealAt: Date.now() - 330000, lastSyncMs: Date.now() - 150000 };
      await openSettings({
        diagnostics: { value: full },
        filesend_own_devices: { value: [{ deviceId: 'd3adb33f-0000', name: 'Desk', platform: 'linux', lastSeenAt: NOW, revoked: false, online: true, isThisDevice: true }, { deviceId: 'c0ffee99-1111', name: 'Phone', platform: 'android', lastSeenAt: NOW - 86400000, revoked: false, online: false, isThisDevice: false }] },
      });
      await page.run((ts) => localStorage.setItem('lastReport', JSON.stringify({ id: 'r-0041', ts })), new Date(2026, 11, 1, 9, 5).getTime());
      await openDiagnostics();
      await page.waitFor(() => document.querySelector('#diag-own-devices .diag-value').textContent === '2', 'the own devices');
      const d = await diagnostics();
      await shot('diagnostics-full', 'diagnostics-section');
      await shot('diagnostics-full-tables', 'diag-peers');
      assert.deepEqual(d.rows, {
        'diag-errors': ['2, last: webdav_test: Server down', 'bad'],
        'diag-last-run': ['crashed: thread sync panicked at sync_loop.cpp:120', 'bad'],
        'diag-log': ['/home/ann/.local/share/tolvarine/logs/tolvarine.log', ''],
        'diag-version': ['0.21.40', ''],
        'diag-clip-from': ['x11', ''],
        'diag-clip-detail': [FULL.clipboardBackendDetail, ''],
        'diag-clip-marker': ['x11', ''],
        'diag-keychain': ['OK - read/write OK', 'good'],
        'diag-identity': [await page.run((ms) => new Date(ms).toLocaleDateString(), FULL.deviceIdentityCreatedAt), 'bad'],
        'diag-key-protection': ['software only (OS keychain)', '', ...FULL.keyProtectionRows],
        'diag-hardware': ['no hardware key store this app can reach on this platform', ''],
        'diag-vault-version': ['3', ''],
        'diag-key-generation': ['2', ''],
        'diag-devices-listed': ['3', ''],
        'diag-this-listed': ['yes', 'good'],
        'diag-repairable': ['no - another device must start Tolvarine once', 'bad'],
        'diag-backup': ['present (1 device)', 'good'],
        'diag-last-repair': ['this device is listed', ''],
        'diag-checked': ['5 minutes ago', ''],
        'diag-next-check': ['in 42s', ''],
        'diag-linked': ['yes', 'good'],
        'diag-email': ['ann@example.org', ''],
        'diag-key-matches': ['unknown (no server check)', ''],
        'diag-device-id': ['d3adb33f-0000-4000-8000-000000000001', ''],
        'diag-key-prefix': ['ab12 cd34 ef56', ''],
        'diag-own-devices': ['2', '', 'd3adb33f this: yes, online: yes', 'c0ffee99 this: no, online: no'],
        'diag-lan': ['on', 'good'],
        'diag-advertising': ['yes (51234)', ''],
        'diag-browsing': ['yes', 'good'],
        'diag-peers-online': ['1', ''],
        'diag-last-peer': ['Laptop', ''],
        'diag-transport': ['lan (tcp)', ''],
        'diag-p2p': ['not available on this platform', 'bad'],
        'diag-p2p-counts': ['0 / 0', ''],
        'diag-p2p-failure': ['none', ''],
        'diag-forced': ['auto', ''],
        'diag-sync-root': [FULL.syncRoot, ''],
        'diag-sync-backend': ['folder', ''],
        'diag-last-sync': ['2 minutes ago', 'bad'],
        'diag-last-error': ['The sync folder could not be read.', 'bad'],
      });
      assert.match(d.warning, /^This device's identity was recreated on .+; if it stopped syncing then, add it again from another device\.$/);
      // Each peer's addresses on a line of their own under it.
      assert.deepEqual(d.peers, [
        ['aa11bb22', 'Laptop', 'yes', 'yes', 'yes'],
        ['Addresses: 192.168.1.20:51000 [fe80::1c2b:3cff:fe4d:5e6f]:51000'],
        ['ff00ee11', HOSTILE, 'no', 'no', 'no'],
        ['Addresses: 192.168.1.20:51000'],
      ]);
      assert.equal(d.noPeers, false);
      assert.deepEqual(d.counters, [['clips_pushed', '12'], ['clips_acked', '11'], ['dials_failed', '0']]);
      assert.equal(d.log, '1766150000000 out done via lan\n1766140000000 in failed via ?');
      assert.deepEqual([d.verbose, d.autoReports], [true, true], 'both switches follow the snapshot');
      assert.equal(d.lastReport, 'Last report sent: r-0041, 2026-12-01 09:05');
      assert.equal(await page.run(() => document.querySelectorAll('#diagnostics-section img').length), 0);
      // The window is narrow: nothing runs off its side.
      assert.ok(await page.run(() => document.documentElement.scrollWidth <= window.innerWidth), 'no sideways scrolling');
      assert.deepEqual(await pageErrors(), []);
    });

    it('shows a snapshot of nulls and empty lists without gaps', async () => {
      await openSettings({ diagnostics: { value: EMPTY } });
      await page.run(() => {
        document.getElementById('advanced-section').open = true;
        document.getElementById('diagnostics-section').open = true;
      });
      await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'diagnostics') && !document.getElementById('diag-refresh').disabled, 'the diagnostics');
      const d = await diagnostics();
      await shot('diagnostics-empty', 'diagnostics-section');
      assert.deepEqual(
        Object.fromEntries(['diag-errors', 'diag-last-run', 'diag-log', 'diag-version', 'diag-clip-from', 'diag-keychain', 'diag-identity', 'diag-vault-version', 'diag-this-listed', 'diag-backup', 'diag-checked', 'diag-email', 'diag-own-devices', 'diag-advertising', 'diag-last-peer', 'diag-last-sync', 'diag-last-error'].map((id) => [id, d.rows[id]])),
        {
          'diag-errors': ['none', ''],
          'diag-last-run': ['ended normally', ''],
          'diag-log': ['unavailable', ''],
          'diag-version': ['-', ''],
          'diag-clip-from': ['none - automatic capture unavailable', 'bad'],
          'diag-keychain': ['FAILED', 'bad'],
          'diag-identity': ['before this was recorded', ''],
          'diag-vault-version': ['not checked yet', ''],
          'diag-this-listed': ['not checked yet', ''],
          'diag-backup': ['none yet', 'bad'],
          'diag-checked': ['never', ''],
          'diag-email': ['-', ''],
          'diag-own-devices': ['not linked', ''],
          'diag-advertising': ['no', 'bad'],
          'diag-last-peer': ['none', ''],
          'diag-last-sync': ['never', 'bad'],
          'diag-last-error': ['none', ''],
        },
      );
      assert.deepEqual([d.warning, d.peers, d.noPeers, d.counters, d.log, d.lastReport], [null, null, true, null, 'No file-send activity yet.', null]);
      assert.equal(await callCount('filesend_own_devices'), 0, 'an unlinked device does not ask the server');
      assert.doesNotMatch(d.text, /\b(undefined|null|NaN)\b/);
      assert.deepEqual(await pageErrors(), []);
    });

    it('writes a failed read into the version row and nothing else', async () => {
      await openSettings({ diagnostics: failure('internal', 'The keychain did not answer.', 'diagnostics') });
      await openDiagnostics();
      const d = await diagnostics();
      assert.deepEqual(d.rows['diag-version'], ['diagnostics unavailable. (The keychain did not answer.)', 'bad']);
      assert.deepEqual(d.rows['diag-errors'], ['', '']);
      assert.deepEqual(await toast(), { text: '', report: false });
    });

    it('copies, opens the log folder and switches verbose logging, saying how each went', async () => {
      const cases = [
        { name: 'copied', button: 'diag-copy', cmd: 'copy_diagnostics', out: '', status: 'Diagnostics copied, with personal details removed.' },
        {
          name: 'not copied',
          button: 'diag-copy',
          cmd: 'copy_diagnostics',
          answer: failure('internal', 'could not open the system clipboard: no display', 'copy_diagnostics'),
          out: 'Could not copy the diagnostics.',
          status: 'could not open the system clipboard: no display',
        },
        { name: 'log folder', button: 'diag-log-folder', cmd: 'open_log_folder', out: '', status: '' },
        {
          name: 'no log folder',
          button: 'diag-log-folder',
          cmd: 'open_log_folder',
          answer: failure('internal', 'This computer has no log folder.', 'open_log_folder'),
          out: 'Could not open the log folder.',
          status: 'This computer has no log folder.',
        },
        // The switch shows what the back end says is in effect, not what was asked.
        { name: 'verbose refused quietly', button: 'diag-verbose', cmd: 'set_verbose_logging', answer: { value: false }, args: { on: true }, out: '', checked: false },
        { name: 'verbose on', button: 'diag-verbose', cmd: 'set_verbose_logging', answer: { value: true }, args: { on: true }, out: '', checked: true },
        {
          name: 'verbose failed',
          button: 'diag-verbose',
          cmd: 'set_verbose_logging',
          answer: failure('internal', 'The log could not be changed.', 'set_verbose_logging'),
          args: { on: true },
          out: 'Could not change verbose logging.',
          checked: false,
          status: 'The log could not be changed.',
        },
      ];
      for (const c of cases) {
        await openSettings({ diagnostics: { value: EMPTY } });
        await openDiagnostics();
        await answer({ [c.cmd]: { ...(c.answer || { value: null }), delayMs: 150 } });
        const [pressed] = await pressAndRead(c.button, [c.button]);
        assert.equal(pressed.disabled, true, `${c.name}: busy while it runs`);
        await page.waitFor((b) => !document.getElementById(b).disabled, c.name, 5000, c.button);
        assert.equal(await text('diag-out'), c.out, c.name);
        assert.deepEqual(await calls(c.cmd), [c.args || {}], c.name);
        if (c.status !== undefined) assert.equal((await toast()).text, c.status, c.name);
        if (c.checked !== undefined) assert.equal(await page.run(() => document.getElementById('diag-verbose').checked), c.checked, c.name);
      }
    });
  });

  // ---- Bug-report dialog ----------------------------------------------------------------

  const dialog = () =>
    page.run(() => {
      const vis = (id) => !document.getElementById(id).hidden;
      const result = document.getElementById('report-result');
      return {
        shown: document.getElementById('report-dialog').classList.contains('show'),
        title: document.getElementById('report-title').textContent,
        body: vis('report-body'),
        note: document.getElementById('report-note').value,
        preview: document.getElementById('report-preview').textContent,
        size: document.getElementById('report-size').textContent,
        result: result.textContent,
        tone: result.classList.contains('good') ? 'good' : result.classList.contains('bad') ? 'bad' : '',
        buttons: ['report-cancel', 'report-send', 'report-close'].filter(vis).map((id) => document.getElementById(id).textContent),
        sendEnabled: !document.getElementById('report-send').disabled,
        focus: document.activeElement ? document.activeElement.id : '',
      };
    });
  const previewShown = () => page.waitFor(() => document.getElementById('report-preview').textContent !== 'Building the report...', 'the preview');

  describe('the bug-report dialog', () => {
    it('shows the report as it will be sent and builds it again as the note is typed', async () => {
      await openSettings({ report_preview: [{ value: PREVIEW }, { value: { ...PREVIEW, text: PREVIEW.text.replace('"note": ""', '"note": "It froze"'), bytes: 300 } }] });
      await click('report-link');
      await previewShown();
      const first = await dialog();
      await shot('report-preview');
      assert.deepEqual(first, {
        shown: true,
        title: 'Send a bug report',
        body: true,
        note: '',
        preview: PREVIEW.text,
        size: 'About 3 KB will be sent.',
        result: '',
        tone: '',
        buttons: ['Cancel', 'Send bug report'],
        sendEnabled: true,
        focus: 'report-note',
      });
      assert.match(await text('report-intro'), /^This is exactly what will be sent to tolvarine\.app\. Personal details are replaced, and reports are kept for 30 days\.$/);
      assert.deepEqual(await calls('report_preview'), [{ note: '', kind: 'manual' }]);

      // Each key press waits for the next; one preview follows the pause after the last.
      await page.run(() => {
        const note = document.getElementById('report-note');
        for (const v of ['I', 'It fr', 'It froze']) {
          note.value = v;
          note.dispatchEvent(new Event('input'));
        }
      });
      await page.waitFor(() => window.__backend.calls.filter((c) => c.cmd === 'report_preview').length === 2, 'the second preview');
      await waitText('report-size', 'About 1 KB will be sent.');
      assert.deepEqual(await calls('report_preview'), [{ note: '', kind: 'manual' }, { note: 'It froze', kind: 'manual' }]);
      assert.match(await text('report-preview'), /"note": "It froze"/);
      assert.equal(await page.run(() => document.getElementById('report-note').maxLength), 1000);
    });

    it('sends only on the press, and then shows the number in Diagnostics alone', async () => {
      await openSettings({ report_preview: { value: PREVIEW }, send_report: { value: 'r-0042', delayMs: 200 }, diagnostics: { value: EMPTY } });
      await click('report-link');
      await previewShown();
      assert.deepEqual(await calls('send_report'), [], 'nothing is sent by opening');
      await page.run(() => {
        document.getElementById('report-note').value = 'It froze';
      });
      const [send, result] = await pressAndRead('report-send', ['report-send', 'report-result']);
      assert.deepEqual([result.text, result.cls, send.disabled], ['Sending...', 'report-result good', true]);
      await click('report-send');
      await waitText('report-result', 'Sent. Thank you.');
      const sent = await dialog();
      await shot('report-sent');
      assert.deepEqual(await calls('send_report'), [{ note: 'It froze', kind: 'manual' }], 'one send for two presses');
      assert.deepEqual([sent.body, sent.preview, sent.size, sent.buttons, sent.focus], [false, '', '', ['Close'], 'report-close']);
      assert.equal(await page.run(() => document.getElementById('report-dialog').innerText.includes('r-0042')), false, 'the number is not in the dialog');
      const stored = JSON.parse(await page.run(() => localStorage.getItem('lastReport')));
      assert.equal(stored.id, 'r-0042');
      assert.ok(Math.abs(stored.ts - Date.now()) < 60000, `stored at ${stored.ts}`);

      await page.press('Escape');
      assert.equal((await dialog()).shown, false);
      await openDiagnostics();
      assert.match((await diagnostics()).lastReport, /^Last report sent: r-0042, \d{4}-\d\d-\d\d \d\d:\d\d$/);
    });

    it('says why a report could not be built or sent, and lets the user send again', async () => {
      const limited = 'You have sent several reports today already. Try again tomorrow.';
      await openSettings({ report_preview: { value: PREVIEW }, send_report: failure('server', limited, 'send_report') });
      await click('report-link');
      await previewShown();
      await click('report-send');
      await waitText('report-result', limited);
      const got = await dialog();
      await shot('report-refused');
      assert.deepEqual([got.tone, got.sendEnabled, got.body, got.preview, got.buttons], ['bad', true, true, PREVIEW.text, ['Cancel', 'Send bug report']]);
      assert.equal(await page.run(() => localStorage.getItem('lastReport')), null);

      await answer({ report_preview: failure('internal', 'Unknown report kind.', 'report_preview') });
      await page.run(() => Tvr.openReport({ kind: 'manual' }));
      await previewShown();
      const failed = await dialog();
      assert.deepEqual([failed.preview, failed.size, failed.result], ['Could not build the report. (Unknown report kind.)', '', '']);
    });

    it('opens for a crash from the crash notice, and the notice goes when dismissed', async () => {
      const notice = 'Just so you know: Tolvarine closed unexpectedly last time (version 0.21.40).\nEverything is working now. Sending a crash report helps us find out why; nothing else to do.';
      await openSettings({ report_preview: { value: { ...PREVIEW, kind: 'crash' } }, send_report: { value: 'r-7' } }, {}, { crash_notice: { value: notice } });
      await page.waitFor(() => !document.getElementById('crash-notice').hidden, 'the crash notice');
      assert.deepEqual(await page.run(() => [document.getElementById('crash-title').textContent, document.getElementById('crash-body').textContent]), [
        'Just so you know: Tolvarine closed unexpectedly last time (version 0.21.40).',
        'Everything is working now. Sending a crash report helps us find out why; nothing else to do.',
      ]);
      await shot('crash-notice');
      await click('crash-send');
      await previewShown();
      assert.deepEqual(await calls('report_preview'), [{ note: '', kind: 'crash' }]);
      await click('report-send');
      await waitText('report-result', 'Sent. Thank you.');
      assert.deepEqual(await calls('send_report'), [{ note: '', kind: 'crash' }]);
      await click('report-close');
      assert.equal((await dialog()).shown, false);
      // A report sent leaves the notice to the user; Dismiss takes it away.
      await click('crash-dismiss');
      assert.equal(await page.run(() => document.getElementById('crash-notice').hidden), true);
      assert.equal(await callCount('dismiss_crash_notice'), 1);
      assert.deepEqual(await pageErrors(), []);
    });

    it('opens from each report exit with its kind and note', async () => {
      const exits = [
        { name: 'error card', open: () => (Tvr.handleError('It broke', { block: true }), document.getElementById('error-report').click()), note: '' },
        { name: 'setup footer', open: () => document.getElementById('setup-report').click(), note: '' },
        { name: 'diagnostics', open: () => (document.getElementById('advanced-section').open = true, document.getElementById('diagnostics-section').open = true, document.getElementById('diag-report').click()), note: '' },
        { name: 'self-repair notice', ahead: { selfheal_notice: { value: { what: 'vault_entry', sentence: 'This device was added back to the device list.', at_ms: NOW } } }, open: () => document.getElementById('selfheal-report').click(), note: 'Self-heal: vault_entry. ' },
        { name: 'an automatic kind', open: () => Tvr.openReport({ kind: 'auto' }), note: '', kind: 'auto' },
        { name: 'an unknown kind', open: () => Tvr.openReport({ kind: 'Crash' }), note: '' },
      ];
      for (const c of exits) {
        await openSettings({ report_preview: { value: PREVIEW } }, {}, c.ahead);
        if (c.ahead) await page.waitFor(() => !document.getElementById('selfheal-notice').hidden, `${c.name}: the notice`);
        await page.run(c.open);
        await previewShown();
        const got = await dialog();
        assert.deepEqual([got.shown, got.note], [true, c.note], c.name);
        assert.deepEqual(await calls('report_preview'), [{ note: c.note, kind: c.kind || 'manual' }], c.name);
      }
    });
  });
});
