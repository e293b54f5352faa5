// Three sections of the Settings tab: sync and storage (the method shown
// as a status, with its own cancellable editor, and the syncing switches), history and privacy
// (saved as a whole), and file transfers. Filled from the 2 s status poll; the rules live in
// clip_core.js.
import * as C from './frame_core.js';
import * as K from './clip_core.js';
import * as T from './frame.js';
import * as frame from './frame_status.js';

const $ = (id) => document.getElementById(id);

const make = T.make;

const hint = (id, text) => make('p', { id, class: 'muted hint', text });

// A labelled field on a line of its own; the hint, if any, describes the control.
function field(id, label, control, hintText) {
  control.id = id;
  if (hintText) control.setAttribute('aria-describedby', `${id}-hint`);
  return make('div', { class: 'field' }, make('label', { for: id, text: label }), control, hintText ? hint(`${id}-hint`, hintText) : null);
}
const numberInput = (min, max) => make('input', { type: 'text', inputmode: 'numeric', autocomplete: 'off', 'data-min': String(min), 'data-max': String(max), size: '8' });
function selectOf(options) {
  const sel = make('select', {});
  for (const [value, text] of options) sel.append(make('option', { value, text }));
  return sel;
}
function switchRow(id, label, hintText) {
  const box = make('input', { type: 'checkbox', id, role: 'switch' });
  if (hintText) box.setAttribute('aria-describedby', `${id}-hint`);
  return make('div', { class: 'switch-row' }, make('label', { class: 'switch' }, box, make('span', { text: label })), hintText ? hint(`${id}-hint`, hintText) : null);
}
function section(id, title, ...body) {
  return make('details', { id, class: 'settings-section' }, make('summary', { text: title }), make('div', { class: 'section-body' }, ...body));
}
// Where a command this build does not have says so, next to its controls.
const unavailableLine = (id) => make('p', { id, class: 'muted unavailable', role: 'status', hidden: true });

// ---- Layout -----------------------------------------------------------------------------

function buildSync() {
  return section(
    'settings-sync',
    'Sync and storage',
    make('h3', { text: 'How clips move between devices' }),
    make('p', { class: 'method-line' }, make('strong', { id: 'sync-method-name' })),
    make('p', { id: 'sync-method-desc', class: 'muted' }),
    make('p', { id: 'sync-method-location', class: 'path-line', hidden: true }),
    make('div', { class: 'row-start' }, make('button', { type: 'button', id: 'sync-change', text: 'Change sync method...' })),
    make(
      'div',
      { id: 'sync-editor', class: 'editor', hidden: true },
      field(
        'sync-new-method',
        'New sync method',
        selectOf([
          ['lan_only', K.EDITOR_NAMES.lan_only],
          ['folder', K.EDITOR_NAMES.folder],
          ['webdav', K.EDITOR_NAMES.webdav],
        ]),
      ),
      make(
        'div',
        { id: 'sync-folder-row', class: 'folder-row', hidden: true },
        make('button', { type: 'button', id: 'sync-choose-folder', 'aria-describedby': 'sync-folder-path', text: 'Choose folder...' }),
        make('span', { id: 'sync-folder-path', class: 'path-line', text: 'not set' }),
      ),
      make('p', { id: 'sync-editor-error', class: 'error-line', role: 'alert' }),
      make(
        'div',
        { id: 'sync-webdav-rows', hidden: true },
        hint('sync-webdav-hint', 'Use the same WebDAV folder and account on every device.'),
        field('sync-webdav-url', 'Server address', make('input', { type: 'url', placeholder: 'https://cloud.example.com/remote.php/dav/files/USER/tolvabox', autocomplete: 'off', spellcheck: 'false' })),
        field('sync-webdav-user', 'Username', make('input', { type: 'text', autocomplete: 'username', spellcheck: 'false' })),
        field('sync-webdav-pass', 'Password / app token', make('input', { type: 'password', autocomplete: 'current-password' })),
      ),
      hint('sync-lan-hint', 'Best for most people. Devices exchange clips while they are on the same Wi-Fi or wired network. No cloud account is needed.'),
      make(
        'div',
        { class: 'row-end' },
        make('button', { type: 'button', id: 'sync-cancel', text: 'Cancel' }),
        make('button', { type: 'button', id: 'sync-apply', class: 'primary', text: 'Use this method' }),
      ),
    ),
    make('h3', { text: 'Clipboard syncing' }),
    switchRow('sw-paused', 'Pause clipboard syncing'),
    switchRow('sw-text-only', 'Sync only copied text (no images or files)'),
    switchRow('sw-sync-pins', 'Keep pinned clips pinned on every device'),
  );
}

