// The help surfaces' rules, through the same script the pages load.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import * as H from '../help_core.js';

describe('the health check', () => {
  it('shows the verdict and one row per check, a status it does not know as info', () => {
    const v = H.healthView({
      overall: 'attention',
      title: 'Tolvarine found something to check',
      summary: 'Follow the suggestion beside each highlighted item.',
      checks: [
        { status: 'ok', title: 'Tolvarine is running', detail: 'The background sync service is active.', action: '' },
        { status: 'problem', title: 'Secure storage needs attention', detail: 'd', action: 'Unlock your keychain.' },
        { status: 'fatal', title: '', detail: 'x\u202e' },
        { title: 'No status' },
        null,
      ],
    });
    assert.equal(v.attention, true);
    assert.equal(v.title, 'Tolvarine found something to check');
    assert.deepEqual(
      v.checks.map((c) => [c.status, c.glyph, c.word, c.title, c.detail, c.action]),
      [
        ['ok', '', 'OK', 'Tolvarine is running', 'The background sync service is active.', ''],
        ['problem', '!', 'Problem', 'Secure storage needs attention', 'd', 'Unlock your keychain.'],
        ['info', 'i', 'Info', 'Check', 'x', ''],
        ['info', 'i', 'Info', 'No status', '', ''],
        ['info', 'i', 'Info', 'Check', '', ''],
      ],
    );
  });

  it('takes only "good" for good, and names a verdict that came without a title', () => {
    table(
      [
        { name: 'good', in: { overall: 'good', title: 'Everything looks good', checks: [] }, attention: false, title: 'Everything looks good' },
        { name: 'an unknown verdict', in: { overall: 'fine' }, attention: true, title: 'Health check complete' },
        { name: 'no answer', in: null, attention: true, title: 'Health check complete' },
      ],
      (c) => {
        const v = H.healthView(c.in);
        assert.equal(v.attention, c.attention);
        assert.equal(v.title, c.title);
      },
    );
  });

  it('sends nothing for "Try syncing now" while paused, and picks the command by the engine', () => {
    table(
      [
        { name: 'paused', status: { running: true, paused: true }, want: { run: false, line: 'Syncing is paused. Choose Resume syncing at the top of Settings first.' } },
        { name: 'paused and stopped', status: { running: false, paused: true }, want: { run: false, line: 'Syncing is paused. Choose Resume syncing at the top of Settings first.' } },
        { name: 'running', status: { running: true, paused: false }, want: { run: true, engineRunning: true } },
        { name: 'stopped', status: { running: false }, want: { run: true, engineRunning: false } },
        { name: 'no status yet', status: null, want: { run: true, engineRunning: false } },
      ],
      (c) => assert.deepEqual(H.syncNowPlan(c.status), c.want),
    );
  });
});

