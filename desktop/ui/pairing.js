// The pairing screen of a joining device: over the local network it
// announces itself, lists the devices already in use and takes the code one of them shows;
// through a shared folder it shows its own device code and waits to be added; a recovery
// password is the third way in. Every poll and the announcement end when the screen goes.
import * as C from './frame_core.js';
import * as SC from './setup_core.js';
import * as T from './frame.js';
import * as frame from './frame_status.js';
import * as qr from './qr_box.js';
import * as S from './setup.js';

const $ = (id) => document.getElementById(id);
const lastStatus = () => frame.lastStatus() || {};
const refresh = () => frame.refresh();

const p = {
  lanOnly: true,
  wrapTimer: 0,
  joinTimer: 0,
  foundTimer: 0,
  pendingId: null,
  folder: null,
  // Raised on every reset: an answer that arrives after the user moved on is dropped.
  gen: 0,
  announcing: false,
  foundGen: 0,
  foundSig: null,
  dialTarget: null,
  busy: false,
  // A refused code's sentence stays until the user edits the code.
  refused: false,
  copyTimer: 0,
};

const messageOf = (e) => C.normalizeError(e).message || C.FALLBACK_MESSAGE;
const setStatus = (t) => T.setText($('join-status'), t);

function stopTimer(name) {
  clearInterval(p[name]);
  p[name] = 0;
}

// ---- The code panel -------------------------------------------------------------------

function validateCode() {
  const input = $('join-code');
  const s = C.pairCodeState(input.value);
  // Without a session (a refused one is gone, the next not here yet) there is nothing to send to.
  $('join-code-submit').disabled = !s.complete || p.busy || input.disabled || p.pendingId === null;
  if (!p.busy && !p.refused) T.setText($('join-code-out'), s.problem);
}

function resetPanel() {
  stopTimer('joinTimer');
  p.gen += 1;
  p.pendingId = null;
  p.dialTarget = null;
  p.busy = false;
  p.refused = false;
  T.show($('join-code-panel'), false);
  $('join-code').value = '';
  $('join-code').disabled = false;
  T.setText($('join-code-out'), '');
  T.setText($('join-code-prompt'), SC.codePrompt(''));
  T.setText($('join-peer'), '');
  $('join-start').disabled = false;
  validateCode();
}

// fromPoll: the other device started the attempt, so the user may be typing elsewhere.
function openPanel(id, name, fromPoll) {
  p.pendingId = id;
  stopTimer('joinTimer');
  T.setText($('join-code-prompt'), SC.codePrompt(name));
  T.setText($('join-peer'), SC.peerLine(name));
  const panel = $('join-code-panel');
  const active = document.activeElement;
  // An attempt that lands while the user types elsewhere must not move the caret; a heading
  // holds focus only because its screen was just shown.
  const idle = !active || active === document.body || active.tagName === 'H1';
  const mayFocus = !fromPoll || idle || panel.contains(active);
  T.show(panel, true);
  setStatus('');
  $('join-code').disabled = false;
  p.busy = false;
  validateCode();
  if (mayFocus) $('join-code').focus();
}

function onCodeInput() {
  p.refused = false;
  const input = $('join-code');
  const f = SC.formatCodeInput(input.value, input.selectionStart);
  if (input.value !== f.value) {
    input.value = f.value;
    input.setSelectionRange(f.caret, f.caret);
  }
  validateCode();
}

function onCodePaste(ev) {
  const pasted = ev.clipboardData ? ev.clipboardData.getData('text') : '';
  ev.preventDefault();
  const input = $('join-code');
  const start = input.selectionStart;
  const end = input.selectionEnd;
  const clean = C.normalizePairCode(pasted);
  input.value = input.value.slice(0, start) + clean + input.value.slice(end);
  const caret = start + clean.length;
  input.setSelectionRange(caret, caret);
  onCodeInput();
}

function dial(target) {
  return target.text !== undefined
    ? T.invoke('lan_join_dial_address_cmd', { text: target.text })
    : T.invoke('lan_join_dial_cmd', { hosts: target.hosts, port: target.port, name: target.name || null });
}

async function submitCode() {
  const gen = p.gen;
  const id = p.pendingId;
  if (id === null || p.busy) return;
  const input = $('join-code');
  const code = C.normalizePairCode(input.value);
  if (code === '') {
    T.setText($('join-code-out'), 'Type the code showing on the other device first.');
    input.focus();
    return;
  }
  input.disabled = true;
  p.busy = true;
  validateCode();
  T.setText($('join-code-out'), 'Checking that code...');
  try {
    await T.invoke('lan_join_confirm_cmd', { id, code, folder: p.folder });
  } catch (e) {
    if (gen === p.gen) await codeRefused(SC.joinFailure(e));
    return;
  }
  if (gen !== p.gen) return;
  p.announcing = false;
  S.clearLanOnly();
  resetPanel();
  setStatus('');
  stopAll();
  S.gotoDone(true);
  refresh();
}

