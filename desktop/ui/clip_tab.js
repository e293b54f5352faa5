// The Clipboard tab: the history list with its search, previews, pin and
// delete, keyboard selection, the file-clip approval band and the banner for devices asking to
// join. The rules live in clip_core.js; this file builds and updates the DOM.
import * as C from './frame_core.js';
import * as K from './clip_core.js';
import * as T from './frame.js';
import * as frame from './frame_status.js';
import * as general from './settings_general.js';
import * as setup from './setup.js';

const $ = (id) => document.getElementById(id);

const setDisabled = (el, off) => {
  if (el && el.disabled !== off) el.disabled = off;
};

const make = T.make;

// ---- Layout -----------------------------------------------------------------------------

function build() {
  const tab = $('tab-clip');
  tab.replaceChildren(
    make(
      'div',
      { id: 'pair-wait-banner', class: 'banner', role: 'region', 'aria-label': 'Device waiting to join', hidden: true },
      make('span', { id: 'pair-wait-text', class: 'banner-text' }),
      make('button', { type: 'button', id: 'pair-wait-go', class: 'primary', text: 'Show it a code' }),
      make('button', { type: 'button', id: 'pair-wait-dismiss', text: 'Not now' }),
    ),
    make(
      'div',
      { class: 'clip-add' },
      make('button', { type: 'button', id: 'clip-add-device', class: 'primary', 'aria-describedby': 'clip-add-hint', text: 'Add a device' }),
      make('span', { id: 'clip-add-hint', class: 'muted', text: 'Connect a phone, tablet, or another computer.' }),
    ),
    make(
      'div',
      { id: 'file-band', class: 'banner', role: 'region', 'aria-label': 'Copied files', hidden: true },
      make('span', { id: 'file-band-text', class: 'banner-text' }),
      make('button', { type: 'button', id: 'file-band-send', class: 'primary', hidden: true, text: 'Send' }),
      make('button', { type: 'button', id: 'file-band-open', hidden: true, text: 'Open Send files' }),
    ),
    make(
      'div',
      { class: 'clip-search-row' },
      make('input', {
        type: 'search',
        id: 'clip-search',
        placeholder: 'Search clips, e.g. invoice',
        'aria-label': 'Search clips',
        'aria-describedby': 'clip-search-hint',
        autocomplete: 'off',
        spellcheck: 'false',
      }),
      make('span', { id: 'clip-counter', class: 'muted', role: 'status', 'aria-live': 'polite' }),
    ),
    make('p', { id: 'clip-search-hint', class: 'muted hint', text: 'Just start typing to search. Up/Down selects, Enter copies, Esc clears.' }),
    make('span', { id: 'clip-row-desc', hidden: true, text: 'Enter copies this clip, Space previews it' }),
    make('ul', { id: 'clip-list', class: 'clip-list', 'aria-label': 'Clip history' }),
    make('p', { id: 'clip-empty', class: 'muted clip-empty', hidden: true }),
    make('p', {
      id: 'clip-preview-hint',
      class: 'muted hint',
      hidden: true,
      text: 'Click a clip to preview it. Double-click to copy it. Pin keeps it; Delete removes it from your connected devices.',
    }),
    make(
      'div',
      { id: 'clip-clear-row', class: 'row-end', hidden: true },
      make('button', { type: 'button', id: 'clip-clear-all', class: 'danger', text: 'Delete all clips...' }),
    ),
  );
}

// ---- State ------------------------------------------------------------------------------

