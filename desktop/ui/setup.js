// The setup pane: the wizard a device without a working setup goes through,
// the re-open screen, the create guards, the recovery offer, the network sweep of the first
// screen and the hooks the status poll calls (route, renderStatus, holds, stopSweep). The
// pairing screen lives in pairing.js. The holds keep the pane open over a running back end while
// the user still has a step to finish here.
import * as C from './frame_core.js';
import * as SC from './setup_core.js';
import * as T from './frame.js';
import * as frame from './frame_status.js';
import * as pairing from './pairing.js';

const $ = (id) => document.getElementById(id);
const lastStatus = () => frame.lastStatus() || {};
const refresh = () => frame.refresh();

const holds = { recoveryOffer: false, done: false, trustRecovery: false };
const st = {
  mode: null,
  flow: null,
  storage: 'lan_only',
  customLan: false,
  lanOnly: false,
  joined: false,
  current: 'setup-choice',
  // The folder screen's generation: a late answer for a flow the user has left is dropped.
  flowGen: 0,
  mesh: false,
  waiting: false,
  sweepTimer: 0,
  sweepStarting: false,
  sweepInFlight: false,
  sweepGen: 0,
  announced: false,
  unlocking: false,
  // Whether the create guard found a setup in the chosen folder itself (it can only be
  // replaced there) rather than elsewhere on the network.
  guardVaultHere: false,
  repairing: false,
  webdavTesting: false,
};

const SCREENS = [
  'setup-reopen',
  'setup-choice',
  'setup-folder-flow',
  'setup-pair-wait',
  'create-guard',
  'create-guard-replace',
  'setup-recovery',
  'wiz-done',
];

const clearError = () => T.showError('');
const messageOf = (e) => C.normalizeError(e).message;

// One create, unlock or recovery at a time.
async function exclusive(fn) {
  if (st.unlocking) return;
  st.unlocking = true;
  try {
    await fn();
  } finally {
    st.unlocking = false;
  }
}

// ---- Screens --------------------------------------------------------------------------

function showScreen(id) {
  const previous = st.current;
  const active = document.activeElement;
  const focusWasHere = !active || active === document.body || (previous && $(previous) && $(previous).contains(active));
  if (previous === 'setup-pair-wait' && id !== 'setup-pair-wait') pairing.stop();
  if (previous === 'setup-choice' && id !== 'setup-choice') stopSweep();
  for (const s of SCREENS) T.show($(s), s === id);
  st.current = id;
  if (id === 'setup-choice') {
    applyHint();
    startSweep();
  }
  if (id === 'setup-folder-flow' && previous !== 'setup-folder-flow') loadShortcuts();
  // The control the user pressed has gone with its screen: keyboard focus starts again at the
  // top of the new one instead of falling back to the page.
  if (focusWasHere && previous !== id) {
    const heading = $(id).querySelector('h1');
    if (heading) {
      heading.tabIndex = -1;
      heading.focus({ preventScroll: true });
    }
  }
}

const gotoStep1 = () => showScreen('setup-choice');

function gotoDone(joined) {
  holds.done = true;
  st.joined = joined === true;
  T.setText($('done-sentence'), SC.doneSentence(st.joined));
  showScreen('wiz-done');
  $('done-ok').focus();
}

// ---- What the status poll calls -------------------------------------------------------

function renderStatus(status) {
  const s = status || {};
  const version = C.boundPeerText(s.app_version, 40);
  T.setText($('setup-version'), version ? `Tolvarine v${version}` : 'Tolvarine');
  T.show($('migration-banner'), s.needs_migration === true);
  renderResume(s);
  renderFolderLine(s);
  renderReopen(s);
}

function renderResume(s) {
  const offer = SC.resumeOffer(s);
  T.show($('resume-box'), offer !== null);
  if (offer) T.setText($('resume-text'), offer.sentence);
}

function renderFolderLine(s) {
  const t = SC.folderTexts(st.flow, s.sync_root);
  T.setText($('folder-line'), t.line);
  T.setText($('folder-hint'), t.hint);
  T.setText($('folder-next'), t.next);
}

