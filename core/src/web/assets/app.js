// Tolvarine in a browser: sign in with the access code, browse and search this computer's clips,
// view, copy and download them, add text and files, kept current by the server's event stream.
// The page loads this file as a module; node imports the same file for the rules above the page
// section, which touch no DOM. Every text from the server goes in as text, never as markup.

const PAGE_SIZE = 50;
const CODE_LENGTH = 6;
const SEARCH_QUIET_MS = 250;
const COPIED_MS = 1500;
const TOAST_MS = 2600;
const TOAST_FADE_MS = 200;
const DEFAULT_RETRY_S = 30;
const MIB = 1048576;
const DEFAULT_DEVICE = 'this device';
const VIEWER_MARK = 'tvrViewer';

const T = {
  intro: 'Enter the access code (XXX-XXX) shown on ',
  readOnly: 'Read only',
  readAdd: 'Read and add',
  copy: 'Copy',
  view: 'View',
  openLink: 'Open link',
  open: 'Open',
  download: 'Download',
  loading: 'Loading...',
  tapToCopy: 'Tap to copy',
  copied: 'Copied',
  notLoaded: 'This clip could not be loaded.',
  imageHint: 'Press and hold the image to save or copy it.',
  file: 'File',
  image: 'Image',
  added: 'Added to Tolvarine',
  addFailed: 'Could not add the clip.',
  uploadFailed: 'Upload failed.',
  tooLarge: 'That file is too large.',
  textFailed: 'Could not load the clip text.',
  imageCopied: 'Copied to clipboard.',
  imageCopyFailed: 'Copy failed. Use Download instead.',
  imageCopyGone: 'Copy is not available for images in this browser. Use Download instead.',
  readOnlyToast: 'This session has read-only access. Ask the device owner to enable Read and add.',
  offline: 'You appear to be offline.',
  wrongCode: 'That code is not right. Check it on the device and try again.',
  unreachable: 'Tolvarine Web is not reachable. Check that Web Access is still on.',
  empty: 'No clipboard items are available on this device.',
  justNow: 'just now',
  today: 'Today',
  yesterday: 'Yesterday',
};

const asText = (v) => (typeof v === 'string' ? v : '');
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const pad2 = (n) => String(n).padStart(2, '0');

// ---- Formatting ----------------------------------------------------------------------

function formatSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  // Compare the rounded value, so 1,048,575 bytes reads "1.0 MB", never "1024.0 KB".
  while (Math.round(value * 10) / 10 >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

const sameDay = (a, b) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

// The calendar day before, by the calendar: a day with a clock change is not 24 hours long.
const dayBefore = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1, 12);

const validTs = (ts) => typeof ts === 'number' && Number.isFinite(ts);

