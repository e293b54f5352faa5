// The Folder sync tab: the jobs with Sync now and Delete and the progress of a running one, the
// form that adds a job or replaces the one of the same name, the recent runs, and the switch in
// Settings, Advanced that shows the tab. The rules live in sync_core.js; this file builds and
// updates the DOM.
import * as C from './frame_core.js';
import * as K from './sync_core.js';
import * as T from './frame.js';

const $ = (id) => document.getElementById(id);
const make = T.make;

// ---- Layout -----------------------------------------------------------------------------

function selectOf(id, label, options) {
  const sel = make('select', { id, 'aria-label': label });
  for (const [value, text] of options) sel.append(make('option', { value, text }));
  return sel;
}

function pathRow(id, placeholder, label) {
  return make(
    'div',
    { class: 'inline-row sync-path-row' },
    make('input', { type: 'text', id, placeholder, 'aria-label': label, autocomplete: 'off', spellcheck: 'false' }),
    make('button', { type: 'button', id: `${id}-browse`, title: 'Choose a folder', 'aria-label': `Choose the ${label.toLowerCase()}`, text: 'Browse...' }),
  );
}

function build() {
  $('tab-sync').replaceChildren(
    make('p', {
      id: 'sync-hint',
      class: 'hint',
      text: 'Optional and separate from clipboard syncing. Copy files between folders or keep two folders in sync - for example, Documents and a USB drive. Removed files go to a recovery archive instead of being permanently deleted.',
    }),
    make('ul', { id: 'sync-jobs', class: 'sync-list', 'aria-label': 'Folder sync jobs' }),
    make(
      'section',
      { id: 'sync-card', class: 'sync-card', 'aria-labelledby': 'sync-card-title' },
      make('h3', { id: 'sync-card-title', text: 'Add or change a folder task' }),
      make('input', { type: 'text', id: 'sync-name', placeholder: 'Job name (e.g. USB Backup)', 'aria-label': 'Job name', autocomplete: 'off', spellcheck: 'false' }),
      pathRow('sync-source', 'Source path (e.g. /Volumes/USB/Docs)', 'Source folder'),
      pathRow('sync-destination', 'Destination path', 'Destination folder'),
      make('p', { id: 'sync-danger', class: 'error-line', role: 'alert' }),
      selectOf('sync-mode', 'What the job does', K.MODES),
      selectOf('sync-trigger', 'When to run', K.TRIGGERS),
      make(
        'label',
        { id: 'sync-minutes-row', class: 'sync-minutes', hidden: true },
        document.createTextNode('Every '),
        make('input', { type: 'number', id: 'sync-minutes', min: '1', step: '1', value: String(K.DEFAULT_MINUTES), inputmode: 'numeric' }),
        document.createTextNode(' minutes'),
      ),
      selectOf('sync-conflicts', 'When a file changed in both folders', K.CONFLICTS),
      make(
        'label',
        { class: 'check' },
        make('input', { type: 'checkbox', id: 'sync-large-deletes', 'aria-describedby': 'sync-large-deletes-hint' }),
        document.createTextNode(` ${K.LARGE_DELETE_LABEL}`),
      ),
      make('p', { id: 'sync-large-deletes-hint', class: 'hint sync-check-hint', text: K.LARGE_DELETE_HINT }),
      make('div', { class: 'row-end' }, make('button', { type: 'button', id: 'sync-save', class: 'primary', text: 'Save folder task' })),
    ),
    make('h3', { id: 'sync-runs-title', text: 'Recent runs' }),
    make('ul', { id: 'sync-runs', class: 'sync-list', 'aria-labelledby': 'sync-runs-title' }),
  );
}

// ---- State ------------------------------------------------------------------------------

const state = {
  // Job rows by the job's name, as last built.
  rows: new Map(),
  // Jobs whose sync_job_run has not answered yet.
  starting: new Set(),
  // The latest progress payload of each job with a run going on.
  progress: new Map(),
  saving: false,
};
const seqs = { jobs: new C.Sequencer(), runs: new C.Sequencer() };

// ---- Job list ---------------------------------------------------------------------------

function paintRunButton(name) {
  const row = state.rows.get(name);
  const btn = row && row.querySelector('[data-act="run"]');
  if (!btn) return;
  const busy = state.starting.has(name);
  if (btn.disabled !== busy) btn.disabled = busy;
  T.setText(btn, busy ? 'Syncing...' : 'Sync now');
}

