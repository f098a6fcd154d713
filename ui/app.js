// The pages' shared script: the calls the app makes into each page (window.nim), the poll
// of the app's state, and every page's view. Everything shown from the app, the game, the
// Deck or the disk goes in as text (textContent), never as markup.
'use strict';

(function () {
  const T = TEXTS;
  // A page on screen polls often while its document changes or the player acts, and
  // seldom once it has stayed the same a while; out of sight it barely polls.
  const POLL_VISIBLE_MS = 250;
  const POLL_STEADY_MS = 1000;
  const STEADY_AFTER_MS = 3000;
  const POLL_HIDDEN_MS = 5000;
  const ASK_POLL_MS = 100;
  const QUIET_MS = 4000;
  const SETUP = ['privacy', 'where', 'models', 'ptt', 'panel', 'done'];
  const MAPPING_CATEGORIES = ['names', 'channels', 'emotes', 'numbers', 'commands'];
  const LISTS = ['learned', 'unlearned', 'proposed', 'pinned', 'rejected'];
  const SETTINGS_PAGES = ['thispc', 'deck', 'ptt', 'names', 'mappings', 'vocab', 'privacy', 'licences', 'report', 'about'];
  const PANEL_TABS = ['talk', 'fixes', 'settings'];
  const MINUTES = [0, 1, 2, 5, 10, 15, 30];
  // The panel's controller look is this much larger than its keyboard look at the same size.
  const CONTROLLER_LOOK = 1.5 / 0.8;

  const page = () => (document.body ? document.body.dataset.page : '');

  // ---- the bridge ----
  function call(name, ...args) {
    const host = window.nimHost;
    if (!host) return Promise.reject(new Error('no bridge'));
    try {
      return Promise.resolve(host.call(name, ...args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  // A player's action: a refused call shows a quiet line and answers undefined.
  function act(name, ...args) {
    lively();
    return call(name, ...args).catch(() => {
      quiet(T.callFailed);
      return undefined;
    });
  }

  let quietTimer = null;
  function quiet(text) {
    const el = document.getElementById('quiet');
    if (!el) return;
    el.textContent = text;
    el.hidden = false;
    clearTimeout(quietTimer);
    quietTimer = setTimeout(() => { el.hidden = true; }, QUIET_MS);
  }

  // ---- building elements (text only) ----
  function h(tag, props, ...kids) {
    const el = document.createElement(tag);
    if (props) {
      for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null || value === false) continue;
        if (key === 'class') el.className = value;
        else if (key === 'text') el.textContent = String(value);
        else if (key === 'nav') el.dataset.nav = value;
        else if (key === 'color') el.style.color = value;
        else if (key === 'bg') el.style.backgroundColor = value;
        else if (key === 'width') el.style.width = value;
        else if (key.startsWith('on') && typeof value === 'function') handle(el, key.slice(2), value);
        else if (key === 'disabled' || key === 'hidden' || key === 'checked') el[key] = true;
        else if (key === 'value') el.value = value;
        else el.setAttribute(key, String(value));
      }
    }
    add(el, kids);
    return el;
  }
  // Handlers live on the element, so a redraw that keeps the element can hand it new ones.
  function dispatch(ev) {
    const fn = this.__on && this.__on[ev.type];
    return fn ? fn.call(this, ev) : undefined;
  }
  function handle(el, type, fn) {
    el.__on = el.__on || {};
    el.__on[type] = fn;
    el.addEventListener(type, dispatch);  // once per type: the same function is not added twice
  }

  // ---- redrawing only what changed ----
  // The new view is built whole, then laid over the one on screen: elements of the same tag
  // and the same nav key stay (with their focus, caret, scroll and running transitions) and
  // take the new attributes, handlers and text; only what differs is replaced.
  function sameKind(a, b) {
    if (a.nodeType !== b.nodeType || a.nodeName !== b.nodeName) return false;
    return a.nodeType !== 1 || (a.getAttribute('data-nav') || '') === (b.getAttribute('data-nav') || '');
  }
  function morphChildren(parent, kids) {
    let at = parent.firstChild;
    for (const kid of kids) {
      if (at && sameKind(at, kid)) {
        morph(at, kid);
        at = at.nextSibling;
      } else {
        parent.insertBefore(kid, at);
      }
    }
    while (at) {
      const next = at.nextSibling;
      parent.removeChild(at);
      at = next;
    }
  }
  function morph(old, kid) {
    if (old.nodeType !== 1) {
      if (old.nodeValue !== kid.nodeValue) old.nodeValue = kid.nodeValue;
      return;
    }
    // the style through its properties: the pages' policy refuses style attributes
    for (const a of Array.from(old.attributes)) if (a.name !== 'style' && !kid.hasAttribute(a.name)) old.removeAttribute(a.name);
    for (const a of Array.from(kid.attributes)) if (a.name !== 'style' && old.getAttribute(a.name) !== a.value) old.setAttribute(a.name, a.value);
    for (const name of Array.from(old.style)) if (!kid.style.getPropertyValue(name)) old.style.removeProperty(name);
    for (const name of Array.from(kid.style)) {
      const value = kid.style.getPropertyValue(name);
      if (old.style.getPropertyValue(name) !== value) old.style.setProperty(name, value);
    }
    const on = kid.__on || {};
    for (const type of Object.keys(on)) old.addEventListener(type, dispatch);
    old.__on = on;
    morphChildren(old, Array.from(kid.childNodes));
    if ('value' in kid && typeof kid.value === 'string' && old.value !== kid.value) old.value = kid.value;
    if (kid.nodeName === 'INPUT' && old.checked !== kid.checked) old.checked = kid.checked;
  }

  function add(el, kids) {
    for (const kid of kids) {
      if (kid === null || kid === undefined || kid === false) continue;
      if (Array.isArray(kid)) add(el, kid);
      else if (kid instanceof Node) el.appendChild(kid);
      else el.appendChild(document.createTextNode(String(kid)));
    }
  }
  const str = (v) => (v === null || v === undefined ? '' : String(v));
  const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  const arr = (v) => (Array.isArray(v) ? v : []);
  const num = (v, d) => (typeof v === 'number' && isFinite(v) ? v : d);
  const pct = (share) => Math.max(0, Math.min(100, Math.floor(num(share, 0) * 100)));

  function button(label, nav, onclick, extra) {
    return h('button', Object.assign({type: 'button', nav: nav, onclick: onclick}, extra || {}), label);
  }
  function toggle(label, nav, on, onchange, hint) {
    return h('button', {type: 'button', class: 'switch-row', nav: nav, role: 'switch', 'aria-checked': on ? 'true' : 'false',
      onclick: () => onchange(!on)},
      h('span', {class: 'switch-text'}, h('span', {class: 'label'}, label), hints(hint)),
      h('span', {class: 'switch' + (on ? ' on' : '')}, h('span', {class: 'knob'})));
  }
  function choices(nav, items, current, onpick) {
    return h('div', {class: 'choices', role: 'radiogroup'}, items.map(([value, label]) =>
      h('button', {type: 'button', nav: nav + ':' + value, role: 'radio', 'aria-checked': value === current ? 'true' : 'false',
        class: value === current ? 'chosen' : '', onclick: () => onpick(value)}, label)));
  }
  function tick(label, nav, on, onchange, hint) {
    return h('button', {type: 'button', class: 'tick-row', nav: nav, role: 'checkbox', 'aria-checked': on ? 'true' : 'false',
      onclick: () => onchange(!on)},
      h('span', {class: 'tick' + (on ? ' on' : '')}), h('span', {class: 'switch-text'}, h('span', {class: 'label'}, label), hints(hint)));
  }
  function hints(hint) {
    return (Array.isArray(hint) ? hint : [hint]).filter((t) => t).map((t) => h('span', {class: 'hint'}, t));
  }
  function section(title, ...kids) {
    return h('section', {class: 'card'}, title ? h('h2', null, title) : null, kids);
  }
  function bar(share) {
    return h('div', {class: 'bar-track'}, h('div', {class: 'bar-fill', width: pct(share) + '%'}));
  }
  function dot(colour) {
    return colour ? h('span', {class: 'dot', bg: colour}) : null;
  }
  function logo() {
    // the mark is the pages' own constant, not text from outside
    const doc = new DOMParser().parseFromString(LOGO_SVG, 'image/svg+xml');
    return document.importNode(doc.documentElement, true);
  }

  // ---- state and polling ----
  const S = {
    doc: null,        // the last ui_state that came
    docText: '',
    stack: ['home'],  // the main page's views, the top last
    tab: 'talk',      // the panel's tab
    mode: null,       // the panel's look while open
    data: {},         // lists a view loaded (mics, privacy, licences, mappings, ...)
    local: {},        // choices not yet sent
    showDone: false,  // the setup's last step stays until the player moves on
    seenStep: null
  };

  let polling = false;
  let pollTimer = null;
  function poll() {
    if (polling) return Promise.resolve();
    polling = true;
    return call('state').then((doc) => {
      polling = false;
      if (!doc || typeof doc !== 'object') return;
      took(doc);
    }, () => {
      // a failed poll keeps the last document
      polling = false;
    });
  }
  let lastChange = 0;  // when the document last changed or the player last acted
  const lively = () => { lastChange = performance.now(); };
  function schedule() {
    clearTimeout(pollTimer);
    // a parked side panel is out of sight although its page counts as visible
    const resting = document.visibilityState === 'hidden' || (page() === 'panel' && !S.mode);
    const steady = performance.now() - lastChange > STEADY_AFTER_MS;
    pollTimer = setTimeout(() => { poll().then(schedule); }, resting ? POLL_HIDDEN_MS : steady ? POLL_STEADY_MS : POLL_VISIBLE_MS);
  }
  function took(doc) {
    const text = JSON.stringify(doc);
    const step = str(doc.setup_step);
    if (S.seenStep && S.seenStep !== 'done' && step === 'done') S.showDone = true;
    S.seenStep = step;
    watchSearch(doc);
    if (text === S.docText) return;
    S.docText = text;
    lively();
    const first = !S.doc;
    S.doc = doc;
    render();
    // the moment the first document is on screen, for load-time measurements
    if (first) requestAnimationFrame(() => performance.mark('first-state-drawn'));
    if (first && page() === 'main') loadPrivacy();
  }

  // ---- rendering, keeping the focus and scroll ----
  let lastViewKey = null;
  // `focusKey`: where the focus goes when it was on a control this render takes away;
  // `wanted`: where it goes in any case (the control that now answers the player's action).
  function render(focusKey, wanted) {
    const root = document.getElementById('view');
    if (!root) return;
    const builder = VIEWS[page()];
    if (!builder) return;
    const active = document.activeElement;
    const key = active && active.dataset ? active.dataset.nav : null;
    const caret = active && typeof active.selectionStart === 'number' ? [active.selectionStart, active.selectionEnd] : null;
    const scroller = document.scrollingElement || document.documentElement;
    const top = scroller.scrollTop;
    const viewKey = currentViewKey();
    // the control the player pressed stays where it was when the text size changes under it
    const anchor = key ? findNav(key) : null;
    const anchorTop = anchor ? anchor.getBoundingClientRect().top : null;
    const sizeBefore = document.documentElement.style.fontSize;
    applySize();
    const resized = document.documentElement.style.fontSize !== sizeBefore;
    const kids = [builder()].flat(Infinity).filter(Boolean).map((k) => (k instanceof Node ? k : document.createTextNode(String(k))));
    morphChildren(root, kids);
    if (viewKey !== lastViewKey) {
      lastViewKey = viewKey;
      scroller.scrollTop = 0;
      // a control that is still there (a panel tab) keeps the focus; else the view's first one
      const kept = (wanted && findNav(wanted)) || (key && findNav(key));
      if (kept) kept.focus({preventScroll: true});
      else if (document.documentElement.classList.contains('navmode')) focusFirst();
      return;
    }
    scroller.scrollTop = top;
    let target = (wanted && findNav(wanted)) || (key && findNav(key)) || (key && focusKey && findNav(focusKey));
    if (!target && key && anchorTop !== null) {
      // the pressed control went (a saved capture): the focus goes to the control now nearest its place
      let best = Infinity;
      for (const el of navItems()) {
        const d = Math.abs(el.getBoundingClientRect().top - anchorTop);
        if (d < best) { best = d; target = el; }
      }
    }
    if (target && (key || wanted) && target !== document.activeElement) {
      target.focus({preventScroll: true});
      if (target.dataset.nav === key && caret && typeof target.setSelectionRange === 'function') {
        try { target.setSelectionRange(caret[0], caret[1]); } catch (e) { /* not a text field */ }
      }
      if (wanted) target.scrollIntoView({block: 'nearest'});
    }
    if (resized && anchorTop !== null && target && target.dataset.nav === key) {
      scroller.scrollTop += target.getBoundingClientRect().top - anchorTop;
    }
  }
  function findNav(key) {
    return Array.from(document.querySelectorAll('[data-nav]')).find((el) => el.dataset.nav === key) || null;
  }
  function currentViewKey() {
    if (page() === 'panel') return 'panel:' + S.tab + ':' + (S.local.grid ? 'grid' : '');
    const d = S.doc;
    if (!d) return 'none';
    const legal = S.local.privacyLegal ? ':' + S.local.privacyLegal : '';
    if (d.setup_step !== 'done' || S.showDone) return 'setup:' + (S.showDone ? 'done' : d.setup_step) + ':' + (S.local.grid ? 'grid' : '') + legal;
    if (privacyDue()) return 'privacy-due' + legal;
    return S.stack.join('/') + (S.local.grid ? ':grid' : '');
  }
  function applySize() {
    const d = S.doc;
    const sizes = obj(d && d.sizes);
    const root = document.documentElement;
    if (page() === 'main') {
      root.style.fontSize = (16 * num(sizes.window, 1)) + 'px';
    } else if (page() === 'panel') {
      const mode = S.mode || 'keyboard';
      const scale = mode === 'controller' ? num(sizes.panelpad, 1) * CONTROLLER_LOOK : num(sizes.panel, 1);
      root.style.fontSize = (16 * scale) + 'px';
    }
  }

  // ---- moving with nav ----
  function navItems() {
    return Array.from(document.querySelectorAll('[data-nav]')).filter((el) => !el.disabled && el.offsetParent !== null);
  }
  function current() {
    const el = document.activeElement;
    return el && el.dataset && el.dataset.nav && navItems().includes(el) ? el : null;
  }
  function focusOn(el) {
    if (!el) return;
    el.focus({preventScroll: true});
    el.scrollIntoView({block: 'nearest'});
  }
  function focusFirst() {
    const items = navItems();
    const main = items.find((el) => !el.closest('header')) || items[0];
    focusOn(main);
  }
  function moveFocus(move) {
    const items = navItems();
    const from = current();
    if (!from) { focusFirst(); return; }
    const a = from.getBoundingClientRect();
    const ax = a.left + a.width / 2, ay = a.top + a.height / 2;
    let best = null, bestScore = Infinity;
    for (const el of items) {
      if (el === from) continue;
      const b = el.getBoundingClientRect();
      const bx = b.left + b.width / 2, by = b.top + b.height / 2;
      // the gap between the two boxes along the move, and across it (0 when they overlap)
      let along, across;
      const acrossX = Math.max(0, b.left - a.right, a.left - b.right);
      const acrossY = Math.max(0, b.top - a.bottom, a.top - b.bottom);
      if (move === 'up') { if (by >= ay - 1) continue; along = a.top - b.bottom; across = acrossX; }
      else if (move === 'down') { if (by <= ay + 1) continue; along = b.top - a.bottom; across = acrossX; }
      else if (move === 'left') { if (bx >= ax - 1 || acrossY > 0) continue; along = a.left - b.right; across = acrossY; }
      else { if (bx <= ax + 1 || acrossY > 0) continue; along = b.left - a.right; across = acrossY; }
      const score = Math.max(along, 0) + across * 2 + Math.hypot(bx - ax, by - ay) * 0.01;
      if (score < bestScore) { bestScore = score; best = el; }
    }
    // Between controls far apart (a long text), a move scrolls the text first, so every line
    // of it can be read with the arrows or a controller alone.
    const view = window.innerHeight;
    const scroller = document.scrollingElement || document.documentElement;
    if (move === 'up' || move === 'down') {
      const sign = move === 'down' ? 1 : -1;
      const b = best ? best.getBoundingClientRect() : null;
      const hidden = !b || (sign > 0 ? b.bottom > view : b.top < 0);
      const far = !b || (sign > 0 ? b.top - Math.max(a.bottom, 0) : Math.min(a.top, view) - b.bottom) > view * 0.6;
      if (hidden && far) {
        const before = scroller.scrollTop;
        scroller.scrollBy(0, sign * view * 0.6);
        if (scroller.scrollTop !== before) return;
      }
    }
    if (best) focusOn(best);
  }

  function goBack() {
    if (S.local.grid) { closeGrid(); return true; }
    const capture = S.doc && obj(S.doc.voice).capture;
    if (capture) { act('capture_cancel').then(poll); return true; }
    if (page() === 'panel') {
      if (S.tab !== 'talk') { S.tab = 'talk'; render(); return true; }
      act('panel_close');
      return true;
    }
    if (page() !== 'main' || !S.doc) return false;
    if (S.doc.setup_step !== 'done' || S.showDone) {
      if (S.local.privacyLegal) { S.local.privacyLegal = null; render(); return true; }
      const at = SETUP.indexOf(S.doc.setup_step);
      if (!S.showDone && at > 0 && at < SETUP.length - 1) { act('setup_step', SETUP[at - 1]).then(poll); return true; }
      return false;
    }
    if (S.stack.length > 1) { S.stack.pop(); render(); return true; }
    return false;
  }
  function turn(by) {
    if (page() === 'panel') {
      S.tab = PANEL_TABS[(PANEL_TABS.indexOf(S.tab) + by + PANEL_TABS.length) % PANEL_TABS.length];
      S.local.grid = null;
      openTab();
      render();
      focusFirst();
      return;
    }
    const at = SETTINGS_PAGES.indexOf(S.stack[S.stack.length - 1]);
    if (page() === 'main' && at >= 0 && S.stack.length === 3) {
      go(SETTINGS_PAGES[(at + by + SETTINGS_PAGES.length) % SETTINGS_PAGES.length], true);
    }
  }

  const nim = {
    // Controller moves and mouse button 4 ("back", "mouse") on the main page and the panel.
    nav: function (move, how) {
      lively();
      if (how !== 'mouse') document.documentElement.classList.add('navmode');
      document.documentElement.dataset.lastMove = how ? move + ':' + how : move;
      if (move === 'up' || move === 'down' || move === 'left' || move === 'right') moveFocus(move);
      else if (move === 'select') { const el = current(); if (el) el.click(); else focusFirst(); }
      else if (move === 'back') goBack();
      else if (move === 'prev') turn(-1);
      else if (move === 'next') turn(1);
    },
    refresh: function () { return poll(); }
  };

  // ---- the main page's views ----
  function go(view, replace) {
    if (replace) S.stack[S.stack.length - 1] = view;
    else S.stack.push(view);
    S.local.grid = null;
    load(view);
    render();
  }
  function load(view) {
    if (view === 'thispc') {
      call('mics').then((m) => { S.data.mics = arr(m); render(); }, () => {});
      call('remember_channels').then((c) => { S.data.channels = arr(c); render(); }, () => {});
    } else if (view === 'emotes') {
      call('emote_words').then((e) => { S.data.emotes = obj(e); render(); }, () => {});
    } else if (view === 'names') {
      call('message_names').then((n) => { S.data.names = n && typeof n === 'object' ? n : null; S.data.namesLoaded = true; render(); }, () => {});
    } else if (view === 'mappings' || view === 'vocab') {
      loadList(view);
    } else if (view === 'privacy') {
      loadPrivacy();
    } else if (view === 'licences' || view === 'setup-licences') {
      call('legal', 'list').then((l) => { S.data.legal = obj(l); render(); }, () => {});
    }
  }

  function header(withGear) {
    const d = S.doc;
    const sub = page() === 'main' && d && d.setup_step === 'done' && !S.showDone && S.stack.length > 1;
    return h('header', {class: 'bar'},
      sub ? button('\u2039 ' + T.back, 'back', () => goBack(), {class: 'ghost back'}) : h('span', {class: 'mark'}, logo()),
      h('h1', null, sub ? titleOf(S.stack[S.stack.length - 1]) : T.app),
      withGear ? h('button', {type: 'button', class: 'gear', nav: 'gear', 'aria-label': T.settings,
        onclick: () => { S.stack = ['home', 'settings']; load('settings'); render(); }},
        '\u2699', d && d.gear_warn ? h('span', {class: 'badge'}, '!') : null) : null);
  }
  function titleOf(view) {
    const names = {settings: T.settings, thispc: T.thispc.title, deck: T.deck.title, ptt: T.ptt.title, names: T.names.title,
      mappings: T.lists.mappingsTitle, vocab: T.lists.vocabTitle, privacy: T.privacy.title, licences: T.licences.title,
      report: T.report.title, about: T.about.title, emotes: T.thispc.emotes};
    if (view === 'notice') return T.privacy.title;
    if (view && view.startsWith('legal:')) return T.licences.title;
    return names[view] || T.app;
  }
  function statusLine() {
    const st = obj(S.doc && S.doc.status);
    const text = S.doc ? str(st.text) : T.starting;
    // the colour marks the dot; the words stay in the text colour, readable on the line's ground
    return h('p', {id: 'status', class: 'status', role: 'status'},
      dot(S.doc ? st.colour : '#60a5fa'), h('span', {id: 'status-text'}, text));
  }

  function mainView() {
    const d = S.doc;
    if (!d) return [header(false), h('main', null, statusLine())];
    if (d.setup_step !== 'done' || S.showDone) return [header(false), h('main', null, setupView(d))];
    if (privacyDue()) return [header(false), h('main', null, privacyScreen(false))];
    const top = S.stack[S.stack.length - 1];
    const views = {home: homeView, settings: settingsView, thispc: thisPcView, deck: deckView, ptt: pttView, names: namesView,
      mappings: () => listView('mappings'), vocab: () => listView('vocab'), privacy: privacyView, licences: licencesView,
      report: reportView, about: aboutView, emotes: emotesView, notice: () => fullNotice(null)};
    const body = top.startsWith('legal:') ? legalView(top) : (views[top] || homeView)(d);
    return [header(true), h('main', null, top === 'home' ? statusLine() : null, body)];
  }

  function homeView(d) {
    const voice = obj(d.voice), ptt = obj(voice.ptt), pc = obj(d.pc), st = obj(d.status), dl = obj(d.model).download;
    const out = [];
    if (d.unsupported) out.push(h('div', {class: 'banner warn'}, T.home.unsupported, d.update_message ? h('p', null, str(d.update_message)) : null));
    const update = pc.update;
    if (update && update.ready) {
      out.push(h('div', {class: 'banner'}, h('p', null, T.thispc.updateReady(str(update.version))),
        button(T.restart, 'home-restart', () => act('restart_to_update'), {class: 'primary'})));
    }
    const hint = talkHint(d);
    // the talk card only when it has something to say: with voice off the status line says it
    if (hint || voice.recording || dl) {
      out.push(section(null,
        hint ? h('p', {class: 'lead'}, hint) : null,
        voice.recording ? [h('p', {class: 'live'}, T.home.recording(Math.ceil(num(voice.record_left, 0)))), bar(num(d.mic_level, 0))] : null,
        dl ? [h('p', {class: 'hint'}, T.thispc.downloading + ' ' + str(dl.label) + ' \u2026 ' + pct(dl.share) + '%'), bar(dl.share)] : null));
    }
    const errors = arr(pc.errors);
    if (errors.length) {
      out.push(section(T.home.problems, h('ul', {class: 'problems'}, errors.map((e) => h('li', null, str(e))))));
    }
    out.push(h('div', {class: 'list'}, settingsRows(d),
      h('button', {type: 'button', class: 'row', nav: 'home-settings', onclick: () => { S.stack = ['home', 'settings']; render(); }},
        h('span', {class: 'label'}, T.settings), h('span', {class: 'chev'}, '\u203a'))));
    out.push(h('p', {class: 'foot'}, h('span', {id: 'version'}, T.about.version + str(d.version))));
    return out;
  }
  // What to do to talk, said only when it would work: never "hold F8" with voice off or no model.
  function talkHint(d) {
    const voice = obj(d.voice), ptt = obj(voice.ptt), st = obj(d.status);
    if (st.kind === 'pc') return T.home.streaming;
    if (!voice.on) return null;
    if (!ptt.hold) return T.home.noPtt;
    if (!hasModel(d)) return T.home.noModel;
    return st.kind === 'error' ? null : T.home.hold(str(ptt.hold));
  }
  const hasModel = (d) => arr(obj(d.model).models).some((m) => obj(m).installed === true);
  function settingsRows(d) {
    const rows = obj(d.rows);
    return ['thispc', 'deck', 'ptt'].map((key) => {
      const r = obj(rows[key]);
      return h('button', {type: 'button', class: 'row', nav: 'row:' + key, onclick: () => { S.stack = ['home', 'settings']; go(key); }},
        dot(r.dot), h('span', {class: 'label'}, T.rows[key]),
        h('span', {class: 'value' + (r.value_warn ? ' warn-text' : '')}, str(r.value)),
        r.warn ? h('span', {class: 'badge'}, '!') : null, h('span', {class: 'chev'}, '\u203a'));
    });
  }

  function settingsView(d) {
    const link = (key) => h('button', {type: 'button', class: 'row', nav: 'more:' + key, onclick: () => go(key)},
      h('span', {class: 'label'}, T.more[key]), h('span', {class: 'chev'}, '\u203a'));
    const sizes = obj(d.sizes);
    return [
      statusLine(),
      h('div', {class: 'list'}, settingsRows(d)),
      h('div', {class: 'list'}, ['names', 'mappings', 'vocab', 'privacy', 'licences', 'report', 'about'].map(link)),
      section(T.more.size, sizeControl('window', num(sizes.window, 1))),
      button(T.home.quit, 'quit', () => act('quit'), {class: 'ghost wide'})
    ];
  }
  function sizeControl(kind, value) {
    return h('div', {class: 'size'},
      // signs, not words: the row has to fit the narrowest window at the largest size
      button('A\u2212', 'size-' + kind + ':-', () => act('change_size', kind, -1).then(poll),
        {disabled: value <= 0.6, 'aria-label': T.sizes.smaller, title: T.sizes.smaller, class: 'size-step'}),
      h('span', {class: 'size-value'}, Math.round(value * 100) + '%'),
      button('A+', 'size-' + kind + ':+', () => act('change_size', kind, 1).then(poll),
        {disabled: value >= 2.0, 'aria-label': T.sizes.bigger, title: T.sizes.bigger, class: 'size-step'}));
  }

  // -- This PC --
  function thisPcView(d) {
    const voice = obj(d.voice), pc = obj(d.pc), model = obj(d.model);
    const out = [];
    out.push(section(null,
      toggle(T.thispc.voice, 'voice', !!voice.on, (on) => act('set_voice', on).then(poll), T.thispc.voiceText),
      pc.rights_off ? h('p', {class: 'warn-text'}, T.thispc.rightsOff) : null,
      pc.wow_needs_rights ? [h('p', {class: 'warn-text'}, T.thispc.rightsNeeded),
        button(T.thispc.giveRights, 'give-rights', () => act('give_rights'), {class: 'primary'})] : null));
    out.push(modelSection(model));
    out.push(testSection(d));
    const mics = S.data.mics;
    out.push(section(T.thispc.mic,
      h('div', {class: 'choices column'}, [['', T.thispc.micDefault]].concat(arr(mics).map((m) => [str(m), str(m)])).map(([value, label]) =>
        h('button', {type: 'button', nav: 'mic:' + value, role: 'radio', 'aria-checked': str(voice.mic) === value ? 'true' : 'false',
          class: str(voice.mic) === value ? 'chosen' : '', onclick: () => act('set_mic', value).then(poll)}, label))),
      button(T.thispc.rescan, 'mic-rescan', () => { S.data.mics = null; render(); load('thispc'); }, {class: 'ghost'})));
    out.push(section(T.thispc.speed, h('p', {class: 'hint'}, T.thispc.speedText),
      choices('speed', Object.entries(T.thispc.speeds), str(voice.talk_speed), (v) => act('set_talk_speed', v).then(poll)),
      voice.talk_speed === 'auto' ? h('p', {class: 'hint'}, T.thispc.speedAuto(num(voice.record_auto, 16))) : null,
      toggle(T.thispc.preroll, 'preroll', !!voice.preroll, (on) => act('set_preroll', on).then(poll), T.thispc.prerollText)));
    const channels = arr(S.data.channels);
    out.push(section(T.thispc.remember, h('p', {class: 'hint'}, T.thispc.rememberText),
      choices('minutes', MINUTES.map((m) => [m, T.thispc.minutes(m)]), num(voice.remember_minutes, 0),
        (m) => act('set_remember', m).then(poll)),
      channels.length ? h('h3', null, T.thispc.channels) : null,
      h('div', {class: 'ticks'}, channels.map((c) => tick(str(c.label), 'channel:' + str(c.key), !!c.on,
        (on) => act('set_remember_channel', str(c.key), on).then((list) => { if (Array.isArray(list)) { S.data.channels = list; render(); } }))))));
    out.push(section(T.thispc.emotes, h('p', {class: 'hint'}, T.thispc.emotesText),
      button(T.thispc.emotes + ' \u203a', 'emotes', () => go('emotes'), {class: 'ghost'})));
    out.push(section(T.thispc.brackets, h('p', {class: 'hint'}, T.thispc.bracketsText),
      choices('brackets', Object.entries(T.thispc.brackets3), str(voice.item_brackets), (v) => act('set_item_brackets', v).then(poll))));
    out.push(section(T.thispc.fix, h('p', {class: 'hint'}, T.thispc.fixText),
      choices('fix', Object.entries(T.thispc.fixes), str(voice.vocab_fix_level), (v) => act('set_vocab_fix_level', v).then(poll))));
    out.push(section(T.thispc.windows,
      toggle(T.thispc.windows, 'autostart', !!pc.autostart, (on) => act('set_autostart', on).then(poll)),
      toggle(T.thispc.tray, 'start-hidden', !!pc.start_hidden, (on) => act('set_start_hidden', on).then(poll))));
    out.push(section(T.thispc.chatLog, h('p', {id: 'log-sentence'}, str(pc.log)),
      h('div', {class: 'buttons'},
        button(T.thispc.chooseLog, 'choose-log', () => act('choose_log').then(poll)),
        pc.log_chosen ? button(T.thispc.autoLog, 'auto-log', () => act('auto_log').then(poll), {class: 'ghost'}) : null)));
    const update = pc.update;
    out.push(section(T.thispc.updates,
      update && update.ready ? [h('p', null, T.thispc.updateReady(str(update.version))),
        button(T.restart, 'restart-update', () => act('restart_to_update'), {class: 'primary'})]
        : update ? [h('p', null, T.thispc.updateShare(str(update.version), pct(update.share))), bar(update.share)]
          : h('p', {class: 'hint', id: 'update-line'}, T.thispc.updateCheck[str(pc.update_check)] || T.thispc.updateCheck[''])));
    return out;
  }

  function modelSection(model) {
    const dl = model.download;
    const items = arr(model.models).map((m) => modelRow(m, dl));
    const gpu = model.gpu;
    const remove = S.local.modelError;
    return section(T.thispc.models,
      h('p', {class: 'lead', id: 'model-line'}, str(model.line)),
      dl ? h('div', {class: 'progress'},
        h('p', null, T.thispc.downloading + ' ' + str(dl.label) + ' \u2026 ' + pct(dl.share) + '%' +
          (num(dl.steps, 1) > 1 ? T.thispc.step(num(dl.step, 1), num(dl.steps, 1)) : '')),
        bar(dl.share),
        h('p', {class: 'hint'}, num(dl.done_mb, 0) + T.thispc.of + num(dl.total_mb, 0) + T.mb),
        button(T.cancel, 'cancel-download', () => act('cancel_download').then(poll), {class: 'ghost'})) : null,
      model.error ? h('p', {class: 'warn-text', id: 'download-error'}, str(model.error)) : null,
      remove ? h('p', {class: 'warn-text', id: 'remove-error'}, remove) : null,
      h('div', {class: 'models'}, items),
      gpu ? h('div', {class: 'gpu'},
        h('h3', null, T.thispc.pack),
        h('p', {class: 'hint'}, T.setup.models.packText(str(gpu.name))),
        gpu.pack ? h('p', null, T.thispc.packInstalled)
          : gpu.coming ? h('p', null, T.thispc.packComing)
            : button(T.setup.models.download, 'download-gpu', () => act('download_gpu').then(poll))) : null);
  }
  function modelRow(m, dl) {
    const id = str(m.id);
    const tags = [];
    if (m.suited) tags.push(h('span', {class: 'tag ok'}, T.setup.models.suited));
    if (m.required) tags.push(h('span', {class: 'tag'}, T.setup.models.required));
    if (m.in_use) tags.push(h('span', {class: 'tag ok'}, T.thispc.inUse));
    else if (m.downloading) tags.push(h('span', {class: 'tag busy'}, T.thispc.downloading + ' ' + pct(obj(dl).share) + '%'));
    else if (m.queued) tags.push(h('span', {class: 'tag'}, T.thispc.queued));
    else if (m.installed) tags.push(h('span', {class: 'tag'}, T.thispc.installed));
    if (m.needs_gpu) tags.push(h('span', {class: 'tag'}, T.thispc.needsGpu));
    const buttons = [];
    if (m.installed && !m.chosen) buttons.push(button(T.thispc.pick, 'pick:' + id, () => act('pick_model', id).then(poll), {class: 'primary'}));
    if (!m.installed && !m.downloading && !m.queued) buttons.push(button(T.setup.models.download, 'download:' + id, () => act('download_model', id).then(poll)));
    if (m.installed && !m.required) {
      buttons.push(button(T.thispc.remove, 'remove:' + id, () => act('remove_model', id).then((r) => {
        S.local.modelError = r && r.ok === false ? str(r.error) : null;
        render();
        poll();
      }), {class: 'ghost'}));
    }
    return h('div', {class: 'model' + (m.chosen ? ' chosen' : ''), 'data-model': id},
      h('div', {class: 'model-head'}, h('span', {class: 'label'}, str(m.label)), h('span', {class: 'size-tag'}, str(m.size))),
      h('p', {class: 'hint'}, str(m.good_for)),
      tags.length ? h('div', {class: 'tags'}, tags) : null,
      buttons.length ? h('div', {class: 'buttons'}, buttons) : null);
  }

  function testSection(d) {
    const test = obj(d.test);
    const phase = str(test.test_phase) || 'idle';
    const result = obj(test.test_result);
    let body;
    if (phase === 'armed') {
      body = [h('p', {class: 'lead'}, T.thispc.testArmed(Math.ceil(num(test.test_armed_remaining, 0)))),
        button(T.cancel, 'test-cancel', () => act('cancel_test').then(poll), {class: 'ghost'})];
    } else if (phase === 'recording') {
      body = [h('p', {class: 'lead'}, T.thispc.testRecording), bar(Math.max(num(test.mic_level, 0), num(d.mic_level, 0)))];
    } else if (phase === 'transcribing') {
      body = h('p', {class: 'lead'}, T.thispc.testWorking);
    } else {
      body = [phase === 'done' && result.text !== undefined ? h('div', {class: 'result'},
        h('p', {class: 'lead', id: 'test-text'}, T.thispc.testResult + str(result.text)),
        result.heard && result.heard !== result.text ? h('p', {class: 'hint'}, T.thispc.testHeard + str(result.heard)) : null,
        result.note ? h('p', {class: 'hint'}, str(result.note)) : null) : null,
      button(T.thispc.testGo, 'test', () => act('arm_test').then(poll), {class: 'primary'})];
    }
    return section(T.thispc.test, h('p', {class: 'hint'}, T.thispc.testText), body);
  }

  function emotesView() {
    const e = S.data.emotes;
    if (!e) return h('p', {class: 'hint'}, T.loading);
    const ticked = new Set();
    for (const c of arr(e.categories)) for (const w of arr(c.words)) if (w.on) ticked.add(str(w.word));
    const send = (words) => act('set_emote_words', words).then(() => load('emotes'));
    return [
      'on' in e ? section(null, toggle(T.thispc.emotes, 'emotes-on', !!e.on,
        (on) => act('set_emote_words_on', on).then(() => load('emotes')), T.thispc.emotesText)) : null,
      arr(e.categories).map((c) => section(str(c.label), h('div', {class: 'ticks'}, arr(c.words).map((w) =>
        tick(str(w.word), 'emote:' + str(w.word), !!w.on, (on) => {
          const next = new Set(ticked);
          if (on) next.add(str(w.word)); else next.delete(str(w.word));
          send(Array.from(next).sort());
        }, str(w.emote))))))
    ];
  }

  // -- Steam Deck --
  function deckView(d) {
    const deck = obj(d.deck);
    if (S.local.address === undefined) S.local.address = str(deck.address);
    const saveAddress = () => act('set_deck_address', S.local.address).then(poll);
    return [
      section(null, toggle(T.deck.link, 'deck-link', !!deck.link_on, (on) => act('set_deck_link', on).then((ok) => {
        S.local.linkFailed = on && ok === false;
        poll();
        render();
      }), T.deck.linkText),
      S.local.linkFailed ? h('p', {class: 'warn-text'}, T.deck.linkFailed) : null),
      section(T.deck.title,
        deck.paired ? [
          h('p', {class: 'lead', id: 'deck-name'}, str(deck.name)),
          h('dl', {class: 'facts'},
            h('dt', null, T.deck.paired), h('dd', null, dot(deck.connected ? '#4ade80' : '#fb923c'), deck.connected ? T.deck.connected : T.deck.notConnected),
            deck.version ? [h('dt', null, T.deck.version), h('dd', null, str(deck.version))] : null),
          button(T.deck.unpair, 'unpair', () => act('unpair').then(poll), {class: 'ghost danger'})
        ] : h('p', null, T.deck.notPaired)),
      section(T.deck.address, h('p', {class: 'hint'}, T.deck.addressHint),
        h('input', {type: 'text', nav: 'deck-address', maxlength: 64, value: S.local.address, spellcheck: 'false',
          oninput: (ev) => { S.local.address = ev.target.value; },
          onchange: saveAddress,
          onkeydown: (ev) => { if (ev.key === 'Enter') saveAddress(); }}))
    ];
  }

  // -- push-to-talk and the side panel's button --
  function pttView(d) {
    return [comboSection(d, 'ptt'), comboSection(d, 'panel'), manualSection()];
  }
  function comboSection(d, target, inSetup) {
    const voice = obj(d.voice);
    const parts = target === 'ptt' ? obj(voice.ptt) : obj(voice.panel);
    const holds = obj(voice.panel_hold);
    const capture = voice.capture && voice.capture.target === target ? obj(voice.capture) : null;
    const grid = S.local.grid && S.local.grid.target === target ? S.local.grid : null;
    const place = target === 'ptt' ? 'ptt' : 'panel-button';
    return section(inSetup ? null : (target === 'ptt' ? T.ptt.title : T.ptt.panelTitle),
      h('div', {class: 'part'},
        h('div', {class: 'part-head'}, h('span', {class: 'label'}, T.ptt.keyboard),
          h('span', {class: 'value', id: target + '-keyboard'}, str(parts.keyboard) || T.ptt.notSet)),
        h('div', {class: 'buttons'},
          button(T.ptt.recordKey, target + ':record-key', () => startCapture(target, 'keyboard')),
          parts.keyboard ? button(T.clear, target + ':clear-key', () => clearCombo(target, 'keyboard'), {class: 'ghost'}) : null),
        target === 'panel' ? toggle(T.ptt.hold, 'panel:hold-keyboard', !!holds.keyboard,
          (on) => act('set_panel_hold', 'keyboard', on).then(poll), T.ptt.holdText) : null),
      h('div', {class: 'part'},
        h('div', {class: 'part-head'}, h('span', {class: 'label'}, T.ptt.controller),
          h('span', {class: 'value', id: target + '-controller'}, str(parts.controller) || T.ptt.notSet)),
        h('div', {class: 'buttons'},
          button(T.ptt.grid, target + ':grid', () => openGrid(target, place, d)),
          button(T.ptt.recordButton, target + ':record-button', () => startCapture(target, 'controllerkey')),
          parts.controller ? button(T.clear, target + ':clear-pad', () => clearCombo(target, 'controller'), {class: 'ghost'}) : null),
        h('p', {class: 'hint'}, T.setup.ptt.recordButtonWhy),
        target === 'panel' ? toggle(T.ptt.hold, 'panel:hold-controller', !!holds.controller,
          (on) => act('set_panel_hold', 'controller', on).then(poll), T.ptt.holdText) : null),
      capture ? captureBox(capture) : null,
      S.local.comboError && S.local.comboError.target === target ? h('p', {class: 'warn-text combo-error'}, S.local.comboError.text) : null,
      grid ? gridBox(grid) : null);
  }
  function startCapture(target, kind) {
    S.local.comboError = null;
    act('capture', target, kind).then(poll);
  }
  function clearCombo(target, kind) {
    act('clear_combo', target, kind).then((r) => {
      S.local.comboError = r && r.ok === false ? {target: target, text: str(r.error)} : null;
      render();
      poll();
    });
  }
  function captureBox(c) {
    const phase = str(c.phase);
    return h('div', {class: 'capture', role: 'status'},
      phase === 'listening' ? h('p', {class: 'lead'}, c.kind === 'controller' ? T.ptt.listeningPad : T.ptt.listening) : null,
      phase === 'got' ? h('p', {class: 'lead', id: 'capture-text'}, T.ptt.got + str(c.text)) : null,
      phase === 'nothing' ? h('p', null, T.ptt.nothing) : null,
      c.problem ? h('p', {class: 'warn-text', id: 'capture-problem'}, str(c.problem)) : null,
      h('div', {class: 'buttons'},
        phase === 'got' ? button(T.save, 'capture-save', () => act('capture_save').then(poll)
          .then(() => render(null, str(c.target) + ':record-' + (c.kind === 'controller' ? 'button' : 'key'))),
          {class: 'primary', disabled: !!c.problem}) : null,
        phase === 'nothing' ? button(T.ptt.recordKey, 'capture-again', () => act('capture', str(c.target), str(c.kind)).then(poll)) : null,
        button(T.cancel, 'capture-cancel', () => act('capture_cancel').then(poll), {class: 'ghost'})));
  }
  function openGrid(target, place, d) {
    const bits = obj(obj(d.voice)[target === 'ptt' ? 'ptt_bits' : 'panel_bits']).controller;
    S.local.grid = {target: target, place: place, bits: num(bits, 0), error: null};
    S.local.comboError = null;
    act('editing', place, true);
    render();
    const first = document.querySelector('.grid [data-nav]');
    if (first) focusOn(first);
  }
  function closeGrid() {
    const grid = S.local.grid;
    if (!grid) return;
    S.local.grid = null;
    act('editing', grid.place, false);
    render();
    focusOn(findNav(grid.target + ':grid'));
  }
  function gridBox(grid) {
    const flip = (bit) => {
      grid.bits = grid.bits & bit ? grid.bits & ~bit : grid.bits | bit;
      grid.error = null;
      render();
    };
    const cell = ([bit, label]) => h('button', {type: 'button', class: 'cell' + (grid.bits & bit ? ' on' : ''), nav: 'grid:' + bit,
      role: 'checkbox', 'aria-checked': grid.bits & bit ? 'true' : 'false', onclick: () => flip(bit)}, label);
    return h('div', {class: 'grid-box'},
      h('h3', null, T.ptt.gridTitle),
      h('div', {class: 'grid'}, T.pad.map(cell)),
      h('h3', null, T.ptt.keysTitle),
      h('div', {class: 'grid'}, T.padKeys.map(cell)),
      grid.error ? h('p', {class: 'warn-text', id: 'grid-error'}, grid.error) : null,
      h('div', {class: 'buttons'},
        button(T.save, 'grid-save', () => act('set_pad_combo', grid.target, grid.bits).then((r) => {
          if (r && r.ok) { closeGrid(); poll(); } else if (r) { grid.error = str(r.error); render(); }
        }), {class: 'primary'}),
        button(T.cancel, 'grid-cancel', () => closeGrid(), {class: 'ghost'})));
  }
  function manualSection() {
    return section(T.help, h('div', {class: 'list'}, Object.keys(MANUAL).map((name) =>
      h('button', {type: 'button', class: 'row', nav: 'manual:' + name, onclick: () => act('open_manual', name)},
        h('span', {class: 'switch-text'}, h('span', {class: 'label'}, T.manuals[name] || name), h('span', {class: 'hint'}, MANUAL[name])),
        h('span', {class: 'chev'}, '\u2197')))));
  }

  // -- Names in messages --
  function namesView() {
    if (!S.data.namesLoaded) return h('p', {class: 'hint'}, T.loading);
    const n = S.data.names;
    if (!n) return section(null, h('p', null, T.names.off));
    const after = (p) => p.then((next) => { if (next && typeof next === 'object') { S.data.names = next; render(); } });
    return [
      section(null, h('p', {class: 'hint'}, T.names.text),
        toggle(T.names.on, 'names-on', !!n.on, (on) => after(act('set_message_names_on', on))),
        toggle(T.names.firstOnly, 'names-first', !!n.first_names_only, (on) => after(act('set_message_names_first_only', on)), T.names.firstOnlyText),
        n.chat_log === false ? h('p', {class: 'warn-text'}, T.names.noLog) : null),
      section(T.names.players, arr(n.players).length ? null : h('p', {class: 'hint', id: 'players-none'},
        n.chat_log === false ? T.names.noPlayersNoLog : T.names.noPlayers),
      h('div', {class: 'players'}, arr(n.players).map((p) => {
        const name = str(p.name);
        return h('div', {class: 'player'},
          tick(name, 'player:' + str(p.key || name), !!p.on, (on) => after(act('set_message_name_player', name, on)),
            [p.own ? T.names.own : null, p.guild ? T.names.guild : null, p.risky ? T.names.risky : null].filter(Boolean).join(' \u00b7 ')),
          p.on ? tick(T.names.first, 'player-first:' + str(p.key || name), !!p.first, (on) => after(act('set_message_name_first', name, on))) : null);
      })))
    ];
  }

  // -- Mappings and Vocabulary --
  function listState(kind) {
    if (!S.local[kind]) S.local[kind] = {category: 'names', which: kind === 'vocab' ? 'proposed' : 'learned', query: '', items: null, total: 0};
    return S.local[kind];
  }
  function loadList(kind, more) {
    const L = listState(kind);
    call('counts').then((c) => { S.data.counts = obj(c); render(); }, () => {});
    if (kind === 'vocab') {
      const offset = more && L.items ? L.items.length : 0;
      call('vocab', L.which, 'az', L.query, offset, 0).then((r) => {
        const got = obj(r);
        L.items = (offset ? arr(L.items) : []).concat(arr(got.items));
        L.total = num(got.total, L.items.length);
        render();
      }, () => { L.items = L.items || []; render(); });
    } else {
      call('mappings', L.category, L.which, 'used', L.query).then((r) => { L.items = arr(r); render(); },
        () => { L.items = L.items || []; render(); });
    }
  }
  function listView(kind) {
    const d = S.doc;
    const L = listState(kind);
    const totals = obj(obj(S.data.counts).totals);
    const category = kind === 'vocab' ? 'vocab' : L.category;
    const counts = obj(totals[category]);
    const out = [];
    if (!obj(d.voice).engine_ready) out.push(h('p', {class: 'hint'}, T.lists.off));
    if (kind === 'mappings') {
      out.push(h('div', {class: 'tabs'}, MAPPING_CATEGORIES.map((c) => h('button', {type: 'button', nav: 'cat:' + c,
        class: c === L.category ? 'chosen' : '', onclick: () => { L.category = c; L.items = null; loadList(kind); render(); }}, T.lists.categories[c]))));
    }
    out.push(h('div', {class: 'tabs'}, LISTS.map((w) => h('button', {type: 'button', nav: 'which:' + w,
      class: w === L.which ? 'chosen' : '', onclick: () => { L.which = w; L.items = null; loadList(kind); render(); }},
      T.lists.which[w], typeof counts[w] === 'number' ? h('span', {class: 'count'}, String(counts[w])) : null))));
    if (kind === 'vocab') {
      const search = () => { L.items = null; loadList(kind); render(); };
      out.push(h('div', {class: 'search'},
        h('input', {type: 'search', nav: 'search', placeholder: T.lists.search, value: L.query, spellcheck: 'false',
          oninput: (ev) => { L.query = ev.target.value; clearTimeout(L.timer); L.timer = setTimeout(search, 250); }}),
        button(T.lists.listen, 'search-listen', () => act('arm_search').then((ok) => {
          if (ok) { S.local.listening = {since: num(obj(obj(S.doc).test).test_result_id, 0)}; render(); }
        }))));
      if (S.local.listening) out.push(h('p', {class: 'hint', role: 'status'}, T.lists.listening));
    }
    if (L.items === null) {
      out.push(h('p', {class: 'hint'}, T.loading));
    } else if (!L.items.length) {
      out.push(h('p', {class: 'hint'}, T.nothing));
    } else {
      out.push(h('div', {class: 'mappings'}, L.items.map((row) => mappingRow(kind, row))));
      if (kind === 'vocab' && L.items.length < L.total) {
        out.push(h('p', {class: 'hint'}, T.lists.total(L.total)), button(T.lists.more, 'list-more', () => loadList(kind, true), {class: 'ghost'}));
      }
    }
    return out;
  }
  function mappingRow(kind, row) {
    const id = str(row.id);
    const flag = (f) => act('set_flag', str(row.kind), str(row.source_key), str(row.target_key), f).then(() => loadList(kind));
    return h('div', {class: 'mapping'},
      h('span', {class: 'heard'}, str(row.source)), h('span', {class: 'arrow'}, '\u2192'), h('span', {class: 'target'}, str(row.target)),
      h('span', {class: 'buttons'},
        row.flag ? button(T.lists.unflag, 'unflag:' + id, () => flag(''), {class: 'ghost small'}) : [
          button(T.lists.pin, 'pin:' + id, () => flag('pinned'), {class: 'small'}),
          button(T.lists.reject, 'reject:' + id, () => flag('rejected'), {class: 'ghost small'})]));
  }
  // A word heard while the search bar listens becomes the search.
  function watchSearch(doc) {
    const listening = S.local.listening;
    if (!listening) return;
    const test = obj(doc.test);
    const id = num(test.test_result_id, 0);
    if (id > listening.since && obj(test.test_result).text !== undefined) {
      S.local.listening = null;
      const L = listState('vocab');
      L.query = str(obj(test.test_result).text).replace(/[.!?]+$/, '');
      L.items = null;
      loadList('vocab');
    } else if (test.test_phase === 'idle' && listening.armedSeen) {
      S.local.listening = null;
    } else if (test.test_phase === 'armed' || test.test_phase === 'recording') {
      listening.armedSeen = true;
    }
  }

  // -- Privacy: every text of the screen comes from the notice document in the privacy
  // status; the pages' own words stand in only for a document that did not come --
  const isText = (v) => typeof v === 'string' && v.trim() !== '';
  function noticeDoc() { return obj(obj(S.data.privacy).notice); }
  function nt(key) {
    const v = noticeDoc()[key];
    return isText(v) ? v : str(T.notice[key]);
  }
  function shortPoints() { return arr(noticeDoc().short).filter(isText); }
  // The full notice's sections as drawn: a section without heading and text is left out, as is
  // a paragraph or a bullet that is not text.
  function noticeSections() {
    return arr(noticeDoc().full).map(obj).map((s) => ({
      heading: isText(s.heading) ? s.heading : '',
      paragraphs: arr(s.paragraphs).map((p) => (Array.isArray(p) ? p.filter(isText) : isText(p) ? p : null))
        .filter((p) => p !== null && p.length > 0)
    })).filter((s) => s.heading || s.paragraphs.length);
  }
  function fullNotice(back) {
    const doc = noticeDoc();
    const sections = noticeSections();
    const backButton = (nav) => button('\u2039 ' + T.back, nav, back, {class: 'ghost notice-back'});
    return [
      back ? backButton('notice-back-top') : null,
      h('article', {class: 'card notice', id: 'full-notice'},
        h('h2', null, nt('full_title')),
        isText(doc.full_subtitle) ? h('p', {class: 'hint'}, doc.full_subtitle) : null,
        sections.length ? sections.map((s) => h('section', {class: 'notice-part'},
          s.heading ? h('h3', null, s.heading) : null,
          s.paragraphs.map((p) => (Array.isArray(p) ? h('ul', null, p.map((b) => h('li', null, b))) : h('p', null, p)))))
          : h('p', {class: 'warn-text'}, T.notice.missing)),
      back ? backButton('notice-back') : null
    ];
  }
  function ageChoices(current, onpick) {
    return [h('h3', {id: 'age-label'}, nt('age_label')),
      choices('age', [['under_16', nt('age_under_16')], ['16_or_older', nt('age_16_or_older')]], current, onpick),
      current === 'under_16' ? h('p', {class: 'note', id: 'under-16-note'}, nt('under_16_note')) : null];
  }
  // The privacy screen: the first step of setup, and again whenever the notice or the licence
  // changed. The chat-log box stays null until the player touches it.
  function privacyScreen(inSetup) {
    const legal = S.local.privacyLegal;
    if (legal === 'notice') return fullNotice(() => { S.local.privacyLegal = null; render(null, 'privacy-notice'); });
    if (legal) {
      return [legalText(legal), button('\u2039 ' + T.back, 'privacy-legal-back',
        () => { S.local.privacyLegal = null; render(null, 'privacy-licence'); }, {class: 'ghost'})];
    }
    const P = S.local.privacy || (S.local.privacy = {read: false, age: null, chatLog: null});
    const points = shortPoints();
    const send = () => act('set_privacy', P.read, P.age, P.chatLog).then((res) => {
      if (res && typeof res === 'object' && res.notice) S.data.privacy = res;
      else if (S.data.privacy) S.data.privacy = Object.assign({}, S.data.privacy, {needs_screen: false});
      if (res !== undefined) S.local.privacy = null;
      poll();
      render();
    });
    return [
      section(nt('title'),
        isText(noticeDoc().scroll_hint) ? h('p', {class: 'hint'}, noticeDoc().scroll_hint) : null,
        points.length ? h('ul', {class: 'short'}, points.map((p) => h('li', null, p))) : null,
        button(nt('full_notice_link'), 'privacy-notice', () => { S.local.privacyLegal = 'notice'; render(); }, {class: 'ghost'})),
      section(null,
        tick(nt('read_box'), 'privacy-read', P.read, (on) => { P.read = on; render(); }),
        ageChoices(P.age, (a) => { P.age = a; render(); }),
        // untouched, the box shows the choice already stored (none on a first run) and sends null
        tick(nt('chat_log_label'), 'privacy-chat-log', P.chatLog === null ? obj(S.data.privacy).chat_log === true : P.chatLog,
          (on) => { P.chatLog = on; render(); }, nt('chat_log_text'))),
      button(nt('continue'), inSetup ? 'setup-next' : 'privacy-continue', send, {class: 'primary wide', disabled: !P.age}),
      h('p', {class: 'hint', id: 'privacy-need'}, P.age ? '' : T.setup.privacy.needAge),
      h('p', {class: 'hint', id: 'licence-confirms'}, nt('licence_confirms')),
      button(nt('licence_link'), 'privacy-licence', () => {
        const key = 'legal:licence:';
        S.data[key] = null;
        call('legal', 'licence', null).then((p) => { S.data[key] = obj(p); render(); },
          () => { S.data[key] = {success: false, error: T.callFailed}; render(); });
        S.local.privacyLegal = key;
        render();
      }, {class: 'ghost'})
    ];
  }
  // The notice or the licence changed since the answers: the screen comes back once setup is over.
  function privacyDue() {
    return page() === 'main' && !!S.doc && S.doc.setup_step === 'done' && !S.showDone && obj(S.data.privacy).needs_screen === true;
  }
  function loadPrivacy() {
    return call('privacy').then((p) => {
      if (p && typeof p === 'object') S.data.privacy = p;
      render();
    }, () => {});
  }

  // Settings -> Privacy: the chat-log switch with the settings and sync texts, the answers,
  // the notice and the licence, and Delete my data.
  function privacyView() {
    const p = S.data.privacy;
    if (!p) return h('p', {class: 'hint'}, T.loading);
    const age = p.age === 'under_16' || p.age === '16_or_older' ? p.age : null;
    const save = (read, a) => act('set_privacy', read, a, null).then((s) => {
      if (s && typeof s === 'object' && s.notice) { S.data.privacy = s; render(); }
    });
    return [
      section(null,
        toggle(nt('chat_log_label'), 'privacy-chat-log', p.chat_log === true, (on) => act('set_chat_log', on).then((s) => {
          if (s && typeof s === 'object') { S.data.privacy = Object.assign({}, p, s); render(); }
        }), [nt('chat_log_settings_text'), nt('chat_log_sync_text')])),
      section(null,
        tick(nt('read_box'), 'privacy-read', p.read === true, (on) => { if (age) save(on, age); }),
        ageChoices(age, (a) => save(p.read === true, a))),
      h('div', {class: 'list'},
        h('button', {type: 'button', class: 'row', nav: 'privacy-notice', onclick: () => go('notice')},
          h('span', {class: 'label'}, nt('full_notice_link')), h('span', {class: 'chev'}, '\u203a')),
        h('button', {type: 'button', class: 'row', nav: 'privacy-licence', onclick: () => openLegal('licence', null, false)},
          h('span', {class: 'label'}, nt('licence_link')), h('span', {class: 'chev'}, '\u203a'))),
      deleteSection()
    ];
  }

  // Delete my data: nothing ticked at first, and two questions before anything is deleted.
  const DELETE_PARTS = ['names', 'players', 'words', 'reports'];
  function deleteSection() {
    const del = S.local.del || (S.local.del = {parts: {}, ask: 0, result: null, failed: false});
    const chosen = DELETE_PARTS.filter((k) => del.parts[k]);
    const names = chosen.map((k) => T.privacy.parts[k].toLowerCase()).join(', ');
    const cancel = () => { del.ask = 0; render(null, 'delete-go'); };
    let questions;
    if (del.ask === 1) {
      questions = [h('p', {class: 'lead', id: 'delete-question'}, T.privacy.askFirst(names)),
        h('div', {class: 'buttons'},
          button(T.privacy.yesDelete, 'delete-yes', () => { del.ask = 2; render(null, 'delete-no'); }, {class: 'danger'}),
          button(T.cancel, 'delete-no', cancel, {class: 'ghost'}))];
    } else if (del.ask === 2) {
      // the answer that deletes sits where the first question had Cancel: a double click deletes nothing
      questions = [h('p', {class: 'lead', id: 'delete-question'}, T.privacy.askSecond),
        h('div', {class: 'buttons'},
          button(T.cancel, 'delete-no', cancel, {class: 'ghost'}),
          button(T.privacy.deleteNow, 'delete-sure', () => {
            del.ask = 0;
            act('delete_my_data', chosen).then((r) => {
              const res = obj(r);
              del.failed = r === undefined || res.ok !== true;
              const gone = arr(res.deleted).map((k) => T.privacy.parts[k] || str(k)).join(', ');
              del.result = del.failed ? T.privacy.deleteFailed : T.privacy.deleted(gone);
              if (!del.failed) del.parts = {};
              render(null, 'delete-go');
            });
            render(null, 'delete-go');
          }, {class: 'danger'}))];
    } else {
      questions = button(T.privacy.deleteGo, 'delete-go', () => { del.ask = 1; del.result = null; render(null, 'delete-no'); },
        {class: 'danger', disabled: !chosen.length});
    }
    return section(T.privacy.delete, h('p', {class: 'hint'}, T.privacy.deleteText),
      h('div', {class: 'ticks column'}, DELETE_PARTS.map((k) => tick(T.privacy.parts[k], 'delete:' + k, !!del.parts[k],
        (on) => { del.parts[k] = on; del.ask = 0; del.result = null; render(); }, T.privacy.partHints[k]))),
      questions,
      del.result ? h('p', {role: 'status', id: 'delete-result', class: del.failed ? 'warn-text' : 'ok-text'}, del.result) : null);
  }

  // -- Licences --
  function licenceList(l, open) {
    if (!l) return h('p', {class: 'hint'}, T.loading);
    if (l.success === false) return h('p', {class: 'warn-text'}, str(l.error));
    const parts = Array.isArray(l.parts) ? l.parts : [];
    return [
      l.licence_version ? h('p', {class: 'hint'}, T.licences.version(str(l.licence_version), str(l.licence_date))) : null,
      h('div', {class: 'list'},
        l.has_licence !== false ? h('button', {type: 'button', class: 'row', nav: 'legal:licence', onclick: () => open('licence', null)},
          h('span', {class: 'label'}, T.licences.licence), h('span', {class: 'chev'}, '\u203a')) : null,
        l.has_notices ? h('button', {type: 'button', class: 'row', nav: 'legal:notices', onclick: () => open('notices', null)},
          h('span', {class: 'label'}, T.licences.notices), h('span', {class: 'chev'}, '\u203a')) : null,
        parts.map((part, i) => h('button', {type: 'button', class: 'row', nav: 'legal:notice:' + i, onclick: () => open('notice', i)},
          h('span', {class: 'label'}, typeof part === 'object' && part ? str(part.title || part.name) : str(part)), h('span', {class: 'chev'}, '\u203a'))))
    ];
  }
  function legalText(key) {
    const page = S.data[key];
    if (!page) return h('p', {class: 'hint'}, T.loading);
    if (page.success === false) return h('p', {class: 'warn-text'}, str(page.error));
    const chunks = arr(page.chunks).length ? arr(page.chunks) : arr(page.pieces);
    return section(str(page.title), h('div', {class: 'legal'}, chunks.map((c) =>
      h('p', null, typeof c === 'object' && c ? str(c.text || c.title) : str(c)))));
  }
  function openLegal(kind, index, setup) {
    const key = 'legal:' + kind + ':' + (index === null ? '' : index);
    S.data[key] = null;
    call('legal', kind, index).then((p) => { S.data[key] = obj(p); render(); }, () => { S.data[key] = {success: false, error: T.callFailed}; render(); });
    if (setup) { S.local.privacyLegal = key; render(); } else go(key);
  }
  function licencesView() {
    return section(null, licenceList(S.data.legal, (kind, index) => openLegal(kind, index, false)));
  }
  function legalView(key) { return legalText(key); }

  // -- Report a problem --
  function reportView(d) {
    const r = obj(d.report);
    const phase = str(r.report_phase) || 'idle';
    const local = S.local.report || (S.local.report = {include: false, error: null, preview: null});
    const answer = (a) => act('report_answer', a, local.include).then((res) => {
      local.error = res && res.success === false ? str(res.error) : null;
      local.preview = null;
      render();
      poll();
    });
    // an arm window that ends in idle without a recording ran out (unless the player cancelled)
    if (phase === 'armed') local.armed = true;
    else if (local.armed) {
      local.expired = phase === 'idle' && !local.cancelled;
      local.armed = local.cancelled = false;
    }
    const out = [h('p', {class: 'hint'}, T.report.text)];
    const blocked = reportMissing(d);
    if (blocked.length && phase === 'idle') {
      // Start would only count down: say what is missing and where to get it instead
      out.push(h('ul', {class: 'problems', id: 'report-missing'}, blocked.map((t) => h('li', {class: 'warn-text'}, t))),
        button(reportFixView(d) === 'ptt' ? T.report.openPtt : T.report.openThisPc, 'report-fix',
          () => { S.stack = ['home', 'settings']; go(reportFixView(d)); }, {class: 'primary'}));
    } else if (phase === 'idle' || phase === 'saved') {
      if (phase === 'saved') out.push(h('p', {class: 'ok-text', role: 'status'}, T.report.saved(str(r.report_saved_id))));
      if (local.expired) out.push(h('p', {class: 'warn-text', role: 'status', id: 'report-expired'}, T.report.expired));
      out.push(button(phase === 'saved' ? T.report.again : T.report.start, 'report-start', () => act('arm_report', false).then((res) => {
        local.error = res && res.ok === false ? str(res.error) : null;
        local.expired = false;
        render();
        poll();
      }), {class: 'primary'}));
    } else if (phase === 'armed') {
      out.push(h('p', {class: 'lead'}, T.report.armed(Math.ceil(num(r.report_armed_remaining, 0)))),
        button(T.cancel, 'report-cancel', () => { local.cancelled = true; act('cancel_report').then(poll); }, {class: 'ghost'}));
    } else if (phase === 'recording') {
      out.push(h('p', {class: 'lead'}, T.report.recording), bar(num(d.mic_level, 0)));
    } else if (phase === 'transcribing' || phase === 'saving') {
      out.push(h('p', {class: 'lead'}, phase === 'saving' ? T.report.saving : T.report.transcribing));
    } else if (phase === 'review') {
      out.push(h('h3', null, T.report.review),
        h('div', {class: 'report-parts'}, arr(r.report_parts).map((p) => h('p', {class: 'quote'}, str(obj(p).text)))),
        r.report_eligible ? tick(T.report.includeData, 'report-include', local.include, (on) => { local.include = on; render(); }) : null,
        local.include ? button(T.report.preview, 'report-preview', () => act('report_preview', []).then((p) => { local.preview = obj(p); render(); }), {class: 'ghost'}) : null,
        local.preview ? h('ul', {class: 'preview'}, arr(local.preview.names).map((n) => h('li', null, str(obj(n).placeholder) + ' \u2190 ' + str(obj(n).name)))) : null,
        h('div', {class: 'buttons column'},
          button(T.report.yes, 'report-yes', () => answer('yes'), {class: 'primary'}),
          r.report_can_add ? button(T.report.but, 'report-but', () => answer('but')) : null,
          button(T.report.no, 'report-no', () => answer('no'), {class: 'ghost'})));
    }
    if (r.report_note) out.push(h('p', {class: 'warn-text'}, str(r.report_note)));
    if (local.error) out.push(h('p', {class: 'warn-text', id: 'report-error'}, local.error));
    return section(null, out);
  }

  // What a report turn needs that this PC lacks, each with where to get it; empty when it can run.
  function reportMissing(d) {
    const voice = obj(d.voice), model = obj(d.model);
    const out = [];
    if (!voice.on) out.push(T.report.off + '. ' + T.report.switchOn);
    else if (!voice.engine_ready) out.push(T.report.starting);
    if (!hasModel(d)) out.push(model.download ? T.setup.done.downloading(str(obj(model.download).label), pct(obj(model.download).share)) : T.home.noModel);
    if (!obj(voice.ptt).hold) out.push(T.setup.done.noPtt);
    return out;
  }
  const reportFixView = (d) => (obj(d.voice).on && hasModel(d) ? 'ptt' : 'thispc');

  // -- About --
  function aboutView(d) {
    return section(null,
      h('p', {class: 'lead'}, T.app),
      h('p', {id: 'about-version'}, T.about.version + str(d.version)),
      d.copyright ? h('p', {class: 'hint'}, str(d.copyright)) : null,
      d.unsupported ? h('p', {class: 'warn-text'}, T.about.unsupported) : null,
      d.update_message ? h('p', {id: 'update-message', class: 'message-box'}, str(d.update_message)) : null);
  }

  // ---- first-run setup ----
  function setupView(d) {
    const step = S.showDone ? 'done' : str(d.setup_step);
    const at = SETUP.indexOf(step);
    const steps = {privacy: setupPrivacy, where: setupWhere, models: setupModels, ptt: setupPtt, panel: setupPanel, done: setupDone};
    return [
      h('div', {class: 'steps', 'aria-hidden': 'true'}, SETUP.map((s, i) => h('span', {class: 'step' + (i < at ? ' past' : i === at ? ' now' : '')}))),
      h('p', {class: 'hint step-of'}, T.setup.stepOf(Math.max(at, 0) + 1, SETUP.length)),
      (steps[step] || setupPrivacy)(d)
    ];
  }
  function setupPrivacy() { return privacyScreen(true); }
  function setupWhere() {
    return section(T.setup.where.title, h('p', null, T.setup.where.text),
      h('div', {class: 'buttons column'}, ['pc', 'deck', 'both'].map((c) =>
        button(T.setup.where[c], 'where:' + c, () => act('setup_where', c).then(poll), {class: 'choice-big'}))));
  }
  function setupModels(d) {
    const model = obj(d.model);
    const M = S.local.models || (S.local.models = {ticked: null, pack: true});
    // the model that suits this PC is ticked once the PC is known; the player may go on before
    if (M.ticked === null && model.pc_known) {
      M.ticked = {};
      for (const m of arr(model.models)) if (m.suited && !m.required) M.ticked[str(m.id)] = true;
      Object.assign(M.ticked, M.early || {});
    }
    if (M.ticked === null) M.early = M.early || {};
    const ticks = M.ticked || M.early;
    const gpu = model.gpu;
    const extra = Object.keys(ticks).filter((k) => ticks[k]);
    return section(T.setup.models.title, h('p', null, T.setup.models.text),
      model.pc_known ? null : h('p', {class: 'hint'}, T.setup.models.checking),
      h('div', {class: 'models'}, arr(model.models).map((m) => {
        const id = str(m.id);
        const on = m.required || !!ticks[id];
        return h('div', {class: 'model' + (on ? ' chosen' : ''), 'data-model': id},
          tick(str(m.label), 'setup-model:' + id, on, (v) => { if (!m.required) { ticks[id] = v; render(); } }, str(m.good_for)),
          h('div', {class: 'tags'}, h('span', {class: 'size-tag'}, str(m.size)),
            m.suited ? h('span', {class: 'tag ok'}, T.setup.models.suited) : null,
            m.required ? h('span', {class: 'tag'}, T.setup.models.required) : null,
            m.installed ? h('span', {class: 'tag'}, T.thispc.installed) : null));
      })),
      gpu ? tick(T.setup.models.pack, 'setup-pack', !!M.pack && extra.length > 0, (v) => { M.pack = v; render(); },
        T.setup.models.packText(str(gpu.name))) : null,
      button(T.setup.models.download, 'setup-next', () => act('setup_models', extra, !!gpu && !!M.pack && extra.length > 0).then(poll),
        {class: 'primary wide'}));
  }
  function setupPtt(d) {
    const ptt = obj(obj(d.voice).ptt);
    const set = !!(ptt.keyboard || ptt.controller);
    return [section(T.setup.ptt.title, h('p', null, T.setup.ptt.text)),
      comboSection(d, 'ptt', true),
      button(T.next, 'setup-next', () => act('setup_step', 'panel').then(poll), {class: 'primary wide', disabled: !set}),
      set ? null : h('p', {class: 'hint'}, T.setup.ptt.needOne)];
  }
  function setupPanel(d) {
    return [section(T.setup.panel.title, h('p', null, T.setup.panel.text)),
      comboSection(d, 'panel', true),
      h('div', {class: 'buttons'},
        button(T.next, 'setup-next', () => act('setup_step', 'done').then(poll), {class: 'primary'}),
        button(T.setup.panel.skip, 'setup-skip', () => act('setup_step', 'done').then(poll), {class: 'ghost'}))];
  }
  // What still stands between the player and a first chat line; empty when nothing does.
  function missing(d) {
    const voice = obj(d.voice), model = obj(d.model), st = obj(d.status), deck = obj(d.deck);
    if (!voice.on) return deck.link_on && deck.paired ? [] : [T.setup.done.pair];
    const out = [];
    const dl = model.download;
    if (!hasModel(d)) {
      out.push(dl ? T.setup.done.downloading(str(obj(dl).label), pct(obj(dl).share)) : T.setup.done.noModel);
      if (model.error) out.push(str(model.error));
    }
    if (!obj(voice.ptt).hold) out.push(T.setup.done.noPtt);
    if (st.kind === 'error' && st.text) out.push(str(st.text));
    return out;
  }
  function setupDone(d) {
    const deckOnly = !obj(d.voice).on && obj(d.deck).link_on;
    const left = missing(d);
    const hold = obj(obj(d.voice).ptt).hold;
    if (left.length) {
      return section(T.setup.done.almost, h('ul', {class: 'problems', id: 'setup-missing'}, left.map((t) => h('li', null, t))),
        button(T.setup.done.go, 'setup-done', () => { S.showDone = false; S.stack = ['home']; render(); }, {class: 'primary wide'}));
    }
    return section(T.setup.done.title, h('p', {class: 'lead'}, deckOnly ? T.setup.done.deck : T.setup.done.text),
      !deckOnly && hold ? h('p', null, T.home.hold(str(hold))) : null,
      button(T.setup.done.go, 'setup-done', () => { S.showDone = false; S.stack = ['home']; render(); }, {class: 'primary wide'}));
  }

  // ---- the side panel ----
  function openTab() {
    if (S.tab === 'fixes') call('recent', 5).then((r) => { S.data.recent = arr(r); render(); }, () => {});
  }
  function panelView() {
    const d = S.doc;
    const mode = S.mode || 'keyboard';
    const st = obj(d && d.status);
    const out = [h('header', {class: 'bar'}, h('span', {class: 'mark'}, logo()), h('h1', null, T.app),
      button('\u00d7', 'panel-close', () => act('panel_close'), {class: 'ghost close', 'aria-label': T.panel.close})),
    h('p', {id: 'status', class: 'status', role: 'status'}, dot(d ? st.colour : '#60a5fa'),
      h('span', {id: 'status-text'}, d ? str(st.text) : T.starting)),
    h('nav', {class: 'tabs panel-tabs'}, mode === 'controller' ? h('span', {class: 'pad-hint'}, 'LB') : null,
      PANEL_TABS.map((t) => h('button', {type: 'button', nav: 'tab:' + t, class: t === S.tab ? 'chosen' : '',
        onclick: () => { S.tab = t; openTab(); render(); }}, T.panel.tabs[t])),
      mode === 'controller' ? h('span', {class: 'pad-hint'}, 'RB') : null)];
    if (d) {
      if (S.tab === 'talk') out.push(panelTalk(d));
      else if (S.tab === 'fixes') out.push(panelFixes());
      else out.push(panelSettings(d, mode));
    }
    out.push(h('footer', {class: 'hints'}, mode === 'controller' ? T.panel.hintsController : T.panel.hintsKeyboard));
    return out;
  }
  function panelTalk(d) {
    const voice = obj(d.voice), ptt = obj(voice.ptt);
    const streaming = obj(d.status).kind === 'pc';
    const hint = talkHint(d);
    return [
      hint || voice.recording || voice.busy ? section(null,
        hint ? h('p', {class: 'lead'}, hint) : null,
        voice.recording ? [h('p', {class: 'live', id: 'talking'}, T.home.recording(Math.ceil(num(voice.record_left, 0)))), bar(num(d.mic_level, 0))] : null,
        voice.busy ? h('p', {class: 'live'}, T.thispc.testWorking) : null) : null,
      testSection(d)
    ];
  }
  function panelFixes() {
    const recent = S.data.recent;
    return section(T.panel.recent, !recent ? h('p', {class: 'hint'}, T.loading) : !recent.length ? h('p', {class: 'hint'}, T.panel.noRecent)
      : h('div', {class: 'mappings'}, recent.map((row) => {
        const id = str(row.id);
        const flag = (f) => act('set_flag', str(row.kind), str(row.source_key), str(row.target_key), f).then(openTab);
        return h('div', {class: 'mapping'}, h('span', {class: 'heard'}, str(row.source)), h('span', {class: 'arrow'}, '\u2192'),
          h('span', {class: 'target'}, str(row.target)),
          h('span', {class: 'buttons'}, row.flag ? button(T.lists.unflag, 'unflag:' + id, () => flag(''), {class: 'ghost small'})
            : [button(T.lists.pin, 'pin:' + id, () => flag('pinned'), {class: 'small'}),
              button(T.lists.reject, 'reject:' + id, () => flag('rejected'), {class: 'ghost small'})]));
      })));
  }
  function panelSettings(d, mode) {
    const voice = obj(d.voice), sizes = obj(d.sizes);
    const kind = mode === 'controller' ? 'panelpad' : 'panel';
    return [
      section(null, toggle(T.thispc.voice, 'voice', !!voice.on, (on) => act('set_voice', on).then(poll))),
      section(T.thispc.speed, choices('speed', Object.entries(T.thispc.speeds), str(voice.talk_speed), (v) => act('set_talk_speed', v).then(poll))),
      section(T.sizes[kind], sizeControl(kind, num(sizes[kind], 1))),
      section(T.ptt.title, h('p', null, str(obj(voice.ptt).text))),
      button(T.panel.openMain, 'open-main', () => act('open_main'), {class: 'ghost wide'})
    ];
  }

  // ---- the ask pop-up ----
  function ring(share, label, cls, nav, onclick) {
    const r = 26, c = 2 * Math.PI * r;
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 64 64');
    svg.setAttribute('class', 'ring');
    const track = document.createElementNS('http://www.w3.org/2000/svg', 'circle');
    for (const [k, v] of [['cx', 32], ['cy', 32], ['r', r], ['class', 'ring-track']]) track.setAttribute(k, v);
    const fill = document.createElementNS('http://www.w3.org/2000/svg', 'circle');
    const share01 = Math.max(0, Math.min(1, num(share, 0)));
    for (const [k, v] of [['cx', 32], ['cy', 32], ['r', r], ['class', 'ring-fill'], ['stroke-dasharray', c.toFixed(2)],
      ['stroke-dashoffset', (c * (1 - share01)).toFixed(2)], ['transform', 'rotate(-90 32 32)']]) fill.setAttribute(k, v);
    svg.appendChild(track);
    svg.appendChild(fill);
    return h('button', {type: 'button', class: 'answer ' + cls, nav: nav, onclick: onclick, 'data-share': share01.toFixed(2)},
      svg, h('span', {class: 'label'}, label));
  }
  // The seconds the question has left, counted down on this page's clock between looks:
  // each answer's whole seconds count from the moment its call was sent, so a slow answer
  // never adds time, and the count reaches 0 when the question ends.
  function askLeft() {
    if (S.askUntil === null) return 9999;
    return Math.max(0, Math.ceil((S.askUntil - performance.now()) / 1000));
  }
  function askView() {
    const ask = S.ask;
    if (!ask) return h('main', {class: 'ask'}, h('p', {class: 'hint'}, T.loading));
    const kind = ask.kind === 'rights' ? 'rights' : 'pair';
    const words = T.ask[kind];
    const left = askLeft();
    return h('main', {class: 'ask ' + kind},
      h('div', {class: 'ask-head'}, h('span', {class: 'mark'}, logo()), h('h1', {id: 'pair-title'}, words.title)),
      kind === 'pair' ? [h('p', {id: 'pair-deck', class: 'deck-label'}, str(ask.deck)), h('p', {id: 'pair-code', class: 'code'}, str(ask.code))] : null,
      h('p', {id: 'pair-text'}, words.text),
      ask.answered ? h('p', {id: 'pair-message', class: 'message', role: 'status'}, str(ask.message))
        : h('div', {class: 'answers'},
          ring(ask.accept, words.allow, 'allow', 'ask-allow', () => act('pair_answer', true)),
          ring(ask.decline, words.decline, 'decline', 'ask-decline', () => act('pair_answer', false))),
      ask.answered ? null : h('p', {class: 'hint keys'}, T.ask.holdAllow + ' \u00b7 ' + T.ask.holdDecline),
      h('p', {id: 'pair-left', class: 'hint'}, !ask.answered && left < 9999 ? T.ask.left(left) : ''));
  }
  // Once the question and its code are on screen in their own fonts, the app is told: the
  // answers count only from then. Two frames later the frame holding them has been drawn.
  function askDrawn(ask) {
    if (!ask || !ask.shown || ask.drawn || ask.answered || S.askReporting === ask.id) return;
    const id = ask.id;
    S.askReporting = id;
    const code = document.getElementById('pair-code');
    if (code) void code.offsetHeight;  // laid out now, so its font starts loading
    const fonts = document.fonts && document.fonts.ready ? document.fonts.ready : Promise.resolve();
    fonts.then(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
      .then(() => call('pair_drawn', id))
      .catch(() => {})
      .then(() => { if (S.askReporting === id) S.askReporting = null; });
  }
  let askTimer = null;
  let askPolling = false;
  function pollAsk() {
    if (askPolling) return Promise.resolve();
    askPolling = true;
    const sent = performance.now();
    return call('pair_state').then((ask) => {
      askPolling = false;
      ask = ask && typeof ask === 'object' ? ask : null;
      const left = ask ? num(ask.left, 9999) : 9999;
      const id = ask ? ask.id : null;
      if (!ask || left >= 9999) {
        S.askUntil = null;
      } else {
        const until = sent + left * 1000;
        S.askUntil = S.askUntil !== null && S.askId === id ? Math.max(S.askUntil, until) : until;
      }
      S.askId = id;
      const text = JSON.stringify(ask);
      if (text !== S.askText) {
        S.askText = text;
        S.ask = ask;
        render();
      }
      countDown();
      askDrawn(S.ask);
    }, () => { askPolling = false; });
  }
  // Often while a question shows, seldom while the window waits parked for the next; the
  // app's nudge brings the next look at once.
  function scheduleAsk() {
    clearTimeout(askTimer);
    askTimer = setTimeout(() => { pollAsk().then(scheduleAsk); }, S.ask ? ASK_POLL_MS : POLL_HIDDEN_MS);
  }
  nim.askChanged = function () { pollAsk().then(scheduleAsk); };
  // The time left counts down on screen only while a question waits for its answer: a
  // parked window's page wakes for nothing.
  let askTicker = null;
  function countDown() {
    const wanted = !!(S.ask && !S.ask.answered);
    if (wanted && askTicker === null) askTicker = setInterval(tickAsk, ASK_POLL_MS);
    else if (!wanted && askTicker !== null) { clearInterval(askTicker); askTicker = null; }
  }
  function tickAsk() {
    const el = document.getElementById('pair-left');
    if (!el || !S.ask || S.ask.answered) return;
    const left = askLeft();
    const text = left < 9999 ? T.ask.left(left) : '';
    if (el.textContent !== text) el.textContent = text;
  }

  // ---- the pop-up ----
  nim.showToast = function (title, body) {
    const t = document.getElementById('toast-title');
    const b = document.getElementById('toast-body');
    if (t) t.textContent = str(title);
    if (b) b.textContent = str(body);
  };

  // ---- the panel's calls ----
  nim.panelOpened = function (mode) {
    S.mode = mode === 'controller' ? 'controller' : 'keyboard';
    document.documentElement.dataset.mode = S.mode;
    document.documentElement.classList.toggle('navmode', S.mode === 'controller');
    S.tab = 'talk';
    S.local.grid = null;
    lastViewKey = null;
    lively();
    render();
    focusFirst();
    poll().then(schedule);
  };
  nim.panelClosed = function () {
    S.mode = null;
    delete document.documentElement.dataset.mode;
    if (S.local.grid) closeGrid();
  };

  const VIEWS = {main: mainView, panel: panelView, pair: askView};
  window.nim = nim;

  function keys(ev) {
    const target = ev.target;
    const typing = target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA');
    const moves = {ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right'};
    if (moves[ev.key] && !(typing && (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight'))) {
      ev.preventDefault();
      document.documentElement.classList.add('navmode');
      moveFocus(moves[ev.key]);
    } else if (ev.key === 'Escape' || (ev.key === 'Backspace' && !typing)) {
      if (goBack()) ev.preventDefault();
    } else if (ev.key === 'Tab') {
      document.documentElement.classList.add('navmode');
    } else if ((ev.key === 'PageDown' || ev.key === 'PageUp') && ev.ctrlKey) {
      ev.preventDefault();
      turn(ev.key === 'PageDown' ? 1 : -1);
    }
  }

  document.addEventListener('DOMContentLoaded', function () {
    const mark = document.getElementById('logo');
    if (mark) mark.appendChild(logo());
    document.addEventListener('keydown', keys);
    document.addEventListener('mousedown', () => document.documentElement.classList.remove('navmode'));
    // what the player does soon shows in the document: the quick pace comes back at once
    const polled = page() === 'main' || page() === 'panel';
    for (const kind of ['keydown', 'mousedown']) document.addEventListener(kind, () => { if (polled) { lively(); schedule(); } }, true);
    if (page() === 'pair') {
      S.askUntil = null;
      render();
      pollAsk().then(scheduleAsk);
    }
    if (page() === 'main' || page() === 'panel') {
      render();
      poll().then(schedule);
      document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') poll(); schedule(); });
    }
  });
})();