function localDate(d) {
  return d.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

function formatTime(ts, now) {
  if (!validTs(ts)) return '';
  const ago = now - ts;
  if (ago < 60000) return T.justNow;
  if (ago < 3600000) return `${Math.floor(ago / 60000)} min ago`;
  const d = new Date(ts);
  const n = new Date(now);
  const clock = `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  if (sameDay(d, n)) return clock;
  if (sameDay(d, dayBefore(n))) return `${T.yesterday} ${clock}`;
  return localDate(d);
}

function dayLabel(ts, now) {
  if (!validTs(ts)) return '';
  const d = new Date(ts);
  const n = new Date(now);
  if (sameDay(d, n)) return T.today;
  if (sameDay(d, dayBefore(n))) return T.yesterday;
  return d.toLocaleDateString(undefined, { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' });
}

// ---- Access code ---------------------------------------------------------------------

const codeCharsOf = (text) => (asText(text).match(/[A-Za-z0-9]/g) || []).map((c) => c.toUpperCase());

// What one box keeps after an input: the last letter or digit just typed, else the last one in it.
function typedChar(inserted, value) {
  const typed = codeCharsOf(inserted);
  if (typed.length) return typed[typed.length - 1];
  const kept = codeCharsOf(value);
  return kept.length ? kept[kept.length - 1] : '';
}

// The six boxes after pasting `text` (from the first box, clearing the rest) and the box to
// focus, or null when the text holds no letter or digit (then it pastes as usual).
function pastedCode(text) {
  const chars = codeCharsOf(text).slice(0, CODE_LENGTH);
  if (!chars.length) return null;
  const boxes = Array.from({ length: CODE_LENGTH }, (_, i) => chars[i] || '');
  return { boxes, focus: chars.length - 1 };
}

// ---- Answers of the server -------------------------------------------------------------

function readStatus(doc) {
  if (!isObj(doc)) return null;
  return {
    authenticated: doc.authenticated === true,
    deviceName: asText(doc.device) || DEFAULT_DEVICE,
    permission: readPermission(doc.permission),
  };
}

const readPermission = (p) => (p === 'read_add' ? 'read_add' : 'read_only');

function retryAfter(body) {
  const s = isObj(body) ? body.retry_after_s : undefined;
  return typeof s === 'number' && Number.isFinite(s) && s > 0 ? Math.ceil(s) : DEFAULT_RETRY_S;
}

const attemptsMessage = (body) => `Too many attempts. Try again in ${retryAfter(body)} seconds.`;

function tooLargeMessage(body) {
  const max = isObj(body) ? body.max_bytes : undefined;
  if (typeof max !== 'number' || !Number.isFinite(max) || max <= 0) return T.tooLarge;
  return `That file is larger than the limit of ${Math.round(max / MIB)} MB.`;
}

const offlineAware = (text, online) => (online === false ? T.offline : text);

const emptyText = (count, query) => (count > 0 ? null : query ? `No clips match '${query}'.` : T.empty);

const isClip = (v) => isObj(v) && typeof v.id === 'string' && v.id !== '';

// One server-sent event as the page acts on it, or null for one it ignores or cannot read.
function readEvent(type, data) {
  let v;
  try {
    v = JSON.parse(data);
  } catch {
    return null;
  }
  switch (type) {
    case 'hello':
    case 'resync':
      return isObj(v) ? { type } : null;
    case 'clip_added':
      return isClip(v) ? { type, clip: v } : null;
    case 'clip_removed':
      return isObj(v) && typeof v.id === 'string' ? { type, id: v.id } : null;
    case 'permission':
      return isObj(v) && typeof v.permission === 'string' ? { type, permission: readPermission(v.permission) } : null;
    case 'bye':
      return isObj(v) ? { type, reason: asText(v.reason) } : null;
    default:
      return null;
  }
}

// ---- Addresses -------------------------------------------------------------------------

const clipPath = (id, what) => `/api/v1/clips/${encodeURIComponent(id)}${what ? `/${what}` : ''}`;

function downloadPath(id, fileIndex) {
  const path = clipPath(id, 'download');
  return fileIndex === undefined ? path : `${path}?file=${fileIndex}`;
}

function listPath(cursor, query) {
  let path = `/api/v1/clips?limit=${PAGE_SIZE}`;
  if (cursor) path += `&cursor=${encodeURIComponent(cursor)}`;
  if (query) path += `&q=${encodeURIComponent(query)}`;
  return path;
}

// The host part of a url clip's preview: between "://" and the next '/', else all of it.
function hostOf(preview) {
  const p = asText(preview);
  const at = p.indexOf('://');
  if (at < 0) return p;
  const rest = p.slice(at + 3);
  const slash = rest.indexOf('/');
  return slash < 0 ? rest : rest.slice(0, slash);
}

// The address to link to, only for http and https: nothing else becomes a link.
function safeLink(text) {
  try {
    const url = new URL(asText(text));
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

// ---- Cards and the viewer --------------------------------------------------------------

const KINDS = ['text', 'url', 'image', 'pdf', 'file', 'files'];
const iconOf = (kind) => (KINDS.includes(kind) ? kind : 'other');

const headText = (clip, now) => `${asText(clip.device)} - ${formatTime(clip.ts, now)}`;

const members = (clip) => (Array.isArray(clip.files) ? clip.files.filter(isObj) : []);
const dims = (clip) =>
  Number.isInteger(clip.width) && Number.isInteger(clip.height) ? `${clip.width}x${clip.height}` : null;
const imageAlt = (clip) => asText(clip.filename) || T.image;

const copyAction = { act: 'copy', label: T.copy };
const viewAction = { act: 'view', label: T.view };
const downloadAction = (clip) => ({ act: 'download', label: T.download, href: downloadPath(clip.id) });
const linkAction = (clip) => {
  const href = safeLink(clip.preview);
  return href ? [{ act: 'link', label: T.openLink, href }] : [];
};

// What a card shows: its icon, head, body and actions in order. `caps.copyImage` says whether
// this browser can put an image on the clipboard.
function cardModel(clip, now, caps = {}) {
  const kind = asText(clip.kind);
  const preview = asText(clip.preview);
  const name = asText(clip.filename);
  const size = formatSize(clip.size);
  const card = { icon: iconOf(kind), head: headText(clip, now), lines: [], members: [], thumb: null, actions: [] };
  switch (kind) {
    case 'text':
      card.lines = [{ text: preview, clamp: true }];
      card.actions = [copyAction, viewAction];
      break;
    case 'url':
      card.lines = [{ text: preview, clamp: true }, { text: hostOf(preview), muted: true }];
      card.actions = [copyAction, ...linkAction(clip), viewAction];
      break;
    case 'image': {
      const d = dims(clip);
      card.thumb = { src: clipPath(clip.id, 'thumb'), alt: imageAlt(clip) };
      card.lines = [{ text: d ? `${d} - ${size}` : size, muted: true }];
      card.actions = [viewAction, downloadAction(clip)];
      if (caps.copyImage) card.actions.push({ act: 'copy-image', label: T.copy });
      break;
    }
    case 'pdf':
    case 'file':
      card.lines = [{ text: name || preview }, { text: `${asText(clip.mime)} - ${size}`, muted: true }];
      card.actions = kind === 'pdf' ? [viewAction, downloadAction(clip)] : [downloadAction(clip), viewAction];
      break;
    case 'files':
      card.members = members(clip).map((f) => `${asText(f.name)} (${formatSize(f.size)})`);
      card.actions = [
        ...members(clip).map((f, i) => ({
          act: 'download',
          label: `${T.download} ${asText(f.name)}`,
          href: downloadPath(clip.id, i),
        })),
        viewAction,
      ];
      break;
    default:
      card.lines = [{ text: preview || name, clamp: true }];
      card.actions = [downloadAction(clip), viewAction];
  }
  return card;
}

// What the viewer shows for a clip: title, actions and body.
function viewerModel(clip, now, caps = {}) {
  const kind = asText(clip.kind);
  const view = { title: headText(clip, now), actions: [], body: null };
  switch (kind) {
    case 'text':
    case 'url':
      view.actions = [copyAction, ...linkAction(clip)];
      view.body = { type: 'text' };
      break;
    case 'image':
      view.actions = [downloadAction(clip)];
      if (caps.copyImage) view.actions.push({ act: 'copy-image', label: T.copy });
      view.body = { type: 'image', src: clipPath(clip.id, 'content'), alt: imageAlt(clip), hint: caps.touch ? T.imageHint : null };
      break;
    case 'files':
      view.body = {
        type: 'files',
        rows: members(clip).map((f, i) => ({ name: asText(f.name), size: formatSize(f.size), href: downloadPath(clip.id, i) })),
      };
      break;
    default:
      view.actions = [downloadAction(clip)];
      view.body = {
        type: 'files',
        rows: [
          {
            name: asText(clip.filename) || asText(clip.preview) || T.file,
            size: formatSize(clip.size),
            open: kind === 'pdf' ? clipPath(clip.id, 'content') : null,
            href: downloadPath(clip.id),
          },
        ],
      };
  }
  return view;
}

// ---- The list ------------------------------------------------------------------------

function newState() {
  return {
    authenticated: false,
    deviceName: DEFAULT_DEVICE,
    permission: 'read_only',
    clips: [],
    cursor: null,
    loading: false,
    exhausted: false,
    query: '',
    viewerId: null,
    listScrollY: 0,
    textCache: new Map(),
    listInitialized: false,
    lastDayLabel: null,
  };
}

// A fresh list for this sign-in: nothing shown, nothing remembered, the first page next.
function resetList(s) {
  s.listInitialized = true;
  s.clips = [];
  s.cursor = null;
  s.textCache.clear();
  s.lastDayLabel = null;
  s.loading = false;
  s.exhausted = false;
  s.listScrollY = 0;
}

// The address of the next page, marking it loading; null while one loads or after the last.
function beginPage(s) {
  if (s.loading || s.exhausted) return null;
  s.loading = true;
  return listPath(s.cursor, s.query);
}

// Takes a page answer; gives the clips to render, or null when the answer is unusable. A clip
// already shown (announced while the page was on its way) is not shown twice.
function acceptPage(s, body) {
  s.loading = false;
  if (!isObj(body) || !Array.isArray(body.items)) return null;
  const next = typeof body.next_cursor === 'string' && body.next_cursor !== '' ? body.next_cursor : null;
  s.cursor = next;
  s.exhausted = next === null;
  const seen = new Set(s.clips.map((c) => c.id));
  const fresh = body.items.filter((c) => isClip(c) && !seen.has(c.id) && seen.add(c.id));
  s.clips.push(...fresh);
  return fresh;
}

const endPage = (s) => {
  s.loading = false;
};

// Whether a notice that the paging marker is visible loads the next page.
const shouldPage = (s, markerInView) => s.listInitialized && markerInView && !s.loading && !s.exhausted;

// The rows to append for `items`: a day heading wherever the day changes from the last heading.
function planRows(s, items, now) {
  const rows = [];
  for (const clip of items) {
    const label = dayLabel(clip.ts, now);
    if (label !== s.lastDayLabel) {
      rows.push({ heading: label });
      s.lastDayLabel = label;
    }
    rows.push({ clip });
  }
  return rows;
}

// An announced clip goes first; if it was shown already, its old place is given up (the id of
// that clip is returned so its card can go too).
function addClip(s, clip) {
  const had = removeClip(s, clip.id);
  s.clips.unshift(clip);
  return had;
}

function removeClip(s, id) {
  const at = s.clips.findIndex((c) => c.id === id);
  if (at < 0) return false;
  s.clips.splice(at, 1);
  return true;
}

function leaveState(s) {
  s.authenticated = false;
  s.clips = [];
  s.cursor = null;
  s.textCache.clear();
  s.listInitialized = false;
  s.loading = false;
  s.exhausted = false;
  s.lastDayLabel = null;
}

const textInHand = (s, clip) =>
  typeof clip.text === 'string' ? clip.text : s.textCache.has(clip.id) ? s.textCache.get(clip.id) : null;

export {
  T,
  PAGE_SIZE,
  formatSize,
  formatTime,
  dayLabel,
  codeCharsOf,
  typedChar,
  pastedCode,
  readStatus,
  retryAfter,
  attemptsMessage,
  tooLargeMessage,
  offlineAware,
  emptyText,
  readEvent,
  listPath,
  downloadPath,
  hostOf,
  safeLink,
  cardModel,
  viewerModel,
  newState,
  resetList,
  beginPage,
  acceptPage,
  endPage,
  shouldPage,
  planRows,
  addClip,
  removeClip,
  leaveState,
  textInHand,
};

// ---- The page ------------------------------------------------------------------------

function startPage() {
  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };

  const state = newState();
  const codeScreen = $('code-screen');
  const appScreen = $('app-screen');
  const codeForm = $('code-form');
  const boxes = Array.from(document.querySelectorAll('.code-box'));
  const codeError = $('code-error');
  const connect = $('connect');
  const list = $('clip-list');
  const placeholders = $('placeholders');
  const emptyState = $('empty-state');
  const marker = $('page-marker');
  const viewer = $('viewer');
  const sheets = { new: $('sheet-new'), upload: $('sheet-upload'), copy: $('sheet-copy') };
  const newText = $('new-text');
  const newAdd = $('new-add');
  const search = $('search');
  const listArea = $('list-area');
  const dropOverlay = $('drop-overlay');
  const uploadInput = $('upload-input');

  let statusGeneration = 0;
  let listGeneration = 0;
  let listAbort = null;
  let stream = null;
  let searchTimer = 0;
  let submitting = false;
  let upload = null;
  let dropDepth = 0;
  let viewerOpener = null;
  const sheetOpeners = new Map();

  const online = () => navigator.onLine !== false;
  const canCopyImage = () =>
    window.isSecureContext === true &&
    !!navigator.clipboard &&
    typeof navigator.clipboard.write === 'function' &&
    typeof window.ClipboardItem === 'function';
  const caps = () => ({
    copyImage: canCopyImage(),
    touch: window.matchMedia ? window.matchMedia('(pointer: coarse)').matches : false,
  });
  const clipOf = (id) => state.clips.find((c) => c.id === id) || null;

  // ---- toasts and announcements

  const toasts = $('toasts');
  function toast(text) {
    const t = el('div', 'toast', text);
    toasts.append(t);
    setTimeout(() => {
      t.classList.add('leaving');
      setTimeout(() => t.remove(), TOAST_FADE_MS);
    }, TOAST_MS);
  }
  const announcer = $('announcer');
  let announceTimer = 0;
  function announce(text) {
    announcer.textContent = text;
    clearTimeout(announceTimer);
    announceTimer = setTimeout(() => {
      announcer.textContent = '';
    }, COPIED_MS);
  }

  // ---- layers: the viewer and the sheets keep the rest of the page out of reach

  const openSheets = () => Object.values(sheets).filter((s) => !s.hidden);
  function updateLayers() {
    const viewerOpen = !viewer.hidden;
    const sheetOpen = openSheets().length > 0;
    appScreen.inert = viewerOpen || sheetOpen;
    viewer.inert = sheetOpen;
    document.documentElement.classList.toggle('locked', viewerOpen || sheetOpen);
  }
  function openSheet(sheet, focus) {
    if (sheet.hidden) sheetOpeners.set(sheet, document.activeElement);
    sheet.hidden = false;
    updateLayers();
    (focus || sheet.querySelector('textarea, button')).focus();
  }
  function closeSheet(sheet) {
    if (sheet.hidden) return;
    sheet.hidden = true;
    updateLayers();
    const opener = sheetOpeners.get(sheet);
    sheetOpeners.delete(sheet);
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus({ preventScroll: true });
  }
  for (const sheet of Object.values(sheets)) {
    for (const close of sheet.querySelectorAll('.sheet-close')) close.addEventListener('click', () => closeSheet(sheet));
    // A tap on the dimmed backdrop closes the sheet, as its Close does; not while uploading.
    sheet.addEventListener('click', (e) => {
      if (e.target === sheet && sheet !== sheets.upload) closeSheet(sheet);
    });
  }

  // ---- screens

  function showCode() {
    appScreen.hidden = true;
    codeScreen.hidden = false;
  }
  function showApp() {
    codeScreen.hidden = true;
    appScreen.hidden = false;
  }
  function showDevice() {
    $('code-device').textContent = state.deviceName;
    $('header-device').textContent = state.deviceName;
  }
  function applyPermission(p, after403) {
    state.permission = readPermission(p);
    const add = state.permission === 'read_add';
    const pill = $('permission-pill');
    pill.textContent = add ? T.readAdd : T.readOnly;
    pill.classList.toggle('accent', add);
    $('new-clip').hidden = !add;
    $('upload').hidden = !add;
    $('toolbar-actions').hidden = !add;
    $('read-only-note').hidden = add;
    newAdd.disabled = !add || submitting;
    if (!add) hideDrop();
    if (after403) toast(T.readOnlyToast);
  }

  // ---- status and sign-in

  async function loadStatus(afterSignIn) {
    const generation = ++statusGeneration;
    let status = null;
    try {
      const r = await fetch('/api/v1/status', { cache: 'no-store' });
      if (r.ok) status = readStatus(await r.json());
    } catch {
      status = null;
    }
    // An early answer coming back after a later request was sent changes nothing.
    if (generation !== statusGeneration) return;
    if (!status) {
      showCode();
      codeError.textContent = T.unreachable;
      return;
    }
    state.authenticated = status.authenticated;
    state.deviceName = status.deviceName;
    showDevice();
    applyPermission(status.permission, false);
    if (!state.authenticated) {
      showCode();
      return;
    }
    if (afterSignIn || appScreen.hidden) showApp();
    reloadList();
    openStream();
  }

  function setBoxes(values) {
    boxes.forEach((b, i) => {
      b.value = values[i] || '';
    });
  }
  function placePaste(text) {
    const pasted = pastedCode(text);
    if (!pasted) return false;
    setBoxes(pasted.boxes);
    boxes[pasted.focus].focus();
    return true;
  }
  boxes.forEach((box, i) => {
    box.addEventListener('focus', () => box.select());
    box.addEventListener('input', (e) => {
      // Several characters at once come from autofill or a keyboard's suggestion: like a paste.
      if (codeCharsOf(e.data).length > 1 && placePaste(e.data)) return;
      const c = typedChar(e.data, box.value);
      box.value = c;
      if (c && i < boxes.length - 1) boxes[i + 1].focus();
    });
    box.addEventListener('keydown', (e) => {
      if (e.key === 'Backspace' && box.value === '' && i > 0) {
        e.preventDefault();
        boxes[i - 1].value = '';
        boxes[i - 1].focus();
      } else if (e.key === 'ArrowLeft' && i > 0 && box.selectionStart === 0) {
        e.preventDefault();
        boxes[i - 1].focus();
      } else if (e.key === 'ArrowRight' && i < boxes.length - 1) {
        e.preventDefault();
        boxes[i + 1].focus();
      }
    });
  });
  codeScreen.addEventListener('paste', (e) => {
    const text = e.clipboardData ? e.clipboardData.getData('text') : '';
    if (placePaste(text)) e.preventDefault();
  });

  codeForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (connect.disabled) return;
    codeError.textContent = '';
    connect.disabled = true;
    try {
      const r = await fetch('/api/v1/session', {
        method: 'POST',
        headers: { 'X-TVR-Web': '1', 'Content-Type': 'application/json' },
        body: JSON.stringify({ code: boxes.map((b) => b.value).join('') }),
      });
      if (r.status === 200) {
        loadStatus(true);
      } else if (r.status === 429) {
        codeError.textContent = attemptsMessage(await r.json().catch(() => null));
      } else {
        codeError.textContent = T.wrongCode;
      }
    } catch {
      codeError.textContent = T.unreachable;
    } finally {
      connect.disabled = false;
    }
  });

  $('sign-out').addEventListener('click', (e) => {
    const button = e.currentTarget;
    button.disabled = true;
    fetch('/api/v1/logout', { method: 'POST', headers: { 'X-TVR-Web': '1' } })
      .catch(() => null)
      .finally(() => {
        button.disabled = false;
        leaveApp();
      });
  });

  function leaveApp() {
    closeStream();
    if (listAbort) listAbort.abort();
    listAbort = null;
    listGeneration += 1;
    leaveState(state);
    closeViewer();
    if (upload) upload.abort();
    for (const sheet of Object.values(sheets)) closeSheet(sheet);
    newText.value = '';
    if (thumbs) thumbs.disconnect();
    list.replaceChildren();
    placeholders.replaceChildren();
    emptyState.hidden = true;
    setBoxes([]);
    showCode();
    boxes[0].focus();
  }

  // ---- the event stream

  function openStream() {
    closeStream();
    if (typeof window.EventSource !== 'function') return;
    const es = new EventSource('/api/v1/events');
    let greetings = 0;
    const handle = (type) => (e) => {
      if (stream !== es) return;
      const event = readEvent(type, e.data);
      if (!event) return;
      switch (event.type) {
        case 'hello':
          // A second greeting on this stream means the browser reconnected: what was announced
          // in between never reached the page.
          greetings += 1;
          if (greetings > 1) reloadList();
          break;
        case 'clip_added':
          announced(event.clip);
          break;
        case 'clip_removed':
          if (removeClip(state, event.id)) removeCard(event.id);
          refreshEmpty();
          break;
        case 'permission':
          applyPermission(event.permission, false);
          break;
        case 'resync':
          reloadList();
          break;
        case 'bye':
          leaveApp();
          break;
        default:
      }
    };
    for (const type of ['hello', 'clip_added', 'clip_removed', 'permission', 'resync', 'bye']) {
      es.addEventListener(type, handle(type));
    }
    stream = es;
  }
  function closeStream() {
    if (stream) stream.close();
    stream = null;
  }

  // ---- the list

  const pager = typeof window.IntersectionObserver === 'function' ? new IntersectionObserver(onMarker) : null;
  const thumbs =
    typeof window.IntersectionObserver === 'function'
      ? new IntersectionObserver(onThumbs, { rootMargin: '400px 0px' })
      : null;
  if (pager) pager.observe(marker);

  function markerInView() {
    const r = marker.getBoundingClientRect();
    return r.bottom >= 0 && r.top <= window.innerHeight;
  }
  function onMarker(entries) {
    if (!entries.some((e) => e.isIntersecting)) return;
    // Notices can be stale: ask the layout as it is now.
    if (shouldPage(state, markerInView())) loadPage();
  }
  function onThumbs(entries) {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      thumbs.unobserve(e.target);
      e.target.src = e.target.dataset.src;
    }
  }

  function reloadList() {
    if (listAbort) listAbort.abort();
    listAbort = null;
    listGeneration += 1;
    resetList(state);
    if (thumbs) thumbs.disconnect();
    list.replaceChildren();
    emptyState.hidden = true;
    closeViewer();
    loadPage();
  }

  async function loadPage() {
    const path = beginPage(state);
    if (!path) return;
    const generation = listGeneration;
    const abort = new AbortController();
    listAbort = abort;
    placeholders.replaceChildren(...[0, 1, 2].map(() => el('div', 'placeholder')));
    let items = null;
    try {
      const r = await fetch(path, { signal: abort.signal });
      const body = r.ok ? await r.json() : null;
      if (generation !== listGeneration) return;
      items = body ? acceptPage(state, body) : null;
    } catch {
      items = null;
    } finally {
      if (generation === listGeneration) {
        endPage(state);
        listAbort = null;
        placeholders.replaceChildren();
      }
    }
    if (generation !== listGeneration || !items) return;
    renderRows(planRows(state, items, Date.now()));
    refreshEmpty();
    // A fresh notice tells whether the marker is still in view after this page.
    if (pager && !state.exhausted) {
      pager.unobserve(marker);
      pager.observe(marker);
    }
  }

  function refreshEmpty() {
    const text = emptyText(state.clips.length, state.query);
    emptyState.hidden = text === null;
    emptyState.textContent = text || '';
  }

  function renderRows(rows) {
    const now = Date.now();
    const frag = document.createDocumentFragment();
    for (const row of rows) {
      if (row.clip) {
        frag.append(buildCard(row.clip, now));
      } else {
        const h = el('h2', 'day', row.heading);
        h.dataset.label = row.heading;
        frag.append(h);
      }
    }
    list.append(frag);
  }

  function announced(clip) {
    if (!state.listInitialized) return;
    if (addClip(state, clip)) removeCard(clip.id);
    list.prepend(buildCard(clip, Date.now()));
    refreshEmpty();
  }

  const cardOf = (id) => Array.from(list.children).find((c) => c.dataset.id === id) || null;

  function removeCard(id) {
    const card = cardOf(id);
    if (!card) return;
    const before = card.previousElementSibling;
    const after = card.nextElementSibling;
    const thumb = card.querySelector('img.thumb');
    if (thumb && thumbs) thumbs.unobserve(thumb);
    card.remove();
    // A day heading left with no clip under it goes too.
    if (before && before.classList.contains('day') && (!after || after.classList.contains('day'))) {
      before.remove();
      if (!after) {
        const days = list.querySelectorAll('.day');
        state.lastDayLabel = days.length ? days[days.length - 1].dataset.label : null;
      }
    }
  }

  // ---- cards

  const ICONS = {
    text: ['M6 3h9l4 4v14H6z', 'M9 11h7M9 15h7M9 7h3'],
    url: ['M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1', 'M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1'],
    image: ['M4 5h16v14H4z', 'M4 16l5-5 4 4 2-2 5 5', 'M15.5 9.5h.01'],
    pdf: ['M6 3h9l4 4v14H6z', 'M15 3v4h4', 'M9 13h6M9 17h4'],
    file: ['M6 3h9l4 4v14H6z', 'M15 3v4h4'],
    files: ['M8 3h8l4 4v12H8z', 'M16 3v4h4', 'M4 7v14h11'],
    other: ['M12 3l8 4.5v9L12 21l-8-4.5v-9z', 'M4 7.5l8 4.5 8-4.5M12 12v9'],
  };
  function icon(kind) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', `icon icon-${kind}`);
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    for (const d of ICONS[kind] || ICONS.other) {
      const path = document.createElementNS(ns, 'path');
      path.setAttribute('d', d);
      svg.append(path);
    }
    return svg;
  }

  function actionElement(action, clip) {
    if (action.href) {
      const a = el('a', 'button quiet', action.label);
      a.href = action.href;
      if (action.act === 'download') {
        a.setAttribute('download', '');
      } else {
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
      }
      return a;
    }
    const b = el('button', 'button quiet', action.label);
    b.type = 'button';
    b.dataset.act = action.act;
    b.dataset.id = clip.id;
    return b;
  }

  function buildCard(clip, now) {
    const model = cardModel(clip, now, caps());
    const card = el('article', `card kind-${model.icon}`);
    card.dataset.id = clip.id;
    card.tabIndex = 0;
    const head = el('div', 'card-head');
    head.append(icon(model.icon), el('span', 'card-meta', model.head));
    card.append(head);
    if (model.thumb) {
      // A neutral box with a faint icon until the thumbnail arrives, and if it never does.
      const box = el('div', 'thumb-box');
      const img = el('img', 'thumb');
      img.alt = model.thumb.alt;
      img.decoding = 'async';
      if (Number.isInteger(clip.width) && Number.isInteger(clip.height) && clip.width > 0 && clip.height > 0) {
        // Reserve the thumbnail's box so the list does not jump when it arrives.
        const scale = Math.min(1, 256 / Math.max(clip.width, clip.height));
        img.width = Math.max(1, Math.round(clip.width * scale));
        img.height = Math.max(1, Math.round(clip.height * scale));
      }
      img.addEventListener('load', () => img.classList.add('loaded'), { once: true });
      img.addEventListener('error', () => box.classList.add('missing'), { once: true });
      if (thumbs) {
        img.dataset.src = model.thumb.src;
        thumbs.observe(img);
      } else {
        img.src = model.thumb.src;
      }
      box.append(icon('image'), img);
      card.append(box);
    }
    for (const line of model.lines) {
      if (!line.text) continue;
      card.append(el('p', `card-line${line.clamp ? ' clamp' : ''}${line.muted ? ' muted' : ''}`, line.text));
    }
    if (model.members.length) {
      const ul = el('ul', 'members');
      for (const m of model.members) ul.append(el('li', '', m));
      card.append(ul);
    }
    const actions = el('div', 'actions');
    for (const a of model.actions) actions.append(actionElement(a, clip));
    card.append(actions);
    return card;
  }

  list.addEventListener('click', (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (!target) return;
    const button = target.closest('button[data-act]');
    if (button) {
      runAction(button);
      return;
    }
    if (target.closest('a, button')) return;
    const card = target.closest('.card');
    if (card) openViewer(card.dataset.id, card);
  });
  list.addEventListener('keydown', (e) => {
    const card = e.target;
    if (!(card instanceof Element) || !card.classList.contains('card')) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      openViewer(card.dataset.id, card);
    }
  });

  function runAction(button) {
    const clip = clipOf(button.dataset.id);
    if (!clip) return;
    if (button.dataset.act === 'view') openViewer(clip.id, button.closest('.card'));
    else if (button.dataset.act === 'copy') copyClipText(button, clip);
    else if (button.dataset.act === 'copy-image') copyImage(clip);
  }

  // ---- copying

  async function fetchText(id) {
    try {
      const r = await fetch(clipPath(id, 'content'));
      return r.ok ? await r.text() : null;
    } catch {
      return null;
    }
  }

  const copyTimers = new WeakMap();
  function copied(button) {
    button.textContent = T.copied;
    clearTimeout(copyTimers.get(button));
    copyTimers.set(
      button,
      setTimeout(() => {
        button.textContent = T.copy;
      }, COPIED_MS),
    );
    announce(T.copied);
  }

  // Browsers copy only inside the click itself, so nothing here may wait before copying.
  async function copyClipText(button, clip) {
    const text = textInHand(state, clip);
    if (text !== null) {
      copyText(text, () => copied(button));
      return;
    }
    button.textContent = T.loading;
    button.disabled = true;
    const generation = listGeneration;
    const got = await fetchText(clip.id);
    button.disabled = false;
    if (got === null) {
      button.textContent = T.copy;
      toast(offlineAware(T.textFailed, online()));
      return;
    }
    if (generation === listGeneration) state.textCache.set(clip.id, got);
    button.textContent = T.tapToCopy;
  }

  function copyText(text, done) {
    if (window.isSecureContext && navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      navigator.clipboard.writeText(text).then(done, () => openCopySheet(text));
      return;
    }
    if (commandCopy(text)) done();
    else openCopySheet(text);
  }

  function commandCopy(text) {
    const area = el('textarea', 'copy-buffer');
    area.value = text;
    area.readOnly = true;
    area.setAttribute('aria-hidden', 'true');
    const focused = document.activeElement;
    document.body.append(area);
    let ok = false;
    try {
      area.select();
      area.setSelectionRange(0, text.length);
      ok = document.execCommand('copy') === true;
    } catch {
      ok = false;
    }
    area.remove();
    if (focused && typeof focused.focus === 'function') focused.focus({ preventScroll: true });
    return ok;
  }

  function openCopySheet(text) {
    const area = $('copy-text');
    area.value = text;
    openSheet(sheets.copy, area);
    area.select();
    area.setSelectionRange(0, text.length);
  }

  async function copyImage(clip) {
    let blob;
    try {
      const r = await fetch(clipPath(clip.id, 'content'));
      if (!r.ok) throw new Error('content');
      blob = await r.blob();
    } catch {
      toast(T.imageCopyFailed);
      return;
    }
    if (!canCopyImage()) {
      toast(T.imageCopyGone);
      return;
    }
    try {
      const type = blob.type || 'image/png';
      await navigator.clipboard.write([new window.ClipboardItem({ [type]: blob })]);
      toast(T.imageCopied);
      announce(T.copied);
    } catch {
      toast(T.imageCopyFailed);
    }
  }

  // ---- the viewer

  const hasMark = () => isObj(history.state) && VIEWER_MARK in history.state;

  function openViewer(id, opener) {
    const clip = clipOf(id);
    if (!clip) return;
    const wasOpen = state.viewerId !== null;
    if (!wasOpen) {
      state.listScrollY = window.scrollY;
      viewerOpener = opener || null;
    }
    state.viewerId = id;
    renderViewer(clip);
    viewer.hidden = false;
    updateLayers();
    if (wasOpen && hasMark()) history.replaceState({ [VIEWER_MARK]: id }, '');
    else history.pushState({ [VIEWER_MARK]: id }, '');
    $('viewer-back').focus();
  }

  function askCloseViewer() {
    if (hasMark()) history.back();
    else closeViewer();
  }

  function closeViewer() {
    if (state.viewerId === null && viewer.hidden) return;
    state.viewerId = null;
    if (hasMark()) history.replaceState(null, '');
    viewer.hidden = true;
    $('viewer-title').replaceChildren();
    $('viewer-actions').replaceChildren();
    $('viewer-body').replaceChildren();
    updateLayers();
    window.scrollTo(0, state.listScrollY);
    if (viewerOpener && viewerOpener.isConnected) viewerOpener.focus({ preventScroll: true });
    viewerOpener = null;
  }

  function renderViewer(clip) {
    const model = viewerModel(clip, Date.now(), caps());
    $('viewer-title').textContent = model.title;
    const actions = $('viewer-actions');
    actions.replaceChildren(...model.actions.map((a) => actionElement(a, clip)));
    actions.hidden = model.actions.length === 0;
    const body = $('viewer-body');
    body.replaceChildren();
    const b = model.body;
    if (b.type === 'text') {
      const pre = el('pre', 'viewer-text');
      body.append(pre);
      const text = textInHand(state, clip);
      if (text !== null) {
        pre.textContent = text;
      } else {
        pre.textContent = T.loading;
        pre.classList.add('muted');
        const generation = listGeneration;
        fetchText(clip.id).then((got) => {
          if (state.viewerId !== clip.id || !pre.isConnected) return;
          pre.classList.remove('muted');
          if (got === null) {
            pre.textContent = T.notLoaded;
            pre.classList.add('muted');
            return;
          }
          if (generation === listGeneration) state.textCache.set(clip.id, got);
          pre.textContent = got;
        });
      }
    } else if (b.type === 'image') {
      const img = el('img', 'viewer-image');
      img.alt = b.alt;
      img.src = b.src;
      body.append(img);
      if (b.hint) body.append(el('p', 'hint', b.hint));
    } else {
      const rows = el('ul', 'file-rows');
      for (const row of b.rows) {
        const li = el('li', 'file-row');
        const info = el('div', 'file-info');
        info.append(el('span', 'file-name', row.name), el('span', 'file-size muted', row.size));
        const acts = el('div', 'actions');
        if (row.open) acts.append(actionElement({ act: 'link', label: T.open, href: row.open }, clip));
        acts.append(actionElement({ act: 'download', label: T.download, href: row.href }, clip));
        li.append(info, acts);
        rows.append(li);
      }
      body.append(rows);
    }
  }

  $('viewer-back').addEventListener('click', askCloseViewer);
  $('viewer-close').addEventListener('click', askCloseViewer);
  $('viewer-actions').addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('button[data-act]') : null;
    if (button) runAction(button);
  });
  window.addEventListener('popstate', () => {
    if (state.viewerId !== null) closeViewer();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    // The top layer first: a sheet opened over the viewer closes before the viewer.
    const open = openSheets();
    if (open.length) {
      e.preventDefault();
      if (open.includes(sheets.upload) && upload) upload.abort();
      else closeSheet(open[open.length - 1]);
    } else if (state.viewerId !== null) {
      e.preventDefault();
      askCloseViewer();
    }
  });

  // ---- search

  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      state.query = search.value;
      reloadList();
    }, SEARCH_QUIET_MS);
  });

  // ---- new clip

  $('new-clip').addEventListener('click', () => openSheet(sheets.new, newText));
  newAdd.addEventListener('click', submitNewClip);
  newText.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      submitNewClip();
    }
  });

  async function submitNewClip() {
    const text = newText.value;
    if (text === '' || submitting || state.permission !== 'read_add') return;
    submitting = true;
    newAdd.disabled = true;
    try {
      const r = await fetch('/api/v1/clips', {
        method: 'POST',
        headers: { 'X-TVR-Web': '1', 'Content-Type': 'application/json' },
        body: JSON.stringify({ text }),
      });
      if (r.ok) {
        newText.value = '';
        closeSheet(sheets.new);
        toast(T.added);
        reloadList();
      } else if (r.status === 403) {
        // The typed text stays in the sheet; only adding it is no longer possible.
        applyPermission('read_only', true);
      } else {
        toast(offlineAware(T.addFailed, online()));
      }
    } catch {
      toast(offlineAware(T.addFailed, online()));
    } finally {
      submitting = false;
      newAdd.disabled = state.permission !== 'read_add';
    }
  }

  // ---- upload

  $('upload').addEventListener('click', () => uploadInput.click());
  uploadInput.addEventListener('change', () => {
    const file = uploadInput.files && uploadInput.files[0];
    uploadInput.value = '';
    if (file) uploadFile(file);
  });

  function uploadFile(file) {
    if (state.permission !== 'read_add') {
      toast(T.readOnlyToast);
      return;
    }
    if (upload) return;
    const xhr = new XMLHttpRequest();
    upload = xhr;
    let ended = false;
    const end = (after) => {
      if (ended) return;
      ended = true;
      if (upload === xhr) upload = null;
      closeSheet(sheets.upload);
      if (after) after();
    };
    const progress = $('upload-progress');
    progress.value = 0;
    $('upload-name').textContent = file.name;
    openSheet(sheets.upload, $('upload-cancel'));
    xhr.open('PUT', '/api/v1/upload');
    xhr.setRequestHeader('X-TVR-Web', '1');
    xhr.setRequestHeader('X-TVR-Filename', encodeURIComponent(file.name));
    xhr.setRequestHeader('Content-Type', file.type || 'application/octet-stream');
    xhr.upload.addEventListener('progress', (e) => {
      if (e.lengthComputable && e.total > 0) progress.value = Math.round((e.loaded * 100) / e.total);
    });
    xhr.addEventListener('load', () => {
      const status = xhr.status;
      if (status >= 200 && status < 300) {
        end(() => {
          toast(T.added);
          reloadList();
        });
      } else if (status === 403) {
        end(() => applyPermission('read_only', true));
      } else if (status === 413) {
        let body = null;
        try {
          body = JSON.parse(xhr.responseText);
        } catch {
          body = null;
        }
        end(() => toast(tooLargeMessage(body)));
      } else {
        end(() => toast(offlineAware(T.uploadFailed, online())));
      }
    });
    xhr.addEventListener('error', () => end(() => toast(offlineAware(T.uploadFailed, online()))));
    xhr.addEventListener('abort', () => end(null));
    xhr.send(file);
  }
  $('upload-cancel').addEventListener('click', () => {
    if (upload) upload.abort();
    else closeSheet(sheets.upload);
  });

  // Files dragged over the list; a dropped file never makes the browser leave the page.
  const carriesFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  function hideDrop() {
    dropDepth = 0;
    dropOverlay.hidden = true;
  }
  listArea.addEventListener('dragenter', (e) => {
    if (!carriesFiles(e) || state.permission !== 'read_add') return;
    e.preventDefault();
    dropDepth += 1;
    dropOverlay.hidden = false;
  });
  listArea.addEventListener('dragleave', (e) => {
    if (!carriesFiles(e) || dropDepth === 0) return;
    dropDepth -= 1;
    if (dropDepth === 0) dropOverlay.hidden = true;
  });
  listArea.addEventListener('drop', (e) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    hideDrop();
    const file = e.dataTransfer.files && e.dataTransfer.files[0];
    if (file && state.permission === 'read_add') uploadFile(file);
  });
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => {
      if (carriesFiles(e)) e.preventDefault();
    });
  }

  // ---- start

  if (hasMark()) history.replaceState(null, '');
  loadStatus(false);
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') startPage();