function renderReopen(s) {
  const t = SC.reopenTexts(s);
  T.setText($('reopen-sentence'), t.sentence);
  T.setText($('reopen-repair'), t.repairLabel);
  if (st.repairing) return;
  T.show($('reopen-attention'), t.attention !== '');
  T.setText($('reopen-attention-text'), t.attention);
}

// After the first routing of this window the poll never switches screens again, so choosing a
// folder in the middle of a flow does not snap the view elsewhere.
function route(status) {
  if (st.mode !== null) return;
  st.mode = SC.initialMode(status);
  showScreen(st.mode === 'reopen' ? 'setup-reopen' : 'setup-choice');
}

// After a reset of this device (Settings).
function showSetupWizard() {
  st.mode = null;
  holds.recoveryOffer = false;
  holds.done = false;
  st.mesh = false;
  st.waiting = false;
  T.show($('run-pill'), false);
  T.show($('setup-pane'), true);
  T.show($('running-pane'), false);
  gotoStep1();
  refresh();
}

// ---- The network sweep of the choice screen -------------------------------------------

const onChoice = () => st.current === 'setup-choice' && !$('setup-pane').hidden;

function applyHint() {
  const hint = SC.sweepHint({ mesh: st.mesh, waiting: st.waiting });
  T.show($('sweep-found'), hint === 'mesh');
  T.show($('sweep-waiting'), hint === 'waiting');
  T.show($('choice-suggested'), hint === 'mesh');
  $('choice-join').classList.toggle('suggested', hint === 'mesh');
}

const stopTimer = () => {
  clearInterval(st.sweepTimer);
  st.sweepTimer = 0;
};

function startRepeating(gen) {
  if (gen !== st.sweepGen || !onChoice() || st.mesh || st.sweepTimer) return;
  st.sweepTimer = setInterval(() => sweepOnce(gen), 4000);
  sweepOnce(gen);
}

async function startSweep() {
  if (st.sweepTimer || st.sweepStarting) return;
  st.sweepGen += 1;
  const gen = st.sweepGen;
  st.sweepStarting = true;
  st.announced = true;
  try {
    await T.invoke('setup_waiting_start');
    if (gen !== st.sweepGen || !onChoice()) {
      T.invoke('setup_waiting_stop').catch(() => {});
      return;
    }
    startRepeating(gen);
  } catch (_) {
    // Without an announcement this device can still look for the others.
    startRepeating(gen);
  } finally {
    if (gen === st.sweepGen) st.sweepStarting = false;
  }
}

async function sweepOnce(gen) {
  if (!onChoice()) {
    stopSweep();
    return;
  }
  if (st.sweepInFlight || gen !== st.sweepGen) return;
  st.sweepInFlight = true;
  const ask = (cmd) =>
    T.invoke(cmd).then(
      (v) => ({ yes: v === true, missing: false }),
      (e) => ({ yes: false, missing: SC.isNotAvailable(e) }),
    );
  const [mesh, waiting] = await Promise.all([ask('lan_setup_present'), ask('setup_waiting_present')]);
  // Late answers of a stopped sweep are dropped; stopping already cleared the in-flight mark.
  if (gen !== st.sweepGen) return;
  st.sweepInFlight = false;
  if (!onChoice()) return;
  if (waiting.yes) st.waiting = true;
  if (mesh.yes) {
    st.mesh = true;
    stopTimer();
  }
  // A build without network discovery answers the same way every time: asking again is noise.
  if (mesh.missing && waiting.missing) stopTimer();
  applyHint();
}

function stopSweep() {
  st.sweepGen += 1;
  st.sweepStarting = false;
  stopTimer();
  st.sweepInFlight = false;
  if (!st.announced) return;
  st.announced = false;
  T.invoke('setup_waiting_stop').catch(() => {});
}

// ---- Toolbar ----------------------------------------------------------------------------

