// The Usage tab: how much this device, or all the user's devices, sent and received today or
// over 30 days, by category and transport, with the account's relay quota. One `usage_detail`
// answer fills the body; the tab asks again when it is opened or a toggle is pressed, never on
// a timer. The rules live in usage_core.js; this file builds and updates the DOM.
import * as C from './frame_core.js';
import * as K from './usage_core.js';
import * as T from './frame.js';

const $ = (id) => document.getElementById(id);
const make = T.make;

// ---- Layout -----------------------------------------------------------------------------

const toggle = (id, label) => make('button', { type: 'button', id, class: 'usage-toggle', 'aria-pressed': 'false', text: label });

function build() {
  $('tab-usage').replaceChildren(
    make(
      'section',
      { id: 'usage-main', class: 'usage-card', 'aria-labelledby': 'usage-title' },
      make('h2', { id: 'usage-title', text: 'Usage' }),
      make(
        'div',
        { class: 'usage-toggles' },
        make('div', { class: 'usage-toggle-group', role: 'group', 'aria-label': 'Devices' }, toggle('usage-scope-device', 'This device'), toggle('usage-scope-all', 'All your devices')),
        make('div', { class: 'usage-toggle-group', role: 'group', 'aria-label': 'Period' }, toggle('usage-window-today', 'Today'), toggle('usage-window-month', '30 days')),
      ),
      make('p', { id: 'usage-hint', class: 'hint', hidden: true }),
      make('div', { id: 'usage-body', class: 'usage-body', 'aria-live': 'polite' }, make('p', { class: 'muted', text: K.LOADING })),
    ),
  );
}

// ---- State ------------------------------------------------------------------------------

const state = { scope: 'device', windowDays: K.WINDOWS.month };
const seq = new C.Sequencer();

// ---- Rendering --------------------------------------------------------------------------

function renderPressed() {
  const pressed = {
    'usage-scope-device': state.scope === 'device',
    'usage-scope-all': state.scope === 'all',
    'usage-window-today': state.windowDays === K.WINDOWS.today,
    'usage-window-month': state.windowDays === K.WINDOWS.month,
  };
  for (const [id, on] of Object.entries(pressed)) {
    $(id).setAttribute('aria-pressed', String(on));
    $(id).classList.toggle('pressed', on);
  }
}

function bar(segs, name, extraClass) {
  const el = make('div', { class: `usage-bar${extraClass ? ` ${extraClass}` : ''}`, role: 'img', 'aria-label': name });
  for (const s of segs) {
    const seg = make('span', { class: 'usage-seg', title: s.tooltip });
    seg.style.width = `${(s.share * 100).toFixed(2)}%`;
    seg.style.backgroundColor = s.color;
    el.append(seg);
  }
  return el;
}

function swatch(color) {
  const el = make('span', { class: 'usage-swatch', 'aria-hidden': 'true' });
  el.style.backgroundColor = color;
  return el;
}

function section(id, title, ...children) {
  return make('section', { id, class: 'usage-section', 'aria-labelledby': `${id}-title` }, make('h3', { id: `${id}-title`, text: title }), ...children);
}

function quotaSection(q) {
  if (!q.available) return section('usage-quota', 'Relay quota today', make('p', { id: 'usage-quota-line', class: 'muted', text: q.text }));
  const meter = make('progress', { id: 'usage-quota-bar', max: '100', value: String(q.percent), 'aria-label': K.QUOTA_BAR_NAME });
  return section(
    'usage-quota',
    'Relay quota today',
    make('p', { id: 'usage-quota-line', text: q.text }),
    meter,
    make('p', { id: 'usage-quota-cap', class: 'muted', text: q.capText }),
  );
}

