// The Clipboard tab and the sync/history/transfer sections of Settings in a real WebKitGTK page,
// with the native side played by the stand-in bridge: the list and its search, previews, pin
// and delete, the file-clip band, the join banner, the method editor, the switches and the
// history form.
import { describe, it, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { missingTools, suitePage } from './webkit_page.js';

const missing = missingTools();
const RUNNING = {
  running: true,
  app_version: '0.21.40',
  other_devices_seen: true,
  sync_ok: true,
  sync_mode: 'lan_only',
  sync_root: '',
  peers_connected: 1,
  last_sync_ms: 1,
  display_limit: 10,
  paused: false,
  text_only: false,
  sync_pins: true,
  max_clip_mb: 10,
  history_limit: 500,
  text_retention_days: 0,
  sensitive_mode: 'off',
  sensitive_ttl_minutes: 60,
  sensitive_detection_note: '',
  ignore_patterns: [],
  telemetry_enabled: false,
  auto_send_reports: false,
  auto_save_received: true,
  notifications: true,
  receiving_mode: 'always_ask',
  save_dir: '/home/u/Downloads',
};
const NOW = Date.now();
const SPECIAL_KEYS = { Enter: '\uE007', Escape: '\uE00C', ArrowUp: '\uE013', ArrowDown: '\uE015' };
const clip = (id, preview, extra) => ({ id, name: `c${id}`, ts: NOW - id * 60000, device: 'Desk', mime: 'text/plain', preview, saved: true, saved_path: null, pinned: false, thumb: null, ...extra });
const HISTORY = [
  clip(1, 'Invoice 2291 for March'),
  clip(2, 'lunch at noon?'),
  clip(3, '<img src=x onerror="window.__pwned=1"><b>bold invoice</b>', { device: '<i>Evil</i>\u202eLaptop' }),
  clip(4, 'file.pdf', { mime: 'application/x-tolvarine-file', saved: false }),
];

if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

describe('clipboard tab and sync settings in WebKit', { skip: Boolean(missing) }, () => {
  const page = suitePage();
  beforeEach(async () => {
    await page.open();
    await page.run(() => localStorage.clear());
  });

  // The running pane with this status and history, after one poll whose answers have landed.
  const start = (status, history, answers) =>
    page.run(
      async (st, hist, extra) => {
        window.__backend.status = st;
        window.__backend.answers.get_history = { value: hist };
        Object.assign(window.__backend.answers, extra || {});
        await TvrFrame.refresh();
        await new Promise((r) => setTimeout(r, 30));
      },
      status,
      history,
      answers || {},
    );
  const settle = (ms = 30) => page.run((t) => new Promise((r) => setTimeout(r, t)), ms);
  const calls = (cmd) => page.run((c) => window.__backend.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
  const rows = () =>
    page.run(() =>
      Array.from(document.querySelectorAll('#clip-list > li')).map((li) => ({
        id: Number(li.dataset.id),
        text: li.querySelector('.clip-preview').textContent,
        marks: Array.from(li.querySelectorAll('mark')).map((m) => m.textContent),
        device: li.querySelector('.clip-device').textContent,
        pinned: Boolean(li.querySelector('.chip')),
        selected: li.classList.contains('selected') && li.getAttribute('aria-current') === 'true',
      })),
    );
  const typeSearch = (text) =>
    page.run((t) => {
      const box = document.getElementById('clip-search');
      box.focus();
      box.value = t;
      box.dispatchEvent(new Event('input', { bubbles: true }));
    }, text);
  // Characters and Enter typed through the browser's input path, one key at a time.
  const pressKeys = async (keys) => {
    const acts = [];
    for (const k of keys) {
      const value = SPECIAL_KEYS[k] || k;
      acts.push({ type: 'keyDown', value }, { type: 'keyUp', value });
    }
    await page.request('POST', `/session/${page.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: acts }] });
    await page.request('DELETE', `/session/${page.session}/actions`);
  };
  // A screenshot with `id` (and the Settings section holding it, if any) in view.
  const shot = async (name, id) => {
    if (!page.shots) return;
    if (id) {
      await page.run((target) => {
        const el = document.getElementById(target);
        if (el instanceof HTMLDetailsElement) el.open = true;
        const section = el.closest('details.settings-section');
        if (section) section.open = true;
        el.scrollIntoView({ block: 'start' });
      }, id);
    }
    await page.screenshot(path.join(page.shots, name));
  };

  describe('the history list', () => {
    it('lists clips but not file clips, shows markup as text and counts waiting files', async () => {
      await start(RUNNING, HISTORY);
      const got = await rows();
      assert.deepEqual(
        got.map((r) => r.id),
        [1, 2, 3],
      );
      assert.equal(got[2].text, '<img src=x onerror="window.__pwned=1"><b>bold invoice</b>');
      assert.equal(got[2].device, '<i>Evil</i>Laptop');
      const page1 = await page.run(() => ({
        markup: document.querySelectorAll('#clip-list img, #clip-list b, #clip-list i').length,
        pwned: window.__pwned === 1,
        badge: document.getElementById('files-badge').textContent,
        del: document.querySelector('#clip-list li .clip-delete').getAttribute('aria-label'),
        clearAll: !document.getElementById('clip-clear-row').hidden,
        errors: window.__backend.pageErrors,
      }));
      assert.deepEqual(page1, { markup: 0, pwned: false, badge: '1', del: 'Delete clip from Desk', clearAll: true, errors: [] });
      await shot('clip-list.png');
    });

    it('names each row by the device the user knows, as the devices page does, and an unknown one by its id', async () => {
      const own = { ...RUNNING, device_id: '0a0a0a0a', device_name: 'Studio laptop' };
      const history = [
        clip(1, 'mine', { device: '0a0a0a0a' }),
        clip(2, 'from the kitchen', { device: 'b1b2b3b4' }),
        clip(3, 'from somewhere', { device: 'c0c0c0c0' }),
      ];
      const peers = { value: [{ device_id: 'b1b2b3b4', name: 'Kitchen PC', online: true, trusted: true, pending: 0, last_seen_secs: 1 }] };
      const cases = [
        { what: 'own clips by this device\'s name, a peer\'s by its name', answers: { get_peers: peers }, devices: ['Studio laptop', 'Kitchen PC', 'c0c0c0c0'] },
        { what: 'with no peer list, only the own name is known', answers: { get_peers: { reject: { message: 'not available' } } }, devices: ['Studio laptop', 'b1b2b3b4', 'c0c0c0c0'] },
      ];
      for (const c of cases) {
        await page.open();
        await start(own, history, c.answers);
        await settle();
        const got = await rows();
        assert.deepEqual(
          got.map((r) => r.device),
          c.devices,
          c.what,
        );
        const labels = await page.run(() => Array.from(document.querySelectorAll('#clip-list .clip-delete')).map((b) => b.getAttribute('aria-label')));
        assert.deepEqual(
          labels,
          c.devices.map((d) => `Delete clip from ${d}`),
          c.what,
        );
      }
      // A name learned on a later poll relabels the rows already on screen.
      await page.run(async (p) => {
        window.__backend.answers.get_peers = p;
        await TvrFrame.refresh();
        await new Promise((r) => setTimeout(r, 30));
      }, peers);
      await settle();
      assert.deepEqual(
        (await rows()).map((r) => r.device),
        ['Studio laptop', 'Kitchen PC', 'c0c0c0c0'],
      );
    });

    it('names a row written through the shared folder by the vault entry that holds its key', async () => {
      const own = { ...RUNNING, sync_mode: 'folder', device_id: '0a0a0a0a', device_name: 'Studio laptop' };
      const history = [clip(1, 'from the office', { device: 'b1b2b3b4' }), clip(2, 'from an old version', { device: 'c0c0c0c0' }), clip(3, 'mine', { device: '0a0a0a0a' })];
      const entry = (name, ids, self) => ({ devicePub: `${name}=`, name, fingerprint: '', isThisDevice: self === true, ...(ids ? { deviceIds: ids } : {}) });
      const cases = [
        {
          what: 'the entry holding its id names it; one whose writer did not say stays an id',
          vault: [entry('Studio laptop', ['0a0a0a0a'], true), entry('Office desktop', ['b1b2b3b4']), entry('Old version', [])],
          devices: ['Office desktop', 'c0c0c0c0', 'Studio laptop'],
        },
        {
          what: 'an answer without ids at all falls back to the ids',
          vault: [entry('Studio laptop', null, true), entry('Office desktop', null)],
          devices: ['b1b2b3b4', 'c0c0c0c0', 'Studio laptop'],
        },
      ];
      for (const c of cases) {
        await page.open();
        await start(own, history, { list_trusted_devices_v3: { value: c.vault }, get_peers: { reject: { message: 'not available' } } });
        await settle();
        assert.deepEqual(
          (await rows()).map((r) => r.device),
          c.devices,
          c.what,
        );
        const labels = await page.run(() => Array.from(document.querySelectorAll('#clip-list .clip-pin')).map((b) => b.getAttribute('aria-label')));
        assert.deepEqual(
          labels,
          c.devices.map((d) => `Pin clip from ${d}`),
          c.what,
        );
      }
    });

    it('writes nothing to the page when a poll brings the same answers', async () => {
      await start(RUNNING, HISTORY, {
        get_clipboard_files: { value: [{ path: '/tmp/a.png', name: 'a.png', size: 5 }] },
        file_clip_band: { value: { band: 'confirm', count: 1, total: 5, auto_bytes: 1, hard_bytes: 100, message: '' } },
        lan_approve_browse_poll_cmd: { value: [{ name: 'Phone', hosts: ['10.1.1.2'], port: 7, pv: 3, source: 'advertised' }] },
        media_usage: { value: { used_bytes: 2048, budget_bytes: 209715200, max_age_days: 30 } },
      });
      await page.run(() => {
        window.__backend.tick(1500);
        window.__backend.tick(3000);
      });
      await settle();
      const changes = await page.run(async () => {
        const seen = [];
        const obs = new MutationObserver((list) => {
          for (const m of list) seen.push(`${m.type} ${m.target.id || m.target.className || m.target.nodeName} ${m.attributeName || ''}`);
        });
        for (const id of ['tab-clip', 'settings-choices']) {
          obs.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
        }
        for (let i = 0; i < 2; i += 1) {
          await TvrFrame.refresh();
          window.__backend.tick(1500);
          window.__backend.tick(3000);
          await new Promise((r) => setTimeout(r, 40));
        }
        obs.disconnect();
        return seen;
      });
      assert.deepEqual(changes, []);
      const shown = await page.run(() => [document.getElementById('file-band').hidden, document.getElementById('pair-wait-banner').hidden]);
      assert.deepEqual(shown, [false, false], 'the band and the banner were up while nothing changed');
    });

    it('filters at once, highlights as text, then takes the debounced full-text answer', async () => {
      await start(RUNNING, HISTORY, { search_history: { value: [clip(9, 'archived INVOICE <u>old</u>'), clip(10, 'x', { mime: 'application/x-tolvarine-file' })] } });
      // Typed and checked inside the page: a timer due sooner always fires before the debounce's.
      const early = await page.run(async () => {
        const box = document.getElementById('clip-search');
        box.focus();
        box.value = 'InVoice';
        box.dispatchEvent(new Event('input', { bubbles: true }));
        const count = () => window.__backend.calls.filter((c) => c.cmd === 'search_history').length;
        const atOnce = count();
        const local = Array.from(document.querySelectorAll('#clip-list > li')).map((li) => [Number(li.dataset.id), Array.from(li.querySelectorAll('mark')).map((m) => m.textContent)]);
        const counter = document.getElementById('clip-counter').textContent;
        await new Promise((r) => setTimeout(r, 100));
        return { sent: [atOnce, count()], local, counter };
      });
      assert.deepEqual(early, {
        sent: [0, 0],
        local: [
          [1, ['Invoice']],
          [3, ['invoice']],
        ],
        counter: '2 matches',
      });
      await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'search_history'), 'the debounced search');
      assert.deepEqual(await calls('search_history'), [{ query: 'invoice', limit: 200, offset: 0 }]);
      await settle();
      await shot('clip-search.png');
      assert.deepEqual(
        (await rows()).map((r) => [r.id, r.text, r.marks]),
        [[9, 'archived INVOICE <u>old</u>', ['INVOICE']]],
      );
      assert.equal(await page.run(() => document.querySelectorAll('#clip-list u').length), 0);
    });

    it('sends one search per pause in typing', async () => {
      await start(RUNNING, HISTORY);
      await page.run(async () => {
        const box = document.getElementById('clip-search');
        box.focus();
        for (const q of ['i', 'in', 'inv', 'invo']) {
          box.value = q;
          box.dispatchEvent(new Event('input', { bubbles: true }));
          await new Promise((r) => setTimeout(r, 60));
        }
      });
      await settle(400);
      assert.deepEqual(await calls('search_history'), [{ query: 'invo', limit: 200, offset: 0 }]);
      await typeSearch('');
      await settle(400);
      assert.equal((await calls('search_history')).length, 1, 'an emptied box searches nothing');
      assert.equal(await page.run(() => document.getElementById('clip-counter').textContent), '');
    });

    it('drops a search answer that arrives after a newer one', async () => {
      await start(RUNNING, HISTORY, {
        search_history: [
          { value: [clip(20, 'stale lunch answer')], delayMs: 500 },
          { value: [clip(21, 'fresh lunch answer')] },
        ],
      });
      await typeSearch('lunc');
      await page.waitFor(() => window.__backend.calls.filter((c) => c.cmd === 'search_history').length === 1, 'the first search');
      await typeSearch('lunch');
      await page.waitFor(() => window.__backend.calls.filter((c) => c.cmd === 'search_history').length === 2, 'the second search');
      await settle(700);
      assert.deepEqual(
        (await rows()).map((r) => r.id),
        [21],
      );
    });

    it('pins through the command and deletes only after the confirmation', async () => {
      await start(RUNNING, HISTORY);
      await page.run(() => document.querySelector('#clip-list li[data-id="2"] .clip-pin').click());
      await settle();
      assert.deepEqual(await calls('set_clip_pinned'), [{ id: 2, pinned: true }]);
      assert.ok((await calls('get_status')).length >= 2, 'the status poll ran after the pin');

      await page.run(() => document.querySelector('#clip-list li[data-id="2"] .clip-delete').click());
      const dialog = await page.run(() => ({
        title: document.getElementById('confirm-title').textContent,
        body: document.getElementById('confirm-body').textContent,
        ok: document.getElementById('confirm-ok').textContent,
        danger: document.getElementById('confirm-ok').className,
      }));
      assert.deepEqual(dialog, {
        title: 'Delete this clip everywhere?',
        body: 'Delete this clip from ALL your devices? This cannot be undone.',
        ok: 'Delete',
        danger: 'danger',
      });
      await shot('clip-delete-confirm.png');
      await page.press('Escape');
      await settle();
      assert.deepEqual(await calls('delete_history_item'), [], 'a dismissed question deletes nothing');

      // The back end deletes a moment after it answers: its next history still holds the clip.
      await page.run(() => document.querySelector('#clip-list li[data-id="2"] .clip-delete').click());
      await page.run(() => document.getElementById('confirm-ok').click());
      await settle();
      assert.deepEqual(await calls('delete_history_item'), [{ id: 2 }]);
      const meanwhile = await page.run(async (hist) => {
        await TvrFrame.refresh();
        await new Promise((r) => setTimeout(r, 30));
        const ids = Array.from(document.querySelectorAll('#clip-list > li')).map((li) => Number(li.dataset.id));
        window.__backend.answers.get_history = { value: hist };
        await TvrFrame.refresh();
        await new Promise((r) => setTimeout(r, 30));
        return ids;
      }, HISTORY.filter((e) => e.id !== 2));
      assert.deepEqual(meanwhile, [1, 3], 'an answer from before the delete landed does not bring it back');
      const after = await page.run(() => ({
        ids: Array.from(document.querySelectorAll('#clip-list > li')).map((li) => Number(li.dataset.id)),
        focus: document.activeElement.closest('li') ? Number(document.activeElement.closest('li').dataset.id) : document.activeElement.id,
      }));
      assert.deepEqual(after, { ids: [1, 3], focus: 3 });
    });

    it('keeps the row when a delete fails, and focuses the search box when the last clip goes', async () => {
      await start(RUNNING, [clip(1, 'only one')], { delete_history_item: { reject: { kind: 'storage', message: 'Disk is full.' } } });
      await page.run(() => document.querySelector('#clip-list li .clip-delete').click());
      await page.run(() => document.getElementById('confirm-ok').click());
      await settle();
      assert.equal((await rows()).length, 1);
      assert.equal(await page.run(() => document.getElementById('error-msg').textContent), 'Disk is full.');
      await page.run(() => {
        window.__backend.answers.delete_history_item = { value: null };
        window.__backend.answers.get_history = { value: [] };
        document.querySelector('#clip-list li .clip-delete').click();
      });
      await page.run(() => document.getElementById('confirm-ok').click());
      await settle();
      const after = await page.run(() => ({ focus: document.activeElement.id, empty: document.getElementById('clip-empty').textContent }));
      assert.deepEqual(after, { focus: 'clip-search', empty: 'Nothing here yet - copy something on any of your devices and it shows up here.' });
    });

    it('opens a preview on a click, copies on a double click and never leaves it open', async () => {
      await start(RUNNING, HISTORY, { preview_history_item: { value: { kind: 'text', text: 'Invoice 2291 for March\n<script>x</script> full text' } } });
      await page.run(() => document.querySelector('#clip-list li[data-id="1"] .clip-preview').click());
      await page.waitFor(() => document.querySelector('#clip-list li[data-id="1"] pre'), 'the preview');
      const pre = await page.run(() => document.querySelector('#clip-list li[data-id="1"] pre').textContent);
      assert.equal(pre, 'Invoice 2291 for March\n<script>x</script> full text');
      await shot('clip-preview.png');
      await page.run(() => {
        const p = document.querySelector('#clip-list li[data-id="1"] .clip-preview');
        p.click();
        p.click();
        p.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
      });
      await settle(400);
      const state = await page.run(() => ({
        open: !document.querySelector('#clip-list li[data-id="1"] .clip-full').hidden,
        status: document.getElementById('status-text').textContent,
      }));
      assert.deepEqual(state, { open: false, status: 'Copied to clipboard.' });
      assert.deepEqual(await calls('copy_history_item'), [{ id: 1 }]);
      assert.deepEqual(await calls('preview_history_item'), [{ id: 1 }], 'the second open would come from the cache');
    });

    it('shows each kind of preview, and says when one cannot load', async () => {
      const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
      const cases = [
        { name: 'image', answer: { value: { kind: 'image', image_b64: PNG } }, want: { img: 'Image clip preview', text: '' }, card: null },
        { name: 'files', answer: { value: { kind: 'files' } }, want: { img: null, text: 'No preview available for this clip.' }, card: null },
        {
          name: 'failure',
          answer: { reject: { kind: 'storage', message: 'The history database is locked.' } },
          want: { img: null, text: 'Could not load preview. Copy the clip to see it in another app.' },
          card: 'The history database is locked.',
        },
      ];
      for (const c of cases) {
        await start(RUNNING, [clip(1, 'Screenshot 1x1', { thumb: PNG, mime: 'image/png' })], { preview_history_item: c.answer });
        const got = await page.run(async () => {
          const row = () => document.querySelector('#clip-list li[data-id="1"]');
          const thumb = row().querySelector('.clip-thumb');
          const thumbOk = Boolean(thumb && thumb.src.startsWith('data:image/png;base64,'));
          row().querySelector('.clip-preview').dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
          await new Promise((r) => setTimeout(r, 50));
          const box = row().querySelector('.clip-full');
          const img = box.querySelector('img');
          return {
            thumbOk,
            img: img ? img.alt : null,
            text: img ? '' : box.textContent,
            card: document.getElementById('error-card').hidden ? null : document.getElementById('error-msg').textContent,
          };
        });
        assert.deepEqual(got, { thumbOk: true, ...c.want, card: c.card }, c.name);
        await page.open();
      }
      await start(RUNNING, [clip(1, 'Screenshot 1x1', { thumb: PNG, mime: 'image/png' })]);
      await page.run(() => document.querySelector('#clip-list li[data-id="1"] .clip-preview').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
      await settle();
      assert.equal(await page.run(() => document.getElementById('status-text').textContent), 'Image copied. Paste it into a file manager or an image app.');
    });

    it('selects with arrows, copies with Enter, clears with Escape and types from anywhere', async () => {
      // The full-text answer agrees with the local match, however late the check below runs.
      await start(RUNNING, HISTORY, { search_history: { value: [HISTORY[1]] } });
      await page.run(() => document.getElementById('tabbtn-clip').focus());
      await pressKeys(['ArrowDown']);
      // The tab bar keeps its own arrows: move focus to the list first.
      await page.run(() => document.querySelector('#clip-list li[data-id="1"] .clip-preview').focus());
      await pressKeys(['ArrowDown', 'ArrowDown', 'ArrowDown']);
      let sel = (await rows()).filter((r) => r.selected).map((r) => r.id);
      assert.deepEqual(sel, [3], 'stops on the last row');
      assert.equal(await page.run(() => document.activeElement.closest('li') && document.activeElement.closest('li').dataset.id), '3', 'focus follows the selection in the list');
      await shot('clip-keyboard.png');
      await pressKeys(['Enter']);
      await settle();
      assert.deepEqual(await calls('copy_history_item'), [{ id: 3 }]);
      await pressKeys(['l', 'u']);
      const typed = await page.run(() => ({ value: document.getElementById('clip-search').value, focus: document.activeElement.id }));
      assert.deepEqual(typed, { value: 'lu', focus: 'clip-search' });
      assert.deepEqual(
        (await rows()).map((r) => r.id),
        [2],
      );
      await page.press('Escape');
      const cleared = await page.run(() => ({ value: document.getElementById('clip-search').value, focus: document.activeElement.id }));
      assert.deepEqual(cleared, { value: '', focus: 'clip-search' });
      await page.press('Escape');
      assert.notEqual(await page.run(() => document.activeElement.id), 'clip-search');
    });

    it('answers each outcome of "Delete all clips..." and enables the button again', async () => {
      await start(RUNNING, HISTORY);
      const cases = [
        { name: 'done', answer: { value: null }, toast: 'History cleared on all devices.', card: null },
        { name: 'cancelled in the native dialog', answer: { reject: { kind: 'internal', message: 'Delete cancelled.', context: 'command' } }, toast: '', card: null },
        { name: 'failed', answer: { reject: { kind: 'storage', message: 'The sync folder is read-only.' } }, toast: '', card: 'The sync folder is read-only.' },
      ];
      for (const c of cases) {
        const got = await page.run(async (answer) => {
          Tvr.clearToast();
          Tvr.showError('');
          // Answered a moment later, as the native dialog does.
          window.__backend.answers.clear_remote_history = { ...answer, delayMs: 40 };
          const btn = document.getElementById('clip-clear-all');
          btn.click();
          const during = btn.disabled;
          await new Promise((r) => setTimeout(r, 100));
          return {
            during,
            after: btn.disabled,
            toast: document.getElementById('status-text').textContent,
            card: document.getElementById('error-card').hidden ? null : document.getElementById('error-msg').textContent,
          };
        }, c.answer);
        assert.deepEqual(got, { during: true, after: false, toast: c.toast, card: c.card }, c.name);
      }
    });

    it('moves the selection to the row that took the place of a clip deleted elsewhere', async () => {
      await start(RUNNING, HISTORY);
      await page.run(() => document.querySelector('#clip-list li[data-id="2"] .clip-preview').focus());
      const after = await page.run(async (hist) => {
        window.__backend.answers.get_history = { value: hist };
        await TvrFrame.refresh();
        await new Promise((r) => setTimeout(r, 30));
        return Array.from(document.querySelectorAll('#clip-list > li.selected')).map((li) => Number(li.dataset.id));
      }, HISTORY.filter((e) => e.id !== 2));
      assert.deepEqual(after, [3]);
      const emptied = await page.run(async () => {
        window.__backend.answers.get_history = { value: [] };
        await TvrFrame.refresh();
        await new Promise((r) => setTimeout(r, 30));
        return [document.querySelectorAll('#clip-list > li').length, TvrClip.selectedId()];
      });
      assert.deepEqual(emptied, [0, null]);
    });

    it('grows by one batch when arrowing past the last row of many matches', async () => {
      const many = Array.from({ length: 400 }, (_, i) => clip(100 + i, `match number ${i}`));
      await start({ ...RUNNING, display_limit: 10 }, many, { search_history: { value: many } });
      await typeSearch('match');
      await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'search_history'), 'the full-text search');
      await settle();
      assert.equal(await page.run(() => document.getElementById('clip-counter').textContent), '400 matches - scroll for more');
      // Growth near the bottom of the window runs on its own first; wait until it rests.
      await page.run(async () => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        let n = -1;
        while (n !== document.querySelectorAll('#clip-list > li').length) {
          n = document.querySelectorAll('#clip-list > li').length;
          await frame();
        }
        document.querySelector('#clip-list li:last-child .clip-preview').focus({ preventScroll: true });
      });
      const before = (await rows()).length;
      await pressKeys(['ArrowDown']);
      const after = await rows();
      assert.ok(after.length >= before + 10, `grew from ${before} to ${after.length}`);
      assert.ok(after.findIndex((r) => r.selected) >= before, 'the selection moved past the old last row');
    });
  });

  describe('the file-clip band and the join banner', () => {
    const files = [
      { path: '/tmp/a.png', name: 'a.png', size: 1 },
      { path: '/tmp/b.png', name: 'b.png', size: 2 },
    ];
    it('offers to send a selection and redraws it after a send', async () => {
      await start(RUNNING, HISTORY, {
        get_clipboard_files: { value: files },
        file_clip_band: { value: { band: 'confirm', count: 2, total: 3 * 1048576, auto_bytes: 1048576, hard_bytes: 10485760, message: '' } },
      });
      const band = () => page.run(() => ({ shown: !document.getElementById('file-band').hidden, text: document.getElementById('file-band-text').textContent, send: document.getElementById('file-band-send').textContent }));
      assert.deepEqual(await band(), { shown: true, text: '2 files (3 MB) copied. Sync as a clip?', send: 'Send' });
      await shot('clip-file-band.png');
      await page.run(() => document.getElementById('file-band-send').click());
      await settle();
      assert.equal((await band()).send, 'Sent');
      assert.equal((await calls('approve_file_clip')).length, 1);
      await page.run(() => window.__backend.tick(1500));
      await settle();
      assert.equal((await band()).send, 'Send', 'the same selection can be sent again');
      await page.run(() => {
        window.__backend.answers.file_clip_band = { value: { band: 'auto', count: 2, total: 3 } };
        window.__backend.tick(1500);
      });
      await settle();
      assert.equal((await band()).shown, false);
    });

    it('speaks once after three failed file checks in a row', async () => {
      await start(RUNNING, HISTORY, { get_clipboard_files: { reject: { kind: 'internal', message: 'x' } } });
      const said = [];
      for (let i = 0; i < 2; i += 1) {
        await page.run(() => {
          Tvr.clearToast();
          window.__backend.tick(1500);
        });
        await settle();
        said.push(await page.run(() => document.getElementById('status-text').textContent));
      }
      assert.deepEqual(said, ['', 'Clipboard file check is unavailable. Restart Tolvarine if this persists.'], 'the first check ran at start');
    });

    it("does not offer a request again that the frame's notice offers", async () => {
      const phone = { name: 'Phone', hosts: ['10.1.1.2'], port: 0, pv: 6, source: 'asked', requestId: 'r9' };
      await start(RUNNING, HISTORY, {
        lan_approve_browse_poll_cmd: { value: [phone] },
        lan_pair_request_notice_cmd: { value: { id: 'r9', name: 'Phone' } },
      });
      const shown = () =>
        page.run(() => ({ notice: !document.getElementById('pair-request-notice').hidden, banner: !document.getElementById('pair-wait-banner').hidden }));
      for (let i = 0; i < 2; i++) {
        await page.run(() => window.__backend.tick(3000));
        await settle();
        assert.deepEqual(await shown(), { notice: true, banner: false });
      }
      // Once the notice has gone (its first minute is over) the banner offers it.
      await page.run(() => {
        window.__backend.answers.lan_pair_request_notice_cmd = { value: null };
        window.__backend.tick(3000);
      });
      await settle();
      await page.run(() => window.__backend.tick(3000));
      await settle();
      assert.deepEqual(await shown(), { notice: false, banner: true });
    });

    it('hides a dismissed banner until another device asks', async () => {
      const phone = { name: '<b>Phone</b>', hosts: ['10.1.1.2'], port: 7, pv: 3, source: 'asked', requestId: 'r9' };
      await start(RUNNING, HISTORY, { lan_approve_browse_poll_cmd: { value: [phone] } });
      const banner = () => page.run(() => ({ shown: !document.getElementById('pair-wait-banner').hidden, text: document.getElementById('pair-wait-text').textContent }));
      await page.run(() => window.__backend.tick(3000));
      await settle();
      assert.deepEqual(await banner(), { shown: true, text: '"<b>Phone</b>" wants to join. It only gets in once you show it a code.' });
      await page.run(() => document.getElementById('pair-wait-dismiss').click());
      await page.run(() => window.__backend.tick(3000));
      await settle();
      assert.equal((await banner()).shown, false);
      await page.run(
        (p) => {
          window.__backend.answers.lan_approve_browse_poll_cmd = { value: [{ ...p, hosts: ['10.1.1.3'] }] };
          window.__backend.tick(3000);
        },
        phone,
      );
      await settle();
      assert.equal((await banner()).shown, true, 'another address asks again');
      const handed = await page.run(async () => {
        const got = [];
        Tvr.on('acceptNearbyRequest', (r) => got.push(['accept', r]));
        Tvr.on('startNearbyPairing', (r) => got.push(['offer', r]));
        document.getElementById('pair-wait-go').click();
        await new Promise((r) => setTimeout(r, 30));
        return { got, addOpen: document.getElementById('add-device').classList.contains('show'), banner: document.getElementById('pair-wait-banner').hidden };
      });
      assert.deepEqual(handed, { got: [['accept', { requestId: 'r9', name: '<b>Phone</b>' }]], addOpen: true, banner: true });
    });
  });

  describe('sync, history and transfer settings', () => {
    const openSettings = () =>
      page.run(() => {
        Tvr.selectTab('settings');
        for (const d of document.querySelectorAll('#settings-choices details.settings-section')) d.open = true;
      });

    it('offers the local network as this build can sync, and opens the editor on a method it can take', async () => {
      const cases = [
        {
          name: 'as shipped: the local network syncs',
          closed: { name: 'Local network', desc: 'Devices sync directly while they are on the same Wi-Fi or wired network.' },
          open: { label: 'Local network (recommended)', selectable: true, selected: 'lan_only', folderRow: false, lanHint: true },
          shot: 'settings-sync-network.png',
        },
        {
          name: 'a build that cannot sync over the local network',
          localNetwork: false,
          closed: {
            name: 'Local network',
            desc: 'This version of Tolvarine does not sync over the local network yet, so your clips stay on this device. Choose a shared cloud or NAS folder or a WebDAV server to sync them.',
          },
          open: { label: 'Local network (coming in a later version)', selectable: false, selected: 'folder', folderRow: true, lanHint: false },
          shot: 'settings-sync-no-network.png',
        },
      ];
      for (const c of cases) {
        await page.open();
        if (c.localNetwork !== undefined) await page.run((on) => (TvrCore.features.localNetwork = on), c.localNetwork);
        // A device set up on the local network.
        await start({ ...RUNNING, sync_mode: 'lan_only' }, HISTORY);
        await openSettings();
        const closed = await page.run(() => ({
          name: document.getElementById('sync-method-name').textContent,
          desc: document.getElementById('sync-method-desc').textContent,
        }));
        await page.run(() => document.getElementById('sync-change').click());
        await settle();
        const open = await page.run(() => {
          const lan = document.querySelector('#sync-new-method option[value="lan_only"]');
          return {
            label: lan.textContent,
            selectable: !lan.disabled,
            selected: document.getElementById('sync-new-method').value,
            folderRow: !document.getElementById('sync-folder-row').hidden,
            lanHint: !document.getElementById('sync-lan-hint').hidden,
          };
        });
        await shot(c.shot, 'settings-sync');
        assert.deepEqual(closed, c.closed, c.name);
        assert.deepEqual(open, c.open, c.name);
      }
    });

    it('refuses the folder method without a folder, asking nothing', async () => {
      await start(RUNNING, HISTORY);
      await openSettings();
      await page.run(() => {
        document.getElementById('sync-change').click();
        const sel = document.getElementById('sync-new-method');
        sel.value = 'folder';
        sel.dispatchEvent(new Event('change', { bubbles: true }));
        document.getElementById('sync-apply').click();
      });
      await settle();
      const got = await page.run(() => ({
        line: document.getElementById('sync-editor-error').textContent,
        path: document.getElementById('sync-folder-path').textContent,
        dialog: document.getElementById('confirm-overlay').classList.contains('show'),
        editor: !document.getElementById('sync-editor').hidden,
        button: document.getElementById('sync-change').hidden,
      }));
      assert.deepEqual(got, { line: 'Choose the shared cloud or NAS folder first.', path: 'Choose a folder', dialog: false, editor: true, button: true });
      assert.deepEqual(await calls('set_sync_mode'), []);
      await shot('settings-sync-editor.png', 'settings-sync');
    });

    it('re-applies the current folder without asking, and asks before a change', async () => {
      await start({ ...RUNNING, sync_mode: 'folder', sync_root: '/srv/share' }, HISTORY, { pick_folder_path: { value: '/srv/new' } });
      await openSettings();
      await page.run(() => {
        document.getElementById('sync-change').click();
        document.getElementById('sync-apply').click();
      });
      await settle();
      assert.deepEqual(await calls('set_sync_mode'), [{ mode: 'folder', syncRoot: null }]);
      assert.equal(await page.run(() => document.getElementById('sync-editor').hidden), true, 'closed on success');

      await page.run(() => {
        document.getElementById('sync-change').click();
        document.getElementById('sync-choose-folder').click();
      });
      await settle();
      await page.run(() => document.getElementById('sync-apply').click());
      await settle();
      const body = await page.run(() => Array.from(document.querySelectorAll('#confirm-body p')).map((p) => p.textContent));
      assert.deepEqual(body, [
        'Change how Tolvarine syncs?',
        'New method: Shared cloud or NAS folder',
        'Existing clips are not deleted. Your connected Tolvarine devices will be told to use this method too.',
      ]);
      await page.run(() => document.getElementById('confirm-ok').click());
      await settle();
      assert.deepEqual((await calls('set_sync_mode'))[1], { mode: 'folder', syncRoot: '/srv/new' });
    });

    it('keeps what was typed after a refused WebDAV switch and empties the password after an accepted one', async () => {
      await start(RUNNING, HISTORY, {
        set_sync_mode: [{ reject: { kind: 'network', message: 'The WebDAV server cannot be reached.' } }, { value: null }],
      });
      await openSettings();
      const fill = () =>
        page.run(() => {
          const sel = document.getElementById('sync-new-method');
          sel.value = 'webdav';
          sel.dispatchEvent(new Event('change', { bubbles: true }));
          document.getElementById('sync-webdav-url').value = 'https://dav.example.org/remote.php/dav/files/me/tolvabox';
          document.getElementById('sync-webdav-user').value = 'me';
          document.getElementById('sync-webdav-pass').value = 'app-token';
          document.getElementById('sync-apply').click();
        });
      await page.run(() => document.getElementById('sync-change').click());
      await fill();
      await page.run(() => document.getElementById('confirm-ok').click());
      await settle();
      const typed = () => page.run(() => ['sync-webdav-url', 'sync-webdav-user', 'sync-webdav-pass'].map((id) => document.getElementById(id).value));
      assert.deepEqual(await typed(), ['https://dav.example.org/remote.php/dav/files/me/tolvabox', 'me', 'app-token']);
      assert.equal(await page.run(() => document.getElementById('sync-editor').hidden), false, 'the editor stays open');
      assert.equal(await page.run(() => document.getElementById('status-text').textContent), 'The WebDAV server cannot be reached.');
      await page.run(() => document.getElementById('sync-apply').click());
      await page.run(() => document.getElementById('confirm-ok').click());
      await settle();
      assert.deepEqual((await calls('set_sync_mode'))[1], {
        mode: 'webdav',
        webdavUrl: 'https://dav.example.org/remote.php/dav/files/me/tolvabox',
        webdavUser: 'me',
        webdavPass: 'app-token',
        syncRoot: null,
      });
      assert.equal((await typed())[2], '');
    });

    it('puts a failed switch back and tells a missing command by its control', async () => {
      await start(RUNNING, HISTORY, {
        set_paused: { reject: { kind: 'storage', message: 'Could not save the setting.' } },
        set_notifications: { reject: { kind: 'internal', message: 'set_notifications is not available in this version yet.' } },
        filesend_get_privacy: { reject: { kind: 'internal', message: 'filesend_get_privacy is not available in this version yet.' } },
      });
      await openSettings();
      await page.run(() => document.getElementById('sw-paused').click());
      await settle();
      const paused = await page.run(() => [document.getElementById('sw-paused').checked, document.getElementById('error-msg').textContent]);
      assert.deepEqual(paused, [false, 'Could not save the setting.']);
      await page.run(() => document.getElementById('sw-notify').click());
      await settle();
      const notify = await page.run(() => ({
        checked: document.getElementById('sw-notify').checked,
        disabled: document.getElementById('sw-notify').disabled,
        line: document.getElementById('ft-devices-unavailable').textContent,
        privacy: [document.getElementById('ft-privacy').disabled, document.getElementById('ft-privacy-unavailable').textContent],
      }));
      assert.deepEqual(notify, {
        checked: true,
        disabled: true,
        // In the user's words: the command's name stays off the screen.
        line: 'This is not in this version of Tolvarine yet.',
        privacy: [true, 'This is not in this version of Tolvarine yet.'],
      });
      const asked = (await calls('filesend_get_privacy')).length;
      await page.run(() => TvrFrame.refresh());
      await settle();
      assert.equal((await calls('filesend_get_privacy')).length, asked, 'a missing command is not asked again');
      await shot('settings-transfers.png', 'settings-transfers');
    });

    it('follows the connection policy read back and sends a change with the contacts map unchanged', async () => {
      const perContact = { 'ann@example.org': 'prefer_direct' };
      await start(RUNNING, HISTORY, {
        filesend_get_privacy: { value: { mode: 'relay_default', perContact } },
        filesend_set_privacy: [{ value: null }, { reject: { kind: 'network', message: 'The transfer service is not answering.' } }],
      });
      await openSettings();
      assert.equal(await page.run(() => document.getElementById('ft-privacy').value), 'relay_default');
      const change = (mode) =>
        page.run((m) => {
          const sel = document.getElementById('ft-privacy');
          sel.value = m;
          sel.dispatchEvent(new Event('change', { bubbles: true }));
        }, mode);
      await change('direct_trusted');
      await settle();
      await change('prefer_direct');
      await settle();
      assert.deepEqual(await calls('filesend_set_privacy'), [
        { mode: 'direct_trusted', perContact },
        { mode: 'prefer_direct', perContact },
      ]);
      const after = await page.run(() => [document.getElementById('ft-privacy').value, TvrChoices.privacyMode(), document.getElementById('status-text').textContent]);
      assert.deepEqual(after, ['relay_default', 'relay_default', 'The transfer service is not answering.'], 'a failure reads the policy again');
    });

    it('keeps the typed values when the history form is refused, and saves it whole', async () => {
      await start(RUNNING, HISTORY, {
        media_usage: { value: { used_bytes: 1536, budget_bytes: 500 * 1048576 + 1, max_age_days: 30 } },
        set_history_privacy_settings: [{ reject: { kind: 'validation', message: 'Clips shown must be between 1 and the number kept.' } }, { value: null }],
      });
      await openSettings();
      const filled = await page.run(() => ['hp-max-clip', 'hp-history-limit', 'hp-display-limit', 'hp-media-budget', 'hp-media-age', 'hp-sensitive-ttl'].map((id) => document.getElementById(id).value));
      assert.deepEqual(filled, ['10', '500', '10', '501', '30', '60']);
      assert.equal(await page.run(() => document.getElementById('hp-media-usage').textContent), '1.5 KB of 500 MB used, clips older than 30 days are pruned');
      await page.run(() => {
        document.getElementById('hp-history-limit').value = '20';
        document.getElementById('hp-display-limit').value = '50';
        document.querySelector('[data-preset="cards"]').click();
        document.getElementById('hp-save').click();
      });
      await settle();
      const refused = await page.run(() => ({
        card: document.getElementById('error-msg').textContent,
        values: [document.getElementById('hp-history-limit').value, document.getElementById('hp-display-limit').value, document.getElementById('hp-patterns').value],
        result: document.getElementById('hp-result').textContent,
        enabled: !document.getElementById('hp-save').disabled,
      }));
      assert.deepEqual(refused, {
        card: 'Clips shown must be between 1 and the number kept.',
        values: ['20', '50', '\\d{13,16}'],
        result: '',
        enabled: true,
      });
      await page.run(() => TvrFrame.refresh());
      await settle();
      assert.deepEqual(
        await page.run(() => [document.getElementById('hp-history-limit').value, document.getElementById('hp-display-limit').value]),
        ['20', '50'],
        'a poll does not overwrite an edit that was not saved',
      );
      await shot('settings-history-refused.png', 'settings-history');
      await shot('settings-history-patterns.png', 'hp-advanced');
      await page.run(() => {
        document.getElementById('hp-display-limit').value = '';
        document.getElementById('hp-save').click();
      });
      await settle();
      assert.deepEqual((await calls('set_history_privacy_settings'))[1], {
        maxClipMb: 10,
        historyLimit: 20,
        displayLimit: null,
        mediaBudgetMb: 501,
        mediaMaxAgeDays: 30,
        textRetentionDays: 0,
        sensitiveMode: 'off',
        sensitiveTtlMinutes: 60,
        ignorePatterns: ['\\d{13,16}'],
      });
      assert.equal(await page.run(() => document.getElementById('hp-result').textContent), 'Saved.');
      await page.run(() => document.querySelector('[data-preset="cards"]').click());
      assert.equal(await page.run(() => document.getElementById('status-text').textContent), 'Already in the list.');
    });
  });
});
