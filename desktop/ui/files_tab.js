// The Send files tab: the drop zone and the staged files, the tiles of who receives them, the
// e-mail card and the account gate, the outage line of the transfer service, the Transfers list
// (files_transfers.js), and "Contacts and receiving": the files on the clipboard, the receiving
// folder and the account's contacts. The rules live in files_core.js.
import * as C from './frame_core.js';
import * as F from './files_core.js';
import * as K from './clip_core.js';
import * as T from './frame.js';
import * as X from './files_transfers.js';
import * as frame from './frame_status.js';
import * as choices from './settings_choices.js';
import * as clip from './clip_tab.js';

const $ = (id) => document.getElementById(id);
const make = T.make;
const objects = (v) => (Array.isArray(v) ? v.filter((x) => x !== null && typeof x === 'object' && !Array.isArray(x)) : []);

const setDisabled = (el, off) => {
  if (el && el.disabled !== off) el.disabled = off;
};

// ---- Layout -----------------------------------------------------------------------------

function buildDropZone() {
  return make(
    'div',
    { id: 'drop-zone', class: 'drop-zone' },
    make('button', {
      type: 'button',
      id: 'drop-pick',
      class: 'drop-pick',
      'aria-label': 'Drop files here, or click to choose files to send',
      text: 'Drop files here, or click to choose',
    }),
    make(
      'div',
      { id: 'drop-staged', class: 'drop-staged', hidden: true },
      make('p', { id: 'drop-count', class: 'drop-count', role: 'status', 'aria-live': 'polite' }),
      make('ul', { id: 'drop-chips', class: 'chips', 'aria-label': 'Files to send' }),
      make(
        'div',
        { class: 'exits' },
        make('button', { type: 'button', id: 'drop-add', text: 'Add more...' }),
        make('button', { type: 'button', id: 'drop-clear', text: 'Clear' }),
      ),
    ),
  );
}

function buildEmailCard() {
  return make(
    'section',
    { id: 'email-card', class: 'files-card', 'aria-labelledby': 'email-card-title', hidden: true },
    make('h3', { id: 'email-card-title', text: 'Send by email' }),
    make('label', { for: 'email-to', class: 'field-label', text: 'Recipient email' }),
    make('input', { type: 'email', id: 'email-to', list: 'email-suggestions', autocomplete: 'off', spellcheck: 'false' }),
    make('datalist', { id: 'email-suggestions' }),
    make('p', { id: 'email-error', class: 'error-line', role: 'alert' }),
    make(
      'div',
      { class: 'row-end' },
      make('button', { type: 'button', id: 'email-cancel', text: 'Cancel' }),
      make('button', { type: 'button', id: 'email-send', class: 'primary', text: 'Send' }),
    ),
  );
}

function buildGate() {
  return make(
    'section',
    { id: 'account-gate', class: 'notice', 'data-severity': 'info', hidden: true },
    make('div', { class: 'legend' }, make('span', { class: 'legend-word', text: 'Info' })),
    make('p', { id: 'account-gate-text', text: F.gateText() }),
    make('p', {}, make('button', { type: 'button', id: 'account-gate-link', class: 'link-button', text: 'Set up internet sending in Settings.' })),
    make('p', { id: 'account-gate-later', class: 'muted', hidden: true, text: 'Sending to contacts by email is not in this version of Tolvarine yet.' }),
  );
}

function buildOutage() {
  return make(
    'section',
    { id: 'filesend-outage', class: 'notice', 'data-severity': 'warning', hidden: true },
    make('div', { class: 'legend' }, make('span', { class: 'legend-word', text: 'Warning' })),
    make('p', { id: 'filesend-outage-text', text: F.outageText() }),
    make('p', { id: 'filesend-countdown', class: 'muted', 'aria-live': 'off', hidden: true }),
    make('div', { class: 'exits' }, make('button', { type: 'button', id: 'filesend-retry', text: 'Retry now' })),
  );
}

