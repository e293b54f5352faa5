// The frame's own polls: the 2 s status poll that chooses the pane and keeps
// the title, health line, banners and error card right; the notices; the back end's events; and
// the load sequence that starts them all.
import * as C from './frame_core.js';
import * as T from './frame.js';
import * as S from './setup.js';

const $ = (id) => document.getElementById(id);

const state = {
  status: null,
  deviceId: '',
  pane: null,
  setupShown: false,
  restoredTab: false,
  backendShown: null,
  lastDropAt: -Infinity,
  started: false,
  // The vault's device list length (Devices section), null until read.
  deviceCount: null,
};
const statusSeq = new C.Sequencer();
const siteSeqs = new Map();
const siteSeq = (site) => {
  if (!siteSeqs.has(site)) siteSeqs.set(site, new C.Sequencer());
  return siteSeqs.get(site);
};

// A background call whose answers may overlap: an older answer never overwrites a newer one,
// failures are counted quietly, and the site speaks once per streak of three.
async function poll(site, cmd, args, sentence) {
  const seq = siteSeq(site);
  const n = seq.next();
  try {
    const value = await T.invoke(cmd, args);
    if (!seq.acceptNewer(n)) return undefined;
    T.clearQuietFailure(site);
    return { value };
  } catch (_) {
    if (seq.acceptNewer(n) && sentence) T.noteQuietFailure(site, sentence);
    return undefined;
  }
}

// ---- Steps of the status poll ---------------------------------------------------------

function writeVersion(status) {
  const v = C.boundPeerText(status.app_version, 40);
  T.setText($('title-version'), v ? `v${v}` : '');
  T.setText($('about-version'), v ? `Version ${v}` : '');
  S.renderStatus(status);
}

function renderUpdateState(status) {
  const u = C.updateState(status);
  if (!T.memo.changed('update', u.sig)) return;
  // Only a build that can look for updates offers to.
  T.show($('setup-updates'), u.server);
  T.show($('update-controls'), u.server);
  T.show($('updates-by-system'), !u.server);
  T.setText($('setup-toolbar-status'), u.toolbar);
  const line = $('settings-update-line');
  if (line) T.setText(line, u.settings);
  T.show($('settings-update-install'), u.available);
  T.setText($('update-banner-text'), u.banner);
  T.show($('update-banner'), u.available);
  const btn = $('update-now');
  btn.disabled = false;
  T.setText(btn, 'Update now');
}

async function updateNow(btn) {
  if (btn.disabled) return;
  btn.disabled = true;
  T.memo.reset('update');
  T.setText(btn, 'Updating...');
  try {
    await T.invoke('check_for_update');
  } catch (e) {
    T.handleError(e);
    btn.disabled = false;
    T.setText(btn, 'Update now');
  }
}

function renderRunPill(status, runningPaneShown) {
  const pill = $('run-pill');
  const p = C.runPill(status, state.deviceCount);
  T.setText(pill, p.text);
  pill.classList.toggle('good', p.good);
  T.show(pill, runningPaneShown);
}

function choosePane(status) {
  const choice = C.choosePane(status, S.holds, { pane: state.pane, setupShown: state.setupShown });
  const running = choice.pane === 'running';
  T.show($('running-pane'), running);
  T.show($('setup-pane'), !running);
  if (!running) state.setupShown = true;
  else S.stopSweep();
  state.pane = choice.pane;
  return choice;
}

function renderHealth(status) {
  const h = C.healthLine(status, Date.now(), undefined, state.deviceCount);
  const line = $('health-line');
  T.setText(line, h.text);
  line.classList.toggle('danger', h.danger);
  T.show(line, h.show === 'line');
  const trust = h.show === 'trust' ? C.trustPanel(status.vault_trust_notice) : null;
  T.show($('vault-trust'), trust !== null);
  if (!trust) return;
  T.setText($('vault-trust-text'), trust.text);
  T.setNoticeSeverity('vault-trust', trust.severity);
  T.show($('vt-code'), trust.offerRejoin);
  T.show($('vt-recovery'), trust.offerRejoin);
}



