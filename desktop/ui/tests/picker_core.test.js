// The picker's decisions, through the same script the page loads.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { table } from './table.js';
import * as P from '../picker_core.js';


const clips = [
  { id: 7, mime: 'text/plain', preview: 'Meeting at NOON' },
  { id: 6, mime: 'image/png', preview: 'Image 640x480' },
  { id: 5, mime: 'application/x-tolvarine-file', preview: 'noon-report.pdf' },
  { id: 4, mime: 'text/uri-list', preview: '2 files: noon.txt, b.txt' },
  { id: 3, mime: 'text/plain', preview: null },
];

describe('which clips the picker lists', () => {
  it('filters case-insensitively, keeps the order and never lists a sent file', () => {
    table(
      [
        { name: 'no search', search: '', ids: [7, 6, 4, 3] },
        { name: 'either case matches', search: 'NoOn', ids: [7, 4] },
        { name: 'a file sent as a clip never, a copied file list does', search: 'report', ids: [] },
        { name: 'nothing matches', search: 'zebra', ids: [] },
        { name: 'a clip without a preview only without a search', search: 'null', ids: [] },
        { name: 'a search of spaces is a search', search: ' ', ids: [7, 6, 4] },
      ],
      (c) => assert.deepEqual(P.visibleClips(clips, c.search).map((x) => x.id), c.ids),
    );
  });

  it('reads an answer that is not a list of clips as no clips', () => {
    table([null, undefined, {}, 'x'], (v) => assert.deepEqual(P.visibleClips(v, ''), []));
    assert.deepEqual(P.visibleClips([null, 1, { id: 1, mime: 'text/plain', preview: 'a' }], '').length, 1);
  });

  it('labels images and everything else', () => {
    table(
      [
        { mime: 'image/png', out: 'image' },
        { mime: 'text/plain', out: 'text' },
        { mime: 'text/uri-list', out: 'text' },
        { mime: 'image/jpeg', out: 'text' },
        { mime: undefined, out: 'text' },
      ],
      (c) => assert.equal(P.kindLabel(c.mime), c.out),
    );
  });
});

describe('the selection', () => {
  it('stays on the rows and stops at both ends', () => {
    table(
      [
        { name: 'down', sel: 0, count: 3, step: 1, out: 1 },
        { name: 'down on the last row', sel: 2, count: 3, step: 1, out: 2 },
        { name: 'up on the first row', sel: 0, count: 3, step: -1, out: 0 },
        { name: 'up', sel: 2, count: 3, step: -1, out: 1 },
        { name: 'no rows', sel: 0, count: 0, step: 1, out: 0 },
        { name: 'from past the end after the list shrank', sel: 9, count: 3, step: -1, out: 1 },
      ],
      (c) => assert.equal(P.moveSelection(c.sel, c.count, c.step), c.out),
    );
    table(
      [
        { sel: 5, count: 2, out: 1 },
        { sel: 1, count: 2, out: 1 },
        { sel: 3, count: 0, out: 0 },
      ],
      (c) => assert.equal(P.clampSelection(c.sel, c.count), c.out),
    );
  });

  it('is driven by four keys only', () => {
    table(
      [
        { key: 'Escape', out: 'hide' },
        { key: 'ArrowDown', out: 'down' },
        { key: 'ArrowUp', out: 'up' },
        { key: 'Enter', out: 'copy' },
        { key: 'a', out: null },
        { key: 'Tab', out: null },
        { key: 'Down', out: null },
      ],
      (c) => assert.equal(P.keyAction(c.key), c.out),
    );
  });
});

describe('the arm against hiding on the focus hand-off', () => {
  // A clock of our own: timers fire when it is moved past them.
  function fakeTimers() {
    let now = 0;
    let next = 1;
    const timers = new Map();
    return {
      schedule: (fn, ms) => {
        timers.set(next, { at: now + ms, fn });
        return next++;
      },
      cancel: (h) => timers.delete(h),
      advance(ms) {
        now += ms;
        for (const [h, t] of [...timers]) {
          if (t.at <= now) {
            timers.delete(h);
            t.fn();
          }
        }
      },
    };
  }

  it('arms 400 ms after the last focus, whatever the focus did in between', () => {
    const t = fakeTimers();
    const arm = P.makeArm(t.schedule, t.cancel);
    arm.restart();
    assert.equal(arm.armed(), false);
    t.advance(399);
    assert.equal(arm.armed(), false, 'a blur now is the hand-off, not the user leaving');
    t.advance(1);
    assert.equal(arm.armed(), true);

    // Shown again: disarmed at once, and a flicker of focus starts the wait over.
    arm.restart();
    assert.equal(arm.armed(), false);
    t.advance(300);
    arm.restart();
    t.advance(300);
    assert.equal(arm.armed(), false, 'the earlier timer must not arm a later showing early');
    t.advance(100);
    assert.equal(arm.armed(), true);
  });
});
