// The picker page in a real WebKitGTK page, the native side played by the stand-in bridge: the
// list it draws, the keys, copying and its failure, and when it hides itself.
import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Page, missingTools } from './webkit_page.js';

const missing = missingTools();
if (missing) it('has the tools for page tests', () => assert.fail(`missing: ${missing}`));

const HISTORY = [
  { id: 41, mime: 'text/plain', preview: 'Meeting notes for Monday' },
  { id: 40, mime: 'image/png', preview: 'Image 640x480' },
  { id: 39, mime: 'application/x-tolvarine-file', preview: 'monday-report.pdf' },
  { id: 38, mime: 'text/uri-list', preview: 'monday.txt, b.txt' },
];

describe('picker page in WebKit', { skip: Boolean(missing) }, () => {
  let page;
  before(async () => {
    page = await Page.start();
  });
  after(async () => {
    if (page) await page.stop();
  });

  // A fresh page whose next loads answer `history`, shown as the window would show it.
  async function show(history) {
    await page.openPicker();
    await page.run((h) => {
      window.__backend.answers.get_history = h;
      window.__backend.calls.length = 0;
      window.dispatchEvent(new Event('focus'));
    }, history);
    await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'get_history'), 'the reload');
  }

  const screen = () =>
    page.run(() => {
      const search = document.getElementById('search');
      return {
        rows: Array.from(document.querySelectorAll('#clip-list > li')).map((li) => ({
          id: li.id,
          text: li.querySelector('.preview') ? li.querySelector('.preview').textContent : li.textContent,
          kind: li.querySelector('.kind') ? li.querySelector('.kind').textContent : null,
          selected: li.getAttribute('aria-selected'),
          disabled: li.getAttribute('aria-disabled'),
        })),
        active: search.getAttribute('aria-activedescendant'),
        focused: document.activeElement === search,
        status: document.getElementById('picker-status').hidden ? null : document.getElementById('picker-status').textContent,
        calls: window.__backend.calls.filter((c) => c.cmd !== 'get_history').map((c) => `${c.cmd} ${JSON.stringify(c.args)}`),
        errors: window.__backend.pageErrors,
      };
    });

  const type = (text) =>
    page.run((t) => {
      const search = document.getElementById('search');
      search.value = t;
      search.dispatchEvent(new Event('input', { bubbles: true }));
    }, text);

  it('lists the clips but not a sent file, and narrows them as the user types', async () => {
    await show({ value: HISTORY });
    let s = await screen();
    assert.deepEqual(
      s.rows.map((r) => [r.id, r.text, r.kind, r.selected]),
      [
        ['opt-0', 'Meeting notes for Monday', 'text', 'true'],
        ['opt-1', 'Image 640x480', 'image', 'false'],
        ['opt-2', 'monday.txt, b.txt', 'text', 'false'],
      ],
    );
    assert.equal(s.active, 'opt-0');
    assert.equal(s.focused, true);

    await page.press('ArrowDown');
    await page.press('ArrowDown');
    await page.press('ArrowDown');
    s = await screen();
    assert.deepEqual(s.rows.map((r) => r.selected), ['false', 'false', 'true'], 'Down stops on the last row');
    assert.equal(s.active, 'opt-2');

    await type('MONDAY');
    s = await screen();
    assert.deepEqual(s.rows.map((r) => [r.text, r.selected]), [['Meeting notes for Monday', 'true'], ['monday.txt, b.txt', 'false']]);
    await page.press('ArrowUp');
    assert.deepEqual((await screen()).rows.map((r) => r.selected), ['true', 'false'], 'Up stops on the first row');

    await type('report');
    s = await screen();
    assert.deepEqual(s.rows.map((r) => [r.text, r.disabled, r.selected]), [['No clips', 'true', 'false']]);
    assert.equal(s.active, null);
    await page.press('Enter');
    assert.deepEqual((await screen()).calls, [], 'Enter on no rows copies nothing');
    assert.deepEqual(s.errors, []);
  });

  it('shows No clips when the history cannot be read', async () => {
    await show({ reject: { kind: 'internal', message: 'Sync is not running.' } });
    const s = await screen();
    assert.deepEqual(s.rows.map((r) => r.text), ['No clips']);
    assert.equal(s.status, null);
  });

  it('copies the chosen clip and hides, or stays with the message so Enter can retry', async () => {
    await show({ value: HISTORY });
    await page.run(() => {
      window.__backend.answers.copy_history_item = [{ reject: { kind: 'internal', message: 'Sync is not running.' } }, { value: null }];
    });
    await page.press('ArrowDown');
    await page.press('Enter');
    await page.waitFor(() => !document.getElementById('picker-status').hidden, 'the failure message');
    let s = await screen();
    assert.deepEqual(s.calls, ['copy_history_item {"id":40}'], 'no hiding after a failed copy');
    assert.equal(s.status, 'Error: Could not copy that clip. Press Enter to try again, or copy it from the Tolvarine window.');

    await page.press('Enter');
    await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'hide_picker'), 'the hide');
    s = await screen();
    assert.deepEqual(s.calls, ['copy_history_item {"id":40}', 'copy_history_item {"id":40}', 'hide_picker {}']);
    assert.equal(s.status, null);

    // A click copies the row it lands on.
    await page.run(() => {
      window.__backend.calls.length = 0;
      document.getElementById('opt-2').click();
    });
    await page.waitFor(() => window.__backend.calls.some((c) => c.cmd === 'hide_picker'), 'the hide');
    assert.deepEqual((await screen()).calls, ['copy_history_item {"id":38}', 'hide_picker {}']);
  });

  it('hides on Escape, and on losing the focus only once 400 ms have passed since it gained it', async () => {
    await show({ value: HISTORY });
    await page.press('Escape');
    assert.deepEqual((await screen()).calls, ['hide_picker {}']);

    const blurCalls = await page.run(async () => {
      const hides = () => window.__backend.calls.filter((c) => c.cmd === 'hide_picker').length;
      const start = hides();
      const out = [];
      window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new Event('blur'));
      out.push(hides() - start);
      await new Promise((r) => setTimeout(r, 250));
      // A flicker: gaining the focus again starts the wait over.
      window.dispatchEvent(new Event('focus'));
      await new Promise((r) => setTimeout(r, 250));
      window.dispatchEvent(new Event('blur'));
      out.push(hides() - start);
      await new Promise((r) => setTimeout(r, 250));
      window.dispatchEvent(new Event('blur'));
      out.push(hides() - start);
      return out;
    });
    assert.deepEqual(blurCalls, [0, 0, 1]);
  });
});
