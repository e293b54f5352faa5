// Security and recovery: the vault's recovery password, the password of
// an older setup shown on request, and the reset of this device at the foot of the Settings tab.
// The reset's wording says what is erased and what is kept; the command asks its own native
// confirmation.
import * as T from './frame.js';
import * as C from './frame_core.js';
import * as SC from './settings_core.js';
import * as setup from './setup.js';

const $ = (id) => document.getElementById(id);
const errText = (e) => C.normalizeError(e).message || C.FALLBACK_MESSAGE;

const state = { managedLan: false, connectedWithOthers: false };

// ---- Recovery password ----------------------------------------------------------------

function markRule(id, met) {
  $(id).dataset.met = met ? 'true' : 'false';
}

function onRecoveryInput() {
  const long = C.recoveryPasswordLongEnough($('recovery-input').value);
  markRule('recovery-rule-length', long);
  $('recovery-save').disabled = !long;
}

async function saveRecovery() {
  const input = $('recovery-input');
  const btn = $('recovery-save');
  const out = $('recovery-out');
  T.setText(out, '');
  if (!C.recoveryPasswordLongEnough(input.value)) {
    T.setText(out, 'Use at least 8 characters for the recovery password.');
    return;
  }
  btn.disabled = true;
  try {
    await T.invoke('set_vault_recovery_passphrase', { passphrase: input.value });
    input.value = '';
    T.setText(out, 'Recovery password saved.');
  } catch (e) {
    T.setText(out, errText(e));
  }
  // As if typed: both rules follow what the field holds now.
  input.dispatchEvent(new Event('input'));
}

// ---- Older setup password -------------------------------------------------------------

async function checkLegacy() {
  let available = false;
  try {
    available = (await T.invoke('legacy_sync_passphrase_available')) === true;
  } catch (_) {
    available = false;
  }
  T.show($('legacy-block'), available);
  if (!available) hideLegacy();
}

function hideLegacy() {
  const value = $('legacy-value');
  value.textContent = '';
  T.show(value, false);
  T.show($('legacy-hide'), false);
}

async function revealLegacy() {
  const btn = $('legacy-show');
  const out = $('legacy-out');
  T.setText(out, '');
  btn.disabled = true;
  try {
    const got = await T.invoke('reveal_passphrase');
    const o = got && typeof got === 'object' ? got : {};
    if (typeof o.passphrase === 'string' && o.passphrase !== '') {
      $('legacy-value').textContent = o.passphrase;
      T.show($('legacy-value'), true);
      T.show($('legacy-hide'), true);
    } else if (o.guidance) {
      T.setText(out, T.boundServerText(o.guidance));
    }
  } catch (e) {
    T.setText(out, errText(e));
  } finally {
    btn.disabled = false;
  }
}

// ---- Reset ----------------------------------------------------------------------------

function renderResetNotes() {
  const notes = SC.resetNotes(state.managedLan, state.connectedWithOthers);
  T.setText($('reset-note-storage'), notes.storage);
  T.setText($('reset-note-mesh'), notes.mesh);
  T.show($('reset-note-mesh'), notes.mesh !== '');
}

async function resetDevice() {
  const btn = $('reset-button');
  const out = $('reset-out');
  T.setText(out, '');
  btn.disabled = true;
  try {
    const report = await T.invoke('reset_this_device');
    await T.infoDialog({ title: 'Reset complete', body: SC.resetReportText(report) });
    setup.showSetupWizard();
  } catch (e) {
    T.setText(out, errText(e));
  } finally {
    btn.disabled = false;
  }
}

function wire() {
  const input = $('recovery-input');
  input.addEventListener('input', onRecoveryInput);
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      if (!$('recovery-save').disabled) saveRecovery();
    }
  });
  T.watchPasswordStrength(input, (strong) => markRule('recovery-rule-strong', strong));
  $('recovery-save').addEventListener('click', saveRecovery);
  $('security-section').addEventListener('toggle', (ev) => {
    if (ev.target === $('security-section') && ev.target.open) checkLegacy();
  });
  $('legacy-show').addEventListener('click', revealLegacy);
  $('legacy-hide').addEventListener('click', hideLegacy);
  window.addEventListener('blur', hideLegacy);
  $('reset-button').addEventListener('click', resetDevice);
  T.on('status', (s) => {
    state.managedLan = s.managed_lan_storage === true;
    renderResetNotes();
  });
  T.on('trustedDevices', (t) => {
    state.connectedWithOthers = Boolean(t && t.connectedWithOthers);
    renderResetNotes();
  });
  onRecoveryInput();
  renderResetNotes();
}

export function init() {
  wire();
}


export { hideLegacy };