function buildHistory() {
  return section(
    'settings-history',
    'History and privacy',
    make(
      'fieldset',
      {},
      make('legend', { text: 'Clipboard history' }),
      field('hp-max-clip', 'Max clip size (MB)', numberInput(1, 200)),
      field('hp-history-limit', 'Maximum clips to keep', numberInput(1, 1000)),
      field('hp-display-limit', 'Clips shown at once', numberInput(1, 1000)),
      field(
        'hp-text-retention',
        'Keep text clips',
        selectOf([
          ['0', 'Forever'],
          ['30', '30 days'],
          ['90', '90 days'],
          ['120', '120 days'],
          ['365', '1 year'],
        ]),
      ),
    ),
    make(
      'fieldset',
      {},
      make('legend', { text: 'Images and files' }),
      make('p', { id: 'hp-media-usage', class: 'muted' }),
      field('hp-media-budget', 'Maximum image and file storage (MB)', numberInput(200, 1000000)),
      field('hp-media-age', 'Delete unpinned images and files after (days)', numberInput(1, 3650)),
      hint('hp-media-hint', 'Oldest items are removed first when either limit is reached. Pinned clips are kept.'),
    ),
    make(
      'fieldset',
      {},
      make('legend', { text: 'Sensitive clips' }),
      field(
        'hp-sensitive-mode',
        'Passwords and clips marked sensitive',
        selectOf([
          ['off', "Don't save them (recommended)"],
          ['local_only', 'Save only on this device'],
          ['sync', 'Sync to my devices'],
        ]),
      ),
      field('hp-sensitive-ttl', 'Delete saved sensitive clips after (minutes)', numberInput(1, 1440)),
      make('p', { id: 'hp-sensitive-note', class: 'danger-note', hidden: true }),
      hint('hp-sensitive-hint', 'Tolvarine follows the sensitive marker supplied by password managers and other apps. "Don\'t save them" is safest.'),
    ),
    make(
      'fieldset',
      {},
      make('legend', { text: 'Other privacy choices' }),
      switchRow('sw-telemetry', 'Share anonymous install statistics', 'Version and platform only - never content, never linked to your account. Helps us know what to support.'),
      switchRow(
        'sw-auto-reports',
        'Send reports automatically when something goes wrong (for testers; at most one per hour; personal details are removed)',
        'Off unless you turn it on. When on, a crash or a failure sends the same anonymous report the Send bug report button sends, without asking each time. You can still send one by hand from Technical diagnostics.',
      ),
      unavailableLine('hp-privacy-unavailable'),
    ),
    make(
      'details',
      { id: 'hp-advanced', class: 'nested-section' },
      make('summary', { text: 'Advanced: never save text matching a pattern' }),
      hint('hp-patterns-hint', 'One regular expression per line. Matching text is not saved or sent to another device.'),
      make(
        'div',
        { class: 'row-start', role: 'group', 'aria-label': 'Add a common pattern' },
        make('button', { type: 'button', 'data-preset': 'cards', text: 'Card numbers' }),
        make('button', { type: 'button', 'data-preset': 'digits', text: 'Long digit runs' }),
        make('button', { type: 'button', 'data-preset': 'pem', text: 'Private keys' }),
      ),
      make('label', { for: 'hp-patterns', class: 'visually-hidden', text: 'Patterns never to save' }),
      make('textarea', { id: 'hp-patterns', class: 'mono', rows: '4', placeholder: 'One pattern per line', spellcheck: 'false', 'aria-describedby': 'hp-patterns-hint' }),
    ),
    make(
      'div',
      { class: 'row-end' },
      make('p', { id: 'hp-result', class: 'result-line', role: 'status', 'aria-live': 'polite' }),
      make('button', { type: 'button', id: 'hp-save', class: 'primary', text: 'Save history and privacy' }),
    ),
  );
}