function buildSecondary() {
  return make(
    'details',
    { id: 'files-secondary', class: 'files-secondary' },
    make('summary', { text: 'Contacts and receiving' }),
    make(
      'section',
      { id: 'clipfiles-card', class: 'files-card', 'aria-labelledby': 'clipfiles-title', hidden: true },
      make('h3', { id: 'clipfiles-title', text: 'On your clipboard' }),
      make('p', { class: 'hint', text: 'Files you copied in Explorer/Finder. Nothing is sent until you press Send.' }),
      make('ul', { id: 'clipfiles-list', class: 'clipfiles-list', 'aria-labelledby': 'clipfiles-title' }),
    ),
    make(
      'section',
      { id: 'receiving', class: 'files-card', 'aria-labelledby': 'receiving-title' },
      make('h3', { id: 'receiving-title', text: 'Receiving' }),
      make(
        'div',
        { class: 'folder-row' },
        make('span', { id: 'files-save-dir', class: 'path-line', text: 'Downloads (unavailable)' }),
        make('button', { type: 'button', id: 'files-change-dir', 'aria-label': 'Change the folder for received files', text: 'Change...' }),
      ),
      make(
        'p',
        { class: 'hint' },
        document.createTextNode('Files from your other devices are saved here. Turn on auto-save in '),
        make('button', { type: 'button', id: 'files-settings-link', class: 'link-button', text: 'Settings' }),
        document.createTextNode(' to skip the accept prompt.'),
      ),
    ),
    make(
      'section',
      { id: 'contacts', class: 'files-card', 'aria-labelledby': 'contacts-title', hidden: true },
      make('h3', { id: 'contacts-title', text: 'Contacts' }),
      make(
        'div',
        { class: 'inline-row' },
        make('input', { type: 'email', id: 'contact-add-email', 'aria-label': 'Add contact by email', placeholder: 'Add contact by email', autocomplete: 'off', spellcheck: 'false' }),
        make('button', { type: 'button', id: 'contact-add', text: 'Add' }),
      ),
      make('p', { id: 'contacts-line', class: 'out-line', role: 'status', 'aria-live': 'polite' }),
      make(
        'div',
        { id: 'contact-notfound', class: 'notfound', hidden: true },
        make('p', { id: 'contact-notfound-text' }),
        make(
          'div',
          { class: 'exits' },
          make('button', { type: 'button', id: 'contact-invite', text: 'Invite by email' }),
          make('button', { type: 'button', id: 'contact-request', text: 'Send request anyway' }),
        ),
      ),
      make('ul', { id: 'contact-requests', class: 'contact-list', 'aria-label': 'Contact requests' }),
      make(
        'div',
        { id: 'contact-outgoing', hidden: true },
        make('h4', { id: 'contact-outgoing-title', text: 'Waiting for them to accept' }),
        make('ul', { id: 'contact-outgoing-list', class: 'contact-list', 'aria-labelledby': 'contact-outgoing-title' }),
      ),
      make('ul', { id: 'contact-accepted', class: 'contact-list', 'aria-label': 'Your contacts' }),
      make('p', { id: 'contact-none', class: 'muted', hidden: true, text: 'No accepted contacts yet.' }),
      make('ul', { id: 'contact-blocked', class: 'contact-list', 'aria-label': 'Blocked senders' }),
      make('p', { id: 'contact-blocked-hint', class: 'hint', hidden: true, text: 'Blocked senders (from a declined offer) never prompt again.' }),
    ),
  );
}

function build() {
  $('tab-files').replaceChildren(
    buildDropZone(),
    make('p', { id: 'drop-error', class: 'error-line', role: 'alert' }),
    make('h2', { id: 'send-to-title', text: 'Send to' }),
    make('div', { id: 'send-tiles', class: 'tiles', role: 'group', 'aria-labelledby': 'send-to-title' }),
    make('p', { id: 'send-empty', class: 'hint', hidden: true }),
    buildEmailCard(),
    buildGate(),
    buildOutage(),
    X.buildSection(),
    buildSecondary(),
  );
}

// ---- State ------------------------------------------------------------------------------

