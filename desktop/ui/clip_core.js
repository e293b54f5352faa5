// The Clipboard tab's and the sync/history settings' rules that need no DOM: which clips match,
// the search's request numbering, the texts of rows, counters, bands and banners, keyboard
// selection, and the settings' texts and form reading. Imported by the pages and
// by the node tests; nothing here touches the DOM.
import * as C from './frame_core.js';


const FILE_CLIP_MIME = 'application/x-tolvarine-file';
const FILES_MIME = 'application/x-tolvarine-files';
const DEFAULT_BATCH = 10;
const SEARCH_LIMIT = 200;
const DEBOUNCE_MS = 200;
const PREVIEW_CACHE_MAX = 40;
// A row shows a few lines; the full text is one click away in the inline preview.
const CAP_ROW_PREVIEW = 600;
// The inline preview is decrypted clip text: long, but still bounded so one huge clip cannot
// stall layout.
const CAP_FULL_PREVIEW = 100000;

const asText = (v) => (v === null || v === undefined ? '' : typeof v === 'string' ? v : String(v));
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// ---- Clip text ------------------------------------------------------------------------

// Controls other than line breaks and tabs, and the direction overrides that could make a
// clip read as something else; ordinary right-to-left text is left alone.
const CLIP_CONTROL_RE = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/g;
const CLIP_BIDI_RE = /[\u202a-\u202e\u2066-\u2069]/g;

function cutPoints(text, cap) {
  if (text.length <= cap) return text;
  const points = Array.from(text);
  return points.length <= cap ? text : `${points.slice(0, cap).join('')}\u2026`;
}

function cleanClipText(text, cap) {
  const t = asText(text).replace(/\r\n?/g, '\n').replace(CLIP_CONTROL_RE, ' ').replace(CLIP_BIDI_RE, '');
  return cutPoints(t, cap);
}
const boundRowPreview = (text) => cleanClipText(text, CAP_ROW_PREVIEW).trim();
const boundFullPreview = (text) => cleanClipText(text, CAP_FULL_PREVIEW);

// Pieces of `text` with each case-insensitive occurrence of `query` marked. Compared slice by
// slice rather than on a lower-cased copy, since lower-casing may change a string's length
// and shift every offset after it.
function highlightParts(text, query) {
  const t = asText(text);
  const q = asText(query).toLowerCase();
  if (t === '') return [];
  if (q === '') return [{ text: t, mark: false }];
  const out = [];
  let plain = 0;
  let i = 0;
  while (i + q.length <= t.length) {
    if (t.slice(i, i + q.length).toLowerCase() === q) {
      if (i > plain) out.push({ text: t.slice(plain, i), mark: false });
      out.push({ text: t.slice(i, i + q.length), mark: true });
      i += q.length;
      plain = i;
    } else {
      i += 1;
    }
  }
  if (plain < t.length) out.push({ text: t.slice(plain), mark: false });
  return out;
}

// ---- The list -------------------------------------------------------------------------

const isFileClip = (e) => isObj(e) && e.mime === FILE_CLIP_MIME;
const entries = (list) => (Array.isArray(list) ? list.filter(isObj) : []);
const listable = (list) => entries(list).filter((e) => !isFileClip(e));

const batchSize = (displayLimit) => (Number.isInteger(displayLimit) && displayLimit > 0 ? displayLimit : DEFAULT_BATCH);
const queryOf = (boxText) => asText(boxText).toLowerCase();

// The full-text answer for exactly this query wins; otherwise the local substring match over
// the whole history.
function matches(allItems, query, archive) {
  if (query !== '' && archive && archive.query === query) return listable(archive.items);
  const all = listable(allItems);
  if (query === '') return all;
  return all.filter((e) => asText(e.preview).toLowerCase().includes(query));
}

function counterText(query, matchCount, rowsShown) {
  if (query === '') return '';
  const base = matchCount === 1 ? '1 match' : `${matchCount} matches`;
  return matchCount > rowsShown ? `${base} - scroll for more` : base;
}

const emptyText = (query) =>
  query !== '' ? 'No clips match your search.' : 'Nothing here yet - copy something on any of your devices and it shows up here.';

