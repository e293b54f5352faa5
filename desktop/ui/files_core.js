// The Send files tab's rules that need no DOM: the target tiles and their signature, initials,
// the sentences for failed transfers, the Transfers list's rows (built, sorted, capped at 200,
// with a structure signature apart from the progress that is patched in place), the live LAN
// rows and the incoming-file queues. Imported by files_tab.js and by the node tests.
import * as C from './frame_core.js';

const PAGE_SIZE = 20;
const ROW_CAP = 200;
const SEARCH_DEBOUNCE_MS = 200;
// A running row's words and bar are repainted at most this often, however fast progress comes.
const PROGRESS_PAINT_MS = 1000;
// A user's own sentence on the contacts line outlives the polls for this long.
const USER_LINE_MS = 8000;
// The account service as its users know it: by its host.
const ACCOUNT_SERVICE = 'tolvarine.app';

const asText = (v) => (v === null || v === undefined ? '' : typeof v === 'string' ? v : String(v));
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const objects = (list) => (Array.isArray(list) ? list.filter(isObj) : []);
const positive = (n) => typeof n === 'number' && Number.isFinite(n) && n > 0;

// ---- Picking ----------------------------------------------------------------------------

// The last part of a path, for a chip; the whole path goes in its title.
function baseName(path) {
  const p = asText(path).replace(/\/+$/, '');
  const i = p.lastIndexOf('/');
  return i >= 0 ? p.slice(i + 1) : p;
}

// Paths added to those staged: absolute ones only, each once, in the order they came.
function stagePaths(staged, added) {
  const out = Array.isArray(staged) ? staged.slice() : [];
  for (const p of Array.isArray(added) ? added : []) {
    if (typeof p === 'string' && p.startsWith('/') && !out.includes(p)) out.push(p);
  }
  return out;
}

const readyText = (n) => (n === 1 ? '1 file ready' : `${n} files ready`);

// ---- Tiles ------------------------------------------------------------------------------

function firstPoints(text, n) {
  return Array.from(text).slice(0, n).join('');
}

// The first letters of the first two words, else the first two letters.
function initials(name) {
  const words = C.boundPeerText(name).split(' ').filter((w) => w !== '');
  let out = '';
  if (words.length >= 2) out = firstPoints(words[0], 1) + firstPoints(words[1], 1);
  else if (words.length === 1) out = firstPoints(words[0], 2);
  return out ? out.toUpperCase() : '?';
}

function emailInitials(email) {
  const local = C.boundPeerEmail(email).split('@')[0];
  const out = firstPoints(local, 2);
  return out ? out.toUpperCase() : '?';
}

// What the tiles show; last-seen times and pending counts are left out, so clocks that tick do
// not rebuild them.
function tileSignature(view) {
  const v = isObj(view) ? view : {};
  return JSON.stringify([
    v.linked === true,
    v.accountAvailable !== false,
    objects(v.peers).map((p) => [p.online === true, asText(p.name), asText(p.device_id), p.trusted === true]),
    objects(v.contacts).map((c) => [asText(c.email), c.online === true]),
    objects(v.ownDevices).map((d) => [d.isThisDevice === true, d.revoked === true, asText(d.name), asText(d.deviceId), d.online === true]),
  ]);
}