async function codeRefused(failure) {
  const step = SC.joinFailureStep(failure);
  const input = $('join-code');
  if (step.keepPanel) {
    // The refused attempt's connection is gone: the same target again gives a fresh session.
    p.pendingId = null;
    const target = p.dialTarget;
    const gen = p.gen;
    let redialled = false;
    if (target) {
      try {
        const id = await dial(target);
        if (gen !== p.gen) return;
        p.pendingId = id;
        redialled = true;
      } catch (_) {
        if (gen !== p.gen) return;
      }
    }
    if (!redialled) startJoinPoll();
    p.busy = false;
    p.refused = true;
    input.disabled = false;
    validateCode();
    T.setText($('join-code-out'), step.sentence);
    input.focus();
    input.select();
    return;
  }
  const id = p.pendingId;
  p.announcing = false;
  resetPanel();
  T.invoke('lan_join_reject_cmd', { id: id === null ? '' : id }).catch(() => {});
  offerRetry();
  setStatus(step.sentence);
}

function cancelCode() {
  const id = p.pendingId;
  resetPanel();
  p.announcing = false;
  if (id !== null) T.invoke('lan_join_reject_cmd', { id }).catch(() => {});
  offerRetry();
  setStatus('Cancelled. Start again to get a new code.');
}

function offerRetry() {
  T.setText($('join-start'), 'Try again');
  T.show($('join-start-row'), true);
}

// ---- The network join -----------------------------------------------------------------

async function startJoin() {
  T.showError('');
  resetPanel();
  let folder = null;
  if (!p.lanOnly) {
    folder = typeof lastStatus().sync_root === 'string' ? lastStatus().sync_root : '';
    if (folder === '') {
      T.handleError({ kind: 'storage', message: 'Choose a synced folder first.', context: 'pairing' });
      return;
    }
  }
  const gen = p.gen;
  $('join-start').disabled = true;
  setStatus('Starting...');
  startFoundPoll();
  try {
    await T.invoke('lan_join_start_cmd');
  } catch (e) {
    if (gen !== p.gen) return;
    // Without network discovery the looking line says so; the address can still be typed.
    if (SC.isNoDiscovery(e)) showLooking(true);
    setStatus(SC.isNoDiscovery(e) ? '' : messageOf(e));
    $('join-start').disabled = false;
    // A build without network pairing says so once and shows nothing of it; a retry would
    // only say it again.
    if (SC.isNotAvailable(e)) T.show($('join-lan-body'), false);
    else offerRetry();
    return;
  }
  if (gen !== p.gen) return;
  p.announcing = true;
  p.folder = folder;
  setStatus('Waiting for your other device...');
  startJoinPoll();
}

function startJoinPoll() {
  stopTimer('joinTimer');
  const gen = p.gen;
  let asking = false;
  p.joinTimer = setInterval(async () => {
    if (asking || p.pendingId !== null) return;
    asking = true;
    try {
      const list = await T.invoke('lan_join_pending_cmd');
      if (gen !== p.gen || p.pendingId !== null || !Array.isArray(list) || !list.length) return;
      const first = list[0] || {};
      if (first.id === undefined || first.id === null) return;
      openPanel(first.id, first.approverName, true);
    } catch (_) {
      /* still waiting */
    } finally {
      asking = false;
    }
  }, 1500);
}

function buildFoundRow(d) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'found-row';
  const label = d.name || '(unnamed device)';
  const name = document.createElement('span');
  name.textContent = label;
  const go = document.createElement('span');
  go.className = 'found-go';
  go.textContent = 'Connect >';
  b.append(name, go);
  b.setAttribute('aria-label', `Connect to ${label}`);
  b.addEventListener('click', () => dialFound(d));
  return b;
}

function showLooking(noDiscovery) {
  T.setText($('join-looking'), SC.lookingLine(noDiscovery));
  T.show($('join-looking'), true);
}

