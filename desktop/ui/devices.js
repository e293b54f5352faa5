// Devices: the Settings section that lists the devices with access, the approvals and the
// device activity, the manual network connection of the Advanced section, and the add-device
// overlay that pairs a new device over the local network or with manual codes. Nothing a nearby
// device says grants anything: names only label rows and every peer text goes in as bounded text.
import * as T from './frame.js';
import * as C from './frame_core.js';
import * as SC from './settings_core.js';
import * as frame from './frame_status.js';
import * as qr from './qr_box.js';

const $ = (id) => document.getElementById(id);
const errText = (e) => C.normalizeError(e).message || C.FALLBACK_MESSAGE;
// A command this build lacks is a state, not a fault: a passing line, no report to send.
const fail = (e, opts) => T.handleError(e, SC.isNotAvailable(e) ? { report: false } : opts);

function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---- Devices with access --------------------------------------------------------------

const trusted = { count: null, rows: [], seq: new C.Sequencer() };

function trustedRow(d) {
  const li = el('li', 'device-row');
  const name = el('span', 'device-name', T.boundPeerText(d.name) || 'Unnamed device');
  name.title = T.boundPeerText(d.fingerprint, 80);
  li.append(name);
  if (d.isThisDevice === true) {
    li.append(el('span', 'pill', 'This device'));
  } else if (!d.devicePub) {
    // Known from the local network only: this computer holds no key entry of it to remove.
    name.append(el('span', 'muted status-line', SC.networkOnlyNote));
  } else {
    const label = T.boundPeerText(d.name) || 'Unnamed device';
    const btn = el('button', 'danger small', 'Remove');
    btn.type = 'button';
    btn.setAttribute('aria-label', `Remove ${label}`);
    btn.addEventListener('click', () => removeDevice(d, label, btn));
    li.append(btn);
  }
  return li;
}

function publishTrusted(list) {
  trusted.count = list ? list.length : null;
  const self = list ? list.some((d) => d && d.isThisDevice === true) : false;
  T.publish('deviceCount', trusted.count);
  T.publish('trustedDevices', { count: trusted.count, connectedWithOthers: self && list.length >= 2 });
  // Unreadable keeps the names already known: the rows say who wrote them all the same.
  if (list) {
    trusted.rows = list;
    T.publish('vaultDevices', list);
  }
}

const rowKey = (d) => (d.devicePub ? `pub:${d.devicePub}` : `id:${Array.isArray(d.deviceIds) ? d.deviceIds.join(',') : ''}`);

async function refreshTrusted() {
  const n = trusted.seq.next();
  let list;
  try {
    list = await T.invoke('list_trusted_devices_v3');
  } catch (_) {
    if (!trusted.seq.acceptNewer(n)) return;
    // Unreadable: the count is unknown and the list shows nothing; the status poll asks again.
    publishTrusted(null);
    T.memo.reset('trusted');
    $('trusted-list').replaceChildren();
    return;
  }
  if (!trusted.seq.acceptNewer(n)) return;
  const rows = Array.isArray(list) ? list.filter((d) => d && typeof d === 'object') : [];
  publishTrusted(rows);
  const box = $('trusted-list');
  if (rows.length === 0) {
    if (T.memo.changed('trusted', 'empty')) box.replaceChildren(el('li', 'muted', 'No devices yet.'));
    return;
  }
  T.renderList(box, 'trusted', rows.map((d) => [d.devicePub, d.name, d.fingerprint, d.isThisDevice, rowKey(d)]), (_, i) => trustedRow(rows[i]), (_, i) => rowKey(rows[i]));
}

async function removeDevice(d, label, btn) {
  const ok = await T.confirmDialog(SC.removeConfirm(label));
  if (!ok) return;
  btn.disabled = true;
  try {
    const outcome = await T.invoke('remove_trusted_device_v3', { devicePub: String(d.devicePub || '') });
    const text = SC.removeOutcomeText(outcome);
    if (outcome && outcome.rekeyed === true && SC.resealPending(outcome)) offerReseal();
    if (text) await T.infoDialog({ title: 'Device removed', body: text });
    await refreshTrusted();
  } catch (e) {
    btn.disabled = false;
    fail(e);
  }
}

