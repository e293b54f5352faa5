// The "Internet account (optional)" section of the Settings tab: linked (the account's e-mail,
// this device's key, unlink), pending (a new account waits for its e-mail), or the choice
// (create an account, sign in, or link with a code from another device). The state is read at
// start, on "account-status-update" and after every action, never on a timer: the answer asks
// the system keychain. A code from a deep link only fills the form; the user's own press of
// "Link device" sends it, as any web page can start such a link. The rules live in
// account_core.js.
import * as A from './account_core.js';
import * as T from './frame.js';
import * as C from './frame_core.js';
import * as files from './files_tab.js';

const $ = (id) => document.getElementById(id);
const make = T.make;
const errText = (e) => C.normalizeError(e).message || C.FALLBACK_MESSAGE;

const state = { view: null, resendTimer: 0 };

// ---- Layout -----------------------------------------------------------------------------

function field(id, label, props) {
  return [make('label', { for: id, class: 'field-label', text: label }), make('input', { id, ...props })];
}
const line = (id) => make('p', { id, class: 'out-line', role: 'status', 'aria-live': 'polite' });
const button = (id, text, cls) => make('button', { type: 'button', id, text, ...(cls ? { class: cls } : {}) });

function buildPending() {
  return make(
    'div',
    { id: 'account-pending', hidden: true },
    make('p', { class: 'pending-line' }, make('span', { class: 'spinner', 'aria-hidden': 'true' }), make('span', { id: 'account-pending-line' })),
    make('p', {
      class: 'hint',
      id: 'account-verify-hint',
      text: 'Enter the 6-digit code from that email (it expires in 15 minutes), or open the link in the email - that link keeps working for 24 hours. Either way this device finishes setting itself up; leave this window open or come back later.',
    }),
    ...field('account-verify-code', 'Verification code', {
      type: 'text',
      inputmode: 'numeric',
      maxlength: '7',
      placeholder: '483 921',
      autocomplete: 'one-time-code',
      'aria-describedby': 'account-verify-hint',
    }),
    make('div', { class: 'exits' }, button('account-verify', 'Verify', 'primary')),
    line('account-verify-out'),
    make('div', { class: 'exits' }, button('account-resend', 'Resend code'), button('account-cancel', 'Cancel')),
  );
}

function buildChoice() {
  return make(
    'div',
    { id: 'account-choice', hidden: true },
    make('h3', { text: 'Sign in or create account' }),
    make(
      'div',
      { class: 'inner-card account-card' },
      make('h4', { text: 'Create account' }),
      ...field('account-create-email', 'Email', { type: 'email', autocomplete: 'email', spellcheck: 'false' }),
      ...field('account-create-password', 'Password', {
        type: 'password',
        placeholder: 'Choose a password',
        autocomplete: 'new-password',
        'aria-describedby': 'account-create-hint',
      }),
      make('p', { id: 'account-create-hint', class: 'hint', text: '10+ characters with upper and lowercase letters, a number and a symbol.' }),
      make('div', { class: 'exits' }, button('account-create', 'Create account', 'primary')),
      line('account-create-out'),
    ),
    make(
      'div',
      { class: 'inner-card account-card' },
      make('h4', { text: 'Already have an account?' }),
      ...field('account-signin-email', 'Email', { type: 'email', autocomplete: 'email', spellcheck: 'false' }),
      ...field('account-signin-password', 'Password', { type: 'password', autocomplete: 'current-password' }),
      make('div', { class: 'exits' }, button('account-signin', 'Sign in', 'primary')),
      line('account-signin-out'),
    ),
    make(
      'details',
      { id: 'account-link-details', class: 'nested-section' },
      make('summary', { text: 'Link another device with a code' }),
      make(
        'div',
        { id: 'account-link-note', class: 'notice', 'data-severity': 'info', hidden: true },
        make('div', { class: 'legend' }, make('span', { class: 'legend-word', text: 'Info' })),
        make('p', { text: A.DEEP_LINK_NOTE }),
      ),
      ...field('account-link-code', 'Link code', {
        type: 'text',
        maxlength: '11',
        placeholder: 'XXXXX-XXXXX',
        autocomplete: 'off',
        spellcheck: 'false',
        'aria-describedby': 'account-link-hint',
      }),
      make('div', { class: 'exits' }, button('account-link', 'Link device', 'primary')),
      line('account-link-out'),
      make('p', {
        id: 'account-link-hint',
        class: 'hint',
        text: 'On a device already signed in to this account, create a link code. Enter that code here to sign in without typing the account password again.',
      }),
    ),
  );
}