async function foundOnce(state) {
  const [found, addr] = await Promise.all(
    ['lan_join_found_cmd', 'lan_join_address_cmd'].map((cmd) =>
      T.invoke(cmd).then(
        (value) => ({ value }),
        (e) => ({ missing: SC.isNotAvailable(e), noDiscovery: SC.isNoDiscovery(e) }),
      ),
    ),
  );
  if (state.gen !== p.foundGen) return;
  if (found.missing && addr.missing) {
    // Nothing to look for in this build: no list, no "looking" sentence that never ends.
    stopTimer('foundTimer');
    T.show($('join-looking'), false);
    return;
  }
  if (found.noDiscovery) showLooking(true);
  if ('value' in found && p.pendingId === null) {
    const rows = SC.foundRows(found.value);
    const sig = C.signature(rows);
    if (sig !== p.foundSig) {
      p.foundSig = sig;
      $('join-found').replaceChildren(...rows.map(buildFoundRow));
    }
    T.setText($('join-looking'), SC.lookingLine(false));
    T.show($('join-looking'), rows.length === 0);
  }
  if ('value' in addr) {
    const lines = SC.addressLines(addr.value);
    T.setText($('join-address'), lines.address);
    T.setText($('join-fingerprint'), lines.fingerprint);
    T.setText($('join-nodiscovery'), lines.noDiscovery);
    T.show($('join-nodiscovery'), lines.noDiscovery !== '');
  }
}

function startFoundPoll() {
  if (p.foundTimer) return;
  p.foundGen += 1;
  const state = { gen: p.foundGen, asking: false };
  const tick = async () => {
    if (state.asking) return;
    state.asking = true;
    try {
      await foundOnce(state);
    } finally {
      state.asking = false;
    }
  };
  p.foundTimer = setInterval(tick, 1500);
  tick();
}

function stopFoundPoll() {
  stopTimer('foundTimer');
  p.foundGen += 1;
  p.foundSig = null;
  $('join-found').replaceChildren();
  showLooking(false);
}

async function dialFound(d) {
  T.showError('');
  T.setText($('join-dial-out'), '');
  setStatus(`Connecting to ${d.name || 'that computer'}...`);
  const gen = p.gen;
  const target = { hosts: d.hosts, port: d.port, name: d.name };
  try {
    const id = await dial(target);
    if (gen !== p.gen) return;
    p.dialTarget = target;
    openPanel(id, d.name);
  } catch (e) {
    if (gen !== p.gen) return;
    p.dialTarget = null;
    setStatus(messageOf(e));
    if (!SC.isNotAvailable(e)) offerRetry();
  }
}

async function dialTyped() {
  T.showError('');
  const text = $('join-dial-text').value.trim();
  T.setText($('join-dial-out'), '');
  setStatus('');
  const gen = p.gen;
  try {
    const id = await dial({ text });
    if (gen !== p.gen) return;
    p.dialTarget = { text };
    openPanel(id, '');
  } catch (e) {
    if (gen !== p.gen) return;
    p.dialTarget = null;
    T.setText($('join-dial-out'), messageOf(e));
  }
}

// ---- Joining through the shared folder -------------------------------------------------

async function loadDeviceCode(gen) {
  const box = $('join-qr');
  let code;
  try {
    code = await T.invoke('this_device_pairing_payload');
  } catch (e) {
    if (gen === p.gen) T.handleError(e);
    return;
  }
  if (gen !== p.gen) return;
  const text = typeof code === 'string' ? code : '';
  T.setText($('join-device-code'), C.boundPeerText(text, 400));
  // The page-wide QR helper is the one place markup from the back end is let in.
  let drawn = false;
  try {
    drawn = await qr.draw(box, text);
  } catch (_) {
    drawn = false;
  }
  if (gen === p.gen && !drawn) box.textContent = 'Could not draw the QR code. Use the code below instead.';
}

function startWrapPoll() {
  stopTimer('wrapTimer');
  let asking = false;
  p.wrapTimer = setInterval(async () => {
    // A recovery under way finishes the setup itself; asking now would finish it twice.
    if (asking || S.unlocking()) return;
    asking = true;
    try {
      if ((await T.invoke('join_by_wrap_v3')) === true && p.wrapTimer) {
        stopAll();
        S.gotoDone(true);
        refresh();
      }
    } catch (e) {
      // No vault yet is the normal answer while waiting; a build without the command stops.
      if (SC.isNotAvailable(e)) stopTimer('wrapTimer');
    } finally {
      asking = false;
    }
  }, 2500);
}

async function copyDeviceCode() {
  const out = $('join-copy-status');
  T.setText(out, '');
  clearTimeout(p.copyTimer);
  try {
    await T.invoke('copy_this_device_pairing_code');
    T.setText(out, 'Copied.');
    p.copyTimer = setTimeout(() => {
      if (out.textContent === 'Copied.') T.setText(out, '');
    }, 4000);
  } catch (e) {
    T.setText(out, `Could not copy: ${messageOf(e)}`);
  }
}

// ---- The screen -------------------------------------------------------------------------