function paintProgress(name) {
  const row = state.rows.get(name);
  if (!row) return;
  const view = K.progressView(state.progress.get(name));
  let box = row.querySelector('.sync-progress');
  if (!view) {
    if (box) box.remove();
    return;
  }
  if (!box) {
    box = make(
      'div',
      { class: 'sync-progress' },
      make('span', { class: 'sync-progress-text muted' }),
      make('progress', { 'aria-label': `Progress of ${K.jobName(name)}` }),
    );
    row.append(box);
  }
  T.setText(box.querySelector('.sync-progress-text'), view.text);
  const bar = box.querySelector('progress');
  if (view.fraction === null) {
    // Without a value the bar shows that work goes on, not how much is done.
    if (bar.hasAttribute('value')) bar.removeAttribute('value');
  } else {
    const value = String(Math.round(view.fraction * 1000) / 1000);
    if (bar.getAttribute('max') !== '1') bar.setAttribute('max', '1');
    if (bar.getAttribute('value') !== value) bar.setAttribute('value', value);
  }
}

function jobRow(view) {
  const line = K.jobLineParts(view);
  const row = make(
    'li',
    { class: 'sync-row sync-job' },
    make('div', { class: 'sync-line' }, make('strong', { text: line.name }), document.createTextNode(line.rest)),
    make(
      'div',
      { class: 'sync-actions' },
      make('button', { type: 'button', class: 'small', 'data-act': 'run', 'aria-label': `Sync ${line.name} now`, text: 'Sync now' }),
      make('button', { type: 'button', class: 'small danger', 'data-act': 'delete', 'aria-label': `Delete ${line.name}`, text: 'Delete' }),
    ),
  );
  row.querySelector('[data-act="run"]').addEventListener('click', () => syncNow(view.name));
  row.querySelector('[data-act="delete"]').addEventListener('click', () => removeJob(view.name));
  return row;
}

// Rebuilds only on a change, so a button under the pointer or with focus stays put between
// polls; a rebuild puts focus back on the same button of the same job.
function renderJobs(views) {
  const list = $('sync-jobs');
  const changed = T.memo.changed('sync:jobs', C.signature(views));
  if (!changed && list.firstChild) return;
  const active = document.activeElement;
  const act = active && list.contains(active) ? active.dataset.act : undefined;
  const focusedRow = act ? active.closest('li') : null;
  const focusedName = focusedRow ? [...state.rows.keys()].find((name) => state.rows.get(name) === focusedRow) : undefined;
  state.rows = new Map();
  const rows = views.map((v) => {
    const row = jobRow(v);
    state.rows.set(v.name, row);
    return row;
  });
  if (rows.length === 0) rows.push(make('li', { class: 'muted sync-empty', text: 'No sync jobs yet. Add one below.' }));
  list.replaceChildren(...rows);
  for (const name of state.rows.keys()) {
    paintRunButton(name);
    paintProgress(name);
  }
  if (focusedName !== undefined) {
    const again = state.rows.get(focusedName);
    const target = again && again.querySelector(`[data-act="${act}"]`);
    if (target) target.focus();
  }
}

// ---- Run list ---------------------------------------------------------------------------

function runRow(view) {
  const failed = view.error !== '';
  return make(
    'li',
    { class: failed ? 'sync-row sync-run failed' : 'sync-row sync-run' },
    make('span', { class: 'sync-line', text: K.runLine(view) }),
    make('span', { class: 'sync-time muted', text: T.timeText(view.startedMs) }),
    K.largeDeleteRefused(view) ? make('p', { class: 'hint sync-run-hint', text: K.LARGE_DELETE_RUN_HINT }) : null,
  );
}

function renderRuns(views) {
  const list = $('sync-runs');
  const changed = T.memo.changed('sync:runs', C.signature(views));
  if (!changed && list.firstChild) return;
  const rows = views.map(runRow);
  if (rows.length === 0) rows.push(make('li', { class: 'muted sync-empty', text: 'No runs yet.' }));
  list.replaceChildren(...rows);
}

// ---- Reading both lists -----------------------------------------------------------------

