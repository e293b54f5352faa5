// The Folder sync tab's rules that need no DOM: the choices of the form and their labels, the
// job and run lines with their render signatures, the job description the form sends, the
// questions asked before saving and deleting, and the progress line of a running job. Imported
// by the pages and by the node tests; nothing here touches the DOM.
import * as C from './frame_core.js';

const asText = (v) => (v === null || v === undefined ? '' : typeof v === 'string' ? v : String(v));
const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
// Counts from the back end; anything that is not a count reads as none.
const count = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);

// Paths run long and are the whole point of a job line, so they get more room than a name.
const CAP_PATH = 1000;
const boundName = (name) => C.boundPeerFile(name);
const boundPath = (path) => C.boundPeerText(path, CAP_PATH);

// ---- The form's choices ---------------------------------------------------------------

const MODES = [
  ['copy', 'Copy new and changed files'],
  ['mirror', 'Make destination match source'],
  ['move', 'Move files to destination'],
  ['two_way', 'Keep both folders synchronized'],
];
const TRIGGERS = [
  ['manual', 'Only when I run it'],
  ['on_change', 'When files change or a USB drive connects'],
  ['every_5_minutes', 'Every 5 minutes'],
  ['every_15_minutes', 'Every 15 minutes'],
  ['every_30_minutes', 'Every 30 minutes'],
  ['hourly', 'Every hour'],
  ['daily', 'Every day'],
  ['custom_minutes', 'Custom interval'],
];
const CONFLICTS = [
  ['keep_both', 'If both changed: keep both'],
  ['newest_wins', 'If both changed: keep newest'],
  ['source_wins', 'If both changed: keep source'],
  ['destination_wins', 'If both changed: keep destination'],
];

// Junk that operating systems and browsers leave in folders; never worth a copy.
const DEFAULT_EXCLUDE = ['.DS_Store', 'Thumbs.db', '*.tmp', '*.part', '*.crdownload', '~*'];
const ARCHIVE_FOLDER = '.sync_archive';
// Files still being written are left for a later run until they have been quiet this long.
const STABLE_SECONDS = 10;
const DEFAULT_MINUTES = 10;

// A value this page has no option for (a newer version wrote it) is shown as it is.
function labelOf(options, value) {
  const hit = options.find(([v]) => v === value);
  return hit ? hit[1] : C.boundPeerText(value, 80);
}
const modeLabel = (mode) => labelOf(MODES, mode);
const triggerLabel = (trigger) => labelOf(TRIGGERS, trigger);

// ---- Jobs -----------------------------------------------------------------------------

// What a job row shows, and so its render signature. `name` stays as the back end has it: it is
// the job's key for the commands.
function jobView(job) {
  const j = isObj(job) ? job : {};
  const c = isObj(j.config) ? j.config : {};
  return { name: asText(c.name), source: asText(c.source), destination: asText(c.destination), mode: asText(c.mode), trigger: asText(j.trigger) };
}
const jobViews = (list) => (Array.isArray(list) ? list.filter(isObj).map(jobView) : []);

// The line in two parts, so the name can stand out: together they read
// "{name}: {source} -> {destination} ({mode}, {trigger})".
function jobLineParts(view) {
  const v = view || {};
  return {
    name: boundName(v.name),
    rest: `: ${boundPath(v.source)} -> ${boundPath(v.destination)} (${modeLabel(v.mode)}, ${triggerLabel(v.trigger)})`,
  };
}
function jobLine(view) {
  const p = jobLineParts(view);
  return p.name + p.rest;
}

// ---- Runs -----------------------------------------------------------------------------

function runView(run) {
  const r = isObj(run) ? run : {};
  return {
    job: asText(r.job),
    applied: count(r.applied),
    skipped: count(r.skipped),
    renamed: count(r.renamed),
    resumedBytes: count(r.resumed_bytes),
    error: asText(r.error),
    startedMs: typeof r.started_ms === 'number' && Number.isFinite(r.started_ms) ? r.started_ms : null,
  };
}
const runViews = (list) => (Array.isArray(list) ? list.filter(isObj).map(runView) : []);

function runLine(view) {
  const v = view || runView(null);
  let text = `${boundName(v.job)}: applied ${v.applied}, skipped ${v.skipped}`;
  if (v.renamed > 0) text += `, renamed ${v.renamed}`;
  if (v.resumedBytes > 0) text += `, resumed ${Math.round(v.resumedBytes / 1000000)} MB`;
  const error = C.boundServerText(v.error);
  if (error) text += ` - ERROR: ${error}`;
  return text;
}

// The back end stops a run that would take most of a folder's files away (an unmounted drive
// looks just like that) until the job allows it; the run's error says so in its last words.
const LARGE_DELETE_RE = /Allow large deletions for this job to go on\.?\s*$/;
const largeDeleteRefused = (view) => Boolean(view) && LARGE_DELETE_RE.test(view.error);
const LARGE_DELETE_LABEL = "Allow this job to remove more than half of a folder's files";
const LARGE_DELETE_HINT = 'Left off, a run that would remove most files stops and asks first (a missing or unmounted folder looks just like that).';
const LARGE_DELETE_RUN_HINT = `If those files really should go, save this job again with "${LARGE_DELETE_LABEL}" ticked.`;