function setupHome() {
  clearError();
  pairing.stop();
  stopSweep();
  holds.recoveryOffer = false;
  holds.done = false;
  holds.trustRecovery = false;
  st.flow = null;
  st.lanOnly = false;
  st.mode = 'choice';
  for (const id of ['rec-offer-pass', 'reopen-pass', 'join-recovery-pass', 'join-code']) {
    $(id).value = '';
    $(id).dispatchEvent(new Event('input'));
  }
  renderResume(lastStatus());
  gotoStep1();
}

async function checkUpdates() {
  const btn = $('setup-updates');
  if (btn.disabled) return;
  btn.disabled = true;
  T.memo.reset('update');
  T.setText($('setup-toolbar-status'), 'Checking for updates...');
  try {
    await T.invoke('check_updates_now');
    await refresh();
  } catch (e) {
    // Counted as rendered, so the next status poll leaves the sentence up.
    T.memo.changed('update', C.updateState(lastStatus()).sig);
    T.setText($('setup-toolbar-status'), 'Update check failed. Try again.');
    T.handleError(e);
  } finally {
    btn.disabled = false;
  }
}

// ---- Step 2 for a first device: the method and the folder -----------------------------

// The two methods as this build offers them: one a second device could not join yet is
// shown, marked and not selectable, and the recommended one comes first.
function applyMethodChoice() {
  const m = SC.methodChoice(C.features.lanPairing);
  const lan = $('method-lan');
  const cloud = $('method-cloud');
  lan.disabled = !m.lanEnabled;
  T.setText($('method-lan-tag'), m.lanTag);
  T.setText($('method-lan-desc'), m.lanDesc);
  T.setText($('method-cloud-tag'), m.cloudTag);
  T.show($('method-cloud-tag'), m.cloudTag !== '');
  const [first, second] = m.cloudFirst ? [cloud, lan] : [lan, cloud];
  if (first.nextElementSibling !== second) second.before(first);
  T.setText($('webdav-hint'), m.webdavHint);
  return m;
}

function showMethods() {
  T.setText($('folder-heading'), 'How should Tolvarine sync?');
  T.setText($('folder-sentence'), 'Choose how your devices exchange clips.');
  const m = applyMethodChoice();
  T.show($('method-list'), true);
  T.show($('lan-storage-row'), m.lanStorage);
  T.show($('shared-panel'), false);
  T.setText($('method-out'), '');
}

async function startNew() {
  clearError();
  st.flow = 'create-v3';
  st.storage = 'lan_only';
  st.customLan = false;
  st.lanOnly = false;
  st.flowGen += 1;
  const gen = st.flowGen;
  showMethods();
  T.setText($('lan-storage-label'), 'Default local folder:');
  T.setText($('lan-storage-path'), 'Loading...');
  T.setText($('lan-storage-status'), '');
  T.setText($('folder-main'), 'Create');
  renderFolderLine(lastStatus());
  showScreen('setup-folder-flow');
  let path;
  try {
    path = C.boundPeerText(await T.invoke('default_lan_storage_path'), 240) || 'Tolvarine private app-data folder';
  } catch (_) {
    path = 'Tolvarine private app-data folder';
  }
  if (gen === st.flowGen && !st.customLan && st.current === 'setup-folder-flow') T.setText($('lan-storage-path'), path);
}

async function changeLanFolder() {
  clearError();
  const ok = await T.confirmDialog({
    title: 'Pick a local folder',
    body: 'Choose a folder on this computer. Do not choose cloud storage or a network drive.',
    confirmLabel: 'Choose folder',
  });
  if (!ok) {
    T.showStatus('No folder chosen. Nothing was changed.');
    return;
  }
  try {
    const path = await T.invoke('choose_folder');
    if (typeof path !== 'string' || path === '') return;
    await T.invoke('set_setup_lan_root', { path });
    st.storage = 'lan_only';
    st.customLan = true;
    T.setText($('lan-storage-label'), 'Selected local folder:');
    T.setText($('lan-storage-path'), C.boundPeerText(path, 240));
    T.setText($('lan-storage-status'), ' Custom location selected. Reset will disconnect it but will not delete it automatically.');
    await refresh();
  } catch (e) {
    T.handleError(e);
  }
}