// The tiles in order, each with its target key (what the in-flight set holds) and how it sends:
//   send: "account" (to the account e-mail, one device), "lan" (one trusted LAN device),
//         "all-trusted" (to every trusted peer), "all" (every own device), "contact", "email"
// `blocked` marks a tile that cannot send (a device not approved yet), with the reason.
function buildTiles(view) {
  const v = isObj(view) ? view : {};
  const tiles = [];
  if (v.linked === true) {
    const devices = objects(v.ownDevices).filter((d) => d.isThisDevice !== true && d.revoked !== true);
    if (devices.length > 1) {
      tiles.push({
        key: 'all',
        send: 'all',
        initials: 'ALL',
        label: 'All your devices',
        sub: `Send to all ${devices.length} linked devices`,
        online: devices.some((d) => d.online === true),
      });
    }
    for (const d of devices) {
      const id = asText(d.deviceId);
      tiles.push({
        key: id ? `device:${id}` : 'device',
        send: id ? 'account' : 'all-trusted',
        deviceId: id,
        initials: initials(d.name),
        label: C.boundPeerText(d.name) || 'Unnamed device',
        sub: d.online === true ? 'Online' : 'Offline',
        online: d.online === true,
      });
    }
  } else {
    for (const p of objects(v.peers).filter((x) => x.online === true)) {
      const id = asText(p.device_id);
      const trusted = p.trusted === true && id !== '';
      const label = C.networkPeerLabel(p);
      tiles.push({
        key: trusted ? `device:${id}` : 'device',
        send: trusted ? 'lan' : 'all-trusted',
        deviceId: trusted ? id : '',
        initials: initials(C.boundPeerText(p.name) || id),
        label,
        sub: trusted ? 'On your network' : 'Not approved yet',
        online: true,
        // Only approved devices take files; this one would send to the others instead.
        blocked: trusted ? '' : `${label} is not approved yet. Approve it in Settings, Devices, then send.`,
      });
    }
  }
  for (const c of objects(v.contacts)) {
    const email = asText(c.email);
    if (!email) continue;
    tiles.push({
      key: `contact:${email}`,
      send: 'contact',
      email,
      initials: emailInitials(email),
      label: C.boundPeerEmail(email),
      sub: c.online === true ? 'Online' : 'Contact',
      online: c.online === true,
    });
  }
  const others = tiles.length;
  if (v.accountAvailable !== false) {
    tiles.push({ key: 'email', send: 'email', initials: '@', label: 'Email...', sub: 'Send to any email', online: false });
  }
  return { tiles, empty: others === 0 };
}

function emptyTilesHint(accountAvailable) {
  return accountAvailable === false
    ? 'No other devices found yet. Your other devices show up here while they are on this network.'
    : 'No other devices or contacts found yet. Choose Email to send to someone, or add a contact below.';
}

const gateText = () => `Link a ${ACCOUNT_SERVICE} account to send files directly to a contact by email, from anywhere.`;
const outageText = () => `Cannot reach ${ACCOUNT_SERVICE} for file transfers.`;

// The one case in which a send asks before it goes: the policy asks first, the recipient is
// someone else (the user's own devices always connect directly, whatever is answered) and has
// no choice stored yet.
function needsDirectQuestion(mode, perContact, email, ownEmail) {
  const table = isObj(perContact) ? perContact : {};
  const to = asText(email);
  const own = asText(ownEmail);
  const lower = (t) => t.replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (own !== '' && lower(to) === lower(own)) return false;
  // The transfer service matches a stored choice ignoring ASCII case, and uses the first that
  // matches: a second answer under another spelling would be stored and never used.
  return mode === 'ask_first' && !Object.keys(table).some((k) => lower(k) === lower(to));
}

// ---- Failed transfers -------------------------------------------------------------------

