// The Send files tab's Transfers list (live LAN rows, offers, file clips and the account's
// transfers, with search, paging and the row actions) and the three cards that bring incoming
// files to the user wherever they are: the offer from a contact, the file just saved, and the
// file a trusted device offers over the local network. The rules live in files_core.js.
import * as C from './frame_core.js';
import * as F from './files_core.js';
import * as T from './frame.js';
import * as frame from './frame_status.js';
import * as clip from './clip_tab.js';

const $ = (id) => document.getElementById(id);
const make = T.make;
const objects = (v) => (Array.isArray(v) ? v.filter((x) => x !== null && typeof x === 'object' && !Array.isArray(x)) : []);

const setDisabled = (el, off) => {
  if (el && el.disabled !== off) el.disabled = off;
};

// ---- Layout -----------------------------------------------------------------------------

function buildSection() {
  return make(
    'section',
    { id: 'transfers', class: 'transfers', 'aria-labelledby': 'transfers-title' },
    make('h2', { id: 'transfers-title', text: 'Transfers' }),
    make(
      'div',
      { class: 'transfers-toolbar' },
      make('input', {
        type: 'search',
        id: 'transfers-search',
        placeholder: 'Search by person or file name',
        'aria-label': 'Search by person or file name',
        autocomplete: 'off',
        spellcheck: 'false',
      }),
      make('button', { type: 'button', id: 'transfers-clear', text: 'Clear finished', hidden: true }),
      make('button', { type: 'button', id: 'transfers-cancel-all', class: 'danger', text: 'Cancel all', hidden: true }),
    ),
    make('ul', { id: 'transfers-list', class: 'transfers-list', 'aria-labelledby': 'transfers-title' }),
    make('p', { id: 'transfers-empty', class: 'muted transfers-empty', hidden: true }),
    make('p', { id: 'transfers-footer', class: 'muted hint', hidden: true }),
    make('div', { class: 'row-end' }, make('button', { type: 'button', id: 'transfers-more', text: 'Show more', hidden: true })),
  );
}

// ---- State ------------------------------------------------------------------------------

const state = {
  linked: false,
  thisDeviceId: '',
  deviceNames: new Map(),
  // Live LAN rows as the events left them, and as the list last drew them: progress reaches
  // the screen at most once a second, whatever the event rate.
  live: [],
  liveShown: [],
  paintTimer: 0,
  lastProgressPaint: -Infinity,
  offers: [],
  clips: [],
  transfers: [],
  fileStates: new Map(),
  query: '',
  pageSize: F.PAGE_SIZE,
  filledPage: false,
  debounce: 0,
  listSig: null,
  shown: [],
  rowEls: new Map(),
  rowByKey: new Map(),
  // "<row key>|<act>" of the buttons whose command runs.
  pending: new Set(),
  rowIds: 0,
  // The offer card.
  offerKey: null,
  offerShown: null,
  offerRevoked: false,
  offerBusy: false,
  offerSnoozed: null,
  // The arrival card.
  arrivals: [],
  arrivalShown: null,
  // The LAN-file card.
  lanQueue: [],
  lanShown: null,
  lanBusy: false,
};
const seqs = { transfers: new C.Sequencer(), offers: new C.Sequencer(), states: new C.Sequencer() };
const mintProgressId = F.makeProgressIds(() => Date.now());

const QUIET = {
  transfers: 'Could not load your transfers list. Restart Tolvarine if this persists.',
  offers: 'Could not check for files your contacts are sending. Restart Tolvarine if this persists.',
  arrivals: 'Could not check for received files. Restart Tolvarine if this persists.',
  lanOffers: 'Could not check for incoming LAN file offers. Restart Tolvarine if this persists.',
};

// ---- The list ---------------------------------------------------------------------------

