// The page frame's rules that need no DOM: bounding outside text, the error record and where a
// failure is shown, request numbering, poll-failure counting, render signatures, the status
// poll's decisions and the shared formatting. Imported by the pages and by the node
// tests; nothing here touches `window` or `document`.

// ---- Outside text ---------------------------------------------------------------------

const CAP_DEVICE = 48;
const CAP_FILE = 120;
const CAP_EMAIL = 80;
const CAP_SERVER = 240;
// Technical detail may run longer than a sentence but still comes from outside.
const CAP_DETAIL = 4000;

// C0, DEL and C1 controls; C1 is included because a terminal or a text field may act on it too.
const CONTROL_RE = /[\u0000-\u001f\u007f-\u009f]/g;
// Embeddings, overrides, isolates and the direction marks: each can make a name read as
// something else (a right-to-left override turns "gpj.exe" around).
const BIDI_RE = /[\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c]/g;

function asText(value) {
  if (value === null || value === undefined) return '';
  return typeof value === 'string' ? value : String(value);
}

// Cut by code points so a cap never splits a surrogate pair into a broken glyph.
function cutTo(text, cap) {
  if (text.length <= cap) return text;
  const points = Array.from(text);
  return points.length <= cap ? text : points.slice(0, cap).join('');
}

function boundPeerText(text, cap) {
  const limit = Number.isInteger(cap) && cap > 0 ? cap : CAP_DEVICE;
  const clean = asText(text).replace(CONTROL_RE, ' ').replace(BIDI_RE, '').replace(/\s+/g, ' ').trim();
  // Cutting can leave a space at the end; trim again so the cap never shows a dangling blank.
  return cutTo(clean, limit).trimEnd();
}

const boundPeerFile = (name) => boundPeerText(name, CAP_FILE);
const boundPeerEmail = (addr) => boundPeerText(addr, CAP_EMAIL);
const boundServerText = (text) => boundPeerText(text, CAP_SERVER);

// Like boundPeerText, but keeps line breaks (the detail box shows a message over its detail).
function boundDetail(text) {
  const lines = asText(text)
    .replace(/\r\n?/g, '\n')
    .split('\n')
    .map((line) => line.replace(CONTROL_RE, ' ').replace(BIDI_RE, '').replace(/[ \t\f\v\u00a0]+/g, ' ').trim());
  return cutTo(lines.join('\n').trim(), CAP_DETAIL);
}

function peerLabel(name) {
  return boundPeerText(name) || 'A nearby device';
}

function networkPeerLabel(row) {
  const r = row && typeof row === 'object' ? row : {};
  const name = boundPeerText(r.name);
  if (name) return name;
  const id = boundPeerText(r.device_id !== undefined ? r.device_id : r.deviceId);
  return id ? `Unnamed device (${id})` : 'Unnamed device';
}

// ---- The error record -----------------------------------------------------------------

const KINDS = ['validation', 'network', 'server', 'permission', 'storage', 'internal'];
const FALLBACK_MESSAGE = 'Something went wrong on our side.';
// The router's answer for a command this build does not have yet, and what the user reads instead.
const NOT_BUILT_RE = / is not available in this version yet\.$/;
const NOT_BUILT_MESSAGE = 'This is not in this version of Tolvarine yet.';

// The back end's records: the command error (with its kind), or a record of its own that names
// what happened in a `code` (the join confirmation's).
function isRecord(v) {
  return (
    v !== null &&
    typeof v === 'object' &&
    (typeof v.kind === 'string' || typeof v.code === 'string') &&
    'message' in v &&
    !(v instanceof Error)
  );
}