const state = {
  allItems: [],
  fileClips: [],
  batch: K.DEFAULT_BATCH,
  rowsShown: K.DEFAULT_BATCH,
  queryShown: null,
  sig: null,
  selectedId: null,
  selectedIndex: 0,
  renderedIds: [],
  openPreviews: new Set(),
  clickTimer: 0,
  debounce: 0,
  growQueued: false,
  fileSig: null,
  sending: 0,
  waitingKey: '',
  dismissedKey: null,
  // The request the frame's notice card offers; the banner does not offer it again.
  noticeId: null,
  bannerSig: null,
  bannerDevices: [],
  bandChecked: false,
  status: null,
  peers: [],
  vaultDevices: [],
  deviceNames: new Map(),
  deleted: new Map(),
};
const search = new K.SearchState();
const cache = new K.PreviewCache(K.PREVIEW_CACHE_MAX);
const entryById = (id) => state.allItems.find((e) => e.id === id) || (search.archive && search.archive.items.find((e) => e.id === id));

// ---- Rendering --------------------------------------------------------------------------

function highlighted(parent, text, query) {
  for (const part of K.highlightParts(text, query)) {
    parent.append(part.mark ? make('mark', { text: part.text }) : document.createTextNode(part.text));
  }
}

function buildRow(entry, query) {
  const device = K.deviceLabel(entry.device, state.deviceNames);
  const preview = make('div', { class: 'clip-preview', tabindex: '0', 'aria-describedby': 'clip-row-desc' });
  const url = entry.thumb ? K.pngDataUrl(entry.thumb) : '';
  if (url) {
    preview.append(make('img', { class: 'clip-thumb', src: url, alt: '' }));
    const caption = make('span', { class: 'clip-caption' });
    highlighted(caption, K.boundRowPreview(entry.preview) || 'Image', query);
    preview.append(caption);
  } else {
    const body = make('span', { class: 'clip-text' });
    highlighted(body, K.boundRowPreview(entry.preview), query);
    preview.append(body);
  }
  const meta = make('div', { class: 'clip-meta muted' });
  if (entry.pinned === true) meta.append(make('span', { class: 'chip', text: 'pinned' }));
  meta.append(make('span', { class: 'clip-device', text: device }), document.createTextNode(' '), make('span', { class: 'clip-time', text: T.timeText(entry.ts) }));
  const actions = make(
    'div',
    { class: 'clip-actions' },
    make('button', { type: 'button', class: 'clip-pin', 'data-act': 'pin', 'aria-label': K.pinLabel(entry.pinned === true, entry.device, state.deviceNames), text: entry.pinned === true ? 'Unpin' : 'Pin' }),
    make('button', { type: 'button', class: 'clip-delete', 'data-act': 'delete', title: 'Delete this everywhere', 'aria-label': K.deleteLabel(entry.device, state.deviceNames), text: 'Delete' }),
  );
  const full = make('div', { class: 'clip-full', hidden: true });
  const row = make('li', { class: 'clip-row', 'data-key': String(entry.id) }, make('div', { class: 'clip-main' }, preview, meta), actions, full);
  row.dataset.id = String(entry.id);
  if (state.openPreviews.has(entry.id)) {
    const cached = cache.get(entry.id);
    if (cached) fillPreview(full, cached);
    else loadPreview(entry.id, row);
    full.hidden = false;
  }
  return row;
}

const rowOf = (id) => $('clip-list').querySelector(`li[data-id="${CSS.escape(String(id))}"]`);
const idOfRow = (row) => {
  const id = row ? Number(row.dataset.id) : NaN;
  return Number.isFinite(id) ? id : null;
};

function applySelection() {
  const pick = K.reselect(state.renderedIds, state.selectedId, state.selectedIndex);
  state.selectedId = pick.id;
  state.selectedIndex = pick.index;
  for (const row of $('clip-list').children) {
    const on = state.selectedId !== null && idOfRow(row) === state.selectedId;
    if (row.classList.contains('selected') === on) continue;
    row.classList.toggle('selected', on);
    if (on) row.setAttribute('aria-current', 'true');
    else row.removeAttribute('aria-current');
  }
}