function renderBackendError(status) {
  const step = C.backendErrorStep(status, state.backendShown, T.errorCardText());
  state.backendShown = step.shown;
  switch (step.do) {
    case 'sync':
      T.showSyncError(step.text, step.kind, step.nextPollMs === null ? undefined : step.nextPollMs);
      break;
    case 'plain':
      T.showError(step.text);
      T.setNoticeSeverity('error-card', C.severityForKind(step.kind));
      break;
    case 'reanchor':
      T.errorCountdown.start(step.nextPollMs);
      break;
    case 'clear':
      T.showError('');
      break;
    default:
      break;
  }
}

// Each answer is shown when it comes; none of them holds up the next status poll.
function refreshRunning(status) {
  T.publish('running', status);
  const sites = [
    ['media_usage', 'usage', 'Could not load media storage usage. Restart Tolvarine if this persists.'],
    ['get_peers', 'peers', ''],
    ['get_history', 'history', 'Could not load the clipboard history. Restart Tolvarine if this persists.'],
  ];
  for (const [cmd, topic, sentence] of sites) {
    poll(cmd, cmd, {}, sentence)
      .then((got) => {
        if (got) T.publish(topic, got.value);
      })
      .catch((e) => T.handleError(e));
  }
}

function restoreTabOnce() {
  if (state.restoredTab || state.pane !== 'running') return;
  state.restoredTab = true;
  const tab = C.restorableTab(T.storageGet('activeTab'), T.visibleTabIds());
  if (tab) T.selectTab(tab);
}

async function takePendingTab() {
  try {
    const tab = await T.invoke('take_pending_tab');
    if (typeof tab === 'string' && tab !== '') T.gotoTab(tab);
  } catch (_) {
    /* the tray asks again next time */
  }
}

function moveFocusToTabs() {
  const active = document.activeElement;
  if (active && active !== document.body && !$('setup-pane').contains(active)) return;
  const btn = $(`tabbtn-${T.activeTab()}`);
  if (btn) btn.focus();
}

async function takePendingDeepLink() {
  // Taken only when a screen can use it; otherwise it stays with the back end.
  if (!T.hasSubscribers('deepLinkCode')) return;
  try {
    const link = await T.invoke('take_pending_deep_link');
    if (link && typeof link === 'object' && link.code) T.publish('deepLinkCode', link);
  } catch (_) {
    /* nothing to prefill */
  }
}

// ---- The status poll ------------------------------------------------------------------

async function refresh() {
  const n = statusSeq.next();
  let status;
  try {
    status = await T.invoke('get_status');
  } catch (e) {
    if (statusSeq.acceptNewer(n)) T.handleError(e, { retry: refresh });
    return;
  }
  // Polls overlap; an answer older than the one on screen is dropped.
  if (!statusSeq.acceptNewer(n)) return;
  try {
    if (!status || typeof status !== 'object') throw new Error('The status of Tolvarine could not be read.');
    state.status = status;
    state.deviceId = C.boundPeerText(status.device_id, 80);
    writeVersion(status);
    T.publish('status', status);
    renderUpdateState(status);
    const choice = choosePane(status);
    renderRunPill(status, choice.pane === 'running');
    renderHealth(status);
    if (C.anyHold(S.holds)) return;
    if (choice.pane === 'running') refreshRunning(status);
    else S.route(status);
    T.publish('filesendOutage', status);
    renderBackendError(status);
    restoreTabOnce();
    await takePendingTab();
    if (choice.moveFocus) moveFocusToTabs();
    await takePendingDeepLink();
  } catch (e) {
    T.handleError(e, { retry: refresh });
  }
}

// ---- Vault-trust panel ----------------------------------------------------------------

async function checkAgain() {
  const btn = $('vt-check');
  if (btn.disabled) return;
  btn.disabled = true;
  const out = $('vault-trust-out');
  T.setText(out, 'Checking...');
  try {
    const sentence = await T.invoke('vault_heal_now');
    T.setText(out, C.boundServerText(sentence));
    await refresh();
  } catch (e) {
    T.setText(out, `Could not check just now.${C.errDetail(e)}`);
  } finally {
    btn.disabled = false;
  }
}