// The rows' labels are part of it: a name learned later relabels the rows on screen.
function renderSignature(query, rowsShown, matchList, names) {
  const rows = matchList.slice(0, rowsShown).map((e) => [e.id, e.pinned === true, deviceLabel(e.device, names)]);
  return JSON.stringify([query, rowsShown, matchList.length, rows]);
}

// How many rows to build for a query: a new query starts over at one batch.
function rowsFor(prevQuery, query, rowsShown, batch) {
  if (prevQuery !== query) return batch;
  return Math.max(batch, Number.isInteger(rowsShown) ? rowsShown : 0);
}

// History entries carry the writing device's id; the user knows devices by name. The names
// known here: this device's own from the status, those on the peer list, and the vault's
// entries for the ids known to hold their key. An id without a name stays as it is.
function deviceNames(status, peers, vaultDevices) {
  const names = new Map();
  for (const d of Array.isArray(vaultDevices) ? vaultDevices : []) {
    if (!isObj(d) || typeof d.name !== 'string' || d.name.trim() === '' || !Array.isArray(d.deviceIds)) continue;
    for (const id of d.deviceIds) if (typeof id === 'string' && id !== '') names.set(id, d.name);
  }
  for (const p of Array.isArray(peers) ? peers : []) {
    if (isObj(p) && typeof p.device_id === 'string' && typeof p.name === 'string' && p.name.trim() !== '') names.set(p.device_id, p.name);
  }
  const own = isObj(status) ? status : {};
  if (typeof own.device_id === 'string' && own.device_id !== '' && typeof own.device_name === 'string' && own.device_name.trim() !== '') {
    names.set(own.device_id, own.device_name);
  }
  return names;
}

function deviceLabel(device, names) {
  const name = names instanceof Map && typeof device === 'string' ? names.get(device) : undefined;
  return C.boundPeerText(name, C.CAP_DEVICE) || C.boundPeerText(device, C.CAP_DEVICE) || 'Unknown device';
}

function copiedSentence(entry) {
  const e = isObj(entry) ? entry : {};
  if (e.thumb) return 'Image copied. Paste it into a file manager or an image app.';
  if (e.mime === FILES_MIME) return 'Files copied. Paste them into your file manager.';
  return 'Copied to clipboard.';
}

const pinLabel = (pinned, device, names) => `${pinned ? 'Unpin' : 'Pin'} clip from ${deviceLabel(device, names)}`;
const deleteLabel = (device, names) => `Delete clip from ${deviceLabel(device, names)}`;

// A preview answer as the box shows it: "image", "text" or "none".
function previewView(answer) {
  const a = isObj(answer) ? answer : {};
  if (a.kind === 'image' && typeof a.image_b64 === 'string' && a.image_b64 !== '') return { show: 'image', data: a.image_b64 };
  if (a.kind === 'text' && typeof a.text === 'string') return { show: 'text', text: boundFullPreview(a.text) };
  return { show: 'none', text: 'No preview available for this clip.' };
}

// Only base64 goes into an image address, so a thumb cannot become another kind of URL.
const pngDataUrl = (b64) => (typeof b64 === 'string' && /^[A-Za-z0-9+/=\s]+$/.test(b64) ? `data:image/png;base64,${b64.replace(/\s+/g, '')}` : '');

// Decrypted clips held for previews: at most 40, the oldest inserted leaving first.
class PreviewCache {
  constructor(max) {
    this.max = Number.isInteger(max) && max > 0 ? max : PREVIEW_CACHE_MAX;
    this.map = new Map();
  }
  get(id) {
    return this.map.get(id);
  }
  has(id) {
    return this.map.has(id);
  }
  set(id, value) {
    this.map.delete(id);
    this.map.set(id, value);
    while (this.map.size > this.max) this.map.delete(this.map.keys().next().value);
  }
  delete(id) {
    this.map.delete(id);
  }
  get size() {
    return this.map.size;
  }
}

// ---- Search -----------------------------------------------------------------------------

// What the search box knows: the full-text answer and the number of the latest request. Only
// the answer to the latest request is used; an empty query drops the answer.
class SearchState {
  constructor() {
    this.archive = null;
    this.issued = 0;
  }
  input(query) {
    if (query === '') {
      this.archive = null;
      // An answer to a request made before the box was emptied must not bring results back.
      this.issued += 1;
    }
    return query !== '';
  }
  begin() {
    this.issued += 1;
    return this.issued;
  }
  answer(n, query, items) {
    if (n !== this.issued) return false;
    this.archive = { query, items: listable(items) };
    return true;
  }
}