// Calls overlap (a change refreshes while a poll still waits): an older answer is dropped.
async function read(seq, cmd, render) {
  const n = seq.next();
  let value;
  try {
    value = await T.invoke(cmd);
  } catch (e) {
    if (seq.acceptNewer(n)) T.handleError(e);
    return;
  }
  if (seq.acceptNewer(n)) render(value);
}

async function refreshLists() {
  await read(seqs.jobs, 'sync_jobs_list', (v) => renderJobs(K.jobViews(v)));
  await read(seqs.runs, 'sync_runs_recent', (v) => renderRuns(K.runViews(v)));
}

// ---- Sync now, Delete -------------------------------------------------------------------

async function syncNow(name) {
  if (state.starting.has(name)) return;
  state.starting.add(name);
  paintRunButton(name);
  try {
    await T.invoke('sync_job_run', { name });
    T.showStatus(K.syncStartedText(name));
  } catch (e) {
    T.handleError(e);
  } finally {
    state.starting.delete(name);
    paintRunButton(name);
  }
  refreshLists();
}

async function removeJob(name) {
  if (!(await T.confirmDialog(K.deleteQuestion(name)))) return;
  try {
    await T.invoke('sync_job_delete', { name });
  } catch (e) {
    T.handleError(e, { block: true });
    return;
  }
  state.progress.delete(name);
  await refreshLists();
  // The row with the button that had focus is gone; the form is where a user goes on from.
  if (document.activeElement === document.body || !document.activeElement) $('sync-name').focus();
}

// ---- The form ---------------------------------------------------------------------------

async function browse(inputId) {
  const path = await T.pickFolder();
  if (path !== null) $(inputId).value = path;
}

const readForm = () => ({
  name: $('sync-name').value,
  source: $('sync-source').value,
  destination: $('sync-destination').value,
  mode: $('sync-mode').value,
  trigger: $('sync-trigger').value,
  conflicts: $('sync-conflicts').value,
  minutes: $('sync-minutes').value,
  allowLargeDeletes: $('sync-large-deletes').checked,
});

// The form is never cleared: a refusal leaves the user's settings to correct.
async function save() {
  if (state.saving) return;
  const danger = $('sync-danger');
  T.setText(danger, '');
  const spec = K.jobSpec(readForm());
  const problem = K.formProblem(spec);
  if (problem) {
    T.setText(danger, problem.text);
    $(problem.focus === 'source' ? 'sync-source' : 'sync-destination').focus();
    return;
  }
  const ask = K.saveQuestion(spec.config.mode);
  if (ask && !(await T.confirmDialog(ask))) {
    T.showStatus(K.NOT_SAVED_TEXT);
    return;
  }
  const btn = $('sync-save');
  state.saving = true;
  btn.disabled = true;
  try {
    await T.invoke('sync_job_upsert', { spec });
  } catch (e) {
    T.handleError(e, { block: true });
    return;
  } finally {
    state.saving = false;
    btn.disabled = false;
  }
  T.showStatus(K.SAVED_TEXT);
  await refreshLists();
}

// ---- Progress events --------------------------------------------------------------------

function onProgress(payload) {
  const p = payload && typeof payload === 'object' ? payload : null;
  if (!p || typeof p.job !== 'string') return;
  if (p.running !== true) {
    state.progress.delete(p.job);
    paintProgress(p.job);
    // The run just ended: its line belongs in the runs now, not at the next poll.
    refreshLists();
    return;
  }
  state.progress.set(p.job, p);
  paintProgress(p.job);
}

// ---- Start ------------------------------------------------------------------------------

function wireSettingsSwitch() {
  const box = $('show-folder-sync');
  box.checked = T.storageGet('showFolderSync') === '1';
  box.addEventListener('change', () => T.setShowFolderSync(box.checked));
  // Follows the preference however it changed: here, in another window, or by the frame.
  T.on('folderSyncShown', (shown) => T.setControl(box, shown));
}

function wire() {
  $('sync-source-browse').addEventListener('click', () => browse('sync-source'));
  $('sync-destination-browse').addEventListener('click', () => browse('sync-destination'));
  $('sync-trigger').addEventListener('change', () => T.show($('sync-minutes-row'), $('sync-trigger').value === 'custom_minutes'));
  $('sync-save').addEventListener('click', save);
  T.on('event:sync-job-progress', onProgress);
  wireSettingsSwitch();
}

export function init() {
  build();
  wire();
  refreshLists();
  T.every(5000, refreshLists);
}

export { refreshLists };