function buildLinked() {
  return make(
    'div',
    { id: 'account-linked', hidden: true },
    make('p', { id: 'account-fingerprint-row', class: 'key-row', hidden: true }, make('span', { class: 'muted', text: 'Device key ' }), make('code', { id: 'account-fingerprint' })),
    make('p', { id: 'account-device-row', class: 'key-row', hidden: true }, make('span', { class: 'muted', text: 'Device id ' }), make('code', { id: 'account-device-id' })),
    make('div', { class: 'exits' }, button('account-unlink', 'Unlink this device', 'danger')),
    line('account-unlink-out'),
    make('p', { class: 'hint', text: A.PORTAL_HINT }),
  );
}

function build() {
  $('settings-account').replaceChildren(
    make(
      'details',
      { id: 'account-section', class: 'settings-section' },
      make('summary', { text: 'Internet account (optional)' }),
      make(
        'div',
        { class: 'section-body' },
        make('p', { class: 'hint', text: A.HINT }),
        make('div', { id: 'account-status-row' }, make('p', { id: 'account-status', role: 'status', 'aria-live': 'polite' })),
        buildPending(),
        buildChoice(),
        buildLinked(),
      ),
    ),
  );
}

// ---- The state --------------------------------------------------------------------------

function apply(v) {
  state.view = v.view;
  T.setText($('account-status'), v.statusLine);
  T.show($('account-status-row'), v.showStatusRow);
  T.show($('account-pending'), v.view === 'pending');
  T.show($('account-choice'), v.view === 'choice');
  T.show($('account-linked'), v.view === 'linked');
  T.setText($('account-pending-line'), v.pendingLine);
  T.setText($('account-fingerprint'), v.fingerprint);
  T.show($('account-fingerprint-row'), v.linked && v.fingerprint !== '');
  T.setText($('account-device-id'), v.deviceId);
  T.show($('account-device-row'), v.linked && v.deviceId !== '');
}

const reads = new C.Sequencer();

async function readState() {
  const n = reads.next();
  try {
    const status = await T.invoke('account_status');
    if (!reads.acceptNewer(n)) return;
    apply(A.accountView(status));
  } catch (e) {
    if (!reads.acceptNewer(n)) return;
    apply({ ...A.accountView(null), statusLine: A.unavailableLine(e) });
  }
  // The Send files tab offers contacts only to a linked device.
  files.readAccount();
}

// Runs `work` with `btn` disabled; its failure goes to the error display.
async function busy(btn, work) {
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await work();
  } catch (e) {
    T.handleError(e);
  } finally {
    btn.disabled = false;
  }
}

// ---- Create account and sign in ---------------------------------------------------------

async function passwordAdvice(password) {
  try {
    const advice = await T.invoke('password_check', { password });
    return typeof advice === 'string' ? T.boundServerText(advice) : '';
  } catch (_) {
    return null;
  }
}

async function createAccount() {
  const email = $('account-create-email');
  const password = $('account-create-password');
  const out = $('account-create-out');
  T.showError('');
  T.setText(out, '');
  const problem = A.createProblem(email.value, password.value);
  if (problem) {
    T.showFieldError(problem.field === 'email' ? email : password, problem.text);
    return;
  }
  T.clearFieldError(email);
  T.clearFieldError(password);
  const advice = await passwordAdvice(password.value);
  if (advice) {
    T.setText(out, advice);
    password.focus();
    return;
  }
  await busy($('account-create'), async () => {
    await T.invoke('create_account', { email: email.value, password: password.value });
    email.value = '';
    password.value = '';
    await readState();
  });
}

async function checkPasswordOnLeave() {
  const password = $('account-create-password');
  const out = $('account-create-out');
  if (password.value === '') {
    T.setText(out, '');
    return;
  }
  const advice = await passwordAdvice(password.value);
  if (advice !== null) T.setText(out, advice);
}

