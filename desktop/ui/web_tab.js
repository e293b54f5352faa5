// The Web tab: switching browser access on and off, where a browser on the local network
// reaches it (by name, by IP, every other address, a QR code), the access code with copy,
// regenerate and disconnect-all, the permission, and the signed-in browsers. It also keeps the
// title line's "Web on"/"Web off" indicator right on every tab. One status answer fills the
// whole tab. The rules live in web_core.js; this file builds and updates the DOM.
import * as C from './frame_core.js';
import * as K from './web_core.js';
import * as T from './frame.js';
import * as qr from './qr_box.js';

const $ = (id) => document.getElementById(id);
const make = T.make;

// ---- Layout -----------------------------------------------------------------------------

const button = (id, label, extra) => make('button', { type: 'button', id, text: label, ...(extra || {}) });

function addressRow(label, id, copyId, openId, extra) {
  return make(
    'div',
    { class: 'web-address-row' },
    make('span', { class: 'web-address-label muted', text: label }),
    make('span', { id, class: 'web-address' }),
    make('span', { class: 'web-address-actions' }, button(copyId, 'Copy', { class: 'small' }), button(openId, 'Open', { class: 'small' }), extra || null),
  );
}

function card(id, title, ...children) {
  return make('section', { id, class: 'web-card', 'aria-labelledby': `${id}-title` }, make('h3', { id: `${id}-title`, text: title }), ...children);
}

function build() {
  $('tab-web').replaceChildren(
    make(
      'section',
      { id: 'web-main', class: 'web-card', 'aria-labelledby': 'web-title' },
      make('h2', { id: 'web-title' }, document.createTextNode('Web Access '), make('span', { id: 'web-state', class: 'pill', text: 'OFF' })),
      make('p', { class: 'hint', text: "Access this device's Tolvarine clipboard from another browser on your local network." }),
      make('p', {
        class: 'hint',
        text: 'While Web Access is on, this computer will not go to sleep on its own. The display may still turn off. Closing a laptop lid still puts it to sleep, and the browser page will stop working until you open it again.',
      }),
      make('p', {
        class: 'hint',
        text: 'Available to devices on your local network. Not Internet sharing. Turn it off when you leave a network you do not trust. The access code changes every time you turn Web Access on.',
      }),
      button('web-toggle', 'Turn On Web Access', { class: 'primary' }),
      make('p', { id: 'web-error', class: 'error-line', role: 'alert', hidden: true }),
    ),
    card(
      'web-access',
      'Access this device',
      make('p', { class: 'web-device' }, document.createTextNode('Device: '), make('span', { id: 'web-device' })),
      addressRow('Address', 'web-url', 'web-url-copy', 'web-url-open', button('web-qr-toggle', 'Show QR code', { class: 'small', 'aria-controls': 'web-qr-box', 'aria-expanded': 'false' })),
      addressRow('IP address', 'web-ip', 'web-ip-copy', 'web-ip-open'),
      button('web-more', 'Show more addresses', { class: 'link-button', 'aria-controls': 'web-extra', 'aria-expanded': 'false', hidden: true }),
      make('ul', { id: 'web-extra', class: 'web-extra', 'aria-label': 'More addresses', hidden: true }),
      make(
        'figure',
        { id: 'web-qr-box', class: 'web-qr', hidden: true },
        make('div', { id: 'web-qr', class: 'qr-box', role: 'img' }),
        make('figcaption', { id: 'web-qr-caption', class: 'hint' }),
        make('p', { id: 'web-qr-out', class: 'error-line' }),
      ),
      make('p', { class: 'web-port' }, document.createTextNode('Port '), make('span', { id: 'web-port', text: '-' })),
      make(
        'section',
        { id: 'web-firewall', class: 'notice', 'data-severity': 'warning', hidden: true },
        make('div', { class: 'legend' }, make('span', { class: 'legend-word', text: 'Warning' })),
        make('p', {
          text: 'Web Access is running, but your operating system firewall may be blocking other devices. Allow Tolvarine in the firewall settings if a browser cannot connect.',
        }),
      ),
    ),
    card(
      'web-code-card',
      'Access code',
      make('p', { id: 'web-code', class: 'code-box web-code' }),
      make('p', { class: 'hint', text: 'Enter this code in the browser on the other device.' }),
      make('div', { class: 'web-actions' }, button('web-code-copy', 'Copy code'), button('web-regenerate', 'Regenerate code'), button('web-disconnect-all', 'Disconnect all', { class: 'danger' })),
      make('p', { class: 'hint', text: 'Regenerating stops anyone who has not signed in yet. Devices already connected stay connected.' }),
    ),
    card(
      'web-permission',
      'Permission',
      make(
        'div',
        { class: 'web-choices', role: 'radiogroup', 'aria-labelledby': 'web-permission-title' },
        make('label', { class: 'check' }, make('input', { type: 'radio', name: 'web-permission', id: 'web-perm-read', value: 'read_only' }), document.createTextNode(' Read only')),
        make('label', { class: 'check' }, make('input', { type: 'radio', name: 'web-permission', id: 'web-perm-add', value: 'read_add' }), document.createTextNode(' Read and add')),
      ),
      make('p', {
        class: 'hint',
        text: 'Read only lets browsers view, copy and download clips. Read and add also lets them create text clips and upload files, which sync to your other devices.',
      }),
    ),
    card('web-connected', 'Connected', make('p', { id: 'web-session-count', class: 'muted', text: K.sessionCountText(0) }), make('ul', { id: 'web-sessions', class: 'web-sessions', 'aria-label': 'Connected browsers' })),
  );
}