function buildRowEl(row) {
  state.rowIds += 1;
  const lineId = `tx-line-${state.rowIds}`;
  const li = make('li', { class: `tx-row${row.crossed ? ' crossed' : ''}${row.top ? ' top' : ''}` });
  li.dataset.key = row.key;
  const line = make('p', { class: 'tx-line', id: lineId }, document.createTextNode(row.lead), make('strong', { class: 'tx-peer', text: row.peer }));
  if (row.file) line.append(document.createTextNode(`: ${row.file}`));
  li.append(line, make('p', { class: `tx-status${row.danger ? ' danger' : ''}`, text: row.status }));
  if (row.bar !== null) {
    li.append(make('progress', { class: 'tx-bar', max: '1', value: barValue(row.bar), 'aria-labelledby': lineId }));
  }
  if (row.crossed) li.append(make('p', { class: 'tx-note', text: 'file moved or deleted' }));
  const buttons = row.actions.map((a) => {
    const b = make('button', { type: 'button', 'data-act': a.act, 'aria-describedby': lineId, class: a.primary ? 'primary' : '', text: a.label });
    if (row.crossed && (a.act === 'open' || a.act === 'reveal')) b.disabled = true;
    return b;
  });
  if (row.remove) {
    const what = row.remove === 'clip' ? 'from your history' : 'from the list';
    buttons.push(make('button', { type: 'button', 'data-act': 'remove', class: 'tx-remove', 'aria-label': `Remove ${row.file || 'this transfer'} ${what}`, text: 'Remove' }));
  }
  if (buttons.length) li.append(make('div', { class: 'tx-actions' }, ...buttons));
  for (const b of buttons) if (state.pending.has(`${row.key}|${b.dataset.act}`)) paintButton(b, b.dataset.act, true, row);
  return li;
}

const barValue = (f) => String(Math.round(f * 1000) / 1000);

function paintButton(btn, act, busy, row) {
  if (busy) {
    setDisabled(btn, true);
    T.setText(btn, F.PENDING_LABELS[act] || btn.textContent);
    return;
  }
  const model = row && row.actions.find((a) => a.act === act);
  setDisabled(btn, Boolean(row && row.crossed && (act === 'open' || act === 'reveal')));
  T.setText(btn, model ? model.label : 'Remove');
}

function listView() {
  return {
    live: state.liveShown,
    offers: state.offers,
    clips: state.clips,
    transfers: state.transfers,
    fileStates: state.fileStates,
    query: state.query,
    thisDeviceId: state.thisDeviceId,
    deviceNames: state.deviceNames,
  };
}

function render() {
  const ul = $('transfers-list');
  if (!ul) return;
  const list = F.buildRows(listView());
  const sig = F.structureSignature(list);
  if (sig !== state.listSig) rebuild(ul, list, sig);
  else patch(list);
  T.setText($('transfers-empty'), list.empty);
  T.show($('transfers-empty'), list.empty !== '');
  T.setText($('transfers-footer'), list.footer);
  T.show($('transfers-footer'), list.footer !== '');
  T.show($('transfers-more'), state.linked && state.filledPage);
  T.show($('transfers-clear'), state.linked);
  T.show($('transfers-cancel-all'), state.linked);
}

function rebuild(ul, list, sig) {
  const active = document.activeElement;
  let focus = null;
  if (active && ul.contains(active)) {
    const li = active.closest('li[data-key]');
    if (li) focus = { key: li.dataset.key, act: active.dataset ? active.dataset.act : undefined };
  }
  const oldKeys = state.shown.map((r) => r.key);
  state.listSig = sig;
  state.shown = list.rows;
  state.rowByKey = new Map(list.rows.map((r) => [r.key, r]));
  state.rowEls = new Map();
  const els = list.rows.map((r) => {
    const el = buildRowEl(r);
    state.rowEls.set(r.key, el);
    return el;
  });
  ul.replaceChildren(...els);
  if (!focus) return;
  const key = F.refocusKey(oldKeys, focus.key, list.rows);
  const li = key === null ? null : state.rowEls.get(key);
  const same = li && key === focus.key && focus.act ? li.querySelector(`button[data-act="${CSS.escape(focus.act)}"]:not(:disabled)`) : null;
  const target = same || (li && li.querySelector('button:not(:disabled)'));
  if (target) target.focus({ preventScroll: true });
  else $('transfers-search').focus({ preventScroll: true });
}

