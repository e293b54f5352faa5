// Two surfaces of the Settings tab for a setup that is not working: "Help and troubleshooting"
// (a health check that reads no clip content, "Try syncing now", "Check for updates" and the
// anonymous support report to e-mail or save) and "Technical diagnostics", nested in Advanced
// (the local technical state in rows, tables and a log, for the user and for support). Every
// call is awaited behind a busy control; the rules live in help_core.js.
import * as C from './frame_core.js';
import * as H from './help_core.js';
import * as T from './frame.js';
import * as frame from './frame_status.js';

const $ = (id) => document.getElementById(id);
const make = T.make;
const A = H.ACTION_TEXT;

const hint = (id, text) => make('p', { ...(id ? { id } : {}), class: 'hint', text });
const button = (id, text, cls) => make('button', { type: 'button', id, text, ...(cls ? { class: cls } : {}) });
const line = (id) => make('p', { id, class: 'out-line', role: 'status', 'aria-live': 'polite' });
// An action's own sentence under its buttons; a failure reads in the danger colour.
function say(id, text, failed) {
  const out = $(id);
  T.setText(out, text);
  out.classList.toggle('bad', failed === true);
}

// ---- Layout -----------------------------------------------------------------------------

function buildHelp() {
  return make(
    'details',
    { id: 'help-section', class: 'settings-section' },
    make('summary', { text: 'Help and troubleshooting' }),
    make(
      'div',
      { class: 'section-body' },
      make(
        'div',
        { id: 'health-card', class: 'health-card', role: 'status', 'aria-live': 'polite' },
        make('p', { id: 'health-title', class: 'health-title', text: H.CHECKING.title }),
        make('p', { id: 'health-summary', text: H.CHECKING.summary }),
      ),
      make('ul', { id: 'health-checks', class: 'health-checks', 'aria-label': 'Health checks' }),
      make('div', { class: 'exits' }, button('health-again', 'Check again'), button('health-sync', 'Try syncing now'), button('health-updates', 'Check for updates')),
      line('health-out'),
      make('h3', { text: 'Contact support' }),
      hint(
        'support-hint',
        'Email support with a small anonymous health report. The report is created from an allowlist and never includes clip contents, filenames, folders or URLs, names, email addresses, IP addresses, device identifiers, keys, tokens, or raw logs.',
      ),
      make('div', { class: 'exits' }, button('support-email', 'Email support', 'primary'), button('support-save', 'Save anonymous report...')),
      line('support-out'),
      hint(
        'support-screenshot-hint',
        'Your email app opens with the anonymous report in the message. Tolvarine does not take or attach screenshots. If you add one yourself, review it first - screenshots can show clip text, filenames, device names, email addresses, or storage locations.',
      ),
      make(
        'details',
        { id: 'support-includes', class: 'nested-section' },
        make('summary', { text: 'What the anonymous report includes' }),
        make('p', {
          class: 'hint',
          text: 'Tolvarine version; operating-system type; whether the app, clipboard access, secure storage, sync storage, LAN service, automatic updates, and another-device connection are working; the selected sync-method type; a broad last-sync age; and a broad error category. It contains no exact times and no user-entered values.',
        }),
      ),
      make('div', { class: 'exits' }, button('help-technical', 'Open technical details')),
    ),
  );
}

function diagRow([id, label]) {
  return make(
    'div',
    { class: 'diag-row' },
    make('dt', { text: label }),
    make('dd', { id }, make('span', { class: 'diag-value' }), make('ul', { class: 'diag-lines', hidden: true })),
  );
}

function table(id, heads) {
  return make(
    'table',
    { id, class: 'diag-table' },
    make('thead', {}, make('tr', {}, ...heads.map((h) => make('th', { scope: 'col', text: h })))),
    make('tbody', {}),
  );
}

