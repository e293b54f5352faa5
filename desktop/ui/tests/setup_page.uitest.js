// The setup pane in a real WebKitGTK page, the native side played by the stand-in bridge: the
// first-run path to the tabs, the guards, the folder and WebDAV forms, the re-open screen, the
// network sweep, and the pairing screen's routes, code entry and clean-up. Each screen is
// photographed into the test output folder.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Page, missingTools } from './webkit_page.js';

const missing = missingTools();
const OUT = process.env.TVR_TEST_OUTPUT_DIR || path.resolve(import.meta.dirname, '../../../build/dev/desktop/test-output');
// The router's answer for a command this build lacks.
const NA = (cmd) => {
  const message = `${cmd} is not available in this version yet.`;
  return { reject: { kind: 'internal', message, detail: message, retryable: false, context: cmd } };
};
const FIRST_RUN = { running: false, app_version: '0.21.40', sync_root: null, vault_exists: false, key_stored: false };
const RUNNING = { running: true, app_version: '0.21.40', sync_root: '/home/u/.local/share/tolvarine/lan', sync_mode: 'lan_only', sync_ok: true, last_sync_ms: 1, peers_connected: 0 };
// What this build's router answers for the network pairing commands.
const LAN_MISSING = Object.fromEntries(
  [
    'setup_waiting_start',
    'setup_waiting_stop',
    'setup_waiting_present',
    'lan_setup_present',
    'probe_lan_vault',
    'lan_join_start_cmd',
    'lan_join_found_cmd',
    'lan_join_address_cmd',
    'lan_join_reject_cmd',
  ].map((c) => [c, NA(c)]),
);

if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

