// The setup pane's decisions, through the same script the page loads.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import * as SC from '../setup_core.js';
import * as C from '../frame_core.js';


describe('where a device without a working setup starts', () => {
  it('re-opens a named medium that holds a setup or needs attention, else asks from the start', () => {
    table(
      [
        { name: 'first run', s: { sync_root: null, vault_exists: false }, mode: 'choice' },
        { name: 'vault in the named folder', s: { sync_root: '/srv/s', vault_exists: true }, mode: 'reopen' },
        { name: 'vault flag without a folder counts for nothing', s: { sync_root: '', vault_exists: true }, mode: 'choice' },
        { name: 'storage needs attention', s: { sync_root: '/srv/s', vault_exists: false, storage_attention: 'Folder gone' }, mode: 'reopen' },
        { name: 'an older setup routes to the choice', s: { sync_root: '/srv/s', needs_migration: true }, mode: 'choice' },
      ],
      (c) => assert.equal(SC.initialMode(c.s), c.mode),
    );
  });

  it('offers to continue a repair only on a device that was configured', () => {
    table(
      [
        { name: 'never configured', s: { sync_root: null, key_stored: true }, out: null },
        { name: 'folder alone', s: { sync_root: '/x' }, out: null },
        { name: 'key stored', s: { sync_root: '/x', key_stored: true }, out: 'This computer already has a Tolvarine setup that needs attention.' },
        { name: 'migration', s: { sync_root: '/x', needs_migration: true }, out: 'This computer already has a Tolvarine setup that needs attention.' },
        {
          name: 'storage attention',
          s: { sync_root: '/x', storage_attention: 'Missing' },
          out: 'Tolvarine is already configured here, but its shared folder is not ready.',
        },
      ],
      (c) => {
        const got = SC.resumeOffer(c.s);
        assert.equal(got === null ? null : got.sentence, c.out);
      },
    );
  });

  it('words the re-open screen from the folder and the attention text, bounded', () => {
    const plain = SC.reopenTexts({ sync_root: '/home/a/Shared' });
    assert.equal(plain.repairLabel, 'Re-pair this device');
    assert.equal(plain.attention, '');
    assert.match(plain.sentence, /^This device's key for \/home\/a\/Shared is missing/);
    const odd = SC.reopenTexts({ sync_root: null, storage_attention: '\u202eFolder\nunreachable' });
    assert.equal(odd.repairLabel, 'Try this folder again');
    assert.equal(odd.attention, 'Folder unreachable');
    assert.match(odd.sentence, /key for this folder is missing/);
  });

  it('gives the folder screen the hints of its flow', () => {
    table(
      [
        { flow: 'create-v3', root: null, out: { line: 'not set', hint: 'Choose a dedicated folder shared by your cloud app or NAS.', next: 'Choose a folder above first.' } },
        { flow: 'create-v3', root: '/d/T', out: { line: '/d/T', hint: 'Choose a dedicated folder shared by your cloud app or NAS.', next: 'Tolvarine will use: /d/T' } },
        { flow: 'join-v3', root: '', out: { line: 'not set', hint: 'Choose the SAME folder your other devices already use.', next: 'Choose the shared folder above first.' } },
        {
          flow: 'join-v3',
          root: '/d/T',
          out: { line: '/d/T', hint: 'Choose the SAME folder your other devices already use.', next: 'Next, this device shows its own code for an already-set-up device to scan.' },
        },
      ],
      (c) => assert.deepEqual(SC.folderTexts(c.flow, c.root), c.out),
    );
  });
});

describe('what the first run offers', () => {
  // Without network pairing no second computer could join a local-network setup: nothing may
  // steer a first device there.
  it('recommends the local network only when a second computer can join it over the network', () => {
    table(
      [
        { pairing: true, lanEnabled: true, lanTag: 'Recommended', cloudTag: '', cloudFirst: false, lanStorage: true, desc: /^Best for most people\./, webdav: 'For self-hosted servers. Most people should use the local-network option or a shared folder above.' },
        { pairing: false, lanEnabled: false, lanTag: 'Coming in a later version', cloudTag: 'Recommended', cloudFirst: true, lanStorage: false, desc: /switch to the local network in Settings/, webdav: 'For self-hosted servers. Most people should use a shared folder above.' },
      ],
      (c) => {
        const m = SC.methodChoice(c.pairing);
        assert.deepEqual(
          { lanEnabled: m.lanEnabled, lanTag: m.lanTag, cloudTag: m.cloudTag, cloudFirst: m.cloudFirst, lanStorage: m.lanStorage },
          { lanEnabled: c.lanEnabled, lanTag: c.lanTag, cloudTag: c.cloudTag, cloudFirst: c.cloudFirst, lanStorage: c.lanStorage },
        );
        assert.match(m.lanDesc, c.desc);
        assert.equal(m.webdavHint, c.webdav);
      },
    );
  });

  it('puts the codes first on the pairing screen without network pairing', () => {
    table(
      [
        { pairing: true, later: '', codesSummary: 'Advanced: QR or manual codes' },
        {
          pairing: false,
          later: 'Pairing over the local network is coming in a later version of Tolvarine. Until then, add this computer with its codes: on a device that already uses Tolvarine, choose "Add a device" and enter them there.',
          codesSummary: "This computer's codes",
        },
      ],
      (c) => assert.deepEqual(SC.pairingTexts(c.pairing), { later: c.later, codesSummary: c.codesSummary }),
    );
  });
});

describe('the create guard', () => {
  it('prefers a setup that can be joined, then an unreadable one, and lets nothing found through', () => {
    table(
      [
        { name: 'nothing', f: {}, screen: null, text: '' },
        { name: 'vault in the folder', f: { vaultHere: true }, screen: 'create-guard', text: 'Tolvarine is already set up here. Add this device instead?' },
        {
          name: 'network setup with a name',
          f: { probe: { deviceName: 'Desk', displayHint: 'd-1' } },
          screen: 'create-guard',
          text: 'Tolvarine is already set up here (Desk). Add this device instead?',
        },
        {
          name: 'only the hint, with markup kept as text and bounded',
          f: { probe: { deviceName: '', displayHint: '<b>' + 'x'.repeat(60) } },
          screen: 'create-guard',
          text: `Tolvarine is already set up here (<b>${'x'.repeat(45)}). Add this device instead?`,
        },
        { name: 'joinable outranks unreadable', f: { vaultHere: true, incompatible: true }, screen: 'create-guard' },
        {
          name: 'unreadable',
          f: { incompatible: true },
          screen: 'create-guard-replace',
          text: 'An older Tolvarine setup is in this folder and can no longer be read. Replace it with a new one?',
        },
      ],
      (c) => {
        const v = SC.guardVerdict(c.f);
        assert.equal(v.screen, c.screen);
        if (c.text !== undefined) assert.equal(v.text, c.text);
      },
    );
  });

  it('tells a sweep hint only from the latches, mesh first', () => {
    table(
      [
        { l: {}, out: 'none' },
        { l: { waiting: true }, out: 'waiting' },
        { l: { mesh: true, waiting: true }, out: 'mesh' },
      ],
      (c) => assert.equal(SC.sweepHint(c.l), c.out),
    );
  });
});

describe('the pairing code field', () => {
  it('rewrites what is typed and keeps the caret after the same character', () => {
    table(
      [
        { name: 'eight digits', in: '41927350', caret: 8, out: '4192-7350', at: 9 },
        { name: 'four digits get no dash', in: '4192', caret: 4, out: '4192', at: 4 },
        { name: 'fifth digit moves past the new dash', in: '41927', caret: 5, out: '4192-7', at: 6 },
        { name: 'letters kept, upper-cased', in: 'ab3d ef7h', caret: 9, out: 'AB3D-EF7H', at: 9 },
        { name: 'nothing cut', in: '1234-5678-9abcd', caret: 15, out: '1234-56789ABCD', at: 14 },
        { name: 'caret in the middle', in: '12x3', caret: 2, out: '12X3', at: 2 },
        { name: 'a dash typed by hand is dropped', in: '12-345', caret: 3, out: '1234-5', at: 2 },
        { name: 'editing before the dash', in: '1234-56', caret: 1, out: '1234-56', at: 1 },
        { name: 'symbols only', in: '--__', caret: 4, out: '', at: 0 },
      ],
      (c) => assert.deepEqual(SC.formatCodeInput(c.in, c.caret), { value: c.out, caret: c.at }),
    );
  });

  it('is complete at 8 or 13 significant characters once normalised', () => {
    table(
      [
        { in: '4192-7350', complete: true, problem: '' },
        { in: ' 4192_7350 ', complete: true, problem: '' },
        { in: 'abcd-efgh-ijklm', complete: true, problem: '' },
        { in: '4192-735', complete: false, problem: 'That code is not complete yet.' },
        { in: '4192-73é0', complete: false, problem: 'That code has characters the codes never use.' },
        { in: '', complete: false, problem: '' },
      ],
      (c) => {
        const s = C.pairCodeState(c.in);
        assert.equal(s.complete, c.complete, c.in);
        assert.equal(s.problem, c.problem, c.in);
      },
    );
  });
});

describe("the pairing screen's lines", () => {
  it('shows the address, a grouped fingerprint and the no-discovery advice', () => {
    table(
      [
        { name: 'nothing known', a: {}, out: { address: '', fingerprint: '', noDiscovery: '' } },
        {
          name: 'first host and port, fingerprint in fours',
          a: { hosts: ['192.168.1.20', '10.0.0.2'], port: 51000, fingerprint: 'ab:cd:ef:01:23:45:67', noDiscovery: false },
          out: { address: "This computer's address: 192.168.1.20:51000", fingerprint: "This computer's fingerprint: abcd ef01 2345 67", noDiscovery: '' },
        },
        { name: 'an IPv6 host in brackets', a: { hosts: ['fe80::1'], port: 7 }, out: { address: "This computer's address: [fe80::1]:7", fingerprint: '', noDiscovery: '' } },
        {
          name: 'no discovery and no port yet',
          a: { hosts: ['10.0.0.2'], noDiscovery: true },
          out: {
            address: '',
            fingerprint: '',
            noDiscovery:
              "This computer is not receiving discovery packets. Check that your firewall allows Tolvarine, or type this computer's address on the other device: address not available yet.",
          },
        },
      ],
      (c) => assert.deepEqual(SC.addressLines(c.a), c.out),
    );
  });

  it('names the device asking for a code only as a bounded hint', () => {
    assert.equal(SC.codePrompt('Desk'), 'Type the code shown on "Desk":');
    assert.equal(SC.codePrompt(''), 'Type the code shown on the other device:');
    assert.equal(SC.peerLine('\u202eDesk'), '"Desk" is showing the code.');
    assert.equal(SC.peerLine(null), '');
    const rows = SC.foundRows([{ name: 'x'.repeat(80), id: 'a', hosts: ['h', 3], port: 9 }, null]);
    assert.deepEqual(rows, [{ name: 'x'.repeat(48), id: 'a', hosts: ['h'], port: 9 }]);
  });

  it('reads a refused confirmation in whatever shape it came, and says what follows', () => {
    table(
      [
        { name: 'record', e: { code: 'code_not_accepted', message: 'No', retryable: true }, f: { code: 'code_not_accepted', message: 'No', retryable: true }, keep: true },
        { name: 'record as JSON text', e: '{"code":"save_failed_after_pairing","message":""}', f: { code: 'save_failed_after_pairing', message: '', retryable: false }, keep: false },
        {
          name: "the frame's record with the JSON in its message",
          e: C.normalizeError('{"code":"code_not_accepted","message":"Wrong code","retryable":true}'),
          f: { code: 'code_not_accepted', message: 'Wrong code', retryable: true },
          keep: true,
        },
        { name: 'plain text', e: 'Socket closed', f: { code: 'setup_failed', message: 'Socket closed', retryable: true }, keep: false },
        { name: 'nothing said', e: '', f: { code: 'setup_failed', message: 'Pairing failed.', retryable: true }, keep: false },
      ],
      (c) => {
        const f = SC.joinFailure(c.e);
        assert.deepEqual(f, c.f);
        assert.equal(SC.joinFailureStep(f).keepPanel, c.keep);
      },
    );
    assert.equal(SC.joinFailureStep({ code: 'code_not_accepted', message: 'x' }).sentence, SC.CODE_REFUSED);
    assert.equal(
      SC.joinFailureStep({ code: 'save_failed_after_pairing', message: '' }).sentence,
      'The devices connected, but this setup could not be saved. Fix the folder or permission problem, then start pairing again.',
    );
    assert.equal(SC.joinFailureStep({ code: 'other', message: '' }).sentence, "Pairing could not start. Check this device's storage and try again.");
    assert.equal(SC.joinFailureStep({ code: 'other', message: 'Disk full' }).sentence, 'Disk full');
  });

  it('tells a computer without network discovery from a browse that failed otherwise', () => {
    const daemon = 'mDNS is not available: Daemon not running';
    table(
      [
        { e: { kind: 'internal', message: daemon, context: 'lan_setup_browse' }, no: true },
        { e: { kind: 'internal', message: daemon, context: 'lan_pair_advertise' }, no: true },
        { e: JSON.stringify({ kind: 'internal', message: daemon, context: 'lan_setup_browse' }), no: true },
        { e: { kind: 'internal', message: daemon, context: 'lan_join_start_cmd' }, no: false },
        { e: daemon, no: false },
        { e: null, no: false },
      ],
      (c) => assert.equal(SC.isNoDiscovery(c.e), c.no),
    );
    assert.equal(SC.lookingLine(false), 'Looking for devices that are already using Tolvarine...');
    assert.ok(!SC.lookingLine(true).includes('mDNS'), 'said in the words of the user');
  });

  it("knows the router's answer for a command this build does not have", () => {
    assert.equal(SC.isNotAvailable('lan_join_start_cmd is not available in this version yet.'), true);
    assert.equal(SC.isNotAvailable({ kind: 'internal', message: 'probe_lan_vault is not available in this version yet.' }), true);
    assert.equal(SC.isNotAvailable({ kind: 'network', message: 'Could not reach it.' }), false);
  });
});