function buildTransfers() {
  return section(
    'settings-transfers',
    'File transfers',
    make('h3', { text: 'Files from my devices' }),
    hint('ft-devices-hint', 'Files sent from your computers and phones on the same network.'),
    switchRow('sw-auto-save', 'Save incoming files automatically', 'When off, Tolvarine asks before saving each file.'),
    switchRow('sw-notify', 'Notify me when a file arrives'),
    unavailableLine('ft-devices-unavailable'),
    make('h3', { text: 'Files from contacts' }),
    hint('ft-contacts-hint', 'Used only when this device is linked to an optional Tolvarine online account.'),
    field(
      'ft-receiving-mode',
      'When a contact sends you a file',
      selectOf([
        ['prompt_with_trusted_auto_accept', 'Ask me, except for approved contacts (recommended)'],
        ['always_ask', 'Always ask'],
        ['auto_accept_any_verified', 'Save automatically from any verified account (less safe)'],
      ]),
    ),
    make(
      'div',
      { class: 'folder-row' },
      make('span', { class: 'muted', text: 'Save to' }),
      make('span', { id: 'ft-save-dir', class: 'path-line', text: 'Downloads (unavailable)' }),
      make('button', { type: 'button', id: 'ft-change-dir', 'aria-label': 'Change the folder for received files', text: 'Change...' }),
    ),
    unavailableLine('ft-contacts-unavailable'),
    make('h3', { text: 'Connection privacy' }),
    hint('ft-privacy-hint', 'A direct connection is faster but reveals your IP address to the recipient; the relay hides it but is slower.'),
    field(
      'ft-privacy',
      'When sending to a contact',
      selectOf([
        ['prefer_direct', 'Connect directly when possible (fastest)'],
        ['direct_trusted', 'Connect directly only to approved contacts'],
        ['ask_first', 'Ask before connecting directly (default)'],
        ['relay_default', 'Use the relay to hide my IP address'],
      ]),
    ),
    unavailableLine('ft-privacy-unavailable'),
  );
}

function build() {
  $('settings-choices').replaceChildren(buildSync(), buildHistory(), buildTransfers());
  $('ft-privacy').value = 'ask_first';
}

// ---- State ------------------------------------------------------------------------------

const state = {
  lastStatus: null,
  pendingSyncFolder: '',
  editorOpen: false,
  applying: false,
  fsPrivacyMode: 'ask_first',
  fsPrivacyPerContact: {},
  privacyBusy: false,
  privacyMissing: false,
};

// A command missing from this build: say so by its controls once, and stop offering them.
function markUnavailable(lineId, message, controls) {
  T.setText($(lineId), message);
  T.show($(lineId), true);
  for (const c of controls) if ($(c) && !$(c).disabled) $(c).disabled = true;
}

// ---- Filling from the status ------------------------------------------------------------

const fillEmpty = (id, value) => {
  const el = $(id);
  if (el && el.value === '' && value !== undefined && value !== null) T.setControl(el, value);
};

// The saved-as-a-whole form's selects and patterns take a value from the status only when the
// status itself changed, so an edit that was refused or not saved yet survives the polls.
const followed = new Map();
function followStatus(id, value) {
  if (followed.get(id) === value) return;
  if (T.setControl($(id), value)) followed.set(id, value);
}

// The local network choice as this build offers it.
function applyEditorChoices() {
  const c = K.editorChoices(C.features.localNetwork);
  const lan = $('sync-new-method').querySelector('option[value="lan_only"]');
  if (lan) {
    T.setText(lan, c.names.lan_only);
    if (lan.disabled === c.lanSelectable) lan.disabled = !c.lanSelectable;
  }
  T.setText($('sync-lan-hint'), c.lanHint);
}