// ---- Re-sealing what a removal could not reach ----------------------------------------

function offerReseal() {
  T.setText($('reseal-out'), '');
  $('reseal-now').disabled = false;
  T.show($('reseal-block'), true);
}

async function resealNow() {
  const btn = $('reseal-now');
  if (btn.disabled) return;
  btn.disabled = true;
  T.setText($('reseal-out'), 'Securing stored clips...');
  try {
    const outcome = await T.invoke('reseal_remaining_clips');
    T.setText($('reseal-out'), SC.resealOutcomeText(outcome));
    // Done: the line stays to say so; only a partial outcome keeps the button.
    btn.disabled = !SC.resealPending(outcome);
  } catch (e) {
    T.setText($('reseal-out'), '');
    btn.disabled = false;
    fail(e);
  }
}

// ---- Approval needed ------------------------------------------------------------------

function approvalRow(p) {
  const label = T.networkPeerLabel(p);
  const li = el('li', 'device-row');
  const text = el('span', 'device-name');
  const name = el('span', '', label);
  name.title = T.boundPeerText(p.device_id, 80);
  const line = el('span', 'muted status-line', SC.approvalStatus(p));
  text.append(name, line);
  const btn = el('button', 'primary small', 'Approve');
  btn.type = 'button';
  btn.setAttribute('aria-label', `Approve ${label}`);
  btn.addEventListener('click', () => approve(p, label));
  li.append(text, btn);
  return li;
}

function renderApprovals(peers) {
  const waiting = (Array.isArray(peers) ? peers : []).filter((p) => p && typeof p === 'object' && p.trusted === false);
  T.show($('approvals-block'), waiting.length > 0);
  const box = $('approvals-list');
  const sig = waiting.map((p) => [T.networkPeerLabel(p), p.device_id, p.name]);
  const built = T.renderList(box, 'approvals', sig, (_, i) => approvalRow(waiting[i]), (_, i) => `peer:${waiting[i].device_id}`);
  if (built) return;
  // Same devices: only their status lines move.
  box.querySelectorAll('.status-line').forEach((line, i) => {
    if (waiting[i]) T.setText(line, SC.approvalStatus(waiting[i]));
  });
}

async function approve(p, label) {
  const ok = await T.confirmDialog(SC.approvalConfirm(label, p.device_id));
  if (!ok) {
    T.showStatus('Not approved. That device still has no access.');
    return;
  }
  try {
    await T.invoke('set_peer_trust', { deviceId: String(p.device_id || ''), name: T.boundPeerText(p.name), trusted: true });
    await frame.refresh();
  } catch (e) {
    fail(e, { block: true });
  }
}

// ---- Sync now and activity ------------------------------------------------------------

async function syncNow() {
  const btn = $('sync-now');
  if (btn.disabled) return;
  btn.disabled = true;
  T.setText(btn, 'Syncing...');
  const floor = new Promise((r) => setTimeout(r, 400));
  try {
    await T.invoke('mesh_sync_now');
  } catch (e) {
    fail(e);
  }
  await floor;
  btn.disabled = false;
  T.setText(btn, 'Sync now');
  frame.refresh();
}

async function loadActivity() {
  const box = $('activity-list');
  const out = $('activity-out');
  let rows;
  try {
    rows = await T.invoke('sync_status');
  } catch (e) {
    box.replaceChildren();
    T.setText(out, `Sync status unavailable. (${T.boundServerText(errText(e))})`);
    return;
  }
  const list = Array.isArray(rows) ? rows.filter((r) => r && typeof r === 'object') : [];
  T.setText(out, list.length ? '' : 'No other devices seen yet.');
  box.replaceChildren(
    ...list.map((r) => {
      const li = el('li', 'device-row stacked');
      li.append(el('span', 'device-name', SC.activityLine(r)), el('span', 'muted', `Last seen ${SC.agoSecs(r.lastSeenSecs)}`));
      return li;
    }),
  );
}

