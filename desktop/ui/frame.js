// The main window's shared operations: the command bridge, how a failed command is
// shown, overlays and dialogs, tabs, timers, render helpers and the hooks through which each
// screen joins the frame. The decisions live in frame_core.js; this file only applies them.
import * as C from './frame_core.js';

const $ = (id) => document.getElementById(id);
const bridge = C.makeBridge(() => window.__tolvarine);
const memo = new C.Memo();
const quiet = new C.QuietFailures();

// ---- Hooks ----------------------------------------------------------------------------
// Screens subscribe to topics ("status", "running", "history", "tab:files", "event:<name>",
// ...); the frame publishes. A topic nobody listens to costs nothing.
const subscribers = new Map();
function on(topic, fn) {
  if (!subscribers.has(topic)) subscribers.set(topic, []);
  subscribers.get(topic).push(fn);
  return () => {
    const list = subscribers.get(topic) || [];
    const i = list.indexOf(fn);
    if (i >= 0) list.splice(i, 1);
  };
}
const hasSubscribers = (topic) => (subscribers.get(topic) || []).length > 0;
function publish(topic, ...args) {
  for (const fn of (subscribers.get(topic) || []).slice()) fn(...args);
}

// ---- Plain-text writes ----------------------------------------------------------------

// Writes only on a change, so a live region never repeats the same sentence.
function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}
// Builds an element: `text` goes in as text, never as markup; `class` and `hidden` as such,
// any other key as an attribute; children that are null are skipped.
function make(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'text') el.textContent = v;
    else if (k === 'class') el.className = v;
    else if (k === 'hidden') el.hidden = v;
    else el.setAttribute(k, v);
  }
  for (const c of children) if (c) el.append(c);
  return el;
}

// Also only on a change: an unchanged poll must leave the page untouched.
const show = (el, visible) => {
  if (el && el.hidden === Boolean(visible)) el.hidden = !visible;
};

// A control with keyboard focus belongs to the user: a poll never writes into it.
function setControl(el, value) {
  if (!el || el === document.activeElement) return false;
  if (el.type === 'checkbox' || el.type === 'radio') {
    if (el.checked !== Boolean(value)) el.checked = Boolean(value);
  } else if (el.value !== String(value)) {
    el.value = String(value);
  }
  return true;
}

// Rebuilds a list only when the signature of what it shows changed; focus on a row survives
// the rebuild when a row with the same key is built again.
function renderList(container, site, items, build, keyOf) {
  if (!container) return false;
  if (!memo.changed(site, C.signature(items))) return false;
  const active = document.activeElement;
  const focusedKey = active && container.contains(active) ? active.closest('[data-key]') : null;
  const key = focusedKey ? focusedKey.dataset.key : null;
  const rows = items.map((item, i) => {
    const row = build(item, i);
    if (keyOf) row.dataset.key = String(keyOf(item, i));
    return row;
  });
  container.replaceChildren(...rows);
  if (key !== null) {
    const again = container.querySelector(`[data-key="${CSS.escape(key)}"]`);
    if (again) again.focus();
  }
  return true;
}

// ---- The status line: toasts and passing sentences ------------------------------------

const toast = { timer: 0, retry: null, shownKey: null };

function clearToast() {
  clearTimeout(toast.timer);
  toast.timer = 0;
  toast.retry = null;
  toast.shownKey = null;
  setText($('status-text'), '');
  show($('status-retry'), false);
  show($('status-report'), false);
  show($('status-what'), false);
  $('status-what').setAttribute('aria-expanded', 'false');
  setText($('status-detail'), '');
  show($('status-detail'), false);
}

