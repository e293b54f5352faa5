// The Settings tab, the add-device overlay and the About tab in a real WebKitGTK page, with the
// native side played by the stand-in bridge: outside text stays text, the QR code's SVG is
// cleaned before it goes in, the shortcut recorder, removing and approving a device, the device
// activity, the manual network connection, the reset, the About links and what a command
// missing from this build leaves on screen.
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
  managed_lan_storage: true,
  peers_connected: 1,
  other_devices_seen: true,
  last_sync_ms: 1,
  device_name: 'Desk',
  os: 'linux',
  hotkey: 'CmdOrCtrl+Shift+V',
  hotkey_enabled: true,
  autostart: true,
  auto_update: false,
  update_frequency: 'daily',
};
// The router's answer for a command this build lacks.
const later = (cmd) => {
  const message = `${cmd} is not available in this version yet.`;
  return { reject: { kind: 'internal', message, detail: message, retryable: false, context: cmd } };
};
const HOSTILE = '<img src=x onerror="window.__pwned=1">Evil';
const DEVICES = [
  { devicePub: 'cHViMQ==', name: 'Desk', fingerprint: 'ab12 cd34', isThisDevice: true },
  { devicePub: 'cHViMg==', name: HOSTILE, fingerprint: 'ef56 7890', isThisDevice: false },
];

if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