// Every failure becomes the same five fields, whatever reached the page: the back end's error
// record, the bridge's plain text for a command it never reached, or a script exception. A
// record's `code` is kept as a sixth, since a page decides by it what comes next.
function normalizeError(err) {
  let rec = err;
  if (typeof err === 'string') {
    // A record that arrived still as its JSON text is still a record.
    const t = err.trim();
    if (t.startsWith('{')) {
      try {
        const parsed = JSON.parse(t);
        if (isRecord(parsed)) rec = parsed;
      } catch (_) {
        /* plain text after all */
      }
    }
  }
  if (isRecord(rec)) {
    const kind = KINDS.includes(rec.kind) ? rec.kind : 'internal';
    const out = {
      kind,
      message: boundServerText(rec.message),
      detail: boundDetail(rec.detail),
      retryable: rec.retryable === true,
      context: boundPeerText(rec.context, 80),
    };
    const code = boundPeerText(rec.code, 40);
    if (code) out.code = code;
    return out;
  }
  let text;
  if (err instanceof Error) text = err.message;
  else if (err && typeof err === 'object' && typeof err.message === 'string') text = err.message;
  else text = asText(err);
  return { kind: 'internal', message: boundServerText(text), detail: '', retryable: false, context: '' };
}

function severityForKind(kind) {
  return kind === 'network' || kind === 'storage' || kind === 'validation' ? 'warning' : 'error';
}

function noticeSeverity(severity) {
  return severity === 'info' || severity === 'warning' ? severity : 'error';
}

const LEGENDS = { info: 'Info', warning: 'Warning', error: 'Error' };
const severityLegend = (severity) => LEGENDS[noticeSeverity(severity)];

// Where one failed command is shown and with which exits. `opts` as the page's error entry point
// takes them; `fieldFound` says whether the field named in opts is on the page.
//   route: "field" | "toast" | "panel"
function planError(err, opts, fieldFound) {
  const o = opts || {};
  const e = normalizeError(err);
  // The router names the command a build lacks; the user reads what it means. A feature that
  // is not here yet is nobody's fault, so there is no report to send.
  const lacking = NOT_BUILT_RE.test(e.message);
  if (lacking) {
    if (!e.detail) e.detail = e.message;
    e.message = NOT_BUILT_MESSAGE;
  }
  if (typeof o.message === 'string' && o.message !== '') {
    const own = boundServerText(o.message);
    if (e.message !== '' && e.message !== own) {
      e.detail = e.detail ? `${e.message}\n${e.detail}` : e.message;
    }
    e.message = own;
  }
  if (e.message === '') e.message = FALLBACK_MESSAGE;
  const retry = e.retryable && typeof o.retry === 'function' ? o.retry : null;
  const base = { error: e, severity: severityForKind(e.kind), retry, action: null, report: false };

  if (e.kind === 'validation' && o.field !== undefined && o.field !== null && o.field !== '') {
    if (fieldFound) return { ...base, route: 'field' };
    // The field is gone (another screen took its place): the panel, and no report, since the
    // user's own input is what needs to change.
    return { ...base, route: 'panel', retry: null };
  }
  const wantsReport = o.report !== false && !lacking;
  if (e.kind === 'network' || e.kind === 'server' || (e.kind === 'internal' && !o.block)) {
    return { ...base, route: 'toast', report: wantsReport };
  }
  const action =
    o.action && typeof o.action.run === 'function' && typeof o.action.label === 'string' ? o.action : null;
  const ownWayOut = e.kind === 'validation' || e.kind === 'permission';
  return { ...base, route: 'panel', action, report: wantsReport && !ownWayOut };
}

const TOAST_CLEAR_MS = 8000;
const STATUS_CLEAR_MS = 4000;

// The exits a toast offers and whether it clears itself: a button must not vanish under the
// pointer, so only a toast without exits goes away by itself.
function toastPlan(hasRetry, hasReport, detail) {
  const exits = [];
  if (hasRetry) exits.push('retry');
  if (hasReport) exits.push('report');
  if (detail) exits.push('detail');
  return { exits, clearAfterMs: exits.length === 0 ? TOAST_CLEAR_MS : null };
}

function errDetail(err) {
  const e = normalizeError(err);
  return e.message ? ` (${e.message})` : '';
}

// ---- Request numbers, quiet failures, signatures ------------------------------------

