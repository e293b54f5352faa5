// The clip picker's page: a search field over the recent clips, all by keyboard. Enter copies
// the selected clip and hides the window so the user can paste where they were.
import * as P from './picker_core.js';

const search = document.getElementById('search');
const status = document.getElementById('picker-status');
const list = document.getElementById('clip-list');

let clips = [];
let rows = [];
let selected = 0;

function invoke(cmd, args) {
  const b = window.__tolvarine;
  if (!b || typeof b.invoke !== 'function') return Promise.reject(new Error('no bridge'));
  try {
    return Promise.resolve(b.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

function hide() {
  invoke('hide_picker').catch(() => {});
}

function setStatus(message) {
  status.textContent = message;
  status.hidden = message === '';
}

function render() {
  rows = P.visibleClips(clips, search.value);
  selected = P.clampSelection(selected, rows.length);
  list.replaceChildren();
  if (rows.length === 0) {
    const li = document.createElement('li');
    li.className = 'clip empty';
    li.setAttribute('role', 'option');
    li.setAttribute('aria-disabled', 'true');
    li.setAttribute('aria-selected', 'false');
    li.textContent = 'No clips';
    list.appendChild(li);
    search.removeAttribute('aria-activedescendant');
    return;
  }
  rows.forEach((clip, i) => {
    const li = document.createElement('li');
    li.id = `opt-${i}`;
    li.className = i === selected ? 'clip selected' : 'clip';
    li.setAttribute('role', 'option');
    li.setAttribute('aria-selected', i === selected ? 'true' : 'false');
    const preview = document.createElement('span');
    preview.className = 'preview';
    preview.textContent = clip.preview == null ? '' : String(clip.preview);
    const kind = document.createElement('span');
    kind.className = 'kind';
    kind.textContent = P.kindLabel(clip.mime);
    li.append(preview, kind);
    // The field keeps the focus, so the keys go on working after a click.
    li.addEventListener('mousedown', (ev) => ev.preventDefault());
    li.addEventListener('click', () => copy(i));
    list.appendChild(li);
  });
  search.setAttribute('aria-activedescendant', `opt-${selected}`);
  const row = document.getElementById(`opt-${selected}`);
  if (row) row.scrollIntoView({ block: 'nearest' });
}

async function load() {
  try {
    const history = await invoke('get_history');
    clips = Array.isArray(history) ? history : [];
  } catch (_) {
    clips = [];
  }
  selected = 0;
  search.value = '';
  render();
  search.focus();
}

async function copy(i) {
  const clip = rows[i];
  if (!clip) return;
  try {
    await invoke('copy_history_item', { id: clip.id });
  } catch (_) {
    // The clip's own text stays out of the message: the window may be on a shared screen.
    setStatus(P.COPY_FAILED);
    return;
  }
  setStatus('');
  hide();
}

search.addEventListener('input', () => {
  selected = 0;
  render();
});

document.addEventListener('keydown', (ev) => {
  const action = P.keyAction(ev.key);
  if (action === null) return;
  ev.preventDefault();
  if (action === 'hide') {
    hide();
  } else if (action === 'down' || action === 'up') {
    selected = P.moveSelection(selected, rows.length, action === 'down' ? 1 : -1);
    render();
  } else {
    copy(selected);
  }
});

const arm = P.makeArm(setTimeout, clearTimeout);
// Each showing gains the focus: a fresh list and an empty search, and no hiding until the
// hand-off of the focus has settled.
window.addEventListener('focus', () => {
  arm.restart();
  load();
});
window.addEventListener('blur', () => {
  if (arm.armed()) hide();
});

setStatus('');
arm.restart();
load();
