// The Usage tab's rules that need no DOM: the fixed categories and transports with their colours,
// one `usage_detail` answer as the tab shows it (the relay quota, the Sent and Received bars with
// their legends, the categories, the devices) and when "All your devices" may be chosen.
// Imported by the page and by the node tests; nothing here touches the DOM.
import * as C from './frame_core.js';

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const amount = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
const text = (v) => (typeof v === 'string' ? v : '');

const LOADING = 'Loading...';
const FAILED = 'Usage unavailable. Try again after the next sync.';
const NO_ACTIVITY = 'No activity yet';
const NO_DEVICES = 'No device activity yet.';
const NO_QUOTA = 'Relay quota unavailable.';
const SERVER_HINT = 'Server unreachable - showing local data.';
const ALL_HINT = 'Link your account or connect a peer device on your LAN to see usage across all your devices.';
const QUOTA_BAR_NAME = 'Relay quota used today';
const DEVICE_LABEL_CAP = 240;
const DEVICE_ID_SHOWN = 10;

// The same colour always means the same category and transport; rows of any other category or
// transport are counted in no bar.
const CATEGORIES = [
  {
    key: 'clipboard',
    label: 'Clipboard',
    color: '#3b82f6',
    transports: [
      { key: 'folder', label: 'Folder', color: '#3b82f6' },
      { key: 'webdav', label: 'WebDAV', color: '#2563eb' },
      { key: 'lan', label: 'LAN', color: '#60a5fa' },
    ],
  },
  {
    key: 'filesend',
    label: 'File send',
    color: '#22c55e',
    transports: [
      { key: 'lan', label: 'LAN', color: '#22c55e' },
      { key: 'direct', label: 'Direct', color: '#16a34a' },
      { key: 'relay', label: 'Relay', color: '#4ade80' },
    ],
  },
  {
    key: 'foldersync',
    label: 'Folder jobs',
    color: '#f59e0b',
    transports: [{ key: 'local', label: 'Local', color: '#f59e0b' }],
  },
];

const WINDOWS = { today: 1, month: 30 };

// The rows the bars count: well-formed ones of a known category and transport.
function countedRows(rows) {
  if (!Array.isArray(rows)) return [];
  const out = [];
  for (const r of rows) {
    if (!isObj(r)) continue;
    const cat = CATEGORIES.find((c) => c.key === r.category);
    const tr = cat ? cat.transports.find((t) => t.key === r.transport) : null;
    if (!tr || (r.direction !== 'out' && r.direction !== 'in')) continue;
    out.push({ cat, tr, direction: r.direction, bytes: amount(r.bytes), count: amount(r.count) });
  }
  return out;
}

const sum = (rows) => rows.reduce((n, r) => n + r.bytes, 0);

// Parts of a whole as bar segments, in the order given; a part without bytes takes no room.
function segments(parts, total, locale) {
  return parts
    .filter((p) => p.bytes > 0)
    .map((p) => ({ label: p.label, color: p.color, bytes: p.bytes, share: total > 0 ? p.bytes / total : 0, tooltip: `${p.label}: ${C.fmtBytes(p.bytes, locale)}` }));
}

// The name a bar is read by: its parts with their sizes, or that there is nothing yet.
function barName(segs, locale) {
  return segs.length === 0 ? NO_ACTIVITY : segs.map((s) => `${s.label} ${C.fmtBytes(s.bytes, locale)}`).join(', ');
}

// "Sent" (out) or "Received" (in): a bar of categories, its total, and a legend of every
// category and transport present, in table order.
function directionView(rows, direction, locale) {
  const mine = countedRows(rows).filter((r) => r.direction === direction);
  const total = sum(mine);
  const parts = CATEGORIES.map((cat) => ({ label: cat.label, color: cat.color, bytes: sum(mine.filter((r) => r.cat === cat)) }));
  const segs = segments(parts, total, locale);
  const legend = [];
  for (const cat of CATEGORIES) {
    for (const tr of cat.transports) {
      if (mine.some((r) => r.cat === cat && r.tr === tr)) legend.push({ text: `${cat.label} - ${tr.label}`, color: tr.color });
    }
  }
  return {
    total,
    totalText: total > 0 ? `${C.fmtBytes(total, locale)} total` : NO_ACTIVITY,
    segments: segs,
    name: barName(segs, locale),
    legend,
  };
}

