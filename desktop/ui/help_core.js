// The rules of the help surfaces that need no DOM: the health check's verdict and rows, the
// technical diagnostics' rows, tables and colours, and the bug-report dialog's kind, size line
// and the last report sent. Imported by the pages and by the node tests; nothing here touches
// `window` or `document`.
import * as core from './frame_core.js';

// Where support is reached and where reports go, as users know them.
const SUPPORT_ADDRESS = 'support@tolvarine.app';
const REPORT_SERVICE = 'tolvarine.app';

const asText = (v) => (v === null || v === undefined ? '' : String(v));
const obj = (v) => (v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {});
const list = (v, cap) => (Array.isArray(v) ? v.slice(0, cap) : []);
const bound = core.boundServerText;
// Paths and error texts run longer than a sentence but still come from outside.
const boundLong = (t) => core.boundPeerText(t, 1000);
const yesNo = (b) => (b === true ? 'yes' : 'no');
const count = (n) => (Number.isFinite(n) && n >= 0 ? String(Math.floor(n)) : '0');
const short = (id) => Array.from(core.boundPeerText(id, 80)).slice(0, 8).join('');

// ---- Health check ---------------------------------------------------------------------

const CHECKING = { title: 'Checking Tolvarine...', summary: 'This checks the app without reading your clips.' };
const HEALTH_FAILED = { title: 'Health check could not run', summary: 'Restart Tolvarine and try again.' };

const STATUSES = ['ok', 'info', 'warning', 'problem'];
// The mark's glyph (the tick is drawn) and the word a screen reader says in its place.
const MARKS = {
  ok: { glyph: '', word: 'OK' },
  info: { glyph: 'i', word: 'Info' },
  warning: { glyph: '!', word: 'Warning' },
  problem: { glyph: '!', word: 'Problem' },
};

// `support_health`'s answer as the section shows it; a status it does not know reads as info.
function healthView(health) {
  const h = obj(health);
  const checks = list(h.checks, 20).map((c) => {
    const o = obj(c);
    const status = STATUSES.includes(o.status) ? o.status : 'info';
    return { status, ...MARKS[status], title: bound(o.title) || 'Check', detail: bound(o.detail), action: bound(o.action) };
  });
  return { attention: h.overall !== 'good', title: bound(h.title) || 'Health check complete', summary: bound(h.summary), checks };
}

// "Try syncing now": a paused device is only told how to resume; otherwise the mesh is asked to
// sync when the engine runs, and the engine to start when it does not.
function syncNowPlan(status) {
  const s = obj(status);
  if (s.paused === true) return { run: false, line: 'Syncing is paused. Choose Resume syncing at the top of Settings first.' };
  return { run: true, engineRunning: s.running === true };
}

const ACTION_TEXT = {
  syncing: 'Trying to sync...',
  synced: 'Sync check finished.',
  syncFailed: 'Sync could not start. See the highlighted check below.',
  updating: 'Checking for updates...',
  updated: 'Update check finished.',
  updateFailed: 'The update check failed. Check your internet connection and try again.',
  emailing: 'Opening your email app...',
  emailed: 'Your email app should now contain the anonymous report. Add a description before sending.',
  emailFailed: `Could not open your email app. Save the report and email it to ${SUPPORT_ADDRESS}.`,
  saving: 'Choose where to save the report...',
  saved: `Anonymous report saved. Attach it to an email to ${SUPPORT_ADDRESS}.`,
  saveCancelled: 'Save cancelled.',
  saveFailed: 'The report could not be saved.',
  copied: 'Diagnostics copied, with personal details removed.',
  copyFailed: 'Could not copy the diagnostics.',
  logFolderFailed: 'Could not open the log folder.',
  verboseFailed: 'Could not change verbose logging.',
};

// ---- Technical diagnostics ------------------------------------------------------------