async function showDeviceCode() {
  try {
    const code = await T.invoke('this_device_pairing_payload');
    T.setText($('device-code-text'), C.boundPeerText(code, 400));
    T.openOverlay($('device-code-card'));
  } catch (e) {
    T.setText($('vault-trust-out'), `Could not read this device's code.${C.errDetail(e)}`);
  }
}

function useRecoveryPassword() {
  S.openTrustRecovery();
  refresh();
}

function openDiagnostics() {
  T.gotoTab('settings');
  T.publish('openDiagnostics');
}

// ---- Banners and notices --------------------------------------------------------------

function setAcceptCount(n) {
  const count = Number.isInteger(n) && n > 0 ? n : 0;
  if (!T.memo.changed('accept', String(count))) return;
  const badge = $('files-badge');
  T.setText(badge, count > 0 ? String(count) : '');
  T.show(badge, count > 0);
  T.setText($('accept-banner-text'), C.acceptBannerText(count));
  T.show($('accept-banner'), count > 0);
}

let pairedTimer = 0;
function showPairedBanner(name) {
  clearTimeout(pairedTimer);
  const banner = $('paired-banner');
  T.setText(banner, C.pairedBannerText(name));
  T.show(banner, true);
  pairedTimer = setTimeout(() => T.show(banner, false), 15000);
}

async function loadCrashNotice() {
  try {
    const text = await T.invoke('crash_notice');
    const parts = typeof text === 'string' ? C.crashNoticeParts(text) : null;
    if (!parts) return;
    T.setText($('crash-title'), parts.title);
    T.setText($('crash-body'), parts.body);
    T.show($('crash-notice'), true);
  } catch (_) {
    /* no notice to show */
  }
}

function dismissCrash() {
  T.show($('crash-notice'), false);
  T.invoke('dismiss_crash_notice').catch(() => {});
}

const selfHeal = { note: '' };
async function pollSelfHeal() {
  const got = await poll('selfheal_notice', 'selfheal_notice', {}, '');
  if (!got) return;
  const parts = C.selfHealParts(got.value);
  const card = $('selfheal-notice');
  if (!T.memo.changed('selfheal', C.signature(parts))) return;
  if (!parts) {
    T.show(card, false);
    return;
  }
  selfHeal.note = parts.note;
  T.setText($('selfheal-title'), parts.title);
  T.setText($('selfheal-body'), parts.body);
  T.setNoticeSeverity(card, 'info');
  T.show(card, true);
}

function dismissSelfHeal() {
  // An answer already on its way must not bring the card back.
  siteSeq('selfheal_notice').acceptNewer(siteSeq('selfheal_notice').next());
  T.memo.reset('selfheal');
  T.show($('selfheal-notice'), false);
  T.invoke('dismiss_selfheal_notice').catch(() => {});
}

const pairRequest = { id: null };
async function pollPairRequest() {
  const card = $('pair-request-notice');
  if (state.pane !== 'running' || S.joiningOverLan()) {
    noticeShows(null);
    T.show(card, false);
    return;
  }
  const got = await poll('pair_request', 'lan_pair_request_notice_cmd', {}, '');
  if (!got) return;
  const req = got.value;
  if (!req || typeof req !== 'object' || req.id === undefined || req.id === null) {
    noticeShows(null);
    T.show(card, false);
    return;
  }
  noticeShows(req.id);
  T.setText($('pair-request-text'), C.pairRequestText(req.name));
  T.show(card, true);
}

// The Clipboard tab's banner leaves out the request this card already offers.
function noticeShows(id) {
  if (pairRequest.id === id) return;
  pairRequest.id = id;
  T.publish('pairRequestNotice', id);
}

function dropPairRequestAnswers() {
  siteSeq('pair_request').acceptNewer(siteSeq('pair_request').next());
}

