// Plays the native side of the bridge for page tests: `window.__tolvarine` with invoke and
// listen, answering from a script the test writes into `window.__backend`, and recording every
// call; it also holds the page's periodic timers until the test ticks them. Loaded before the page's own scripts, as the native side's document-start script is.
// A name that is not one of the router's (`window.__commandNames`, written in ahead of this
// script) is refused as the native side refuses it, whatever the test scripted, and kept in
// `refused`.
(function () {
  'use strict';
  const listeners = new Map();
  const known = new Set(window.__commandNames || []);
  const backend = {
    calls: [],
    // cmd -> answers delivered so far, late ones included: what a test waits for to know that a
    // delayed answer has reached the page.
    settled: {},
    refused: [],
    // Scripted answers the native side could never give, kept to fail the test file.
    unreal: [],
    // cmd -> { value } | { reject } | [ answers used in turn, the last one repeating ], each
    // with an optional delayMs.
    answers: {},
    status: { running: false, app_version: '0.21.40' },
    pageErrors: [],
  };
  // Answers a test scripted for the next load (sessionStorage "__tvrNextAnswers"), for what the
  // page asks only once, while it loads.
  try {
    const ahead = window.sessionStorage.getItem('__tvrNextAnswers');
    window.sessionStorage.removeItem('__tvrNextAnswers');
    if (ahead) Object.assign(backend.answers, JSON.parse(ahead));
  } catch (_) {
    /* nothing scripted ahead */
  }
  window.addEventListener('error', (ev) => backend.pageErrors.push(String(ev.message)));
  window.addEventListener('unhandledrejection', (ev) => backend.pageErrors.push(`unhandled: ${JSON.stringify(ev.reason)}`));

  // What reaches the page is what the native side sends: the value's JSON text, read back by
  // the bridge's own reader. A record arrives as an object, never as its text.
  const parse = (text) => {
    if (typeof text !== 'string' || text === '') return null;
    try {
      return JSON.parse(text);
    } catch (_) {
      return text;
    }
  };
  const overTheWire = (value) => parse(JSON.stringify(value === undefined ? null : value));
  function realRejection(cmd, value) {
    const read = typeof value === 'string' ? parse(value) : undefined;
    if (read !== null && typeof read === 'object') {
      backend.unreal.push(`${cmd} rejects with a record's JSON text; the app rejects with the record`);
    }
    return overTheWire(value);
  }

  function answerFor(cmd) {
    const a = backend.answers[cmd];
    if (Array.isArray(a)) return a.length > 1 ? a.shift() : a[0];
    if (a !== undefined) return a;
    if (cmd === 'get_status') return { value: JSON.parse(JSON.stringify(backend.status)) };
    return { value: null };
  }

  // The page's periodic polls run only when a test says so, so that a check never races a tick.
  const intervals = new Map();
  let nextInterval = 1;
  window.setInterval = (fn, ms) => {
    const id = nextInterval++;
    intervals.set(id, { fn, ms });
    return id;
  };
  window.clearInterval = (id) => intervals.delete(id);
  backend.tick = (ms) => {
    for (const t of Array.from(intervals.values())) if (t.ms === ms) t.fn();
  };
  // Every periodic poll the page runs, once each.
  backend.tickAll = () => {
    for (const t of Array.from(intervals.values())) t.fn();
  };

  window.__backend = backend;
  window.__tolvarine = {
    invoke(cmd, args) {
      backend.calls.push({ cmd, args });
      if (!known.has(cmd)) {
        backend.refused.push(cmd);
        return Promise.reject(`Command ${cmd} not found`);
      }
      const a = answerFor(cmd);
      return new Promise((resolve, reject) => {
        const settle = () => {
          backend.settled[cmd] = (backend.settled[cmd] || 0) + 1;
          if ('reject' in a) reject(realRejection(cmd, a.reject));
          else resolve(overTheWire(a.value));
        };
        if (a.delayMs) setTimeout(settle, a.delayMs);
        else settle();
      });
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
    // As the native side delivers an event: the name and the payload's JSON text.
    __emit(name, payloadJson) {
      for (const cb of listeners.get(name) || []) cb(JSON.parse(payloadJson));
    },
  };
})();