const state = {
  picked: [],
  picking: false,
  accountAvailable: true,
  linked: false,
  accountEmail: '',
  peers: [],
  contacts: [],
  ownDevices: [],
  tileSig: null,
  tiles: new WeakMap(),
  inFlight: new Set(),
  // Answers to the direct-connection question given in this window, until the settings say so.
  privacyAnswers: {},
  emailBusy: false,
  contactsSig: null,
  blockedSig: null,
  notFoundEmail: '',
  clipFilesSig: null,
};
const contactLine = new F.ContactLine();
const outageCountdown = T.makeCountdown('filesend-countdown');

// ---- Staged files -----------------------------------------------------------------------

function renderStaged() {
  const n = state.picked.length;
  T.show($('drop-pick'), n === 0);
  T.show($('drop-staged'), n > 0);
  T.setText($('drop-count'), n > 0 ? F.readyText(n) : '');
  T.renderList(
    $('drop-chips'),
    'files:chips',
    state.picked,
    (p) => {
      const name = C.boundPeerFile(F.baseName(p)) || p;
      return make(
        'li',
        { class: 'chip-file' },
        make('span', { class: 'chip-name', title: C.boundPeerText(p, 4096), text: name }),
        make('button', { type: 'button', class: 'chip-x', 'data-path': p, 'aria-label': `Remove ${name}`, text: 'x' }),
      );
    },
    (p) => p,
  );
  applyTileMarks();
}

function stage(paths) {
  state.picked = F.stagePaths(state.picked, paths);
  T.setText($('drop-error'), '');
  renderStaged();
}

function clearStaged() {
  state.picked = [];
  renderStaged();
}

// The chosen files, or null when the picker was cancelled or failed (a failure is shown).
async function pick() {
  if (state.picking) return null;
  state.picking = true;
  T.showError('');
  let got;
  try {
    got = await T.invoke('pick_files_for_send');
  } catch (e) {
    T.handleError(e);
    return null;
  } finally {
    state.picking = false;
  }
  const paths = Array.isArray(got) ? got.filter((p) => typeof p === 'string' && p !== '') : [];
  return paths.length > 0 ? paths : null;
}

async function pickAndStage() {
  const paths = await pick();
  if (paths) stage(paths);
}

function onZoneClick(ev) {
  const t = ev.target instanceof Element ? ev.target : null;
  if (!t) return;
  const x = t.closest('.chip-x');
  if (x) {
    state.picked = state.picked.filter((p) => p !== x.dataset.path);
    renderStaged();
    // Focus stays in the zone: on the next chip's button, else on what is left.
    const next = $('drop-chips').querySelector('.chip-x') || $('drop-add');
    if (next && !next.closest('[hidden]')) next.focus();
    else $('drop-pick').focus();
    return;
  }
  if (t.closest('#drop-clear')) {
    clearStaged();
    $('drop-pick').focus();
    return;
  }
  if (t.closest('#drop-chips')) return;
  pickAndStage();
}

// ---- Tiles ------------------------------------------------------------------------------

const tileView = () => ({
  linked: state.linked,
  accountAvailable: state.accountAvailable,
  peers: state.peers,
  contacts: state.contacts,
  ownDevices: state.ownDevices,
});

function buildTile(t) {
  const el = make(
    'button',
    { type: 'button', class: `tile tile-${t.send}`, 'data-key': t.key },
    make('span', { class: 'tile-initials', 'aria-hidden': 'true', text: t.initials }),
    make('span', { class: 'tile-label', text: t.label }),
    make('span', { class: 'tile-sub muted' }, t.online ? make('span', { class: 'dot', 'aria-hidden': 'true' }) : null, document.createTextNode(t.sub)),
  );
  if (t.blocked) el.title = t.blocked;
  state.tiles.set(el, t);
  return el;
}

function renderTiles() {
  const view = tileView();
  const sig = F.tileSignature(view);
  if (sig !== state.tileSig) {
    state.tileSig = sig;
    const { tiles, empty } = F.buildTiles(view);
    const box = $('send-tiles');
    const active = document.activeElement;
    const focusedKey = active && box.contains(active) ? active.dataset.key : null;
    box.replaceChildren(...tiles.map(buildTile));
    if (focusedKey) {
      const again = box.querySelector(`[data-key="${CSS.escape(focusedKey)}"]`);
      if (again) again.focus({ preventScroll: true });
    }
    T.setText($('send-empty'), empty ? F.emptyTilesHint(state.accountAvailable) : '');
    T.show($('send-empty'), empty);
  }
  applyTileMarks();
}

