// The setup pane's rules that need no DOM: which screen a device without a working setup starts
// on, the sentences each screen derives from the status, the create guard's verdict, the network
// sweep's hint, and the pairing screen's code field, address lines, discovery line and failure
// reading. Imported by the pages and by the node tests; nothing here touches the DOM.
import * as C from './frame_core.js';


const text = (v) => (typeof v === 'string' ? v : '');

// The router's answer for a command this build does not have yet. Such a command stays
// unavailable for the life of the process, so whatever polls it stops.
const NOT_AVAILABLE_RE = /is not available in this version yet\.$/;
const isNotAvailable = (err) => NOT_AVAILABLE_RE.test(C.normalizeError(err).message);

// ---- Routing from the status ----------------------------------------------------------

const vaultExists = (s) => Boolean(s && text(s.sync_root) !== '' && s.vault_exists === true);

// Decided once per window: a device that names a medium with a setup on it, or whose storage
// needs attention, is offered to re-open it rather than to start over.
function initialMode(s) {
  return vaultExists(s) || text(s && s.storage_attention) !== '' ? 'reopen' : 'choice';
}

function reopenTexts(s) {
  const st = s || {};
  const attention = C.boundServerText(st.storage_attention);
  const folder = C.boundPeerText(st.sync_root, 240) || 'this folder';
  return {
    attention,
    repairLabel: attention ? 'Try this folder again' : 'Re-pair this device',
    sentence:
      `This device's key for ${folder} is missing (a fresh install, or the OS keychain entry was cleared). ` +
      'Re-pair this device from one you already trust, or recover with a recovery password if you set one.',
  };
}

// The "Continue repairing this computer" box, or null when this device was never configured.
function resumeOffer(s) {
  const st = s || {};
  if (text(st.sync_root) === '') return null;
  const attention = text(st.storage_attention) !== '';
  if (!(st.vault_exists === true || st.key_stored === true || attention || st.needs_migration === true)) return null;
  return {
    sentence: attention
      ? 'Tolvarine is already configured here, but its shared folder is not ready.'
      : 'This computer already has a Tolvarine setup that needs attention.',
  };
}

function folderTexts(flow, syncRoot) {
  const root = C.boundPeerText(syncRoot, 240);
  if (flow === 'join-v3') {
    return {
      line: root || 'not set',
      hint: 'Choose the SAME folder your other devices already use.',
      next: root
        ? 'Next, this device shows its own code for an already-set-up device to scan.'
        : 'Choose the shared folder above first.',
    };
  }
  return {
    line: root || 'not set',
    hint: 'Choose a dedicated folder shared by your cloud app or NAS.',
    next: root ? `Tolvarine will use: ${root}` : 'Choose a folder above first.',
  };
}

// The shared-folder panel's words for a first device and for one that joins.
function sharedPanelTexts(flow) {
  return flow === 'join-v3'
    ? { heading: 'Choose the shared folder', sentence: 'Choose the same cloud or NAS folder used by your other devices.', main: 'Continue' }
    : { heading: 'Choose cloud storage', sentence: 'Choose or create one dedicated folder for Tolvarine.', main: 'Create' };
}

// ---- What this build offers -----------------------------------------------------------

// The first device's method choice, and the words that steer towards one. Without network
// pairing in this build no second computer could join a setup made on the local network, so
// that choice stays in view but cannot be taken, and the cloud folder is the recommended one.
function methodChoice(lanPairing) {
  if (lanPairing) {
    return {
      lanEnabled: true,
      lanTag: 'Recommended',
      lanDesc:
        'Best for most people. Devices sync directly on the same Wi-Fi or wired network. No cloud folder needed. Tolvarine chooses the private local folder for you.',
      cloudTag: '',
      cloudFirst: false,
      lanStorage: true,
      webdavHint: 'For self-hosted servers. Most people should use the local-network option or a shared folder above.',
    };
  }
  return {
    lanEnabled: false,
    lanTag: 'Coming in a later version',
    lanDesc:
      'Devices will sync directly on the same Wi-Fi or wired network. This version of Tolvarine cannot add devices to a local-network setup yet: choose Cloud storage now, then switch to the local network in Settings once your devices are connected.',
    cloudTag: 'Recommended',
    cloudFirst: true,
    lanStorage: false,
    webdavHint: 'For self-hosted servers. Most people should use a shared folder above.',
  };
}