// Only the words and the bars of running rows change; nothing else is touched.
function patch(list) {
  state.shown = list.rows;
  for (const row of list.rows) {
    state.rowByKey.set(row.key, row);
    const li = state.rowEls.get(row.key);
    if (!li) continue;
    T.setText(li.querySelector('.tx-status'), row.status);
    const bar = row.bar === null ? null : li.querySelector('.tx-bar');
    if (bar) {
      const v = barValue(row.bar);
      if (bar.getAttribute('value') !== v) bar.setAttribute('value', v);
    }
  }
}

function commitLive() {
  state.liveShown = state.live.slice();
}

function paintProgress() {
  state.lastProgressPaint = Date.now();
  commitLive();
  render();
}

function scheduleProgress() {
  if (state.paintTimer) return;
  const wait = state.lastProgressPaint + F.PROGRESS_PAINT_MS - Date.now();
  if (wait <= 0) {
    paintProgress();
    return;
  }
  state.paintTimer = setTimeout(() => {
    state.paintTimer = 0;
    paintProgress();
  }, wait);
}

function setLive(rows) {
  state.live = rows;
  commitLive();
  render();
}

// ---- Live LAN rows of this page's sends -------------------------------------------------

// A row for one file about to go to a trusted device; its id is the send's progress id.
function startLanSend(peer, name) {
  const id = mintProgressId();
  setLive([...state.live, { id, direction: 'send', peer, name: C.boundPeerFile(name), done: 0, total: 0, state: 'active', message: '' }]);
  return id;
}

function endLanSend(id, message) {
  const i = state.live.findIndex((r) => r.id === id);
  if (i < 0) return;
  const row = { ...state.live[i] };
  if (message === null) row.state = 'done';
  else {
    row.state = 'error';
    row.message = C.boundServerText(message) || 'Transfer failed.';
  }
  setLive([...state.live.slice(0, i), row, ...state.live.slice(i + 1)]);
}

function onLanProgress(ev) {
  const e = ev && typeof ev === 'object' ? ev : {};
  // An offer already on the card, or waiting for it, is not drawn as a row as well.
  const id = typeof e.id === 'string' ? e.id : '';
  if (e.kind === 'start' && (state.lanQueue.some((q) => q.transferId === id) || (state.lanShown && state.lanShown.transferId === id))) return;
  const next = F.applyLanProgress(state.live, e);
  if (!next) return;
  state.live = next;
  if (e.kind === 'progress') scheduleProgress();
  else {
    commitLive();
    render();
  }
}

// ---- Reading the sources ----------------------------------------------------------------

async function loadTransfers() {
  if (!state.linked) return;
  const n = seqs.transfers.next();
  const limit = state.pageSize;
  try {
    const list = await T.invoke('transfers_search', { query: state.query === '' ? null : state.query, limit, offset: 0 });
    if (!seqs.transfers.acceptNewer(n)) return;
    T.clearQuietFailure('transfers');
    state.transfers = objects(list);
    state.filledPage = state.transfers.length >= limit;
  } catch (_) {
    if (seqs.transfers.acceptNewer(n)) T.noteQuietFailure('transfers', QUIET.transfers);
    return;
  }
  render();
}

async function loadOffers() {
  if (!state.linked) return;
  const n = seqs.offers.next();
  try {
    const list = await T.invoke('filesend_offers');
    if (!seqs.offers.acceptNewer(n)) return;
    T.clearQuietFailure('offers');
    state.offers = objects(list);
  } catch (_) {
    if (seqs.offers.acceptNewer(n)) T.noteQuietFailure('offers', QUIET.offers);
    return;
  }
  render();
  renderOfferCard();
}

const tabShown = () => !$('running-pane').hidden && T.activeTab() === 'files';