// Reapplied on every render: the ready mark follows the staged files, and a tile whose send is
// running stays disabled even when it was rebuilt meanwhile.
function applyTileMarks() {
  const ready = state.picked.length > 0;
  for (const el of $('send-tiles').children) {
    const t = state.tiles.get(el);
    if (!t) continue;
    el.classList.toggle('ready', ready && t.send !== 'email' && !t.blocked);
    setDisabled(el, state.inFlight.has(t.key) || Boolean(t.blocked));
  }
}

// ---- Sending ----------------------------------------------------------------------------

// Asks before a send to a contact may reveal this computer's address; an answer is stored for
// that contact. A dismissal is no consent: that send does not go (false), the files stay staged.
async function askDirect(email) {
  const mode = choices.privacyMode();
  const known = { ...choices.privacyPerContact(), ...state.privacyAnswers };
  if (!F.needsDirectQuestion(mode, known, email, state.accountEmail)) return true;
  const answer = await T.confirmDialogAnswer({
    title: 'Share your IP address?',
    body: `Connect directly to ${C.boundPeerEmail(email)}? They will see your IP address.`,
    confirmLabel: 'Connect directly',
    danger: true,
  });
  if (answer.dismissed) return false;
  const choice = answer.ok ? 'allow_direct' : 'force_relay';
  state.privacyAnswers[email] = choice;
  try {
    await T.invoke('filesend_set_privacy', { mode, perContact: { ...choices.privacyPerContact(), [email]: choice } });
    choices.readPrivacy();
  } catch (e) {
    delete state.privacyAnswers[email];
    T.handleError(e);
  }
  return true;
}

// True when the service took the send, false when it failed, null when the user did not let it go.
async function filesendSend(email, paths, toDeviceId) {
  if (!(await askDirect(email))) return null;
  let ok = false;
  try {
    await T.invoke('filesend_send', { toEmail: email, paths, toDeviceId });
    ok = true;
  } catch (e) {
    T.handleError(e, { message: F.filesendErrorMessage(C.normalizeError(e).message, email) });
  }
  X.refreshViews();
  return ok;
}

async function sendOverLan(tile, paths) {
  for (const path of paths) {
    const name = C.boundPeerFile(F.baseName(path)) || 'a file';
    const progressId = X.startLanSend(tile.label, name);
    try {
      await T.invoke('send_file_path_to_device', { targetDeviceId: tile.deviceId, path, progressId });
      X.endLanSend(progressId, null);
    } catch (e) {
      X.endLanSend(progressId, C.normalizeError(e).message);
      T.handleError(e, { message: `Could not send ${name} to ${tile.label}.` });
    }
  }
}

async function sendToTrusted(paths) {
  for (const path of paths) {
    try {
      await T.invoke('send_file_path', { path });
    } catch (e) {
      T.handleError(e);
    }
  }
  frame.refresh();
}

function sendTo(tile, paths) {
  switch (tile.send) {
    case 'account':
      return filesendSend(state.accountEmail, paths, tile.deviceId);
    case 'all':
      return filesendSend(state.accountEmail, paths, null);
    case 'contact':
      return filesendSend(tile.email, paths, null);
    case 'lan':
      return sendOverLan(tile, paths);
    default:
      return sendToTrusted(paths);
  }
}

// `dropped` are files dropped on the tile; without them the staged files go, or the picker asks.
async function activateTile(tile, dropped) {
  if (tile.send === 'email') {
    if (!state.linked) showGate();
    else openEmailCard();
    return;
  }
  if (tile.blocked || state.inFlight.has(tile.key)) return;
  state.inFlight.add(tile.key);
  applyTileMarks();
  try {
    const useStaged = !dropped && state.picked.length > 0;
    const paths = dropped || (useStaged ? state.picked.slice() : await pick());
    if (!paths) return;
    let outcome;
    try {
      outcome = await sendTo(tile, paths);
    } finally {
      // Files the user held back from a send stay staged for the next try.
      if (outcome === null) stage(paths);
      else if (!dropped) clearStaged();
    }
  } finally {
    state.inFlight.delete(tile.key);
    applyTileMarks();
  }
}