function render() {
  const box = $('clip-search');
  const query = K.queryOf(box.value);
  const hasAny = state.allItems.length > 0;
  T.show($('clip-clear-row'), hasAny);
  T.show($('clip-preview-hint'), hasAny);
  if (query !== state.queryShown) state.selectedIndex = 0;
  state.rowsShown = K.rowsFor(state.queryShown, query, state.rowsShown, state.batch);
  const list = K.matches(state.allItems, query, search.archive);
  T.setText($('clip-counter'), K.counterText(query, list.length, state.rowsShown));
  const sig = K.renderSignature(query, state.rowsShown, list, state.deviceNames);
  state.queryShown = query;
  if (sig !== state.sig) {
    state.sig = sig;
    const shown = list.slice(0, state.rowsShown);
    const ul = $('clip-list');
    const active = document.activeElement;
    const focusedRow = active && ul.contains(active) ? active.closest('li') : null;
    const focusedId = focusedRow ? idOfRow(focusedRow) : null;
    const focusedPart = focusedRow && active.classList.contains('clip-preview') ? '.clip-preview' : active && active.dataset && active.dataset.act ? `[data-act="${active.dataset.act}"]` : null;
    ul.replaceChildren(...shown.map((e) => buildRow(e, query)));
    state.renderedIds = shown.map((e) => e.id);
    const empty = $('clip-empty');
    T.setText(empty, shown.length === 0 ? K.emptyText(query) : '');
    T.show(empty, shown.length === 0);
    if (focusedId !== null && focusedPart) {
      const again = rowOf(focusedId);
      const target = again && again.querySelector(focusedPart);
      if (target) target.focus({ preventScroll: true });
    }
    if (shown.length < list.length) queueGrowCheck();
  }
  applySelection();
  reportFileClips();
}

// The file clips go to the Transfers list; those not yet saved count as waiting.
function reportFileClips() {
  const waiting = state.fileClips.filter((e) => e.saved === false).length;
  frame.setAcceptCount(waiting);
  if (T.memo.changed('clip:fileClips', C.signature(state.fileClips))) T.publish('fileClips', state.fileClips.slice());
}

// A delete reaches the history a moment after its command answers: until an answer comes
// without the clip (or a while has passed), answers that still hold it do not bring it back.
const DELETE_GRACE_MS = 15000;
function dropDeleted(list) {
  if (state.deleted.size === 0) return list;
  const now = Date.now();
  const present = new Set(list.map((e) => e.id));
  for (const [id, at] of state.deleted) if (!present.has(id) || now - at > DELETE_GRACE_MS) state.deleted.delete(id);
  return list.filter((e) => !state.deleted.has(e.id));
}

function onHistory(items) {
  const list = dropDeleted(Array.isArray(items) ? items.filter((e) => e && typeof e === 'object') : []);
  state.fileClips = list.filter(K.isFileClip);
  state.allItems = K.listable(list);
  render();
}

// ---- Growing the list -------------------------------------------------------------------

function queueGrowCheck() {
  if (state.growQueued) return;
  state.growQueued = true;
  requestAnimationFrame(() => {
    state.growQueued = false;
    growIfNear();
  });
}

function growIfNear() {
  const ul = $('clip-list');
  if (!ul || ul.getClientRects().length === 0) return;
  const query = K.queryOf($('clip-search').value);
  const total = K.matches(state.allItems, query, search.archive).length;
  if (total <= state.rowsShown) return;
  const bottom = ul.getBoundingClientRect().bottom;
  if (bottom - window.innerHeight > 240) return;
  state.rowsShown += state.batch;
  render();
}

// ---- Search -----------------------------------------------------------------------------

function onSearchInput() {
  clearTimeout(state.debounce);
  state.debounce = 0;
  const query = K.queryOf($('clip-search').value);
  if (search.input(query)) state.debounce = setTimeout(() => runSearch(query), K.DEBOUNCE_MS);
  render();
}