// opts: retry (a function), report (false for no report exit).
function showToast(err, opts) {
  const o = opts || {};
  const e = C.normalizeError(err);
  const message = e.message || C.FALLBACK_MESSAGE;
  const retry = typeof o.retry === 'function' ? o.retry : null;
  const plan = C.toastPlan(Boolean(retry), o.report !== false, e.detail);
  const key = C.signature([message, plan.exits, e.detail]);
  if (toast.shownKey === key) {
    // The same toast again (a poll that keeps failing): keep it, only take the new retry.
    toast.retry = retry;
    return;
  }
  clearToast();
  toast.shownKey = key;
  toast.retry = retry;
  setText($('status-text'), message);
  show($('status-retry'), plan.exits.includes('retry'));
  show($('status-report'), plan.exits.includes('report'));
  show($('status-what'), plan.exits.includes('detail'));
  setText($('status-detail'), e.detail);
  if (plan.clearAfterMs !== null) toast.timer = setTimeout(clearToast, plan.clearAfterMs);
}

function showStatus(sentence) {
  clearToast();
  const text = String(sentence || '');
  if (!text) return;
  setText($('status-text'), text);
  toast.timer = setTimeout(clearToast, C.STATUS_CLEAR_MS);
}

function toggleDetail(button, box) {
  const open = button.getAttribute('aria-expanded') !== 'true';
  button.setAttribute('aria-expanded', String(open));
  show(box, open);
}

// ---- The error card -------------------------------------------------------------------

const card = { retry: null, action: null, keepOnRetry: false };

function setNoticeSeverity(cardId, severity) {
  const el = typeof cardId === 'string' ? $(cardId) : cardId;
  if (!el) return;
  const sev = C.noticeSeverity(severity);
  if (el.dataset.severity !== sev) el.dataset.severity = sev;
  setText(el.querySelector('.legend-word'), C.severityLegend(sev));
}

// A plain sentence on the card, or the card hidden for an empty one; withdraws every exit of
// the previous message.
function showError(text) {
  const message = String(text || '');
  card.retry = null;
  card.action = null;
  card.keepOnRetry = false;
  show($('error-retry'), false);
  setText($('error-retry'), 'Retry');
  show($('error-action'), false);
  show($('error-what'), false);
  $('error-what').setAttribute('aria-expanded', 'false');
  setText($('error-detail'), '');
  show($('error-detail'), false);
  show($('error-report'), true);
  errorCountdown.stop();
  setNoticeSeverity('error-card', 'error');
  setText($('error-msg'), message);
  show($('error-card'), message !== '');
}

// opts: retry, retryLabel, action ({label, run}), report (false hides it).
function showErrorPanel(err, opts) {
  const o = opts || {};
  const e = C.normalizeError(err);
  showError(e.message || C.FALLBACK_MESSAGE);
  setNoticeSeverity('error-card', C.severityForKind(e.kind));
  if (typeof o.retry === 'function') {
    card.retry = o.retry;
    setText($('error-retry'), o.retryLabel || 'Retry');
    show($('error-retry'), true);
  }
  if (o.action && typeof o.action.run === 'function') {
    card.action = o.action.run;
    setText($('error-action'), C.boundServerText(o.action.label));
    show($('error-action'), true);
  }
  show($('error-report'), o.report !== false);
  setText($('error-detail'), e.detail);
  show($('error-what'), e.detail !== '');
}

const errorCardText = () => ($('error-card').hidden ? '' : $('error-msg').textContent);

// ---- Inline field errors --------------------------------------------------------------

function resolveField(field) {
  if (!field) return null;
  if (typeof field !== 'string') return field instanceof Element && field.isConnected ? field : null;
  return $(field.startsWith('#') ? field.slice(1) : field);
}