function directionSection(id, title, d) {
  return section(
    id,
    title,
    bar(d.segments, d.name),
    make('p', { class: 'usage-total', text: d.totalText }),
    d.legend.length === 0
      ? null
      : make(
          'ul',
          { class: 'usage-legend', 'aria-label': `${title} by category and transport` },
          ...d.legend.map((l) => make('li', {}, swatch(l.color), document.createTextNode(l.text))),
        ),
  );
}

function categorySection(cats) {
  if (cats.length === 0) return null;
  return section(
    'usage-categories',
    'By category',
    ...cats.map((c) =>
      make(
        'div',
        { class: 'usage-category', 'data-category': c.key },
        make('p', { class: 'usage-category-head' }, swatch(c.color), make('span', { class: 'usage-category-label', text: c.label }), make('span', { class: 'usage-category-line muted', text: c.line })),
        bar(c.segments, c.name, 'thin'),
      ),
    ),
  );
}

function deviceSection(devices) {
  if (devices === null) return null;
  if (devices.length === 0) return section('usage-devices', 'By device', make('p', { class: 'muted', text: K.NO_DEVICES }));
  return section(
    'usage-devices',
    'By device',
    make(
      'ul',
      { class: 'usage-device-list' },
      ...devices.map((d) => make('li', { class: 'usage-device' }, make('span', { class: 'usage-device-name', title: d.title, text: d.name }), make('span', { class: 'usage-device-line muted', text: d.line }))),
    ),
  );
}

function render(answer) {
  const v = K.detailView(answer, state.scope);
  $('usage-body').replaceChildren(
    ...[
      quotaSection(v.quota),
      v.serverHint ? make('p', { id: 'usage-server-hint', class: 'hint', text: v.serverHint }) : null,
      directionSection('usage-sent', 'Sent', v.sent),
      directionSection('usage-received', 'Received', v.received),
      categorySection(v.categories),
      deviceSection(v.devices),
    ].filter(Boolean),
  );
}

// "All your devices" only with an account or a peer; without, the hint says why and an "all"
// view falls back to this device.
function applyScopeRule(answer) {
  const plan = K.afterAnswer(answer, state.scope);
  const all = $('usage-scope-all');
  const hint = $('usage-hint');
  if (plan.allowAll) {
    all.disabled = false;
    T.show(hint, false);
    return;
  }
  if (document.activeElement === all) $('usage-scope-device').focus();
  all.disabled = true;
  T.setText(hint, plan.hint);
  T.show(hint, true);
  if (plan.fallBack) {
    state.scope = 'device';
    fetchUsage();
  }
}

// ---- Reading ----------------------------------------------------------------------------

async function fetchUsage() {
  renderPressed();
  $('usage-body').replaceChildren(make('p', { class: 'muted', text: K.LOADING }));
  const n = seq.next();
  let answer;
  try {
    answer = await T.invoke('usage_detail', { scope: state.scope, windowDays: state.windowDays });
  } catch (e) {
    if (!seq.isLatest(n)) return;
    $('usage-body').replaceChildren(make('p', { id: 'usage-failed', class: 'error-line', text: K.FAILED }));
    T.handleError(e, { retry: fetchUsage });
    return;
  }
  if (!seq.isLatest(n)) return;
  render(answer);
  applyScopeRule(answer);
}

// ---- Start ------------------------------------------------------------------------------

function choose(change) {
  change();
  fetchUsage();
}

function wire() {
  $('usage-scope-device').addEventListener('click', () => choose(() => (state.scope = 'device')));
  $('usage-scope-all').addEventListener('click', () => {
    if ($('usage-scope-all').disabled) return;
    choose(() => (state.scope = 'all'));
  });
  $('usage-window-today').addEventListener('click', () => choose(() => (state.windowDays = K.WINDOWS.today)));
  $('usage-window-month').addEventListener('click', () => choose(() => (state.windowDays = K.WINDOWS.month)));
  T.on('tab:usage', fetchUsage);
}

export function init() {
  build();
  wire();
  renderPressed();
}

export { fetchUsage };