function showPairRequestCode() {
  const id = pairRequest.id;
  dropPairRequestAnswers();
  T.show($('pair-request-notice'), false);
  noticeShows(null);
  T.publish('acceptPairRequest', id);
}

function dismissPairRequest() {
  const id = pairRequest.id;
  dropPairRequestAnswers();
  noticeShows(null);
  T.show($('pair-request-notice'), false);
  if (id !== null) T.invoke('lan_pair_request_dismiss_cmd', { id }).catch(() => {});
}

// ---- Back-end events ------------------------------------------------------------------

const FORWARDED = [
  'tvr://drag-enter',
  'tvr://drag-over',
  'tvr://drag-leave',
  'account-status-update',
  'filesend-offer-revoked',
  'lanfile-progress',
  'web-status-changed',
  'sync-job-progress',
];

function guarded(fn) {
  return (payload) => {
    try {
      fn(payload);
    } catch (e) {
      T.handleError(e);
    }
  };
}

function listenForEvents() {
  for (const name of FORWARDED) T.listen(name, guarded((p) => T.publish(`event:${name}`, p)));
  T.listen(
    'tvr://drag-drop',
    guarded((p) => {
      // The drop arrives on two paths; the second copy comes within a moment of the first.
      const now = Date.now();
      if (now - state.lastDropAt < 300) return;
      state.lastDropAt = now;
      T.publish('event:tvr://drag-drop', p);
    }),
  );
  T.listen(
    'deep-link-code',
    guarded((p) => {
      if (p && typeof p === 'object' && p.code) T.publish('deepLinkCode', p);
    }),
  );
  T.listen(
    'web-session-connected',
    guarded((p) => {
      const o = p && typeof p === 'object' ? p : {};
      const agent = C.boundPeerText(o.agent) || 'A browser';
      const ip = C.boundPeerText(o.ip) || 'an unknown address';
      T.showToast(`${agent} on ${ip} connected to Tolvarine Web`, { report: false });
    }),
  );
}

// ---- Load sequence --------------------------------------------------------------------

function wire() {
  $('update-now').addEventListener('click', (ev) => updateNow(ev.currentTarget));
  $('accept-review').addEventListener('click', () => T.gotoTab('files'));
  $('vt-check').addEventListener('click', checkAgain);
  $('vt-code').addEventListener('click', showDeviceCode);
  $('vt-recovery').addEventListener('click', useRecoveryPassword);
  $('vt-diagnostics').addEventListener('click', openDiagnostics);
  $('vt-report').addEventListener('click', () => T.openReport({ kind: 'manual' }));
  $('crash-send').addEventListener('click', () => T.openReport({ kind: 'crash' }));
  $('crash-dismiss').addEventListener('click', dismissCrash);
  $('selfheal-report').addEventListener('click', () => T.openReport({ kind: 'manual', note: selfHeal.note }));
  $('selfheal-dismiss').addEventListener('click', dismissSelfHeal);
  $('pair-request-show').addEventListener('click', showPairRequestCode);
  $('pair-request-dismiss').addEventListener('click', dismissPairRequest);
  $('web-pill').addEventListener('click', () => T.gotoTab('web'));
  // The list is read after the status it follows: the pill and the line catch up with it.
  T.on('deviceCount', (n) => {
    state.deviceCount = Number.isInteger(n) ? n : null;
    if (!state.status) return;
    renderRunPill(state.status, state.pane === 'running');
    renderHealth(state.status);
  });
}

export function start() {
  wire();
  listenForEvents();
  T.applyFolderSyncVisibility();
  T.publish('load');
  refresh();
  loadCrashNotice();
  pollSelfHeal();
  pollPairRequest();
  T.every(2000, refresh);
  T.every(3000, pollPairRequest);
  T.every(5000, pollSelfHeal);
  state.started = true;
}

// True once the load sequence above has run (what a driver of the page waits for).
export const hasStarted = () => state.started;

export const lastStatus = () => state.status;
export const thisDeviceId = () => state.deviceId;

export { loadCrashNotice, refresh, setAcceptCount, showPairedBanner };
