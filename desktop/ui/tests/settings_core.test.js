// The Settings and Devices screens' rules, through the same script the pages load.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import * as S from '../settings_core.js';


describe('the shortcut', () => {
  it('builds the accelerator of a key press, or nothing for a press that cannot be one', () => {
    table(
      [
        { name: 'ctrl+shift+F13', press: { ctrlKey: true, shiftKey: true, code: 'F13' }, out: 'Ctrl+Shift+F13' },
        { name: 'order is fixed whatever is held', press: { shiftKey: true, altKey: true, metaKey: true, ctrlKey: true, code: 'KeyK' }, out: 'Ctrl+Super+Alt+Shift+K' },
        { name: 'mac order and names', os: 'macos', press: { shiftKey: true, altKey: true, metaKey: true, ctrlKey: true, code: 'KeyK' }, out: 'Cmd+Ctrl+Alt+Shift+K' },
        { name: 'the physical key, not the layout letter', press: { ctrlKey: true, key: 'z', code: 'KeyY' }, out: 'Ctrl+Y' },
        { name: 'shifted digit stays a digit', press: { ctrlKey: true, shiftKey: true, key: '!', code: 'Digit1' }, out: 'Ctrl+Shift+1' },
        { name: 'space', press: { altKey: true, code: 'Space' }, out: 'Alt+Space' },
        { name: 'arrow', press: { ctrlKey: true, code: 'ArrowLeft' }, out: 'Ctrl+Left' },
        { name: 'F24 is the last', press: { ctrlKey: true, code: 'F24' }, out: 'Ctrl+F24' },
        { name: 'F25 is not', press: { ctrlKey: true, code: 'F25' }, out: '' },
        { name: 'F0 is not', press: { ctrlKey: true, code: 'F0' }, out: '' },
        { name: 'a bare letter', press: { code: 'KeyA' }, out: '' },
        { name: 'shift alone', press: { shiftKey: true, key: 'Shift', code: 'ShiftLeft' }, out: '' },
        { name: 'ctrl with a modifier only', press: { ctrlKey: true, altKey: true, key: 'Alt', code: 'AltLeft' }, out: '' },
        { name: 'unsupported key', press: { ctrlKey: true, code: 'Semicolon' }, out: '' },
        { name: 'numpad digit is not a digit key', press: { ctrlKey: true, code: 'Numpad1' }, out: '' },
        { name: 'nothing at all', press: null, out: '' },
      ],
      (c) => assert.equal(S.accelFromKey(c.press, c.os || 'linux'), c.out),
    );
  });

  it('shows a stored accelerator with the platform names', () => {
    table(
      [
        { accel: 'CmdOrCtrl+Shift+V', os: 'linux', out: 'Ctrl + Shift + V' },
        { accel: 'CmdOrCtrl+Shift+V', os: 'macos', out: 'Cmd + Shift + V' },
        { accel: 'CommandOrControl+Option+P', os: 'linux', out: 'Ctrl + Alt + P' },
        { accel: 'Control+Alt+Delete', os: 'macos', out: 'Ctrl + Option + Delete' },
        { accel: 'Super+Meta+Command+K', os: 'linux', out: 'Super + Super + Cmd + K' },
        { accel: 'Super+K', os: 'macos', out: 'Cmd + K' },
        { accel: '<b>+K', os: 'linux', out: '<b> + K' },
        { accel: '', os: 'linux', out: '' },
      ],
      (c) => assert.equal(S.accelDisplay(c.accel, c.os), c.out),
    );
  });
});

describe('device name', () => {
  it('refuses long names and control characters, counting what is kept', () => {
    const forty = 'x'.repeat(40);
    table(
      [
        { name: 'empty keeps the computer name', in: '', out: '' },
        { name: 'forty characters', in: forty, out: '' },
        { name: 'forty with blanks around', in: `  ${forty}  `, out: '' },
        { name: 'forty-one', in: `${forty}x`, out: 'Use 40 characters or fewer.' },
        { name: 'forty emoji count as forty', in: '\u{1F600}'.repeat(40), out: '' },
        { name: 'tab inside', in: 'Desk\ttop', out: 'Device names cannot contain control characters.' },
        { name: 'newline at the end, though trimming would drop it', in: 'Desk\n', out: 'Device names cannot contain control characters.' },
        { name: 'DEL', in: 'Desk\u007f', out: 'Device names cannot contain control characters.' },
        { name: 'markup is just text', in: '<img src=x onerror=alert(1)>', out: '' },
      ],
      (c) => assert.equal(S.deviceNameProblem(c.in), c.out),
    );
  });
});

