// The Settings, Devices and About screens' rules that need no DOM: the shortcut from a key press
// and how a shortcut reads, the device-name check, the overview card's texts, the sentences of
// device removal, pairing and reset. Imported by the pages and by the node
// tests; nothing here touches the DOM.
import * as core from './frame_core.js';


const asText = (v) => (v === null || v === undefined ? '' : String(v));

// ---- Commands of parts not in this build ----------------------------------------------

const NOT_AVAILABLE_RE = /is not available in this version yet\.$/;
// The router's answer for a command that is not built: a state to show, not a fault to retry.
function isNotAvailable(err) {
  return NOT_AVAILABLE_RE.test(core.normalizeError(err).message);
}

// ---- The shortcut ---------------------------------------------------------------------

const DEFAULT_ACCEL = 'CmdOrCtrl+Shift+V';

// The main key comes from the physical key, so a layout or Shift never changes what is stored.
function mainKeyFromCode(code) {
  const c = asText(code);
  let m = /^Key([A-Z])$/.exec(c);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(c);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(c);
  if (m) return c;
  if (c === 'Space') return 'Space';
  const arrows = { ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right' };
  return arrows[c] || '';
}

// The accelerator of a key press, or '' when the press cannot be a shortcut (no modifier, a
// modifier alone, or a key outside the supported set). `press` has the KeyboardEvent fields.
function accelFromKey(press, os) {
  const p = press || {};
  const mods =
    os === 'macos'
      ? [
          [p.metaKey, 'Cmd'],
          [p.ctrlKey, 'Ctrl'],
          [p.altKey, 'Alt'],
          [p.shiftKey, 'Shift'],
        ]
      : [
          [p.ctrlKey, 'Ctrl'],
          [p.metaKey, 'Super'],
          [p.altKey, 'Alt'],
          [p.shiftKey, 'Shift'],
        ];
  const held = mods.filter(([down]) => down === true).map(([, name]) => name);
  const main = mainKeyFromCode(p.code);
  if (held.length === 0 || main === '') return '';
  return [...held, main].join('+');
}

function accelDisplay(accel, os) {
  const mac = os === 'macos';
  const names = {
    CmdOrCtrl: mac ? 'Cmd' : 'Ctrl',
    CommandOrControl: mac ? 'Cmd' : 'Ctrl',
    Cmd: 'Cmd',
    Command: 'Cmd',
    Ctrl: 'Ctrl',
    Control: 'Ctrl',
    Super: mac ? 'Cmd' : 'Super',
    Meta: mac ? 'Cmd' : 'Super',
    Alt: mac ? 'Option' : 'Alt',
    Option: mac ? 'Option' : 'Alt',
    Shift: 'Shift',
  };
  return core
    .boundPeerText(accel, 80)
    .split('+')
    .filter((part) => part !== '')
    .map((part) => (Object.prototype.hasOwnProperty.call(names, part) ? names[part] : part))
    .join(' + ');
}

// ---- Device name ----------------------------------------------------------------------

// Length counts what is kept (the name is trimmed before saving); a control character anywhere
// in what was typed is refused, even one the trim would drop.
function deviceNameProblem(raw) {
  const text = asText(raw);
  const kept = core.deviceNameProblem(text.trim());
  if (kept) return kept;
  return /[\u0000-\u001f\u007f]/.test(text) ? 'Device names cannot contain control characters.' : '';
}

// ---- Overview card --------------------------------------------------------------------

function methodName(mode) {
  if (mode === 'lan_only') return 'Local network';
  if (mode === 'webdav') return 'WebDAV server';
  return 'Shared cloud or NAS folder';
}

function otherDevicesText(count) {
  if (!Number.isInteger(count)) return 'Checking your devices...';
  const others = Math.max(0, count - 1);
  if (others === 0) return 'No other devices added yet.';
  return others === 1 ? '1 other device has access.' : `${others} other devices have access.`;
}

function overview(status, deviceCount) {
  const s = status && typeof status === 'object' ? status : null;
  if (!s) {
    return {
      healthy: true,
      title: 'Tolvarine',
      method: 'Checking your sync method...',
      devices: otherDevicesText(deviceCount),
      pauseLabel: 'Pause syncing',
    };
  }
  const paused = s.paused === true;
  const healthy = s.running === true && !paused && !s.last_error;
  let title = 'Tolvarine needs attention';
  if (paused) title = 'Syncing is paused';
  else if (healthy) title = 'Tolvarine is working';
  return {
    healthy,
    title,
    method: `Sync method: ${methodName(s.sync_mode)}`,
    devices: otherDevicesText(deviceCount),
    pauseLabel: paused ? 'Resume syncing' : 'Pause syncing',
  };
}

// ---- Updates --------------------------------------------------------------------------

const FREQUENCIES = ['5min', 'hourly', 'daily', 'weekly', 'monthly'];

// autoOn: whether automatic checks run; select: the schedule to show ('' when none applies).
function updateSchedule(frequency) {
  const f = asText(frequency);
  if (f === 'manual' || f === '') return { autoOn: false, select: '' };
  const shown = f === 'startup' ? 'hourly' : f;
  return { autoOn: true, select: FREQUENCIES.includes(shown) ? shown : '' };
}

// ---- Devices --------------------------------------------------------------------------

function removeConfirm(name) {
  const n = core.boundPeerText(name) || 'this device';
  return {
    title: 'Remove this device?',
    body: [
      `Remove "${n}"?`,
      '',
      'It will stop receiving new clips and lose access to clips that are still in your shared Tolvarine storage.',
      '',
      'Anything already saved on that device cannot be erased remotely.',
      '',
      'Your other devices keep working. For security, you will need to set your recovery password again.',
    ].join('\n'),
    confirmLabel: 'Remove device',
    danger: true,
  };
}

const count = (v) => (Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);

// The removed device is no longer listed, so the retry of a partial re-seal is its own button.
const RESEAL_LABEL = 'Secure remaining clips';

// Whether a removal or re-seal left stored clips under the old key.
function resealPending(outcome) {
  return count(outcome && outcome.clipsNotResealed) > 0;
}

// The line under "Secure remaining clips" after it ran.
function resealOutcomeText(outcome) {
  const o = outcome && typeof outcome === 'object' ? outcome : {};
  const resealed = count(o.clipsResealed);
  const missed = count(o.clipsNotResealed);
  if (missed > 0) return `${resealed} stored clips were secured again, but ${missed} could not be reached. Reconnect the shared folder, then try again.`;
  if (resealed > 0) return `${resealed} stored clips were secured again. All stored clips are secured now.`;
  return 'All stored clips are secured now.';
}

// The "Device removed" dialog's text, or '' when the vault was not re-keyed (nothing to say).
function removeOutcomeText(outcome) {
  const o = outcome && typeof outcome === 'object' ? outcome : {};
  if (o.rekeyed !== true) return '';
  const parts = ['Device removed. Your other devices will update automatically.'];
  const resealed = count(o.clipsResealed);
  const missed = count(o.clipsNotResealed);
  if (missed > 0) {
    parts.push(
      `${resealed} stored clips were secured again, but ${missed} could not be reached. Reconnect the shared folder, then choose "${RESEAL_LABEL}" under Devices to retry.`,
    );
  } else if (resealed > 0) {
    parts.push(`${resealed} stored clips were secured again.`);
  }
  if (o.recoveryCleared === true) parts.push('Set your recovery password again under Security and recovery. The old one no longer works.');
  return parts.join('\n\n');
}

// Relative time of an age in seconds (how long ago, not a point in time).
function agoSecs(secs, nowMs) {
  const now = Number.isFinite(nowMs) ? nowMs : Date.now();
  if (!Number.isFinite(secs) || secs < 0) return 'just now';
  return core.agoText(now - secs * 1000, now);
}

function approvalStatus(peer, nowMs) {
  const p = peer || {};
  if (p.online === true) return 'online';
  return Number.isFinite(p.last_seen_secs) ? `offline - last seen ${agoSecs(p.last_seen_secs, nowMs)}` : 'offline';
}

function approvalConfirm(label, deviceId) {
  const id = core.boundPeerText(deviceId, 80) || 'unknown';
  return {
    title: 'Trust this device?',
    body: [
      `Trust "${label}" with your clipboard?`,
      '',
      `Device ID: ${id}`,
      '',
      'Check that this ID is the one shown on that device. Approving lets it read every clip you copy and send clips to this computer.',
      '',
      'Anyone on this network can advertise any name.',
    ].join('\n'),
    confirmLabel: 'Trust this device',
  };
}

function activityLine(row) {
  const r = row || {};
  const name = core.boundPeerText(r.name) || 'Another device';
  const n = count(r.catchingUp);
  let state = 'up to date';
  if (n === 1) state = '1 clip catching up';
  else if (n > 1) state = `${n} clips catching up`;
  return `${name} - ${state}`;
}

// Letters and digits only, in runs of four: easy to compare by eye with the other screen.
function groupFingerprint(fp) {
  const clean = asText(fp).replace(/[^0-9A-Za-z]/g, '').slice(0, 64);
  return (clean.match(/.{1,4}/g) || []).join(' ');
}

function nearbyNote(row) {
  const r = row || {};
  if (r.source === 'asked') return 'asked to join';
  const via = core.boundPeerText(r.via);
  if (r.source === 'via' && via) return `found via ${via}`;
  return '';
}

function nearbySignature(rows) {
  const list = Array.isArray(rows) ? rows : [];
  return JSON.stringify(
    list.map((r) => {
      const o = r || {};
      return [o.name, o.hosts, o.port, o.pv, o.source, o.requestId, o.via];
    }),
  );
}

function expiryText(st) {
  if (!st || typeof st !== 'object') return '';
  const secs = Math.max(0, Math.floor(Number(st.secondsLeft) || 0));
  const tries = Math.max(0, Math.floor(Number(st.attemptsLeft) || 0));
  const m = Math.floor(secs / 60);
  const time = m > 0 ? `${m}m ${secs % 60}s` : `${secs}s`;
  return `Expires in ${time} -- ${tries === 1 ? '1 try left' : `${tries} tries left`}.`;
}

// What a failed delivery means: the code is gone (dead), a wrong code was typed and the same
// code waits for another try (retry), or anything else (stop).
// The core's refusals are written as clauses ("that code is not right -- ..."): each is shown
// as a sentence of its own before what follows.
function asSentence(text) {
  const t = asText(text).trim();
  if (t === '') return '';
  const first = t.charAt(0).toUpperCase() + t.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}

function deliveryFailure(message) {
  const m = asText(message);
  if (m.startsWith('pairing_dead:')) return { kind: 'dead', text: `${asSentence(m.slice(13))} Pick that device again to get a fresh code.` };
  if (m.startsWith('pairing_retry:')) return { kind: 'retry', text: `${asSentence(m.slice(14))} Still waiting -- they can try again.` };
  return { kind: 'stop', text: m };
}

// The add-device overlay as this build offers it. Without network pairing the codes of a
// device that chose the same shared folder or WebDAV server are the way, and come first.
function addDeviceTexts(lanPairing) {
  if (lanPairing) {
    return {
      nearby: true,
      hint: 'On the new device, choose "Connect this computer" and leave that screen open. Select it below. This computer will show a temporary code to type there. Both devices must be on the same local network.',
      codesSummary: 'Advanced: connect with manual codes',
    };
  }
  return {
    nearby: false,
    hint: 'On the new device, choose "Connect this computer" and the same shared folder or WebDAV server this computer uses. It then shows its device code and a confirmation code: enter both below. Adding a device over the local network is coming in a later version of Tolvarine.',
    codesSummary: "The new device's codes",
  };
}

// The add-device overlay when this computer cannot browse the network (no mDNS daemon, say):
// nothing nearby will be listed, but the new device can still dial this one.
const NO_NEARBY_SEARCH =
  "Tolvarine cannot look for nearby devices on this computer. On the new device, type this computer's address instead.";
const noNearbySearch = (err) => core.normalizeError(err).context === 'lan_pair_browse';

// A device this computer syncs with over the local network that another one added: its key
// entry is kept there, so it is removed there.
const networkOnlyNote = 'Syncs over the local network; remove it on the device that added it';

// Where the new device can dial this computer when it does not find it by itself: each
// address it listens on with its port, or nothing while it listens on none.
function ownAddressLine(addr) {
  const a = addr && typeof addr === 'object' ? addr : {};
  const port = Number.isInteger(a.port) && a.port > 0 && a.port <= 65535 ? a.port : null;
  const hosts = Array.isArray(a.hosts) ? a.hosts.filter((h) => typeof h === 'string' && h !== '') : [];
  if (port === null || hosts.length === 0) return '';
  const shown = [...new Set(hosts.slice(0, 6).map((h) => core.boundPeerText(h, 60)))]
    .filter((h) => h !== '')
    .map((h) => (h.includes(':') ? `[${h}]:${port}` : `${h}:${port}`));
  if (shown.length === 0) return '';
  const what = shown.length === 1 ? "This computer's address is" : "This computer's addresses are";
  return `${what} ${shown.join(', ')}. If the new device does not list this computer, type ${shown.length === 1 ? 'it' : 'one of them'} there.`;
}

// ---- Reset ----------------------------------------------------------------------------

function resetNotes(managedLan, connectedToOthers) {
  return {
    storage: managedLan
      ? 'Tolvarine settings, keys, databases, and clips in its private LAN folder are erased.'
      : 'Tolvarine settings, keys, databases, and caches on this computer are erased. Your selected cloud, NAS, WebDAV, or custom folder is not deleted.',
    mesh: connectedToOthers ? 'This computer is also disconnected from your other Tolvarine devices. Their clips are not deleted.' : '',
  };
}

function resetReportText(report) {
  const r = report && typeof report === 'object' ? report : {};
  const parts = ['Tolvarine has been reset on this computer.'];
  const root = core.boundPeerText(r.sync_root, 400);
  const mesh = r.was_connected_to_mesh === true;
  if (r.managed_local_clips_deleted === true) {
    parts.push("Clips in Tolvarine's private LAN folder on this computer were erased.");
  } else if (root) {
    parts.push(`Your clips are still in:\n${root}`);
    parts.push(
      mesh
        ? 'Your other devices are still using that folder, so do not delete it.'
        : 'Tolvarine did not delete that folder. If you no longer need it, you can delete it yourself.',
    );
  }
  if (mesh) {
    parts.push(
      r.left_vault === true
        ? 'This computer was disconnected from your other Tolvarine devices.'
        : "This device could not be removed from your other devices' list automatically. Remove it from one of them when convenient.",
    );
  }
  if (r.local_wipe_complete === false) {
    parts.push('Some local Tolvarine files could not be erased. Close the app, open it again, and retry the reset before setting this device up.');
  }
  return parts.join('\n\n');
}

export {
  isNotAvailable,
  DEFAULT_ACCEL,
  mainKeyFromCode,
  accelFromKey,
  accelDisplay,
  deviceNameProblem,
  methodName,
  otherDevicesText,
  overview,
  FREQUENCIES,
  updateSchedule,
  removeConfirm,
  removeOutcomeText,
  RESEAL_LABEL,
  resealPending,
  resealOutcomeText,
  agoSecs,
  approvalStatus,
  approvalConfirm,
  activityLine,
  groupFingerprint,
  nearbyNote,
  nearbySignature,
  expiryText,
  deliveryFailure,
  addDeviceTexts,
  ownAddressLine,
  networkOnlyNote,
  noNearbySearch,
  NO_NEARBY_SEARCH,
  resetNotes,
  resetReportText,
};