async function runSearch(query) {
  state.debounce = 0;
  const n = search.begin();
  try {
    const items = await T.invoke('search_history', { query, limit: K.SEARCH_LIMIT, offset: 0 });
    const list = Array.isArray(items) ? items.filter((e) => e && typeof e === 'object' && !state.deleted.has(e.id)) : [];
    if (search.answer(n, query, list)) render();
  } catch (_) {
    /* the local matches stay on screen */
  }
}

// ---- Previews, copy, pin, delete --------------------------------------------------------

function fillPreview(box, answer) {
  const v = K.previewView(answer);
  if (v.show === 'image') {
    const url = K.pngDataUrl(v.data);
    box.replaceChildren(url ? make('img', { class: 'clip-full-image', src: url, alt: 'Image clip preview' }) : make('p', { class: 'muted', text: 'No preview available for this clip.' }));
  } else if (v.show === 'text') {
    box.replaceChildren(make('pre', { class: 'clip-full-text', text: v.text }));
  } else {
    box.replaceChildren(make('p', { class: 'muted', text: v.text }));
  }
}

async function loadPreview(id, row) {
  const box = row.querySelector('.clip-full');
  box.replaceChildren(make('p', { class: 'muted', text: 'Loading preview...' }));
  try {
    const answer = await T.invoke('preview_history_item', { id });
    cache.set(id, answer);
    // A row rebuilt meanwhile reopens from the cache itself.
    if (row.isConnected && state.openPreviews.has(id)) fillPreview(box, answer);
  } catch (e) {
    if (row.isConnected) box.replaceChildren(make('p', { class: 'muted', text: 'Could not load preview. Copy the clip to see it in another app.' }));
    T.handleError(e);
  }
}

function togglePreview(id) {
  const row = rowOf(id);
  if (!row) return;
  const box = row.querySelector('.clip-full');
  if (state.openPreviews.has(id)) {
    state.openPreviews.delete(id);
    box.hidden = true;
    box.replaceChildren();
    return;
  }
  state.openPreviews.add(id);
  box.hidden = false;
  const cached = cache.get(id);
  if (cached) fillPreview(box, cached);
  else loadPreview(id, row);
}

function closePreview(id) {
  if (state.openPreviews.has(id)) togglePreview(id);
}

function select(id, scroll) {
  state.selectedId = id;
  const i = state.renderedIds.indexOf(id);
  if (i >= 0) state.selectedIndex = i;
  applySelection();
  if (scroll) {
    const row = rowOf(id);
    if (row) row.scrollIntoView({ block: 'nearest' });
  }
}

async function copy(id) {
  const entry = entryById(id);
  try {
    await T.invoke('copy_history_item', { id });
    T.showStatus(K.copiedSentence(entry));
  } catch (e) {
    T.showErrorPanel(e);
  }
}

async function togglePin(id) {
  const entry = entryById(id);
  if (!entry) return;
  try {
    await T.invoke('set_clip_pinned', { id, pinned: !(entry.pinned === true) });
  } catch (e) {
    T.showErrorPanel(e);
    return;
  }
  frame.refresh();
}

async function remove(id) {
  const yes = await T.confirmDialog({
    title: 'Delete this clip everywhere?',
    body: 'Delete this clip from ALL your devices? This cannot be undone.',
    confirmLabel: 'Delete',
    danger: true,
  });
  if (!yes) return;
  const neighbour = K.neighbourAfterDelete(state.renderedIds, id);
  try {
    await T.invoke('delete_history_item', { id });
  } catch (e) {
    T.handleError(e);
    return;
  }
  cache.delete(id);
  state.openPreviews.delete(id);
  state.deleted.set(id, Date.now());
  // Gone from the page at once; the poll below confirms it from the back end.
  state.allItems = state.allItems.filter((e) => e.id !== id);
  if (search.archive) search.archive.items = search.archive.items.filter((e) => e.id !== id);
  if (state.selectedId === id) state.selectedId = neighbour;
  render();
  const target = neighbour !== null ? rowOf(neighbour) : null;
  if (target) target.querySelector('.clip-preview').focus();
  else $('clip-search').focus();
  frame.refresh();
}