function onTileClick(ev) {
  const el = ev.target instanceof Element ? ev.target.closest('.tile') : null;
  const tile = el && state.tiles.get(el);
  if (tile && !el.disabled) activateTile(tile, null);
}

// ---- E-mail card and account gate -------------------------------------------------------

function openEmailCard(email) {
  T.show($('email-card'), true);
  const field = $('email-to');
  if (typeof email === 'string') field.value = email;
  field.scrollIntoView({ block: 'nearest' });
  field.focus({ preventScroll: true });
}

function closeEmailCard() {
  T.show($('email-card'), false);
  $('email-to').value = '';
  T.setText($('email-error'), '');
}

function showGate() {
  const gate = $('account-gate');
  T.show(gate, true);
  gate.scrollIntoView({ block: 'nearest' });
  const link = $('account-gate-link');
  if (!link.hidden) link.focus({ preventScroll: true });
}

async function emailSend() {
  const btn = $('email-send');
  if (state.emailBusy) return;
  T.setText($('email-error'), '');
  T.setText($('drop-error'), '');
  const email = $('email-to').value.trim();
  if (email === '') {
    T.setText($('email-error'), 'Enter a recipient email.');
    $('email-to').focus();
    return;
  }
  if (state.picked.length === 0) {
    T.setText($('drop-error'), 'Choose at least one file to send.');
    return;
  }
  state.emailBusy = true;
  btn.disabled = true;
  T.setText(btn, 'Sending...');
  try {
    if (await filesendSend(email, state.picked.slice(), null)) {
      clearStaged();
      closeEmailCard();
    }
  } finally {
    state.emailBusy = false;
    btn.disabled = false;
    T.setText(btn, 'Send');
  }
}

function openAccountSettings() {
  T.gotoTab('settings');
  T.publish('openAccountSection');
}

// ---- Drops ------------------------------------------------------------------------------

function markDrag(on) {
  $('drop-zone').classList.toggle('dragover', on);
}

// A drop on a tile of the tab the user sees sends there; anywhere else it only stages.
function onDrop(payload) {
  markDrag(false);
  const p = payload && typeof payload === 'object' ? payload : {};
  const paths = F.stagePaths([], p.paths);
  if (paths.length === 0) return;
  const aimed = !$('running-pane').hidden && T.activeTab() === 'files';
  T.gotoTab('files');
  T.showError('');
  let tile = null;
  const pos = p.position && typeof p.position === 'object' ? p.position : null;
  if (aimed && pos && Number.isFinite(pos.x) && Number.isFinite(pos.y)) {
    // The position is in physical pixels; the page lays out in CSS pixels.
    const ratio = window.devicePixelRatio || 1;
    const hit = document.elementFromPoint(pos.x / ratio, pos.y / ratio);
    const el = hit && hit.closest('#send-tiles .tile');
    tile = el ? state.tiles.get(el) || null : null;
  }
  if (!tile || tile.blocked || state.inFlight.has(tile.key)) {
    stage(paths);
    if (tile && tile.blocked) T.setText($('drop-error'), tile.blocked);
    return;
  }
  if (tile.send === 'email') {
    if (!state.linked) {
      stage(paths);
      showGate();
    } else {
      stage(paths);
      openEmailCard();
    }
    return;
  }
  activateTile(tile, paths);
}

// ---- Outage line ------------------------------------------------------------------------

function renderOutage(status) {
  const s = status && typeof status === 'object' ? status : {};
  const down = Number.isFinite(s.filesend_unreachable_since_ms);
  T.show($('filesend-outage'), down);
  if (down) outageCountdown.start(s.filesend_next_poll_in_ms);
  else outageCountdown.stop();
}

async function retryOutage() {
  outageCountdown.start(0);
  try {
    await T.invoke('filesend_poll_now');
  } catch (e) {
    T.handleError(e);
  }
}

