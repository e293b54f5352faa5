// Every command name the pages write is one the router has: a misspelt name would pass every page
// test against a stand-in that answers anything, and meet "Command <name> not found" in the app.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { table } from './table.js';
import { commandList } from './command_list.js';
import { features } from '../frame_core.js';

const UI_DIR = path.resolve(import.meta.dirname, '..');

// The forms in which the pages name a command: the bridge's own calls and the page helpers
// that hand their name on to it. The name is the literal in group 2.
const CALL_FORMS = [
  { form: 'invoke', re: /\binvoke\(\s*(['"])([^'"\n]*)\1/g },
  { form: 'invoke, one of two', re: /\binvoke\([^()\n]*?\?\s*(['"])([^'"\n]*)\1\s*:\s*(['"])([^'"\n]*)\3/g, groups: [2, 4] },
  { form: "the bridge's call", re: /\bbridge\.call\(\s*(['"])([^'"\n]*)\1/g },
  { form: 'a link', re: /\bdata-command=(['"])([^'"\n]*)\1/g },
  { form: 'ask', re: /\bask\(\s*(['"])([^'"\n]*)\1/g },
  { form: 'sendBox', re: /\bsendBox\(\s*[\w$.]+,\s*(['"])([^'"\n]*)\1/g },
  { form: 'poll', re: /\bpoll\(\s*(['"])[^'"\n]*\1,\s*(['"])([^'"\n]*)\2/g, groups: [3] },
  { form: 'updatesMissingIf', re: /\bupdatesMissingIf\(\s*(['"])([^'"\n]*)\1/g },
];

function lineOf(text, index) {
  return text.slice(0, index).split('\n').length;
}

// Each command name `text` writes in one of the call forms, with where.
function calledNames(text) {
  const found = [];
  for (const { form, re, groups = [2] } of CALL_FORMS) {
    for (const m of text.matchAll(re)) for (const g of groups) found.push({ name: m[g], form, line: lineOf(text, m.index) });
  }
  return found;
}

function distance(a, b) {
  let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i += 1) {
    const row = [i];
    for (let j = 1; j <= b.length; j += 1) row.push(Math.min(prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1)));
    prev = row;
  }
  return prev[b.length];
}

// Names held in tables and handed on through a variable are in no call form: any snake_case
// literal a letter or two from a command, and no command itself, is taken for a misspelt one.
function nearMisses(text, known) {
  const found = [];
  for (const m of text.matchAll(/(['"])([a-z][a-z0-9]*(?:_[a-z0-9]+)+)\1/g)) {
    const name = m[2];
    if (known.has(name)) continue;
    const near = [...known].find((k) => Math.abs(k.length - name.length) <= 2 && distance(k, name) <= 2);
    if (near) found.push({ name, near, line: lineOf(text, m.index) });
  }
  return found;
}

function pageFiles() {
  return fs
    .readdirSync(UI_DIR)
    .filter((f) => /\.(js|html)$/.test(f))
    .map((f) => ({ file: f, text: fs.readFileSync(path.join(UI_DIR, f), 'utf8') }));
}

describe('command names in the pages', () => {
  const known = new Set(commandList().map((c) => c.name));

  it('finds a name in each form the pages call a command in, misspelt or not', () => {
    table(
      [
        { text: "T.invoke('get_status')", names: ['get_status'] },
        { text: 'await window.__tolvarine.invoke("get_statsu", {})', names: ['get_statsu'] },
        { text: "bridge.call('quit_app').catch(() => {})", names: ['quit_app'] },
        { text: "T.invoke(how === 'replace' ? 'replace_vault_v3' : 'create_new_vault_v3')", names: ['replace_vault_v3', 'create_new_vault_v3'] },
        { text: '<a href="#" data-command="open_link" data-target="x">', names: ['open_link'] },
        { text: "ask('vault_exists', { path })", names: ['vault_exists'] },
        { text: "sendBox(auto, 'set_autostart', { enabled: true })", names: ['set_autostart'] },
        { text: "poll('pair_request', 'lan_pair_request_notice_cmd', {}, '')", names: ['lan_pair_request_notice_cmd'] },
        { text: "updatesMissingIf('check_for_update', e)", names: ['check_for_update'] },
        { text: "T.invoke(cmd, args); T.on('status', f)", names: [] },
      ],
      ({ text, names }) => assert.deepEqual(calledNames(text).map((c) => c.name), names),
    );
  });

  it('takes a literal a letter or two from a command for a misspelt one, and a far one for none', () => {
    const some = new Set(['set_sync_pins', 'get_status']);
    table(
      [
        { text: "['sw-sync-pins', 'set_snyc_pins', 'enabled']", misses: ['set_snyc_pins'] },
        { text: "['sw-sync-pins', 'set_sync_pins', 'enabled']", misses: [] },
        { text: "const KEY = 'last_open_tab';", misses: [] },
        { text: "T.on('get_statsu')", misses: ['get_statsu'] },
      ],
      ({ text, misses }) => assert.deepEqual(nearMisses(text, some).map((c) => c.name), misses),
    );
  });

  it('calls only commands the router has', () => {
    const unknown = [];
    let calls = 0;
    for (const { file, text } of pageFiles()) {
      for (const c of calledNames(text)) {
        calls += 1;
        if (!known.has(c.name)) unknown.push(`${file}:${c.line}: ${c.name} (${c.form})`);
      }
    }
    assert.ok(calls > 0, 'the scan found no command calls at all');
    assert.deepEqual(unknown, []);
  });

  it('holds no misspelt command name in a table', () => {
    const misses = [];
    for (const { file, text } of pageFiles()) {
      for (const m of nearMisses(text, known)) misses.push(`${file}:${m.line}: ${m.name} (is it ${m.near}?)`);
    }
    assert.deepEqual(misses, []);
  });
});

// A screen offered while its commands still answer "not available" is a dead end for the user;
// one held back after they are served hides what the build can do.
describe('what the pages offer and what the router serves', () => {
  const FEATURE_COMMANDS = {
    localNetwork: ['get_peers', 'sync_status', 'set_peer_trust', 'add_manual_peer', 'mesh_sync_now'],
    lanPairing: ['lan_approve_browse_start_cmd', 'lan_pair_code_create_cmd', 'lan_approve_deliver_cmd', 'lan_join_start_cmd', 'lan_join_confirm_cmd', 'probe_lan_vault', 'lan_setup_present', 'setup_waiting_start'],
  };

  it('turns a feature on exactly when the router serves its commands', () => {
    const served = new Map(commandList().map((c) => [c.name, c.served === true]));
    assert.deepEqual(Object.keys(features).sort(), Object.keys(FEATURE_COMMANDS).sort());
    const wrong = [];
    for (const [flag, cmds] of Object.entries(FEATURE_COMMANDS)) {
      for (const cmd of cmds) if (served.get(cmd) !== features[flag]) wrong.push(`${flag} is ${features[flag]} but ${cmd} is ${served.has(cmd) ? (served.get(cmd) ? 'served' : 'not served') : 'unknown'}`);
    }
    assert.deepEqual(wrong, []);
  });
});