// ---- Manual network connection --------------------------------------------------------

// For when discovery cannot see a device; the address only says where to dial, it grants the
// device at that address nothing.
async function connectManualPeer() {
  const input = $('manual-peer-address');
  const btn = $('manual-peer-connect');
  if (btn.disabled) return;
  const address = input.value.trim();
  if (!address) {
    T.setText($('manual-peer-out'), 'Enter the address of the other device.');
    input.focus();
    return;
  }
  T.setText($('manual-peer-out'), '');
  btn.disabled = true;
  try {
    await T.invoke('add_manual_peer', { address });
    input.value = '';
    frame.refresh();
  } catch (e) {
    fail(e);
  } finally {
    btn.disabled = false;
  }
}

// ---- Add-device overlay ---------------------------------------------------------------

const pair = {
  open: false,
  codeId: null,
  busy: false,
  joiner: '',
  lookingSince: 0,
  stopBrowse: null,
  stopExpiry: null,
  acceptTimer: 0,
  pollFails: 0,
  // Bumped by every new pick, cancel and close: an answer for an older attempt is dropped.
  attempt: 0,
  // Bumped by every opening: the address line of an earlier one is dropped.
  opened: 0,
};
const STILL_LOOKING_MS = 6000;

const say = (text) => T.setText($('pair-out'), text);

function resetNearby() {
  $('dial-address').value = '';
  T.setText($('dial-out'), '');
  pair.codeId = null;
  pair.busy = false;
  pair.pollFails = 0;
  T.memo.reset('nearby');
  $('nearby-list').replaceChildren();
  T.setText($('nearby-status'), 'Looking for the other device...');
  T.show($('nearby-status'), true);
  T.show($('nearby-hint'), false);
  T.show($('nearby-fp-hint'), false);
  closeCodePanel();
}

// Without network pairing in this build the codes are the way to add a device: the nearby
// part is left out and nothing looks for devices.
function layoutAddDevice() {
  const t = SC.addDeviceTexts(C.features.lanPairing);
  T.setText($('add-device-hint'), t.hint);
  T.setText($('manual-codes-summary'), t.codesSummary);
  T.show($('nearby-part'), t.nearby);
  $('manual-codes').open = !t.nearby;
  return t;
}

function openAddDevice() {
  say('');
  for (const id of ['manual-device-code', 'manual-confirm', 'manual-name']) $(id).value = '';
  T.setText($('manual-out'), '');
  resetNearby();
  const t = layoutAddDevice();
  pair.open = true;
  pair.lookingSince = Date.now();
  T.openOverlay($('add-device'));
  if (t.nearby) {
    pair.opened += 1;
    showOwnAddress(pair.opened);
    startBrowse();
  }
}

// This computer's own address, for the new device to type when it does not find this one.
async function showOwnAddress(token) {
  const line = $('add-device-address');
  T.setText(line, '');
  T.show(line, false);
  let addr;
  try {
    addr = await T.invoke('lan_own_address');
  } catch (_) {
    return;
  }
  if (!pair.open || pair.opened !== token) return;
  const text = SC.ownAddressLine(addr);
  T.setText(line, text);
  T.show(line, text !== '');
}

async function startBrowse() {
  try {
    await T.invoke('lan_approve_browse_start_cmd');
  } catch (e) {
    T.show($('nearby-status'), false);
    if (SC.noNearbySearch(e)) say(SC.NO_NEARBY_SEARCH);
    else say(SC.isNotAvailable(e) ? errText(e) : `Could not look for nearby devices: ${errText(e)}`);
    return;
  }
  if (!pair.open) return;
  browseTick();
  pair.stopBrowse = T.every(1000, browseTick);
}

function stopBrowse() {
  if (pair.stopBrowse) pair.stopBrowse();
  pair.stopBrowse = null;
  if (C.features.lanPairing) T.invoke('lan_approve_browse_stop_cmd').catch(() => {});
}