// ---- Clipboard files and the receiving folder -------------------------------------------

function renderClipFiles(payload) {
  const files = objects(payload && payload.files).filter((f) => typeof f.path === 'string' && f.path !== '');
  const sig = C.signature(files.map((f) => [f.path, f.name, f.size]));
  if (sig === state.clipFilesSig) return;
  state.clipFilesSig = sig;
  T.show($('clipfiles-card'), files.length > 0);
  $('clipfiles-list').replaceChildren(
    ...files.map((f) => {
      const name = C.boundPeerFile(f.name || F.baseName(f.path)) || 'a file';
      const btn = make('button', { type: 'button', class: 'primary', 'aria-label': `Send ${name}`, text: 'Send' });
      btn.addEventListener('click', () => sendClipFile(btn, f.path));
      return make(
        'li',
        { class: 'clipfile' },
        make('span', { class: 'clipfile-name', text: name }),
        make('span', { class: 'muted clipfile-size', text: T.humanSize(f.size) }),
        btn,
      );
    }),
  );
}

async function sendClipFile(btn, path) {
  if (btn.disabled) return;
  btn.disabled = true;
  T.setText(btn, 'Sending...');
  try {
    await T.invoke('send_file_path', { path });
    T.setText(btn, 'Sent');
  } catch (e) {
    T.handleError(e);
    T.setText(btn, 'Send');
    btn.disabled = false;
  } finally {
    // The same selection can be sent again once the next check draws it afresh.
    state.clipFilesSig = null;
    clip.forgetFileBand();
  }
}

async function changeSaveDir(btn) {
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await T.invoke('set_save_dir');
  } catch (e) {
    T.handleError(e);
  } finally {
    btn.disabled = false;
  }
  frame.refresh();
}

// ---- Contacts ---------------------------------------------------------------------------

function userLine(text) {
  contactLine.user(text, Date.now());
  T.setText($('contacts-line'), contactLine.text);
}
function pollLine(text) {
  if (contactLine.poll(text, Date.now())) T.setText($('contacts-line'), contactLine.text);
}

function hideNotFound() {
  state.notFoundEmail = '';
  T.show($('contact-notfound'), false);
}

async function addContact(btn) {
  if (btn.disabled) return;
  const field = $('contact-add-email');
  T.showError('');
  userLine('');
  hideNotFound();
  const email = field.value.trim();
  if (email === '') {
    userLine('Enter an email address.');
    field.focus();
    return;
  }
  btn.disabled = true;
  T.setText(btn, 'Sending...');
  let outcome;
  try {
    outcome = await T.invoke('contact_add', { email });
  } catch (e) {
    userLine(`Could not add contact. Check your internet connection, then press Add again.${T.errDetail(e)}`);
    return;
  } finally {
    btn.disabled = false;
    T.setText(btn, 'Add');
  }
  const o = outcome && typeof outcome === 'object' ? outcome : {};
  const shown = C.boundPeerEmail(email);
  if (o.requested === true) {
    userLine(
      o.noDevice === true
        ? `${shown} is on Tolvarine but hasn't linked a device yet. Ask them to open the app, Settings > Internet account, and link it - then sending will work.`
        : `Request sent to ${shown}.`,
    );
    field.value = '';
    loadContacts();
    return;
  }
  state.notFoundEmail = email;
  T.setText(
    $('contact-notfound-text'),
    `${shown} isn't reachable yet. They may not be on Tolvarine, or they haven't made their account discoverable. You can invite them by email, or send a request now -- if they do have an account, they can accept it and you'll be connected.`,
  );
  T.show($('contact-notfound'), true);
}

async function inviteContact(btn) {
  const email = state.notFoundEmail;
  if (!email || btn.disabled) return;
  const shown = C.boundPeerEmail(email);
  btn.disabled = true;
  try {
    await T.invoke('contact_invite', { email });
    userLine(`Opened your mail app to invite ${shown}.`);
    hideNotFound();
    $('contact-add-email').value = '';
  } catch (e) {
    userLine(`Could not open your mail app. Invite ${shown} yourself, or use Send request anyway.${T.errDetail(e)}`);
  } finally {
    btn.disabled = false;
  }
}