// Numbers the calls of one call site so that only the answer to the latest call is used:
// an answer to a value the user has since changed is dropped.
class Sequencer {
  constructor() {
    this.issued = 0;
    this.applied = 0;
  }
  next() {
    this.issued += 1;
    return this.issued;
  }
  isLatest(n) {
    return n === this.issued;
  }
  // For polls that overlap: an answer may be used when no newer answer was used before it.
  acceptNewer(n) {
    if (n <= this.applied) return false;
    this.applied = n;
    return true;
  }
}

const QUIET_STREAK = 3;

// Background polls say nothing on a failure; a site speaks once when its failures reach three
// in a row, and again only after a success has broken the streak.
class QuietFailures {
  constructor() {
    this.counts = new Map();
  }
  fail(site) {
    const n = (this.counts.get(site) || 0) + 1;
    this.counts.set(site, n);
    return n === QUIET_STREAK;
  }
  ok(site) {
    this.counts.delete(site);
  }
  count(site) {
    return this.counts.get(site) || 0;
  }
}

// A signature of what a render shows: equal values give equal text whatever their key order.
function signature(value) {
  const seen = new Set();
  const walk = (v) => {
    if (v === undefined || typeof v === 'function') return null;
    if (v === null || typeof v !== 'object') return v;
    if (seen.has(v)) throw new TypeError('signature of a cyclic value');
    seen.add(v);
    let out;
    if (Array.isArray(v)) out = v.map(walk);
    else {
      out = {};
      for (const k of Object.keys(v).sort()) out[k] = walk(v[k]);
    }
    seen.delete(v);
    return out;
  };
  return JSON.stringify(walk(value));
}

// Remembers the last signature per render site; `changed` says whether to write.
class Memo {
  constructor() {
    this.last = new Map();
  }
  changed(site, sig) {
    if (this.last.has(site) && this.last.get(site) === sig) return false;
    this.last.set(site, sig);
    return true;
  }
  // Anything that writes interim text into a site forgets its signature, so the next real
  // render writes again.
  reset(site) {
    this.last.delete(site);
  }
}

// ---- Status poll decisions ------------------------------------------------------------

function countdownText(deadlineMs, nowMs) {
  const secs = Math.ceil((deadlineMs - nowMs) / 1000);
  return secs > 0 ? `Retrying in ${secs} s` : 'Retrying now...';
}

function anyHold(holds) {
  const h = holds || {};
  return Boolean(h.recoveryOffer || h.done || h.trustRecovery);
}

// Which pane shows, and whether focus should move to the tab bar after the swap.
function choosePane(status, holds, prev) {
  const p = prev || {};
  const pane = status && status.running === true && !anyHold(holds) ? 'running' : 'setup';
  const moveFocus = pane === 'running' && p.pane === 'setup' && p.setupShown === true;
  return { pane, moveFocus };
}

// How many devices sync together. Over the local network that is this one and the peers
// online; through a shared folder or a WebDAV server it is every device with access to the
// setup (`deviceCount`, the vault's device list, null until read), whatever the network sees.
function devicesTogether(status, deviceCount) {
  const s = status || {};
  if (s.sync_mode === 'lan_only') {
    const k = Number.isFinite(s.peers_connected) && s.peers_connected > 0 ? Math.floor(s.peers_connected) : 0;
    return k + 1;
  }
  return Number.isInteger(deviceCount) && deviceCount > 0 ? deviceCount : null;
}

// Another device is known once one was seen, or once the setup lists more than this one.
function othersKnown(status, deviceCount) {
  const n = devicesTogether(status, deviceCount);
  return Boolean((status || {}).other_devices_seen) || (n !== null && n > 1);
}

function lanAlone(status) {
  const s = status || {};
  return s.sync_mode === 'lan_only' && !(s.peers_connected > 0);
}