// The rows in the order they are shown, under their headings; a row's value is filled by id.
const DIAGNOSTICS_LAYOUT = [
  { heading: 'Failures', rows: [['diag-errors', 'Recent errors'], ['diag-last-run', 'Last run'], ['diag-log', 'Log file']] },
  { heading: 'App', rows: [['diag-version', 'Version']] },
  { heading: 'Clipboard', rows: [['diag-clip-from', 'Reading from'], ['diag-clip-detail', 'Detail'], ['diag-clip-marker', 'Password marker']] },
  {
    heading: 'Storage',
    rows: [['diag-keychain', 'Keychain'], ['diag-identity', 'Device identity created'], ['diag-key-protection', 'Key protection'], ['diag-hardware', 'Hardware']],
  },
  {
    heading: 'Device list (vault)',
    rows: [
      ['diag-vault-version', 'Vault version'],
      ['diag-key-generation', 'Key generation'],
      ['diag-devices-listed', 'Devices listed'],
      ['diag-this-listed', 'This device listed'],
      ['diag-repairable', 'List can be repaired'],
      ['diag-backup', 'Device list backup'],
      ['diag-last-repair', 'Last repair check'],
      ['diag-checked', 'Checked'],
      ['diag-next-check', 'Next check allowed'],
    ],
  },
  { heading: 'Account', rows: [['diag-linked', 'Linked'], ['diag-email', 'Email'], ['diag-key-matches', 'Device key matches server']] },
  { heading: 'File Transfer', rows: [['diag-device-id', 'Device ID'], ['diag-key-prefix', 'Public key (prefix)'], ['diag-own-devices', 'Own devices (server)']] },
  {
    heading: 'Direct LAN',
    rows: [['diag-lan', 'LAN setting'], ['diag-advertising', 'Advertising'], ['diag-browsing', 'Browsing'], ['diag-peers-online', 'Peers online'], ['diag-last-peer', 'Last LAN peer']],
  },
  {
    heading: 'Transport',
    hint: 'Which path local traffic is taking. Tolvarine picks this itself and falls back silently, so this row is the only place the answer is visible.',
    rows: [['diag-transport', 'In use'], ['diag-p2p', 'Apple peer-to-peer Wi-Fi'], ['diag-p2p-counts', 'Links / failures'], ['diag-p2p-failure', 'Last P2P failure'], ['diag-forced', 'Forced transport']],
  },
  { heading: 'Sync storage', rows: [['diag-sync-root', 'Folder / backend'], ['diag-sync-backend', 'Backend type'], ['diag-last-sync', 'Last sync'], ['diag-last-error', 'Last error']] },
];

const DIAGNOSTICS_TEXT = {
  hint: 'Local technical details. This view can show your account email, storage location, device identifiers, and device names. It never shows clip contents, passwords, tokens, or full keys. Do not send this screen as a support report; use the anonymous report in Help and troubleshooting instead.',
  verboseHint: 'Verbose logging adds extra detail about the mesh, vault and sync while you are chasing a problem. It is never saved and always off again after a restart, and it never records clip contents, passwords or keys.',
  reportHint: `Send bug report uploads an anonymous copy of the log and these values to ${REPORT_SERVICE}, with personal details replaced. Reports are kept for 30 days.`,
  sendLogHint: 'Newest first. No file names, contents, or peer emails are included.',
  noSendLog: 'No file-send activity yet.',
  peersHint:
    'Every peer this device is currently tracking. Two rows sharing one address, or a row whose identity is "no", is a stale entry -- that is the shape the ghost-peer bug takes, and it is only visible if the addresses are printed.',
  noPeers: 'No peers seen yet.',
  countersTitle: 'Reliability counters (since launch)',
  countersHint:
    'What has actually happened since this app started: clips pushed and acknowledged, dials and failures, transfers started, finished, failed and resumed, and the route they took. Numbers only -- no device, file or address appears here, and the same list travels inside a bug report.',
};

const row = (text, tone, lines) => ({ text, tone: tone || '', lines: lines || [] });
const goodBad = (ok) => (ok ? 'good' : 'bad');

// "Own devices (server)": `own` is the answer of `filesend_own_devices` as { devices } or
// { error }, or null while it is still on its way.
function ownDevicesRow(linked, own) {
  if (!linked) return row('not linked');
  if (!own) return row('checking...');
  if ('error' in own) return row(`unavailable.${core.errDetail(own.error)}`);
  const devices = list(own.devices, 100).map(obj);
  return row(
    String(devices.length),
    '',
    devices.map((d) => `${short(d.deviceId)} this: ${yesNo(d.isThisDevice)}, online: ${yesNo(d.online)}`),
  );
}