// ---- The form -------------------------------------------------------------------------

// Base 10, as typed; a value that is not a positive number takes the default.
function customMinutes(text) {
  const n = Number.parseInt(asText(text), 10);
  return Number.isFinite(n) && n > 0 ? n : DEFAULT_MINUTES;
}

// `form`: the fields as strings (name, source, destination, mode, conflicts, trigger, minutes)
// and allowLargeDeletes.
function jobSpec(form) {
  const f = form || {};
  return {
    config: {
      name: asText(f.name).trim(),
      enabled: true,
      source: asText(f.source).trim(),
      destination: asText(f.destination).trim(),
      mode: asText(f.mode),
      exclude: DEFAULT_EXCLUDE.slice(),
      stable_seconds: STABLE_SECONDS,
      allow_deletes: false,
      archive_folder: ARCHIVE_FOLDER,
      conflicts: asText(f.conflicts),
      allow_large_deletes: f.allowLargeDeletes === true,
    },
    trigger: asText(f.trigger),
    custom_minutes: customMinutes(f.minutes),
  };
}

// What keeps the form from being sent, and the field to correct first; null when nothing does.
function formProblem(spec) {
  const c = (spec && spec.config) || {};
  if (c.source && c.destination) return null;
  return { text: 'Source and destination are required.', focus: c.source ? 'destination' : 'source' };
}

// Modes that change the destination's shape (and, two-way, the source's) are saved only after a
// question; the raw mode names the mode as the job stores it.
function saveQuestion(mode) {
  if (mode !== 'mirror' && mode !== 'two_way') return null;
  const sides = mode === 'two_way' ? ' and source' : '';
  return {
    title: 'Save this sync job?',
    body: `${mode} mode changes BOTH the shape of the destination${sides}.\nRemoved files are ARCHIVED to .sync_archive, not destroyed.\nSave this job?`,
    confirmLabel: 'Save job',
  };
}

function deleteQuestion(name) {
  return {
    title: 'Delete this sync job?',
    body: `Delete job '${boundName(name)}'? (No files are touched.)`,
    confirmLabel: 'Delete',
    danger: true,
  };
}

const syncStartedText = (name) => `Sync started for ${boundName(name)}.`;
const NOT_SAVED_TEXT = 'Job not saved. Your settings are still here.';
const SAVED_TEXT = 'Folder task saved.';

// ---- Progress of a running job --------------------------------------------------------

function megabytes(bytes, locale) {
  return new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(bytes / 1000000);
}

// The line under a running job and how full its bar is (0 to 1, or null while that cannot be
// told); null when the payload is not a run going on.
function progressView(payload, locale) {
  const p = isObj(payload) ? payload : null;
  if (!p || typeof p.job !== 'string' || p.running !== true) return null;
  if (p.phase === 'scanning') return { text: 'Scanning the folders...', fraction: null };
  const filesTotal = count(p.files_total);
  const bytesTotal = count(p.bytes_total);
  // A file can grow while it is copied; the line never reads "41 of 40".
  const filesDone = filesTotal > 0 ? Math.min(count(p.files_done), filesTotal) : count(p.files_done);
  const bytesDone = bytesTotal > 0 ? Math.min(count(p.bytes_done), bytesTotal) : count(p.bytes_done);
  const parts = [];
  if (filesTotal > 0) parts.push(`${filesDone} of ${filesTotal} files`);
  else if (filesDone > 0) parts.push(filesDone === 1 ? '1 file' : `${filesDone} files`);
  if (bytesTotal > 0) parts.push(`${megabytes(bytesDone, locale)} of ${megabytes(bytesTotal, locale)} MB`);
  let fraction = null;
  if (bytesTotal > 0) fraction = bytesDone / bytesTotal;
  else if (filesTotal > 0) fraction = filesDone / filesTotal;
  return { text: parts.length > 0 ? `Syncing: ${parts.join(', ')}` : 'Syncing...', fraction };
}

export {
  MODES,
  TRIGGERS,
  CONFLICTS,
  DEFAULT_EXCLUDE,
  DEFAULT_MINUTES,
  modeLabel,
  triggerLabel,
  boundName as jobName,
  jobView,
  jobViews,
  jobLineParts,
  jobLine,
  runView,
  runViews,
  runLine,
  largeDeleteRefused,
  LARGE_DELETE_LABEL,
  LARGE_DELETE_HINT,
  LARGE_DELETE_RUN_HINT,
  customMinutes,
  jobSpec,
  formProblem,
  saveQuestion,
  deleteQuestion,
  syncStartedText,
  NOT_SAVED_TEXT,
  SAVED_TEXT,
  progressView,
};