describe('settings pages in WebKit', { skip: Boolean(missing) }, () => {
  const page = suitePage();
  // `showing` is scrolled into view first: the window is as small as the app's.
  const shot = page.shot;

  // A running device on the Settings tab with `answers` scripted; the status poll has run once.
  // opts.network: the screens as a build with network pairing has them.
  async function openSettings(answers, status, opts) {
    await page.open();
    await page.run(
      async (st, ans, network) => {
        TvrCore.features.lanPairing = network;
        localStorage.clear();
        window.__backend.status = st;
        Object.assign(window.__backend.answers, ans);
        await TvrFrame.refresh();
        Tvr.selectTab('settings');
        // The device list is read on the poll; let its answer land.
        await new Promise((r) => setTimeout(r, 50));
      },
      { ...RUNNING, ...(status || {}) },
      { list_trusted_devices_v3: { value: DEVICES }, ...(answers || {}) },
      Boolean(opts && opts.network),
    );
  }
  const NETWORK = { network: true };

  const calls = (cmd) => page.run((c) => window.__backend.calls.filter((x) => x.cmd === c).map((x) => x.args || null), cmd);
  const openSection = (id) =>
    page.run((sid) => {
      const d = document.getElementById(sid);
      d.open = true;
      return new Promise((r) => setTimeout(r, 30));
    }, id);
  const dialog = () =>
    page.run(() => ({
      shown: document.getElementById('confirm-overlay').classList.contains('show'),
      title: document.getElementById('confirm-title').textContent,
      body: Array.from(document.querySelectorAll('#confirm-body p')).map((p) => p.textContent),
      ok: document.getElementById('confirm-ok').textContent,
    }));
  const pageErrors = () => page.run(() => window.__backend.pageErrors);

  // Real key presses through WebDriver: `keys` are held in order, then let go in reverse.
  async function chord(...keys) {
    const names = { Control: '\uE009', Shift: '\uE008', Alt: '\uE00A', Escape: '\uE00C', Enter: '\uE007', Tab: '\uE004' };
    const vals = keys.map((k) => names[k] || k);
    const acts = [...vals.map((value) => ({ type: 'keyDown', value })), ...vals.reverse().map((value) => ({ type: 'keyUp', value }))];
    await page.request('POST', `/session/${page.session}/actions`, { actions: [{ type: 'key', id: 'kbd', actions: acts }] });
    await page.request('DELETE', `/session/${page.session}/actions`);
  }

  describe('outside text', () => {
    it('shows markup in device names as text in every list', async () => {
      await openSettings({
        get_peers: { value: [{ device_id: 'f00d', name: HOSTILE, online: false, trusted: false, last_seen_secs: 90 }, { device_id: 'beef', name: '', online: true, trusted: false }] },
        lan_approve_browse_poll_cmd: { value: [{ name: HOSTILE, hosts: ['127.0.0.1'], port: 4000, source: 'asked', requestId: 3, fingerprint: 'abcd1234ef' }] },
      }, undefined, NETWORK);
      await openSection('devices-section');
      await page.run(async () => {
        await TvrFrame.refresh();
        await new Promise((r) => setTimeout(r, 50));
        document.getElementById('devices-add').click();
        await new Promise((r) => setTimeout(r, 50));
      });
      const got = await page.run(() => ({
        trusted: Array.from(document.querySelectorAll('#trusted-list .device-name')).map((n) => n.textContent),
        removeLabel: document.querySelector('#trusted-list button').getAttribute('aria-label'),
        approvals: Array.from(document.querySelectorAll('#approvals-list li')).map((li) => li.textContent),
        approveLabels: Array.from(document.querySelectorAll('#approvals-list button')).map((b) => b.getAttribute('aria-label')),
        nearby: document.querySelector('#nearby-list button').textContent,
        nearbyLabel: document.querySelector('#nearby-list button').getAttribute('aria-label'),
        images: document.querySelectorAll('#tab-settings img, #add-device img').length,
        pwned: window.__pwned === undefined ? null : window.__pwned,
      }));
      await shot('settings-add-device');
      assert.deepEqual(got.trusted, ['Desk', HOSTILE]);
      assert.equal(got.removeLabel, `Remove ${HOSTILE}`);
      assert.deepEqual(got.approvals, [`${HOSTILE}offline - last seen 1 minute agoApprove`, 'Unnamed device (beef)onlineApprove']);
      assert.deepEqual(got.approveLabels, [`Approve ${HOSTILE}`, 'Approve Unnamed device (beef)']);
      assert.equal(got.nearby, `${HOSTILE}asked to joinabcd 1234 efConnect >`);
      assert.equal(got.nearbyLabel, `Connect to ${HOSTILE}`);
      assert.equal(got.images, 0);
      assert.equal(got.pwned, null);
      assert.deepEqual(await pageErrors(), []);
    });

    it('inserts only a cleaned SVG from render_qr, and nothing that is not one', async () => {
      const svg =
        '<svg xmlns="http://www.w3.org/2000/svg" width="180" height="180" viewBox="0 0 180 180" onload="window.__pwned=1">' +
        '<script>window.__pwned=2</script><rect x="0" y="0" width="180" height="180" fill="#ffffff" onclick="window.__pwned=3"/>' +
        '<path fill="url(javascript:alert(1))" d="M8,8h4v4h-4z"/><foreignObject><img xmlns="http://www.w3.org/1999/xhtml" src="x" onerror="window.__pwned=4"/></foreignObject>' +
        '<a href="javascript:window.__pwned=5"><rect width="9" height="9"/></a><path fill="#10192e" d="M16,16h4v4h-4z"/></svg>';
      const cases = [
        { name: 'hostile SVG', answer: { value: svg }, drawn: true },
        { name: 'HTML posing as an SVG', answer: { value: '<img src=x onerror="window.__pwned=6">' }, drawn: false },
        { name: 'broken XML', answer: { value: '<svg xmlns="http://www.w3.org/2000/svg"><rect></svg>' }, drawn: false },
        { name: 'render fails', answer: { reject: 'Text too long for a QR code.' }, drawn: false },
      ];
      for (const c of cases) {
        await openSettings({ render_qr: c.answer, this_device_pairing_payload: { value: 'AAAApubkeypayload=' } });
        const got = await page.run(async () => {
          document.getElementById('vt-code').click();
          await new Promise((r) => setTimeout(r, 150));
          const box = document.getElementById('device-code-qr');
          const all = Array.from(box.querySelectorAll('*'));
          return {
            shown: !box.hidden,
            tags: all.map((e) => e.localName),
            onAttrs: all.flatMap((e) => Array.from(e.attributes).filter((a) => /^on|href/i.test(a.name)).map((a) => a.name)),
            fills: all.map((e) => e.getAttribute('fill')).filter(Boolean),
            out: document.getElementById('device-code-qr-out').textContent,
            code: document.getElementById('device-code-text').textContent,
            pwned: window.__pwned === undefined ? null : window.__pwned,
          };
        });
        if (c.name === 'hostile SVG') await shot('device-code-qr');
        const msg = `case ${c.name}`;
        assert.equal(got.pwned, null, msg);
        assert.equal(got.shown, c.drawn, msg);
        assert.equal(got.code, 'AAAApubkeypayload=', msg);
        if (c.drawn) {
          assert.deepEqual(got.tags, ['svg', 'rect', 'path', 'path'], msg);
          assert.deepEqual(got.onAttrs, [], msg);
          assert.deepEqual(got.fills, ['#ffffff', '#10192e'], msg);
          assert.equal(got.out, '', msg);
        } else {
          assert.deepEqual(got.tags, [], msg);
          assert.equal(got.out, 'Could not draw the QR code. Use the code below instead.', msg);
        }
      }
    });
  });

  describe('General', () => {
    it('records a shortcut from real key presses, ignoring what cannot be one', async () => {
      await openSettings({ set_hotkey: { value: null } });
      await openSection('general-section');
      const display = () => page.run(() => document.getElementById('hotkey-display').textContent);
      assert.equal(await display(), 'Ctrl + Shift + V');

      await page.run(() => document.getElementById('hotkey-change').click());
      assert.equal(await display(), 'Press keys... (Esc to cancel)');
      await chord('a');
      await chord('Shift');
      await chord('Control', 'Alt');
      assert.equal(await display(), 'Press keys... (Esc to cancel)', 'still recording after a bare key and modifiers alone');
      await shot('settings-general-recording', 'general-section');
      await chord('Escape');
      assert.equal(await display(), 'Ctrl + Shift + V');
      assert.deepEqual(await calls('set_hotkey'), [], 'Escape changes nothing');
      assert.equal(await page.run(() => document.getElementById('hotkey-change').textContent), 'Change');

      await page.run(() => document.getElementById('hotkey-change').click());
      await chord('Control', 'Shift', 'k');
      await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'set_hotkey'), 'set_hotkey');
      assert.deepEqual(await calls('set_hotkey'), [{ enabled: true, accel: 'Ctrl+Shift+K' }]);
      assert.equal(await page.run(() => TvrGeneral.isRecording()), false);
      assert.deepEqual(await pageErrors(), []);
    });

    it('keeps the old shortcut and says why when the new one is refused', async () => {
      const refusal = "Could not set 'Ctrl+Alt+T'. It may already be in use by another app, or is not a valid combination. Your previous shortcut is unchanged. (details: grab failed)";
      await openSettings({ set_hotkey: { reject: { kind: 'validation', message: refusal } } });
      await openSection('general-section');
      await page.run(() => document.getElementById('hotkey-change').click());
      await chord('Control', 'Alt', 't');
      await page.waitFor(() => document.getElementById('error-msg').textContent !== '', 'the refusal');
      const got = await page.run(() => ({
        card: document.getElementById('error-msg').textContent,
        display: document.getElementById('hotkey-display').textContent,
      }));
      assert.deepEqual(got, { card: refusal, display: 'Ctrl + Shift + V' });
    });

    it('checks the device name on every key and shows the name in effect', async () => {
      await openSettings({ set_device_name: { value: 'workstation-7' } });
      await openSection('general-section');
      const got = await page.run(async () => {
        const input = document.getElementById('device-name-input');
        input.focus();
        input.value = 'Desk\tTop';
        input.dispatchEvent(new Event('input'));
        const bad = document.getElementById('device-name-input-error').textContent;
        input.value = '';
        input.dispatchEvent(new Event('input'));
        input.dispatchEvent(new Event('change'));
        await new Promise((r) => setTimeout(r, 50));
        return { bad, after: input.value, error: document.getElementById('device-name-input-error').textContent, sent: window.__backend.calls.filter((c) => c.cmd === 'set_device_name').map((c) => c.args) };
      });
      assert.deepEqual(got, { bad: 'Device names cannot contain control characters.', after: 'workstation-7', error: '', sent: [{ name: '' }] });
    });

    it('shows the overview by the status and pauses by the opposite of it', async () => {
      await openSettings({}, { paused: true, last_error: 'Disk full' });
      const got = await page.run(() => ({
        title: document.getElementById('overview-title').textContent,
        devices: document.getElementById('overview-devices').textContent,
        pause: document.getElementById('overview-pause').textContent,
        attention: document.getElementById('overview-card').classList.contains('attention'),
      }));
      await shot('settings-overview-paused');
      assert.deepEqual(got, { title: 'Syncing is paused', devices: '1 other device has access.', pause: 'Resume syncing', attention: true });
      await page.run(() => document.getElementById('overview-pause').click());
      await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'set_paused'), 'set_paused');
      assert.deepEqual(await calls('set_paused'), [{ paused: false }]);
    });

    // The text and the visible controls of one part of the page.
    const seen = (root) =>
      page.run((id) => {
        const el = document.getElementById(id);
        return {
          text: el.innerText.replace(/\s+/g, ' '),
          controls: Array.from(el.querySelectorAll('button, input, select'))
            .filter((c) => c.getClientRects().length > 0)
            .map((c) => c.id),
        };
      }, root);

    it('claims no update check and no latest version without an updater', async () => {
      const cases = [
        { name: 'no update known', status: { update_available: null } },
        { name: 'the running version offered', status: { update_available: '0.21.40', update_frequency: 'hourly', auto_update: true } },
      ];
      for (const c of cases) {
        await openSettings({}, c.status);
        await openSection('general-section');
        const got = await seen('general-section');
        assert.doesNotMatch(got.text, /latest|Check now|Check for updates|Checking for updates\.\.\.|Install updates/, c.name);
        assert.match(got.text, /Tolvarine is updated by your system's package manager, together with your other software\. This build has no update server, so it cannot check for updates itself\./, c.name);
        assert.deepEqual(got.controls.filter((id) => /update/.test(id)), [], c.name);
        assert.equal(await page.run(() => document.getElementById('update-banner').hidden), true, c.name);
      }
      await shot('settings-general', 'general-section');
      // The setup pane offers no check either.
      await page.open();
      const setup = await seen('setup-toolbar');
      assert.doesNotMatch(setup.text, /update/i);
      assert.deepEqual(setup.controls, ['setup-home', 'setup-quit']);
    });

    it('offers the update controls in a build with an update server', async () => {
      const status = { update_server: true, update_available: null, update_frequency: 'daily', auto_update: false };
      await openSettings({}, status);
      await openSection('general-section');
      const got = await seen('general-section');
      assert.match(got.text, /You are on the latest version \(v0\.21\.40\)\./);
      assert.doesNotMatch(got.text, /package manager/);
      assert.deepEqual(got.controls.filter((id) => /update/.test(id)), ['update-auto-check', 'update-auto-install', 'update-frequency', 'update-check-now']);
      await shot('settings-general-updates', 'general-section');
      await page.run(() => document.getElementById('update-check-now').click());
      await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'check_updates_now'), 'check_updates_now');
      // The setup pane offers its check too.
      await page.open();
      await page.run(async (st) => {
        window.__backend.status = { ...window.__backend.status, ...st };
        await TvrFrame.refresh();
      }, status);
      assert.deepEqual((await seen('setup-toolbar')).controls, ['setup-home', 'setup-updates', 'setup-quit']);
    });
  });

  it('answers each command missing from this build with a passing line and undoes the click', async () => {
    const cases = [
      {
        name: 'start at sign-in',
        cmd: 'set_autostart',
        section: 'general-section',
        act: () => document.getElementById('autostart-box').click(),
        after: () => ({ checked: document.getElementById('autostart-box').checked }),
        want: { checked: true },
      },
      {
        name: 'sync now',
        cmd: 'mesh_sync_now',
        section: 'devices-section',
        act: () => document.getElementById('sync-now').click(),
        after: () => ({ label: document.getElementById('sync-now').textContent, disabled: document.getElementById('sync-now').disabled }),
        want: { label: 'Sync now', disabled: false },
      },
    ];
    for (const c of cases) {
      await openSettings({ [c.cmd]: later(c.cmd) });
      await openSection(c.section);
      await page.run(c.act);
      await page.waitFor(() => document.getElementById('status-text').textContent !== '', `${c.name}: the line`);
      await page.waitFor((label) => document.getElementById('sync-now').textContent === label, `${c.name}: settled`, 5000, 'Sync now');
      const got = await page.run(() => ({
        toast: document.getElementById('status-text').textContent,
        report: !document.getElementById('status-report').hidden,
        card: !document.getElementById('error-card').hidden,
      }));
      // In the user's words, the command's name kept for "What happened".
      assert.deepEqual(got, { toast: 'This is not in this version of Tolvarine yet.', report: false, card: false }, c.name);
      assert.deepEqual(await page.run(c.after), c.want, c.name);
    }
    await openSettings({ sync_status: later('sync_status') });
    await openSection('devices-section');
    await openSection('activity-section');
    await page.waitFor(() => document.getElementById('activity-out').textContent !== '', 'the activity line');
    assert.equal(await page.run(() => document.getElementById('activity-out').textContent), 'Sync status unavailable. (sync_status is not available in this version yet.)');
  });

  describe('devices', () => {
    it('removes a device only after its confirmation and reports the outcome', async () => {
      await openSettings({
        remove_trusted_device_v3: { value: { rekeyed: true, remainingDevices: 1, recoveryCleared: true, clipsResealed: 3, clipsNotResealed: 2 } },
      });
      await openSection('devices-section');
      await shot('settings-devices', 'devices-section');
      await page.run(() => document.querySelector('#trusted-list button').click());
      const ask = await dialog();
      assert.equal(ask.title, 'Remove this device?');
      assert.equal(ask.ok, 'Remove device');
      assert.equal(ask.body[0], `Remove "${HOSTILE}"?`);
      await page.run(() => document.getElementById('confirm-cancel').click());
      assert.deepEqual(await calls('remove_trusted_device_v3'), [], 'cancel sends nothing');

      const readsBefore = (await calls('list_trusted_devices_v3')).length;
      await page.run(() => document.querySelector('#trusted-list button').click());
      await page.run(() => document.getElementById('confirm-ok').click());
      await page.waitFor(() => document.getElementById('confirm-title').textContent === 'Device removed', 'the outcome dialog');
      const told = await dialog();
      await shot('settings-device-removed');
      assert.deepEqual(await calls('remove_trusted_device_v3'), [{ devicePub: 'cHViMg==' }]);
      assert.deepEqual(told.body, [
        'Device removed. Your other devices will update automatically.',
        '3 stored clips were secured again, but 2 could not be reached. Reconnect the shared folder, then choose "Secure remaining clips" under Devices to retry.',
        'Set your recovery password again under Security and recovery. The old one no longer works.',
      ]);
      await page.run(() => document.getElementById('confirm-ok').click());
      await page.waitFor((n) => window.__backend.calls.filter((c) => c.cmd === 'list_trusted_devices_v3').length > n, 'the list read again', 5000, readsBefore);
    });

    it('lists a device known from the local network only, without a removal this computer cannot do', async () => {
      const rows = [...DEVICES, { devicePub: '', name: 'Tablet', fingerprint: '', isThisDevice: false, deviceIds: ['0000000c'] }];
      await openSettings({ list_trusted_devices_v3: { value: rows } });
      await openSection('devices-section');
      await page.waitFor(() => document.querySelectorAll('#trusted-list li').length === 3, 'the three rows');
      const got = await page.run(() =>
        Array.from(document.querySelectorAll('#trusted-list li')).map((li) => ({
          name: li.querySelector('.device-name').firstChild.textContent,
          note: li.querySelector('.status-line') ? li.querySelector('.status-line').textContent : '',
          remove: li.querySelector('button') !== null,
        })),
      );
      assert.deepEqual(got, [
        { name: 'Desk', note: '', remove: false },
        { name: HOSTILE, note: '', remove: true },
        { name: 'Tablet', note: 'Syncs over the local network; remove it on the device that added it', remove: false },
      ]);
      await shot('settings-devices-network-only', 'devices-section');
    });

    it('offers the re-seal a partial removal calls for, until nothing is left out', async () => {
      const partial = { rekeyed: true, remainingDevices: 1, recoveryCleared: false, clipsResealed: 3, clipsNotResealed: 2 };
      const blockShown = () => page.run(() => !document.getElementById('reseal-block').hidden);
      for (const c of [
        { name: 'all re-sealed', outcome: { ...partial, clipsResealed: 5, clipsNotResealed: 0 }, block: false },
        { name: 'some out of reach', outcome: partial, block: true },
      ]) {
        await openSettings({
          remove_trusted_device_v3: { value: c.outcome },
          reseal_remaining_clips: [{ value: { clipsResealed: 1, clipsNotResealed: 1 } }, { value: { clipsResealed: 1, clipsNotResealed: 0 } }],
        });
        await openSection('devices-section');
        assert.equal(await blockShown(), false, `${c.name}: hidden before any removal`);
        await page.run(() => document.querySelector('#trusted-list button').click());
        await page.run(() => document.getElementById('confirm-ok').click());
        await page.waitFor(() => document.getElementById('confirm-title').textContent === 'Device removed', `${c.name}: the outcome dialog`);
        await page.run(() => document.getElementById('confirm-ok').click());
        assert.equal(await blockShown(), c.block, c.name);
      }
      await shot('settings-reseal-offered', 'reseal-block');
      const press = async (want) => {
        await page.run(() => document.getElementById('reseal-now').click());
        await page.waitFor((w) => document.getElementById('reseal-out').textContent === w, want, 5000, want);
        return page.run(() => document.getElementById('reseal-now').disabled);
      };
      assert.equal(await press('1 stored clips were secured again, but 1 could not be reached. Reconnect the shared folder, then try again.'), false, 'still some left: it can run again');
      assert.equal(await press('1 stored clips were secured again. All stored clips are secured now.'), true, 'nothing left');
      assert.equal((await calls('reseal_remaining_clips')).length, 2);
      assert.deepEqual(await pageErrors(), []);
    });

    it('trusts a device awaiting approval only after its question, and says so when refused', async () => {
      await openSettings({
        get_peers: { value: [{ device_id: 'f00d', name: 'Laptop', online: false, trusted: false, last_seen_secs: 90 }, { device_id: 'aa11', name: 'Desk2', online: true, trusted: true }] },
        set_peer_trust: [{ reject: { kind: 'storage', message: 'Could not save the trust list.' } }, { value: null }],
      });
      await openSection('devices-section');
      const rows = await page.run(() => ({
        shown: !document.getElementById('approvals-block').hidden,
        rows: Array.from(document.querySelectorAll('#approvals-list li')).map((li) => li.textContent),
        title: document.querySelector('#approvals-list .device-name span').title,
      }));
      assert.deepEqual(rows, { shown: true, rows: ['Laptopoffline - last seen 1 minute agoApprove'], title: 'f00d' }, 'only the untrusted device waits');
      await shot('settings-approval', 'approvals-block');
      const approve = () => page.run(() => document.querySelector('#approvals-list button').click());

      await approve();
      assert.deepEqual(await dialog(), {
        shown: true,
        title: 'Trust this device?',
        body: [
          'Trust "Laptop" with your clipboard?',
          'Device ID: f00d',
          'Check that this ID is the one shown on that device. Approving lets it read every clip you copy and send clips to this computer.',
          'Anyone on this network can advertise any name.',
        ],
        ok: 'Trust this device',
      });
      await page.run(() => document.getElementById('confirm-cancel').click());
      await page.waitFor(() => document.getElementById('status-text').textContent !== '', 'the refusal line');
      assert.equal(await page.run(() => document.getElementById('status-text').textContent), 'Not approved. That device still has no access.');
      assert.deepEqual(await calls('set_peer_trust'), [], 'no answer sends nothing');

      for (const c of [{ name: 'a failed save', card: 'Could not save the trust list.' }, { name: 'a saved trust', card: null }]) {
        const polls = (await calls('get_status')).length;
        await approve();
        await page.run(() => document.getElementById('confirm-ok').click());
        if (c.card) {
          await page.waitFor(() => !document.getElementById('error-card').hidden, `${c.name}: the error panel`);
          assert.equal(await page.run(() => document.getElementById('error-msg').textContent), c.card, c.name);
        } else {
          await page.waitFor((n) => window.__backend.calls.filter((x) => x.cmd === 'get_status').length > n, `${c.name}: the status poll`, 5000, polls);
        }
      }
      assert.deepEqual(await calls('set_peer_trust'), [
        { deviceId: 'f00d', name: 'Laptop', trusted: true },
        { deviceId: 'f00d', name: 'Laptop', trusted: true },
      ]);
      assert.deepEqual(await pageErrors(), []);
    });

    it('shows how far behind each device is from its age in seconds, and holds Sync now for its run', async () => {
      await openSettings({
        sync_status: { value: [{ deviceId: 'a1', name: 'Laptop', lastSeenSecs: 120, catchingUp: 3 }, { deviceId: 'b2', name: '', lastSeenSecs: null, catchingUp: 0 }] },
        mesh_sync_now: [{ value: null }, { reject: { kind: 'network', message: 'No other device answered.' } }],
      });
      await openSection('devices-section');
      await openSection('activity-section');
      await page.waitFor(() => document.querySelectorAll('#activity-list li').length === 2, 'the activity rows');
      const rows = await page.run(() => ({
        out: document.getElementById('activity-out').textContent,
        rows: Array.from(document.querySelectorAll('#activity-list li')).map((li) => Array.from(li.children).map((c) => c.textContent)),
      }));
      assert.deepEqual(rows, {
        out: '',
        rows: [
          ['Laptop - 3 clips catching up', 'Last seen 2 minutes ago'],
          ['Another device - up to date', 'Last seen just now'],
        ],
      });
      await shot('settings-activity', 'activity-section');

      const during = await page.run(() => {
        window.__syncStarted = Date.now();
        const btn = document.getElementById('sync-now');
        btn.click();
        return { label: btn.textContent, disabled: btn.disabled };
      });
      assert.deepEqual(during, { label: 'Syncing...', disabled: true });
      const polls = (await calls('get_status')).length;
      await page.waitFor(() => document.getElementById('sync-now').textContent === 'Sync now', 'Sync now again');
      const after = await page.run(() => ({ held: Date.now() - window.__syncStarted >= 400, disabled: document.getElementById('sync-now').disabled }));
      assert.deepEqual(after, { held: true, disabled: false });
      await page.waitFor((n) => window.__backend.calls.filter((x) => x.cmd === 'get_status').length > n, 'the status poll', 5000, polls);

      await page.run(() => document.getElementById('sync-now').click());
      await page.waitFor(() => document.getElementById('status-text').textContent !== '', 'the failure');
      assert.equal(await page.run(() => document.getElementById('status-text').textContent), 'No other device answered.');
      await page.waitFor(() => !document.getElementById('sync-now').disabled, 'the button back');
      assert.equal((await calls('mesh_sync_now')).length, 2);
    });

    it('puts the codes first and looks for nothing nearby in a build without network pairing', async () => {
      await openSettings({ pair_new_device: { value: null } });
      await page.run(() => document.getElementById('overview-add').click());
      const got = await page.run(() => ({
        shown: document.getElementById('add-device').classList.contains('show'),
        hint: document.getElementById('add-device-hint').textContent,
        nearby: document.getElementById('nearby-part').getClientRects().length > 0,
        codesOpen: document.getElementById('manual-codes').open,
        codesSummary: document.getElementById('manual-codes-summary').textContent,
      }));
      assert.deepEqual(got, {
        shown: true,
        hint: 'On the new device, choose "Connect this computer" and the same shared folder or WebDAV server this computer uses. It then shows its device code and a confirmation code: enter both below. Adding a device over the local network is coming in a later version of Tolvarine.',
        nearby: false,
        codesOpen: true,
        codesSummary: "The new device's codes",
      });
      await shot('settings-add-device-codes');
      await page.run(() => {
        for (const [id, v] of [['manual-device-code', 'tvr1:PUB'], ['manual-confirm', '8842-1177'], ['manual-name', 'Laptop']]) document.getElementById(id).value = v;
        document.getElementById('manual-connect').click();
      });
      await page.waitFor(() => document.getElementById('manual-out').textContent !== '', 'the outcome');
      assert.equal(await page.run(() => document.getElementById('manual-out').textContent), 'Added "Laptop".');
      assert.deepEqual(await calls('pair_new_device'), [{ newPubB64: 'tvr1:PUB', shortCode: '8842-1177', name: 'Laptop' }]);
      await page.press('Escape');
      assert.equal(await page.run(() => document.getElementById('add-device').classList.contains('show')), false);
      const asked = await page.run(() => window.__backend.calls.filter((c) => /^lan_(approve|pair_code)_/.test(c.cmd)).map((c) => c.cmd));
      assert.deepEqual(asked, [], 'nothing asked of network pairing this build does not have');
    });

    it("shows this computer's address for the new device to type, and none where it has none", async () => {
      for (const c of [
        { name: 'listening', answer: { value: { hosts: ['192.168.1.5', '10.0.0.2'], port: 41952 } }, line: "This computer's addresses are 192.168.1.5:41952, 10.0.0.2:41952. If the new device does not list this computer, type one of them there." },
        { name: 'mesh not running', answer: { value: { hosts: ['192.168.1.5'], port: 0 } }, line: '' },
        { name: 'not in this build', answer: later('lan_own_address'), line: '' },
      ]) {
        await openSettings({ lan_own_address: c.answer }, undefined, NETWORK);
        await page.run(() => document.getElementById('overview-add').click());
        await page.waitFor(() => window.__backend.calls.some((x) => x.cmd === 'lan_own_address'), c.name);
        // The answer lands before the first browse poll does.
        await page.waitFor(() => window.__backend.calls.some((x) => x.cmd === 'lan_approve_browse_poll_cmd'), c.name);
        const got = await page.run(() => {
          const line = document.getElementById('add-device-address');
          return { shown: !line.hidden, text: line.textContent };
        });
        assert.deepEqual(got, { shown: c.line !== '', text: c.line }, c.name);
        if (c.name === 'listening') await shot('settings-add-device-address', 'add-device');
        await page.press('Escape');
      }
      assert.deepEqual(await pageErrors(), []);
    });

    it('says in plain words that nothing nearby can be listed without network discovery, with the address to type', async () => {
      const daemon = 'mDNS is not available: Daemon not running';
      await openSettings({
        lan_approve_browse_start_cmd: { reject: { kind: 'internal', message: daemon, detail: daemon, retryable: false, context: 'lan_pair_browse' } },
        lan_own_address: { value: { hosts: ['192.168.1.5'], port: 41952 } },
      }, undefined, NETWORK);
      await page.run(() => document.getElementById('overview-add').click());
      await page.waitFor(() => document.getElementById('pair-out').textContent !== '' && !document.getElementById('add-device-address').hidden, 'the overlay lines');
      const got = await page.run(() => ({
        line: document.getElementById('pair-out').textContent,
        address: document.getElementById('add-device-address').textContent,
        looking: !document.getElementById('nearby-status').hidden,
        raw: document.getElementById('add-device').innerText.includes('mDNS'),
      }));
      assert.deepEqual(got, {
        line: "Tolvarine cannot look for nearby devices on this computer. On the new device, type this computer's address instead.",
        address: "This computer's address is 192.168.1.5:41952. If the new device does not list this computer, type it there.",
        looking: false,
        raw: false,
      });
      await shot('settings-add-device-no-discovery', 'add-device');
      await page.press('Escape');
    });

    it('shows the not-available state in the overlay and retires nothing on close', async () => {
      await openSettings({ lan_approve_browse_start_cmd: later('lan_approve_browse_start_cmd') }, undefined, NETWORK);
      await page.run(() => document.getElementById('overview-add').click());
      await page.waitFor(() => document.getElementById('pair-out').textContent !== '', 'the overlay line');
      const got = await page.run(() => ({
        shown: document.getElementById('add-device').classList.contains('show'),
        line: document.getElementById('pair-out').textContent,
        looking: document.getElementById('nearby-status').hidden,
        polls: window.__backend.calls.filter((c) => c.cmd === 'lan_approve_browse_poll_cmd').length,
      }));
      assert.deepEqual(got, { shown: true, line: 'lan_approve_browse_start_cmd is not available in this version yet.', looking: true, polls: 0 });
      await page.press('Escape');
      assert.equal(await page.run(() => document.getElementById('add-device').classList.contains('show')), false);
      assert.equal((await calls('lan_approve_browse_stop_cmd')).length, 1);
    });

    it('keeps the nearby list and its focus while the same devices come back, and hints after six empty seconds', async () => {
      const rows = [
        { name: 'Laptop', hosts: ['127.0.0.1'], port: 4100, source: 'mdns' },
        { name: 'Phone', hosts: ['127.0.0.2'], port: 4101, source: 'mdns' },
      ];
      await openSettings({ lan_approve_browse_poll_cmd: { value: rows } }, undefined, NETWORK);
      const got = await page.run(async () => {
        const base = Date.now();
        let offset = 0;
        Date.now = () => base + offset;
        const settle = () => new Promise((r) => setTimeout(r, 30));
        document.getElementById('overview-add').click();
        await settle();
        const second = document.querySelectorAll('#nearby-list button')[1];
        second.focus();
        for (let i = 0; i < 3; i++) {
          window.__backend.tick(1000);
          await settle();
        }
        const kept = document.querySelectorAll('#nearby-list button')[1] === second && document.activeElement === second;
        window.__backend.answers.lan_approve_browse_poll_cmd = { value: [] };
        offset = 5000;
        window.__backend.tick(1000);
        await settle();
        const at5 = !document.getElementById('nearby-hint').hidden;
        offset = 6100;
        window.__backend.tick(1000);
        await settle();
        return { kept, at5, at6: !document.getElementById('nearby-hint').hidden, looking: !document.getElementById('nearby-status').hidden };
      });
      assert.deepEqual(got, { kept: true, at5: false, at6: true, looking: true });
    });

    it('pairs a device that asked to join without dialling it', async () => {
      await openSettings({
        lan_approve_browse_poll_cmd: { value: [{ name: 'Phone', hosts: ['127.0.0.3'], port: 4200, source: 'asked', requestId: 11 }] },
        lan_approve_accept_cmd: { value: { id: 'c9', code: '1111 2222', fingerprint: '' } },
        lan_approve_accept_poll_cmd: [{ value: null }, { value: { ok: true, name: 'Phone of Ana' } }],
      }, undefined, NETWORK);
      await page.run(async () => {
        document.getElementById('overview-add').click();
        await new Promise((r) => setTimeout(r, 50));
        document.querySelector('#nearby-list button').click();
      });
      await page.waitFor(() => !document.getElementById('paired-banner').hidden, 'the paired banner', 8000);
      const got = await page.run(() => ({
        banner: document.getElementById('paired-banner').textContent,
        open: document.getElementById('add-device').classList.contains('show'),
        accepted: window.__backend.calls.filter((c) => c.cmd === 'lan_approve_accept_cmd').map((c) => c.args),
        dialled: window.__backend.calls.filter((c) => c.cmd === 'lan_approve_deliver_cmd').length,
      }));
      assert.deepEqual(got, { banner: 'Added Phone of Ana. It will sync with this computer automatically.', open: false, accepted: [{ requestId: 11 }], dialled: 0 });
    });

    it('does not offer a device the vault already lists, this one or one just joined', async () => {
      const rows = [
        { name: 'Desk', hosts: ['127.0.0.1'], port: 4100, source: 'via', via: 'Phone', fingerprint: 'AB12CD34' },
        { name: 'Phone', hosts: ['127.0.0.2'], port: 4101, source: 'mdns', fingerprint: 'ef567890' },
        { name: 'Tablet', hosts: ['127.0.0.3'], port: 4102, source: 'mdns', fingerprint: '1111 2222' },
        { name: 'Old phone', hosts: ['127.0.0.4'], port: 4103, source: 'mdns' },
      ];
      await openSettings({ lan_approve_browse_poll_cmd: { value: rows } }, undefined, NETWORK);
      await page.run(() => document.getElementById('overview-add').click());
      await page.waitFor(() => document.querySelectorAll('#nearby-list button').length > 0, 'the nearby list');
      const names = await page.run(() => Array.from(document.querySelectorAll('#nearby-list .device-name')).map((n) => n.textContent));
      assert.deepEqual(names, ['Tablet', 'Old phone']);
      await page.press('Escape');
    });

    it('shows a code asked for from the notice without a "looking" line above it', async () => {
      await openSettings({
        lan_approve_browse_poll_cmd: { value: [] },
        lan_approve_accept_cmd: { value: { id: 'c9', code: '1111 2222', fingerprint: '' } },
        lan_approve_accept_poll_cmd: { value: null },
      }, undefined, NETWORK);
      await page.run(() => Tvr.publish('acceptPairRequest', 11));
      await page.waitFor(() => document.getElementById('pair-code-value').textContent === '1111 2222', 'the code');
      await page.run(() => window.__backend.tick(1000));
      const got = await page.run(() => ({
        open: document.getElementById('add-device').classList.contains('show'),
        looking: !document.getElementById('nearby-status').hidden,
        hint: !document.getElementById('nearby-hint').hidden,
      }));
      assert.deepEqual(got, { open: true, looking: false, hint: false });
      await page.press('Escape');
    });

    it('pairs by a code: a mistyped code keeps it, a close retires it', async () => {
      await openSettings({
        lan_approve_browse_poll_cmd: { value: [{ name: 'Laptop', hosts: ['127.0.0.1'], port: 4100, pv: 3, source: 'mdns' }] },
        lan_pair_code_create_cmd: { value: { id: 'c1', code: '4821 0937', fingerprint: 'ffee' } },
        lan_pair_code_status_cmd: { value: { secondsLeft: 95, attemptsLeft: 4 } },
        lan_approve_deliver_cmd: [{ reject: 'pairing_retry: That code was typed wrong.' }, { value: null, delayMs: 60000 }],
      }, undefined, NETWORK);
      await page.run(async () => {
        document.getElementById('overview-add').click();
        await new Promise((r) => setTimeout(r, 50));
        document.querySelector('#nearby-list button').click();
      });
      await page.waitFor(() => document.getElementById('pair-code-expiry').textContent !== '' && document.getElementById('pair-out').textContent !== '', 'the code and the retry line');
      const got = await page.run(() => ({
        prompt: document.getElementById('pair-code-prompt').textContent,
        code: document.getElementById('pair-code-value').textContent,
        expiry: document.getElementById('pair-code-expiry').textContent,
        line: document.getElementById('pair-out').textContent,
        delivers: window.__backend.calls.filter((c) => c.cmd === 'lan_approve_deliver_cmd').map((c) => c.args),
      }));
      await shot('settings-pair-code');
      assert.deepEqual(got, {
        prompt: 'Type this code on Laptop:',
        code: '4821 0937',
        expiry: 'Expires in 1m 35s -- 4 tries left.',
        line: 'That code was typed wrong. Still waiting -- they can try again.',
        delivers: [
          { codeId: 'c1', hosts: ['127.0.0.1'], port: 4100, pv: 3, name: 'Laptop' },
          { codeId: 'c1', hosts: ['127.0.0.1'], port: 4100, pv: 3, name: 'Laptop' },
        ],
      });
      await page.press('Escape');
      assert.deepEqual(await calls('lan_pair_code_cancel_cmd'), [{ id: 'c1' }]);
      assert.deepEqual(await pageErrors(), []);
    });
  });

  describe('advanced', () => {
    it('connects to a typed address only when there is one, and empties the field once it is taken', async () => {
      await openSettings({
        add_manual_peer: [{ value: null }, { reject: { kind: 'internal', message: 'Not an address: 192.168.1' } }],
      });
      await openSection('advanced-section');
      const row = await page.run(() => {
        const input = document.getElementById('manual-peer-address');
        return {
          label: document.querySelector('label[for="manual-peer-address"]').textContent,
          labelShown: document.querySelector('label[for="manual-peer-address"]').getClientRects().length > 0,
          placeholder: input.placeholder,
          hint: document.getElementById('manual-peer-hint').textContent,
          described: input.getAttribute('aria-describedby'),
        };
      });
      assert.deepEqual(row, {
        label: 'Address of the other device',
        labelShown: true,
        placeholder: 'IP address, for example 192.168.1.50:41952',
        hint: 'Usually Tolvarine finds nearby devices automatically. Enter an address only when troubleshooting discovery.',
        described: 'manual-peer-hint manual-peer-out',
      });
      const connect = (text) =>
        page.run((t) => {
          document.getElementById('manual-peer-address').value = t;
          document.getElementById('manual-peer-connect').click();
        }, text);
      const state = () =>
        page.run(() => ({
          value: document.getElementById('manual-peer-address').value,
          line: document.getElementById('manual-peer-out').textContent,
          focused: document.activeElement === document.getElementById('manual-peer-address'),
        }));

      for (const empty of ['', '   ']) {
        await page.run(() => document.getElementById('manual-peer-connect').focus());
        await connect(empty);
        assert.deepEqual(await state(), { value: empty, line: 'Enter the address of the other device.', focused: true }, JSON.stringify(empty));
      }
      await shot('settings-manual-peer-empty', 'advanced-section');
      assert.deepEqual(await calls('add_manual_peer'), [], 'nothing sent for an empty field');

      const polls = (await calls('get_status')).length;
      await connect('  192.168.1.50:41952 ');
      await page.waitFor(() => document.getElementById('manual-peer-address').value === '', 'the field emptied');
      assert.deepEqual(await calls('add_manual_peer'), [{ address: '192.168.1.50:41952' }]);
      assert.equal((await state()).line, '', 'the danger line goes with a real address');
      await page.waitFor((n) => window.__backend.calls.filter((x) => x.cmd === 'get_status').length > n, 'the status poll', 5000, polls);

      // Enter in the field connects as the button does; a refusal leaves the text to correct.
      await page.run(() => {
        const input = document.getElementById('manual-peer-address');
        input.value = '192.168.1';
        input.focus();
      });
      await page.press('Enter');
      await page.waitFor(() => document.getElementById('status-text').textContent !== '', 'the refusal');
      const refused = await page.run(() => ({
        toast: document.getElementById('status-text').textContent,
        value: document.getElementById('manual-peer-address').value,
        enabled: !document.getElementById('manual-peer-connect').disabled,
      }));
      assert.deepEqual(refused, { toast: 'Not an address: 192.168.1', value: '192.168.1', enabled: true });
      assert.deepEqual((await calls('add_manual_peer')).at(-1), { address: '192.168.1' });
      assert.deepEqual(await pageErrors(), []);
    });
  });

  describe('security and reset', () => {
    it('gates the recovery password on its length and empties it once saved', async () => {
      await openSettings({ password_check: { value: 'Add a symbol.' }, set_vault_recovery_passphrase: { value: null } });
      await openSection('security-section');
      const typed = (v) =>
        page.run((text) => {
          const input = document.getElementById('recovery-input');
          input.value = text;
          input.dispatchEvent(new Event('input'));
          return document.getElementById('recovery-save').disabled;
        }, v);
      assert.equal(await typed('1234567'), true, 'seven characters');
      assert.equal(await typed('12345678'), false, 'eight, however weak');
      await page.run(() => document.getElementById('recovery-save').click());
      await page.waitFor(() => document.getElementById('recovery-out').textContent === 'Recovery password saved.', 'saved');
      const got = await page.run(() => ({ value: document.getElementById('recovery-input').value, disabled: document.getElementById('recovery-save').disabled }));
      assert.deepEqual(got, { value: '', disabled: true });
      assert.deepEqual(await calls('set_vault_recovery_passphrase'), [{ passphrase: '12345678' }]);
    });

    it('hides the older setup password when the window loses focus', async () => {
      await openSettings({ legacy_sync_passphrase_available: { value: true }, reveal_passphrase: { value: { passphrase: 'old-pass-123', guidance: null } } });
      await openSection('security-section');
      await page.waitFor(() => !document.getElementById('legacy-block').hidden, 'the older password block');
      await page.run(() => document.getElementById('legacy-show').click());
      await page.waitFor(() => document.getElementById('legacy-value').textContent === 'old-pass-123', 'the value');
      await shot('settings-security', 'security-section');
      const got = await page.run(() => {
        window.dispatchEvent(new Event('blur'));
        return { value: document.getElementById('legacy-value').textContent, hide: document.getElementById('legacy-hide').hidden };
      });
      assert.deepEqual(got, { value: '', hide: true });
    });

    it('resets only through the native confirmation and then shows setup', async () => {
      await openSettings({ reset_this_device: { reject: { kind: 'validation', message: 'Reset cancelled.' } } });
      const notes = await page.run(() => [document.getElementById('reset-note-storage').textContent, document.getElementById('reset-note-mesh').hidden]);
      assert.deepEqual(notes, ['Tolvarine settings, keys, databases, and clips in its private LAN folder are erased.', false]);
      await page.run(() => document.getElementById('reset-button').click());
      await page.waitFor(() => document.getElementById('reset-out').textContent !== '', 'the refusal');
      const refused = await page.run(() => ({
        out: document.getElementById('reset-out').textContent,
        enabled: !document.getElementById('reset-button').disabled,
        dialog: document.getElementById('confirm-overlay').classList.contains('show'),
        running: !document.getElementById('running-pane').hidden,
      }));
      assert.deepEqual(refused, { out: 'Reset cancelled.', enabled: true, dialog: false, running: true });

      await page.run(() => {
        window.__backend.answers.reset_this_device = { value: { sync_root: null, left_vault: true, was_connected_to_mesh: true, managed_local_clips_deleted: true, local_wipe_complete: false } };
        document.getElementById('reset-button').click();
      });
      await page.waitFor(() => document.getElementById('confirm-title').textContent === 'Reset complete', 'the report');
      const told = await dialog();
      assert.deepEqual(told.body, [
        'Tolvarine has been reset on this computer.',
        "Clips in Tolvarine's private LAN folder on this computer were erased.",
        'This computer was disconnected from your other Tolvarine devices.',
        'Some local Tolvarine files could not be erased. Close the app, open it again, and retry the reset before setting this device up.',
      ]);
      await page.run(() => {
        window.__backend.status = { running: false, app_version: '0.21.40' };
        document.getElementById('confirm-ok').click();
      });
      await page.waitFor(() => !document.getElementById('setup-pane').hidden && !document.getElementById('setup-choice').hidden, 'the first setup screen');
    });
  });

  it('opens every About link through its command, never in the window', async () => {
    await openSettings({});
    await page.run(() => Tvr.selectTab('about'));
    await shot('about');
    const before = await page.run(() => location.href);
    await page.run(() => {
      for (const a of document.querySelectorAll('#tab-about a')) a.click();
    });
    const sent = await page.run(() =>
      window.__backend.calls.filter((c) => /^open_/.test(c.cmd)).map((c) => [c.cmd, c.args && c.args.target ? c.args.target : null]),
    );
    assert.deepEqual(sent, [
      ['open_link', 'website'],
      ['open_project_page', null],
      ['open_link', 'support'],
      ['open_third_party_licenses', null],
    ]);
    assert.equal(await page.run(() => location.href), before);
  });

  it('looks right with every section open', async () => {
    await openSettings({ legacy_sync_passphrase_available: { value: false } });
    await page.run(() => {
      for (const d of document.querySelectorAll('#tab-settings details')) d.open = true;
    });
    await shot('settings-all');
    assert.deepEqual(await pageErrors(), []);
  });
});