// The whole view from one `diagnostics` snapshot: a value and a colour per row id, the
// identity warning, the two tables and the log box. Every text is bounded outside text.
function diagnosticsView(info, own, nowMs, locale) {
  const d = obj(info);
  const r = {};
  const errors = list(d.recentErrors, 1000).map(obj);
  const last = errors[errors.length - 1];
  r['diag-errors'] = errors.length === 0 ? row('none') : row(`${errors.length}, last: ${bound(last.context)}: ${boundLong(last.message)}`, 'bad');
  const crash = boundLong(d.crashLastRun);
  r['diag-last-run'] = crash ? row(`crashed: ${crash}`, 'bad') : row('ended normally');
  r['diag-log'] = row(boundLong(d.logPath) || 'unavailable');
  r['diag-version'] = row(core.boundPeerText(d.appVersion, 40) || '-');

  const capture = d.clipboardCaptureAvailable === true;
  const backend = bound(d.clipboardBackend);
  r['diag-clip-from'] = capture ? row(backend || '-') : row(`${backend || 'none'} - automatic capture unavailable`, 'bad');
  r['diag-clip-detail'] = row(bound(d.clipboardBackendDetail) || '-', capture ? '' : 'bad');
  r['diag-clip-marker'] = row(bound(d.sensitiveDetection) || '-');

  const keychainDetail = bound(d.keychainDetail);
  const withDetail = (head) => (keychainDetail ? `${head} - ${keychainDetail}` : head);
  r['diag-keychain'] = d.keychainOk === true ? row(withDetail('OK'), 'good') : row(withDetail('FAILED'), 'bad');
  const created = Number.isFinite(d.deviceIdentityCreatedAt) && d.deviceIdentityCreatedAt > 0 ? d.deviceIdentityCreatedAt : 0;
  const regenerated = d.deviceIdentityRegenerated === true;
  r['diag-identity'] = row(created ? core.dateText(created, locale) : 'before this was recorded', regenerated ? 'bad' : '');
  const identityWarning = regenerated
    ? `This device's identity was recreated on ${created ? core.dateText(created, locale) : 'an unknown date'}; if it stopped syncing then, add it again from another device.`
    : '';
  // Bound to hardware is worth a green; software only is how this platform works, never a red.
  const hardware = d.keyProtectionHardware === true ? 'good' : '';
  r['diag-key-protection'] = row(bound(d.keyProtection) || '-', hardware, list(d.keyProtectionRows, 20).map(bound));
  r['diag-hardware'] = row(bound(d.keyProtectionDetail) || '-', hardware);

  const checked = Number.isFinite(d.lastHealAt) && d.lastHealAt > 0;
  const gated = (text, tone) => (checked ? row(text, tone) : row('not checked yet'));
  r['diag-vault-version'] = gated(count(d.vaultVersion));
  r['diag-key-generation'] = gated(count(d.keyEpoch));
  r['diag-devices-listed'] = gated(count(d.trustedDeviceCount));
  r['diag-this-listed'] = gated(yesNo(d.thisDeviceListed), goodBad(d.thisDeviceListed === true));
  r['diag-repairable'] = gated(d.proofPresent === true ? 'yes' : 'no - another device must start Tolvarine once', goodBad(d.proofPresent === true));
  const n = Number.isFinite(d.vaultBackupDevices) && d.vaultBackupDevices >= 0 ? Math.floor(d.vaultBackupDevices) : 0;
  r['diag-backup'] = d.vaultBackupPresent === true ? row(`present (${n} ${n === 1 ? 'device' : 'devices'})`, 'good') : row('none yet', 'bad');
  r['diag-last-repair'] = row(bound(d.lastHealResult) || 'never');
  r['diag-checked'] = row(checked ? core.agoText(d.lastHealAt, nowMs, locale) : 'never');
  r['diag-next-check'] = row(Number.isFinite(d.nextHealAllowedInS) && d.nextHealAllowedInS > 0 ? `in ${Math.floor(d.nextHealAllowedInS)}s` : 'now');

  const linked = d.accountLinked === true;
  r['diag-linked'] = row(yesNo(linked), goodBad(linked));
  r['diag-email'] = row(core.boundPeerEmail(d.accountEmail) || core.boundPeerEmail(d.accountPendingEmail) || '-');
  r['diag-key-matches'] = row(bound(d.keyDrift) || '-');

  r['diag-device-id'] = row(core.boundPeerText(d.deviceId, 80) || '-');
  r['diag-key-prefix'] = row(core.boundPeerText(d.filesendKeyPrefix, 40) || '-');
  r['diag-own-devices'] = ownDevicesRow(linked, own);

  r['diag-lan'] = row(d.lanEnabled === true ? 'on' : 'off', goodBad(d.lanEnabled === true));
  const advertising = bound(d.lanAdvertising) || 'no';
  r['diag-advertising'] = row(advertising, advertising === 'no' ? 'bad' : '');
  r['diag-browsing'] = row(yesNo(d.lanBrowsing), goodBad(d.lanBrowsing === true));
  r['diag-peers-online'] = row(count(d.peersConnected));
  r['diag-last-peer'] = row(core.boundPeerText(d.lastLanPeer) || 'none');

  r['diag-transport'] = row(bound(d.transport) || '-');
  r['diag-p2p'] = d.p2pSupported === true ? row(bound(d.p2pState) || '-') : row('not available on this platform', 'bad');
  r['diag-p2p-counts'] = row(`${count(d.p2pLinks)} / ${count(d.p2pFailures)}`);
  const p2pFailure = bound(d.p2pLastFailure);
  r['diag-p2p-failure'] = row(p2pFailure || 'none', p2pFailure ? 'bad' : '');
  r['diag-forced'] = row(bound(d.forcedTransport) || 'auto');

  r['diag-sync-root'] = row(boundLong(d.syncRoot) || '-');
  r['diag-sync-backend'] = row(bound(d.syncBackend) || '-');
  const synced = Number.isFinite(d.lastSyncMs) && d.lastSyncMs > 0;
  r['diag-last-sync'] = row(synced ? core.agoText(d.lastSyncMs, nowMs, locale) : 'never', typeof d.syncOk === 'boolean' ? goodBad(d.syncOk) : '');
  const lastError = boundLong(d.lastError);
  r['diag-last-error'] = row(lastError || 'none', lastError ? 'bad' : '');

  const peers = list(d.peers, 200).map((p) => {
    const o = obj(p);
    return {
      device: short(o.deviceId),
      name: core.boundPeerText(o.name) || '-',
      online: yesNo(o.online),
      trusted: yesNo(o.trusted),
      identity: bound(o.identityConfirmed) || '-',
      addresses: list(o.addresses, 16).map((a) => core.boundPeerText(a, 80)).filter(Boolean).join(' '),
    };
  });
  const counters = list(d.reliability, 200).map((c) => {
    const o = obj(c);
    return { name: core.boundPeerText(o.name, 80), value: count(o.value) };
  });
  const sendLog = list(d.sendLog, 50).map(bound).filter(Boolean).join('\n') || DIAGNOSTICS_TEXT.noSendLog;

  return { rows: r, identityWarning, peers, counters, sendLog, verbose: d.verboseLogging === true, autoSendReports: d.autoSendReports === true };
}