const ON_CARDS = ['web-access', 'web-code-card', 'web-permission', 'web-connected'];

// ---- State ------------------------------------------------------------------------------

const state = {
  view: null, // the last status answer as the tab shows it
  qrUserHidden: false, // for as long as this window lives
  qrDrawnFor: null,
  extraOpen: false,
  toggling: false,
};
const seqs = { status: new C.Sequencer(), sessions: new C.Sequencer() };

// ---- Rendering --------------------------------------------------------------------------

function renderIndicator(status) {
  const pill = $('web-pill');
  const i = K.indicator(status);
  T.setText(pill, i.text);
  pill.classList.toggle('good', i.good);
  if (pill.title !== i.title) pill.title = i.title;
  T.show(pill, true);
}

function renderExtras(view) {
  const more = $('web-more');
  const list = $('web-extra');
  const any = view.extras.length > 0;
  if (!any) state.extraOpen = false;
  T.show(more, any);
  T.setText(more, state.extraOpen ? 'Show fewer addresses' : 'Show more addresses');
  more.setAttribute('aria-expanded', String(state.extraOpen));
  T.show(list, state.extraOpen);
  T.renderList(list, 'web:extras', view.extras, (x) =>
    make(
      'li',
      { class: 'web-extra-row' },
      make('a', { href: x.url, 'data-external': '1', text: x.url }),
      make('span', { class: 'muted', text: ` ${x.kind} ` }),
      make('button', { type: 'button', class: 'small', 'aria-label': `Copy ${x.url}`, text: 'Copy', 'data-copy': x.url }),
    ),
  );
}

async function drawQr(url) {
  state.qrDrawnFor = url;
  const box = $('web-qr');
  const out = $('web-qr-out');
  T.setText(out, '');
  box.setAttribute('aria-label', K.qrName(url));
  T.setText($('web-qr-caption'), K.qrCaption(url));
  let drawn = false;
  try {
    drawn = await qr.draw(box, url);
  } catch (_) {
    drawn = false;
  }
  if (drawn || state.qrDrawnFor !== url) return;
  box.replaceChildren();
  T.setText(out, K.QR_FAILED);
  state.qrDrawnFor = null;
}

function renderQr() {
  const plan = K.qrPlan(state.view, state.qrUserHidden, state.qrDrawnFor);
  const toggle = $('web-qr-toggle');
  T.setText(toggle, plan.label);
  toggle.setAttribute('aria-expanded', String(plan.shown));
  toggle.disabled = !plan.canToggle;
  T.show($('web-qr-box'), plan.shown);
  if (plan.draw) drawQr(plan.draw);
}

function render(raw) {
  const view = K.statusView(raw);
  if (!view) return;
  state.view = view;
  renderIndicator(raw);
  T.setText($('web-state'), view.pill);
  $('web-state').classList.toggle('good', view.on);
  T.setText($('web-toggle'), view.toggle);
  for (const id of ON_CARDS) T.show($(id), view.on);
  if (!view.on) {
    state.extraOpen = false;
    T.show($('web-qr-box'), false);
    T.show($('web-extra'), false);
    return;
  }
  T.setText($('web-device'), view.device);
  T.setText($('web-url'), K.addressText(view.preferredUrl));
  T.setText($('web-ip'), K.addressText(view.ipUrl));
  // No address to copy or open: no buttons that would do nothing.
  for (const id of ['web-url-copy', 'web-url-open']) T.show($(id), Boolean(view.preferredUrl));
  for (const id of ['web-ip-copy', 'web-ip-open']) T.show($(id), Boolean(view.ipUrl));
  renderExtras(view);
  T.setText($('web-port'), view.port);
  T.show($('web-firewall'), view.firewallHint);
  T.setText($('web-code'), view.code);
  T.setControl($('web-perm-add'), view.readAdd);
  T.setControl($('web-perm-read'), !view.readAdd);
  renderQr();
  readSessions();
}

function renderSessions(list) {
  const rows = K.sessionViews(list, state.view ? state.view.readAdd : false, Date.now());
  T.setText($('web-session-count'), K.sessionCountText(rows.length));
  const ul = $('web-sessions');
  if (rows.length === 0) {
    T.memo.changed('web:sessions', '');
    ul.replaceChildren(make('li', { class: 'muted web-empty', text: K.NO_SESSIONS }));
    return;
  }
  T.renderList(
    ul,
    'web:sessions',
    rows,
    (r) =>
      make(
        'li',
        { class: 'web-session' },
        make('span', { class: 'web-session-line', text: r.line }),
        make('button', { type: 'button', class: 'link-button', 'data-session': r.id, text: 'Disconnect' }),
      ),
    (r) => r.id,
  );
}