function setMethodsEnabled(on) {
  $('method-lan').disabled = !on || !SC.methodChoice(C.features.lanPairing).lanEnabled;
  $('method-cloud').disabled = !on;
}

async function chooseLan() {
  if ($('method-lan').disabled) return;
  clearError();
  setMethodsEnabled(false);
  T.setText($('method-out'), 'Checking this network...');
  try {
    await exclusive(async () => {
      if (!st.customLan) await T.invoke('set_sync_mode', { mode: 'lan_only' });
      st.storage = 'lan_only';
      await refresh();
      if (await createGuard()) {
        T.setText($('method-out'), '');
        return;
      }
      T.setText($('method-out'), 'Creating your Tolvarine setup...');
      if (!(await createVault('create'))) T.setText($('method-out'), '');
    });
  } catch (e) {
    T.handleError(e);
    T.setText($('method-out'), '');
  } finally {
    setMethodsEnabled(true);
  }
}

function showSharedPanel(flow) {
  const t = SC.sharedPanelTexts(flow);
  applyMethodChoice();
  T.setText($('folder-heading'), t.heading);
  T.setText($('folder-sentence'), t.sentence);
  T.setText($('folder-main'), t.main);
  T.show($('method-list'), false);
  T.show($('lan-storage-row'), false);
  T.setText($('method-out'), '');
  T.show($('shared-panel'), true);
  renderFolderLine(lastStatus());
}

function chooseCloud() {
  st.storage = 'folder';
  showSharedPanel('create-v3');
}

// The joining form of the folder screen, from the pairing screen.
function showJoinFolder() {
  st.flow = 'join-v3';
  st.lanOnly = false;
  st.storage = 'folder';
  st.flowGen += 1;
  showScreen('setup-folder-flow');
  showSharedPanel('join-v3');
}

async function loadShortcuts() {
  const row = $('cloud-shortcuts');
  const gen = st.flowGen;
  let list;
  try {
    list = await T.invoke('detect_cloud_folders');
    T.clearQuietFailure('cloud-folders');
  } catch (_) {
    row.replaceChildren();
    T.show($('cloud-shortcuts-empty'), false);
    T.noteQuietFailure('cloud-folders', 'Could not list your cloud folders. Use "Choose a different folder..." to pick one by hand.');
    return;
  }
  if (gen !== st.flowGen) return;
  const folders = (Array.isArray(list) ? list : []).filter((f) => f && typeof f.path === 'string' && f.path !== '');
  T.show($('cloud-shortcuts-empty'), folders.length === 0);
  row.replaceChildren(
    ...folders.map((f) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = C.boundPeerText(f.name) || C.boundPeerText(f.path, 120);
      b.title = C.boundPeerText(f.path, 240);
      b.addEventListener('click', () => useFolder(f.path));
      return b;
    }),
  );
}

async function useFolder(path) {
  clearError();
  st.storage = 'folder';
  try {
    await T.invoke('set_sync_folder', { path });
    await refresh();
  } catch (e) {
    T.handleError(e);
  }
}

async function chooseOtherFolder() {
  clearError();
  st.storage = 'folder';
  try {
    await T.invoke('choose_folder');
    await refresh();
  } catch (e) {
    T.handleError(e);
  }
}

async function folderMain() {
  const btn = $('folder-main');
  if (btn.disabled) return;
  clearError();
  if (C.boundPeerText(lastStatus().sync_root, 240) === '') {
    T.handleError({ kind: 'storage', message: 'Choose a synced folder first.', context: 'setup' });
    return;
  }
  btn.disabled = true;
  try {
    if (st.flow === 'join-v3') {
      pairing.show({ lanOnly: false });
      return;
    }
    await exclusive(async () => {
      if (st.storage !== 'webdav') await switchToFolder();
      if (await createGuard()) return;
      await createVault('create');
    });
  } catch (e) {
    T.handleError(e);
  } finally {
    btn.disabled = false;
  }
}