function nearbyRow(r) {
  const name = T.boundPeerText(r.name) || '(unnamed device)';
  const btn = el('button', 'nearby-row');
  btn.type = 'button';
  btn.setAttribute('aria-label', `Connect to ${name}`);
  const main = el('span', 'nearby-main');
  main.append(el('span', 'device-name', name));
  const note = SC.nearbyNote(r);
  if (note) main.append(el('span', 'muted', note));
  const fp = SC.groupFingerprint(r.fingerprint);
  if (fp) main.append(el('span', 'fingerprint', fp));
  const go = el('span', 'nearby-go', 'Connect >');
  go.setAttribute('aria-hidden', 'true');
  btn.append(main, go);
  btn.addEventListener('click', () => {
    if (pair.busy) return;
    if (r.source === 'asked' && r.requestId !== undefined && r.requestId !== null) acceptNearbyRequest(r.requestId, r.name);
    else startNearbyPairing(r.hosts, r.port, r.name, r.pv);
  });
  return btn;
}

async function browseTick() {
  let rows;
  try {
    rows = await T.invoke('lan_approve_browse_poll_cmd');
    pair.pollFails = 0;
  } catch (_) {
    pair.pollFails += 1;
    if (pair.pollFails === 3) say('Could not look for nearby devices. Restart Tolvarine if this persists.');
    return;
  }
  if (pair.busy || !pair.open) return;
  const list = C.stillWaiting(rows, trusted.rows);
  if (list.length > 0) pair.lookingSince = Date.now();
  T.show($('nearby-status'), list.length === 0);
  T.show($('nearby-hint'), list.length === 0 && Date.now() - pair.lookingSince >= STILL_LOOKING_MS);
  T.show($('nearby-fp-hint'), list.some((r) => SC.groupFingerprint(r.fingerprint) !== ''));
  if (!T.memo.changed('nearby', SC.nearbySignature(list))) return;
  const box = $('nearby-list');
  const focusedAt = Array.from(box.children).indexOf(document.activeElement);
  box.replaceChildren(...list.map(nearbyRow));
  if (focusedAt >= 0 && box.children[focusedAt]) box.children[focusedAt].focus();
}

// ---- The code panel -------------------------------------------------------------------

function closeCodePanel() {
  if (pair.stopExpiry) pair.stopExpiry();
  pair.stopExpiry = null;
  clearTimeout(pair.acceptTimer);
  pair.acceptTimer = 0;
  T.show($('pair-code-panel'), false);
  T.setText($('pair-code-value'), '');
  T.setText($('pair-code-expiry'), '');
  T.show($('pair-code-fp'), false);
  T.show($('pair-code-fp-note'), false);
  pair.busy = false;
}

function retireCode() {
  const id = pair.codeId;
  pair.codeId = null;
  if (id !== null) T.invoke('lan_pair_code_cancel_cmd', { id }).catch(() => {});
}

async function refreshExpiry() {
  const id = pair.codeId;
  if (id === null) return;
  let st;
  try {
    st = await T.invoke('lan_pair_code_status_cmd', { id });
  } catch (_) {
    return;
  }
  if (pair.codeId !== id) return;
  T.setText($('pair-code-expiry'), SC.expiryText(st));
}

// Retires what was on screen, then shows "setting up" for `name`; returns the attempt's token.
function beginPairing(name) {
  say('');
  retireCode();
  pair.attempt += 1;
  pair.busy = true;
  pair.joiner = T.boundPeerText(name);
  const who = pair.joiner || 'the new device';
  T.setText($('pair-code-prompt'), `Setting up a code for ${who}...`);
  T.show($('pair-code-panel'), true);
  // The device is found: no "looking" line above its code (the list's poll waits meanwhile).
  T.show($('nearby-status'), false);
  T.show($('nearby-hint'), false);
  return pair.attempt;
}

// A code minted for an attempt that was given up meanwhile is retired at once.
function staleCode(token, code) {
  if (pair.attempt === token && pair.open) return false;
  if (code && typeof code === 'object' && code.id !== undefined && code.id !== null) {
    T.invoke('lan_pair_code_cancel_cmd', { id: code.id }).catch(() => {});
  }
  return true;
}

