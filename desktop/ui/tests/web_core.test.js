// The Web tab's rules: the title line's indicator, one status answer as the tab shows it, the
// extra addresses, when the QR code shows and is drawn again, and the session lines.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import * as K from '../web_core.js';

const ON = {
  enabled: true,
  port: 7778,
  host: 'kitchen-pc.local',
  device_name: 'Kitchen PC',
  addresses: [
    { ip: '192.168.1.20', iface: 'wlan0', kind: 'Lan', preferred: true },
    { ip: 'fd00::20', iface: 'wlan0', kind: 'GlobalV6', preferred: false },
    { ip: '10.8.0.2', iface: 'tun0', kind: 'Vpn', preferred: false },
  ],
  preferred_url: 'http://kitchen-pc.local:7778',
  ip_url: 'http://192.168.1.20:7778',
  code: 'ABC-234',
  permission: 'read_only',
  sessions: 0,
  started_at_ms: 1,
  last_error: null,
  firewall_hint: false,
};
const OFF = { ...ON, enabled: false, port: null, host: null, preferred_url: null, ip_url: null, code: null, addresses: [] };

describe('the title line indicator', () => {
  it('reads on in the positive tone and off muted, whatever else the answer holds', () => {
    table(
      [
        { name: 'on', in: ON, out: { text: 'Web on', good: true, title: 'Web Access is on. Open the Web tab.' } },
        { name: 'off', in: OFF, out: { text: 'Web off', good: false, title: 'Web Access is off. Open the Web tab.' } },
        { name: 'a truthy text is not on', in: { enabled: 'yes' }, out: { text: 'Web off', good: false, title: 'Web Access is off. Open the Web tab.' } },
      ],
      (c) => assert.deepEqual(K.indicator(c.in), c.out),
    );
  });
});

describe('a status answer', () => {
  it('fills the tab while on and leaves it empty while off', () => {
    const on = K.statusView(ON);
    assert.deepEqual(
      { ...on, extras: on.extras.length },
      {
        on: true,
        pill: 'ON',
        toggle: 'Turn Off Web Access',
        device: 'Kitchen PC',
        preferredUrl: 'http://kitchen-pc.local:7778',
        ipUrl: 'http://192.168.1.20:7778',
        port: '7778',
        code: 'ABC-234',
        readAdd: false,
        firewallHint: false,
        extras: 2,
      },
    );
    const off = K.statusView(OFF);
    assert.equal(off.on, false);
    assert.equal(off.pill, 'OFF');
    assert.equal(off.toggle, 'Turn On Web Access');
    assert.deepEqual(off.extras, []);
    assert.equal(K.statusView('not a status'), null);
    assert.equal(K.statusView(null), null);
  });

  it('writes "-" for what the answer lacks and checks every value it shows', () => {
    table(
      [
        { name: 'no addresses yet', in: { ...ON, preferred_url: null, ip_url: '' }, pick: (v) => [K.addressText(v.preferredUrl), K.addressText(v.ipUrl)], out: ['-', '-'] },
        { name: 'no port', in: { ...ON, port: null }, pick: (v) => v.port, out: '-' },
        { name: 'a port out of range', in: { ...ON, port: 70000 }, pick: (v) => v.port, out: '-' },
        { name: 'read and add exactly', in: { ...ON, permission: 'read_add' }, pick: (v) => v.readAdd, out: true },
        { name: 'any other permission reads only', in: { ...ON, permission: 'READ_ADD' }, pick: (v) => v.readAdd, out: false },
        { name: 'the firewall hint only when true', in: { ...ON, firewall_hint: 'true' }, pick: (v) => v.firewallHint, out: false },
        { name: 'a device name with controls', in: { ...ON, device_name: 'Kitchen\u0000\u202e PC' }, pick: (v) => v.device, out: 'Kitchen PC' },
        { name: 'no code', in: { ...ON, code: null }, pick: (v) => v.code, out: '' },
      ],
      (c) => assert.deepEqual(c.pick(K.statusView(c.in)), c.out),
    );
  });

  it('starts when nothing is known or the last answer says off, else stops', () => {
    assert.equal(K.toggleAction(null), 'start');
    assert.equal(K.toggleAction(K.statusView(OFF)), 'start');
    assert.equal(K.toggleAction(K.statusView(ON)), 'stop');
    assert.equal(K.permissionMode(true), 'read_add');
    assert.equal(K.permissionMode(false), 'read_only');
  });
});