describe('technical diagnostics', () => {
  const NOW = Date.UTC(2026, 11, 19, 12, 0, 0);
  const rowsOf = (info, own) => H.diagnosticsView(info, own, NOW, 'en-GB').rows;
  const pick = (rows, ids) => Object.fromEntries(ids.map((id) => [id, [rows[id].text, rows[id].tone]]));

  it('has a value for every row the layout lists, and a row for every value', () => {
    const ids = H.DIAGNOSTICS_LAYOUT.flatMap((g) => g.rows.map(([id]) => id));
    assert.equal(new Set(ids).size, ids.length, 'row ids are unique');
    for (const info of [null, {}, { lastHealAt: 1, accountLinked: true }]) {
      assert.deepEqual(Object.keys(rowsOf(info)).sort(), [...ids].sort());
    }
  });

  it('reads "not checked yet" for the vault rows before a repair check, while the backup row already has its value', () => {
    const rows = rowsOf({ lastHealAt: 0, vaultVersion: 3, thisDeviceListed: true, proofPresent: true, vaultBackupPresent: true, vaultBackupDevices: 2 });
    assert.deepEqual(pick(rows, ['diag-vault-version', 'diag-key-generation', 'diag-devices-listed', 'diag-this-listed', 'diag-repairable', 'diag-backup', 'diag-checked']), {
      'diag-vault-version': ['not checked yet', ''],
      'diag-key-generation': ['not checked yet', ''],
      'diag-devices-listed': ['not checked yet', ''],
      'diag-this-listed': ['not checked yet', ''],
      'diag-repairable': ['not checked yet', ''],
      'diag-backup': ['present (2 devices)', 'good'],
      'diag-checked': ['never', ''],
    });
  });

  it('colours each row as its state says', () => {
    table(
      [
        { name: 'errors', info: { recentErrors: [{ context: 'a', message: 'old' }, { context: 'webdav_test', message: 'Server down' }] }, id: 'diag-errors', want: ['2, last: webdav_test: Server down', 'bad'] },
        { name: 'no errors', info: { recentErrors: [] }, id: 'diag-errors', want: ['none', ''] },
        { name: 'crashed', info: { crashLastRun: 'boom at x.cpp:1' }, id: 'diag-last-run', want: ['crashed: boom at x.cpp:1', 'bad'] },
        { name: 'no crash', info: { crashLastRun: null }, id: 'diag-last-run', want: ['ended normally', ''] },
        { name: 'no log folder', info: { logPath: '' }, id: 'diag-log', want: ['unavailable', ''] },
        { name: 'no capture', info: { clipboardBackend: 'none', clipboardCaptureAvailable: false }, id: 'diag-clip-from', want: ['none - automatic capture unavailable', 'bad'] },
        { name: 'no capture, no back end', info: { clipboardCaptureAvailable: false }, id: 'diag-clip-from', want: ['none - automatic capture unavailable', 'bad'] },
        { name: 'capture', info: { clipboardBackend: 'x11', clipboardCaptureAvailable: true }, id: 'diag-clip-from', want: ['x11', ''] },
        { name: 'keychain ok', info: { keychainOk: true, keychainDetail: 'read/write OK' }, id: 'diag-keychain', want: ['OK - read/write OK', 'good'] },
        { name: 'keychain failed', info: { keychainOk: false, keychainDetail: 'open failed: locked' }, id: 'diag-keychain', want: ['FAILED - open failed: locked', 'bad'] },
        { name: 'identity unknown', info: { deviceIdentityCreatedAt: 0 }, id: 'diag-identity', want: ['before this was recorded', ''] },
        { name: 'software keys are never red', info: { keyProtection: 'software only (OS keychain)', keyProtectionHardware: false }, id: 'diag-key-protection', want: ['software only (OS keychain)', ''] },
        { name: 'hardware keys', info: { keyProtection: 'TPM bound (Platform Crypto Provider)', keyProtectionHardware: true }, id: 'diag-hardware', want: ['-', 'good'] },
        { name: 'listed', info: { lastHealAt: 5, thisDeviceListed: true }, id: 'diag-this-listed', want: ['yes', 'good'] },
        { name: 'not repairable', info: { lastHealAt: 5, proofPresent: false }, id: 'diag-repairable', want: ['no - another device must start Tolvarine once', 'bad'] },
        { name: 'one backup device', info: { vaultBackupPresent: true, vaultBackupDevices: 1 }, id: 'diag-backup', want: ['present (1 device)', 'good'] },
        { name: 'no backup', info: { vaultBackupPresent: false, vaultBackupDevices: 4 }, id: 'diag-backup', want: ['none yet', 'bad'] },
        { name: 'next check later', info: { nextHealAllowedInS: 42 }, id: 'diag-next-check', want: ['in 42s', ''] },
        { name: 'next check now', info: { nextHealAllowedInS: 0 }, id: 'diag-next-check', want: ['now', ''] },
        { name: 'pending e-mail', info: { accountEmail: null, accountPendingEmail: 'new@x.org' }, id: 'diag-email', want: ['new@x.org', ''] },
        { name: 'not advertising', info: { lanAdvertising: 'no' }, id: 'diag-advertising', want: ['no', 'bad'] },
        { name: 'advertising', info: { lanAdvertising: 'yes (51234)' }, id: 'diag-advertising', want: ['yes (51234)', ''] },
        { name: 'no radio', info: { p2pSupported: false, p2pState: 'idle' }, id: 'diag-p2p', want: ['not available on this platform', 'bad'] },
        { name: 'a radio', info: { p2pSupported: true, p2pState: 'idle' }, id: 'diag-p2p', want: ['idle', ''] },
        { name: 'counts missing', info: { p2pLinks: 3 }, id: 'diag-p2p-counts', want: ['3 / 0', ''] },
        { name: 'no forced transport', info: { forcedTransport: null }, id: 'diag-forced', want: ['auto', ''] },
        { name: 'synced, not ok', info: { lastSyncMs: NOW - 120000, syncOk: false }, id: 'diag-last-sync', want: ['2 minutes ago', 'bad'] },
        { name: 'never synced, ok unknown', info: { lastSyncMs: 0 }, id: 'diag-last-sync', want: ['never', ''] },
        { name: 'last error', info: { lastError: 'The sync folder could not be read.' }, id: 'diag-last-error', want: ['The sync folder could not be read.', 'bad'] },
        { name: 'markup and overrides in a peer name', info: { lastLanPeer: '<b>Lap\u202etop</b>' }, id: 'diag-last-peer', want: ['<b>Laptop</b>', ''] },
      ],
      (c) => {
        const r = rowsOf(c.info)[c.id];
        assert.deepEqual([r.text, r.tone], c.want);
      },
    );
  });

  it('lists the key protection of each secret under its row', () => {
    const rows = rowsOf({ keyProtection: 'software only (OS keychain)', keyProtectionRows: ['Vault key: software only (OS keychain)', 'WebDAV password: software only (by design)'] });
    assert.deepEqual(rows['diag-key-protection'].lines, ['Vault key: software only (OS keychain)', 'WebDAV password: software only (by design)']);
  });

  it("warns under the identity row when this device's identity was recreated", () => {
    const created = Date.UTC(2026, 0, 15, 12);
    const recreated = H.diagnosticsView({ deviceIdentityRegenerated: true, deviceIdentityCreatedAt: created }, null, NOW, 'en-GB');
    assert.deepEqual([recreated.rows['diag-identity'].text, recreated.rows['diag-identity'].tone], ['15/01/2026', 'bad']);
    assert.equal(recreated.identityWarning, "This device's identity was recreated on 15/01/2026; if it stopped syncing then, add it again from another device.");
    const undated = H.diagnosticsView({ deviceIdentityRegenerated: true }, null, NOW, 'en-GB');
    assert.equal(undated.identityWarning, "This device's identity was recreated on an unknown date; if it stopped syncing then, add it again from another device.");
    assert.equal(H.diagnosticsView({ deviceIdentityCreatedAt: created }, null, NOW).identityWarning, '');
  });

  it("reads the account's own devices only for a linked device", () => {
    const rowOf = (info, own) => {
      const r = rowsOf(info, own)['diag-own-devices'];
      return [r.text, ...r.lines];
    };
    table(
      [
        { name: 'not linked', info: { accountLinked: false }, own: { devices: [{ deviceId: 'x' }] }, want: ['not linked'] },
        { name: 'on its way', info: { accountLinked: true }, own: null, want: ['checking...'] },
        {
          name: 'two devices',
          info: { accountLinked: true },
          own: { devices: [{ deviceId: 'abcdef0123456789', isThisDevice: true, online: true }, { deviceId: 'ff', isThisDevice: false, online: false }] },
          want: ['2', 'abcdef01 this: yes, online: yes', 'ff this: no, online: no'],
        },
        { name: 'no answer', info: { accountLinked: true }, own: { error: { kind: 'network', message: 'Could not reach tolvarine.app.' } }, want: ['unavailable. (Could not reach tolvarine.app.)'] },
      ],
      (c) => assert.deepEqual(rowOf(c.info, c.own), c.want),
    );
  });

  it('fills the tables and the log box, and says when they are empty', () => {
    const full = H.diagnosticsView(
      {
        peers: [{ deviceId: '0123456789ab', name: '', online: true, trusted: false, identityConfirmed: '', addresses: ['10.0.0.2:1', '\u202e10.0.0.3:1'] }],
        reliability: [{ name: 'clips_pushed', value: 12 }, { name: 'dials_failed' }],
        sendLog: ['2 out done via lan', '1 in failed via ?'],
      },
      null,
      NOW,
    );
    assert.deepEqual(full.peers, [{ device: '01234567', name: '-', online: 'yes', trusted: 'no', identity: '-', addresses: '10.0.0.2:1 10.0.0.3:1' }]);
    assert.deepEqual(full.counters, [{ name: 'clips_pushed', value: '12' }, { name: 'dials_failed', value: '0' }]);
    assert.equal(full.sendLog, '2 out done via lan\n1 in failed via ?');
    const empty = H.diagnosticsView({ peers: [], reliability: [], sendLog: [] }, null, NOW);
    assert.deepEqual([empty.peers, empty.counters, empty.sendLog], [[], [], 'No file-send activity yet.']);
  });

  it('writes a failed read into the version row', () => {
    assert.deepEqual(H.diagnosticsFailedRow({ kind: 'internal', message: 'The keychain did not answer.' }), { text: 'diagnostics unavailable. (The keychain did not answer.)', tone: 'bad', lines: [] });
  });
});