function runPill(status, deviceCount) {
  const s = status || {};
  if (s.running !== true) return { text: 'not running', good: false };
  let text;
  if (s.paused) text = 'paused';
  else if (!othersKnown(s, deviceCount)) text = 'ready';
  else if (lanAlone(s)) text = 'waiting';
  else text = 'syncing';
  return { text, good: text === 'ready' || text === 'syncing' };
}

// "" while the number is not known yet.
function devicesPhrase(n) {
  if (!Number.isInteger(n) || n < 1) return '';
  if (n === 1) return '1 device syncing (only this one)';
  const others = n === 2 ? '1 other' : `${n - 1} others`;
  return `${n} devices syncing together (this one and ${others})`;
}

// show: "trust" (the vault-trust panel instead of the line), "line", or "none" (not running).
function healthLine(status, nowMs, locale, deviceCount) {
  const s = status || {};
  if (s.running !== true) return { show: 'none', text: '', danger: false };
  if (s.vault_trust_notice && typeof s.vault_trust_notice === 'object') {
    return { show: 'trust', text: '', danger: false };
  }
  const phrase = devicesPhrase(devicesTogether(s, deviceCount));
  const withPhrase = (head) => (phrase ? `${head} - ${phrase}` : head);
  const last = s.last_sync_ms;
  if (last === 0 || last === undefined || last === null) {
    return { show: 'line', text: withPhrase('Connecting to sync folder...'), danger: false };
  }
  const ago = agoText(last, nowMs, locale);
  if (s.sync_ok) {
    if (!othersKnown(s, deviceCount)) {
      return { show: 'line', text: 'Ready - add Tolvarine on another device to start syncing', danger: false };
    }
    if (lanAlone(s)) {
      return { show: 'line', text: 'No devices on your network - clips will sync when one comes online', danger: false };
    }
    return { show: 'line', text: withPhrase(`Synced ${ago}`), danger: false };
  }
  return { show: 'line', text: `Sync error - folder or server unreachable (last ok ${ago})`, danger: true };
}

function trustPanel(notice) {
  if (!notice || typeof notice !== 'object') return null;
  const waiting = notice.kind === 'no_proof';
  return {
    text: boundServerText(notice.text),
    severity: waiting ? 'warning' : 'error',
    // A device removed from the list can only come back through another device or the
    // recovery password.
    offerRejoin: !waiting,
  };
}

const RECONNECTING_KINDS = ['network', 'storage', 'server'];

// The back end's own error on every status. `shown` is the text last put up from the back end
// (null for none), `cardText` what the error card holds now ('' when hidden).
//   do: "sync" | "plain" | "reanchor" | "clear" | "none"
function backendErrorStep(status, shown, cardText) {
  const s = status || {};
  const text = boundServerText(s.last_error);
  if (text) {
    const kind = KINDS.includes(s.last_error_kind) ? s.last_error_kind : 'internal';
    const reconnecting = RECONNECTING_KINDS.includes(kind);
    const nextPoll = Number.isFinite(s.next_poll_in_ms) ? s.next_poll_in_ms : null;
    if (text !== shown || cardText !== text) {
      return { do: reconnecting ? 'sync' : 'plain', text, kind, nextPollMs: nextPoll, shown: text };
    }
    if (reconnecting && nextPoll !== null) return { do: 'reanchor', text, kind, nextPollMs: nextPoll, shown: text };
    return { do: 'none', shown: text };
  }
  if (shown !== null && shown !== undefined) {
    // Only the back end's own text goes with it; an error a click handler put up stays.
    return { do: cardText === shown ? 'clear' : 'none', shown: null };
  }
  return { do: 'none', shown: null };
}

function updateState(status) {
  const s = status || {};
  const running = asText(s.app_version);
  const offered = typeof s.update_available === 'string' ? boundPeerText(s.update_available, 40) : '';
  if (offered && offered !== running) {
    return {
      sig: `avail:${offered}:${running}`,
      available: true,
      server: true,
      toolbar: `Update v${offered} is available.`,
      settings: `Update available: v${offered} (you have v${running}).`,
      banner: `Tolvarine v${offered} is available. `,
    };
  }
  // A build without an update server cannot know, so nothing may say this version is the latest.
  const server = s.update_server === true;
  return {
    sig: `latest:${running}:${server}`,
    available: false,
    server,
    toolbar: '',
    settings: server ? `You are on the latest version (v${running}).` : '',
    banner: '',
  };
}