// The method is saved before the back end restarts sync on it; in a folder that holds no
// setup yet that restart has nothing to open, which is what creating is about to change. Any
// other failure leaves the method as it was and stops here.
async function switchToFolder() {
  try {
    await T.invoke('set_sync_mode', { mode: 'folder' });
  } catch (e) {
    await refresh();
    if (lastStatus().sync_mode !== 'folder' || lastStatus().vault_exists === true) throw e;
    return;
  }
  await refresh();
}

function folderBack() {
  if (st.flow === 'create-v3' && !$('shared-panel').hidden) {
    showMethods();
    return;
  }
  gotoStep1();
}

// ---- The create guard and creating ----------------------------------------------------

// Shows a guard screen and answers true when something is already there; every probe that
// fails counts as nothing found, so the guard never blocks creating by itself.
async function createGuard() {
  const root = lastStatus().sync_root;
  const path = typeof root === 'string' ? root : '';
  const ask = (cmd, args) => T.invoke(cmd, args).catch(() => null);
  const [here, probe] = await Promise.all([path ? ask('vault_exists', { path }) : null, ask('probe_lan_vault')]);
  st.guardVaultHere = here === true;
  let incompatible = false;
  if (!st.guardVaultHere && !(probe && typeof probe === 'object') && path) {
    incompatible = (await ask('incompatible_vault_exists', { path })) === true;
  }
  const v = SC.guardVerdict({ vaultHere: st.guardVaultHere, probe, incompatible });
  if (!v.screen) return false;
  T.setText($(v.screen === 'create-guard' ? 'guard-text' : 'replace-text'), v.text);
  showScreen(v.screen);
  return true;
}

// "create" writes a vault where none is; "replace" keeps the old vault file aside first. The
// answer says whether it worked (a failure is already on screen).
async function createVault(how) {
  clearError();
  try {
    await T.invoke(how === 'replace' ? 'replace_vault_v3' : 'create_new_vault_v3');
  } catch (e) {
    T.handleError(e);
    return false;
  }
  $('rec-offer-pass').value = '';
  $('rec-offer-pass').dispatchEvent(new Event('input'));
  T.setText($('rec-offer-out'), '');
  holds.recoveryOffer = true;
  showScreen('setup-recovery');
  $('rec-offer-pass').focus();
  return true;
}

// From a guard screen: the vault found in the chosen folder can only be replaced, never
// written over; one found elsewhere on the network leaves the folder free.
async function startFreshFrom(btn, how) {
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await exclusive(() => createVault(how));
  } finally {
    btn.disabled = false;
  }
}

function addInstead() {
  st.flow = 'join-v3';
  st.lanOnly = st.storage === 'lan_only';
  pairing.show({ lanOnly: st.lanOnly });
}

const backToFolder = () => showScreen('setup-folder-flow');

// ---- The recovery offer and the done screen -------------------------------------------

const recoveryLongEnough = () => C.recoveryPasswordLongEnough($('rec-offer-pass').value);

function validateRecovery() {
  const ok = recoveryLongEnough();
  $('rec-offer-set').disabled = !ok;
  $('rec-offer-len').classList.toggle('met', ok);
}

async function setRecovery() {
  const out = $('rec-offer-out');
  if (!recoveryLongEnough()) {
    T.setText(out, 'Use at least 8 characters for the recovery password, or skip for now.');
    $('rec-offer-pass').focus();
    return;
  }
  $('rec-offer-set').disabled = true;
  try {
    await T.invoke('set_vault_recovery_passphrase', { passphrase: $('rec-offer-pass').value });
    $('rec-offer-pass').value = '';
    finishSetup();
  } catch (e) {
    T.setText(out, messageOf(e) || C.FALLBACK_MESSAGE);
  } finally {
    validateRecovery();
  }
}

// Skipping is final: the offer does not come back.
function finishSetup() {
  $('rec-offer-pass').value = '';
  $('rec-offer-pass').dispatchEvent(new Event('input'));
  T.setText($('rec-offer-out'), '');
  holds.recoveryOffer = false;
  st.mode = null;
  gotoDone(false);
  refresh();
}

function doneOk() {
  holds.done = false;
  refresh();
}

// ---- WebDAV -----------------------------------------------------------------------------