function showCode(code, who) {
  pair.codeId = code.id;
  T.setText($('pair-code-prompt'), `Type this code on ${who}:`);
  T.setText($('pair-code-value'), T.boundPeerText(code.code, 16));
  const fp = SC.groupFingerprint(code.fingerprint);
  T.setText($('pair-code-fp'), fp ? `Fingerprint: ${fp}` : '');
  T.show($('pair-code-fp'), fp !== '');
  T.show($('pair-code-fp-note'), fp !== '');
  T.setText($('pair-code-wait'), 'Waiting for that device...');
  refreshExpiry();
  if (!pair.stopExpiry) pair.stopExpiry = T.every(1000, refreshExpiry);
}

function failPairing(text) {
  closeCodePanel();
  say(text);
}

async function paired(name) {
  closeCodePanel();
  pair.codeId = null;
  await refreshTrusted();
  closeAddDevice();
  frame.showPairedBanner(name);
}

async function startNearbyPairing(hosts, port, name, pv) {
  const token = beginPairing(name);
  const who = pair.joiner || 'the new device';
  let code;
  try {
    code = await T.invoke('lan_pair_code_create_cmd');
  } catch (e) {
    if (pair.attempt === token) failPairing(SC.isNotAvailable(e) ? errText(e) : `Could not start pairing: ${errText(e)}`);
    return;
  }
  if (staleCode(token, code)) return;
  if (!code || typeof code !== 'object' || code.id === undefined || code.id === null) {
    failPairing('Could not start pairing: no code came back.');
    return;
  }
  showCode(code, who);
  const id = code.id;
  for (;;) {
    let failure = null;
    try {
      await T.invoke('lan_approve_deliver_cmd', {
        codeId: id,
        hosts,
        port,
        pv: pv === undefined ? null : pv,
        name: pair.joiner || null,
      });
    } catch (e) {
      failure = SC.deliveryFailure(errText(e));
    }
    if (pair.codeId !== id) return;
    if (!failure) {
      await paired(pair.joiner);
      return;
    }
    if (failure.kind === 'retry') {
      say(failure.text);
      refreshExpiry();
      continue;
    }
    if (failure.kind === 'dead') retireCode();
    failPairing(failure.text);
    return;
  }
}

async function acceptNearbyRequest(requestId, name) {
  const token = beginPairing(name);
  const who = pair.joiner || 'the new device';
  let code;
  try {
    code = await T.invoke('lan_approve_accept_cmd', { requestId });
  } catch (e) {
    if (pair.attempt === token) failPairing(errText(e));
    return;
  }
  if (staleCode(token, code)) return;
  if (!code || typeof code !== 'object' || code.id === undefined || code.id === null) {
    failPairing('That device is no longer waiting. Ask it to try again.');
    return;
  }
  showCode(code, who);
  const id = code.id;
  const tick = async () => {
    if (pair.codeId !== id) return;
    let outcome;
    try {
      outcome = await T.invoke('lan_approve_accept_poll_cmd', { codeId: id });
    } catch (_) {
      outcome = null;
    }
    if (pair.codeId !== id) return;
    if (outcome === null || outcome === undefined) {
      pair.acceptTimer = setTimeout(tick, 1000);
      return;
    }
    if (outcome.ok === true) {
      await paired(T.boundPeerText(outcome.name) || pair.joiner);
      return;
    }
    retireCode();
    failPairing(T.boundServerText(outcome.error) || 'That device could not be added. Ask it to try again.');
  };
  pair.acceptTimer = setTimeout(tick, 1000);
}

function cancelCode() {
  pair.attempt += 1;
  retireCode();
  closeCodePanel();
  say('Cancelled -- nothing was sent to that device.');
}