async function requestContact(btn) {
  const email = state.notFoundEmail;
  if (!email || btn.disabled) return;
  btn.disabled = true;
  try {
    await T.invoke('contact_request', { email });
    userLine(`Request sent to ${C.boundPeerEmail(email)}.`);
    hideNotFound();
    $('contact-add-email').value = '';
    loadContacts();
  } catch (e) {
    userLine(`Could not send request. Check your internet connection, then press Send request anyway again.${T.errDetail(e)}`);
  } finally {
    btn.disabled = false;
  }
}

async function respondContact(row, c, accept) {
  const shown = C.boundPeerEmail(c.email);
  const buttons = row.querySelectorAll('button');
  for (const b of buttons) b.disabled = true;
  userLine(accept ? `Accepting request from ${shown}...` : `Declining request from ${shown}...`);
  try {
    await T.invoke('contact_respond', { accountId: c.accountId, accept });
    userLine(accept ? `Accepted ${shown}.` : `Declined ${shown}.`);
  } catch (e) {
    for (const b of buttons) b.disabled = false;
    userLine('');
    T.handleError(e);
    return;
  }
  loadContacts();
}

function renderContacts(view) {
  const sig = F.contactsSignature(view);
  if (sig === state.contactsSig) return;
  state.contactsSig = sig;
  $('contact-requests').replaceChildren(
    ...view.pending.map((c) => {
      const shown = C.boundPeerEmail(c.email);
      const accept = make('button', { type: 'button', class: 'primary', 'aria-label': `Accept request from ${shown}`, text: 'Accept' });
      const decline = make('button', { type: 'button', 'aria-label': `Decline request from ${shown}`, text: 'Decline' });
      const row = make('li', { class: 'contact-row' }, make('span', { class: 'contact-email', text: shown }), accept, decline);
      accept.addEventListener('click', () => respondContact(row, c, true));
      decline.addEventListener('click', () => respondContact(row, c, false));
      return row;
    }),
  );
  T.show($('contact-outgoing'), view.pendingOut.length > 0);
  $('contact-outgoing-list').replaceChildren(...view.pendingOut.map((c) => make('li', { class: 'contact-row', text: C.boundPeerEmail(c.email) })));
  $('contact-accepted').replaceChildren(
    ...view.accepted.map((c) => {
      const shown = C.boundPeerEmail(c.email);
      const send = make('button', { type: 'button', 'aria-label': `Send a file to ${shown}`, text: 'Send file' });
      send.addEventListener('click', () => openEmailCard(c.email));
      return make('li', { class: 'contact-row' }, make('span', { class: 'contact-email', text: shown }), send);
    }),
  );
  T.show($('contact-none'), view.accepted.length === 0);
  $('email-suggestions').replaceChildren(...view.accepted.map((c) => make('option', { value: c.email })));
}

function renderBlocked(ids) {
  const list = (Array.isArray(ids) ? ids : []).filter((id) => typeof id === 'number' || typeof id === 'string');
  const sig = JSON.stringify(list);
  if (sig === state.blockedSig) return;
  state.blockedSig = sig;
  $('contact-blocked').replaceChildren(
    ...list.map((id) => {
      const shown = C.boundPeerText(String(id), 80);
      const btn = make('button', { type: 'button', 'aria-label': `Unblock ${shown}`, text: 'Unblock' });
      btn.addEventListener('click', async () => {
        btn.disabled = true;
        try {
          await T.invoke('contacts_unblock', { accountId: id });
        } catch (e) {
          btn.disabled = false;
          T.handleError(e);
          return;
        }
        loadContacts();
      });
      return make('li', { class: 'contact-row' }, make('span', { class: 'contact-email', text: shown }), btn);
    }),
  );
  T.show($('contact-blocked-hint'), list.length > 0);
}

