// The setup pane (global `TvrSetup`): for now its entry screen and the hooks the status poll
// needs. The holds keep the pane open over a running back end while the user still has a step
// to finish here.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const holds = { recoveryOffer: false, done: false, trustRecovery: false };
  let current = 'setup-choice';

  function showScreen(id) {
    for (const s of document.querySelectorAll('#setup-pane .setup-screen')) s.hidden = s.id !== id;
    current = id;
  }

  // Chooses the screen for a device without a working setup.
  function route(_status) {
    if (!$(current) || $(current).hidden) showScreen('setup-choice');
  }

  function renderStatus(status) {
    const version = window.TvrCore.boundPeerText(status && status.app_version, 40);
    window.Tvr.setText($('setup-version'), version ? `Tolvarine v${version}` : 'Tolvarine');
  }

  // From the vault-trust panel: this device was dropped from the device list, so it joins again.
  function openTrustRecovery() {
    holds.trustRecovery = true;
    showScreen('setup-pair-wait');
  }

  function wire() {
    $('setup-home').addEventListener('click', () => {
      holds.trustRecovery = false;
      showScreen('setup-choice');
    });
    $('pair-wait-back').addEventListener('click', () => {
      holds.trustRecovery = false;
      showScreen('setup-choice');
      window.TvrFrame.refresh();
    });
    $('choice-join').addEventListener('click', () => showScreen('setup-pair-wait'));
    $('setup-quit').addEventListener('click', () => {
      window.Tvr.invoke('quit_app').catch((e) => window.Tvr.handleError(e, { block: true }));
    });
  }

  wire();

  window.TvrSetup = {
    holds,
    route,
    renderStatus,
    showScreen,
    openTrustRecovery,
    currentScreen: () => current,
    // The network sweep of the choice screen; nothing runs yet.
    stopSweep() {},
    joiningOverLan: () => false,
  };
})();