// One line per category with rows: both directions, and a bar of its transports' shares.
function categoryViews(rows, locale) {
  const counted = countedRows(rows);
  const out = [];
  for (const cat of CATEGORIES) {
    const mine = counted.filter((r) => r.cat === cat);
    if (mine.length === 0) continue;
    const total = sum(mine);
    const segs = segments(
      cat.transports.map((tr) => ({ label: tr.label, color: tr.color, bytes: sum(mine.filter((r) => r.tr === tr)) })),
      total,
      locale,
    );
    const outBytes = sum(mine.filter((r) => r.direction === 'out'));
    const inBytes = sum(mine.filter((r) => r.direction === 'in'));
    out.push({
      key: cat.key,
      label: cat.label,
      color: cat.color,
      line: `Out ${C.fmtBytes(outBytes, locale)} / In ${C.fmtBytes(inBytes, locale)}`,
      segments: segs,
      name: `${cat.label}: ${barName(segs, locale)}`,
    });
  }
  return out;
}

// A device by its label, else the start of its id; the whole text as its title.
function deviceName(d) {
  const label = C.boundPeerText(d.label, DEVICE_LABEL_CAP);
  if (label) return { name: label, title: label };
  const id = C.boundPeerText(d.deviceId, DEVICE_LABEL_CAP);
  if (!id) return { name: 'Unknown device', title: 'Unknown device' };
  const points = Array.from(id);
  return { name: points.length > DEVICE_ID_SHOWN ? `${points.slice(0, DEVICE_ID_SHOWN).join('')}...` : id, title: id };
}

function deviceViews(devices, locale) {
  if (!Array.isArray(devices)) return [];
  return devices.filter(isObj).map((d, i) => ({
    key: `${i}:${text(d.deviceId)}`,
    ...deviceName(d),
    line: `Sent ${C.fmtBytes(amount(d.bytesOut), locale)} / Received ${C.fmtBytes(amount(d.bytesIn), locale)}`,
  }));
}

// "{used} of {cap} ({percent})", the bar's percentage and the per-transfer cap; or that there
// is no quota to show.
function quotaView(quota, locale) {
  if (!isObj(quota) || !isObj(quota.relay)) return { available: false, text: NO_QUOTA };
  const used = amount(quota.relay.used_today);
  const cap = amount(quota.relay.cap);
  const percent = cap > 0 ? Math.min(100, Math.round((used / cap) * 100)) : 0;
  return {
    available: true,
    text: `${C.fmtBytes(used, locale)} of ${C.fmtBytes(cap, locale)} (${C.pctText(percent)})`,
    percent,
    capText: `Per-transfer cap: ${C.fmtBytes(amount(quota.relay.transfer_max_bytes), locale)}`,
  };
}

// "All your devices" makes sense with an account or a peer that ever sent its figures.
const allDevicesAllowed = (answer) => isObj(answer) && (answer.linked === true || amount(answer.peerCount) > 0);

// One answer as the tab shows it, top to bottom; `scope` is the one the tab asked for.
function detailView(answer, scope, locale) {
  const a = isObj(answer) ? answer : {};
  const all = scope === 'all';
  return {
    quota: quotaView(a.quota, locale),
    serverHint: a.source === 'local' && all && a.linked === true ? SERVER_HINT : null,
    sent: directionView(a.rows, 'out', locale),
    received: directionView(a.rows, 'in', locale),
    categories: categoryViews(a.rows, locale),
    devices: all ? deviceViews(a.devices, locale) : null,
  };
}

// What the tab does with "All your devices" after an answer: enable it and hide the hint, or
// disable it with the hint, and fall back to this device when it was the scope shown.
function afterAnswer(answer, scope) {
  const allowAll = allDevicesAllowed(answer);
  return { allowAll, hint: allowAll ? null : ALL_HINT, fallBack: !allowAll && scope === 'all' };
}

export {
  LOADING,
  FAILED,
  NO_ACTIVITY,
  NO_DEVICES,
  NO_QUOTA,
  SERVER_HINT,
  ALL_HINT,
  QUOTA_BAR_NAME,
  CATEGORIES,
  WINDOWS,
  countedRows,
  directionView,
  categoryViews,
  deviceName,
  deviceViews,
  quotaView,
  allDevicesAllowed,
  detailView,
  afterAnswer,
};