function showFieldError(field, message) {
  const el = resolveField(field);
  const text = C.boundServerText(message) || C.FALLBACK_MESSAGE;
  if (!el) {
    showErrorPanel({ kind: 'validation', message: text }, { report: false });
    return;
  }
  el.classList.add('invalid');
  el.setAttribute('aria-invalid', 'true');
  const msgId = `${el.id}-error`;
  let msg = $(msgId);
  if (!msg) {
    msg = document.createElement('p');
    msg.id = msgId;
    msg.className = 'field-error';
    msg.setAttribute('aria-live', 'polite');
    el.insertAdjacentElement('afterend', msg);
  }
  setText(msg, text);
  const described = (el.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
  if (!described.includes(msgId)) el.setAttribute('aria-describedby', [...described, msgId].join(' '));
  el.focus();
}

function clearFieldError(field) {
  const el = resolveField(field);
  if (!el) return;
  el.classList.remove('invalid');
  el.removeAttribute('aria-invalid');
  setText($(`${el.id}-error`), '');
}

// ---- The one entry point for a failed command -----------------------------------------

// opts: field, retry, block, action ({label, run}), message, report.
function handleError(err, opts) {
  const o = opts || {};
  const field = resolveField(o.field);
  const plan = C.planError(err, o, field !== null);
  if (plan.route === 'field') showFieldError(field, plan.error.message);
  else if (plan.route === 'toast') showToast(plan.error, { retry: plan.retry, report: plan.report });
  else showErrorPanel(plan.error, { retry: plan.retry, action: plan.action, report: plan.report });
  return plan.error;
}

function noteQuietFailure(site, sentence) {
  if (quiet.fail(site)) showStatus(sentence);
}
const clearQuietFailure = (site) => quiet.ok(site);

// ---- Countdowns -----------------------------------------------------------------------

function makeCountdown(elementId) {
  let deadline = null;
  let timer = 0;
  const paint = () => {
    const el = $(elementId);
    if (!el || deadline === null) return;
    setText(el, C.countdownText(deadline, Date.now()));
    show(el, true);
  };
  return {
    start(ms) {
      deadline = Date.now() + Math.max(0, Number.isFinite(ms) ? ms : 0);
      paint();
      if (!timer) timer = setInterval(paint, 1000);
    },
    stop() {
      clearInterval(timer);
      timer = 0;
      deadline = null;
      const el = $(elementId);
      if (el) {
        setText(el, '');
        show(el, false);
      }
    },
    get running() {
      return deadline !== null;
    },
  };
}
const errorCountdown = makeCountdown('error-countdown');

function showSyncError(message, kind, nextPollMs) {
  const retry = async () => {
    errorCountdown.start(0);
    try {
      await bridge.call('sync_poll_now');
    } catch (e) {
      handleError(e);
    }
  };
  showErrorPanel({ kind, message, retryable: true, context: 'sync' }, { retry, retryLabel: 'Retry now' });
  // The sync retry keeps its panel: the countdown on it is the answer.
  card.retry = retry;
  card.keepOnRetry = true;
  if (Number.isFinite(nextPollMs)) errorCountdown.start(nextPollMs);
}

// ---- Overlays and dialogs -------------------------------------------------------------

const FOCUSABLE = 'button, a[href], input:not([disabled]), select, textarea, summary';
const returnFocus = new WeakMap();

const isShown = (el) => el.classList.contains('show');
const isVisible = (el) => el.getClientRects().length > 0 && el.offsetHeight > 0;
function topmostOverlay() {
  const open = Array.from(document.querySelectorAll('.overlay.show')).filter(isVisible);
  return open.length ? open[open.length - 1] : null;
}
function focusables(overlay) {
  return Array.from(overlay.querySelectorAll(FOCUSABLE)).filter((el) => !el.disabled && isVisible(el));
}
function focusTarget(overlay) {
  const marked = overlay.querySelector('[data-autofocus]');
  if (marked && isVisible(marked) && !marked.disabled) return marked;
  const primary = Array.from(overlay.querySelectorAll('button.primary')).find((b) => isVisible(b) && !b.disabled);
  return primary || focusables(overlay)[0] || null;
}

function overlayOpened(overlay) {
  const active = document.activeElement;
  if (active && active !== document.body && !overlay.contains(active)) returnFocus.set(overlay, active);
  const target = focusTarget(overlay);
  if (target) target.focus();
}
const confirmShowing = () => isShown($('confirm-overlay'));
// Overlays raised by polls must not take focus from a question the user is answering.
function overlayOpenedUnlessConfirm(overlay) {
  if (!confirmShowing()) overlayOpened(overlay);
}
function overlayClosed(overlay) {
  const back = returnFocus.get(overlay);
  returnFocus.delete(overlay);
  const top = topmostOverlay();
  if (top && top !== overlay) {
    if (!top.contains(document.activeElement)) {
      const target = focusTarget(top);
      if (target) target.focus();
    }
    return;
  }
  if (back && back.isConnected) back.focus();
}
function openOverlay(overlay) {
  overlay.classList.add('show');
  overlayOpened(overlay);
}
function closeOverlay(overlay) {
  if (!isShown(overlay)) return;
  overlay.classList.remove('show');
  overlayClosed(overlay);
}

const dialog = { resolve: null, info: false };

function finishDialog(answer, keepOpen) {
  const resolve = dialog.resolve;
  const info = dialog.info;
  dialog.resolve = null;
  if (!keepOpen) closeOverlay($('confirm-overlay'));
  if (resolve) resolve(info ? undefined : answer);
}

function fillDialog(title, body, confirmLabel, cancelLabel, danger, info) {
  setText($('confirm-title'), String(title || ''));
  const paragraphs = C.dialogParagraphs(body).map((line) => {
    const p = document.createElement('p');
    p.textContent = line;
    return p;
  });
  $('confirm-body').replaceChildren(...paragraphs);
  const ok = $('confirm-ok');
  ok.textContent = confirmLabel;
  ok.className = danger ? 'danger' : 'primary';
  const cancel = $('confirm-cancel');
  cancel.textContent = cancelLabel;
  show(cancel, !info);
}

function openDialog(ask, info) {
  const s = ask || {};
  const superseding = dialog.resolve !== null;
  // A new question answers the open one as dismissed; the card stays up for the new one.
  if (superseding) finishDialog({ ok: false, dismissed: true }, true);
  fillDialog(
    s.title,
    s.body,
    info ? 'Close' : s.confirmLabel || 'OK',
    s.cancelLabel || 'Cancel',
    !info && s.danger === true,
    info,
  );
  return new Promise((resolve) => {
    dialog.resolve = resolve;
    dialog.info = info;
    const overlay = $('confirm-overlay');
    if (isShown(overlay)) {
      const target = focusTarget(overlay);
      if (target) target.focus();
    } else {
      openOverlay(overlay);
    }
  });
}
const confirmDialogAnswer = (ask) => openDialog(ask, false);
const confirmDialog = (ask) => openDialog(ask, false).then((a) => a.ok);
const infoDialog = (ask) => openDialog(ask, true);

// ---- Tabs -----------------------------------------------------------------------------

const tabState = { active: 'clip' };
const tabButtons = () => Array.from(document.querySelectorAll('#tab-bar [role="tab"]'));
const visibleTabButtons = () => tabButtons().filter((b) => !b.hidden);

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}
function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (_) {
    /* storage refused (private mode); the choice lasts for this window only */
  }
}