// A failed `diagnostics` call: the version row says so, and nothing else changes.
const diagnosticsFailedRow = (err) => row(`diagnostics unavailable.${core.errDetail(err)}`, 'bad');

// ---- Bug-report dialog ----------------------------------------------------------------

const REPORT_KINDS = ['manual', 'crash', 'auto'];
const reportKind = (kind) => (REPORT_KINDS.includes(kind) ? kind : 'manual');
const NOTE_MAX = 1000;
const PREVIEW_QUIET_MS = 300;
const PREVIEW_MAX = 2000000;

const REPORT_TEXT = {
  title: 'Send a bug report',
  intro: `This is exactly what will be sent to ${REPORT_SERVICE}. Personal details are replaced, and reports are kept for 30 days.`,
  noteLabel: 'What happened? (optional)',
  building: 'Building the report...',
  buildFailed: 'Could not build the report.',
  sending: 'Sending...',
  sent: 'Sent. Thank you.',
};

const noteText = (note) => Array.from(asText(note)).slice(0, NOTE_MAX).join('');

function reportSizeLine(bytes) {
  const b = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  return `About ${Math.max(1, Math.round(b / 1024))} KB will be sent.`;
}

// The preview is what goes out, so it is shown whole; only characters that would hide or
// reorder text on screen are written as the JSON escapes they stand for.
const HIDDEN_RE = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069\u061c]/g;
function previewText(text) {
  const t = asText(text).replace(HIDDEN_RE, (ch) => `\\u${ch.charCodeAt(0).toString(16).padStart(4, '0')}`);
  return t.length > PREVIEW_MAX ? `${t.slice(0, PREVIEW_MAX)}\n...` : t;
}

// "lastReport" in local storage: { id, ts }, or null for anything else.
function readLastReport(raw) {
  let v;
  try {
    v = JSON.parse(asText(raw));
  } catch (_) {
    return null;
  }
  const o = obj(v);
  const id = core.boundPeerText(o.id, 80);
  return id && Number.isFinite(o.ts) && o.ts > 0 ? { id, ts: o.ts } : null;
}

const pad = (n) => String(n).padStart(2, '0');
// Local time, always the same shape so that it can be read out to support.
function lastReportLine(rec) {
  if (!rec) return '';
  const d = new Date(rec.ts);
  if (Number.isNaN(d.getTime())) return '';
  const when = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return `Last report sent: ${rec.id}, ${when}`;
}

export {
  SUPPORT_ADDRESS,
  REPORT_SERVICE,
  CHECKING,
  HEALTH_FAILED,
  healthView,
  syncNowPlan,
  ACTION_TEXT,
  DIAGNOSTICS_LAYOUT,
  DIAGNOSTICS_TEXT,
  diagnosticsView,
  diagnosticsFailedRow,
  reportKind,
  NOTE_MAX,
  PREVIEW_QUIET_MS,
  REPORT_TEXT,
  noteText,
  reportSizeLine,
  previewText,
  readLastReport,
  lastReportLine,
};