// The pairing screen without network pairing: the codes, which work through the shared
// folder or the WebDAV server, come first.
const PAIRING_WITHOUT_NETWORK = {
  later: 'Pairing over the local network is coming in a later version of Tolvarine. Until then, add this computer with its codes: on a device that already uses Tolvarine, choose "Add a device" and enter them there.',
  codesSummary: "This computer's codes",
};
const PAIRING_WITH_NETWORK = { later: '', codesSummary: 'Advanced: QR or manual codes' };
const pairingTexts = (lanPairing) => (lanPairing ? PAIRING_WITH_NETWORK : PAIRING_WITHOUT_NETWORK);

// ---- The create guard -----------------------------------------------------------------

// found: { vaultHere, probe (null or the probe's record), incompatible }. A setup that can be
// joined outranks an unreadable one; nothing found lets creating go ahead.
function guardVerdict(found) {
  const f = found || {};
  const probe = f.probe && typeof f.probe === 'object' ? f.probe : null;
  if (f.vaultHere === true || probe) {
    const name = probe ? C.boundPeerText(probe.deviceName) || C.boundPeerText(probe.displayHint) : '';
    return {
      screen: 'create-guard',
      text: name
        ? `Tolvarine is already set up here (${name}). Add this device instead?`
        : 'Tolvarine is already set up here. Add this device instead?',
    };
  }
  if (f.incompatible === true) {
    return {
      screen: 'create-guard-replace',
      text: 'An older Tolvarine setup is in this folder and can no longer be read. Replace it with a new one?',
    };
  }
  return { screen: null, text: '' };
}

const doneSentence = (joined) =>
  joined
    ? 'Tolvarine is connected. New clips will now appear on this device.'
    : 'Tolvarine is ready on this device. Add another device whenever you are ready.';

// ---- The network sweep ----------------------------------------------------------------

// Only the two latches reach the screen: nothing the network said (no name, no count).
function sweepHint(latches) {
  const l = latches || {};
  if (l.mesh) return 'mesh';
  if (l.waiting) return 'waiting';
  return 'none';
}

// ---- The pairing screen ---------------------------------------------------------------

const significant = (s) => text(s).replace(/[^0-9A-Za-z]/g, '').toUpperCase();

// The code field as it is typed: letters and digits upper-cased, a dash after the fourth when
// more follow; nothing is cut. The caret stays after the same significant character.
function formatCodeInput(value, caret) {
  const v = text(value);
  const at = Number.isInteger(caret) ? Math.max(0, Math.min(caret, v.length)) : v.length;
  const sig = significant(v);
  const before = significant(v.slice(0, at)).length;
  const out = sig.length > 4 ? `${sig.slice(0, 4)}-${sig.slice(4)}` : sig;
  return { value: out, caret: before > 4 ? before + 1 : before };
}

// The fingerprint as people compare it aloud: letters and digits in groups of four.
function groupFingerprint(fp) {
  const clean = text(fp).replace(/[^0-9A-Za-z]/g, '');
  return (clean.match(/.{1,4}/g) || []).join(' ');
}

function addressText(addr) {
  const a = addr && typeof addr === 'object' ? addr : {};
  const hosts = Array.isArray(a.hosts) ? a.hosts.filter((h) => typeof h === 'string' && h !== '') : [];
  const port = Number.isInteger(a.port) && a.port > 0 ? a.port : null;
  if (!hosts.length || port === null) return '';
  const host = C.boundPeerText(hosts[0], 80);
  return host.includes(':') && !host.startsWith('[') ? `[${host}]:${port}` : `${host}:${port}`;
}