// Whether the received files are still where they were saved, while the tab is on screen.
async function checkFileStates() {
  if (!tabShown()) return;
  const ids = F.fileStateIds(state.transfers, state.clips, state.thisDeviceId);
  const n = seqs.states.next();
  if (ids.transfers.length === 0 && ids.clips.length === 0) {
    seqs.states.acceptNewer(n);
    state.fileStates = new Map();
    render();
    return;
  }
  const ask = (cmd, list) => (list.length === 0 ? null : T.invoke(cmd, { ids: list }).catch(() => null));
  const [a, b] = await Promise.all([ask('transfers_file_state', ids.transfers), ask('clip_files_state', ids.clips)]);
  if (!seqs.states.acceptNewer(n)) return;
  state.fileStates = F.mergeFileStates(a, b);
  render();
}

// ---- Row actions ------------------------------------------------------------------------

async function respond(transferId, email, accept, trustSender) {
  try {
    await T.invoke('filesend_respond', { transferId, accept, trustSender });
  } catch (e) {
    T.handleError(e, { message: F.filesendErrorMessage(C.normalizeError(e).message, email) });
  }
  await refreshViews();
}

async function onPath(cmd, path) {
  try {
    await T.invoke(cmd, { path });
  } catch (e) {
    T.handleError(e);
  }
}

async function afterTransferCommand(cmd, transferId) {
  try {
    await T.invoke(cmd, { transferId });
  } catch (e) {
    T.handleError(e);
  }
  await refreshViews();
}

const ACTIONS = {
  accept: (row) => respond(row.ref.id, row.ref.email, true, false),
  decline: (row) => respond(row.ref.id, row.ref.email, false, false),
  always: (row) => respond(row.ref.id, row.ref.email, true, true),
  'accept-clip': async (row) => {
    try {
      await T.invoke('accept_clip_file', { id: row.ref.id });
    } catch (e) {
      T.handleError(e, { message: F.filesendErrorMessage(C.normalizeError(e).message, '') });
    }
    await frame.refresh();
  },
  'save-as': async (row) => {
    try {
      await T.invoke('save_clip_file', { id: row.ref.id });
    } catch (e) {
      T.handleError(e);
    }
    await frame.refresh();
  },
  open: (row) => onPath('open_received_path', row.ref.path),
  reveal: (row) => onPath('reveal_received_path', row.ref.path),
  cancel: (row) => afterTransferCommand('filesend_cancel', row.ref.id),
  resume: (row) => afterTransferCommand('filesend_resume_now', row.ref.id),
  retry: (row) => afterTransferCommand('filesend_resume_now', row.ref.id),
};

async function removeRow(row) {
  if (row.ref.type === 'live') {
    setLive(state.live.filter((r) => r.id !== row.ref.id));
    return;
  }
  const clipRow = row.ref.type === 'clip';
  const yes = await T.confirmDialog(
    clipRow
      ? { title: 'Remove from history?', body: 'Remove this from your history? This cannot be undone.', confirmLabel: 'Remove', danger: true }
      : {
          title: 'Remove this transfer?',
          body: 'Remove this transfer from the list?\n\nThe file itself is not deleted. The list entry cannot be brought back.',
          confirmLabel: 'Remove',
          danger: true,
        },
  );
  if (!yes) return;
  try {
    if (clipRow) await T.invoke('delete_history_item', { id: row.ref.id });
    else await T.invoke('transfers_remove', { transferId: row.ref.id });
  } catch (e) {
    T.handleError(e);
    return;
  }
  if (clipRow) {
    clip.forgetClip(row.ref.id);
    state.clips = state.clips.filter((e) => e.id !== row.ref.id);
    render();
    frame.refresh();
  } else {
    state.transfers = state.transfers.filter((t) => t.transferId !== row.ref.id);
    render();
    loadTransfers();
  }
}

async function runAction(key, act) {
  const row = state.rowByKey.get(key);
  if (!row) return;
  if (act === 'remove') {
    await removeRow(row);
    return;
  }
  const run = ACTIONS[act];
  const pk = `${key}|${act}`;
  if (!run || state.pending.has(pk)) return;
  state.pending.add(pk);
  const btnOf = () => {
    const li = state.rowEls.get(key);
    return li ? li.querySelector(`button[data-act="${CSS.escape(act)}"]`) : null;
  };
  const btn = btnOf();
  if (btn) paintButton(btn, act, true, row);
  try {
    await run(row);
  } finally {
    state.pending.delete(pk);
    // The row as it is now; one that is gone, or lost this button, is left alone.
    const now = btnOf();
    if (now) paintButton(now, act, false, state.rowByKey.get(key));
  }
}

