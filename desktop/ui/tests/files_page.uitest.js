// The Send files tab in a real WebKitGTK page, with the native side played by the stand-in
// bridge: staging and drops, the tiles with and without an account, the sends and their
// failures, the Transfers list (every state of a row, progress patched in place, search, the
// 200-row cap, the file checks, the toolbar) and the three incoming-file cards.
import { describe, it, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { missingTools, suitePage } from './webkit_page.js';

const missing = missingTools();
const NOW = Date.now();
const RUNNING = {
  running: true,
  app_version: '0.21.40',
  device_id: 'me',
  device_name: 'This laptop',
  other_devices_seen: true,
  sync_ok: true,
  sync_mode: 'lan_only',
  peers_connected: 1,
  last_sync_ms: 1,
  display_limit: 10,
  save_dir: '/home/u/Downloads',
};
const notAvailable = (cmd) => ({ reject: { kind: 'internal', message: `${cmd} is not available in this version yet.`, detail: '', retryable: false, context: cmd } });
const failure = (message, kind = 'server') => ({ reject: { kind, message, detail: '', retryable: kind === 'network' || kind === 'server', context: 'filesend_send' } });
const LINKED = { account_status: { value: { linked: true, email: 'me@example.org', deviceId: 'me', fingerprint: '', pending: false, pendingEmail: '' } } };
const peer = (id, name, extra) => ({ device_id: id, name, online: true, trusted: true, pending: 0, last_seen_secs: 2, addresses: [], identity_confirmed: true, ...extra });
const own = (id, name, extra) => ({ deviceId: id, name, platform: 'linux', lastSeenAt: NOW, revoked: false, online: true, isThisDevice: false, ...extra });
const transfer = (id, status, extra) => ({
  transferId: id,
  direction: 'send',
  peerEmail: 'bob@example.org',
  filename: `${id}.pdf`,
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

if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

describe('the Send files tab in WebKit', { skip: Boolean(missing) }, () => {
  const page = suitePage();
  beforeEach(async () => {
    await page.open();
    await page.run(() => localStorage.clear());
  });

  // The running pane on the Send files tab, with these answers and after the account was read.
  const start = (answers, status) =>
    page.run(
      async (extra, st) => {
        const b = window.__backend;
        b.status = st;
        Object.assign(b.answers, extra);
        await TvrFiles.readAccount();
        await TvrFrame.refresh();
        Tvr.gotoTab('files');
      },
      answers || {},
      status || RUNNING,
    );
  const answer = (answers) => page.run((a) => Object.assign(window.__backend.answers, a), answers);
  const tick = (...ms) => page.run((list) => list.forEach((m) => window.__backend.tick(m)), ms);
  const emit = (name, payload) => page.run((n, p) => window.__tolvarine.__emit(n, JSON.stringify(p)), name, payload);
  const calls = (cmd) => page.run((c) => window.__backend.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const click = (selector) => page.run((s) => document.querySelector(s).click(), selector);
  const waitFor = (fn, what, ...args) => page.waitFor(fn, what, 5000, ...args);
  const rows = () =>
    page.run(() =>
      Array.from(document.querySelectorAll('#transfers-list > li')).map((li) => {
        const bar = li.querySelector('progress');
        return {
          key: li.dataset.key,
          line: li.querySelector('.tx-line').textContent,
          status: li.querySelector('.tx-status').textContent,
          danger: li.querySelector('.tx-status').classList.contains('danger'),
          bar: bar ? Number(bar.getAttribute('value')) : null,
          buttons: Array.from(li.querySelectorAll('button')).map((b) => `${b.textContent}${b.disabled ? ' (off)' : ''}`),
          crossed: li.classList.contains('crossed') ? li.querySelector('.tx-note').textContent : '',
        };
      }),
    );
  const tiles = () =>
    page.run(() =>
      Array.from(document.querySelectorAll('#send-tiles .tile')).map((t) => `${t.querySelector('.tile-label').textContent}|${t.querySelector('.tile-sub').textContent}${t.disabled ? '|off' : ''}${t.classList.contains('ready') ? '|ready' : ''}`),
    );
  const statusLine = () => page.run(() => [document.getElementById('status-text').textContent, document.getElementById('status-detail').textContent]);
  const errorCard = () => page.run(() => (document.getElementById('error-card').hidden ? '' : document.getElementById('error-msg').textContent));
  const pageErrors = () => page.run(() => window.__backend.pageErrors);
  const shot = async (name) => {
    if (page.shots) await page.screenshot(path.join(page.shots, name));
  };

  describe('picking and sending', () => {
    it('stages picked files once each, from the keyboard, and clears them', async () => {
      await start({ pick_files_for_send: [{ value: ['/home/u/a.txt', '/home/u/b.txt'] }, { value: ['/home/u/b.txt', '/home/u/c <b>x.txt'] }] });
      await page.run(() => document.getElementById('drop-pick').focus());
      await page.press('Enter');
      await waitFor(() => document.getElementById('drop-count').textContent === '2 files ready', 'two staged files');
      await click('#drop-add');
      await waitFor(() => document.getElementById('drop-count').textContent === '3 files ready', 'the third file');
      const chips = await page.run(() =>
        Array.from(document.querySelectorAll('#drop-chips li')).map((li) => [li.querySelector('.chip-name').textContent, li.querySelector('.chip-name').title, li.querySelector('.chip-x').getAttribute('aria-label')]),
      );
      assert.deepEqual(chips, [
        ['a.txt', '/home/u/a.txt', 'Remove a.txt'],
        ['b.txt', '/home/u/b.txt', 'Remove b.txt'],
        ['c <b>x.txt', '/home/u/c <b>x.txt', 'Remove c <b>x.txt'],
      ]);
      assert.equal(await page.run(() => document.querySelectorAll('#drop-chips b').length), 0);
      await click('#drop-chips li:first-child .chip-x');
      await waitFor(() => document.getElementById('drop-count').textContent === '2 files ready', 'a chip removed');
      assert.equal((await calls('pick_files_for_send')).length, 2, 'removing a chip opens no picker');
      await shot('files-staged.png');
      await click('#drop-clear');
      await waitFor(() => !document.getElementById('drop-pick').hidden && document.getElementById('drop-staged').hidden, 'the empty zone');
    });

    it('without an account service: LAN devices only, the gate says so, no contacts', async () => {
      await start({
        account_status: notAvailable('account_status'),
        get_peers: { value: [peer('d1', 'Kitchen PC'), peer('d2', 'Stranger', { trusted: false }), peer('d3', 'Away', { online: false })] },
      });
      await waitFor(() => document.querySelectorAll('#send-tiles .tile').length === 2, 'the LAN tiles');
      assert.deepEqual(await tiles(), ['Kitchen PC|On your network', 'Stranger|Not approved yet|off']);
      const shown = await page.run(() => ({
        gate: !document.getElementById('account-gate').hidden,
        link: !document.getElementById('account-gate-link').hidden,
        invite: !document.getElementById('account-gate-text').hidden,
        later: document.getElementById('account-gate-later').hidden ? '' : document.getElementById('account-gate-later').textContent,
        contacts: !document.getElementById('contacts').hidden,
        toolbar: [!document.getElementById('transfers-clear').hidden, !document.getElementById('transfers-cancel-all').hidden],
        empty: document.getElementById('transfers-empty').textContent,
      }));
      assert.deepEqual(shown, {
        gate: true,
        link: false,
        invite: false,
        later: 'Sending to contacts by email is not in this version of Tolvarine yet.',
        contacts: false,
        toolbar: [false, false],
        empty: 'Files you send or receive will show up here.',
      });
      for (const cmd of ['filesend_offers', 'transfers_search', 'contacts_sync', 'filesend_own_devices']) assert.deepEqual(await calls(cmd), [], `${cmd} is not asked without an account`);
      await shot('files-lan.png');
    });

    it('sends each file to a trusted device with its own progress row; one failure does not stop the rest', async () => {
      await start({
        account_status: { value: { linked: false, email: '' } },
        get_peers: { value: [peer('d1', 'Kitchen PC')] },
        pick_files_for_send: { value: ['/home/u/a.txt', '/home/u/b.txt'] },
        send_file_path_to_device: [{ reject: { kind: 'network', message: 'connection refused', detail: '', retryable: true, context: 'send_file_path_to_device' } }, { value: null }],
      });
      await waitFor(() => document.querySelectorAll('#send-tiles .tile').length === 2, 'the tiles');
      await click('#drop-pick');
      await waitFor(() => document.getElementById('drop-count').textContent === '2 files ready', 'the staged files');
      assert.deepEqual(await tiles(), ['Kitchen PC|On your network|ready', 'Email...|Send to any email']);
      await click('#send-tiles .tile');
      await waitFor(() => window.__backend.calls.filter((c) => c.cmd === 'send_file_path_to_device').length === 2 && document.querySelectorAll('#transfers-list li').length === 2 && !document.querySelector('#send-tiles .tile').disabled, 'both sends');
      const sent = await calls('send_file_path_to_device');
      assert.deepEqual(
        sent.map((a) => [a.targetDeviceId, a.path, /^lanp-\d+-\d+$/.test(a.progressId)]),
        [
          ['d1', '/home/u/a.txt', true],
          ['d1', '/home/u/b.txt', true],
        ],
      );
      assert.notEqual(sent[0].progressId, sent[1].progressId);
      const got = await rows();
      assert.deepEqual(
        got.map((r) => [r.line, r.status, r.danger, r.buttons]),
        [
          ['To Kitchen PC: a.txt', 'connection refused', true, ['Remove']],
          ['To Kitchen PC: b.txt', 'Sent', false, ['Remove']],
        ],
      );
      assert.deepEqual(await statusLine(), ['Could not send a.txt to Kitchen PC.', 'connection refused']);
      assert.equal(await page.run(() => document.getElementById('drop-staged').hidden), true, 'the staged files are cleared');
      await click('#transfers-list li:first-child button[data-act="remove"]');
      await waitFor(() => document.querySelectorAll('#transfers-list li').length === 1, 'the failed row dropped');
    });

    it('stages a drop outside the tiles and sends one dropped on a contact at once', async () => {
      const cases = [
        { name: 'outside the tiles', on: '#drop-zone', sends: 0, staged: '2 files ready' },
        { name: 'on a contact tile', on: '#send-tiles .tile-contact', sends: 1, staged: null },
        { name: 'on another tab: staged, never sent', on: '#send-tiles .tile-contact', tab: 'clip', sends: 0, staged: '2 files ready' },
      ];
      for (const c of cases) {
        await page.open();
        await page.run(() => localStorage.clear());
        await start({
          ...LINKED,
          contacts_sync: { value: { accepted: [{ email: 'ann@example.org', online: true }], pending: [], pendingOut: [] } },
          filesend_get_privacy: { value: { mode: 'prefer_direct', perContact: {} } },
        });
        await waitFor(() => document.querySelector('#send-tiles .tile-contact'), 'the contact tile');
        const pos = await page.run((sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          const k = window.devicePixelRatio || 1;
          return { x: (r.left + r.width / 2) * k, y: (r.top + r.height / 2) * k };
        }, c.on);
        if (c.tab) await page.run((t) => Tvr.gotoTab(t), c.tab);
        await emit('tvr://drag-drop', { paths: ['/home/u/a.txt', '/home/u/b.txt', '/home/u/a.txt'], position: pos });
        await waitFor(() => Tvr.activeTab() === 'files', `${c.name}: the tab shows`);
        if (c.sends) await waitFor(() => window.__backend.calls.some((x) => x.cmd === 'filesend_send'), `${c.name}: the send`);
        else await waitFor(() => !document.getElementById('drop-staged').hidden, `${c.name}: the staged files`);
        const sends = await calls('filesend_send');
        assert.equal(sends.length, c.sends, c.name);
        if (c.sends) assert.deepEqual(sends[0], { toEmail: 'ann@example.org', paths: ['/home/u/a.txt', '/home/u/b.txt'], toDeviceId: null });
        assert.equal(await page.run(() => (document.getElementById('drop-staged').hidden ? null : document.getElementById('drop-count').textContent)), c.staged, c.name);
      }
    });

    it('offers "All your devices" for two own devices, and keeps a sending tile disabled when rebuilt', async () => {
      await start({
        ...LINKED,
        filesend_own_devices: { value: [own('a1', 'Office desk'), own('a2', 'Laptop', { online: false }), own('me', 'This laptop', { isThisDevice: true })] },
        filesend_get_privacy: { value: { mode: 'relay_default', perContact: {} } },
        pick_files_for_send: { value: ['/home/u/a.txt'] },
        filesend_send: [{ value: [], delayMs: 800 }, { value: [] }],
      });
      await waitFor(() => document.querySelectorAll('#send-tiles .tile').length === 4, 'the tiles');
      assert.deepEqual(await tiles(), ['All your devices|Send to all 2 linked devices', 'Office desk|Online', 'Laptop|Offline', 'Email...|Send to any email']);
      await click('#send-tiles .tile[data-key="device:a1"]');
      await waitFor(() => window.__backend.calls.some((c) => c.cmd === 'filesend_send'), 'the send');
      // A device goes offline meanwhile: the tiles are rebuilt, the one sending stays disabled.
      await answer({ filesend_own_devices: { value: [own('a1', 'Office desk'), own('a2', 'Laptop', { online: true }), own('me', 'This laptop', { isThisDevice: true })] } });
      await tick(3000);
      await waitFor(() => document.querySelector('#send-tiles .tile[data-key="device:a2"] .tile-sub').textContent === 'Online', 'the rebuilt tiles');
      assert.deepEqual(await tiles(), ['All your devices|Send to all 2 linked devices', 'Office desk|Online|off', 'Laptop|Online', 'Email...|Send to any email']);
      assert.equal(await page.run(() => window.__backend.calls.filter((c) => c.cmd === 'filesend_send').length), 1, 'a second click could not send twice');
      await waitFor(() => !document.querySelector('#send-tiles .tile[data-key="device:a1"]').disabled, 'the tile back');
      assert.deepEqual((await calls('filesend_send'))[0], { toEmail: 'me@example.org', paths: ['/home/u/a.txt'], toDeviceId: 'a1' });
      await click('#send-tiles .tile[data-key="all"]');
      await waitFor(() => window.__backend.calls.filter((c) => c.cmd === 'filesend_send').length === 2, 'the send to all');
      assert.deepEqual((await calls('filesend_send'))[1], { toEmail: 'me@example.org', paths: ['/home/u/a.txt'], toDeviceId: null });
      await answer({ filesend_own_devices: { value: [own('a1', 'Office desk'), own('me', 'This laptop', { isThisDevice: true })] } });
      await tick(3000);
      await waitFor(() => !document.querySelector('#send-tiles .tile[data-key="all"]'), 'one device: no "All your devices"');
    });

    it('asks before a direct connection until the user answers; Escape sends nothing', async () => {
      await start({
        ...LINKED,
        contacts_sync: { value: { accepted: [{ email: 'ann@example.org', online: false }], pending: [], pendingOut: [] } },
        filesend_get_privacy: { value: { mode: 'ask_first', perContact: { 'cy@example.org': 'force_relay' } } },
        pick_files_for_send: { value: ['/home/u/a.txt'] },
      });
      await waitFor(() => document.querySelector('#send-tiles .tile-contact'), 'the contact tile');
      const ask = () => waitFor(() => document.getElementById('confirm-overlay').classList.contains('show') && document.getElementById('confirm-title').textContent === 'Share your IP address?', 'the question');
      await click('#send-tiles .tile-contact');
      await ask();
      assert.deepEqual(await page.run(() => [document.getElementById('confirm-body').textContent, document.getElementById('confirm-ok').textContent, document.getElementById('confirm-ok').className]), [
        'Connect directly to ann@example.org? They will see your IP address.',
        'Connect directly',
        'danger',
      ]);
      await page.press('Escape');
      await waitFor(() => !document.querySelector('#send-tiles .tile-contact').disabled, 'the tile back');
      assert.deepEqual(await calls('filesend_send'), [], 'a dismissal is no consent: nothing sent');
      assert.deepEqual(await calls('filesend_set_privacy'), [], 'a dismissal stores nothing');
      await waitFor(() => document.querySelectorAll('#drop-chips li').length === 1, 'the picked file kept staged');
      await click('#send-tiles .tile-contact');
      await ask();
      await click('#confirm-ok');
      await waitFor(() => window.__backend.calls.filter((c) => c.cmd === 'filesend_send').length === 1, 'the send');
      assert.deepEqual((await calls('filesend_send'))[0].paths, ['/home/u/a.txt'], 'the staged file went');
      assert.deepEqual(await calls('filesend_set_privacy'), [{ mode: 'ask_first', perContact: { 'cy@example.org': 'force_relay', 'ann@example.org': 'allow_direct' } }]);
      await waitFor(() => !document.querySelector('#send-tiles .tile-contact').disabled, 'the tile back again');
      await click('#send-tiles .tile-contact');
      await waitFor(() => window.__backend.calls.filter((c) => c.cmd === 'filesend_send').length === 2, 'the second send');
      assert.equal(await page.run(() => document.getElementById('confirm-overlay').classList.contains('show')), false, 'answered once, not asked again');
    });

    it('sends by e-mail from the card, saying what is missing and why a send failed', async () => {
      await start({
        ...LINKED,
        filesend_get_privacy: { value: { mode: 'relay_default', perContact: {} } },
        pick_files_for_send: { value: ['/home/u/a.txt'] },
        filesend_send: [failure('send: recipient has not linked a device yet'), { value: [] }],
      });
      await click('#send-tiles .tile-email');
      await waitFor(() => !document.getElementById('email-card').hidden && document.activeElement.id === 'email-to', 'the card, focused');
      await click('#email-send');
      await waitFor(() => document.getElementById('email-error').textContent === 'Enter a recipient email.', 'the missing recipient');
      await page.run(() => {
        document.getElementById('email-to').value = 'ann@example.org';
      });
      await click('#email-send');
      await waitFor(() => document.getElementById('drop-error').textContent === 'Choose at least one file to send.', 'the missing file');
      assert.equal(await page.run(() => document.getElementById('email-error').textContent), '');
      await click('#drop-pick');
      await waitFor(() => !document.getElementById('drop-staged').hidden, 'a staged file');
      await click('#email-send');
      await waitFor(() => document.getElementById('status-text').textContent !== '', 'the failure');
      assert.deepEqual(await statusLine(), [
        "ann@example.org is on Tolvarine but hasn't linked a device yet. Ask them to open the app, Settings > Account, and link it - then sending will work.",
        'send: recipient has not linked a device yet',
      ]);
      assert.deepEqual(await page.run(() => [document.getElementById('email-card').hidden, document.getElementById('drop-staged').hidden, document.getElementById('email-send').textContent]), [false, false, 'Send'], 'the files stay after a failure');
      await click('#email-send');
      await waitFor(() => document.getElementById('email-card').hidden, 'the card hidden after the send');
      assert.deepEqual(await page.run(() => [document.getElementById('email-to').value, document.getElementById('drop-staged').hidden]), ['', true]);
    });

    it('shows the outage with its countdown, and Retry now asks the service at once', async () => {
      await start({}, { ...RUNNING, filesend_unreachable_since_ms: NOW - 60000, filesend_next_poll_in_ms: 4200 });
      await waitFor(() => !document.getElementById('filesend-outage').hidden, 'the outage line');
      assert.deepEqual(await page.run(() => [document.getElementById('filesend-outage-text').textContent, document.getElementById('filesend-countdown').textContent]), [
        'Cannot reach tolvarine.app for file transfers.',
        'Retrying in 5 s',
      ]);
      await click('#filesend-retry');
      await waitFor(() => document.getElementById('filesend-countdown').textContent === 'Retrying now...', 'retrying now');
      assert.deepEqual(await calls('filesend_poll_now'), [{}]);
      await page.run((st) => {
        window.__backend.status = st;
        return TvrFrame.refresh();
      }, RUNNING);
      await waitFor(() => document.getElementById('filesend-outage').hidden, 'the outage over');
    });
  });

  describe('the Transfers list', () => {
    it('draws every state of a row with its words and actions', async () => {
      const list = [
        transfer('t01', 'sending', { progressSent: 250, progressTotal: 1000 }),
        transfer('t02', 'receiving', { direction: 'receive', peerEmail: '' }),
        transfer('t03', 'complete'),
        transfer('t04', 'complete', { direction: 'receive', path: '/home/u/Downloads/t04.pdf' }),
        transfer('t05', 'queued'),
        transfer('t06', 'interrupted'),
        transfer('t07', 'expired'),
        transfer('t08', 'canceled'),
        transfer('t09', 'cancelled_by_sender'),
        transfer('t10', 'cancelled_by_receiver'),
        transfer('t11', 'declined'),
        transfer('t12', 'error', { error: 'peer device key changed' }),
        transfer('t13', 'error'),
        transfer('t14', 'paused_by_peer'),
      ].map((t, i) => ({ ...t, updatedAt: NOW - i * 1000 }));
      await start({
        ...LINKED,
        transfers_search: { value: list },
        filesend_offers: { value: [{ transferId: 'o1', fromEmail: 'eve@<i>x</i>.org', fromAccount: 3, sizeBucket: '1-10 MB', filename: 'x\u202eexe.zip', size: null }] },
      });
      await page.run(() => {
        const card = document.getElementById('offer-card');
        card.classList.remove('show');
        Tvr.overlayClosed(card);
      });
      await emit('lanfile-progress', { direction: 'receive', id: 'lan1', kind: 'start', name: 'photo.jpg', fromName: 'Kitchen PC', done: 0, total: 4096, message: '' });
      await emit('lanfile-progress', { direction: 'receive', id: 'lan1', kind: 'progress', name: 'photo.jpg', fromName: 'Kitchen PC', done: 1024, total: 4096, message: '' });
      await waitFor(() => document.querySelectorAll('#transfers-list li').length === 16, 'every row');
      const R = (line, status, buttons, extra) => ({ line, status, danger: false, bar: null, buttons, crossed: '', ...extra });
      const expected = [
        R('From Kitchen PC: photo.jpg', 'Receiving... 25% - 1 KB of 4 KB', [], { bar: 0.25 }),
        R('From eve@<i>x</i>.org: xexe.zip', 'Wants to send you a file (1-10 MB)', ['Accept', 'Decline', 'Always accept']),
        R('To bob@example.org: t01.pdf', 'Sending... 25%', ['Cancel'], { bar: 0.25 }),
        R('From an unnamed contact: t02.pdf', 'Receiving...', ['Cancel']),
        R('To bob@example.org: t03.pdf', 'Sent', ['Remove']),
        R('From bob@example.org: t04.pdf', 'Received', ['Open', 'Show in folder', 'Remove']),
        R('To bob@example.org: t05.pdf', 'Queued - waiting for bob@example.org to come online', ['Cancel']),
        R('To bob@example.org: t06.pdf', 'Interrupted - will retry', ['Resume now', 'Cancel']),
        R('To bob@example.org: t07.pdf', 'Expired - recipient never came online', ['Retry', 'Cancel', 'Remove']),
        R('To bob@example.org: t08.pdf', 'Cancelled', ['Remove']),
        R('To bob@example.org: t09.pdf', 'Cancelled by sender', ['Remove']),
        R('To bob@example.org: t10.pdf', 'Cancelled by receiver', ['Remove']),
        R('To bob@example.org: t11.pdf', 'Declined', ['Remove']),
        R(
          'To bob@example.org: t12.pdf',
          "SECURITY WARNING: the recipient's device key changed since it was first trusted. The transfer was blocked. Do not retry until you have verified the change with them directly.",
          ['Remove'],
          { danger: true },
        ),
        R('To bob@example.org: t13.pdf', 'Transfer failed - the reason was not recorded. Try again.', ['Remove'], { danger: true }),
        R('To bob@example.org: t14.pdf', 'paused_by_peer', []),
      ];
      const got = await rows();
      for (let i = 0; i < expected.length; i += 1) {
        const { key, ...row } = got[i];
        assert.deepEqual(row, expected[i], `row ${i + 1} (${key})`);
      }
      assert.equal(await page.run(() => document.querySelectorAll('#transfers-list i, #transfers-list b').length), 0, 'peer text is never markup');
      await shot('files-transfers.png');
      assert.deepEqual(await pageErrors(), []);
    });

    it('says "Shared on LAN" for a clip sent from here, and accepts one from another device', async () => {
      const fileClip = (id, extra) => ({ id, name: `c${id}`, ts: NOW - id * 1000, device: 'd1', mime: 'application/x-tolvarine-file', preview: `f${id}.txt`, saved: true, saved_path: null, pinned: false, thumb: null, ...extra });
      await start({
        account_status: notAvailable('account_status'),
        get_peers: { value: [peer('d1', 'Kitchen PC')] },
        get_history: {
          value: [fileClip(1, { device: 'me' }), fileClip(2, { saved: false }), fileClip(3, { saved_path: '/d/f3.txt' }), fileClip(4), fileClip(5, { device: 'gone', saved: false })],
        },
        accept_clip_file: [failure('No such history item.', 'validation'), { value: null }],
      });
      await waitFor(() => document.querySelectorAll('#transfers-list li').length === 5, 'the file clips');
      assert.deepEqual(
        (await rows()).map((r) => [r.line, r.status, r.buttons]),
        [
          ['To your devices: f1.txt', 'Shared on LAN', ['Remove']],
          ['From Kitchen PC: f2.txt', 'Waiting for you to accept', ['Accept & save']],
          ['From Kitchen PC: f3.txt', 'Received', ['Open', 'Show in folder']],
          ['From Kitchen PC: f4.txt', 'Received', ['Save as...']],
          ['From Another device: f5.txt', 'Waiting for you to accept', ['Accept & save']],
        ],
      );
      await click('#transfers-list li[data-key="clip:2"] button[data-act="accept-clip"]');
      await waitFor(() => document.getElementById('status-text').textContent !== '' || !document.getElementById('error-card').hidden, 'the failure shown');
      const said = [(await statusLine())[0], await errorCard()].filter(Boolean);
      assert.deepEqual(said, ['This request was already handled.']);
      await waitFor(() => document.querySelector('#transfers-list li[data-key="clip:2"] button[data-act="accept-clip"]').textContent === 'Accept & save' && !document.querySelector('#transfers-list li[data-key="clip:2"] button').disabled, 'the button back');
      await click('#transfers-list li[data-key="clip:1"] button[data-act="remove"]');
      await waitFor(() => document.getElementById('confirm-title').textContent === 'Remove from history?', 'the question');
      assert.equal(await page.run(() => document.getElementById('confirm-body').textContent), 'Remove this from your history? This cannot be undone.');
      await click('#confirm-ok');
      await waitFor(() => !document.querySelector('#transfers-list li[data-key="clip:1"]'), 'the clip removed');
      assert.deepEqual(await calls('delete_history_item'), [{ id: 1 }]);
    });

    it('patches a running transfer in place: a focused Cancel keeps focus while the bar advances', async () => {
      const running = (sent) => ({ value: [transfer('run', 'sending', { progressSent: sent, progressTotal: 1000 }), transfer('done', 'complete', { updatedAt: NOW - 1000 })] });
      await start({ ...LINKED, transfers_search: running(100) });
      await waitFor(() => document.querySelector('#transfers-list li[data-key="tx:run"] button[data-act="cancel"]'), 'the running row');
      await page.run(() => {
        const b = document.querySelector('#transfers-list li[data-key="tx:run"] button[data-act="cancel"]');
        b.focus();
        window.__cancelButton = b;
      });
      for (const [sent, text] of [
        [400, 'Sending... 40%'],
        [700, 'Sending... 70%'],
      ]) {
        await answer({ transfers_search: running(sent) });
        await tick(3000);
        await waitFor((t) => document.querySelector('#transfers-list li[data-key="tx:run"] .tx-status').textContent === t, `the row at ${text}`, text);
        assert.deepEqual(
          await page.run(() => [document.activeElement === window.__cancelButton, window.__cancelButton.isConnected, Number(document.querySelector('#transfers-list li[data-key="tx:run"] progress').getAttribute('value'))]),
          [true, true, sent / 1000],
        );
      }
      // A new row rebuilds the list: focus comes back to the same button of the same row.
      await emit('lanfile-progress', { direction: 'receive', id: 'lan1', kind: 'start', name: 'big.iso', fromName: 'Kitchen PC', done: 0, total: 1048576, message: '' });
      await waitFor(() => document.querySelector('#transfers-list li[data-key="lan:lan1"]'), 'the live row');
      assert.equal(await page.run(() => `${document.activeElement.closest('li').dataset.key} ${document.activeElement.dataset.act}`), 'tx:run cancel');
      await page.run(() => {
        window.__cancelButton = document.activeElement;
      });
      // And the live row advancing beside it leaves that button alone.
      await emit('lanfile-progress', { direction: 'receive', id: 'lan1', kind: 'progress', done: 524288, total: 1048576 });
      await waitFor(() => document.querySelector('#transfers-list li[data-key="lan:lan1"] .tx-status').textContent === 'Receiving... 50% - 512 KB of 1 MB', 'the live row at half');
      assert.equal(await page.run(() => document.activeElement === window.__cancelButton), true);
    });

    it('gives focus to the nearest row when its own row is gone after a rebuild', async () => {
      await start({ ...LINKED, transfers_search: { value: [transfer('a', 'queued'), transfer('b', 'queued', { updatedAt: NOW - 1 }), transfer('c', 'complete', { updatedAt: NOW - 2 })] } });
      await waitFor(() => document.querySelectorAll('#transfers-list li').length === 3, 'the rows');
      await page.run(() => document.querySelector('#transfers-list li[data-key="tx:b"] button').focus());
      await answer({ transfers_search: { value: [transfer('a', 'queued'), transfer('c', 'complete', { updatedAt: NOW - 2 })] } });
      await tick(3000);
      await waitFor(() => document.querySelectorAll('#transfers-list li').length === 2, 'the row gone');
      assert.equal(await page.run(() => `${document.activeElement.closest('li').dataset.key} ${document.activeElement.textContent}`), 'tx:c Remove');
      await answer({ transfers_search: { value: [] } });
      await tick(3000);
      await waitFor(() => document.querySelectorAll('#transfers-list li').length === 0, 'every row gone');
      assert.equal(await page.run(() => document.activeElement.id), 'transfers-search');
    });

    it('builds 200 rows of 201 and names the total', async () => {
      const many = Array.from({ length: 201 }, (_, i) => transfer(`t${i}`, 'complete', { updatedAt: NOW - i }));
      await start({ ...LINKED, transfers_search: { value: many } });
      await waitFor(() => document.querySelectorAll('#transfers-list li').length > 0, 'the rows');
      assert.deepEqual(
        await page.run(() => [document.querySelectorAll('#transfers-list li').length, Boolean(document.querySelector('#transfers-list li[data-key="tx:t200"]')), document.getElementById('transfers-footer').textContent]),
        [200, false, 'Showing the latest 200 of 201. Search above to find an older transfer.'],
      );
    });

    it('searches after a pause in typing, pages by 20, and says when nothing matches', async () => {
      const twenty = Array.from({ length: 20 }, (_, i) => transfer(`t${i}`, 'complete', { updatedAt: NOW - i }));
      await start({ ...LINKED, transfers_search: { value: twenty } });
      await waitFor(() => !document.getElementById('transfers-more').hidden, 'Show more');
      assert.deepEqual(await calls('transfers_search'), [{ query: null, limit: 20, offset: 0 }]);
      await click('#transfers-more');
      await waitFor(() => window.__backend.calls.filter((c) => c.cmd === 'transfers_search').length === 2, 'the second page');
      assert.deepEqual((await calls('transfers_search'))[1], { query: null, limit: 40, offset: 0 });
      await waitFor(() => document.getElementById('transfers-more').hidden, 'no more after a short page');
      await answer({ transfers_search: { value: [] } });
      await page.run(() => {
        const box = document.getElementById('transfers-search');
        for (const q of ['r', 're', '  rep  ']) {
          box.value = q;
          box.dispatchEvent(new Event('input', { bubbles: true }));
        }
      });
      await waitFor(() => document.getElementById('transfers-empty').textContent === 'No transfers match your search.', 'the empty search');
      assert.deepEqual((await calls('transfers_search')).slice(2), [{ query: 'rep', limit: 20, offset: 0 }], 'one search for the pause');
    });

    it('runs a row action with its pending label, and refreshes after Cancel, Resume and Retry', async () => {
      await start({
        ...LINKED,
        transfers_search: { value: [transfer('q', 'queued'), transfer('i', 'interrupted', { updatedAt: NOW - 1 }), transfer('e', 'expired', { updatedAt: NOW - 2 })] },
        filesend_cancel: [{ reject: { kind: 'network', message: 'offline', detail: '', retryable: true, context: 'filesend_cancel' }, delayMs: 300 }],
        filesend_resume_now: { value: null },
      });
      await waitFor(() => document.querySelectorAll('#transfers-list li').length === 3, 'the rows');
      await click('#transfers-list li[data-key="tx:q"] button[data-act="cancel"]');
      assert.deepEqual(await page.run(() => [document.querySelector('#transfers-list li[data-key="tx:q"] button').textContent, document.querySelector('#transfers-list li[data-key="tx:q"] button').disabled]), ['Cancelling...', true]);
      await waitFor(() => document.querySelector('#transfers-list li[data-key="tx:q"] button').textContent === 'Cancel' && !document.querySelector('#transfers-list li[data-key="tx:q"] button').disabled, 'the button back');
      assert.equal((await statusLine())[0], 'offline');
      const searches = (await calls('transfers_search')).length;
      await click('#transfers-list li[data-key="tx:i"] button[data-act="resume"]');
      await click('#transfers-list li[data-key="tx:e"] button[data-act="retry"]');
      await waitFor((n) => window.__backend.calls.filter((c) => c.cmd === 'transfers_search').length >= n + 2, 'a refresh after each', searches);
      assert.deepEqual(await calls('filesend_resume_now'), [{ transferId: 'i' }, { transferId: 'e' }]);
      assert.deepEqual(await calls('filesend_cancel'), [{ transferId: 'q' }]);
    });

    it('removes a finished transfer, clears finished ones and cancels all only after asking', async () => {
      await start({ ...LINKED, transfers_search: { value: [transfer('x', 'expired')] } });
      await waitFor(() => document.querySelector('#transfers-list li[data-key="tx:x"] button[data-act="remove"]'), 'the expired row');
      const dialog = () => page.run(() => [document.getElementById('confirm-title').textContent, Array.from(document.querySelectorAll('#confirm-body p')).map((p) => p.textContent), document.getElementById('confirm-ok').textContent, document.getElementById('confirm-cancel').textContent]);
      const cases = [
        {
          name: 'remove a row',
          open: '#transfers-list li[data-key="tx:x"] button[data-act="remove"]',
          dialog: ['Remove this transfer?', ['Remove this transfer from the list?', 'The file itself is not deleted. The list entry cannot be brought back.'], 'Remove', 'Cancel'],
          answer: '#confirm-ok',
          cmd: 'transfers_remove',
          args: [{ transferId: 'x' }],
        },
        {
          name: 'clear finished',
          open: '#transfers-clear',
          dialog: ['Clear finished transfers?', ['Clear finished transfers from the list? Active, queued, interrupted, and expired (retry-able) transfers are kept.'], 'Clear', 'Cancel'],
          answer: '#confirm-ok',
          cmd: 'transfers_clear_finished',
          args: [{}],
        },
        {
          name: 'cancel all, kept',
          open: '#transfers-cancel-all',
          dialog: [
            'Cancel every transfer?',
            ['Cancel and remove ALL transfers? This stops every in-flight, queued, interrupted, and expired transfer and clears the whole list. Finished transfers are removed too. This cannot be undone.'],
            'Cancel all',
            'Keep transfers',
          ],
          answer: '#confirm-cancel',
          cmd: 'filesend_cancel_all',
          args: [],
        },
        {
          name: 'cancel all, confirmed: the finished history goes too, as the question says',
          open: '#transfers-cancel-all',
          dialog: [
            'Cancel every transfer?',
            ['Cancel and remove ALL transfers? This stops every in-flight, queued, interrupted, and expired transfer and clears the whole list. Finished transfers are removed too. This cannot be undone.'],
            'Cancel all',
            'Keep transfers',
          ],
          answer: '#confirm-ok',
          cmd: 'filesend_cancel_all',
          args: [{ clearHistory: true }],
        },
      ];
      for (const c of cases) {
        await click(c.open);
        await waitFor((t) => document.getElementById('confirm-overlay').classList.contains('show') && document.getElementById('confirm-title').textContent === t, `${c.name}: the question`, c.dialog[0]);
        assert.deepEqual(await dialog(), c.dialog, c.name);
        await click(c.answer);
        await waitFor(() => !document.getElementById('confirm-overlay').classList.contains('show'), `${c.name}: answered`);
        if (c.args.length) await waitFor((cmd) => window.__backend.calls.some((x) => x.cmd === cmd), `${c.name}: the command`, c.cmd);
        assert.deepEqual(await calls(c.cmd), c.args, c.name);
      }
    });

    it('crosses out a received file deleted from disk on the next check while the tab shows', async () => {
      const received = { value: [transfer('r', 'complete', { direction: 'receive', path: '/home/u/Downloads/r.pdf' })] };
      await start({ ...LINKED, transfers_search: received, transfers_file_state: [{ value: { r: true } }, { value: { r: false } }] });
      await waitFor(() => window.__backend.calls.some((c) => c.cmd === 'transfers_file_state'), 'the check on entering');
      assert.deepEqual(await calls('transfers_file_state'), [{ ids: ['r'] }]);
      await page.run(() => Tvr.gotoTab('clip'));
      await tick(30000);
      assert.equal((await calls('transfers_file_state')).length, 1, 'no check while the tab is hidden');
      await page.run(() => Tvr.gotoTab('files'));
      await waitFor(() => document.querySelector('#transfers-list li.crossed'), 'the row crossed out');
      assert.deepEqual((await rows())[0], { key: 'tx:r', line: 'From bob@example.org: r.pdf', status: 'Received', danger: false, bar: null, buttons: ['Open (off)', 'Show in folder (off)', 'Remove'], crossed: 'file moved or deleted' });
      await answer({ transfers_file_state: { reject: { kind: 'storage', message: 'gone' } } });
      await tick(30000);
      await waitFor(() => !document.querySelector('#transfers-list li.crossed'), 'a failed check knows nothing');
    });

    it('writes nothing to the tab when every poll brings the same answers', async () => {
      await start({
        ...LINKED,
        get_peers: { value: [peer('d1', 'Kitchen PC', { last_seen_secs: 1 })] },
        filesend_own_devices: { value: [own('a1', 'Office desk'), own('a2', 'Laptop')] },
        contacts_sync: { value: { accepted: [{ email: 'ann@example.org', online: true }], pending: [{ email: 'pat@example.org', accountId: 3 }], pendingOut: [] } },
        contacts_list: { value: { blocked: [5] } },
        transfers_search: { value: [transfer('run', 'sending', { progressSent: 10, progressTotal: 100 }), transfer('r', 'complete', { direction: 'receive', path: '/d/r.pdf', updatedAt: NOW - 1 })] },
        transfers_file_state: { value: { r: true } },
        filesend_offers: { value: [] },
      });
      await page.run(() => window.__backend.tickAll());
      await waitFor(() => document.querySelectorAll('#transfers-list li').length === 2 && document.querySelectorAll('#send-tiles .tile').length === 5, 'the filled tab');
      const seen = await page.run(async () => {
        const b = window.__backend;
        const out = [];
        const obs = new MutationObserver((list) => {
          for (const m of list) out.push(`${m.type} ${m.target.id || m.target.className || m.target.nodeName} ${m.attributeName || ''}`);
        });
        for (const id of ['tab-files', 'offer-card', 'arrival-card', 'lanfile-offer']) obs.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
        for (let i = 0; i < 3; i += 1) {
          await TvrFrame.refresh();
          b.tickAll();
          await new Promise((r) => setTimeout(r, 40));
        }
        obs.disconnect();
        return out;
      });
      assert.deepEqual(seen, []);
    });

    it('speaks once when the list cannot be read three times in a row', async () => {
      await start({ ...LINKED, transfers_search: { reject: { kind: 'internal', message: 'database is locked' } } });
      await tick(3000);
      await tick(3000);
      await waitFor(() => document.getElementById('status-text').textContent !== '', 'the sentence');
      assert.deepEqual(await statusLine(), ['Could not load your transfers list. Restart Tolvarine if this persists.', '']);
    });
  });

  describe('incoming-file cards', () => {
    const offer = (id, extra) => ({ transferId: id, fromEmail: 'eve@example.org', fromAccount: 9, sizeBucket: '1-10 MB', filename: `${id}.zip`, size: 3145728, ...extra });
    const card = () =>
      page.run(() => ({
        up: document.getElementById('offer-card').classList.contains('show'),
        count: document.getElementById('offer-count').hidden ? '' : document.getElementById('offer-count').textContent,
        title: document.getElementById('offer-title').textContent,
        file: document.getElementById('offer-file').textContent,
        size: document.getElementById('offer-size').textContent,
        buttons: [document.getElementById('offer-accept').disabled, document.getElementById('offer-decline').disabled],
        focus: document.activeElement.id,
      }));

    it('takes an offer from a contact: focus, "1 of 2" without moving it, Escape ignored, withdrawn elsewhere', async () => {
      await start({ ...LINKED, filesend_offers: { value: [] } });
      await page.run(() => document.getElementById('transfers-search').focus());
      await answer({ filesend_offers: { value: [offer('o1')] } });
      await tick(3000);
      await waitFor(() => document.getElementById('offer-card').classList.contains('show'), 'the card');
      assert.deepEqual(await card(), { up: true, count: '', title: 'eve@example.org wants to send you a file', file: 'o1.zip', size: '3 MB', buttons: [false, false], focus: 'offer-decline' });
      await page.press('Escape');
      assert.equal((await card()).up, true, 'Escape would answer for the user');
      await page.run(() => document.getElementById('offer-accept').focus());
      await answer({ filesend_offers: { value: [offer('o1'), offer('o2', { fromEmail: '' })] } });
      await tick(3000);
      await waitFor(() => document.getElementById('offer-count').textContent === '1 of 2', 'the count');
      assert.equal((await card()).focus, 'offer-accept', 'the second offer moves no focus');
      await click('#offer-accept');
      await waitFor(() => window.__backend.calls.some((c) => c.cmd === 'filesend_respond'), 'the answer');
      assert.deepEqual(await calls('filesend_respond'), [{ transferId: 'o1', accept: true, trustSender: false }]);
      await answer({ filesend_offers: { value: [offer('o2', { fromEmail: '' })] } });
      await tick(3000);
      await waitFor(() => document.getElementById('offer-title').textContent === 'An unnamed sender wants to send you a file', 'the next offer');
      await emit('filesend-offer-revoked', { transferId: 'o2' });
      await waitFor(() => document.getElementById('offer-title').textContent === 'Handled on your other device', 'withdrawn');
      assert.deepEqual(await card(), { up: true, count: '', title: 'Handled on your other device', file: '', size: 'This offer was withdrawn.', buttons: [true, true], focus: 'offer-options' });
      await click('#offer-accept');
      assert.equal((await calls('filesend_respond')).length, 1, 'a withdrawn offer sends nothing');
      await answer({ filesend_offers: { value: [] } });
      await tick(3000);
      await waitFor(() => !document.getElementById('offer-card').classList.contains('show'), 'the card gone');
      assert.equal(await page.run(() => document.activeElement.id), 'transfers-search', 'focus back where it was');
    });

    it('declines with the reason in the user\'s words when the offer was handled already', async () => {
      await start({ ...LINKED, filesend_offers: { value: [offer('o1')] }, filesend_respond: failure('respond: no such pending offer o1', 'validation') });
      await waitFor(() => document.getElementById('offer-card').classList.contains('show'), 'the card');
      await click('#offer-decline');
      await waitFor(() => !document.getElementById('error-card').hidden || document.getElementById('status-text').textContent !== '', 'the failure');
      assert.deepEqual([await errorCard(), (await statusLine())[0]].filter(Boolean), ['This request was already handled.']);
      assert.deepEqual(await calls('filesend_respond'), [{ transferId: 'o1', accept: false, trustSender: false }]);
    });

    it('shows each received file in turn; Open, then Close or Escape', async () => {
      await start({
        take_arrivals: [{ value: [{ name: 'a.pdf', path: '/d/a.pdf' }, { name: '', path: '/d/b.bin' }] }, { value: [] }],
        open_received_path: { reject: { kind: 'storage', message: 'No application is set to open this file.' } },
      });
      await page.run(() => document.getElementById('transfers-search').focus());
      await tick(2000);
      await waitFor(() => document.getElementById('arrival-card').classList.contains('show'), 'the card');
      assert.deepEqual(await page.run(() => [document.getElementById('arrival-title').textContent, document.activeElement.id]), ['Received a.pdf', 'arrival-close']);
      await click('#arrival-open');
      await waitFor(() => document.getElementById('arrival-title').textContent === 'Received a file', 'the next file');
      assert.deepEqual(await calls('open_received_path'), [{ path: '/d/a.pdf' }]);
      assert.equal(await errorCard(), 'No application is set to open this file.');
      await page.press('Escape');
      await waitFor(() => !document.getElementById('arrival-card').classList.contains('show'), 'the card gone');
      assert.equal(await page.run(() => document.activeElement.id), 'transfers-search');
    });

    it('turns a LAN receive\'s progress row into the LAN-file card, never both, and answers each in turn', async () => {
      const lanOffer = (id, extra) => ({ transferId: id, name: `${id}.png`, mime: 'image/png', size: 1536, fromName: 'Kitchen PC', ...extra });
      await start({
        poll_incoming_lan_files: [{ value: [] }, { value: [lanOffer('t1'), lanOffer('t2', { fromName: '' })] }, { value: [lanOffer('t2', { fromName: '' })] }, { value: [] }],
        decline_incoming_lan_file: { reject: { kind: 'storage', message: 'That file offer is gone.' } },
      });
      await emit('lanfile-progress', { direction: 'receive', id: 't1', kind: 'start', name: 't1.png', fromName: 'Kitchen PC', done: 0, total: 1536, message: '' });
      await waitFor(() => document.querySelector('#transfers-list li[data-key="lan:t1"]'), 'the progress row');
      await tick(2000);
      await tick(2000);
      await waitFor(() => document.getElementById('lanfile-offer').classList.contains('show'), 'the card');
      const lanCard = () =>
        page.run(() => [
          document.getElementById('lanfile-count').hidden ? '' : document.getElementById('lanfile-count').textContent,
          document.getElementById('lanfile-title').textContent,
          document.getElementById('lanfile-file').textContent,
          document.getElementById('lanfile-size').textContent,
          document.querySelectorAll('#transfers-list li[data-key^="lan:"]').length,
        ]);
      assert.deepEqual(await lanCard(), ['1 of 2', 'Save file from Kitchen PC?', 't1.png', '1.5 KB', 0]);
      await emit('lanfile-progress', { direction: 'receive', id: 't1', kind: 'start', name: 't1.png', fromName: 'Kitchen PC', done: 0, total: 1536, message: '' });
      assert.equal((await lanCard())[4], 0, 'a late start for the card\'s file draws no row');
      await page.press('Escape');
      assert.equal(await page.run(() => document.getElementById('lanfile-offer').classList.contains('show')), true, 'Escape is ignored');
      await click('#lanfile-save');
      await waitFor(() => document.getElementById('lanfile-title').textContent === 'A trusted device wants to send you a file', 'the second offer');
      assert.deepEqual(await calls('save_incoming_lan_file'), [{ transferId: 't1' }]);
      assert.deepEqual(await lanCard(), ['', 'A trusted device wants to send you a file', 't2.png', '1.5 KB', 0]);
      await click('#lanfile-decline');
      await waitFor(() => !document.getElementById('lanfile-offer').classList.contains('show'), 'the card gone');
      assert.deepEqual(await calls('decline_incoming_lan_file'), [{ transferId: 't2' }]);
      assert.equal(await errorCard(), 'That file offer is gone.');
      // The decline failed, so the file is still on offer: it comes back until it is withdrawn.
      await tick(2000);
      await waitFor(() => document.getElementById('lanfile-offer').classList.contains('show'), 'the card again');
      assert.equal(await page.run(() => document.getElementById('lanfile-file').textContent), 't2.png');
      await tick(2000);
      await waitFor(() => !document.getElementById('lanfile-offer').classList.contains('show'), 'the withdrawn file gone');
    });
  });

  describe('contacts and receiving', () => {
    it('adds a contact, offers an invitation for an unknown address, and answers a request', async () => {
      await start({
        ...LINKED,
        contacts_sync: { value: { accepted: [{ email: 'ann@example.org', online: true }], pending: [{ email: 'pat@example.org', accountId: 12 }], pendingOut: [{ email: 'out@example.org' }] } },
        contacts_list: { value: { blocked: [77] } },
        contact_add: [{ value: { requested: false, noDevice: false } }, { value: { requested: true, noDevice: true } }],
        contact_request: { value: null },
        contact_respond: { value: null },
      });
      await waitFor(() => !document.getElementById('contacts').hidden && document.querySelectorAll('#contact-accepted li').length === 1, 'the contacts');
      const lists = await page.run(() => ({
        requests: Array.from(document.querySelectorAll('#contact-requests button')).map((b) => b.getAttribute('aria-label')),
        outgoing: [document.getElementById('contact-outgoing').hidden, document.getElementById('contact-outgoing-list').textContent],
        blocked: [document.getElementById('contact-blocked').textContent, document.getElementById('contact-blocked-hint').hidden],
        suggestions: Array.from(document.querySelectorAll('#email-suggestions option')).map((o) => o.value),
      }));
      assert.deepEqual(lists, {
        requests: ['Accept request from pat@example.org', 'Decline request from pat@example.org'],
        outgoing: [false, 'out@example.org'],
        blocked: ['77Unblock', false],
        suggestions: ['ann@example.org'],
      });
      await click('#contact-add');
      await waitFor(() => document.getElementById('contacts-line').textContent === 'Enter an email address.', 'the empty field');
      await page.run(() => {
        document.getElementById('contact-add-email').value = 'new@example.org';
      });
      await click('#contact-add');
      await waitFor(() => !document.getElementById('contact-notfound').hidden, 'the not-found block');
      assert.match(await page.run(() => document.getElementById('contact-notfound-text').textContent), /^new@example\.org isn't reachable yet\./);
      await click('#contact-request');
      await waitFor(() => document.getElementById('contacts-line').textContent === 'Request sent to new@example.org.', 'the request sent');
      assert.deepEqual(await calls('contact_request'), [{ email: 'new@example.org' }]);
      await page.run(() => {
        document.getElementById('contact-add-email').value = 'nodev@example.org';
      });
      await click('#contact-add');
      await waitFor(() => document.getElementById('contacts-line').textContent.startsWith('nodev@example.org is on Tolvarine'), 'the no-device line');
      await click('#contact-requests button.primary');
      await waitFor(() => document.getElementById('contacts-line').textContent === 'Accepted pat@example.org.', 'the request accepted');
      assert.deepEqual(await calls('contact_respond'), [{ accountId: 12, accept: true }]);
      // A poll that fails now says nothing over the user's fresh sentence.
      await answer({ contacts_sync: { reject: { kind: 'network', message: 'offline' } } });
      await tick(3000);
      await waitFor(() => window.__backend.calls.filter((c) => c.cmd === 'contacts_sync').length >= 5, 'the failing poll');
      assert.equal(await page.run(() => document.getElementById('contacts-line').textContent), 'Accepted pat@example.org.');
    });

    it('sends a file on the clipboard and changes the receiving folder', async () => {
      await start({
        get_clipboard_files: { value: [{ path: '/home/u/notes.md', name: 'notes.md', size: 2048 }] },
        file_clip_band: { value: { band: 'auto', count: 1, total: 2048, auto_bytes: 10, hard_bytes: 100, message: '' } },
        send_file_path: { value: 'notes.md' },
        set_save_dir: { value: null },
      });
      await page.run(() => {
        document.getElementById('files-secondary').open = true;
      });
      await tick(1500);
      await waitFor(() => !document.getElementById('clipfiles-card').hidden, 'the clipboard card');
      assert.equal(await page.run(() => document.querySelector('#clipfiles-list li').textContent), 'notes.md2 KBSend');
      await click('#clipfiles-list button');
      await waitFor(() => window.__backend.calls.some((c) => c.cmd === 'send_file_path'), 'the send');
      assert.deepEqual(await calls('send_file_path'), [{ path: '/home/u/notes.md' }]);
      assert.equal(await page.run(() => document.getElementById('files-save-dir').textContent), '/home/u/Downloads');
      await click('#files-change-dir');
      await waitFor(() => window.__backend.calls.some((c) => c.cmd === 'set_save_dir'), 'the folder chooser');
      await click('#files-settings-link');
      await waitFor(() => Tvr.activeTab() === 'settings' && document.getElementById('settings-transfers').open, 'the File transfers section');
      assert.deepEqual(await pageErrors(), []);
    });
  });
});