function selectTab(id) {
  const btn = $(`tabbtn-${id}`);
  if (!btn || btn.hidden) return;
  const previous = tabState.active;
  for (const b of tabButtons()) {
    b.setAttribute('aria-selected', 'false');
    b.tabIndex = -1;
    show($(`tab-${b.dataset.tab}`), false);
  }
  btn.setAttribute('aria-selected', 'true');
  btn.tabIndex = 0;
  show($(`tab-${id}`), true);
  tabState.active = id;
  if (id === 'settings' && previous !== 'settings') {
    for (const d of $('tab-settings').querySelectorAll('details')) d.open = false;
  }
  publish(`tab:${id}`);
  bridge.call('p2p_window', { open: id === 'files' }).catch(() => {});
  storageSet('activeTab', id);
}

function gotoTab(id) {
  const running = !$('running-pane').hidden;
  if (id === 'help') {
    if (running) {
      selectTab('settings');
      publish('openTroubleshooting');
    }
    return;
  }
  if (id === 'about' && !running) {
    const footer = $('setup-about');
    footer.scrollIntoView({ block: 'nearest' });
    footer.classList.add('highlight');
    setTimeout(() => footer.classList.remove('highlight'), 1200);
    return;
  }
  const btn = $(`tabbtn-${id}`);
  if (btn && !btn.hidden) btn.click();
}