describe('setup pane in WebKit', { skip: Boolean(missing) }, () => {
  let page;
  before(async () => {
    fs.mkdirSync(OUT, { recursive: true });
    page = await Page.start();
    // The size the application opens its window at.
    await page.setSize(460, 760);
  });
  after(async () => {
    if (page) await page.stop();
  });

  // A fresh window whose back end answers as scripted; the first routing happens after.
  async function fresh(answers, status) {
    await page.open();
    await page.run(
      (a, s) => {
        Object.assign(window.__backend.answers, a);
        window.__backend.status = s;
        // The load already routed and swept with the default answers: start over on these.
        TvrSetup.stopSweep();
        window.__backend.calls.length = 0;
        TvrSetup.showSetupWizard();
      },
      answers || {},
      status || FIRST_RUN,
    );
    await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'get_status'), 'the first routing');
    await settle();
  }
  beforeEach(() => fresh(LAN_MISSING));

  const settle = () => page.run(() => new Promise((r) => setTimeout(r, 30)));
  const click = async (id) => {
    await page.run((i) => document.getElementById(i).click(), id);
    await settle();
  };
  const screen = () =>
    page.run(() => {
      const shown = Array.from(document.querySelectorAll('#setup-pane .setup-screen')).filter((s) => !s.hidden).map((s) => s.id);
      return shown.length === 1 ? shown[0] : shown.join(',');
    });
  const text = (id) => page.run((i) => document.getElementById(i).textContent.replace(/\s+/g, ' ').trim(), id);
  const visible = (id) => page.run((i) => document.getElementById(i).getClientRects().length > 0, id);
  const calls = (cmd) => page.run((c) => window.__backend.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const answer = (cmd, a) => page.run((c, v) => (window.__backend.answers[c] = v), cmd, a);
  const setStatus = (s) => page.run((v) => (window.__backend.status = v), s);
  // The screens as a build with network pairing has them, and as one without it.
  const network = () =>
    page.run(() => {
      TvrCore.features.lanPairing = true;
    });
  const noNetwork = () =>
    page.run(() => {
      TvrCore.features.lanPairing = false;
    });
  const tick = async (ms) => {
    await page.run((m) => window.__backend.tick(m), ms);
    await settle();
  };
  const errors = () => page.run(() => window.__backend.pageErrors);
  const shot = (name) => page.screenshot(path.join(OUT, `setup-${name}.png`));

  // Real typing through the browser's input path.
  async function type(id, keys) {
    const el = await page.request('POST', `/session/${page.session}/element`, { using: 'css selector', value: `#${id}` });
    const ref = Object.values(el)[0];
    await page.request('POST', `/session/${page.session}/element/${ref}/value`, { text: keys });
    await settle();
  }
  const fill = (id, value) =>
    page.run(
      (i, v) => {
        const el = document.getElementById(i);
        el.value = v;
        el.dispatchEvent(new Event('input'));
      },
      id,
      value,
    );

  describe('a first device', () => {
    it('shows the local network as coming in a later version and recommends the cloud folder', async () => {
      await noNetwork();
      await click('choice-first');
      assert.equal(await screen(), 'setup-folder-flow');
      const got = await page.run(() => {
        const lan = document.getElementById('method-lan');
        const cloud = document.getElementById('method-cloud');
        return {
          lanShown: lan.getClientRects().length > 0,
          lanSelectable: !lan.disabled,
          lanTitle: lan.querySelector('.action-title').textContent,
          lanDesc: document.getElementById('method-lan-desc').textContent,
          cloudTitle: cloud.querySelector('.action-title').textContent,
          cloudFirst: cloud.nextElementSibling === lan,
          lanStorageRow: document.getElementById('lan-storage-row').getClientRects().length > 0,
          webdavHint: document.getElementById('webdav-hint').textContent,
        };
      });
      assert.deepEqual(got, {
        lanShown: true,
        lanSelectable: false,
        lanTitle: 'Local network (LAN) Coming in a later version',
        lanDesc:
          'Devices will sync directly on the same Wi-Fi or wired network. This version of Tolvarine cannot add devices to a local-network setup yet: choose Cloud storage now, then switch to the local network in Settings once your devices are connected.',
        cloudTitle: 'Cloud storage Recommended',
        cloudFirst: true,
        lanStorageRow: false,
        webdavHint: 'For self-hosted servers. Most people should use a shared folder above.',
      });
      await shot('2-method-no-network');
      await click('method-lan');
      assert.deepEqual(await calls('set_sync_mode'), [], 'the local network cannot be chosen');
      assert.equal(await screen(), 'setup-folder-flow');
      await click('method-cloud');
      assert.equal(await visible('shared-panel'), true);
    });

    it('goes from Start new over the local network to the recovery offer, the done screen and the tabs', async () => {
      await network();
      assert.equal(await screen(), 'setup-choice');
      await shot('1-choice');
      await answer('default_lan_storage_path', { value: '/home/u/.local/share/tolvarine/lan', delayMs: 50 });
      await click('choice-first');
      assert.equal(await screen(), 'setup-folder-flow');
      await page.waitFor(() => document.getElementById('lan-storage-path').textContent.startsWith('/home'), 'the storage path');
      await shot('2-method');

      // The back end runs as soon as the vault exists; the offer is held up anyway.
      await page.run((st) => {
        const b = window.__backend;
        b.answers.set_sync_mode = { value: null };
        b.answers.vault_exists = { value: false };
        b.answers.incompatible_vault_exists = { value: false };
        b.answers.create_new_vault_v3 = { value: null };
        b.status = { ...st, running: false };
        b.answers.get_status = [{ value: { ...st, running: false } }, { value: st }];
      }, RUNNING);
      await click('method-lan');
      await page.waitFor(() => TvrSetup.currentScreen() === 'setup-recovery', 'the recovery offer');
      assert.deepEqual(await calls('set_sync_mode'), [{ mode: 'lan_only' }]);
      assert.deepEqual(await calls('vault_exists'), [{ path: RUNNING.sync_root }]);
      assert.equal((await calls('create_new_vault_v3')).length, 1);
      await page.run(() => TvrFrame.refresh());
      assert.equal(await visible('setup-pane'), true, 'the recovery offer holds the setup pane over a running back end');
      assert.equal(await page.run(() => document.activeElement.id), 'rec-offer-pass');
      await shot('3-recovery');

      await click('rec-offer-skip');
      assert.equal(await screen(), 'wiz-done');
      assert.equal(await text('done-sentence'), 'Tolvarine is ready on this device. Add another device whenever you are ready.');
      assert.equal(await visible('setup-pane'), true);
      await shot('4-done');
      await click('done-ok');
      await page.waitFor(() => !document.getElementById('running-pane').hidden, 'the running pane');
      assert.equal(await page.run(() => document.activeElement.id), 'tabbtn-clip');
      assert.deepEqual(await calls('set_vault_recovery_passphrase'), [], 'skipping sets nothing');
      assert.deepEqual(await errors(), []);
    });

    it('takes a recovery password only once it is long enough, and shows a refusal on its own line', async () => {
      await network();
      await page.run(() => {
        window.__backend.answers.create_new_vault_v3 = { value: null };
        window.__backend.answers.set_vault_recovery_passphrase = [{ reject: { kind: 'storage', message: 'Could not save the <vault>.' } }, { value: null }];
      });
      await click('choice-first');
      await click('method-lan');
      await page.waitFor(() => TvrSetup.currentScreen() === 'setup-recovery', 'the recovery offer');
      await type('rec-offer-pass', 'short');
      assert.equal(await page.run(() => document.getElementById('rec-offer-set').disabled), true);
      await type('rec-offer-pass', '-enough');
      const ready = await page.run(() => ({
        disabled: document.getElementById('rec-offer-set').disabled,
        ticked: document.getElementById('rec-offer-len').classList.contains('met'),
      }));
      assert.deepEqual(ready, { disabled: false, ticked: true });
      await click('rec-offer-set');
      await page.waitFor(() => document.getElementById('rec-offer-out').textContent !== '', 'the refusal');
      assert.equal(await text('rec-offer-out'), 'Could not save the <vault>.');
      assert.equal(await screen(), 'setup-recovery');
      assert.equal(await page.run(() => document.getElementById('rec-offer-set').disabled), false, 'enabled again for another try');
      await click('rec-offer-set');
      await page.waitFor(() => TvrSetup.currentScreen() === 'wiz-done', 'the done screen');
      assert.deepEqual(await calls('set_vault_recovery_passphrase'), [{ passphrase: 'short-enough' }, { passphrase: 'short-enough' }]);
      assert.equal(await page.run(() => document.getElementById('rec-offer-pass').value), '');
    });

    it('guards creating where a setup is already reachable or an older one is in the way', async () => {
      const cases = [
        {
          name: 'a setup in the chosen folder can only be replaced',
          answers: { vault_exists: { value: true } },
          screen: 'create-guard',
          text: 'Tolvarine is already set up here. Add this device instead?',
          press: 'guard-fresh',
          cmd: 'replace_vault_v3',
        },
        {
          name: 'a setup elsewhere on the network leaves the folder free',
          answers: { vault_exists: { value: false }, probe_lan_vault: { value: { deviceName: '<i>Desk</i>', displayHint: 'd' } } },
          screen: 'create-guard',
          text: 'Tolvarine is already set up here (<i>Desk</i>). Add this device instead?',
          press: 'guard-fresh',
          cmd: 'create_new_vault_v3',
        },
        {
          name: 'an older unreadable setup',
          answers: { vault_exists: { value: false }, incompatible_vault_exists: { value: true } },
          screen: 'create-guard-replace',
          text: 'An older Tolvarine setup is in this folder and can no longer be read. Replace it with a new one?',
          press: 'replace-go',
          cmd: 'replace_vault_v3',
        },
      ];
      for (const c of cases) {
        await fresh({ ...LAN_MISSING, ...c.answers, create_new_vault_v3: { value: null }, replace_vault_v3: { value: null } }, { ...FIRST_RUN, sync_root: '/srv/Tolvarine' });
        await network();
        await click('choice-first');
        await click('method-lan');
        await page.waitFor((s) => TvrSetup.currentScreen() === s, c.name, 5000, c.screen);
        assert.equal(await text(c.screen === 'create-guard' ? 'guard-text' : 'replace-text'), c.text, c.name);
        assert.deepEqual([...(await calls('create_new_vault_v3')), ...(await calls('replace_vault_v3'))], [], `${c.name}: nothing created yet`);
        await shot(`guard-${c.screen}`);
        await click(c.screen === 'create-guard' ? 'guard-cancel' : 'replace-cancel');
        assert.equal(await screen(), 'setup-folder-flow', `${c.name}: Cancel returns to the folder screen`);
        await page.run((s) => document.getElementById(s).hidden, c.screen);
        await click('method-lan');
        await page.waitFor((s) => TvrSetup.currentScreen() === s, c.name, 5000, c.screen);
        await click(c.press);
        await page.waitFor(() => TvrSetup.currentScreen() === 'setup-recovery', `${c.name}: the recovery offer`);
        assert.equal((await calls(c.cmd)).length, 1, c.name);
      }
    });

    it('offers to join instead, on the route the storage choice implies', async () => {
      await fresh({ ...LAN_MISSING, vault_exists: { value: true } }, { ...FIRST_RUN, sync_root: '/srv/T' });
      await network();
      await click('choice-first');
      await click('method-lan');
      await page.waitFor(() => TvrSetup.currentScreen() === 'create-guard', 'the guard');
      await click('guard-join');
      assert.equal(await screen(), 'setup-pair-wait');
      assert.equal(await visible('join-qr-block'), false, 'the local network route has no QR block');
    });
  });

  describe('the folder screen', () => {
    it('lists cloud folders, says when there are none, and refuses to go on without a folder', async () => {
      await answer('detect_cloud_folders', { value: [{ name: 'Dropbox <b>', path: '/home/u/Dropbox' }] });
      await click('choice-first');
      await click('method-cloud');
      const panel = await page.run(() => ({
        heading: document.getElementById('folder-heading').textContent,
        main: document.getElementById('folder-main').textContent,
        line: document.getElementById('folder-line').textContent,
        next: document.getElementById('folder-next').textContent,
        shortcuts: Array.from(document.querySelectorAll('#cloud-shortcuts button')).map((b) => b.textContent),
        markup: document.querySelectorAll('#cloud-shortcuts b').length,
      }));
      assert.deepEqual(panel, {
        heading: 'Choose cloud storage',
        main: 'Create',
        line: 'not set',
        next: 'Choose a folder above first.',
        shortcuts: ['Dropbox <b>'],
        markup: 0,
      });
      await shot('cloud-panel');

      await click('folder-main');
      const card = await page.run(() => ({ shown: !document.getElementById('error-card').hidden, msg: document.getElementById('error-msg').textContent }));
      assert.deepEqual(card, { shown: true, msg: 'Choose a synced folder first.' });
      assert.deepEqual(await calls('set_sync_mode'), []);

      await setStatus({ ...FIRST_RUN, sync_root: '/home/u/Dropbox' });
      await page.run(() => document.querySelector('#cloud-shortcuts button').click());
      await page.waitFor(() => document.getElementById('folder-line').textContent === '/home/u/Dropbox', 'the folder line');
      assert.deepEqual(await calls('set_sync_folder'), [{ path: '/home/u/Dropbox' }]);
      assert.equal(await page.run(() => document.getElementById('error-card').hidden), true, 'the action cleared the card');
      assert.equal(await text('folder-next'), 'Tolvarine will use: /home/u/Dropbox');

      await click('folder-back');
      assert.equal(await visible('method-list'), true, 'Back on the panel returns to the method choice');
      await answer('detect_cloud_folders', { value: [] });
      await click('folder-back');
      assert.equal(await screen(), 'setup-choice');
      await click('choice-first');
      await click('method-cloud');
      await page.waitFor(() => !document.getElementById('cloud-shortcuts-empty').hidden, 'the empty sentence');
      assert.equal(await text('cloud-shortcuts-empty'), 'No cloud folders detected on this computer.');
    });

    it('creates in a folder that holds no setup yet even though sync could not start there', async () => {
      const notReady = { reject: { kind: 'internal', message: 'Your shared Tolvarine folder is not ready.' } };
      const cases = [
        { name: 'the method was saved before the restart failed', saved: 'folder', created: 1, card: null },
        { name: 'the switch itself failed', saved: 'lan_only', created: 0, card: 'Your shared Tolvarine folder is not ready.' },
      ];
      for (const c of cases) {
        await fresh({ ...LAN_MISSING, set_sync_mode: notReady, vault_exists: { value: false }, create_new_vault_v3: { value: null } }, {
          ...FIRST_RUN,
          sync_root: '/home/u/Dropbox/Tolvarine',
          sync_mode: c.saved,
        });
        await click('choice-first');
        await click('method-cloud');
        await click('folder-main');
        await page.waitFor(() => window.__backend.calls.some((x) => x.cmd === 'set_sync_mode'), c.name);
        await page.waitFor(() => !document.getElementById('folder-main').disabled, c.name);
        await settle();
        const got = await page.run(() => ({
          screen: TvrSetup.currentScreen(),
          shown: (document.getElementById('error-card').hidden ? '' : document.getElementById('error-msg').textContent) + document.getElementById('status-text').textContent || null,
        }));
        assert.equal((await calls('create_new_vault_v3')).length, c.created, c.name);
        assert.deepEqual(got, { screen: c.created ? 'setup-recovery' : 'setup-folder-flow', shown: c.card }, c.name);
      }
    });

    it('takes a new WebDAV server whose sync could not start yet, and leaves no stale line once it is ready', async () => {
      const notReady = 'Your shared Tolvarine folder is not ready. Make the cloud, NAS, or external drive available and ensure vault.json is downloaded, then try again. Tolvarine did not create or replace anything there.';
      const url = 'https://dav.example.com/remote.php/dav/files/u/t';
      const cases = [
        { name: 'the method was saved before the restart failed', saved: 'webdav', shown: '' },
        { name: 'the switch itself failed', saved: 'lan_only', shown: notReady },
      ];
      for (const c of cases) {
        await fresh({ ...LAN_MISSING, set_sync_mode: { reject: { kind: 'internal', message: notReady, context: 'set_sync_mode' } }, vault_exists: { value: false }, create_new_vault_v3: { value: null } });
        await click('choice-first');
        await click('method-cloud');
        await page.run(() => (document.getElementById('webdav-box').open = true));
        await fill('webdav-url', url);
        await fill('webdav-user', 'u');
        await fill('webdav-pass', 'app-token');
        await setStatus({ ...FIRST_RUN, sync_root: c.saved === 'webdav' ? url : null, sync_mode: c.saved });
        await click('webdav-use');
        await page.waitFor(() => window.__backend.calls.some((x) => x.cmd === 'set_sync_mode'), c.name);
        await settle();
        const shown = () =>
          page.run(() =>
            ['status-text', 'error-msg', 'webdav-out', 'webdav-url-error']
              .map((id) => document.getElementById(id))
              .filter((el) => el && el.getClientRects().length > 0)
              .map((el) => el.textContent)
              .join(''),
          );
        assert.equal(await shown(), c.shown, `${c.name}: after Use WebDAV`);
        if (c.saved !== 'webdav') continue;
        await click('folder-main');
        await page.waitFor(() => TvrSetup.currentScreen() === 'setup-recovery', `${c.name}: the recovery offer`);
        await setStatus({ ...RUNNING, sync_root: url, sync_mode: 'webdav', other_devices_seen: false });
        await click('rec-offer-skip');
        await click('done-ok');
        await page.waitFor(() => !document.getElementById('running-pane').hidden, `${c.name}: the running window`);
        const page_ = await page.run(() => ({ pill: document.getElementById('run-pill').textContent.trim(), notReady: document.body.innerText.includes('not ready') }));
        assert.deepEqual(page_, { pill: 'ready', notReady: false }, `${c.name}: once it is ready`);
        await shot('webdav-ready');
      }
    });

    it('checks the WebDAV form as it is typed and keeps a test answer until the next keystroke', async () => {
      await click('choice-first');
      await click('method-cloud');
      await page.run(() => (document.getElementById('webdav-box').open = true));
      const steps = [
        { field: 'webdav-url', value: 'dav.example.com', line: 'Start the address with https:// so the connection is encrypted.', ok: false },
        { field: 'webdav-url', value: 'http://dav.example.com/x', line: 'Use https:// so your password is not sent in the clear (http is allowed only for localhost).', ok: false },
        { field: 'webdav-url', value: 'https://dav.example.com/remote.php/dav/files/u/t', line: 'Enter the username for this server.', ok: false },
        { field: 'webdav-user', value: 'u', line: '', ok: true },
      ];
      for (const s of steps) {
        await fill(s.field, s.value);
        const got = await page.run(() => ({ line: document.getElementById('webdav-out').textContent, ok: !document.getElementById('webdav-test').disabled }));
        assert.deepEqual(got, { line: s.line, ok: s.ok }, `${s.field}=${s.value}`);
      }
      await fill('webdav-pass', 'app-token');
      // Long enough that the busy state is read before the answer, however slow the driver is.
      await answer('webdav_test', { value: 'Connected. The folder <tolvabox> is writable.', delayMs: 1500 });
      await click('webdav-test');
      assert.equal(await text('webdav-test'), 'Testing...');
      assert.equal(await text('webdav-out'), 'Contacting the server...');
      await page.waitFor(() => document.getElementById('webdav-test').textContent === 'Test connection', 'the answer');
      assert.equal(await text('webdav-out'), 'Connected. The folder <tolvabox> is writable.');
      await page.run(() => document.getElementById('webdav-out').scrollIntoView({ block: 'end' }));
      await shot('webdav');
      await fill('webdav-user', 'uu');
      assert.equal(await text('webdav-out'), '', 'the next keystroke replaces the answer');

      await click('webdav-use');
      await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'set_sync_mode'), 'the mode switch');
      assert.deepEqual(await calls('set_sync_mode'), [
        { mode: 'webdav', webdavUrl: 'https://dav.example.com/remote.php/dav/files/u/t', webdavUser: 'uu', webdavPass: 'app-token' },
      ]);
      assert.deepEqual(await calls('webdav_test'), [{ url: 'https://dav.example.com/remote.php/dav/files/u/t', user: 'u', password: 'app-token' }]);
      assert.equal(await page.run(() => document.getElementById('webdav-pass').value), '');

      // With WebDAV chosen the main button creates without switching back to a folder.
      await setStatus({ ...FIRST_RUN, sync_root: 'https://dav.example.com/remote.php/dav/files/u/t' });
      await page.run(() => TvrFrame.refresh());
      await answer('create_new_vault_v3', { value: null });
      await click('folder-main');
      await page.waitFor(() => TvrSetup.currentScreen() === 'setup-recovery', 'the recovery offer');
      assert.equal((await calls('set_sync_mode')).length, 1);
    });

    it('picks a local folder only after the question, and Escape goes home clearing typed secrets', async () => {
      await network();
      await click('choice-first');
      await answer('choose_folder', { value: '/data/tvr' });
      await click('lan-storage-change');
      assert.equal(await text('confirm-title'), 'Pick a local folder');
      await shot('pick-local');
      await click('confirm-cancel');
      assert.equal(await text('status-text'), 'No folder chosen. Nothing was changed.');
      assert.deepEqual(await calls('choose_folder'), []);
      await click('lan-storage-change');
      await click('confirm-ok');
      await page.waitFor(() => document.getElementById('lan-storage-path').textContent === '/data/tvr', 'the chosen folder');
      assert.deepEqual(await calls('set_setup_lan_root'), [{ path: '/data/tvr' }]);
      assert.equal(await text('lan-storage-label'), 'Selected local folder:');

      await answer('create_new_vault_v3', { value: null });
      await click('method-lan');
      await page.waitFor(() => TvrSetup.currentScreen() === 'setup-recovery', 'the recovery offer');
      assert.deepEqual(await calls('set_sync_mode'), [], 'a picked folder is not replaced by the default one');

      await fill('rec-offer-pass', 'typed secret');
      await page.press('Escape');
      assert.equal(await screen(), 'setup-choice');
      assert.equal(await page.run(() => document.getElementById('rec-offer-pass').value), '');
      assert.equal(await page.run(() => TvrSetup.holds.recoveryOffer), false);
      await page.press('Escape');
      assert.equal(await screen(), 'setup-choice', 'Escape on the choice screen does nothing');
    });
  });

  describe('a device with a setup it cannot use', () => {
    it('routes to the re-open screen once, and its buttons do what they say', async () => {
      await fresh(
        { ...LAN_MISSING, retry_start_engine: { reject: { kind: 'storage', message: 'The folder is still offline.' } } },
        { ...FIRST_RUN, sync_root: '/mnt/nas/T', storage_attention: 'The shared folder cannot be read.' },
      );
      assert.equal(await screen(), 'setup-reopen');
      assert.equal(await text('reopen-repair'), 'Try this folder again');
      assert.equal(await text('reopen-attention-text'), 'The shared folder cannot be read.');
      assert.match(await text('reopen-sentence'), /key for \/mnt\/nas\/T is missing/);
      await shot('reopen');
      await click('reopen-repair');
      await page.waitFor(() => document.getElementById('reopen-attention-text').textContent === 'The folder is still offline.', 'the failure');
      assert.equal((await calls('retry_start_engine')).length, 1);

      // Later polls never switch the screen once routed.
      await setStatus({ ...FIRST_RUN, sync_root: null });
      await page.run(() => TvrFrame.refresh());
      assert.equal(await screen(), 'setup-reopen');

      await click('reopen-elsewhere');
      assert.equal(await screen(), 'setup-choice');
    });

    it('recovers with a password of eight or more and starts over only after the question', async () => {
      await fresh(
        { ...LAN_MISSING, recover_vault_v3: { reject: { kind: 'validation', message: 'That recovery password is not correct.' } }, replace_vault_v3: { value: null } },
        { ...FIRST_RUN, sync_root: '/srv/T', vault_exists: true },
      );
      assert.equal(await screen(), 'setup-reopen');
      assert.equal(await text('reopen-repair'), 'Re-pair this device');
      await page.run(() => (document.getElementById('reopen-recovery').open = true));
      await fill('reopen-pass', 'seven77');
      assert.equal(await page.run(() => document.getElementById('reopen-recover').disabled), true);
      await fill('reopen-pass', 'eight888');
      await click('reopen-recover');
      await page.waitFor(() => document.getElementById('reopen-pass-error') && document.getElementById('reopen-pass-error').textContent !== '', 'the field error');
      assert.equal(await text('reopen-pass-error'), 'That recovery password is not correct.');
      assert.deepEqual(await calls('recover_vault_v3'), [{ passphrase: 'eight888' }]);

      await page.run(() => (document.getElementById('reopen-fresh-box').open = true));
      await click('reopen-fresh');
      assert.equal(await text('confirm-title'), 'Start over in this folder?');
      assert.equal(await page.run(() => document.getElementById('confirm-ok').className), 'danger');
      await shot('reopen-start-over');
      await page.press('Escape');
      await settle();
      assert.deepEqual(await calls('replace_vault_v3'), []);
      await click('reopen-fresh');
      await click('confirm-ok');
      await page.waitFor(() => TvrSetup.currentScreen() === 'setup-recovery', 'the recovery offer');
      assert.equal((await calls('replace_vault_v3')).length, 1);
    });

    it('shows the repair offer on the choice screen of a configured device', async () => {
      await fresh(LAN_MISSING, { ...FIRST_RUN, sync_root: '/srv/T', key_stored: true, needs_migration: true });
      assert.equal(await screen(), 'setup-choice');
      assert.equal(await visible('migration-banner'), true);
      assert.equal(await text('resume-text'), 'This computer already has a Tolvarine setup that needs attention.');
      await shot('resume');
      await click('resume-go');
      assert.equal(await screen(), 'setup-reopen');
    });
  });

  describe('the network sweep of the choice screen', () => {
    it('shows what the network said as a hint only, and stops when the screen goes', async () => {
      const cases = [
        { name: 'a device in use', mesh: true, waiting: true, found: true, waitingShown: false, suggested: true },
        { name: 'another waiting device', mesh: false, waiting: true, found: false, waitingShown: true, suggested: false },
        { name: 'nothing', mesh: false, waiting: false, found: false, waitingShown: false, suggested: false },
      ];
      for (const c of cases) {
        await fresh({ setup_waiting_start: { value: null }, setup_waiting_stop: { value: null }, lan_setup_present: { value: c.mesh }, setup_waiting_present: { value: c.waiting } });
        await page.waitFor(() => window.__backend.calls.some((x) => x.cmd === 'lan_setup_present'), c.name);
        await settle();
        const got = await page.run(() => ({
          found: !document.getElementById('sweep-found').hidden,
          waitingShown: !document.getElementById('sweep-waiting').hidden,
          suggested: !document.getElementById('choice-suggested').hidden,
          screen: TvrSetup.currentScreen(),
        }));
        assert.deepEqual(got, { found: c.found, waitingShown: c.waitingShown, suggested: c.suggested, screen: 'setup-choice' }, c.name);
        if (c.mesh) await shot('sweep-found');
        const before = (await calls('lan_setup_present')).length;
        await tick(4000);
        const after = (await calls('lan_setup_present')).length;
        assert.equal(after - before, c.mesh ? 0 : 1, `${c.name}: a found mesh ends the repeating sweep`);
        await click('choice-first');
        assert.equal((await calls('setup_waiting_stop')).length, 1, `${c.name}: leaving ends the announcement`);
        await tick(4000);
        assert.equal((await calls('lan_setup_present')).length, after, `${c.name}: no sweep after leaving`);
      }
    });

    it('stops asking a build that has no network discovery', async () => {
      await page.waitFor(() => window.__backend.calls.some((x) => x.cmd === 'lan_setup_present'), 'the first sweep');
      await settle();
      await tick(4000);
      await tick(4000);
      assert.equal((await calls('lan_setup_present')).length, 1);
      assert.equal(await visible('sweep-found'), false);
    });
  });

  describe('the pairing screen', () => {
    const SESSIONS = {
      lan_join_start_cmd: { value: null },
      lan_join_found_cmd: { value: [{ name: '<img src=x>Desk', id: 'd1', hosts: ['192.168.1.5'], port: 51000 }] },
      lan_join_address_cmd: { value: { hosts: ['192.168.1.9'], port: 51001, fingerprint: 'ab12cd34ef56', noDiscovery: false } },
      lan_join_pending_cmd: { value: [] },
      lan_join_reject_cmd: { value: null },
    };

    it('leads a joining computer to the shared folder and shows its codes first, asking nothing of the network', async () => {
      await noNetwork();
      await answer('detect_cloud_folders', { value: [{ name: 'Dropbox', path: '/home/u/Dropbox' }] });
      await answer('this_device_pairing_payload', { value: 'tvr1:PUBLICKEYTEXT' });
      await answer('this_device_short_code', { value: '8842-1177' });
      await answer('render_qr', { value: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/></svg>' });
      await answer('join_by_wrap_v3', { reject: { kind: 'storage', message: 'No vault yet.' } });
      await click('choice-join');
      assert.equal(await screen(), 'setup-folder-flow', 'the shared folder comes first');
      assert.deepEqual(
        await page.run(() => ({ heading: document.getElementById('folder-heading').textContent, main: document.getElementById('folder-main').textContent, methods: !document.getElementById('method-list').hidden })),
        { heading: 'Choose the shared folder', main: 'Continue', methods: false },
      );
      await page.waitFor(() => document.querySelector('#cloud-shortcuts button') !== null, 'the cloud folders');
      await setStatus({ ...FIRST_RUN, sync_root: '/home/u/Dropbox/Tolvarine' });
      await page.run(() => document.querySelector('#cloud-shortcuts button').click());
      await page.waitFor(() => document.getElementById('folder-line').textContent.includes('Dropbox'), 'the folder line');
      await click('folder-main');
      await page.waitFor(() => TvrSetup.currentScreen() === 'setup-pair-wait', 'the pairing screen');
      await page.waitFor(() => document.getElementById('join-device-code').textContent !== '', 'the device code');
      const got = await page.run(() => {
        const qr = document.getElementById('join-qr-block');
        return {
          network: document.getElementById('join-lan').getClientRects().length > 0,
          later: document.getElementById('join-lan-later').textContent,
          codesShown: qr.getClientRects().length > 0 && qr.open && document.getElementById('join-manual').open,
          codesSummary: document.getElementById('join-qr-summary').textContent,
          codesBeforeOthers: Boolean(qr.compareDocumentPosition(document.getElementById('join-other')) & Node.DOCUMENT_POSITION_FOLLOWING),
          code: document.getElementById('join-device-code').textContent,
          short: document.getElementById('join-short-code').textContent,
        };
      });
      assert.deepEqual(got, {
        network: false,
        later:
          'Pairing over the local network is coming in a later version of Tolvarine. Until then, add this computer with its codes: on a device that already uses Tolvarine, choose "Add a device" and enter them there.',
        codesShown: true,
        codesSummary: "This computer's codes",
        codesBeforeOthers: true,
        code: 'tvr1:PUBLICKEYTEXT',
        short: '8842-1177',
      });
      await shot('pair-folder-codes');
      const asked = await page.run(() => window.__backend.calls.filter((c) => /^lan_join_/.test(c.cmd)).map((c) => c.cmd));
      assert.deepEqual(asked, [], 'nothing asked of network pairing this build does not have');
      await click('join-back-folder');
      assert.equal(await screen(), 'setup-choice');
      assert.deepEqual(await errors(), []);
    });

    it('says once that a build without network pairing cannot pair over the network, and keeps no poll running', async () => {
      await network();
      await click('choice-join');
      assert.equal(await screen(), 'setup-pair-wait');
      await page.waitFor(
        () => document.getElementById('join-status').textContent !== 'Starting...' && document.getElementById('join-looking').hidden,
        'the start and the device list to fail',
      );
      const got = await page.run(() => ({
        status: document.getElementById('join-status').textContent,
        retry: !document.getElementById('join-start-row').hidden,
        looking: !document.getElementById('join-looking').hidden,
        qr: document.getElementById('join-qr-block').getClientRects().length > 0,
        folderRoute: !document.getElementById('join-folder-row').hidden,
        network: !document.getElementById('join-lan-body').hidden,
      }));
      assert.deepEqual(got, { status: 'lan_join_start_cmd is not available in this version yet.', retry: false, looking: false, qr: false, folderRoute: true, network: false });
      await shot('pair-lan-missing');
      const asked = (await calls('lan_join_found_cmd')).length;
      await tick(1500);
      await tick(1500);
      assert.equal((await calls('lan_join_found_cmd')).length, asked);
      await click('join-back-lan');
      assert.equal(await screen(), 'setup-choice');
    });

    it('says in plain words that nothing nearby can be found without network discovery, until it works again', async () => {
      const noDaemon = (context) => ({
        reject: { kind: 'internal', message: 'mDNS is not available: Daemon not running', detail: 'mDNS is not available: Daemon not running', retryable: false, context },
      });
      await fresh({
        ...SESSIONS,
        lan_join_start_cmd: noDaemon('lan_pair_advertise'),
        lan_join_found_cmd: noDaemon('lan_setup_browse'),
        lan_join_address_cmd: { value: { hosts: ['192.168.1.9'], port: 0, fingerprint: 'ab12cd34ef56', noDiscovery: false } },
      });
      await network();
      await click('choice-join');
      const none = 'Tolvarine cannot look for nearby devices on this computer, and they cannot find it either. Type the address that "Add a device" shows on the other computer instead.';
      await page.waitFor((t) => document.getElementById('join-looking').textContent === t && document.getElementById('join-status').textContent !== 'Starting...', 'the discovery line', 5000, none);
      await tick(1500);
      const got = await page.run(() => ({
        looking: !document.getElementById('join-looking').hidden,
        status: document.getElementById('join-status').textContent,
        dial: document.getElementById('join-dial-text').getClientRects().length > 0,
        raw: document.getElementById('setup-pane').innerText.includes('mDNS'),
        card: !document.getElementById('error-card').hidden,
      }));
      assert.deepEqual(got, { looking: true, status: '', dial: true, raw: false, card: false });
      await shot('pair-no-discovery');
      // Once the browse works the list is back, and so is the usual line when it is empty.
      await answer('lan_join_found_cmd', { value: [] });
      await tick(1500);
      assert.equal(await text('join-looking'), 'Looking for devices that are already using Tolvarine...');
      assert.deepEqual(await errors(), []);
    });

    it('lists devices as text, takes a code as 4-4, and a refused code goes to a fresh session', async () => {
      await fresh({
        ...SESSIONS,
        lan_join_dial_cmd: [{ value: 's1' }, { value: 's2' }],
        lan_join_confirm_cmd: [{ reject: { code: 'code_not_accepted', message: 'wrong', retryable: true } }, { value: null }],
      });
      await network();
      await click('choice-join');
      await page.waitFor(() => document.querySelectorAll('#join-found button').length === 1, 'the found list');
      await page.waitFor(() => document.getElementById('join-status').textContent === 'Waiting for your other device...', 'the announcement');
      const list = await page.run(() => ({
        label: document.querySelector('#join-found button').getAttribute('aria-label'),
        imgs: document.querySelectorAll('#join-found img').length,
        address: document.getElementById('join-address').textContent,
        fp: document.getElementById('join-fingerprint').textContent,
      }));
      assert.deepEqual(list, {
        label: 'Connect to <img src=x>Desk',
        imgs: 0,
        address: "This computer's address: 192.168.1.9:51001",
        fp: "This computer's fingerprint: ab12 cd34 ef56",
      });
      // The same list again is not redrawn, so focus on a row survives the poll.
      await page.run(() => (document.querySelector('#join-found button').dataset.mark = '1'));
      await tick(1500);
      assert.equal(await page.run(() => document.querySelector('#join-found button').dataset.mark), '1');
      await shot('join-found');

      await page.run(() => document.querySelector('#join-found button').click());
      await page.waitFor(() => !document.getElementById('join-code-panel').hidden, 'the code panel');
      assert.deepEqual(await calls('lan_join_dial_cmd'), [{ hosts: ['192.168.1.5'], port: 51000, name: '<img src=x>Desk' }]);
      assert.equal(await text('join-code-prompt'), 'Type the code shown on "<img src=x>Desk":');
      assert.equal(await page.run(() => document.activeElement.id), 'join-code');
      // While a code is being entered the list stays as it is, whatever the network says.
      await answer('lan_join_found_cmd', { value: [] });
      await tick(1500);
      assert.equal(await page.run(() => document.querySelectorAll('#join-found button').length), 1);
      // A pasted code lands normalised; leaving the field tidies what was typed by hand.
      const pasted = await page.run(() => {
        const f = document.getElementById('join-code');
        const dt = new DataTransfer();
        dt.setData('text/plain', ' 41 92_73\t50 ');
        f.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
        const afterPaste = f.value;
        f.value = 'ab-cd ef';
        f.dispatchEvent(new Event('blur'));
        const afterBlur = f.value;
        f.value = '';
        f.dispatchEvent(new Event('input'));
        f.focus();
        return [afterPaste, afterBlur];
      });
      assert.deepEqual(pasted, ['4192-7350', 'ABCD-EF']);
      await type('join-code', '4192735');
      assert.equal(await text('join-code-out'), 'That code is not complete yet.');
      await type('join-code', '0');
      const typed = await page.run(() => ({ v: document.getElementById('join-code').value, ok: !document.getElementById('join-code-submit').disabled }));
      assert.deepEqual(typed, { v: '4192-7350', ok: true });
      await shot('join-code');

      await type('join-code', '\uE007');
      await page.waitFor(
        () => document.getElementById('join-code-out').textContent.startsWith('That code was not accepted') || JSON.stringify([document.getElementById('join-code-out').textContent, window.__backend.calls.slice(-4)]),
        'the refusal',
      ).then((v) => assert.equal(v, true));
      const refused = await page.run(() => {
        const f = document.getElementById('join-code');
        return { focus: document.activeElement.id, selected: f.selectionEnd - f.selectionStart, pending: TvrPairing.pendingId() };
      });
      assert.deepEqual(refused, { focus: 'join-code', selected: 9, pending: 's2' });
      await click('join-code-submit');
      await page.waitFor(() => TvrSetup.currentScreen() === 'wiz-done', 'the done screen');
      assert.deepEqual(await calls('lan_join_confirm_cmd'), [
        { id: 's1', code: '41927350', folder: null },
        { id: 's2', code: '41927350', folder: null },
      ]);
      assert.equal(await text('done-sentence'), 'Tolvarine is connected. New clips will now appear on this device.');
      assert.equal(await page.run(() => TvrPairing.announcing()), false);
    });

    it('keeps the code panel after a refused code while waiting to be dialled again, and says why until the code is edited', async () => {
      const REFUSED =
        'That code was not accepted. Check the code on the other device and try again -- after five wrong tries it stops working and you will need a fresh one.';
      await fresh({
        ...SESSIONS,
        lan_join_pending_cmd: [{ value: [{ id: 'p1', approverName: 'Desk' }] }, { value: [] }, { value: [{ id: 'p2', approverName: 'Desk' }] }],
        lan_join_confirm_cmd: [
          { reject: { code: 'code_not_accepted', message: 'That code was not accepted. Check the code on the other device and try again.', retryable: true } },
          { value: null },
        ],
      });
      await network();
      await click('choice-join');
      await page.waitFor(() => TvrPairing.announcing(), 'the announcement');
      await tick(1500);
      await page.waitFor(() => TvrPairing.pendingId() === 'p1', 'the first session');
      await fill('join-code', '4192-7351');
      await click('join-code-submit');
      const refused = () =>
        page.run(() => ({
          panel: !document.getElementById('join-code-panel').hidden,
          said: document.getElementById('join-code-out').textContent,
          canSend: !document.getElementById('join-code-submit').disabled,
          pending: TvrPairing.pendingId(),
          retry: !document.getElementById('join-start-row').hidden,
        }));
      await page.waitFor(() => document.getElementById('join-code-out').textContent.startsWith('That code was not accepted'), 'the refusal');
      // The approver has not dialled again yet: nothing to send the code to.
      assert.deepEqual(await refused(), { panel: true, said: REFUSED, canSend: false, pending: null, retry: false });
      await tick(1500);
      assert.equal((await refused()).pending, null);
      await tick(1500);
      // Dialled again: the same panel, the sentence still there.
      assert.deepEqual(await refused(), { panel: true, said: REFUSED, canSend: true, pending: 'p2', retry: false });
      await type('join-code', '0');
      assert.notEqual(await text('join-code-out'), REFUSED, 'an edit clears it');
      await fill('join-code', '4192-7350');
      await click('join-code-submit');
      await page.waitFor(() => TvrSetup.currentScreen() === 'wiz-done', 'the done screen');
      assert.deepEqual(await calls('lan_join_confirm_cmd'), [
        { id: 'p1', code: '41927351', folder: null },
        { id: 'p2', code: '41927350', folder: null },
      ]);
      assert.deepEqual(await calls('lan_join_reject_cmd'), []);
    });

    it('ends the announcement and forgets the half-typed code when the user leaves, and drops a late answer', async () => {
      await fresh({
        ...SESSIONS,
        lan_join_pending_cmd: { value: [{ id: 'p1', approverName: 'Desk' }] },
        lan_join_confirm_cmd: { value: null, delayMs: 1000 },
      });
      await network();
      await click('choice-join');
      await page.waitFor(() => TvrPairing.announcing(), 'the announcement');
      await tick(1500);
      await page.waitFor(() => !document.getElementById('join-code-panel').hidden, 'the code panel');
      await fill('join-code', '4192-7350');
      await click('join-code-submit');
      await click('join-back-lan');
      const left = await page.run(() => ({
        screen: TvrSetup.currentScreen(),
        code: document.getElementById('join-code').value,
        announcing: TvrPairing.announcing(),
        rejects: window.__backend.calls.filter((c) => c.cmd === 'lan_join_reject_cmd').map((c) => c.args),
      }));
      assert.deepEqual(left, { screen: 'setup-choice', code: '', announcing: false, rejects: [{ id: 'p1' }] });
      await page.run(() => new Promise((r) => setTimeout(r, 1200)));
      assert.equal(await screen(), 'setup-choice', 'the late confirmation changed nothing');
      const polls = (await calls('lan_join_pending_cmd')).length;
      await tick(1500);
      assert.equal((await calls('lan_join_pending_cmd')).length, polls, 'no join poll after leaving');
    });

    it('shows its own code and QR on the shared-folder route and finishes when the folder adds it', async () => {
      await fresh(
        {
          ...LAN_MISSING,
          detect_cloud_folders: { value: [] },
          this_device_pairing_payload: { value: 'tvr1:PUBLICKEYTEXT' },
          this_device_short_code: { value: '8842-1177' },
          render_qr: { value: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4" onload="window.__ran=1"><script>window.__ran=2</script><rect width="2" height="2"/></svg>' },
          join_by_wrap_v3: [{ reject: { kind: 'storage', message: 'No vault yet.' } }, { value: true }],
        },
        { ...FIRST_RUN, sync_root: '/home/u/Dropbox/T' },
      );
      await network();
      await click('choice-join');
      await click('join-use-folder');
      assert.equal(await screen(), 'setup-folder-flow');
      assert.equal(await text('folder-main'), 'Continue');
      assert.equal(await text('folder-hint'), 'Choose the SAME folder your other devices already use.');
      await click('folder-main');
      assert.equal(await screen(), 'setup-pair-wait');
      await page.run(() => {
        document.getElementById('join-other').open = true;
        document.getElementById('join-qr-block').open = true;
      });
      await page.waitFor(() => document.querySelector('#join-qr svg'), 'the QR code');
      const qr = await page.run(() => ({
        size: [document.querySelector('#join-qr svg').getBoundingClientRect().width, document.querySelector('#join-qr svg').getBoundingClientRect().height],
        scripts: document.querySelectorAll('#join-qr script').length,
        onload: document.querySelector('#join-qr svg').hasAttribute('onload'),
        ran: window.__ran || 0,
        code: document.getElementById('join-device-code').textContent,
        short: document.getElementById('join-short-code').textContent,
        folderRow: !document.getElementById('join-folder-row').hidden,
        wait: document.getElementById('join-wrap-wait').textContent,
      }));
      assert.deepEqual(qr, { size: [180, 180], scripts: 0, onload: false, ran: 0, code: 'tvr1:PUBLICKEYTEXT', short: '8842-1177', folderRow: false, wait: 'Waiting to be added...' });
      await page.run(() => document.getElementById('join-qr').scrollIntoView({ block: 'center' }));
      await shot('pair-folder');
      await tick(2500);
      assert.equal(await screen(), 'setup-pair-wait', 'no vault yet is the normal answer');
      await tick(2500);
      await page.waitFor(() => TvrSetup.currentScreen() === 'wiz-done', 'the done screen');
      assert.equal(await text('done-sentence'), 'Tolvarine is connected. New clips will now appear on this device.');
    });

    it('stops asking to be added once the recovery password has set this computer up', async () => {
      await fresh(
        {
          ...LAN_MISSING,
          detect_cloud_folders: { value: [] },
          this_device_pairing_payload: { value: 'tvr1:PUBLICKEYTEXT' },
          this_device_short_code: { value: '8842-1177' },
          recover_vault_v3: { value: null, delayMs: 400 },
          // The recovery's start puts this device on the list, so the folder says it was added.
          join_by_wrap_v3: { value: true },
        },
        { ...FIRST_RUN, sync_root: '/home/u/Dropbox/T' },
      );
      await click('choice-join');
      await click('join-use-folder');
      await click('folder-main');
      assert.equal(await screen(), 'setup-pair-wait');
      await page.run(() => (document.getElementById('join-other').open = true));
      await setStatus({ ...RUNNING, sync_root: '/home/u/Dropbox/T', sync_mode: 'folder' });
      await fill('join-recovery-pass', 'rec-offer-pass');
      await click('join-recover');
      await tick(2500);
      assert.deepEqual(await calls('join_by_wrap_v3'), [], 'not asked while the recovery runs');
      await page.waitFor(() => !document.getElementById('running-pane').hidden, 'the running window after recovery');
      await tick(2500);
      await tick(2500);
      const after = await page.run(() => ({
        asked: window.__backend.calls.filter((c) => c.cmd === 'join_by_wrap_v3').length,
        screen: TvrSetup.currentScreen(),
        done: TvrSetup.holds.done,
        setupShown: !document.getElementById('setup-pane').hidden,
      }));
      assert.deepEqual(after, { asked: 0, screen: 'setup-pair-wait', done: false, setupShown: false }, 'finished once, by the recovery');
      assert.deepEqual(await calls('recover_vault_v3'), [{ passphrase: 'rec-offer-pass' }]);
    });

    it('opened from the vault-trust panel, holds the setup pane until Back or a recovery', async () => {
      await fresh({ ...LAN_MISSING, recover_vault_v3: { value: null } }, RUNNING);
      assert.equal(await visible('running-pane'), true);
      await page.run(() => TvrSetup.openTrustRecovery());
      await page.run(() => TvrFrame.refresh());
      assert.equal(await visible('setup-pane'), true);
      assert.equal(await page.run(() => document.activeElement.id), 'join-recovery-pass');
      await shot('pair-trust');
      await click('join-back-folder');
      await page.waitFor(() => !document.getElementById('running-pane').hidden, 'the running window after Back');

      await page.run(() => TvrSetup.openTrustRecovery());
      await page.run(() => TvrFrame.refresh());
      await fill('join-recovery-pass', 'rec-offer-pass');
      await click('join-recover');
      await page.waitFor(() => !document.getElementById('running-pane').hidden, 'the running window after recovery');
      assert.deepEqual(await calls('recover_vault_v3'), [{ passphrase: 'rec-offer-pass' }]);
      assert.equal(await page.run(() => TvrSetup.holds.trustRecovery), false);
    });
  });

  it('checks for updates from the toolbar and says when that failed', async () => {
    await answer('check_updates_now', { reject: { kind: 'network', message: 'The update server did not answer.', retryable: true } });
    await click('setup-updates');
    await page.waitFor(() => document.getElementById('setup-toolbar-status').textContent === 'Update check failed. Try again.', 'the failure');
    assert.equal(await text('status-text'), 'The update server did not answer.');
    await page.run(() => TvrFrame.refresh());
    assert.equal(await text('setup-toolbar-status'), 'Update check failed. Try again.', 'the next poll leaves it up');
    assert.equal(await page.run(() => document.getElementById('setup-updates').disabled), false);
  });
});

// The dark look follows the system: the same pages under a dark GTK theme.
describe('setup pane in WebKit, dark', { skip: Boolean(missing) }, () => {
  let page;
  before(async () => {
    const theme = process.env.GTK_THEME;
    process.env.GTK_THEME = 'Adwaita:dark';
    try {
      page = await Page.start();
    } finally {
      if (theme === undefined) delete process.env.GTK_THEME;
      else process.env.GTK_THEME = theme;
    }
    await page.setSize(460, 760);
  });
  after(async () => {
    if (page) await page.stop();
  });

  it('takes the dark tokens on every screen it shows', async () => {
    await page.open();
    const screens = [
      { name: 'choice', go: () => {} },
      {
        name: 'method',
        go: () => {
          window.__backend.answers.default_lan_storage_path = { value: '/home/u/.local/share/tolvarine/lan' };
          document.getElementById('choice-first').click();
        },
      },
      {
        name: 'pairing',
        go: () => {
          Object.assign(window.__backend.answers, {
            lan_join_start_cmd: { value: null },
            lan_join_found_cmd: { value: [{ name: 'Desk', id: 'd', hosts: ['10.0.0.2'], port: 51000 }] },
            lan_join_dial_cmd: { value: 's' },
          });
          document.getElementById('setup-home').click();
          document.getElementById('choice-join').click();
          setTimeout(() => document.querySelector('#join-found button').click(), 50);
        },
      },
    ];
    for (const s of screens) {
      await page.run(s.go);
      await page.run(() => new Promise((r) => setTimeout(r, 150)));
      const look = await page.run(() => ({
        dark: matchMedia('(prefers-color-scheme: dark)').matches,
        bg: getComputedStyle(document.body).backgroundColor,
        card: getComputedStyle(document.querySelector('.setup-screen:not([hidden]) button')).backgroundColor,
      }));
      assert.deepEqual(look, { dark: true, bg: 'rgb(14, 16, 22)', card: 'rgb(23, 26, 34)' }, s.name);
      await page.screenshot(path.join(OUT, `setup-dark-${s.name}.png`));
    }
  });
});