function renderMethod(status) {
  applyEditorChoices();
  const m = K.methodView(status, C.features.localNetwork);
  T.setText($('sync-method-name'), m.name);
  T.setText($('sync-method-desc'), m.desc);
  T.setText($('sync-method-location'), m.location);
  T.show($('sync-method-location'), m.location !== '');
  if (m.webdavUrl !== null) followStatus('sync-webdav-url', m.webdavUrl);
  if (!state.editorOpen) T.setControl($('sync-new-method'), K.editorStart(status, C.features.localNetwork));
  if (state.editorOpen) showEditorRows();
}

function fillFromStatus(status) {
  const s = status && typeof status === 'object' ? status : {};
  state.lastStatus = status;
  renderMethod(status);
  if (s.running === true) {
    T.setControl($('sw-paused'), s.paused === true);
    T.setControl($('sw-text-only'), s.text_only === true);
    T.setControl($('sw-sync-pins'), s.sync_pins === true);
    fillEmpty('hp-max-clip', s.max_clip_mb);
    fillEmpty('hp-history-limit', s.history_limit);
    fillEmpty('hp-display-limit', s.display_limit);
    fillEmpty('hp-sensitive-ttl', s.sensitive_ttl_minutes);
  }
  if (s.text_retention_days !== undefined) followStatus('hp-text-retention', String(s.text_retention_days));
  if (typeof s.sensitive_mode === 'string') followStatus('hp-sensitive-mode', s.sensitive_mode);
  const note = C.boundServerText(s.sensitive_detection_note);
  T.setText($('hp-sensitive-note'), note);
  T.show($('hp-sensitive-note'), note !== '');
  if (Array.isArray(s.ignore_patterns)) followStatus('hp-patterns', s.ignore_patterns.map((p) => String(p)).join('\n'));
  T.setControl($('sw-telemetry'), s.telemetry_enabled === true);
  T.setControl($('sw-auto-reports'), s.auto_send_reports === true);
  T.setControl($('sw-auto-save'), s.auto_save_received === true);
  T.setControl($('sw-notify'), s.notifications === true);
  if (typeof s.receiving_mode === 'string') T.setControl($('ft-receiving-mode'), s.receiving_mode);
  T.setText($('ft-save-dir'), K.saveDirText(s.save_dir));
  readPrivacy();
}

function fillFromUsage(usage) {
  if (!usage || typeof usage !== 'object') return;
  T.setText($('hp-media-usage'), K.mediaUsageLine(usage));
  fillEmpty('hp-media-budget', K.mbRoundedUp(usage.budget_bytes));
  fillEmpty('hp-media-age', usage.max_age_days);
}

// ---- The method editor ------------------------------------------------------------------

function showEditorRows() {
  const mode = $('sync-new-method').value;
  T.show($('sync-folder-row'), mode === 'folder');
  T.show($('sync-webdav-rows'), mode === 'webdav');
  T.show($('sync-lan-hint'), mode === 'lan_only');
  if (mode === 'folder') T.setText($('sync-folder-path'), K.folderLine(state.pendingSyncFolder, state.lastStatus));
}

function openEditor() {
  state.pendingSyncFolder = '';
  const s = state.lastStatus;
  $('sync-new-method').value = K.editorStart(s, C.features.localNetwork);
  T.setText($('sync-editor-error'), '');
  state.editorOpen = true;
  showEditorRows();
  T.show($('sync-editor'), true);
  T.show($('sync-change'), false);
  $('sync-new-method').focus();
}

function closeEditor() {
  state.pendingSyncFolder = '';
  state.editorOpen = false;
  T.show($('sync-editor'), false);
  T.show($('sync-change'), true);
  const s = state.lastStatus;
  $('sync-new-method').value = K.editorStart(s, C.features.localNetwork);
}

function cancelEditor() {
  const hadFocus = $('sync-editor').contains(document.activeElement);
  closeEditor();
  if (hadFocus) $('sync-change').focus();
}

async function chooseFolder() {
  const path = await T.pickFolder();
  if (path === null) return;
  state.pendingSyncFolder = path;
  T.setText($('sync-editor-error'), '');
  showEditorRows();
}