describe('overview card', () => {
  it('names the state, the method and the other devices', () => {
    table(
      [
        { name: 'no status yet', status: null, count: null, out: { healthy: true, title: 'Tolvarine', method: 'Checking your sync method...', devices: 'Checking your devices...', pauseLabel: 'Pause syncing' } },
        { name: 'working over LAN, alone', status: { running: true, sync_mode: 'lan_only' }, count: 1, out: { healthy: true, title: 'Tolvarine is working', method: 'Sync method: Local network', devices: 'No other devices added yet.', pauseLabel: 'Pause syncing' } },
        { name: 'paused wins over an error', status: { running: true, paused: true, last_error: 'x', sync_mode: 'webdav' }, count: 2, out: { healthy: false, title: 'Syncing is paused', method: 'Sync method: WebDAV server', devices: '1 other device has access.', pauseLabel: 'Resume syncing' } },
        { name: 'an error', status: { running: true, last_error: 'Disk full', sync_mode: 'folder' }, count: 4, out: { healthy: false, title: 'Tolvarine needs attention', method: 'Sync method: Shared cloud or NAS folder', devices: '3 other devices have access.', pauseLabel: 'Pause syncing' } },
        { name: 'not running, empty list never goes below zero', status: { running: false, sync_mode: '' }, count: 0, out: { healthy: false, title: 'Tolvarine needs attention', method: 'Sync method: Shared cloud or NAS folder', devices: 'No other devices added yet.', pauseLabel: 'Pause syncing' } },
      ],
      (c) => assert.deepEqual(S.overview(c.status, c.count), c.out),
    );
  });

  it('reads the update schedule', () => {
    table(
      [
        { in: 'manual', out: { autoOn: false, select: '' } },
        { in: '', out: { autoOn: false, select: '' } },
        { in: 'startup', out: { autoOn: true, select: 'hourly' } },
        { in: 'weekly', out: { autoOn: true, select: 'weekly' } },
        { in: 'yearly', out: { autoOn: true, select: '' } },
      ],
      (c) => assert.deepEqual(S.updateSchedule(c.in), c.out),
    );
  });

  it('knows the router answer for a command not in this build', () => {
    assert.equal(S.isNotAvailable({ kind: 'internal', message: 'set_auto_update is not available in this version yet.' }), true);
    assert.equal(S.isNotAvailable('check_updates_now is not available in this version yet.'), true);
    assert.equal(S.isNotAvailable({ kind: 'network', message: 'Could not reach the update server.' }), false);
  });
});