// ---- Keyboard selection ---------------------------------------------------------------

// After a rebuild: the same clip if it is still listed, else the row now at its old place.
function reselect(renderedIds, selectedId, selectedIndex) {
  const n = renderedIds.length;
  if (n === 0) return { id: null, index: 0 };
  if (selectedId !== null && selectedId !== undefined) {
    const at = renderedIds.indexOf(selectedId);
    if (at >= 0) return { id: selectedId, index: at };
    const i = Math.min(Math.max(0, selectedIndex || 0), n - 1);
    return { id: renderedIds[i], index: i };
  }
  return { id: null, index: Math.min(Math.max(0, selectedIndex || 0), n - 1) };
}

// An arrow key's step. grow: show one more batch before moving past the last row.
function arrowStep(key, index, hasSelection, count, moreMatches) {
  if (count <= 0) return null;
  const down = key === 'ArrowDown';
  if (!hasSelection) return { index: down ? 0 : count - 1, grow: false };
  if (!down) return { index: Math.max(0, index - 1), grow: false };
  if (index + 1 < count) return { index: index + 1, grow: false };
  return moreMatches ? { index: index + 1, grow: true } : { index: count - 1, grow: false };
}

// Whom focus goes to after a delete: the next row, else the previous one, else nobody.
function neighbourAfterDelete(ids, id) {
  const i = ids.indexOf(id);
  if (i < 0) return null;
  if (i + 1 < ids.length) return ids[i + 1];
  return i > 0 ? ids[i - 1] : null;
}

// A key press that types into the search box from anywhere on the tab.
function typesIntoSearch(ev) {
  const e = ev || {};
  if (e.metaKey || e.ctrlKey || e.altKey || e.isComposing || e.keyCode === 229) return false;
  if (typeof e.key !== 'string' || e.key === 'Dead') return false;
  return Array.from(e.key).length === 1 && !/[\u0000-\u001f\u007f]/.test(e.key);
}

// ---- File-clip band ---------------------------------------------------------------------

const countLabel = (n) => (n === 1 ? '1 file' : `${n} files`);

function fileBandSignature(files, band) {
  const list = Array.isArray(files) ? files.filter(isObj) : [];
  return JSON.stringify([list.map((f) => [asText(f.path), Number(f.size) || 0]), isObj(band) ? band : null]);
}

// show: "none" | "message" | "too_large" | "ask"
function fileBandPlan(files, band, locale) {
  const list = Array.isArray(files) ? files.filter(isObj) : [];
  if (list.length === 0 || !isObj(band) || band.band === 'auto') return { show: 'none', text: '' };
  if (band.band === 'unsafe_names') return { show: 'message', text: C.boundServerText(band.message) };
  const count = Number.isInteger(band.count) ? band.count : list.length;
  const label = `${countLabel(count)} (${C.humanSize(band.total, locale)})`;
  if (band.band === 'too_large') {
    return {
      show: 'too_large',
      text: `${label} copied is too large to sync as a clip (limit ${C.humanSize(band.hard_bytes, locale)}). Raise "Max clip size" in Settings, or use Send files instead.`,
    };
  }
  return { show: 'ask', text: `${label} copied. Sync as a clip?` };
}

// ---- Pair-waiting banner ----------------------------------------------------------------

function waitingKey(devices) {
  return entries(devices)
    .map((d) => {
      const hosts = Array.isArray(d.hosts) ? d.hosts.map(asText).join(',') : asText(d.hosts);
      return `${asText(d.name)}@${hosts}:${asText(d.port)}`;
    })
    .join('|');
}