function layout() {
  const lanOnly = p.lanOnly;
  const network = C.features.lanPairing;
  T.show($('join-qr-block'), !lanOnly);
  T.show($('join-back-folder-row'), !lanOnly);
  T.show($('join-back-lan-row'), lanOnly);
  T.show($('join-folder-row'), lanOnly);
  $('join-lan').open = true;
  T.show($('join-lan'), network);
  T.show($('join-lan-body'), true);
  T.show($('join-lan-summary'), false);
  T.show($('join-start-row'), false);
  T.setText($('join-start'), 'Start LAN pairing');
  $('join-other').open = false;
  // Without network pairing the codes are the way in: first on the screen, and open.
  const t = SC.pairingTexts(network);
  T.setText($('join-lan-later'), t.later);
  T.show($('join-lan-later'), t.later !== '');
  T.setText($('join-qr-summary'), t.codesSummary);
  const qr = $('join-qr-block');
  if (network) {
    if (qr.parentElement !== $('join-other')) $('join-other').append(qr);
  } else if (qr.nextElementSibling !== $('join-lan')) {
    $('join-lan').before(qr);
  }
  qr.open = !network;
  $('join-manual').open = !network;
}

// Everything the screen started ends here: polls, the announcement, and every code or
// password typed into it.
function stopAll() {
  stopTimer('wrapTimer');
  stopTimer('joinTimer');
  if (p.announcing) {
    p.announcing = false;
    T.invoke('lan_join_reject_cmd', { id: p.pendingId === null ? '' : p.pendingId }).catch(() => {});
  }
  p.gen += 1;
  p.pendingId = null;
  p.dialTarget = null;
  p.busy = false;
  stopFoundPoll();
  for (const id of ['join-dial-text', 'join-code', 'join-recovery-pass']) $(id).value = '';
  $('join-recovery-pass').dispatchEvent(new Event('input'));
  for (const id of ['join-dial-out', 'join-address', 'join-fingerprint', 'join-nodiscovery', 'join-code-out', 'join-status']) {
    T.setText($(id), '');
  }
  T.show($('join-nodiscovery'), false);
  T.show($('join-code-panel'), false);
  $('join-code').disabled = false;
  $('join-start').disabled = false;
  validateCode();
}

// opts: lanOnly (the local-network route), recovery (opened for its recovery field).
function show(opts) {
  const o = opts || {};
  const network = C.features.lanPairing;
  // The network-only route has nothing to show in a build without network pairing.
  if (o.lanOnly === true && !network) {
    S.showJoinFolder();
    return;
  }
  T.showError('');
  p.lanOnly = o.lanOnly === true;
  S.showScreen('setup-pair-wait');
  layout();
  stopAll();
  if (network) startJoin();
  if (o.recovery) {
    $('join-other').open = true;
    $('join-recovery-pass').focus();
  }
  if (p.lanOnly) return;
  T.setText($('join-wrap-wait'), 'Waiting to be added...');
  const gen = p.gen;
  loadDeviceCode(gen);
  $('join-short-code').textContent = '';
  T.invoke('this_device_short_code').then(
    (code) => {
      if (gen === p.gen) T.setText($('join-short-code'), C.boundPeerText(code, 40));
    },
    () => {},
  );
  startWrapPoll();
}

function back() {
  stopAll();
  if (S.holds.trustRecovery) {
    S.holds.trustRecovery = false;
    S.clearLanOnly();
    refresh();
    return;
  }
  S.gotoStep1();
  S.clearLanOnly();
}

function wire() {
  const code = $('join-code');
  code.addEventListener('input', onCodeInput);
  code.addEventListener('paste', onCodePaste);
  code.addEventListener('blur', () => {
    const f = SC.formatCodeInput(code.value, code.value.length);
    if (code.value !== f.value) code.value = f.value;
    validateCode();
  });
  code.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      submitCode();
    }
  });
  $('join-code-submit').addEventListener('click', submitCode);
  $('join-code-cancel').addEventListener('click', cancelCode);
  $('join-start').addEventListener('click', startJoin);
  $('join-dial').addEventListener('click', dialTyped);
  $('join-dial-text').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      dialTyped();
    }
  });
  $('join-back-folder').addEventListener('click', back);
  $('join-back-lan').addEventListener('click', back);
  $('join-use-folder').addEventListener('click', () => {
    stopAll();
    S.showJoinFolder();
  });
  $('join-copy').addEventListener('click', copyDeviceCode);
  S.wireUnlockField('join-recovery-pass', 'join-recover', async (input) => {
    if (!(await S.recover(input))) return;
    // Set up by the recovery: nothing is left to wait for.
    stopAll();
    S.holds.trustRecovery = false;
    await refresh();
  });
}

export function init() {
  wire();
}

export const announcing = () => p.announcing;
export const pendingId = () => p.pendingId;

export { show, stopAll as stop, back as leave };