function applyFolderSyncVisibility() {
  const visible = storageGet('showFolderSync') === '1';
  show($('tabbtn-sync'), visible);
  if (!visible && tabState.active === 'sync') selectTab('clip');
  publish('folderSyncShown', visible);
}
function setShowFolderSync(on) {
  storageSet('showFolderSync', on ? '1' : '0');
  applyFolderSyncVisibility();
}

function wireTabs() {
  for (const b of tabButtons()) b.addEventListener('click', () => selectTab(b.dataset.tab));
  $('tab-bar').addEventListener('keydown', (ev) => {
    const list = visibleTabButtons();
    const i = list.indexOf(document.activeElement);
    if (i < 0) return;
    const mod = ev.altKey || ev.ctrlKey || ev.metaKey || ev.shiftKey;
    const j = C.tabKeyTarget(ev.key, i, list.length, mod);
    if (j < 0) return;
    ev.preventDefault();
    list[j].focus();
    list[j].click();
  });
  // Settings' top-level sections open one at a time.
  $('tab-settings').addEventListener(
    'toggle',
    (ev) => {
      const d = ev.target;
      if (!(d instanceof HTMLDetailsElement) || !d.open || d.parentElement !== $('tab-settings')) return;
      for (const other of $('tab-settings').querySelectorAll(':scope > details')) if (other !== d) other.open = false;
    },
    true,
  );
  window.addEventListener('storage', (ev) => {
    if (ev.key === 'showFolderSync') applyFolderSyncVisibility();
  });
}

// ---- Timers ---------------------------------------------------------------------------

// A periodic poll; a tick is skipped while the previous run of the same poll is still waiting
// on the back end, so a slow answer never piles calls up behind it.
function every(ms, fn) {
  let busy = false;
  const id = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      await fn();
    } catch (_) {
      /* each poll reports its own failures */
    } finally {
      busy = false;
    }
  }, ms);
  return () => clearInterval(id);
}

// ---- Keyboard, links, report dialog ---------------------------------------------------

function onOverlayKey(ev) {
  // Cheap first: no overlay shown means nothing to measure on this key press.
  if (!document.querySelector('.overlay.show')) return;
  const top = topmostOverlay();
  if (!top) return;
  // Shift+Tab may come as the toolkit's left-tab key, which the engine names "Unidentified".
  if (ev.key === 'Tab' || ev.code === 'Tab') {
    ev.preventDefault();
    const list = focusables(top);
    const j = C.trapFocusIndex(list.indexOf(document.activeElement), list.length, ev.shiftKey);
    if (j >= 0) list[j].focus();
    return;
  }
  if (ev.key !== 'Escape') return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
  // Declining an offer would answer for the user, so those cards ignore Escape.
  if (top.dataset.escape === 'swallow') return;
  if (top === $('confirm-overlay')) {
    finishDialog({ ok: false, dismissed: true }, false);
    return;
  }
  const close = top.querySelector('[data-overlay-close]');
  if (close) close.click();
}

function onLinkClick(ev) {
  const a = ev.target instanceof Element ? ev.target.closest('a[href]') : null;
  if (!a) return;
  const command = a.dataset.command;
  if (command) {
    ev.preventDefault();
    const args = a.dataset.target ? { target: a.dataset.target } : {};
    bridge.call(command, args).catch((e) => handleError(e));
    return;
  }
  const href = a.getAttribute('href') || '';
  if (/^https?:/i.test(href)) {
    // Never followed inside this window; a link meant to open goes to a window of its own.
    ev.preventDefault();
    if (a.dataset.external === '1') window.open(a.href, '_blank', 'noopener');
  }
}

// Every report exit of the page lands here; the dialog itself is report_dialog.js.
// opts: kind ("manual", "crash" or "auto"), note (to prefill).
function openReport(opts) {
  publish('openReport', opts || {});
}