function addressLines(addr) {
  const a = addr && typeof addr === 'object' ? addr : {};
  const address = addressText(a);
  const fp = groupFingerprint(C.boundPeerText(a.fingerprint, 200));
  return {
    address: address ? `This computer's address: ${address}` : '',
    fingerprint: fp ? `This computer's fingerprint: ${fp}` : '',
    noDiscovery:
      a.noDiscovery === true
        ? 'This computer is not receiving discovery packets. Check that your firewall allows Tolvarine, ' +
          `or type this computer's address on the other device: ${address || 'address not available yet'}.`
        : '',
  };
}

// Looking for devices, or why nothing can be found: without a working network discovery on
// this computer (no mDNS daemon, say) the browse and the announcement both fail, every time.
const LOOKING = 'Looking for devices that are already using Tolvarine...';
const NO_DISCOVERY =
  'Tolvarine cannot look for nearby devices on this computer, and they cannot find it either. ' +
  'Type the address that "Add a device" shows on the other computer instead.';
const NO_DISCOVERY_CONTEXTS = ['lan_setup_browse', 'lan_pair_advertise'];
const isNoDiscovery = (err) => NO_DISCOVERY_CONTEXTS.includes(C.normalizeError(err).context);
const lookingLine = (noDiscovery) => (noDiscovery ? NO_DISCOVERY : LOOKING);

// What the found-device list shows; the list is redrawn only when this changes.
function foundRows(list) {
  const rows = Array.isArray(list) ? list : [];
  return rows
    .filter((d) => d && typeof d === 'object')
    .map((d) => ({
      name: C.boundPeerText(d.name),
      id: text(d.id),
      hosts: Array.isArray(d.hosts) ? d.hosts.filter((h) => typeof h === 'string') : [],
      port: Number.isInteger(d.port) ? d.port : null,
    }));
}

function codePrompt(name) {
  const n = C.boundPeerText(name);
  return n ? `Type the code shown on "${n}":` : 'Type the code shown on the other device:';
}
const peerLine = (name) => {
  const n = C.boundPeerText(name);
  return n ? `"${n}" is showing the code.` : '';
};

// A refused confirmation as a record: the rejection itself, or its text (also the message of
// the frame's error record, which keeps no other field) as JSON; anything else is a retryable
// "setup_failed" with whatever it said.
function joinFailure(err) {
  const shapes = [err];
  if (err && typeof err === 'object' && typeof err.message === 'string') shapes.push(err.message);
  for (const shape of shapes) {
    let rec = shape;
    if (typeof shape === 'string') {
      try {
        rec = JSON.parse(shape);
      } catch (_) {
        rec = null;
      }
    }
    if (rec && typeof rec === 'object' && typeof rec.code === 'string' && rec.code !== '') {
      return { code: rec.code, message: C.boundServerText(rec.message), retryable: rec.retryable === true };
    }
  }
  const said = C.normalizeError(err).message;
  return { code: 'setup_failed', message: said || 'Pairing failed.', retryable: true };
}

const CODE_REFUSED =
  'That code was not accepted. Check the code on the other device and try again -- after five wrong tries it ' +
  'stops working and you will need a fresh one.';

// What the screen does after a refused confirmation: a wrong code keeps the panel (on a fresh
// session); anything else ends the session with a sentence.
function joinFailureStep(failure) {
  const f = failure || {};
  if (f.code === 'code_not_accepted') return { keepPanel: true, sentence: CODE_REFUSED };
  const fallback =
    f.code === 'save_failed_after_pairing'
      ? 'The devices connected, but this setup could not be saved. Fix the folder or permission problem, then start pairing again.'
      : "Pairing could not start. Check this device's storage and try again.";
  return { keepPanel: false, sentence: f.message || fallback };
}

export {
  isNotAvailable,
  vaultExists,
  initialMode,
  reopenTexts,
  resumeOffer,
  folderTexts,
  sharedPanelTexts,
  methodChoice,
  pairingTexts,
  guardVerdict,
  doneSentence,
  sweepHint,
  formatCodeInput,
  groupFingerprint,
  addressText,
  addressLines,
  isNoDiscovery,
  lookingLine,
  foundRows,
  codePrompt,
  peerLine,
  joinFailure,
  joinFailureStep,
  CODE_REFUSED,
};