describe('devices', () => {
  it('reports a removal by what the vault did', () => {
    const secured = 'Device removed. Your other devices will update automatically.';
    const again = 'Set your recovery password again under Security and recovery. The old one no longer works.';
    table(
      [
        { name: 'not rekeyed says nothing', in: { rekeyed: false, clipsResealed: 5 }, out: '' },
        { name: 'rekeyed only', in: { rekeyed: true }, out: secured },
        { name: 'all resealed', in: { rekeyed: true, clipsResealed: 12, clipsNotResealed: 0 }, out: `${secured}\n\n12 stored clips were secured again.` },
        {
          name: 'some out of reach, and the recovery password cleared',
          in: { rekeyed: true, clipsResealed: 3, clipsNotResealed: 2, recoveryCleared: true },
          out: `${secured}\n\n3 stored clips were secured again, but 2 could not be reached. Reconnect the shared folder, then choose "Secure remaining clips" under Devices to retry.\n\n${again}`,
        },
        { name: 'garbage', in: 'yes', out: '' },
      ],
      (c) => assert.equal(S.removeOutcomeText(c.in), c.out),
    );
  });

  it('words the retry of a partial re-seal and when it is still needed', () => {
    table(
      [
        { name: 'some still out of reach', in: { clipsResealed: 4, clipsNotResealed: 1 }, pending: true, out: '4 stored clips were secured again, but 1 could not be reached. Reconnect the shared folder, then try again.' },
        { name: 'the rest secured', in: { clipsResealed: 2, clipsNotResealed: 0 }, pending: false, out: '2 stored clips were secured again. All stored clips are secured now.' },
        { name: 'nothing left to do', in: { clipsResealed: 0, clipsNotResealed: 0 }, pending: false, out: 'All stored clips are secured now.' },
        { name: 'garbage', in: 'yes', pending: false, out: 'All stored clips are secured now.' },
      ],
      (c) => {
        assert.equal(S.resealOutcomeText(c.in), c.out);
        assert.equal(S.resealPending(c.in), c.pending);
      },
    );
  });

  it('words an approval row and its question', () => {
    const now = Date.UTC(2026, 0, 1, 12);
    assert.equal(S.approvalStatus({ online: true, last_seen_secs: 5 }, now), 'online');
    assert.equal(S.approvalStatus({ online: false, last_seen_secs: null }, now), 'offline');
    assert.equal(S.approvalStatus({ online: false, last_seen_secs: 7200 }, now), 'offline - last seen 2 hours ago');
    // Ages in seconds, whatever the clock says; none known reads as just now.
    table(
      [
        { secs: 0, out: 'just now' },
        { secs: 90, out: '1 minute ago' },
        { secs: 3 * 86400, out: '3 days ago' },
        { secs: null, out: 'just now' },
        { secs: undefined, out: 'just now' },
        { secs: -5, out: 'just now' },
      ],
      (c) => assert.equal(S.agoSecs(c.secs, now), c.out),
    );
    const ask = S.approvalConfirm('Unnamed device (ab12)', null);
    assert.match(ask.body, /Device ID: unknown/);
    assert.equal(ask.confirmLabel, 'Trust this device');
  });

  it('groups fingerprints and words the activity rows', () => {
    table(
      [
        { fn: S.groupFingerprint, in: 'ab12cd34ef56', out: 'ab12 cd34 ef56' },
        { fn: S.groupFingerprint, in: 'AB-12 <cd>3', out: 'AB12 cd3' },
        { fn: S.groupFingerprint, in: null, out: '' },
        { fn: S.activityLine, in: { name: 'Desk', catchingUp: 0 }, out: 'Desk - up to date' },
        { fn: S.activityLine, in: { name: '', catchingUp: 1 }, out: 'Another device - 1 clip catching up' },
        { fn: S.activityLine, in: { name: 'Lap\u202etop', catchingUp: 9 }, out: 'Laptop - 9 clips catching up' },
        { fn: S.nearbyNote, in: { source: 'asked' }, out: 'asked to join' },
        { fn: S.nearbyNote, in: { source: 'via', via: 'Office' }, out: 'found via Office' },
        { fn: S.nearbyNote, in: { source: 'via', via: '' }, out: '' },
        { fn: S.nearbyNote, in: { source: 'mdns' }, out: '' },
      ],
      (c) => assert.equal(c.fn(c.in), c.out),
    );
  });

  it('words the expiry line and sorts delivery failures', () => {
    table(
      [
        { fn: S.expiryText, in: { secondsLeft: 125, attemptsLeft: 1 }, out: 'Expires in 2m 5s -- 1 try left.' },
        { fn: S.expiryText, in: { secondsLeft: 59, attemptsLeft: 5 }, out: 'Expires in 59s -- 5 tries left.' },
        { fn: S.expiryText, in: { secondsLeft: 60, attemptsLeft: 0 }, out: 'Expires in 1m 0s -- 0 tries left.' },
        { fn: S.expiryText, in: null, out: '' },
      ],
      (c) => assert.equal(c.fn(c.in), c.out),
    );
    table(
      [
        { in: 'pairing_dead: The code expired', out: { kind: 'dead', text: 'The code expired. Pick that device again to get a fresh code.' } },
        { in: 'pairing_retry: Wrong code typed.', out: { kind: 'retry', text: 'Wrong code typed. Still waiting -- they can try again.' } },
        { in: 'Connection refused', out: { kind: 'stop', text: 'Connection refused' } },
        {
          // The core's own words, as the back end passes them on.
          in: 'pairing_retry:that code is not right -- 4 attempts left before this pairing restarts',
          out: { kind: 'retry', text: 'That code is not right -- 4 attempts left before this pairing restarts. Still waiting -- they can try again.' },
        },
        {
          in: 'pairing_dead:too many wrong codes -- start pairing again on both devices',
          out: { kind: 'dead', text: 'Too many wrong codes -- start pairing again on both devices. Pick that device again to get a fresh code.' },
        },
      ],
      (c) => assert.deepEqual(S.deliveryFailure(c.in), c.out),
    );
  });

  it('offers the nearby part of the add-device overlay only with network pairing', () => {
    table(
      [
        {
          pairing: true,
          out: {
            nearby: true,
            hint: 'On the new device, choose "Connect this computer" and leave that screen open. Select it below. This computer will show a temporary code to type there. Both devices must be on the same local network.',
            codesSummary: 'Advanced: connect with manual codes',
          },
        },
        {
          pairing: false,
          out: {
            nearby: false,
            hint: 'On the new device, choose "Connect this computer" and the same shared folder or WebDAV server this computer uses. It then shows its device code and a confirmation code: enter both below. Adding a device over the local network is coming in a later version of Tolvarine.',
            codesSummary: "The new device's codes",
          },
        },
      ],
      (c) => assert.deepEqual(S.addDeviceTexts(c.pairing), c.out),
    );
  });

  it("says this computer's addresses with the port another device dials, or nothing", () => {
    table(
      [
        { addr: { hosts: ['192.168.1.5'], port: 41952 }, out: "This computer's address is 192.168.1.5:41952. If the new device does not list this computer, type it there." },
        {
          addr: { hosts: ['192.168.1.5', 'fd00::5', '192.168.1.5', ''], port: 41952 },
          out: "This computer's addresses are 192.168.1.5:41952, [fd00::5]:41952. If the new device does not list this computer, type one of them there.",
        },
        { addr: { hosts: ['192.168.1.5'], port: 0 }, out: '' },
        { addr: { hosts: [], port: 41952 }, out: '' },
        { addr: null, out: '' },
        { addr: { hosts: '192.168.1.5', port: '41952' }, out: '' },
      ],
      (c) => assert.equal(S.ownAddressLine(c.addr), c.out),
    );
  });

  it('changes the nearby signature only for what a row shows', () => {
    const row = { name: 'A', hosts: ['10.0.0.2'], port: 1, pv: 3, source: 'asked', requestId: 7, via: '', fingerprint: 'ab' };
    assert.equal(S.nearbySignature([row]), S.nearbySignature([{ ...row, fingerprint: 'cd' }]));
    assert.notEqual(S.nearbySignature([row]), S.nearbySignature([{ ...row, port: 2 }]));
  });
});

