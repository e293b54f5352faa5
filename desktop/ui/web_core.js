// The Web tab's rules that need no DOM: the title line's indicator, a status answer as the tab
// shows it (addresses, port, code, permission), the extra addresses, when the QR code shows and
// when it is drawn again, and the session lines. Imported by the pages and by the node tests;
// nothing here touches the DOM.
import * as C from './frame_core.js';

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' && v !== '' ? v : null);
const validPort = (p) => Number.isInteger(p) && p > 0 && p < 65536;

const COPIED = 'Copied.';
const COPY_FAILED = 'Could not copy. Select and copy the text instead.';
const QR_FAILED = 'Could not draw the QR code.';
const REGENERATED = 'Code regenerated.';
const NO_SESSIONS = 'No browser is connected.';

// ---- The title line ---------------------------------------------------------------------

// Off is a state, not a fault: it reads muted, never in an error tone.
function indicator(status) {
  const on = isObj(status) && status.enabled === true;
  return on
    ? { text: 'Web on', good: true, title: 'Web Access is on. Open the Web tab.' }
    : { text: 'Web off', good: false, title: 'Web Access is off. Open the Web tab.' };
}

// ---- Addresses --------------------------------------------------------------------------

const KIND_LABELS = {
  Vpn: 'VPN',
  GlobalV6: 'IPv6',
  LinkLocal: 'link-local',
  Lan: 'LAN',
  Virtual: 'Virtual',
  Loopback: 'Loopback',
  Other: 'Other',
};
const kindLabel = (kind) => KIND_LABELS[kind] || C.boundPeerText(kind, 40);

// An address in a URL: IPv6 inside square brackets.
const urlHost = (ip) => (ip.includes(':') ? `[${ip}]` : ip);

// Every address the preferred one is not, as a link with its kind.
function extraAddresses(addresses, port) {
  if (!Array.isArray(addresses)) return [];
  const suffix = validPort(port) ? `:${port}` : '';
  return addresses
    .filter((a) => isObj(a) && a.preferred !== true && text(a.ip))
    .map((a) => ({ url: `http://${urlHost(C.boundPeerText(a.ip, 64))}${suffix}`, kind: kindLabel(a.kind) }));
}

// ---- The status answer ------------------------------------------------------------------

// What the tab shows of one answer, so the screen never mixes values of two answers; null for
// an answer that is no status.
function statusView(s) {
  if (!isObj(s)) return null;
  const on = s.enabled === true;
  return {
    on,
    pill: on ? 'ON' : 'OFF',
    toggle: on ? 'Turn Off Web Access' : 'Turn On Web Access',
    device: C.boundPeerText(s.device_name),
    preferredUrl: text(s.preferred_url) ? C.boundServerText(s.preferred_url) : null,
    ipUrl: text(s.ip_url) ? C.boundServerText(s.ip_url) : null,
    port: validPort(s.port) ? String(s.port) : '-',
    code: text(s.code) ? C.boundPeerText(s.code, 16) : '',
    readAdd: s.permission === 'read_add',
    firewallHint: s.firewall_hint === true,
    extras: on ? extraAddresses(s.addresses, s.port) : [],
  };
}

const addressText = (url) => url || '-';

// A start when nothing is known yet or the last answer says off.
const toggleAction = (view) => (view && view.on ? 'stop' : 'start');

const permissionMode = (readAddChecked) => (readAddChecked ? 'read_add' : 'read_only');

// ---- QR code ----------------------------------------------------------------------------

// Shown by default while on with a preferred address, unless hidden in this window; drawn only
// for an address it was not last drawn for.
function qrPlan(view, userHidden, drawnFor) {
  const url = view && view.on ? view.preferredUrl : null;
  const shown = Boolean(url) && !userHidden;
  return {
    canToggle: Boolean(url),
    shown,
    label: shown ? 'Hide QR code' : 'Show QR code',
    draw: shown && url !== drawnFor ? url : null,
  };
}
const qrName = (url) => `QR code for ${url}`;
const qrCaption = (url) => `Scan to open ${url}. The access code is not in the QR code.`;

// ---- Sessions ---------------------------------------------------------------------------

const sessionCountText = (n) => (n === 1 ? '1 session' : `${Number.isInteger(n) && n > 0 ? n : 0} sessions`);

// One row per signed-in browser: who, from where, since when, and what the server lets it do
// (one server has one permission).
function sessionViews(list, readAdd, nowMs) {
  if (!Array.isArray(list)) return [];
  const permission = readAdd ? 'Read and add' : 'Read only';
  return list
    .filter((s) => isObj(s) && text(s.id))
    .map((s) => {
      const agent = C.boundPeerText(s.agent) || 'A browser';
      const ip = C.boundPeerText(s.ip, 64) || 'an unknown address';
      return { id: s.id, line: `${agent} - ${ip} - Connected ${C.agoText(s.connected_ms, nowMs)} - ${permission}` };
    });
}

export {
  COPIED,
  COPY_FAILED,
  QR_FAILED,
  REGENERATED,
  NO_SESSIONS,
  indicator,
  kindLabel,
  extraAddresses,
  statusView,
  addressText,
  toggleAction,
  permissionMode,
  qrPlan,
  qrName,
  qrCaption,
  sessionCountText,
  sessionViews,
};