function validateWebdav() {
  const url = $('webdav-url').value;
  const user = $('webdav-user').value;
  const ok = C.webdavCanSubmit(url, user);
  $('webdav-test').disabled = !ok || st.webdavTesting;
  $('webdav-use').disabled = !ok;
  if (!st.webdavTesting) T.setText($('webdav-out'), C.webdavFormLine(url, user));
}

async function webdavTest() {
  const btn = $('webdav-test');
  if (btn.disabled || !C.webdavCanSubmit($('webdav-url').value, $('webdav-user').value)) return;
  st.webdavTesting = true;
  btn.disabled = true;
  T.setText(btn, 'Testing...');
  const out = $('webdav-out');
  T.setText(out, 'Contacting the server...');
  try {
    const answer = await T.invoke('webdav_test', {
      url: $('webdav-url').value.trim(),
      user: $('webdav-user').value,
      password: $('webdav-pass').value,
    });
    T.setText(out, C.boundServerText(answer));
  } catch (e) {
    T.setText(out, messageOf(e) || C.FALLBACK_MESSAGE);
  } finally {
    T.setText(btn, 'Test connection');
    // Still marked as testing, so the answer stays on the line until the next keystroke.
    validateWebdav();
    st.webdavTesting = false;
  }
}

async function webdavUse() {
  if ($('webdav-use').disabled) return;
  clearError();
  st.storage = 'webdav';
  try {
    await T.invoke('set_sync_mode', {
      mode: 'webdav',
      webdavUrl: $('webdav-url').value.trim(),
      webdavUser: $('webdav-user').value,
      webdavPass: $('webdav-pass').value,
    });
  } catch (e) {
    // As with a folder: the server was saved, and the restart found no setup there yet,
    // which creating is about to change. A sentence saying it is not ready would outlive that.
    await refresh();
    if (lastStatus().sync_mode !== 'webdav' || lastStatus().vault_exists === true) {
      T.handleError(e, { field: 'webdav-url' });
      return;
    }
  }
  $('webdav-pass').value = '';
  await refresh();
}

// ---- The re-open screen -----------------------------------------------------------------

async function repair() {
  const btn = $('reopen-repair');
  if (btn.disabled) return;
  if (C.boundServerText(lastStatus().storage_attention) !== '') {
    btn.disabled = true;
    st.repairing = true;
    T.show($('reopen-attention'), true);
    T.setText($('reopen-attention-text'), 'Checking the shared folder...');
    try {
      await T.invoke('retry_start_engine');
      st.repairing = false;
      await refresh();
    } catch (e) {
      T.setText($('reopen-attention-text'), messageOf(e) || C.FALLBACK_MESSAGE);
    } finally {
      st.repairing = false;
      btn.disabled = false;
    }
    return;
  }
  st.flow = 'join-v3';
  st.lanOnly = false;
  pairing.show({ lanOnly: false });
}

// A recovery password field with its button: the button waits for 8 characters.
function wireUnlockField(inputId, buttonId, run) {
  const input = $(inputId);
  const btn = $(buttonId);
  const validate = () => {
    btn.disabled = !C.recoveryPasswordLongEnough(input.value) || st.unlocking;
  };
  input.addEventListener('input', () => {
    T.clearFieldError(input);
    validate();
  });
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      go();
    }
  });
  async function go() {
    if (st.unlocking) return;
    clearError();
    if (!C.recoveryPasswordLongEnough(input.value)) {
      T.showFieldError(input, 'Use a recovery password of at least 8 characters.');
      return;
    }
    btn.disabled = true;
    try {
      await exclusive(() => run(input));
    } finally {
      validate();
    }
  }
  btn.addEventListener('click', go);
  return validate;
}

// Recovery on either screen; the answer says whether it worked.
async function recover(input) {
  try {
    await T.invoke('recover_vault_v3', { passphrase: input.value });
  } catch (e) {
    T.handleError(e, { field: input });
    return false;
  }
  input.value = '';
  return true;
}