async function loadContacts() {
  if (!state.linked) return;
  let answer;
  try {
    answer = await T.invoke('contacts_sync');
  } catch (_) {
    pollLine('Contacts unavailable (link a device first).');
    return;
  }
  if (!state.linked) return;
  const view = F.contactsView(answer);
  state.contacts = view.accepted;
  renderContacts(view);
  renderTiles();
  try {
    const local = await T.invoke('contacts_list');
    if (local && typeof local === 'object') renderBlocked(local.blocked);
  } catch (_) {
    /* the blocked list stays as it was */
  }
}

async function loadOwnDevices() {
  if (!state.linked) return;
  try {
    const list = await T.invoke('filesend_own_devices');
    T.clearQuietFailure('own_devices');
    if (!state.linked) return;
    state.ownDevices = objects(list);
  } catch (_) {
    state.ownDevices = [];
    T.noteQuietFailure('own_devices', 'Could not check your linked devices. Restart Tolvarine if this persists.');
  }
  renderTiles();
}

// ---- The account ------------------------------------------------------------------------

function applyAccount() {
  T.show($('account-gate'), !state.linked);
  // Without the account screens there is nothing to link: only say what is not here yet.
  T.show($('account-gate-text'), state.accountAvailable);
  T.show($('account-gate-link'), state.accountAvailable);
  T.show($('account-gate-later'), !state.accountAvailable);
  T.show($('contacts'), state.linked);
  if (!state.linked) {
    state.contacts = [];
    state.ownDevices = [];
    state.contactsSig = null;
    closeEmailCard();
  }
  X.setLinked(state.linked);
  renderTiles();
}

const accountSeq = new C.Sequencer();

async function readAccount() {
  const n = accountSeq.next();
  try {
    const a = await T.invoke('account_status');
    // An event may ask again while a read is out: only the newest answer counts.
    if (!accountSeq.acceptNewer(n)) return;
    const rec = a && typeof a === 'object' ? a : {};
    state.accountAvailable = true;
    state.linked = rec.linked === true;
    state.accountEmail = state.linked && typeof rec.email === 'string' ? rec.email : '';
  } catch (e) {
    if (!accountSeq.acceptNewer(n)) return;
    // A build without the account service sends only to this user's devices on the network.
    state.accountAvailable = K.notAvailable(e) === '';
    state.linked = false;
    state.accountEmail = '';
  }
  applyAccount();
  await X.refreshViews();
}

// ---- Start ------------------------------------------------------------------------------

function wire() {
  $('drop-zone').addEventListener('click', onZoneClick);
  $('send-tiles').addEventListener('click', onTileClick);
  $('email-send').addEventListener('click', emailSend);
  $('email-cancel').addEventListener('click', closeEmailCard);
  $('email-to').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      emailSend();
    }
  });
  $('account-gate-link').addEventListener('click', openAccountSettings);
  $('filesend-retry').addEventListener('click', retryOutage);
  $('files-change-dir').addEventListener('click', (ev) => changeSaveDir(ev.currentTarget));
  $('files-settings-link').addEventListener('click', X.openTransferSettings);
  $('contact-add').addEventListener('click', (ev) => addContact(ev.currentTarget));
  $('contact-add-email').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      addContact($('contact-add'));
    }
  });
  $('contact-invite').addEventListener('click', (ev) => inviteContact(ev.currentTarget));
  $('contact-request').addEventListener('click', (ev) => requestContact(ev.currentTarget));
  T.on('event:tvr://drag-enter', () => markDrag(true));
  T.on('event:tvr://drag-over', () => markDrag(true));
  T.on('event:tvr://drag-leave', () => markDrag(false));
  T.on('event:tvr://drag-drop', onDrop);
  T.on('event:account-status-update', readAccount);
  T.on('filesendOutage', renderOutage);
  T.on('clipboardFiles', renderClipFiles);
  T.on('peers', (peers) => {
    state.peers = objects(peers);
    renderTiles();
  });
  T.on('status', (s) => {
    if (s && typeof s === 'object') T.setText($('files-save-dir'), K.saveDirText(s.save_dir));
  });
}

export function init() {
  build();
  wire();
  X.init(() => Promise.all([loadContacts(), loadOwnDevices()]));
  renderStaged();
  applyAccount();
  readAccount();
}

export { readAccount };