function buildDiagnostics() {
  const D = H.DIAGNOSTICS_TEXT;
  const groups = H.DIAGNOSTICS_LAYOUT.map((g) =>
    make('section', { class: 'diag-group' }, make('h4', { text: g.heading }), g.hint ? hint('', g.hint) : null, make('dl', { class: 'diag-rows' }, ...g.rows.map(diagRow))),
  );
  // Under the identity row, where it belongs, when the identity was made anew.
  const identity = groups[3].querySelector('#diag-identity');
  identity.append(make('p', { id: 'diag-identity-warning', class: 'diag-warning', hidden: true }));
  const box = make('input', { type: 'checkbox', id: 'diag-verbose', role: 'switch', 'aria-describedby': 'diag-verbose-hint' });
  return make(
    'details',
    { id: 'diagnostics-section', class: 'nested-section' },
    make('summary', { text: 'Technical diagnostics' }),
    hint('diag-hint', D.hint),
    make(
      'div',
      { class: 'exits' },
      button('diag-refresh', 'Refresh'),
      button('diag-report', 'Send bug report'),
      button('diag-log-folder', 'Open log folder'),
      button('diag-copy', 'Copy diagnostics'),
    ),
    line('diag-out'),
    make('div', { class: 'switch-row' }, make('label', { class: 'switch' }, box, make('span', { text: 'Verbose logging until restart' })), hint('diag-verbose-hint', D.verboseHint)),
    hint('diag-report-hint', D.reportHint),
    make('p', { id: 'diag-last-report', class: 'diag-last-report', hidden: true }),
    ...groups,
    make('section', { class: 'diag-group' }, make('h4', { text: 'File send log' }), hint('', D.sendLogHint), make('pre', { id: 'diag-send-log', class: 'detail-box diag-log-box', text: D.noSendLog })),
    make(
      'section',
      { class: 'diag-group' },
      make('h4', { text: 'Peers' }),
      hint('', D.peersHint),
      table('diag-peers', ['Device', 'Name', 'Online', 'Trusted', 'Identity']),
      make('p', { id: 'diag-no-peers', class: 'muted', text: D.noPeers }),
    ),
    make('section', { id: 'diag-counters-group', class: 'diag-group' }, make('h4', { text: D.countersTitle }), hint('', D.countersHint), table('diag-counters', ['Counter', 'Value'])),
  );
}

// ---- Health check -----------------------------------------------------------------------

const healthSeq = new C.Sequencer();

function paintHealthHead(title, summary, attention) {
  T.setText($('health-title'), title);
  T.setText($('health-summary'), summary);
  $('health-card').classList.toggle('attention', attention);
}

function checkRow(c) {
  return make(
    'li',
    { class: 'health-check', 'data-status': c.status },
    make('span', { class: 'health-mark', 'aria-hidden': 'true', text: c.glyph }),
    make(
      'div',
      { class: 'health-text' },
      make('p', { class: 'health-check-title' }, make('span', { class: 'visually-hidden', text: `${c.word}: ` }), c.title),
      c.detail ? make('p', { class: 'muted', text: c.detail }) : null,
      c.action ? make('p', { class: 'health-action', text: c.action }) : null,
    ),
  );
}