describe('the extra addresses', () => {
  it('lists every address but the preferred one as a link with its kind', () => {
    const kinds = ['Lan', 'GlobalV6', 'Vpn', 'LinkLocal', 'Loopback', 'Virtual', 'Other', 'Satellite<b>'];
    const got = K.extraAddresses(
      kinds.map((kind, i) => ({ ip: kind === 'GlobalV6' ? '2001:db8::1' : `10.0.0.${i}`, iface: 'x', kind, preferred: false })),
      7777,
    );
    assert.deepEqual(
      got.map((x) => `${x.url} ${x.kind}`),
      [
        'http://10.0.0.0:7777 LAN',
        'http://[2001:db8::1]:7777 IPv6',
        'http://10.0.0.2:7777 VPN',
        'http://10.0.0.3:7777 link-local',
        'http://10.0.0.4:7777 Loopback',
        'http://10.0.0.5:7777 Virtual',
        'http://10.0.0.6:7777 Other',
        'http://10.0.0.7:7777 Satellite<b>',
      ],
    );
    assert.deepEqual(K.extraAddresses([{ ip: '1.2.3.4', kind: 'Lan', preferred: true }, null, { kind: 'Lan' }, 'x'], 7777), []);
    assert.deepEqual(K.extraAddresses('nope', 7777), []);
  });
});

describe('the QR code', () => {
  const on = K.statusView(ON);
  const url = 'http://kitchen-pc.local:7778';
  it('shows by default, stays hidden once hidden, and is drawn only for a new address', () => {
    table(
      [
        { name: 'first time on', view: on, hidden: false, drawn: null, out: { canToggle: true, shown: true, label: 'Hide QR code', draw: url } },
        { name: 'same address again', view: on, hidden: false, drawn: url, out: { canToggle: true, shown: true, label: 'Hide QR code', draw: null } },
        { name: 'another port', view: K.statusView({ ...ON, preferred_url: 'http://kitchen-pc.local:7779' }), hidden: false, drawn: url, out: { canToggle: true, shown: true, label: 'Hide QR code', draw: 'http://kitchen-pc.local:7779' } },
        { name: 'hidden by the user', view: on, hidden: true, drawn: null, out: { canToggle: true, shown: false, label: 'Show QR code', draw: null } },
        { name: 'no preferred address', view: K.statusView({ ...ON, preferred_url: null }), hidden: false, drawn: null, out: { canToggle: false, shown: false, label: 'Show QR code', draw: null } },
        { name: 'off', view: K.statusView(OFF), hidden: false, drawn: url, out: { canToggle: false, shown: false, label: 'Show QR code', draw: null } },
        { name: 'nothing known', view: null, hidden: false, drawn: null, out: { canToggle: false, shown: false, label: 'Show QR code', draw: null } },
      ],
      (c) => assert.deepEqual(K.qrPlan(c.view, c.hidden, c.drawn), c.out),
    );
    assert.equal(K.qrName(url), 'QR code for http://kitchen-pc.local:7778');
    assert.equal(K.qrCaption(url), 'Scan to open http://kitchen-pc.local:7778. The access code is not in the QR code.');
  });
});

describe('the sessions', () => {
  const NOW = Date.UTC(2025, 0, 1, 12, 0, 0);
  it('says who, from where, since when and what the server allows', () => {
    const list = [
      { id: 'S1', ip: '192.168.1.9', agent: 'Firefox on Linux', connected_ms: NOW - 5 * 60000, last_active_ms: NOW },
      { id: 'S2', ip: 'fe80::1', agent: '\u202eSafari\u0007 on iPhone', connected_ms: NOW - 3000, last_active_ms: NOW },
      { id: 'S3', ip: '', agent: '', connected_ms: 'never', last_active_ms: 0 },
      { ip: '1.2.3.4', agent: 'no id' },
    ];
    assert.deepEqual(K.sessionViews(list, false, NOW), [
      { id: 'S1', line: 'Firefox on Linux - 192.168.1.9 - Connected 5 minutes ago - Read only' },
      { id: 'S2', line: 'Safari on iPhone - fe80::1 - Connected just now - Read only' },
      { id: 'S3', line: 'A browser - an unknown address - Connected at an unknown time - Read only' },
    ]);
    assert.match(K.sessionViews(list, true, NOW)[0].line, / - Read and add$/);
    assert.deepEqual(K.sessionViews(null, true, NOW), []);
    table(
      [
        { n: 0, out: '0 sessions' },
        { n: 1, out: '1 session' },
        { n: 3, out: '3 sessions' },
      ],
      (c) => assert.equal(K.sessionCountText(c.n), c.out),
    );
  });
});