describe('the bug-report dialog', () => {
  it('rounds the size to whole KB, never below 1', () => {
    table(
      [
        { bytes: 300, out: 'About 1 KB will be sent.' },
        { bytes: 0, out: 'About 1 KB will be sent.' },
        { bytes: undefined, out: 'About 1 KB will be sent.' },
        { bytes: 1535, out: 'About 1 KB will be sent.' },
        { bytes: 1536, out: 'About 2 KB will be sent.' },
        { bytes: 300 * 1024, out: 'About 300 KB will be sent.' },
      ],
      (c) => assert.equal(H.reportSizeLine(c.bytes), c.out),
    );
  });

  it('counts any other kind as a manual report', () => {
    assert.deepEqual(['manual', 'crash', 'auto', 'Crash', '', undefined].map(H.reportKind), ['manual', 'crash', 'auto', 'manual', 'manual', 'manual']);
  });

  it('shows the preview whole, writing characters that hide or turn text as escapes', () => {
    assert.equal(H.previewText('{\n  "note": "a\u202eb\u0007"\n}'), '{\n  "note": "a\\u202eb\\u0007"\n}');
    assert.equal(H.previewText(null), '');
    const long = 'x'.repeat(300000);
    assert.equal(H.previewText(long), long);
  });

  it('reads the last report back only when it is whole, and writes its time zero-padded', () => {
    const ts = new Date(2026, 2, 4, 5, 7).getTime();
    table(
      [
        { name: 'whole', raw: JSON.stringify({ id: 'r-42', ts }), line: 'Last report sent: r-42, 2026-03-04 05:07' },
        { name: 'a number for id', raw: JSON.stringify({ id: 42, ts }), line: 'Last report sent: 42, 2026-03-04 05:07' },
        { name: 'no time', raw: JSON.stringify({ id: 'r-42' }), line: '' },
        { name: 'no id', raw: JSON.stringify({ id: '', ts }), line: '' },
        { name: 'not JSON', raw: '{id', line: '' },
        { name: 'nothing stored', raw: null, line: '' },
        { name: 'markup in the id', raw: JSON.stringify({ id: '<i>r\u202e1</i>', ts }), line: 'Last report sent: <i>r1</i>, 2026-03-04 05:07' },
      ],
      (c) => assert.equal(H.lastReportLine(H.readLastReport(c.raw)), c.line),
    );
  });

  it('keeps a prefilled note to what the field holds', () => {
    assert.equal(H.noteText('Self-heal: vault_entry. '), 'Self-heal: vault_entry. ');
    assert.equal(Array.from(H.noteText('\u{1F600}'.repeat(1200))).length, 1000);
    assert.equal(H.noteText(undefined), '');
  });
});