function wireFrameControls() {
  $('status-retry').addEventListener('click', () => {
    const retry = toast.retry;
    clearToast();
    if (retry) retry();
  });
  $('status-report').addEventListener('click', () => openReport({ kind: 'manual' }));
  $('status-what').addEventListener('click', () => toggleDetail($('status-what'), $('status-detail')));
  $('error-retry').addEventListener('click', () => {
    const retry = card.retry;
    if (!card.keepOnRetry) showError('');
    if (retry) retry();
  });
  $('error-action').addEventListener('click', () => {
    if (card.action) card.action();
  });
  $('error-report').addEventListener('click', () => openReport({ kind: 'manual' }));
  $('error-what').addEventListener('click', () => toggleDetail($('error-what'), $('error-detail')));
  $('confirm-ok').addEventListener('click', () => finishDialog({ ok: true, dismissed: false }, false));
  $('confirm-cancel').addEventListener('click', () => finishDialog({ ok: false, dismissed: false }, false));
  for (const b of document.querySelectorAll('.overlay [data-overlay-close]')) {
    b.addEventListener('click', () => closeOverlay(b.closest('.overlay')));
  }
  for (const id of ['report-link', 'setup-report']) $(id).addEventListener('click', () => openReport({ kind: 'manual' }));
  document.addEventListener('click', onLinkClick);
  // No form of the page is ever submitted by the browser; each screen sends its own command.
  document.addEventListener('submit', (ev) => ev.preventDefault());
}

// ---- Live validation helpers ----------------------------------------------------------

// The strength item is advice: only the answer to the latest value may tick it.
function watchPasswordStrength(input, onVerdict) {
  const seq = new C.Sequencer();
  const check = async () => {
    const n = seq.next();
    const value = input.value;
    if (value === '') {
      onVerdict(false, '');
      return;
    }
    try {
      const weakness = await bridge.call('password_check', { password: value });
      if (seq.isLatest(n)) onVerdict(!weakness, weakness ? C.boundServerText(weakness) : '');
    } catch (_) {
      /* advice only: a failed check changes nothing */
    }
  };
  input.addEventListener('input', check);
  return check;
}

// Modules run once the whole document is parsed, so every element exists by now.
export function init() {
  // Runs before every other key listener of the page.
  window.addEventListener('keydown', onOverlayKey, true);
  wireFrameControls();
  wireTabs();
}

const invoke = bridge.call;
export const listen = bridge.listen;
export const errDetail = C.errDetail;
export const activeTab = () => tabState.active;
export const visibleTabIds = () => visibleTabButtons().map((b) => b.dataset.tab);
export const agoText = (ms) => C.agoText(ms, Date.now());
export const dateText = (ms) => C.dateText(ms);
export const timeText = (ms) => C.timeText(ms, Date.now());
export const humanSize = (n) => C.humanSize(n);
export const fmtBytes = (n) => C.fmtBytes(n);
export const pctText = C.pctText;
export const boundPeerText = C.boundPeerText;
export const boundPeerFile = C.boundPeerFile;
export const boundPeerEmail = C.boundPeerEmail;
export const boundServerText = C.boundServerText;
export const peerLabel = C.peerLabel;
export const networkPeerLabel = C.networkPeerLabel;

// The folder the user picks in the system's chooser; null when cancelled, or when the chooser
// failed (the failure is shown).
async function pickFolder() {
  let path;
  try {
    path = await invoke('pick_folder_path');
  } catch (e) {
    handleError(e);
    return null;
  }
  return typeof path === 'string' && path !== '' ? path : null;
}

export {
  invoke,
  pickFolder,
  on,
  publish,
  hasSubscribers,
  memo,
  setText,
  setControl,
  renderList,
  show,
  make,
  handleError,
  showToast,
  clearToast,
  showErrorPanel,
  showError,
  errorCardText,
  showStatus,
  showFieldError,
  clearFieldError,
  noteQuietFailure,
  clearQuietFailure,
  makeCountdown,
  errorCountdown,
  showSyncError,
  setNoticeSeverity,
  overlayOpened,
  overlayClosed,
  overlayOpenedUnlessConfirm,
  topmostOverlay,
  openOverlay,
  closeOverlay,
  confirmDialog,
  confirmDialogAnswer,
  infoDialog,
  gotoTab,
  selectTab,
  applyFolderSyncVisibility,
  setShowFolderSync,
  storageGet,
  storageSet,
  every,
  openReport,
  watchPasswordStrength,
};