function acceptBannerText(n) {
  if (!(n > 0)) return '';
  return n === 1 ? '1 file is waiting for you to accept. ' : `${n} files are waiting for you to accept. `;
}

// The previous run's crash: a headline, then its detail over one or more lines.
function crashNoticeParts(text) {
  const lines = asText(text)
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
  if (lines.length === 0) return null;
  return { title: boundServerText(lines[0]), body: boundServerText(lines.slice(1).join(' ')) };
}

function selfHealParts(notice) {
  if (!notice || typeof notice !== 'object') return null;
  const what = boundPeerText(notice.what, 40);
  return {
    title: 'Tolvarine repaired something on its own',
    body: `${boundServerText(notice.sentence)} Nothing to do. Sending a report helps us find the cause.`,
    note: `Self-heal: ${what}. `,
  };
}

const pairRequestText = (name) => `${peerLabel(name)} wants to join Tolvarine.`;

// Fingerprints as a peer's advert and the vault list write them differ in spaces and case.
const foldedFingerprint = (fp) => asText(fp).replace(/[^0-9A-Za-z]/g, '').toLowerCase();

// The rows of devices waiting to join, less those the vault already lists (this device, or one
// that has just joined while its advert or a peer's sighting of it lingers): they wait no more.
function stillWaiting(rows, vaultDevices) {
  const members = new Set(
    (Array.isArray(vaultDevices) ? vaultDevices : [])
      .map((d) => foldedFingerprint(d && d.fingerprint))
      .filter((fp) => fp !== ''),
  );
  return (Array.isArray(rows) ? rows : []).filter(
    (r) => r && typeof r === 'object' && !members.has(foldedFingerprint(r.fingerprint)),
  );
}
const pairedBannerText = (name) => `Added ${peerLabel(name)}. It will sync with this computer automatically.`;

// ---- Tabs and overlays ----------------------------------------------------------------

// What this build can do that the screens offer conditionally. localNetwork: devices that
// already share a setup sync directly on the local network. lanPairing: a new computer joins
// over the network (pairing and first-run discovery); without it a computer joins through a
// shared folder or WebDAV server with its codes, and the devices can then move to the local
// network in Settings. The page tests turn each one on or off.
const features = { localNetwork: true, lanPairing: true };

const TABS = ['clip', 'files', 'web', 'sync', 'usage', 'settings', 'about'];

// Arrow keys wrap, Home and End jump; with a modifier held, or any other key, nothing (-1).
function tabKeyTarget(key, index, count, hasModifier) {
  if (hasModifier || count <= 0) return -1;
  switch (key) {
    case 'ArrowLeft':
      return (index - 1 + count) % count;
    case 'ArrowRight':
      return (index + 1) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return -1;
  }
}

// The stored tab is restored only while its button is shown.
function restorableTab(stored, visibleTabs) {
  return TABS.includes(stored) && visibleTabs.includes(stored) ? stored : null;
}

// Tab inside an overlay: the index to focus, wrapping; focus found outside (index -1) goes to the
// first control, or the last for Shift+Tab. -1 when there is nothing to focus.
function trapFocusIndex(index, count, backwards) {
  if (count <= 0) return -1;
  if (index < 0 || index >= count) return backwards ? count - 1 : 0;
  return backwards ? (index - 1 + count) % count : (index + 1) % count;
}

