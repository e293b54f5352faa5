// The picker's rules that need no DOM: which clips it lists for a search, how the selection
// moves, what a key does, the label beside a clip, and the arm that keeps a fresh showing from
// hiding itself. Imported by picker.js and by the node tests;
// nothing here touches `window` or `document`.

// A single file sent between the user's devices: the main window lists it among the
// transfers, so it is no clip to paste.
const FILE_CLIP_MIME = 'application/x-tolvarine-file';
// Long enough for the focus hand-off while the window is being shown to settle.
const ARM_DELAY_MS = 400;
const COPY_FAILED =
  'Error: Could not copy that clip. Press Enter to try again, or copy it from the Tolvarine window.';

function text(value) {
  if (value === null || value === undefined) return '';
  return typeof value === 'string' ? value : String(value);
}

// The clips a search shows, in the order they came.
function visibleClips(clips, search) {
  if (!Array.isArray(clips)) return [];
  const filter = text(search).toLowerCase();
  return clips.filter((c) => {
    if (!c || typeof c !== 'object' || c.mime === FILE_CLIP_MIME) return false;
    return filter === '' || text(c.preview).toLowerCase().includes(filter);
  });
}

// A selection past the last row moves to the last row; with no rows it is 0.
function clampSelection(selected, count) {
  if (count <= 0) return 0;
  return Math.min(Math.max(0, selected), count - 1);
}

function moveSelection(selected, count, step) {
  return clampSelection(clampSelection(selected, count) + step, count);
}

// What a key does on the page, or null for a key the picker leaves alone.
function keyAction(key) {
  switch (key) {
    case 'Escape':
      return 'hide';
    case 'ArrowDown':
      return 'down';
    case 'ArrowUp':
      return 'up';
    case 'Enter':
      return 'copy';
    default:
      return null;
  }
}

function kindLabel(mime) {
  return mime === 'image/png' ? 'image' : 'text';
}

// Disarmed by each focus, armed again `delay` ms later; only an armed picker hides on blur.
// `schedule(fn, ms)` and `cancel(handle)` are setTimeout and clearTimeout in the page.
function makeArm(schedule, cancel, delay = ARM_DELAY_MS) {
  let armed = false;
  let pending = null;
  return {
    restart() {
      armed = false;
      if (pending !== null) cancel(pending);
      pending = schedule(() => {
        pending = null;
        armed = true;
      }, delay);
    },
    armed() {
      return armed;
    },
  };
}

export {
  FILE_CLIP_MIME,
  ARM_DELAY_MS,
  COPY_FAILED,
  visibleClips,
  clampSelection,
  moveSelection,
  keyAction,
  kindLabel,
  makeArm,
};
