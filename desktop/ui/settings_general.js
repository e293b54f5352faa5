// The top of the Settings tab: the overview card and the General section
// (device name, start at sign-in, the picker's shortcut and its recorder, updates). Every value
// comes from the status poll; each change is sent on its own and followed by a poll.
import * as T from './frame.js';
import * as SC from './settings_core.js';
import * as C from './frame_core.js';
import * as frame from './frame_status.js';

const $ = (id) => document.getElementById(id);

const state = {
  status: null,
  deviceCount: null,
  os: '',
  accel: SC.DEFAULT_ACCEL,
  recording: false,
  updatesMissing: false,
};

const poll = () => frame.refresh();
// A command this build lacks is a state, not a fault: a passing line, no report to send.
const fail = (e, opts) => T.handleError(e, SC.isNotAvailable(e) ? { report: false } : opts);

// ---- Overview card --------------------------------------------------------------------

function renderOverview() {
  const o = SC.overview(state.status, state.deviceCount);
  $('overview-card').classList.toggle('attention', !o.healthy);
  T.setText($('overview-title'), o.title);
  T.setText($('overview-method'), o.method);
  T.setText($('overview-devices'), o.devices);
  T.setText($('overview-pause'), o.pauseLabel);
}

async function togglePause() {
  const s = state.status;
  if (!s) return;
  const btn = $('overview-pause');
  btn.disabled = true;
  try {
    await T.invoke('set_paused', { paused: s.paused !== true });
    await poll();
  } catch (e) {
    fail(e);
  } finally {
    btn.disabled = false;
  }
}

// ---- Device name ----------------------------------------------------------------------

function checkName() {
  const input = $('device-name-input');
  const problem = SC.deviceNameProblem(input.value);
  if (problem) T.showFieldError(input, problem);
  else T.clearFieldError(input);
  return problem;
}

async function saveName() {
  const input = $('device-name-input');
  if (checkName()) return;
  try {
    const effective = await T.invoke('set_device_name', { name: input.value.trim() });
    input.value = typeof effective === 'string' ? T.boundPeerText(effective, 40) : input.value.trim();
    T.clearFieldError(input);
  } catch (e) {
    fail(e, { field: input });
  }
  await poll();
}

// ---- Check boxes that send one command ------------------------------------------------

async function sendBox(box, cmd, args) {
  const before = !box.checked;
  try {
    await T.invoke(cmd, args);
  } catch (e) {
    box.checked = before;
    if (!updatesMissingIf(cmd, e)) fail(e);
  }
  await poll();
}

// ---- Shortcut -------------------------------------------------------------------------

function renderShortcut() {
  if (state.recording) return;
  T.setText($('hotkey-display'), SC.accelDisplay(state.accel, state.os));
}

function startRecording() {
  state.recording = true;
  T.setText($('hotkey-display'), 'Press keys... (Esc to cancel)');
  T.setText($('hotkey-change'), 'Cancel');
  T.setText($('hotkey-hint'), 'Hold a modifier (Cmd/Ctrl, Alt, Shift) and press another key.');
  $('hotkey-display').classList.add('recording');
}

function stopRecording() {
  state.recording = false;
  T.setText($('hotkey-change'), 'Change');
  T.setText($('hotkey-hint'), '');
  $('hotkey-display').classList.remove('recording');
  renderShortcut();
}

async function applyShortcut(accel) {
  try {
    await T.invoke('set_hotkey', { enabled: $('hotkey-enabled').checked, accel });
    state.accel = accel;
  } catch (e) {
    fail(e);
  }
  renderShortcut();
  await poll();
}

// Runs ahead of the page's other key handlers while recording, so that no key press reaches
// a list or a field behind the recorder.
function onRecordKey(ev) {
  if (!state.recording) return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
  if (ev.key === 'Escape') {
    stopRecording();
    return;
  }
  const accel = SC.accelFromKey(ev, state.os);
  if (!accel) return;
  stopRecording();
  applyShortcut(accel);
}

// ---- Updates --------------------------------------------------------------------------

const UPDATE_COMMANDS = ['set_update_frequency', 'set_auto_update', 'check_updates_now', 'check_for_update'];
const updateControls = () => ['update-auto-check', 'update-auto-install', 'update-frequency', 'update-check-now', 'settings-update-install'].map($);

// Updates are a subsystem of their own; while this build has none, its controls say so once
// and stay off instead of failing on every click.
function updatesMissingIf(cmd, err) {
  if (!UPDATE_COMMANDS.includes(cmd) || !SC.isNotAvailable(err)) return false;
  state.updatesMissing = true;
  for (const el of updateControls()) el.disabled = true;
  T.setText($('updates-out'), T.boundServerText(C.normalizeError(err).message));
  return true;
}