async function applyMethod() {
  const btn = $('sync-apply');
  if (state.applying) return;
  T.setText($('sync-editor-error'), '');
  const plan = K.applyPlan(state.lastStatus, $('sync-new-method').value, state.pendingSyncFolder);
  if (plan.do === 'error') {
    T.setText($('sync-editor-error'), plan.text);
    return;
  }
  if (plan.do === 'ask' && !(await T.confirmDialog(plan.ask))) return;
  let args = plan.args;
  if (args.mode === 'webdav') {
    args = { mode: 'webdav', webdavUrl: $('sync-webdav-url').value, webdavUser: $('sync-webdav-user').value, webdavPass: $('sync-webdav-pass').value, syncRoot: null };
  }
  state.applying = true;
  btn.disabled = true;
  try {
    await T.invoke('set_sync_mode', args);
    $('sync-webdav-pass').value = '';
    const hadFocus = $('sync-editor').contains(document.activeElement);
    closeEditor();
    if (hadFocus) $('sync-change').focus();
    frame.refresh();
  } catch (e) {
    T.handleError(e);
  } finally {
    state.applying = false;
    btn.disabled = false;
  }
}

// ---- Switches and selects ---------------------------------------------------------------

const SWITCHES = [
  ['sw-paused', 'set_paused', 'paused', null],
  ['sw-text-only', 'set_text_only', 'textOnly', null],
  ['sw-sync-pins', 'set_sync_pins', 'enabled', null],
  ['sw-telemetry', 'set_telemetry_enabled', 'enabled', 'hp-privacy-unavailable'],
  ['sw-auto-reports', 'set_auto_send_reports', 'on', 'hp-privacy-unavailable'],
  ['sw-auto-save', 'set_auto_save_received', 'enabled', 'ft-devices-unavailable'],
  ['sw-notify', 'set_notifications', 'enabled', 'ft-devices-unavailable'],
];

function wireSwitch([id, cmd, key, unavailableId]) {
  const box = $(id);
  box.addEventListener('change', async () => {
    const now = box.checked;
    try {
      await T.invoke(cmd, { [key]: now });
    } catch (e) {
      box.checked = !now;
      const missing = unavailableId ? K.notAvailable(e) : '';
      if (missing) markUnavailable(unavailableId, missing, [id]);
      else T.handleError(e);
      return;
    }
    frame.refresh();
  });
}

async function setReceivingMode() {
  const sel = $('ft-receiving-mode');
  try {
    await T.invoke('set_receiving_mode', { mode: sel.value });
  } catch (e) {
    const missing = K.notAvailable(e);
    if (missing) {
      const s = state.lastStatus || {};
      sel.value = typeof s.receiving_mode === 'string' ? s.receiving_mode : 'prompt_with_trusted_auto_accept';
      markUnavailable('ft-contacts-unavailable', missing, ['ft-receiving-mode', 'ft-change-dir']);
    } else {
      T.handleError(e);
    }
  }
  frame.refresh();
}

async function changeSaveDir() {
  const path = await T.pickFolder();
  if (path === null) return;
  try {
    await T.invoke('set_download_dir', { path });
  } catch (e) {
    const missing = K.notAvailable(e);
    if (missing) markUnavailable('ft-contacts-unavailable', missing, ['ft-receiving-mode', 'ft-change-dir']);
    else T.handleError(e);
    return;
  }
  frame.refresh();
}

// Silent on failure: the transfer service may not be set up yet. A build without it is told
// once, and not asked again.
async function readPrivacy() {
  if (state.privacyBusy || state.privacyMissing) return;
  state.privacyBusy = true;
  try {
    const got = await T.invoke('filesend_get_privacy');
    if (got && typeof got === 'object') {
      if (typeof got.mode === 'string') state.fsPrivacyMode = got.mode;
      if (got.perContact && typeof got.perContact === 'object') state.fsPrivacyPerContact = got.perContact;
      T.setControl($('ft-privacy'), state.fsPrivacyMode);
    }
  } catch (e) {
    const missing = K.notAvailable(e);
    if (missing) {
      state.privacyMissing = true;
      markUnavailable('ft-privacy-unavailable', missing, ['ft-privacy']);
    }
  } finally {
    state.privacyBusy = false;
  }
}