async function runHealth() {
  const n = healthSeq.next();
  const again = $('health-again');
  again.disabled = true;
  paintHealthHead(H.CHECKING.title, H.CHECKING.summary, false);
  try {
    const got = await T.invoke('support_health');
    if (!healthSeq.isLatest(n)) return;
    const v = H.healthView(got);
    paintHealthHead(v.title, v.summary, v.attention);
    $('health-checks').replaceChildren(...v.checks.map(checkRow));
  } catch (e) {
    if (!healthSeq.isLatest(n)) return;
    paintHealthHead(H.HEALTH_FAILED.title, H.HEALTH_FAILED.summary, true);
    $('health-checks').replaceChildren();
    T.handleError(e);
  } finally {
    if (healthSeq.isLatest(n)) again.disabled = false;
  }
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function trySync() {
  const btn = $('health-sync');
  if (btn.disabled) return;
  const plan = H.syncNowPlan(frame.lastStatus());
  if (!plan.run) {
    say('health-out', plan.line);
    return;
  }
  btn.disabled = true;
  say('health-out', A.syncing);
  try {
    await T.invoke(plan.engineRunning ? 'mesh_sync_now' : 'retry_start_engine');
    // A moment for the first exchange to land before the checks read the state again.
    await pause(900);
    await frame.refresh();
    await runHealth();
    say('health-out', A.synced);
  } catch (e) {
    say('health-out', A.syncFailed, true);
    T.handleError(e);
    runHealth();
  } finally {
    btn.disabled = false;
  }
}

async function checkUpdates() {
  const btn = $('health-updates');
  if (btn.disabled) return;
  btn.disabled = true;
  say('health-out', A.updating);
  try {
    await T.invoke('check_updates_now');
    await frame.refresh();
    say('health-out', A.updated);
  } catch (e) {
    // Only a failure on the way is the connection's; any other (a build without an update
    // server among them) says what it is, where the button is.
    if (e && e.kind === 'network') {
      say('health-out', A.updateFailed, true);
      T.handleError(e);
    } else {
      say('health-out', T.boundServerText((e && e.message) || A.updateFailed), true);
    }
  } finally {
    btn.disabled = false;
  }
  runHealth();
}

// ---- Support report -----------------------------------------------------------------------

const supportButtons = () => [$('support-email'), $('support-save')];

// One support action at a time: each may open a program or a dialog of the system.
async function supportAction(busyText, run) {
  if (supportButtons().some((b) => b.disabled)) return;
  for (const b of supportButtons()) b.disabled = true;
  say('support-out', busyText);
  try {
    await run();
  } finally {
    for (const b of supportButtons()) b.disabled = false;
  }
}

const emailSupport = () =>
  supportAction(A.emailing, async () => {
    try {
      await T.invoke('email_support');
      say('support-out', A.emailed);
    } catch (e) {
      say('support-out', A.emailFailed, true);
      T.handleError(e);
    }
  });

const saveSupportReport = () =>
  supportAction(A.saving, async () => {
    try {
      const saved = await T.invoke('save_support_report');
      say('support-out', saved === true ? A.saved : A.saveCancelled);
    } catch (e) {
      say('support-out', A.saveFailed, true);
      T.handleError(e);
    }
  });

// ---- Technical diagnostics ------------------------------------------------------------------

const diagSeq = new C.Sequencer();
const ownSeq = new C.Sequencer();
const diag = { info: null, own: null };

function paintRow(id, value) {
  const dd = $(id);
  if (!dd) return;
  T.setText(dd.querySelector('.diag-value'), value.text);
  dd.classList.toggle('good', value.tone === 'good');
  dd.classList.toggle('bad', value.tone === 'bad');
  const lines = dd.querySelector('.diag-lines');
  lines.replaceChildren(...value.lines.map((l) => make('li', { text: l })));
  T.show(lines, value.lines.length > 0);
}

function paintTable(id, rows, trs) {
  $(id).querySelector('tbody').replaceChildren(...rows.flatMap(trs));
}

function paintDiagnostics() {
  const v = H.diagnosticsView(diag.info, diag.own, Date.now());
  for (const [id, value] of Object.entries(v.rows)) paintRow(id, value);
  T.setText($('diag-identity-warning'), v.identityWarning);
  T.show($('diag-identity-warning'), v.identityWarning !== '');
  T.setText($('diag-send-log'), v.sendLog);
  // The addresses get a line of their own under each peer: the window is too narrow for them
  // beside five other columns, and two peers sharing one is what this table is read for.
  paintTable('diag-peers', v.peers, (p) => [
    make(
      'tr',
      { class: 'peer-row' },
      make('td', { class: 'fit' }, make('code', { text: p.device })),
      make('td', { text: p.name }),
      make('td', { class: 'fit', text: p.online }),
      make('td', { class: 'fit', text: p.trusted }),
      make('td', { class: 'words', text: p.identity }),
    ),
    make(
      'tr',
      { class: 'peer-addresses' },
      make('td', { colspan: '5' }, make('span', { class: 'muted', text: 'Addresses: ' }), make('code', { text: p.addresses || '-' })),
    ),
  ]);
  T.show($('diag-peers'), v.peers.length > 0);
  T.show($('diag-no-peers'), v.peers.length === 0);
  paintTable('diag-counters', v.counters, (c) => [make('tr', {}, make('td', {}, make('code', { text: c.name })), make('td', { class: 'diag-number', text: c.value }))]);
  T.show($('diag-counters-group'), v.counters.length > 0);
  T.setControl($('diag-verbose'), v.verbose);
  T.setControl($('sw-auto-reports'), v.autoSendReports);
}

function paintLastReport() {
  const text = H.lastReportLine(H.readLastReport(T.storageGet('lastReport')));
  T.setText($('diag-last-report'), text);
  T.show($('diag-last-report'), text !== '');
}

async function readOwnDevices() {
  const n = ownSeq.next();
  let own;
  try {
    own = { devices: await T.invoke('filesend_own_devices') };
  } catch (e) {
    own = { error: e };
  }
  if (!ownSeq.isLatest(n)) return;
  diag.own = own;
  paintRow('diag-own-devices', H.diagnosticsView(diag.info, own, Date.now()).rows['diag-own-devices']);
}

async function refreshDiagnostics() {
  const n = diagSeq.next();
  const btn = $('diag-refresh');
  btn.disabled = true;
  paintLastReport();
  try {
    const info = await T.invoke('diagnostics');
    if (!diagSeq.isLatest(n)) return;
    diag.info = info;
    diag.own = null;
    ownSeq.next();
    paintDiagnostics();
    if (info && info.accountLinked === true) readOwnDevices();
  } catch (e) {
    if (diagSeq.isLatest(n)) paintRow('diag-version', H.diagnosticsFailedRow(e));
  } finally {
    if (diagSeq.isLatest(n)) btn.disabled = false;
  }
}

// A button whose command may take a moment: it stays disabled until the answer is in.
async function busy(btn, run) {
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await run();
  } finally {
    btn.disabled = false;
  }
}