// ---- Search, paging, toolbar ------------------------------------------------------------

function onSearchInput() {
  clearTimeout(state.debounce);
  state.debounce = setTimeout(() => {
    state.debounce = 0;
    state.query = $('transfers-search').value.trim();
    state.pageSize = F.PAGE_SIZE;
    render();
    loadTransfers();
  }, F.SEARCH_DEBOUNCE_MS);
}

function showMore() {
  state.pageSize += F.PAGE_SIZE;
  loadTransfers();
}

async function toolbarCommand(btn, ask, cmd, args) {
  if (btn.disabled) return;
  if (!(await T.confirmDialog(ask))) return;
  btn.disabled = true;
  try {
    await T.invoke(cmd, args);
  } catch (e) {
    T.showErrorPanel(e);
  } finally {
    btn.disabled = false;
  }
  await refreshViews();
}

const CLEAR_ASK = {
  title: 'Clear finished transfers?',
  body: 'Clear finished transfers from the list? Active, queued, interrupted, and expired (retry-able) transfers are kept.',
  confirmLabel: 'Clear',
  danger: true,
};
const CANCEL_ALL_ASK = {
  title: 'Cancel every transfer?',
  body: 'Cancel and remove ALL transfers? This stops every in-flight, queued, interrupted, and expired transfer and clears the whole list. Finished transfers are removed too. This cannot be undone.',
  confirmLabel: 'Cancel all',
  cancelLabel: 'Keep transfers',
  danger: true,
};

// ---- The offer card ---------------------------------------------------------------------

const offerEl = () => $('offer-card');
const isUp = (el) => el.classList.contains('show');

function raise(el) {
  if (isUp(el)) return;
  el.classList.add('show');
  T.overlayOpenedUnlessConfirm(el);
}

function renderOfferCard() {
  const el = offerEl();
  const card = F.offerCard(state.offers);
  if (!card) {
    state.offerKey = null;
    state.offerShown = null;
    state.offerRevoked = false;
    state.offerSnoozed = null;
    T.closeOverlay(el);
    return;
  }
  // Options sent the user to Settings: the same offer waits there until they come back.
  if (state.offerSnoozed === card.key && T.activeTab() === 'settings') return;
  state.offerSnoozed = null;
  if (card.key !== state.offerKey || state.offerRevoked) {
    T.setText($('offer-count'), card.count);
    T.show($('offer-count'), card.count !== '');
    T.setText($('offer-title'), card.title);
    T.setText($('offer-file'), card.file);
    T.setText($('offer-size'), card.size);
    state.offerKey = card.key;
    state.offerRevoked = false;
  }
  state.offerShown = card;
  if (!state.offerBusy) {
    setDisabled($('offer-accept'), false);
    setDisabled($('offer-decline'), false);
  }
  if (isUp(el)) keepFocusIn(el, $('offer-decline'));
  else raise(el);
}

// A card that stays up while its buttons were disabled under the focus gives it to `target`.
function keepFocusIn(card, target) {
  const active = document.activeElement;
  if (T.topmostOverlay() !== card || (active && card.contains(active) && !active.disabled)) return;
  if (!target.disabled) target.focus();
}

async function answerOffer(accept) {
  const o = state.offerShown;
  if (!o || state.offerRevoked || state.offerBusy) return;
  state.offerBusy = true;
  setDisabled($('offer-accept'), true);
  setDisabled($('offer-decline'), true);
  try {
    await T.invoke('filesend_respond', { transferId: o.transferId, accept, trustSender: false });
  } catch (e) {
    T.handleError(e, { message: F.filesendErrorMessage(C.normalizeError(e).message, o.email) });
  }
  state.offerBusy = false;
  // The buttons come back with the next answer, which holds the next offer or none.
  state.offerKey = null;
  await refreshViews();
}

function offerOptions() {
  state.offerSnoozed = state.offerKey;
  T.closeOverlay(offerEl());
  openTransferSettings();
}

