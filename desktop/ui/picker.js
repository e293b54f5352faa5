// The clip picker's page. For now it only closes itself on Escape; the list comes later.
(function () {
  'use strict';
  const bridge = () => window.__tolvarine;

  function hide() {
    const b = bridge();
    if (!b || typeof b.invoke !== 'function') return;
    try {
      Promise.resolve(b.invoke('hide_picker', {})).catch(() => {});
    } catch (_) {
      /* hiding is best effort */
    }
  }

  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    ev.preventDefault();
    hide();
  });
  document.getElementById('search').focus();
})();