async function clearAll(btn) {
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await T.invoke('clear_remote_history');
    T.showStatus('History cleared on all devices.');
  } catch (e) {
    const err = C.normalizeError(e);
    if (!`${err.message}\n${err.detail}`.includes('Delete cancelled')) T.handleError(e);
  } finally {
    btn.disabled = false;
  }
}

function wireList() {
  const ul = $('clip-list');
  ul.addEventListener('focusin', (ev) => {
    const p = ev.target.closest('.clip-preview');
    if (p) select(idOfRow(p.closest('li')), false);
  });
  ul.addEventListener('click', (ev) => {
    const row = ev.target.closest('li.clip-row');
    if (!row) return;
    const id = idOfRow(row);
    const act = ev.target.closest('[data-act]');
    if (act) {
      if (act.dataset.act === 'pin') togglePin(id);
      else if (act.dataset.act === 'delete') remove(id);
      return;
    }
    if (!ev.target.closest('.clip-preview, .clip-meta')) return;
    select(id, false);
    clearTimeout(state.clickTimer);
    state.clickTimer = setTimeout(() => {
      state.clickTimer = 0;
      togglePreview(id);
    }, 250);
  });
  ul.addEventListener('dblclick', (ev) => {
    const row = ev.target.closest('li.clip-row');
    if (!row || ev.target.closest('[data-act]') || !ev.target.closest('.clip-preview, .clip-meta')) return;
    clearTimeout(state.clickTimer);
    state.clickTimer = 0;
    const id = idOfRow(row);
    select(id, false);
    closePreview(id);
    copy(id);
  });
  ul.addEventListener('keydown', (ev) => {
    const p = ev.target.closest && ev.target.closest('.clip-preview');
    if (!p) return;
    const id = idOfRow(p.closest('li'));
    if (ev.key === 'Enter') {
      ev.preventDefault();
      ev.stopPropagation();
      copy(id);
    } else if (ev.key === ' ') {
      ev.preventDefault();
      ev.stopPropagation();
      togglePreview(id);
    }
  });
}

// ---- Keyboard selection -----------------------------------------------------------------

const ACTIONABLE = 'button, a[href], summary, [role="button"], input, textarea, select, [contenteditable=""], [contenteditable="true"]';

function tabActive() {
  return !$('running-pane').hidden && T.activeTab() === 'clip' && !document.querySelector('.overlay.show') && !general.isRecording();
}

function onWindowKey(ev) {
  if (ev.defaultPrevented || !tabActive()) return;
  const box = $('clip-search');
  const target = ev.target instanceof Element ? ev.target : null;
  const inBox = target === box;
  // Other fields, and editable elements, keep their own keys.
  if (target && !inBox && target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]')) return;
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    if (state.renderedIds.length === 0) return;
    ev.preventDefault();
    moveSelection(ev.key, target);
    return;
  }
  if (ev.key === 'Enter') {
    if (target && !inBox && target.closest('button, a[href], summary, [role="button"]')) return;
    if (state.selectedId === null || !state.renderedIds.includes(state.selectedId)) return;
    ev.preventDefault();
    copy(state.selectedId);
    return;
  }
  if (ev.key === 'Escape') {
    if (box.value !== '') {
      ev.preventDefault();
      box.value = '';
      onSearchInput();
      box.focus();
    } else if (inBox) {
      ev.preventDefault();
      box.blur();
    }
    return;
  }
  if (inBox || !K.typesIntoSearch(ev)) return;
  if (target && target.closest(ACTIONABLE)) return;
  ev.preventDefault();
  box.focus();
  const start = box.selectionStart === null ? box.value.length : box.selectionStart;
  const end = box.selectionEnd === null ? start : box.selectionEnd;
  box.setRangeText(ev.key, start, end, 'end');
  onSearchInput();
}