function onOfferRevoked(p) {
  const id = p && typeof p === 'object' && typeof p.transferId === 'string' ? p.transferId : '';
  if (!id) return;
  const onCard = state.offerShown && state.offerShown.transferId === id && isUp(offerEl());
  state.offers = state.offers.filter((o) => o.transferId !== id);
  render();
  if (!onCard) return;
  state.offerShown = null;
  state.offerRevoked = true;
  T.show($('offer-count'), false);
  T.setText($('offer-title'), 'Handled on your other device');
  T.setText($('offer-file'), '');
  T.setText($('offer-size'), 'This offer was withdrawn.');
  setDisabled($('offer-accept'), true);
  setDisabled($('offer-decline'), true);
  keepFocusIn(offerEl(), $('offer-options'));
}

function openTransferSettings() {
  T.gotoTab('settings');
  const d = $('settings-transfers');
  if (!d) return;
  d.open = true;
  d.scrollIntoView({ block: 'start' });
  const s = d.querySelector('summary');
  if (s) s.focus({ preventScroll: true });
}

// ---- The arrival card -------------------------------------------------------------------

async function pollArrivals() {
  let got;
  try {
    got = await T.invoke('take_arrivals');
    T.clearQuietFailure('arrivals');
  } catch (_) {
    T.noteQuietFailure('arrivals', QUIET.arrivals);
    return;
  }
  state.arrivals.push(...objects(got));
  if (!state.arrivalShown) nextArrival();
}

function nextArrival() {
  const el = $('arrival-card');
  const entry = state.arrivals.shift() || null;
  state.arrivalShown = entry;
  if (!entry) {
    T.closeOverlay(el);
    return;
  }
  T.setText($('arrival-title'), F.arrivalTitle(entry));
  const hasPath = typeof entry.path === 'string' && entry.path !== '';
  setDisabled($('arrival-open'), !hasPath);
  setDisabled($('arrival-reveal'), !hasPath);
  if (isUp(el)) keepFocusIn(el, $('arrival-close'));
  else raise(el);
}

async function arrivalPath(cmd) {
  const entry = state.arrivalShown;
  if (!entry) return;
  await onPath(cmd, entry.path);
  if (state.arrivalShown === entry) nextArrival();
}

// Close shows the next file when one waits; only the last one lets the card close.
function onArrivalClick(ev) {
  if (!(ev.target instanceof Element) || !ev.target.closest('#arrival-close')) return;
  if (state.arrivals.length > 0) {
    ev.stopPropagation();
    nextArrival();
  } else state.arrivalShown = null;
}

// ---- The LAN-file card ------------------------------------------------------------------

async function pollLanFiles() {
  let got;
  try {
    got = await T.invoke('poll_incoming_lan_files');
    T.clearQuietFailure('lan_offers');
  } catch (_) {
    T.noteQuietFailure('lan_offers', QUIET.lanOffers);
    return;
  }
  const pending = objects(got);
  const ids = new Set(pending.map((r) => r.transferId));
  // The card takes the place of the row that showed the file coming in.
  if (state.live.some((r) => ids.has(r.id))) setLive(state.live.filter((r) => !ids.has(r.id)));
  state.lanQueue = F.mergeLanOffers(state.lanQueue, state.lanShown ? state.lanShown.transferId : null, pending);
  // A file withdrawn meanwhile (the sender gave up, or it was answered elsewhere) cannot be saved.
  const gone = state.lanShown && !state.lanBusy && !ids.has(state.lanShown.transferId);
  if (!state.lanShown || gone) nextLanFile();
  else writeLanCount();
}

function writeLanCount() {
  const waiting = state.lanQueue.length + 1;
  const count = waiting > 1 ? `1 of ${waiting}` : '';
  T.setText($('lanfile-count'), count);
  T.show($('lanfile-count'), count !== '');
}