async function startOverHere() {
  const ok = await T.confirmDialog({
    title: 'Start over in this folder?',
    body: 'Start a new setup in this folder? The clips already here become unreadable.',
    confirmLabel: 'Reset',
    danger: true,
  });
  if (!ok) return;
  const btn = $('reopen-fresh');
  await startFreshFrom(btn, 'replace');
}

// ---- Keyboard and wiring ----------------------------------------------------------------

function onKey(ev) {
  if (ev.key !== 'Escape' || ev.defaultPrevented) return;
  if ($('setup-pane').hidden || document.querySelector('.overlay.show')) return;
  if (st.current === 'setup-choice') return;
  ev.preventDefault();
  setupHome();
}

function wire() {
  const click = (id, fn) => $(id).addEventListener('click', fn);
  click('setup-home', setupHome);
  click('setup-updates', checkUpdates);
  click('setup-quit', () => {
    T.invoke('quit_app').catch((e) => T.handleError(e, { block: true }));
  });
  click('choice-first', startNew);
  click('choice-join', () => {
    // Without network pairing in this build, the shared folder's codes are the way in.
    if (!C.features.lanPairing) {
      showJoinFolder();
      return;
    }
    st.flow = 'join-v3';
    st.lanOnly = true;
    pairing.show({ lanOnly: true });
  });
  click('resume-go', () => {
    st.mode = 'reopen';
    showScreen('setup-reopen');
    refresh();
  });
  click('method-lan', chooseLan);
  click('method-cloud', chooseCloud);
  click('lan-storage-change', changeLanFolder);
  click('folder-choose', chooseOtherFolder);
  click('folder-main', folderMain);
  click('folder-back', folderBack);
  click('guard-join', addInstead);
  click('guard-fresh', (ev) => startFreshFrom(ev.currentTarget, st.guardVaultHere ? 'replace' : 'create'));
  click('guard-cancel', backToFolder);
  click('replace-go', (ev) => startFreshFrom(ev.currentTarget, 'replace'));
  click('replace-cancel', backToFolder);
  click('rec-offer-set', setRecovery);
  click('rec-offer-skip', finishSetup);
  click('done-ok', doneOk);
  click('webdav-test', webdavTest);
  click('webdav-use', webdavUse);
  click('reopen-repair', repair);
  click('reopen-elsewhere', () => {
    st.mode = 'choice';
    gotoStep1();
  });
  click('reopen-fresh', startOverHere);

  const recoveryInput = $('rec-offer-pass');
  recoveryInput.addEventListener('input', validateRecovery);
  recoveryInput.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      setRecovery();
    }
  });
  T.watchPasswordStrength(recoveryInput, (strong) => $('rec-offer-strong').classList.toggle('met', strong));

  for (const id of ['webdav-url', 'webdav-user', 'webdav-pass']) $(id).addEventListener('input', validateWebdav);

  wireUnlockField('reopen-pass', 'reopen-recover', async (input) => {
    if (await recover(input)) await refresh();
  });

  document.addEventListener('keydown', onKey);
}

export function init() {
  wire();
  // Screens shown before the first status answer: only the choice screen, as the markup has it.
  for (const s of SCREENS) T.show($(s), s === st.current);
}

export function openTrustRecovery() {
  holds.trustRecovery = true;
  // Shown at once, so the recovery field can take focus before the next status poll.
  T.show($('run-pill'), false);
  T.show($('running-pane'), false);
  T.show($('setup-pane'), true);
  st.flow = 'join-v3';
  st.lanOnly = false;
  pairing.show({ lanOnly: false, recovery: true });
}

export function clearLanOnly() {
  st.lanOnly = false;
}

export const currentScreen = () => st.current;
// A create, unlock or recovery is under way.
export const unlocking = () => st.unlocking;
export const state = () => ({ mode: st.mode, flow: st.flow, storage: st.storage, lanOnly: st.lanOnly, mesh: st.mesh, waiting: st.waiting });
export const joiningOverLan = () => pairing.announcing();

export {
  holds,
  route,
  renderStatus,
  showScreen,
  showSetupWizard,
  gotoStep1,
  gotoDone,
  showJoinFolder,
  recover,
  wireUnlockField,
  startSweep,
  stopSweep,
};