// The sentence for a failed transfer, by the failure's own message; the first match wins.
function filesendErrorMessage(message, email, locale) {
  const m = asText(message);
  if (m.trim() === '') return 'Transfer failed - the reason was not recorded. Try again.';
  if (m.includes('no such pending offer') || m.includes('No such history item.')) return 'This request was already handled.';
  if (m.includes('peer device key changed')) {
    return "SECURITY WARNING: the recipient's device key changed since it was first trusted. The transfer was blocked. Do not retry until you have verified the change with them directly.";
  }
  if (m.includes('recipient has not linked a device yet')) {
    const who = C.boundPeerEmail(email) || 'That address';
    return `${who} is on Tolvarine but hasn't linked a device yet. Ask them to open the app, Settings > Account, and link it - then sending will work.`;
  }
  if (m.includes('recipient is not available')) {
    return `That address is not available to receive files - they must have a ${ACCOUNT_SERVICE} account and have you as a contact, or be discoverable.`;
  }
  if (m.includes('recipient declined')) return 'The recipient declined the file.';
  if (m.includes('that device is no longer available')) {
    return 'That device is no longer linked to your account. It should disappear from the list shortly; try again once it does, or use "All your devices" instead.';
  }
  if (m.includes("does not match the sender's manifest hash")) return 'Transfer failed - ask the sender to try again.';
  const cap = m.match(/exceeds the relay's transfer size cap of (\d+) bytes/);
  if (cap) return `That file is larger than the relay's limit (${C.humanSize(Number(cap[1]), locale)}).`;
  return C.boundServerText(m);
}

// ---- Live LAN rows ----------------------------------------------------------------------

// Ids minted by this page for its own sends: never a transfer id, unique within the page.
function makeProgressIds(now) {
  let counter = 0;
  return () => {
    counter += 1;
    return `lanp-${Math.floor(now())}-${counter}`;
  };
}

// A "lanfile-progress" event applied to the live rows (an array, in their on-screen order).
// Answers the new array, or null when nothing changed (an id it does not know).
function applyLanProgress(rows, ev) {
  const e = isObj(ev) ? ev : {};
  const id = asText(e.id);
  if (!id) return null;
  const list = Array.isArray(rows) ? rows : [];
  const i = list.findIndex((r) => r.id === id);
  if (e.kind === 'start') {
    const direction = e.direction === 'send' ? 'send' : 'receive';
    const prev = i >= 0 ? list[i] : null;
    const row = {
      id,
      direction,
      // A send's row already names the tile it went to; a receive names its sender.
      peer: direction === 'send' && prev ? prev.peer : C.boundPeerText(e.fromName) || (direction === 'receive' ? 'a trusted device' : ''),
      name: C.boundPeerFile(e.name) || (prev ? prev.name : ''),
      done: 0,
      total: positive(e.total) ? e.total : 0,
      state: 'active',
      message: '',
    };
    return i >= 0 ? [...list.slice(0, i), row, ...list.slice(i + 1)] : [...list, row];
  }
  if (i < 0) return null;
  const row = { ...list[i] };
  // Only a row still running can advance or fail; a send's own answer has the last word.
  if (row.state !== 'active') return null;
  if (e.kind === 'progress') {
    if (Number.isFinite(e.done) && e.done >= 0) row.done = e.done;
    if (positive(e.total)) row.total = e.total;
    // Nothing else says a receive is over: its last byte does (a prompt then takes its place).
    if (row.direction === 'receive' && positive(row.total) && row.done >= row.total) row.state = 'done';
  } else if (e.kind === 'error') {
    row.state = 'error';
    row.message = C.boundServerText(e.message) || 'Transfer failed.';
  } else {
    return null;
  }
  return [...list.slice(0, i), row, ...list.slice(i + 1)];
}

// ---- Transfers list rows ----------------------------------------------------------------

const PENDING_LABELS = {
  accept: 'Accepting...',
  always: 'Accepting...',
  decline: 'Declining...',
  'accept-clip': 'Saving...',
  'save-as': 'Saving...',
  open: 'Opening...',
  reveal: 'Opening...',
  cancel: 'Cancelling...',
  resume: 'Resuming...',
  retry: 'Retrying...',
  remove: 'Removing...',
};

const FINISHED = ['complete', 'declined', 'canceled', 'error', 'cancelled_by_sender', 'cancelled_by_receiver', 'expired'];

const act = (name, label, primary) => ({ act: name, label, primary: primary === true, disabled: false });

function progressWords(direction, done, total, locale) {
  const verb = direction === 'send' ? 'Sending... ' : 'Receiving... ';
  return `${verb}${C.pctText((done / total) * 100)} - ${C.humanSize(done, locale)} of ${C.humanSize(total, locale)}`;
}
const fraction = (done, total) => Math.min(1, Math.max(0, (Number.isFinite(done) ? done : 0) / total));

function liveRow(r, locale) {
  const send = r.direction === 'send';
  const row = {
    key: `lan:${r.id}`,
    ref: { type: 'live', id: r.id },
    top: true,
    time: 0,
    lead: send ? 'To ' : 'From ',
    peer: r.peer || 'that device',
    file: r.name,
    status: '',
    phase: r.state,
    danger: false,
    bar: null,
    actions: [],
    remove: r.state === 'active' ? '' : 'live',
    crossed: false,
  };
  if (r.state === 'done') row.status = send ? 'Sent' : 'Received';
  else if (r.state === 'error') {
    row.status = r.message || 'Transfer failed.';
    row.danger = true;
  } else if (positive(r.total)) {
    row.status = progressWords(r.direction, r.done, r.total, locale);
    row.bar = fraction(r.done, r.total);
    row.phase = 'active-total';
  } else {
    row.status = send ? 'Preparing to send...' : 'Receiving...';
  }
  return row;
}

function offerRow(o) {
  const bucket = C.boundPeerText(o.sizeBucket, 40);
  return {
    key: `offer:${asText(o.transferId)}`,
    ref: { type: 'offer', id: asText(o.transferId), email: asText(o.fromEmail) },
    top: true,
    time: 0,
    lead: 'From ',
    peer: C.boundPeerEmail(o.fromEmail) || 'an unnamed sender',
    file: C.boundPeerFile(o.filename) || 'a file',
    status: `Wants to send you a file${bucket ? ` (${bucket})` : ''}`,
    phase: '',
    danger: false,
    bar: null,
    actions: [act('accept', 'Accept', true), act('decline', 'Decline'), act('always', 'Always accept')],
    remove: '',
    crossed: false,
  };
}

function clipRow(e, v) {
  const own = v.thisDeviceId !== '' && asText(e.device) === v.thisDeviceId;
  const name = C.boundPeerFile(e.preview);
  const row = {
    key: `clip:${asText(e.id)}`,
    ref: { type: 'clip', id: e.id, path: '' },
    top: false,
    time: Number.isFinite(e.ts) ? e.ts : 0,
    lead: own ? 'To ' : 'From ',
    peer: own ? 'your devices' : C.boundPeerText(v.deviceNames.get(asText(e.device))) || 'Another device',
    file: name,
    status: '',
    phase: '',
    danger: false,
    bar: null,
    actions: [],
    remove: '',
    crossed: false,
  };
  if (own) {
    // Nothing acknowledges a delivery on this path, so it never claims "Sent".
    row.status = 'Shared on LAN';
    row.remove = 'clip';
  } else if (e.saved !== true) {
    row.status = 'Waiting for you to accept';
    row.actions = [act('accept-clip', 'Accept & save', true)];
  } else if (typeof e.saved_path === 'string' && e.saved_path !== '') {
    row.status = 'Received';
    row.ref.path = e.saved_path;
    row.actions = [act('open', 'Open'), act('reveal', 'Show in folder')];
    if (v.fileStates.get(String(e.id)) === false) row.crossed = true;
  } else {
    row.status = 'Received';
    row.actions = [act('save-as', 'Save as...')];
  }
  return row;
}

const STATUS_WORDS = {
  canceled: 'Cancelled',
  cancelled_by_sender: 'Cancelled by sender',
  cancelled_by_receiver: 'Cancelled by receiver',
  declined: 'Declined',
};

function transferRow(t, v) {
  const send = t.direction === 'send';
  const id = asText(t.transferId);
  const email = C.boundPeerEmail(t.peerEmail);
  const path = typeof t.path === 'string' ? t.path : '';
  const status = asText(t.status);
  const row = {
    key: `tx:${id}`,
    ref: { type: 'transfer', id, path: '', email: asText(t.peerEmail) },
    top: false,
    time: Number.isFinite(t.updatedAt) ? t.updatedAt : 0,
    lead: send ? 'To ' : 'From ',
    peer: email || 'an unnamed contact',
    file: C.boundPeerFile(t.filename),
    status: '',
    phase: status,
    danger: false,
    bar: null,
    actions: [],
    remove: FINISHED.includes(status) ? 'transfer' : '',
    crossed: false,
  };
  switch (status) {
    case 'sending':
    case 'receiving': {
      row.status = status === 'sending' ? 'Sending...' : 'Receiving...';
      if (positive(t.progressTotal)) {
        row.status += ` ${C.pctText((t.progressSent / t.progressTotal) * 100)}`;
        row.bar = fraction(t.progressSent, t.progressTotal);
        row.phase = `${status}-total`;
      }
      row.actions = [act('cancel', 'Cancel')];
      break;
    }
    case 'complete':
      row.status = send ? 'Sent' : 'Received';
      if (!send && path) {
        row.ref.path = path;
        row.actions = [act('open', 'Open'), act('reveal', 'Show in folder')];
        if (v.fileStates.get(id) === false) row.crossed = true;
      }
      break;
    case 'queued':
      row.status = `Queued - waiting for ${email || 'that contact'} to come online`;
      row.actions = [act('cancel', 'Cancel')];
      break;
    case 'interrupted':
      row.status = 'Interrupted - will retry';
      row.actions = [act('resume', 'Resume now', true), act('cancel', 'Cancel')];
      break;
    case 'expired':
      row.status = 'Expired - recipient never came online';
      row.actions = [act('retry', 'Retry', true), act('cancel', 'Cancel')];
      break;
    case 'error':
      row.status = filesendErrorMessage(t.error, t.peerEmail, v.locale);
      row.danger = true;
      break;
    default:
      row.status = STATUS_WORDS[status] || C.boundServerText(status);
  }
  return row;
}

// Rows the page holds itself (live rows, offers, clips) follow the search as the back end's
// transfers do: the peer or the file name holds the query.
function matchesQuery(row, query) {
  if (!query) return true;
  return `${row.peer}\n${row.file}`.toLowerCase().includes(query);
}

// The list as shown. `view`: live (the page's LAN rows), offers, clips (file clips), transfers,
// fileStates (a Map of id text to boolean), query (trimmed), thisDeviceId, deviceNames (a Map of
// device id to name), locale.
function buildRows(view) {
  const v = isObj(view) ? view : {};
  const ctx = {
    thisDeviceId: asText(v.thisDeviceId),
    deviceNames: v.deviceNames instanceof Map ? v.deviceNames : new Map(),
    fileStates: v.fileStates instanceof Map ? v.fileStates : new Map(),
    locale: v.locale,
  };
  const query = asText(v.query).trim().toLowerCase();
  const top = [
    ...objects(v.live).map((r) => liveRow(r, ctx.locale)),
    ...objects(v.offers).filter((o) => asText(o.transferId) !== '').map(offerRow),
  ].filter((r) => matchesQuery(r, query));
  const dated = [
    ...objects(v.clips).map((e) => clipRow(e, ctx)).filter((r) => matchesQuery(r, query)),
    ...objects(v.transfers).filter((t) => asText(t.transferId) !== '').map((t) => transferRow(t, ctx)),
  ];
  // Newest first; ties keep the order they came in (sort is stable).
  dated.sort((a, b) => b.time - a.time);
  const seen = new Set();
  const all = [...top, ...dated].filter((r) => (seen.has(r.key) ? false : seen.add(r.key)));
  const shown = all.slice(0, ROW_CAP);
  let footer = '';
  if (all.length > ROW_CAP) footer = `Showing the latest ${ROW_CAP} of ${all.length}. Search above to find an older transfer.`;
  let empty = '';
  if (all.length === 0) empty = query ? 'No transfers match your search.' : 'Files you send or receive will show up here.';
  return { rows: shown, total: all.length, footer, empty };
}

// What a rebuild depends on: per row its key and what it displays or branches on, without the
// numbers of a running transfer (those are patched in place).
function rowStructure(row) {
  const running = row.bar !== null || row.phase === 'active';
  return [
    row.key,
    row.lead,
    row.peer,
    row.file,
    running ? row.phase : row.status,
    row.danger,
    row.bar !== null,
    row.actions.map((a) => [a.act, a.label, a.primary, a.disabled]),
    row.remove,
    row.crossed,
  ];
}

function structureSignature(list) {
  const l = isObj(list) ? list : { rows: [] };
  return JSON.stringify([l.total, l.footer, l.empty, l.rows.map(rowStructure)]);
}

// After a rebuild, focus goes back to the row that had it, else the nearest row with a button,
// searching down from where it was and then up; null when none has one.
function refocusKey(oldKeys, focusedKey, newRows) {
  const rows = Array.isArray(newRows) ? newRows : [];
  const hasButton = (r) => r.actions.length > 0 || r.remove !== '';
  if (rows.some((r) => r.key === focusedKey && hasButton(r))) return focusedKey;
  const keys = Array.isArray(oldKeys) ? oldKeys : [];
  const at = keys.indexOf(focusedKey);
  const start = Math.max(0, Math.min(at < 0 ? 0 : at, rows.length - 1));
  for (let i = start; i < rows.length; i += 1) if (hasButton(rows[i])) return rows[i].key;
  for (let i = start - 1; i >= 0; i -= 1) if (hasButton(rows[i])) return rows[i].key;
  return null;
}

// The ids to check on disk: receives with a path (transfers) and saved clips from other devices.
function fileStateIds(transfers, clips, thisDeviceId) {
  const tx = objects(transfers)
    .filter((t) => t.direction === 'receive' && typeof t.path === 'string' && t.path !== '' && asText(t.transferId) !== '')
    .map((t) => asText(t.transferId));
  const own = asText(thisDeviceId);
  const cl = objects(clips)
    .filter((e) => Number.isFinite(e.id) && e.saved === true && typeof e.saved_path === 'string' && e.saved_path !== '' && !(own !== '' && asText(e.device) === own))
    .map((e) => e.id);
  return { transfers: [...new Set(tx)], clips: [...new Set(cl)] };
}

// The two answers as one map; a failed or odd answer counts as nothing known.
function mergeFileStates(...answers) {
  const out = new Map();
  for (const a of answers) {
    if (!isObj(a)) continue;
    for (const [k, v] of Object.entries(a)) if (typeof v === 'boolean') out.set(String(k), v);
  }
  return out;
}

// ---- Incoming files ---------------------------------------------------------------------

function sizeText(size, bucket, locale) {
  if (positive(size)) return C.humanSize(size, locale);
  return C.boundPeerText(bucket, 40);
}

// The takeover card for the first offer; `key` says when its texts must be written again.
function offerCard(offers, locale) {
  const list = objects(offers).filter((o) => asText(o.transferId) !== '');
  if (list.length === 0) return null;
  const o = list[0];
  return {
    key: JSON.stringify([asText(o.transferId), list.length]),
    transferId: asText(o.transferId),
    email: asText(o.fromEmail),
    count: list.length > 1 ? `1 of ${list.length}` : '',
    title: `${C.boundPeerEmail(o.fromEmail) || 'An unnamed sender'} wants to send you a file`,
    file: C.boundPeerFile(o.filename) || 'a file',
    size: sizeText(o.size, o.sizeBucket, locale),
  };
}

function lanFileCard(offer, waiting, locale) {
  const o = isObj(offer) ? offer : {};
  const from = C.boundPeerText(o.fromName);
  return {
    count: waiting > 1 ? `1 of ${waiting}` : '',
    title: from ? `Save file from ${from}?` : 'A trusted device wants to send you a file',
    file: C.boundPeerFile(o.name) || 'a file',
    size: sizeText(o.size, '', locale),
  };
}

// The LAN-file queue after a poll: the one on the card stays, offers no longer pending leave
// the queue, new ones join its end.
function mergeLanOffers(queue, shownId, pending) {
  const rows = objects(pending).filter((r) => asText(r.transferId) !== '');
  const ids = new Set(rows.map((r) => asText(r.transferId)));
  const kept = (Array.isArray(queue) ? queue : []).filter((q) => ids.has(q.transferId));
  const known = new Set([...kept.map((q) => q.transferId), asText(shownId)]);
  for (const r of rows) {
    const id = asText(r.transferId);
    if (!known.has(id)) {
      kept.push({ ...r, transferId: id });
      known.add(id);
    }
  }
  return kept;
}

const arrivalTitle = (entry) => `Received ${C.boundPeerFile(isObj(entry) ? entry.name : '') || 'a file'}`;

// ---- Contacts ---------------------------------------------------------------------------

function contactsView(answer) {
  const a = isObj(answer) ? answer : {};
  const emails = (list) => objects(list).filter((c) => asText(c.email) !== '');
  return {
    accepted: emails(a.accepted).map((c) => ({ email: asText(c.email), online: c.online === true })),
    pending: emails(a.pending).map((c) => ({ email: asText(c.email), accountId: c.accountId })),
    pendingOut: emails(a.pendingOut).map((c) => ({ email: asText(c.email) })),
  };
}

const contactsSignature = (view) =>
  JSON.stringify([view.pending.map((c) => [c.email, c.accountId]), view.pendingOut.map((c) => c.email), view.accepted.map((c) => c.email)]);

// The contacts line has two writers: the user's own actions write at once; a poll writes only a
// different text, and never over a user's sentence younger than eight seconds.
class ContactLine {
  constructor() {
    this.text = '';
    this.userAt = -Infinity;
  }
  user(text, now) {
    this.text = asText(text);
    this.userAt = this.text === '' ? -Infinity : now;
    return true;
  }
  poll(text, now) {
    const t = asText(text);
    if (t === this.text || now - this.userAt < USER_LINE_MS) return false;
    this.text = t;
    return true;
  }
}

export {
  PAGE_SIZE,
  ROW_CAP,
  SEARCH_DEBOUNCE_MS,
  PROGRESS_PAINT_MS,
  ACCOUNT_SERVICE,
  baseName,
  stagePaths,
  readyText,
  initials,
  emailInitials,
  tileSignature,
  buildTiles,
  emptyTilesHint,
  gateText,
  outageText,
  needsDirectQuestion,
  filesendErrorMessage,
  makeProgressIds,
  applyLanProgress,
  PENDING_LABELS,
  buildRows,
  rowStructure,
  structureSignature,
  refocusKey,
  fileStateIds,
  mergeFileStates,
  offerCard,
  lanFileCard,
  mergeLanOffers,
  arrivalTitle,
  contactsView,
  contactsSignature,
  ContactLine,
};
