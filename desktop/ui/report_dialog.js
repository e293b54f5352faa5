// The bug-report dialog: it shows the redacted report exactly as it would be uploaded, rebuilt
// as the note is typed (the note goes with it), and sends it only on the user's press. Opened
// from every report exit of the page through the frame's `openReport`. The rules live in
// help_core.js.
import * as C from './frame_core.js';
import * as H from './help_core.js';
import * as T from './frame.js';

const $ = (id) => document.getElementById(id);

// `generation` changes with every opening and after a send: an answer that belongs to an
// earlier one is dropped, so a late preview never refills a dialog that has moved on.
const state = { kind: 'manual', sending: false, generation: 0, timer: 0 };
const previews = new C.Sequencer();

function setResult(text, tone) {
  const out = $('report-result');
  T.setText(out, text);
  out.classList.toggle('good', tone === 'good');
  out.classList.toggle('bad', tone === 'bad');
}

function showButtons(sent) {
  T.show($('report-send'), !sent);
  T.show($('report-cancel'), !sent);
  T.show($('report-close'), sent);
}

async function buildPreview() {
  const n = previews.next();
  const gen = state.generation;
  const current = () => previews.isLatest(n) && gen === state.generation;
  try {
    const got = await T.invoke('report_preview', { note: $('report-note').value, kind: state.kind });
    if (!current()) return;
    const p = got && typeof got === 'object' ? got : {};
    T.setText($('report-preview'), H.previewText(p.text));
    T.setText($('report-size'), H.reportSizeLine(p.bytes));
  } catch (e) {
    if (!current()) return;
    T.setText($('report-preview'), `${H.REPORT_TEXT.buildFailed}${C.errDetail(e)}`);
    T.setText($('report-size'), '');
  }
}

function open(opts) {
  const o = opts || {};
  state.generation += 1;
  state.kind = H.reportKind(o.kind);
  state.sending = false;
  clearTimeout(state.timer);
  $('report-note').value = H.noteText(o.note);
  T.setText($('report-preview'), H.REPORT_TEXT.building);
  T.setText($('report-size'), '');
  setResult('', '');
  T.show($('report-body'), true);
  $('report-send').disabled = false;
  showButtons(false);
  const dialog = $('report-dialog');
  if (!dialog.classList.contains('show')) T.openOverlay(dialog);
  buildPreview();
}

function noteChanged() {
  clearTimeout(state.timer);
  state.timer = setTimeout(buildPreview, H.PREVIEW_QUIET_MS);
}

async function send() {
  if (state.sending) return;
  state.sending = true;
  const gen = state.generation;
  const btn = $('report-send');
  btn.disabled = true;
  setResult(H.REPORT_TEXT.sending, 'good');
  let id;
  try {
    id = await T.invoke('send_report', { note: $('report-note').value, kind: state.kind });
  } catch (e) {
    if (gen !== state.generation) return;
    state.sending = false;
    setResult(C.normalizeError(e).message || C.FALLBACK_MESSAGE, 'bad');
    btn.disabled = false;
    return;
  }
  // The report is out, whatever the dialog shows by now.
  T.storageSet('lastReport', JSON.stringify({ id: C.boundPeerText(id, 80), ts: Date.now() }));
  T.publish('reportSent');
  if (gen !== state.generation) return;
  state.generation += 1;
  state.sending = false;
  clearTimeout(state.timer);
  // Nothing of the report stays on screen; the number is shown in Diagnostics only.
  T.show($('report-body'), false);
  T.setText($('report-preview'), '');
  T.setText($('report-size'), '');
  setResult(H.REPORT_TEXT.sent, 'good');
  showButtons(true);
  $('report-close').focus();
}

function closed() {
  clearTimeout(state.timer);
}

export function init() {
  $('report-note').addEventListener('input', noteChanged);
  $('report-send').addEventListener('click', send);
  // Escape reaches these through the overlay's close control, as a click.
  $('report-cancel').addEventListener('click', closed);
  $('report-close').addEventListener('click', closed);
  T.on('openReport', open);
}

export const kind = () => state.kind;