// hide, or the banner's texts and the signature that says whether to redraw. The request that
// the frame's notice card offers (`noticeId`) is left out: it is on screen once already.
function bannerPlan(devices, dismissedKey, noticeId = null) {
  const list = entries(devices).filter((d) => noticeId === null || noticeId === undefined || d.requestId !== noticeId);
  if (list.length === 0) return { hide: true, key: '' };
  const key = waitingKey(list);
  if (key === dismissedKey) return { hide: true, key };
  const sig = JSON.stringify([key, list.length, list.map((d) => (d.pv === undefined ? null : d.pv))]);
  if (list.length === 1) {
    return {
      hide: false,
      key,
      sig,
      text: `"${C.peerLabel(list[0].name)}" wants to join. It only gets in once you show it a code.`,
      button: 'Show it a code',
    };
  }
  return {
    hide: false,
    key,
    sig,
    text: `${list.length} devices want to join. Each one only gets in once you show it a code.`,
    button: 'Choose a device',
  };
}

// ---- Settings: sync method --------------------------------------------------------------

const MODES = ['lan_only', 'folder', 'webdav'];
const normMode = (m) => (m === 'lan_only' || m === 'webdav' ? m : 'folder');
const METHOD = {
  lan_only: { name: 'Local network', desc: 'Devices sync directly while they are on the same Wi-Fi or wired network.' },
  webdav: { name: 'WebDAV server', desc: 'Devices use your WebDAV server, including while they are on different networks.' },
  folder: { name: 'Shared cloud or NAS folder', desc: 'Devices use the same cloud or NAS folder, including while they are apart.' },
};
const EDITOR_NAMES = {
  lan_only: 'Local network (recommended)',
  folder: 'Shared cloud or NAS folder',
  webdav: 'WebDAV server (advanced)',
};

// A device left on the local network by an earlier setup, in a build that cannot sync over it.
const LAN_NOT_BUILT_DESC =
  'This version of Tolvarine does not sync over the local network yet, so your clips stay on this device. Choose a shared cloud or NAS folder or a WebDAV server to sync them.';

// localNetwork: whether this build syncs over the local network.
function methodView(status, localNetwork) {
  const s = isObj(status) ? status : {};
  const mode = normMode(s.sync_mode);
  const root = C.boundPeerText(s.sync_root, 400);
  const location = mode === 'lan_only' || root === '' ? '' : `Storage: ${root}`;
  const webdavUrl = mode === 'webdav' && asText(s.sync_root).startsWith('webdav: ') ? asText(s.sync_root).slice(8) : null;
  const desc = mode === 'lan_only' && !localNetwork ? LAN_NOT_BUILT_DESC : METHOD[mode].desc;
  return { mode, name: METHOD[mode].name, desc, location, webdavUrl };
}

// The editor's choices as this build offers them. A build that cannot sync over the local
// network keeps that choice in view, says it is coming and cannot take it, and opens the editor
// on the folder where it would have opened on the local network.
function editorChoices(localNetwork) {
  if (localNetwork) {
    return {
      names: EDITOR_NAMES,
      lanSelectable: true,
      lanHint: 'Best for most people. Devices exchange clips while they are on the same Wi-Fi or wired network. No cloud account is needed.',
      fallback: 'lan_only',
    };
  }
  return {
    names: { ...EDITOR_NAMES, lan_only: 'Local network (coming in a later version)' },
    lanSelectable: false,
    lanHint: 'This version of Tolvarine cannot sync over the local network yet. Choose a shared cloud or NAS folder or a WebDAV server to sync your devices now.',
    fallback: 'folder',
  };
}

// The method the editor opens on: the current one, unless it cannot be chosen here.
function editorStart(status, localNetwork) {
  const c = editorChoices(localNetwork);
  if (!isObj(status)) return c.fallback;
  const mode = normMode(status.sync_mode);
  return mode === 'lan_only' && !c.lanSelectable ? c.fallback : mode;
}

// The path line of the editor's folder row.
function folderLine(pickedFolder, status) {
  if (pickedFolder) return pickedFolder;
  const s = isObj(status) ? status : {};
  if (s.sync_mode === 'folder' && asText(s.sync_root) !== '') return asText(s.sync_root);
  return 'Choose a folder';
}