function nextLanFile() {
  const el = $('lanfile-offer');
  const offer = state.lanQueue.shift() || null;
  state.lanShown = offer;
  if (!offer) {
    T.closeOverlay(el);
    return;
  }
  const card = F.lanFileCard(offer, state.lanQueue.length + 1);
  T.setText($('lanfile-title'), card.title);
  T.setText($('lanfile-file'), card.file);
  T.setText($('lanfile-size'), card.size);
  writeLanCount();
  setDisabled($('lanfile-save'), false);
  setDisabled($('lanfile-decline'), false);
  if (isUp(el)) keepFocusIn(el, $('lanfile-decline'));
  else raise(el);
}

async function answerLanFile(save) {
  const offer = state.lanShown;
  if (!offer || state.lanBusy) return;
  state.lanBusy = true;
  setDisabled($('lanfile-save'), true);
  setDisabled($('lanfile-decline'), true);
  if (save) T.showError('');
  try {
    await T.invoke(save ? 'save_incoming_lan_file' : 'decline_incoming_lan_file', { transferId: offer.transferId });
  } catch (e) {
    T.handleError(e);
  }
  state.lanBusy = false;
  if (state.lanShown === offer) nextLanFile();
}

// ---- Start ------------------------------------------------------------------------------

// The views the account feeds: offers and transfers here, contacts and devices in the tab.
let refreshOthers = async () => {};
async function refreshViews() {
  if (!state.linked) return;
  await Promise.all([loadOffers(), loadTransfers(), refreshOthers()]);
}

function setLinked(linked) {
  state.linked = linked === true;
  if (!state.linked) {
    state.offers = [];
    state.transfers = [];
    state.filledPage = false;
    renderOfferCard();
  }
  render();
}

function wire() {
  $('transfers-search').addEventListener('input', onSearchInput);
  $('transfers-more').addEventListener('click', showMore);
  $('transfers-clear').addEventListener('click', (ev) => toolbarCommand(ev.currentTarget, CLEAR_ASK, 'transfers_clear_finished'));
  $('transfers-cancel-all').addEventListener('click', (ev) => toolbarCommand(ev.currentTarget, CANCEL_ALL_ASK, 'filesend_cancel_all', { clearHistory: true }));
  $('transfers-list').addEventListener('click', (ev) => {
    const btn = ev.target instanceof Element ? ev.target.closest('button[data-act]') : null;
    const li = btn && btn.closest('li[data-key]');
    if (li && !btn.disabled) runAction(li.dataset.key, btn.dataset.act);
  });
  $('offer-accept').addEventListener('click', () => answerOffer(true));
  $('offer-decline').addEventListener('click', () => answerOffer(false));
  $('offer-options').addEventListener('click', offerOptions);
  $('arrival-card').addEventListener('click', onArrivalClick, true);
  $('arrival-open').addEventListener('click', () => arrivalPath('open_received_path'));
  $('arrival-reveal').addEventListener('click', () => arrivalPath('reveal_received_path'));
  $('lanfile-save').addEventListener('click', () => answerLanFile(true));
  $('lanfile-decline').addEventListener('click', () => answerLanFile(false));
  T.on('event:lanfile-progress', onLanProgress);
  T.on('event:filesend-offer-revoked', onOfferRevoked);
  T.on('fileClips', (list) => {
    state.clips = objects(list);
    render();
  });
  T.on('status', (s) => {
    const id = s && typeof s.device_id === 'string' ? s.device_id : '';
    if (id === state.thisDeviceId) return;
    state.thisDeviceId = id;
    render();
  });
  T.on('peers', (peers) => {
    const names = new Map();
    for (const p of objects(peers)) if (typeof p.device_id === 'string' && typeof p.name === 'string') names.set(p.device_id, p.name);
    if (C.signature([...names]) === C.signature([...state.deviceNames])) return;
    state.deviceNames = names;
    render();
  });
  T.on('tab:files', checkFileStates);
}

// `others` refreshes what the rest of the tab reads from the account (contacts, own devices).
function init(others) {
  if (typeof others === 'function') refreshOthers = others;
  wire();
  render();
  T.every(2000, pollArrivals);
  T.every(2000, pollLanFiles);
  T.every(3000, refreshViews);
  T.every(30000, checkFileStates);
}

export { buildSection, init, setLinked, refreshViews, startLanSend, endLanSend, openTransferSettings };