describe('reset', () => {
  it('picks the storage note and the mesh note', () => {
    assert.match(S.resetNotes(true, false).storage, /private LAN folder are erased/);
    assert.match(S.resetNotes(false, false).storage, /is not deleted/);
    assert.equal(S.resetNotes(false, false).mesh, '');
    assert.match(S.resetNotes(false, true).mesh, /disconnected from your other Tolvarine devices/);
  });

  it('reports what a reset did', () => {
    const head = 'Tolvarine has been reset on this computer.';
    table(
      [
        {
          name: 'private LAN folder never names a folder',
          in: { managed_local_clips_deleted: true, sync_root: '/home/u/.local/share/t', local_wipe_complete: true },
          out: `${head}\n\nClips in Tolvarine's private LAN folder on this computer were erased.`,
        },
        {
          name: 'shared folder still used by others, left cleanly',
          in: { sync_root: '/mnt/nas/t', was_connected_to_mesh: true, left_vault: true, local_wipe_complete: true },
          out: `${head}\n\nYour clips are still in:\n/mnt/nas/t\n\nYour other devices are still using that folder, so do not delete it.\n\nThis computer was disconnected from your other Tolvarine devices.`,
        },
        {
          name: 'alone on a folder, and not everything erased',
          in: { sync_root: '/mnt/t', was_connected_to_mesh: false, local_wipe_complete: false },
          out: `${head}\n\nYour clips are still in:\n/mnt/t\n\nTolvarine did not delete that folder. If you no longer need it, you can delete it yourself.\n\nSome local Tolvarine files could not be erased. Close the app, open it again, and retry the reset before setting this device up.`,
        },
        {
          name: 'could not leave the device list',
          in: { was_connected_to_mesh: true, left_vault: false, local_wipe_complete: true },
          out: `${head}\n\nThis device could not be removed from your other devices' list automatically. Remove it from one of them when convenient.`,
        },
      ],
      (c) => assert.equal(S.resetReportText(c.in), c.out),
    );
  });
});