function renderUpdates(s) {
  const sched = SC.updateSchedule(s.update_frequency);
  T.setControl($('update-auto-check'), sched.autoOn);
  T.setControl($('update-auto-install'), s.auto_update === true);
  if (sched.select) T.setControl($('update-frequency'), sched.select);
  T.show($('update-schedule'), sched.autoOn);
}

async function sendFrequency(frequency) {
  try {
    await T.invoke('set_update_frequency', { frequency });
  } catch (e) {
    if (!updatesMissingIf('set_update_frequency', e)) T.handleError(e);
  }
  await poll();
}

function onAutoCheck() {
  const box = $('update-auto-check');
  if (!box.checked) {
    sendFrequency('manual');
    return;
  }
  sendFrequency($('update-frequency').value || 'daily');
}

async function checkNow() {
  const btn = $('update-check-now');
  btn.disabled = true;
  T.memo.reset('update');
  T.setText($('settings-update-line'), 'Checking for updates...');
  try {
    await T.invoke('check_updates_now');
  } catch (e) {
    if (!updatesMissingIf('check_updates_now', e)) T.handleError(e);
  }
  btn.disabled = state.updatesMissing;
  await poll();
}

async function installNow() {
  const btn = $('settings-update-install');
  if (btn.disabled) return;
  btn.disabled = true;
  T.memo.reset('update');
  T.setText(btn, 'Updating...');
  try {
    await T.invoke('check_for_update');
  } catch (e) {
    if (!updatesMissingIf('check_for_update', e)) T.handleError(e);
    btn.disabled = state.updatesMissing;
    T.setText(btn, 'Update now');
  }
}

// ---- Status ---------------------------------------------------------------------------

function onStatus(s) {
  state.status = s;
  state.os = typeof s.os === 'string' ? s.os : '';
  renderOverview();
  const nameInput = $('device-name-input');
  if (!nameInput.classList.contains('invalid')) T.setControl(nameInput, T.boundPeerText(s.device_name, 40));
  T.setControl($('autostart-box'), s.autostart === true);
  T.setControl($('hotkey-enabled'), s.hotkey_enabled !== false);
  state.accel = typeof s.hotkey === 'string' && s.hotkey !== '' ? s.hotkey : SC.DEFAULT_ACCEL;
  renderShortcut();
  renderUpdates(s);
}

function setDeviceCount(n) {
  state.deviceCount = Number.isInteger(n) ? n : null;
  renderOverview();
}

// Settings' top-level sections, in whichever container they sit, open one at a time.
function onSectionToggle(ev) {
  const d = ev.target;
  if (!(d instanceof HTMLDetailsElement) || !d.open || !d.classList.contains('settings-section')) return;
  for (const other of $('tab-settings').querySelectorAll('details.settings-section')) if (other !== d) other.open = false;
}

function wire() {
  $('overview-pause').addEventListener('click', togglePause);
  $('overview-add').addEventListener('click', () => T.publish('openAddDevice'));
  $('overview-troubleshoot').addEventListener('click', () => T.gotoTab('help'));
  const name = $('device-name-input');
  name.addEventListener('input', checkName);
  name.addEventListener('change', saveName);
  name.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') name.blur();
  });
  const auto = $('autostart-box');
  auto.addEventListener('change', () => sendBox(auto, 'set_autostart', { enabled: auto.checked }));
  const hk = $('hotkey-enabled');
  hk.addEventListener('change', () => sendBox(hk, 'set_hotkey', { enabled: hk.checked, accel: state.accel }));
  $('hotkey-change').addEventListener('click', () => (state.recording ? stopRecording() : startRecording()));
  $('hotkey-default').addEventListener('click', () => {
    if (state.recording) stopRecording();
    applyShortcut(SC.DEFAULT_ACCEL);
  });
  window.addEventListener('keydown', onRecordKey, true);
  $('update-auto-check').addEventListener('change', onAutoCheck);
  const install = $('update-auto-install');
  install.addEventListener('change', () => sendBox(install, 'set_auto_update', { enabled: install.checked }));
  $('update-frequency').addEventListener('change', (ev) => sendFrequency(ev.target.value));
  $('update-check-now').addEventListener('click', checkNow);
  $('settings-update-install').addEventListener('click', installNow);
  $('tab-settings').addEventListener('toggle', onSectionToggle, true);
  T.on('status', onStatus);
  T.on('deviceCount', setDeviceCount);
  renderOverview();
}

export function init() {
  wire();
}

export const isRecording = () => state.recording;