// The confirm dialog's body: one paragraph per non-empty line.
function dialogParagraphs(body) {
  return asText(body)
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

// ---- Live validation ------------------------------------------------------------------

const codePoints = (s) => Array.from(asText(s)).length;

// Counted in characters; every character is at least one byte, so this never accepts what the
// back end's byte count would refuse.
const recoveryPasswordLongEnough = (pw) => codePoints(pw) >= 8;

function isLoopbackHost(host) {
  const h = host.toLowerCase();
  return h === 'localhost' || h === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

function webdavAddressProblem(address) {
  const a = asText(address).trim();
  if (a === '') return 'Enter the address of your WebDAV server.';
  const sep = a.indexOf('://');
  if (sep < 0) return 'Start the address with https:// so the connection is encrypted.';
  const scheme = a.slice(0, sep).toLowerCase();
  let rest = a.slice(sep + 3);
  const end = rest.search(/[/?#]/);
  if (end >= 0) rest = rest.slice(0, end);
  rest = rest.slice(rest.lastIndexOf('@') + 1);
  let host;
  if (rest.startsWith('[')) {
    const close = rest.indexOf(']');
    host = close < 0 ? rest.slice(1) : rest.slice(1, close);
  } else {
    const colon = rest.indexOf(':');
    host = colon < 0 ? rest : rest.slice(0, colon);
  }
  if (host === '') return 'That address has no server name in it.';
  if (scheme === 'https') return '';
  if (scheme === 'http') {
    return isLoopbackHost(host)
      ? ''
      : 'Use https:// so your password is not sent in the clear (http is allowed only for localhost).';
  }
  return 'Start the address with https://.';
}

function webdavFormLine(address, user) {
  if (asText(address) !== '') {
    const problem = webdavAddressProblem(address);
    if (problem) return problem;
  }
  if (webdavAddressProblem(address) === '' && asText(user).trim() === '') return 'Enter the username for this server.';
  return '';
}

const webdavCanSubmit = (address, user) => webdavAddressProblem(address) === '' && asText(user).trim() !== '';

const normalizePairCode = (code) => asText(code).toUpperCase().replace(/[\s_-]+/g, '');

// 8 characters for this build's codes, 13 for those of devices on 0.21.22 or older.
function pairCodeState(code) {
  const c = normalizePairCode(code);
  if (c === '') return { code: c, complete: false, problem: '' };
  if (!/^[0-9A-Z]+$/.test(c)) return { code: c, complete: false, problem: 'That code has characters the codes never use.' };
  if (c.length !== 8 && c.length !== 13) return { code: c, complete: false, problem: 'That code is not complete yet.' };
  return { code: c, complete: true, problem: '' };
}

function deviceNameProblem(name) {
  const n = asText(name);
  if (n === '') return '';
  if (codePoints(n) > 40) return 'Use 40 characters or fewer.';
  if (/[\u0000-\u001f\u007f]/.test(n)) return 'Device names cannot contain control characters.';
  return '';
}

// ---- Times and sizes (display only) ---------------------------------------------------

const plainSpaces = (s) => s.replace(/[\u00a0\u202f]/g, ' ');

function agoText(ms, nowMs, locale) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return 'at an unknown time';
  const now = Number.isFinite(nowMs) ? nowMs : Date.now();
  const secs = Math.floor((now - ms) / 1000);
  if (secs < 10) return 'just now';
  const rtf = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
  let out;
  if (secs < 60) out = rtf.format(-secs, 'second');
  else if (secs < 3600) out = rtf.format(-Math.floor(secs / 60), 'minute');
  else if (secs < 86400) out = rtf.format(-Math.floor(secs / 3600), 'hour');
  else out = rtf.format(-Math.floor(secs / 86400), 'day');
  return plainSpaces(out);
}

function validDate(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return null;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? null : d;
}

function dateText(ms, locale) {
  const d = validDate(ms);
  return d ? plainSpaces(d.toLocaleDateString(locale)) : 'an unknown date';
}

// Calendar days in local time: 00:10 today and 23:50 yesterday are a day apart, not 20 minutes.
function dayNumber(d) {
  return Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86400000);
}

function timeText(ms, nowMs, locale) {
  const d = validDate(ms);
  if (!d) return 'at an unknown time';
  const now = validDate(Number.isFinite(nowMs) ? nowMs : Date.now()) || new Date();
  const clock = plainSpaces(d.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' }));
  const days = dayNumber(now) - dayNumber(d);
  if (days === 0) return `Today ${clock}`;
  if (days === 1) return `Yesterday ${clock}`;
  return `${plainSpaces(d.toLocaleDateString(locale, { month: 'short', day: 'numeric' }))}, ${clock}`;
}

function oneDecimal(n, locale) {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(n);
}

function humanSize(bytes, locale) {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${oneDecimal(n, locale)} B`;
  if (n < 1024 * 1024) return `${oneDecimal(n / 1024, locale)} KB`;
  return `${oneDecimal(n / (1024 * 1024), locale)} MB`;
}

function fmtBytes(bytes, locale) {
  let n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i += 1;
  }
  return `${oneDecimal(n, locale)} ${units[i]}`;
}

function pctText(p) {
  const n = Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : 0;
  return `${Math.round(n)}%`;
}

// ---- The command bridge ---------------------------------------------------------------

const NOT_CONNECTED = 'This window is not connected to Tolvarine. Restart Tolvarine if this persists.';

// Event payloads arrive as JSON; a listener is handed the value, never the text.
function eventPayload(payload) {
  if (typeof payload !== 'string') return payload;
  const t = payload.trim();
  if (!(t.startsWith('{') || t.startsWith('['))) return payload;
  try {
    return JSON.parse(t);
  } catch (_) {
    return payload;
  }
}

// The page's one way to the back end. `getGlobal` returns the native bridge object (with
// `invoke` and `listen`) or nothing before the native side has installed it. Every rejection
// reaches callers as the five-field error record.
function makeBridge(getGlobal) {
  const native = () => {
    const g = getGlobal();
    return g && typeof g.invoke === 'function' ? g : null;
  };
  return {
    call(cmd, args) {
      const g = native();
      if (!g) return Promise.reject(normalizeError(NOT_CONNECTED));
      let pending;
      try {
        pending = g.invoke(cmd, args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(normalizeError(e));
      }
      return Promise.resolve(pending).then(
        (value) => (value === undefined ? null : value),
        (e) => Promise.reject(normalizeError(e)),
      );
    },
    listen(event, cb) {
      const g = native();
      if (!g || typeof g.listen !== 'function') return () => {};
      const off = g.listen(event, (payload) => cb(eventPayload(payload)));
      return typeof off === 'function' ? off : () => {};
    },
  };
}

export {
  CAP_DEVICE,
  CAP_FILE,
  CAP_EMAIL,
  CAP_SERVER,
  boundPeerText,
  boundPeerFile,
  boundPeerEmail,
  boundServerText,
  boundDetail,
  peerLabel,
  networkPeerLabel,
  KINDS,
  FALLBACK_MESSAGE,
  NOT_BUILT_MESSAGE,
  normalizeError,
  severityForKind,
  noticeSeverity,
  severityLegend,
  planError,
  TOAST_CLEAR_MS,
  STATUS_CLEAR_MS,
  toastPlan,
  errDetail,
  Sequencer,
  QuietFailures,
  signature,
  Memo,
  countdownText,
  anyHold,
  choosePane,
  devicesTogether,
  runPill,
  devicesPhrase,
  healthLine,
  trustPanel,
  backendErrorStep,
  updateState,
  acceptBannerText,
  crashNoticeParts,
  selfHealParts,
  pairRequestText,
  stillWaiting,
  pairedBannerText,
  features,
  TABS,
  tabKeyTarget,
  restorableTab,
  trapFocusIndex,
  dialogParagraphs,
  recoveryPasswordLongEnough,
  webdavAddressProblem,
  webdavFormLine,
  webdavCanSubmit,
  normalizePairCode,
  pairCodeState,
  deviceNameProblem,
  agoText,
  dateText,
  timeText,
  humanSize,
  fmtBytes,
  pctText,
  NOT_CONNECTED,
  eventPayload,
  makeBridge,
};