async function signIn() {
  const email = $('account-signin-email');
  const password = $('account-signin-password');
  T.showError('');
  T.setText($('account-signin-out'), '');
  const problem = A.signInProblem(email.value, password.value);
  if (problem) {
    T.showFieldError(problem.field === 'email' ? email : password, problem.text);
    return;
  }
  T.clearFieldError(email);
  T.clearFieldError(password);
  await busy($('account-signin'), async () => {
    await T.invoke('sign_in', { email: email.value, password: password.value });
    email.value = '';
    password.value = '';
    await readState();
  });
}

// ---- Link with a code -------------------------------------------------------------------

async function linkDevice() {
  const input = $('account-link-code');
  T.showError('');
  T.setText($('account-link-out'), '');
  const problem = A.linkProblem(input.value);
  if (problem) {
    T.showFieldError(input, problem);
    return;
  }
  T.clearFieldError(input);
  await busy($('account-link'), async () => {
    const status = await T.invoke('account_link', { code: input.value });
    input.value = '';
    T.show($('account-link-note'), false);
    // Which account the code belonged to is told, so a code someone else planted shows up.
    const v = A.accountView(status);
    if (v.email) T.showStatus(`Linked to ${v.email}.`);
    await readState();
  });
}

function openSection() {
  T.gotoTab('settings');
  const section = $('account-section');
  section.open = true;
  section.scrollIntoView({ block: 'start' });
}

function prefill(link) {
  const code = link && typeof link === 'object' ? T.boundPeerText(link.code, 64) : '';
  if (!code) return;
  openSection();
  $('account-link-details').open = true;
  $('account-link-code').value = code;
  T.show($('account-link-note'), true);
  $('account-link-code').scrollIntoView({ block: 'nearest' });
}

// ---- Pending sign-up --------------------------------------------------------------------

async function verify() {
  const input = $('account-verify-code');
  const out = $('account-verify-out');
  T.setText(out, '');
  if (!A.verifyDigits(input.value)) {
    T.setText(out, 'Enter the 6 digits from the email.');
    input.focus();
    return;
  }
  const btn = $('account-verify');
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    const answer = await T.invoke('verify_code', { code: input.value });
    input.value = '';
    T.setText(out, typeof answer === 'string' ? T.boundServerText(answer) : '');
  } catch (e) {
    T.setText(out, errText(e));
    input.focus();
  } finally {
    btn.disabled = false;
  }
}

async function resend() {
  const btn = $('account-resend');
  if (btn.disabled) return;
  btn.disabled = true;
  clearTimeout(state.resendTimer);
  state.resendTimer = setTimeout(() => {
    btn.disabled = false;
  }, A.RESEND_HOLD_MS);
  const out = $('account-verify-out');
  try {
    const answer = await T.invoke('resend_verification');
    T.setText(out, typeof answer === 'string' ? T.boundServerText(answer) : '');
  } catch (e) {
    T.setText(out, errText(e));
  }
}

async function cancelPending() {
  await busy($('account-cancel'), async () => {
    await T.invoke('account_cancel_pending');
    await readState();
  });
}

// ---- Unlink -----------------------------------------------------------------------------

async function unlink() {
  const btn = $('account-unlink');
  if (btn.disabled) return;
  if (!(await T.confirmDialog(A.UNLINK_QUESTION))) {
    T.showStatus(A.UNLINK_DECLINED);
    return;
  }
  await busy(btn, async () => {
    await T.invoke('account_unlink');
    T.showStatus('This device is no longer linked to an account.');
    await readState();
  });
}

// ---- Start ------------------------------------------------------------------------------

const onEnter = (id, run) =>
  $(id).addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      run();
    }
  });

function wire() {
  $('account-create').addEventListener('click', createAccount);
  $('account-create-password').addEventListener('blur', checkPasswordOnLeave);
  $('account-signin').addEventListener('click', signIn);
  $('account-link').addEventListener('click', linkDevice);
  $('account-verify').addEventListener('click', verify);
  $('account-resend').addEventListener('click', resend);
  $('account-cancel').addEventListener('click', cancelPending);
  $('account-unlink').addEventListener('click', unlink);
  onEnter('account-verify-code', verify);
  onEnter('account-signin-password', signIn);
  onEnter('account-link-code', linkDevice);
  T.on('event:account-status-update', readState);
  T.on('deepLinkCode', prefill);
  T.on('openAccountSection', openSection);
}

export function init() {
  build();
  wire();
  readState();
}

export { readState };