function moveSelection(key, target) {
  const query = K.queryOf($('clip-search').value);
  const total = K.matches(state.allItems, query, search.archive).length;
  const has = state.selectedId !== null && state.renderedIds.includes(state.selectedId);
  const step = K.arrowStep(key, state.selectedIndex, has, state.renderedIds.length, total > state.rowsShown);
  if (!step) return;
  if (step.grow) {
    state.rowsShown += state.batch;
    render();
  }
  const id = state.renderedIds[Math.min(step.index, state.renderedIds.length - 1)];
  select(id, true);
  // Focus follows the selection when it was on a row already.
  if (target && target.closest('#clip-list')) {
    const row = rowOf(id);
    if (row) row.querySelector('.clip-preview').focus({ preventScroll: true });
  }
}

// ---- File-clip approval band ------------------------------------------------------------

const BAND_SITES = {
  files: ['clip_files', 'Clipboard file check is unavailable. Restart Tolvarine if this persists.'],
  band: ['file_band', 'Could not check the file size limit for copied files. Restart Tolvarine if this persists.'],
};

async function pollFileBand() {
  if ($('running-pane').hidden) return;
  let files;
  try {
    files = await T.invoke('get_clipboard_files');
    T.clearQuietFailure(BAND_SITES.files[0]);
  } catch (_) {
    T.noteQuietFailure(...BAND_SITES.files);
    return;
  }
  const list = Array.isArray(files) ? files : [];
  let band = null;
  if (list.length > 0) {
    try {
      band = await T.invoke('file_clip_band');
      T.clearQuietFailure(BAND_SITES.band[0]);
    } catch (_) {
      T.noteQuietFailure(...BAND_SITES.band);
      return;
    }
  }
  if (state.sending > 0) return;
  const sig = K.fileBandSignature(list, band);
  if (sig === state.fileSig) return;
  state.fileSig = sig;
  T.publish('clipboardFiles', { files: list, band });
  const plan = K.fileBandPlan(list, band);
  T.show($('file-band'), plan.show !== 'none');
  T.setText($('file-band-text'), plan.text);
  T.show($('file-band-send'), plan.show === 'ask');
  T.show($('file-band-open'), plan.show === 'too_large' && Boolean($('tabbtn-files')) && !$('tabbtn-files').hidden);
  const send = $('file-band-send');
  setDisabled(send, false);
  T.setText(send, 'Send');
}

async function approveFileClip(btn) {
  if (btn.disabled) return;
  state.sending += 1;
  btn.disabled = true;
  T.setText(btn, 'Sending...');
  try {
    await T.invoke('approve_file_clip');
    T.setText(btn, 'Sent');
  } catch (e) {
    T.handleError(e);
    T.setText(btn, 'Send');
    btn.disabled = false;
  } finally {
    state.sending -= 1;
    // The next tick redraws the band, so the same selection can be sent again.
    state.fileSig = null;
  }
}

// ---- Pair-waiting banner ----------------------------------------------------------------

function hideBanner() {
  T.show($('pair-wait-banner'), false);
  state.bannerSig = null;
}

async function pollWaitingDevices() {
  const addOpen = $('add-device') && $('add-device').classList.contains('show');
  const joining = setup.joiningOverLan();
  if ($('running-pane').hidden || addOpen || joining) {
    hideBanner();
    return;
  }
  let devices;
  try {
    devices = C.stillWaiting(await T.invoke('lan_approve_browse_poll_cmd'), state.vaultDevices);
  } catch (_) {
    return;
  }
  const plan = K.bannerPlan(devices, state.dismissedKey, state.noticeId);
  state.waitingKey = plan.key;
  if (plan.hide) {
    hideBanner();
    return;
  }
  state.bannerDevices = devices.filter((d) => state.noticeId === null || d.requestId !== state.noticeId);
  if (plan.sig === state.bannerSig) return;
  state.bannerSig = plan.sig;
  T.setText($('pair-wait-text'), plan.text);
  T.setText($('pair-wait-go'), plan.button);
  T.show($('pair-wait-banner'), true);
}