async function dialAddress() {
  const text = $('dial-address').value.trim();
  T.setText($('dial-out'), '');
  let target;
  try {
    target = await T.invoke('lan_approve_dial_address_cmd', { text });
  } catch (e) {
    T.setText($('dial-out'), errText(e));
    return;
  }
  if (target && typeof target === 'object') startNearbyPairing(target.hosts, target.port, '', target.pv);
}

async function connectManual() {
  const pub = $('manual-device-code').value.trim();
  const code = $('manual-confirm').value.trim();
  const name = $('manual-name').value.trim() || 'New device';
  const out = $('manual-out');
  if (!pub) {
    T.setText(out, "Paste the new device's device code first.");
    return;
  }
  if (!code) {
    T.setText(out, 'Enter the confirmation code shown on the new device.');
    return;
  }
  const btn = $('manual-connect');
  btn.disabled = true;
  T.setText(out, '');
  try {
    await T.invoke('pair_new_device', { newPubB64: pub, shortCode: code, name });
    T.setText(out, `Added "${T.boundPeerText(name)}".`);
    for (const id of ['manual-device-code', 'manual-confirm', 'manual-name']) $(id).value = '';
    await refreshTrusted();
  } catch (e) {
    T.setText(out, errText(e));
  } finally {
    btn.disabled = false;
  }
}

// Closing retires the code on screen so that an attempt nobody confirmed can never deliver
// the key later.
function closeAddDevice() {
  if (!pair.open) return;
  pair.open = false;
  pair.attempt += 1;
  stopBrowse();
  retireCode();
  closeCodePanel();
  T.closeOverlay($('add-device'));
}

// ---- This device's code ---------------------------------------------------------------

async function drawDeviceCodeQr() {
  const code = $('device-code-text').textContent;
  const box = $('device-code-qr');
  T.setText($('device-code-qr-out'), '');
  if (!code) {
    T.show(box, false);
    return;
  }
  let drawn = false;
  try {
    drawn = await qr.draw(box, code);
  } catch (_) {
    drawn = false;
  }
  T.show(box, drawn);
  if (!drawn) T.setText($('device-code-qr-out'), 'Could not draw the QR code. Use the code below instead.');
}

function wire() {
  $('devices-add').addEventListener('click', openAddDevice);
  $('sync-now').addEventListener('click', syncNow);
  $('reseal-now').addEventListener('click', resealNow);
  $('activity-section').addEventListener('toggle', (ev) => {
    if (ev.target.open) loadActivity();
  });
  $('pair-code-cancel').addEventListener('click', cancelCode);
  $('dial-connect').addEventListener('click', dialAddress);
  $('dial-address').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      dialAddress();
    }
  });
  $('manual-connect').addEventListener('click', connectManual);
  $('manual-peer-connect').addEventListener('click', connectManualPeer);
  $('manual-peer-address').addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      connectManualPeer();
    }
  });
  // The frame's close button hides the overlay; what pairing holds is let go here.
  $('add-device-close').addEventListener('click', closeAddDevice);
  window.addEventListener('pagehide', () => {
    if (pair.open && C.features.lanPairing) T.invoke('lan_approve_browse_stop_cmd').catch(() => {});
  });
  new MutationObserver(drawDeviceCodeQr).observe($('device-code-text'), { childList: true, characterData: true, subtree: true });
  T.on('openAddDevice', openAddDevice);
  T.on('acceptPairRequest', (id) => {
    if (!pair.open) openAddDevice();
    if (id !== null && id !== undefined) acceptNearbyRequest(id, '');
  });
  T.on('acceptNearbyRequest', (r) => {
    if (r && pair.open) acceptNearbyRequest(r.requestId, r.name);
  });
  T.on('startNearbyPairing', (r) => {
    if (r && pair.open) startNearbyPairing(r.hosts, r.port, r.name, r.pv);
  });
  T.on('running', () => refreshTrusted());
  T.on('peers', renderApprovals);
}

export function init() {
  wire();
}

export const trustedDeviceCount = () => trusted.count;

export {
  openAddDevice,
  acceptNearbyRequest,
  startNearbyPairing,
  refreshTrusted as refreshTrustedDevices,
};