// What "Use this method" does: an error line, a question first, or send at once.
//   do: "error" | "ask" | "send"
function applyPlan(status, selected, pickedFolder) {
  const s = isObj(status) ? status : null;
  const mode = MODES.includes(selected) ? selected : 'lan_only';
  const current = s ? normMode(s.sync_mode) : null;
  const currentFolderRoot = s && s.sync_mode === 'folder' && asText(s.sync_root) !== '';
  if (mode === 'folder' && !pickedFolder && !currentFolderRoot) {
    return { do: 'error', text: 'Choose the shared cloud or NAS folder first.' };
  }
  const change = s === null || mode !== current || Boolean(pickedFolder);
  const args = { mode, syncRoot: mode === 'folder' && pickedFolder ? pickedFolder : null };
  if (!change) return { do: 'send', args };
  return {
    do: 'ask',
    args,
    ask: {
      title: 'Change the sync method?',
      body: `Change how Tolvarine syncs?\n\nNew method: ${EDITOR_NAMES[mode]}\n\nExisting clips are not deleted. Your connected Tolvarine devices will be told to use this method too.`,
      confirmLabel: 'Change method',
    },
  };
}

// ---- Settings: history and privacy ------------------------------------------------------

// Base-10 digits only; anything else is no number at all (the command then refuses the call).
function parseCount(text) {
  const t = asText(text).trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number.parseInt(t, 10);
  return Number.isSafeInteger(n) ? n : null;
}

const patternLines = (text) =>
  asText(text)
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '');

function historyPayload(f) {
  return {
    maxClipMb: parseCount(f.maxClipMb),
    historyLimit: parseCount(f.historyLimit),
    displayLimit: parseCount(f.displayLimit),
    mediaBudgetMb: parseCount(f.mediaBudgetMb),
    mediaMaxAgeDays: parseCount(f.mediaMaxAgeDays),
    textRetentionDays: parseCount(f.textRetentionDays),
    sensitiveMode: asText(f.sensitiveMode),
    sensitiveTtlMinutes: parseCount(f.sensitiveTtlMinutes),
    ignorePatterns: patternLines(f.ignorePatterns),
  };
}

const PRESETS = { cards: '\\d{13,16}', digits: '\\d{6,}', pem: '-----BEGIN' };

function addPreset(text, pattern) {
  const t = asText(text);
  if (patternLines(t).includes(pattern)) return { text: t, already: true };
  const trimmed = t.trim();
  return { text: trimmed === '' ? pattern : `${trimmed}\n${pattern}`, already: false };
}

const mbRoundedUp = (bytes) => (Number.isFinite(bytes) && bytes > 0 ? Math.ceil(bytes / 1048576) : 0);

function mediaUsageLine(usage, locale) {
  const u = isObj(usage) ? usage : {};
  const days = Number.isFinite(u.max_age_days) ? u.max_age_days : 0;
  return `${C.fmtBytes(u.used_bytes, locale)} of ${C.fmtBytes(u.budget_bytes, locale)} used, clips older than ${days} days are pruned`;
}

// The router's answer for a command this build does not have yet: a sentence in the user's
// words (the router's names the command), else ''.
function notAvailable(err) {
  const e = C.normalizeError(err);
  return / is not available in this version yet\.$/.test(e.message) ? C.NOT_BUILT_MESSAGE : '';
}

const saveDirText = (dir) => C.boundPeerText(dir, 400) || 'Downloads (unavailable)';

export {
  FILE_CLIP_MIME,
  FILES_MIME,
  DEFAULT_BATCH,
  SEARCH_LIMIT,
  DEBOUNCE_MS,
  PREVIEW_CACHE_MAX,
  boundRowPreview,
  boundFullPreview,
  highlightParts,
  isFileClip,
  listable,
  batchSize,
  queryOf,
  matches,
  counterText,
  emptyText,
  renderSignature,
  rowsFor,
  deviceLabel,
  deviceNames,
  copiedSentence,
  pinLabel,
  deleteLabel,
  previewView,
  pngDataUrl,
  PreviewCache,
  SearchState,
  reselect,
  arrowStep,
  neighbourAfterDelete,
  typesIntoSearch,
  countLabel,
  fileBandSignature,
  fileBandPlan,
  waitingKey,
  bannerPlan,
  MODES,
  EDITOR_NAMES,
  methodView,
  editorChoices,
  editorStart,
  folderLine,
  applyPlan,
  parseCount,
  patternLines,
  historyPayload,
  PRESETS,
  addPreset,
  mbRoundedUp,
  mediaUsageLine,
  saveDirText,
  notAvailable,
};