// ---- Reading ----------------------------------------------------------------------------

// A failed read changes nothing; the indicator stays as it was.
async function readStatus() {
  const n = seqs.status.next();
  let answer;
  try {
    answer = await T.invoke('web_status');
  } catch (_) {
    return;
  }
  if (seqs.status.acceptNewer(n)) render(answer);
}

async function readSessions() {
  if (!state.view || !state.view.on) return;
  const n = seqs.sessions.next();
  let list;
  try {
    list = await T.invoke('web_sessions');
  } catch (_) {
    return;
  }
  if (seqs.sessions.acceptNewer(n)) renderSessions(list);
}

// ---- Actions ----------------------------------------------------------------------------

async function toggle() {
  if (state.toggling) return;
  const error = $('web-error');
  T.setText(error, '');
  T.show(error, false);
  const btn = $('web-toggle');
  state.toggling = true;
  btn.disabled = true;
  try {
    if (K.toggleAction(state.view) === 'start') {
      const answer = await T.invoke('web_start');
      seqs.status.acceptNewer(seqs.status.next());
      render(answer);
    } else {
      await T.invoke('web_stop');
      await readStatus();
    }
  } catch (e) {
    T.setText(error, C.normalizeError(e).message || 'Something went wrong.');
    T.show(error, true);
  } finally {
    state.toggling = false;
    btn.disabled = false;
  }
}

async function copyText(value) {
  if (!value) return;
  try {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') throw new Error('no clipboard');
    await navigator.clipboard.writeText(value);
    T.showStatus(K.COPIED);
  } catch (_) {
    T.showStatus(K.COPY_FAILED);
  }
}

function openAddress(url) {
  if (url) window.open(url, '_blank', 'noopener');
}

async function regenerate() {
  let code;
  try {
    code = await T.invoke('web_regenerate_code');
  } catch (e) {
    T.handleError(e, { block: true });
    return;
  }
  if (state.view && typeof code === 'string') {
    state.view.code = C.boundPeerText(code, 16);
    T.setText($('web-code'), state.view.code);
  }
  T.showStatus(K.REGENERATED);
}

async function sessionAction(cmd, args) {
  try {
    await T.invoke(cmd, args);
  } catch (e) {
    T.handleError(e, { block: true });
  }
  await readSessions();
}

async function changePermission() {
  const mode = K.permissionMode($('web-perm-add').checked);
  try {
    await T.invoke('web_set_permission', { mode });
  } catch (e) {
    if (state.view) {
      $('web-perm-add').checked = state.view.readAdd;
      $('web-perm-read').checked = !state.view.readAdd;
    }
    T.handleError(e, { block: true });
    return;
  }
  if (state.view) state.view.readAdd = mode === 'read_add';
  await readSessions();
}

// ---- Start ------------------------------------------------------------------------------

function wire() {
  $('web-toggle').addEventListener('click', toggle);
  $('web-url-copy').addEventListener('click', () => copyText(state.view && state.view.preferredUrl));
  $('web-ip-copy').addEventListener('click', () => copyText(state.view && state.view.ipUrl));
  $('web-url-open').addEventListener('click', () => openAddress(state.view && state.view.preferredUrl));
  $('web-ip-open').addEventListener('click', () => openAddress(state.view && state.view.ipUrl));
  $('web-code-copy').addEventListener('click', () => copyText(state.view && state.view.code));
  $('web-regenerate').addEventListener('click', regenerate);
  $('web-disconnect-all').addEventListener('click', () => sessionAction('web_disconnect_all'));
  $('web-qr-toggle').addEventListener('click', () => {
    if (!state.view || !state.view.preferredUrl) return;
    state.qrUserHidden = !state.qrUserHidden;
    renderQr();
  });
  $('web-more').addEventListener('click', () => {
    state.extraOpen = !state.extraOpen;
    if (state.view) renderExtras(state.view);
  });
  $('web-extra').addEventListener('click', (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest('button[data-copy]') : null;
    if (b) copyText(b.dataset.copy);
  });
  $('web-sessions').addEventListener('click', (ev) => {
    const b = ev.target instanceof Element ? ev.target.closest('button[data-session]') : null;
    if (b) sessionAction('web_disconnect', { id: b.dataset.session });
  });
  for (const id of ['web-perm-read', 'web-perm-add']) $(id).addEventListener('change', changePermission);
  T.on('tab:web', readStatus);
  T.on('event:web-status-changed', readStatus);
}

export function init() {
  build();
  wire();
  for (const id of ON_CARDS) T.show($(id), false);
  readStatus();
  T.every(5000, readStatus);
}

export { readStatus };