// The add-device screen belongs to the devices screens; without them the bare overlay opens.
function openAddDevice() {
  if (T.hasSubscribers('openAddDevice')) T.publish('openAddDevice');
  else T.openOverlay($('add-device'));
}

function bannerGo() {
  const devices = state.bannerDevices;
  state.dismissedKey = null;
  hideBanner();
  openAddDevice();
  if (devices.length !== 1) return;
  const d = devices[0];
  const name = C.peerLabel(d.name);
  if (d.source === 'asked' && d.requestId !== undefined && d.requestId !== null) {
    T.publish('acceptNearbyRequest', { requestId: d.requestId, name });
  } else {
    T.publish('startNearbyPairing', { hosts: d.hosts, port: d.port, name, pv: d.pv });
  }
}

function bannerDismiss() {
  state.dismissedKey = state.waitingKey;
  hideBanner();
}

// ---- Start ------------------------------------------------------------------------------

function wire() {
  $('clip-search').addEventListener('input', onSearchInput);
  wireList();
  $('clip-clear-all').addEventListener('click', (ev) => clearAll(ev.currentTarget));
  $('clip-add-device').addEventListener('click', openAddDevice);
  $('file-band-send').addEventListener('click', (ev) => approveFileClip(ev.currentTarget));
  $('file-band-open').addEventListener('click', () => T.gotoTab('files'));
  $('pair-wait-go').addEventListener('click', bannerGo);
  $('pair-wait-dismiss').addEventListener('click', bannerDismiss);
  window.addEventListener('keydown', onWindowKey);
  window.addEventListener('scroll', queueGrowCheck, { passive: true });
  window.addEventListener('resize', queueGrowCheck);
  T.on('running', (status) => {
    state.batch = K.batchSize(status && status.display_limit);
    state.status = status;
    state.deviceNames = K.deviceNames(state.status, state.peers, state.vaultDevices);
    // The band's first check as soon as the tab can show it, not a tick later.
    if (!state.bandChecked) {
      state.bandChecked = true;
      pollFileBand();
    }
  });
  T.on('peers', (peers) => {
    state.peers = Array.isArray(peers) ? peers : [];
    state.deviceNames = K.deviceNames(state.status, state.peers, state.vaultDevices);
    if (state.sig !== null) render();
  });
  T.on('vaultDevices', (list) => {
    state.vaultDevices = Array.isArray(list) ? list : [];
    state.deviceNames = K.deviceNames(state.status, state.peers, state.vaultDevices);
    if (state.sig !== null) render();
  });
  T.on('history', onHistory);
  T.on('pairRequestNotice', (id) => {
    state.noticeId = id === undefined ? null : id;
    // At once, so the two never show one request together, not even until the next poll.
    if (id !== null && id !== undefined && state.bannerDevices.some((d) => d.requestId === id)) pollWaitingDevices();
  });
  T.on('tab:clip', queueGrowCheck);
}

export function init() {
  build();
  wire();
  T.every(1500, pollFileBand);
  T.every(3000, pollWaitingDevices);
}

export const fileClips = () => state.fileClips.slice();

// A clip deleted elsewhere on the page: gone from the preview cache, and not brought back by an
// answer that still holds it.
export function forgetClip(id) {
  cache.delete(id);
  state.openPreviews.delete(id);
  state.deleted.set(id, Date.now());
}

// The next file-band check publishes the clipboard's files again, even when unchanged.
export function forgetFileBand() {
  state.fileSig = null;
}
export const selectedId = () => state.selectedId;

export { render, openAddDevice };
