// The pages' shared script: the calls the app makes into each page (window.nim) and the
// poll of the app's state. Everything shown from the app goes in as text.
'use strict';

(function () {
  var api = function (name) {
    var args = Array.prototype.slice.call(arguments, 1);
    if (!window.nimHost) return Promise.reject(new Error('no bridge'));
    return window.nimHost.call.apply(null, [name].concat(args));
  };
  var byId = function (id) { return document.getElementById(id); };
  var setText = function (id, text) {
    var el = byId(id);
    if (el) el.textContent = text == null ? '' : String(text);
  };
  var page = function () { return document.body ? document.body.dataset.page : ''; };

  var lastMove = null;
  var nim = {
    // Controller moves and mouse button 4 ("back", "mouse") on the main page and the panel.
    nav: function (move, how) {
      lastMove = how ? move + ':' + how : move;
      document.documentElement.dataset.lastMove = lastMove;
      if (move === 'back' && page() === 'panel') api('panel_close').catch(function () {});
    },
    lastMove: function () { return lastMove; }
  };

  nim.panelOpened = function (mode) {
    document.documentElement.dataset.mode = mode;
    setText('mode', TEXTS.panelModes[mode] || '');
    nim.refresh();
  };
  nim.panelClosed = function () { delete document.documentElement.dataset.mode; };
  nim.showToast = function (title, body) {
    setText('toast-title', title);
    setText('toast-body', body);
  };

  var show = function (state) {
    if (!state) return;
    setText('status', state.started ? TEXTS.running : TEXTS.starting);
    setText('version', TEXTS.version + state.version);
    var step = TEXTS.steps[state.setup_step] || TEXTS.steps.done;
    setText('setup-title', step[0]);
    setText('setup-text', step[1]);
    document.documentElement.dataset.step = state.setup_step;
    if (state.sizes && page() === 'main') document.documentElement.style.fontSize = (16 * state.sizes.window) + 'px';
  };
  // The ask pop-up: the question the app shows now, read again and again until it goes.
  var showAsk = function (ask) {
    if (!ask) return;
    var words = TEXTS.ask[ask.kind] || TEXTS.ask.pair;
    setText('pair-title', words[0]);
    setText('pair-text', words[1]);
    setText('pair-deck', ask.deck);
    setText('pair-code', ask.code);
    setText('pair-message', ask.message);
    setText('pair-left', ask.answered || ask.left >= 9999 ? '' : ask.left + TEXTS.secondsLeft);
  };
  nim.refresh = function () {
    return api('state').then(show).catch(function () {});
  };

  window.nim = nim;

  document.addEventListener('DOMContentLoaded', function () {
    var logo = byId('logo');
    // the mark is the page's own constant, not outside text
    if (logo) logo.appendChild(new DOMParser().parseFromString(LOGO_SVG, 'image/svg+xml').documentElement);
    if (page() === 'pair') {
      var ask = function () { return api('pair_state').then(showAsk).catch(function () {}); };
      ask();
      setInterval(ask, 200);
    }
    if (page() === 'main' || page() === 'panel') {
      setText('status', TEXTS.starting);
      nim.refresh();
      setInterval(nim.refresh, 1000);
    }
  });
})();