async function setPrivacy() {
  const mode = $('ft-privacy').value;
  try {
    await T.invoke('filesend_set_privacy', { mode, perContact: state.fsPrivacyPerContact });
    state.fsPrivacyMode = mode;
  } catch (e) {
    const missing = K.notAvailable(e);
    if (missing) {
      state.privacyMissing = true;
      $('ft-privacy').value = state.fsPrivacyMode;
      markUnavailable('ft-privacy-unavailable', missing, ['ft-privacy']);
      return;
    }
    T.handleError(e);
    readPrivacy();
  }
}

// ---- History and privacy form -----------------------------------------------------------

function addPreset(which) {
  const area = $('hp-patterns');
  const got = K.addPreset(area.value, K.PRESETS[which]);
  if (got.already) {
    T.showStatus('Already in the list.');
    return;
  }
  area.value = got.text;
}

async function saveHistory() {
  const btn = $('hp-save');
  if (btn.disabled) return;
  const result = $('hp-result');
  T.showError('');
  T.setText(result, '');
  result.classList.remove('saved');
  btn.disabled = true;
  const payload = K.historyPayload({
    maxClipMb: $('hp-max-clip').value,
    historyLimit: $('hp-history-limit').value,
    displayLimit: $('hp-display-limit').value,
    mediaBudgetMb: $('hp-media-budget').value,
    mediaMaxAgeDays: $('hp-media-age').value,
    textRetentionDays: $('hp-text-retention').value,
    sensitiveMode: $('hp-sensitive-mode').value,
    sensitiveTtlMinutes: $('hp-sensitive-ttl').value,
    ignorePatterns: $('hp-patterns').value,
  });
  try {
    await T.invoke('set_history_privacy_settings', payload);
    T.setText(result, 'Saved.');
    result.classList.add('saved');
    frame.refresh();
  } catch (e) {
    result.classList.remove('saved');
    // The message is the command's own; the typed values stay for the user to correct.
    T.showErrorPanel(e, { report: C.normalizeError(e).kind !== 'validation' });
  } finally {
    btn.disabled = false;
  }
}

// ---- Start ------------------------------------------------------------------------------

function wire() {
  $('sync-change').addEventListener('click', openEditor);
  $('sync-cancel').addEventListener('click', cancelEditor);
  $('sync-new-method').addEventListener('change', () => {
    T.setText($('sync-editor-error'), '');
    showEditorRows();
  });
  $('sync-choose-folder').addEventListener('click', chooseFolder);
  $('sync-apply').addEventListener('click', applyMethod);
  $('sync-editor').addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !document.querySelector('.overlay.show')) {
      ev.preventDefault();
      cancelEditor();
    } else if (ev.key === 'Enter' && ev.target instanceof HTMLInputElement) {
      ev.preventDefault();
      applyMethod();
    }
  });
  for (const sw of SWITCHES) wireSwitch(sw);
  $('ft-receiving-mode').addEventListener('change', setReceivingMode);
  $('ft-change-dir').addEventListener('click', changeSaveDir);
  $('ft-privacy').addEventListener('change', setPrivacy);
  for (const b of document.querySelectorAll('#hp-advanced [data-preset]')) b.addEventListener('click', () => addPreset(b.dataset.preset));
  $('hp-save').addEventListener('click', saveHistory);
  $('settings-history').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && ev.target instanceof HTMLInputElement && ev.target.type === 'text') {
      ev.preventDefault();
      saveHistory();
    }
  });
  // The Settings sections open one at a time, wherever in the tab they sit.
  $('tab-settings').addEventListener(
    'toggle',
    (ev) => {
      const d = ev.target;
      if (!(d instanceof HTMLDetailsElement) || !d.open || !d.classList.contains('settings-section')) return;
      for (const other of $('tab-settings').querySelectorAll('details.settings-section')) if (other !== d && other.open) other.open = false;
    },
    true,
  );
  T.on('status', fillFromStatus);
  T.on('usage', fillFromUsage);
}

export function init() {
  build();
  wire();
}

export const lastStatus = () => state.lastStatus;
export const privacyMode = () => state.fsPrivacyMode;
export const privacyPerContact = () => ({ ...state.fsPrivacyPerContact });

export { readPrivacy };
