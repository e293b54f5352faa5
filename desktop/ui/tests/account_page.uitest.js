// The Internet account section in a real WebKitGTK page, with the native side played by the
// stand-in bridge: its three views, the checks the forms make before anything is sent, the
// verification code and its resend, a deep link that fills the form and waits for the user, and
// the unlink question.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingTools, suitePage } from './webkit_page.js';

const missing = missingTools();
const RUNNING = { running: true, paused: false, app_version: '0.21.40', sync_ok: true, sync_mode: 'lan_only', managed_lan_storage: true, peers_connected: 0, last_sync_ms: 1, device_name: 'Desk', os: 'linux' };
const NOT_LINKED = { linked: false, email: null, deviceId: null, fingerprint: null, pending: false, pendingEmail: null };
const PENDING = { ...NOT_LINKED, pending: true, pendingEmail: 'new@example.org' };
const LINKED = { linked: true, email: 'ann@example.org', deviceId: 'dev_4f2a', fingerprint: 'ab12 cd34 ef56 7890', pending: false, pendingEmail: null };
const HOSTILE = '<img src=x onerror="window.__pwned=1">@x.org';

if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

describe('the Internet account section in WebKit', { skip: Boolean(missing) }, () => {
  const page = suitePage();
  const shot = (name, showing = 'account-section') => page.shot(`account-${name}`, showing);

  // The Settings tab of a running device, its section open, `answers` scripted; `status` is
  // what account_status answers (a list: one answer each time, the last repeating).
  async function open(status, answers) {
    await page.open();
    await page.run(
      async (st, account, ans) => {
        localStorage.clear();
        window.__backend.status = st;
        window.__backend.answers.account_status = Array.isArray(account) ? account.map((value) => ({ value })) : { value: account };
        Object.assign(window.__backend.answers, ans);
        await TvrAccount.readState();
        await TvrFrame.refresh();
        Tvr.selectTab('settings');
        document.getElementById('account-section').open = true;
        await new Promise((r) => setTimeout(r, 30));
      },
      RUNNING,
      status,
      answers || {},
    );
  }
  const calls = (cmd) => page.run((c) => window.__backend.calls.filter((x) => x.cmd === c).map((x) => x.args || null), cmd);
  const shown = () =>
    page.run(() => {
      const visible = (id) => !document.getElementById(id).hidden;
      return {
        pending: visible('account-pending'),
        choice: visible('account-choice'),
        linked: visible('account-linked'),
        statusRow: visible('account-status-row'),
        status: document.getElementById('account-status').textContent,
        fingerprint: visible('account-fingerprint-row') ? document.getElementById('account-fingerprint').textContent : null,
        deviceId: visible('account-device-row') ? document.getElementById('account-device-id').textContent : null,
        pendingLine: document.getElementById('account-pending-line').textContent,
        passing: document.getElementById('status-text').textContent,
      };
    });
  const type = (id, value) => page.run((i, v) => { document.getElementById(i).value = v; }, id, value);
  const click = (id) => page.run(async (i) => { document.getElementById(i).click(); await new Promise((r) => setTimeout(r, 50)); }, id);
  const text = (id) => page.run((i) => document.getElementById(i).textContent, id);
  const emit = (name, payload) => page.run((n, p) => window.__tolvarine.__emit(n, JSON.stringify(p)), name, payload);
  const settle = () => page.run(() => new Promise((r) => setTimeout(r, 60)));

  it('shows one view for each state and outside text as text', async () => {
    await open(NOT_LINKED);
    let s = await shown();
    assert.deepEqual([s.choice, s.pending, s.linked, s.statusRow], [true, false, false, true]);
    assert.equal(s.status, 'Not linked to a tolvarine.app account.');
    await shot('choice');

    await open(PENDING);
    s = await shown();
    assert.deepEqual([s.choice, s.pending, s.linked, s.statusRow], [false, true, false, false]);
    assert.equal(s.pendingLine, 'Check your email to verify new@example.org.');
    await shot('pending');

    await open({ ...LINKED, email: HOSTILE });
    s = await shown();
    assert.deepEqual([s.choice, s.pending, s.linked], [false, false, true]);
    assert.equal(s.status, `Linked as ${HOSTILE}`);
    assert.equal(s.fingerprint, 'ab12 cd34 ef56 7890');
    assert.equal(s.deviceId, 'dev_4f2a');
    assert.equal(await page.run(() => (window.__pwned === undefined ? null : window.__pwned)), null);
    await shot('linked');

    await open({ ...LINKED, fingerprint: null });
    assert.equal((await shown()).fingerprint, null);

    await page.open();
    await page.run(async () => {
      window.__backend.answers.account_status = { reject: { kind: 'internal', message: 'the keychain is locked', detail: '', retryable: false, context: 'account_status' } };
      await TvrAccount.readState();
    });
    assert.equal((await shown()).status, 'Account status unavailable. (the keychain is locked)');
  });

  it('sends a new account only once the form is filled and the password passes', async () => {
    await open([NOT_LINKED, PENDING], { password_check: [{ value: 'Add a symbol.' }, { value: null }] });
    await click('account-create');
    assert.equal(await text('account-create-email-error'), 'Enter an email address.');
    await type('account-create-email', 'new@example.org');
    await click('account-create');
    assert.equal(await text('account-create-password-error'), 'Choose a password.');
    await type('account-create-password', 'Weakpassword1');
    await click('account-create');
    assert.equal(await text('account-create-out'), 'Add a symbol.');
    assert.deepEqual(await calls('create_account'), []);

    await type('account-create-password', 'Correct-Horse-9');
    await click('account-create');
    await settle();
    assert.deepEqual(await calls('create_account'), [{ email: 'new@example.org', password: 'Correct-Horse-9' }]);
    assert.deepEqual(await page.run(() => [document.getElementById('account-create-email').value, document.getElementById('account-create-password').value]), ['', '']);
    assert.equal((await shown()).pending, true);
  });

  it('takes six digits however they are typed and holds Resend for a minute whatever happens', async () => {
    await open(PENDING, {
      verify_code: { reject: { kind: 'validation', message: 'That code is not right, or it has expired. Check the newest email or request a new code.', detail: '', retryable: false, context: 'account_verify' } },
      resend_verification: { reject: { kind: 'internal', message: 'Could not reach api.tolvarine.app. Check your connection and try again.', detail: '', retryable: false, context: 'command' } },
    });
    await type('account-verify-code', '48392');
    await click('account-verify');
    assert.equal(await text('account-verify-out'), 'Enter the 6 digits from the email.');
    assert.deepEqual(await calls('verify_code'), []);
    await type('account-verify-code', '483 921');
    await page.run(() => document.getElementById('account-verify-code').focus());
    await page.press('Enter');
    await settle();
    assert.deepEqual(await calls('verify_code'), [{ code: '483 921' }]);
    assert.equal(await text('account-verify-out'), 'That code is not right, or it has expired. Check the newest email or request a new code.');

    await page.run(() => {
      window.__backend.answers.verify_code = { value: 'Verified. Linking this device...' };
    });
    await type('account-verify-code', '483921');
    await click('account-verify');
    await settle();
    assert.equal(await text('account-verify-out'), 'Verified. Linking this device...');
    assert.equal(await page.run(() => document.getElementById('account-verify-code').value), '');
    await shot('verified');

    await click('account-resend');
    await settle();
    assert.equal(await text('account-verify-out'), 'Could not reach api.tolvarine.app. Check your connection and try again.');
    assert.equal(await page.run(() => document.getElementById('account-resend').disabled), true);

    // The background verification finishing switches the section with no click.
    await page.run(() => {
      window.__backend.answers.account_status = { value: { linked: true, email: 'new@example.org', deviceId: 'dev_1', fingerprint: 'ab12 cd34 ef56 7890', pending: false, pendingEmail: null } };
    });
    await emit('account-status-update', null);
    await settle();
    assert.equal((await shown()).status, 'Linked as new@example.org');
  });

  // Any web page can start a deep link: it fills the form, and only the user's press links.
  it('fills the link form from a deep link and waits for the press', async () => {
    await open([NOT_LINKED, LINKED], { account_link: { value: LINKED } });
    await page.run(() => Tvr.selectTab('clip'));
    await emit('deep-link-code', { code: 'K7Q2-ZX91', base: 'https://evil.example' });
    await settle();
    const filled = await page.run(() => ({
      tab: Tvr.activeTab(),
      open: document.getElementById('account-section').open,
      code: document.getElementById('account-link-code').value,
      note: !document.getElementById('account-link-note').hidden,
    }));
    assert.deepEqual(filled, { tab: 'settings', open: true, code: 'K7Q2-ZX91', note: true });
    assert.deepEqual(await calls('account_link'), []);
    await shot('deep-link', 'account-link-details');

    await click('account-link');
    await settle();
    assert.deepEqual(await calls('account_link'), [{ code: 'K7Q2-ZX91' }]);
    const s = await shown();
    assert.equal(s.linked, true);
    assert.equal(s.passing, 'Linked to ann@example.org.');
    assert.equal(await page.run(() => document.getElementById('account-link-note').hidden), true);

    // One that came before the window listened waits in the back end for the status poll.
    await open(NOT_LINKED, { take_pending_deep_link: [{ value: { code: 'AB12', base: null } }, { value: null }] });
    await page.run(() => TvrFrame.refresh());
    await settle();
    assert.equal(await page.run(() => document.getElementById('account-link-code').value), 'AB12');
    assert.deepEqual(await calls('account_link'), []);
  });

  it('asks before unlinking and says what a refusal left', async () => {
    await open([LINKED, LINKED, NOT_LINKED], { account_unlink: { value: null } });
    await click('account-unlink');
    const asked = await page.run(() => ({
      shown: document.getElementById('confirm-overlay').classList.contains('show'),
      title: document.getElementById('confirm-title').textContent,
      body: Array.from(document.querySelectorAll('#confirm-body p')).map((p) => p.textContent),
      ok: document.getElementById('confirm-ok').textContent,
      danger: document.getElementById('confirm-ok').className,
    }));
    assert.deepEqual(asked, {
      shown: true,
      title: 'Unlink this device?',
      body: [
        'Unlink this device from your Tolvarine account?',
        'File sends to and from this device stop until you sign in again, and your contacts will no longer see it as one of your devices.',
        'Your clips, your vault and devices paired over the local network are not affected.',
      ],
      ok: 'Unlink',
      danger: 'danger',
    });
    await shot('unlink-question');
    await click('confirm-cancel');
    assert.equal((await shown()).passing, 'Still linked. Nothing was changed.');
    assert.deepEqual(await calls('account_unlink'), []);

    await click('account-unlink');
    await click('confirm-ok');
    await settle();
    assert.deepEqual(await calls('account_unlink'), [{}]);
    assert.equal((await shown()).status, 'Not linked to a tolvarine.app account.');
  });
});