const copyDiagnostics = () =>
  busy($('diag-copy'), async () => {
    try {
      await T.invoke('copy_diagnostics');
      say('diag-out', '');
      T.showStatus(A.copied);
    } catch (e) {
      say('diag-out', A.copyFailed, true);
      T.handleError(e);
    }
  });

const openLogFolder = () =>
  busy($('diag-log-folder'), async () => {
    try {
      await T.invoke('open_log_folder');
      say('diag-out', '');
    } catch (e) {
      say('diag-out', A.logFolderFailed, true);
      T.handleError(e);
    }
  });

async function setVerbose() {
  const box = $('diag-verbose');
  const wanted = box.checked;
  box.disabled = true;
  try {
    const now = await T.invoke('set_verbose_logging', { on: wanted });
    box.checked = typeof now === 'boolean' ? now : wanted;
    say('diag-out', '');
  } catch (e) {
    box.checked = !wanted;
    say('diag-out', A.verboseFailed, true);
    T.handleError(e);
  } finally {
    box.disabled = false;
  }
}

// ---- Opening the two views ------------------------------------------------------------------

// Opening a section runs its read through the section's own toggle; one already open reads now.
function openAndRun(details, run) {
  if (details.open) run();
  else details.open = true;
  details.scrollIntoView({ block: 'start' });
}

function openTroubleshooting() {
  openAndRun($('help-section'), runHealth);
}

function openDiagnostics() {
  $('advanced-section').open = true;
  openAndRun($('diagnostics-section'), refreshDiagnostics);
}

function onOpened(details, run) {
  details.addEventListener('toggle', () => {
    if (details.open) run();
  });
}

function wire() {
  onOpened($('help-section'), runHealth);
  onOpened($('diagnostics-section'), refreshDiagnostics);
  $('health-again').addEventListener('click', runHealth);
  $('health-sync').addEventListener('click', trySync);
  $('health-updates').addEventListener('click', checkUpdates);
  $('support-email').addEventListener('click', emailSupport);
  $('support-save').addEventListener('click', saveSupportReport);
  $('help-technical').addEventListener('click', openDiagnostics);
  $('diag-refresh').addEventListener('click', refreshDiagnostics);
  $('diag-report').addEventListener('click', () => T.openReport({ kind: 'manual' }));
  $('diag-log-folder').addEventListener('click', openLogFolder);
  $('diag-copy').addEventListener('click', copyDiagnostics);
  $('diag-verbose').addEventListener('change', setVerbose);
  T.on('openTroubleshooting', openTroubleshooting);
  T.on('openDiagnostics', openDiagnostics);
  T.on('reportSent', paintLastReport);
}

export function init() {
  $('settings-help').replaceChildren(buildHelp());
  $('settings-diagnostics').replaceChildren(buildDiagnostics());
  wire();
  paintLastReport();
}

export { runHealth, refreshDiagnostics, openTroubleshooting, openDiagnostics };
