// The pages in a real browser engine: Debian's chromium, headless, driven by puppeteer-core.
// Each page gets the fake page interface of fake_host.js with a ui_state document recorded
// from the app's own builder (fixtures/), and the tests act as a player would.
// Usage: node pages.test.js UI_FOLDER [NAME_FILTER]
'use strict';
const path = require('path');
const fs = require('fs');
const puppeteer = require('puppeteer-core');
const {install} = require('./fake_host.js');

const UI = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'test', 'ui'));
const FILTER = process.argv[3] || '';
const CHROMIUM = process.env.NIM_CHROMIUM || '/usr/bin/chromium';
const FIXTURES = path.join(__dirname, 'fixtures');
const MARKUP = '<img src=x onerror=alert(1)>';

const fixture = (name) => JSON.parse(fs.readFileSync(path.join(FIXTURES, name + '.json'), 'utf8'));
// The recorded first-start privacy status as it reads once the screen was answered.
const answered = () => Object.assign(fixture('privacy_status'),
  {needs_screen: false, first_run: false, read: true, age: '16_or_older', eligible: true, data_choice_base: null, chat_log: true});
const pageUrl = (file) => 'file://' + path.join(UI, file);

const tests = [];
const test = (name, fn) => tests.push({name, fn});
function check(ok, what) {
  if (!ok) throw new Error(what);
}
function equal(got, want, what) {
  const a = JSON.stringify(got), b = JSON.stringify(want);
  if (a !== b) throw new Error(what + ': got ' + a + ', want ' + b);
}

let browser;
// Opens one page with the fake interface; `problems` collects script errors, refused loads,
// dialogs and requests outside the page folder.
async function open(file, state, opts = {}) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.problems = [];
  page.requests = [];
  await page.setViewport(opts.viewport || {width: 400, height: 720});
  page.on('pageerror', (e) => page.problems.push('error: ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push('console: ' + m.text()); });
  page.on('dialog', (d) => { page.problems.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
  page.on('request', (r) => page.requests.push(r.url()));
  await page.evaluateOnNewDocument(install, state === undefined ? null : state, opts.ask);
  // the privacy status: as recorded on a first start, or answered for this notice
  const privacy = opts.privacy || (state && state.setup_step === 'privacy' ? fixture('privacy_status') : answered());
  await page.evaluateOnNewDocument((p) => { window.__fake.answers.privacy = p; }, privacy);
  await page.goto(pageUrl(file), {waitUntil: 'load'});
  if (file === 'index.html' || file === 'panel.html') await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'state'));
  await settle(page);
  page.closeAll = () => context.close();
  return page;
}
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 30))));
const calls = (page, method) => page.evaluate((m) => window.__fake.calls.filter((c) => c.method === m).map((c) => c.args), method);
const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const nav = (page, sel) => '[data-nav="' + sel + '"]';
async function click(page, navKey) {
  await page.waitForSelector(nav(page, navKey), {visible: true, timeout: 3000});
  await page.click(nav(page, navKey));
  await settle(page);
}
async function setState(page, state) {
  await page.evaluate((s) => { window.__fake.state = s; return window.nim.refresh(); }, state);
  await settle(page);
}
async function move(page, ...moves) {
  for (const m of moves) {
    await page.evaluate((mv) => window.nim.nav(mv), m);
    await settle(page);
  }
}
const focused = (page) => page.evaluate(() => (document.activeElement && document.activeElement.dataset ? document.activeElement.dataset.nav || null : null));
// Moves the focus as a player with a controller would look for a thing: down first, then
// across, never back to a place already passed.
async function moveTo(page, key, limit = 60) {
  const seen = new Set();
  for (let i = 0; i < limit; i++) {
    const at = await focused(page);
    if (at === key) return;
    seen.add(at);
    let moved = false;
    for (const m of ['down', 'right', 'left']) {
      await move(page, m);
      const now = await focused(page);
      if (now !== at && !seen.has(now)) { moved = true; break; }
      if (now !== at) await move(page, {down: 'up', right: 'left', left: 'right'}[m]);
    }
    if (!moved) break;
  }
  throw new Error('never reached ' + key + ' (at ' + (await focused(page)) + ')');
}
function clean(page) {
  const outside = page.requests.filter((u) => !u.startsWith('file://' + UI + '/') && !u.startsWith('data:'));
  equal(outside, [], 'loads outside the page folder');
  equal(page.problems, [], 'script problems');
}
const go = async (page, ...keys) => { for (const k of keys) await click(page, k); };

// ---------------------------------------------------------------------------------------

test('every page carries a policy that allows only its own files, and loads nothing else', async () => {
  for (const file of ['index.html', 'panel.html', 'toast.html', 'pair.html']) {
    const page = await open(file, fixture('models_downloading'), {ask: fixture('pairing_hold.pair_state')});
    const csp = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (m) => m.content);
    check(/default-src 'none'/.test(csp) && /script-src 'self'(;|$)/.test(csp), file + ' policy: ' + csp);
    check(!/unsafe|\*|https?:/.test(csp), file + ' policy allows too much: ' + csp);
    const inline = await page.$$eval('script:not([src]), style', (els) => els.length);
    equal(inline, 0, file + ' inline scripts or styles');
    const fontsOk = await page.evaluate(() => document.fonts.ready.then(() => document.fonts.check('600 16px Inter')));
    check(fontsOk, file + ' font');
    clean(page);
    await page.closeAll();
  }
});

test('the pages name what the app calls', async () => {
  const toast = await open('toast.html');
  equal(await toast.evaluate(() => [typeof nim, typeof LOGO_SVG, typeof MANUAL, typeof nim.showToast]), ['object', 'string', 'object', 'function'], 'toast names');
  await toast.evaluate((m) => nim.showToast('Nimbrel', m), MARKUP);
  equal(await text(toast, '#toast-title'), 'Nimbrel', 'title');
  equal(await text(toast, '#toast-body'), MARKUP, 'body as text');
  equal(await toast.$$eval('img', (i) => i.length), 0, 'no image from the body');
  check(await toast.$('#logo svg'), 'logo');
  clean(toast);
  await toast.closeAll();
  const panel = await open('panel.html', fixture('models_downloading'));
  equal(await panel.evaluate(() => ['panelOpened', 'panelClosed', 'refresh', 'nav'].map((n) => typeof nim[n])), ['function', 'function', 'function', 'function'], 'panel names');
  await panel.closeAll();
  const main = await open('index.html', fixture('models_downloading'));
  equal(await main.evaluate(() => typeof nim.nav), 'function', 'main nav');
  await main.closeAll();
});

test('before the first document the page says Starting, and a failing poll keeps the last one', async () => {
  const page = await open('index.html', null);
  await page.evaluate(() => { window.__fake.refuse.state = true; });
  await settle(page);
  equal(await text(page, '#status-text'), 'Starting\u2026', 'before any document');
  await page.evaluate((s) => { window.__fake.state = s; window.__fake.refuse.state = false; return nim.refresh(); }, fixture('streaming_to_deck'));
  await settle(page);
  equal(await text(page, '#status-text'), 'Streaming to your Steam Deck', 'first document');
  const colour = await page.$eval('#status .dot', (el) => getComputedStyle(el).backgroundColor);
  equal(colour, 'rgb(45, 212, 191)', 'status colour on its dot');
  await page.evaluate(() => { window.__fake.refuse.state = true; });
  await new Promise((r) => setTimeout(r, 700));
  equal(await text(page, '#status-text'), 'Streaming to your Steam Deck', 'kept while the polls fail');
  equal(page.problems, [], 'no script errors');
  await page.closeAll();
});

test('the page polls at a steady pace and at once on refresh', async () => {
  const page = await open('index.html', fixture('models_downloading'));
  const before = (await calls(page, 'state')).length;
  await new Promise((r) => setTimeout(r, 2000));
  const polls = (await calls(page, 'state')).length - before;
  check(polls >= 4 && polls <= 12, 'polls in 2 s: ' + polls);
  // a document that stays the same is asked for seldom, until the player acts
  await new Promise((r) => setTimeout(r, 2500));
  const steadyFrom = (await calls(page, 'state')).length;
  await new Promise((r) => setTimeout(r, 2000));
  const steady = (await calls(page, 'state')).length - steadyFrom;
  check(steady >= 1 && steady <= 3, 'steady polls in 2 s: ' + steady);
  const n = (await calls(page, 'state')).length;
  await page.evaluate(() => nim.refresh());
  check((await calls(page, 'state')).length > n, 'refresh polls at once');
  await page.closeAll();
  // the side panel's page while the panel is parked: at the resting pace, until it opens
  const panel = await open('panel.html', fixture('models_downloading'));
  const count = async () => (await calls(panel, 'state')).length;
  let start = await count();
  await new Promise((r) => setTimeout(r, 2000));
  check((await count()) - start <= 2, 'parked panel polls in 2 s: ' + ((await count()) - start));
  await panel.evaluate(() => nim.panelOpened('keyboard'));
  start = await count();
  await new Promise((r) => setTimeout(r, 2000));
  check((await count()) - start >= 4, 'open panel polls in 2 s: ' + ((await count()) - start));
  await panel.closeAll();
});

test('the status line, the gear and the rows show the document', async () => {
  const doc = fixture('rights_off');
  const page = await open('index.html', doc);
  check((await text(page, '#status-text')).startsWith('Off: WoW needs administrator rights'), 'status');
  equal(await page.$eval('.gear .badge', (b) => b.textContent), '!', 'gear mark');
  await go(page, 'gear');
  equal(await page.$eval(nav(page, 'row:thispc') + ' .badge', (b) => b.textContent), '!', 'This PC warns');
  equal(await page.$eval(nav(page, 'row:ptt') + ' .value', (b) => b.textContent), doc.rows.ptt.value, 'push-to-talk value');
  await go(page, 'row:thispc');
  check((await page.$$eval('.warn-text', (els) => els.map((e) => e.textContent).join('|'))).includes('administrator'), 'rights sentence');
  doc.pc.wow_needs_rights = true;
  await setState(page, doc);
  await go(page, 'give-rights');
  equal(await calls(page, 'give_rights'), [[]], 'give_rights called');
  clean(page);
  await page.closeAll();
});

test('Download on Balanced, Remove refusals and Cancel go to the page interface', async () => {
  const doc = fixture('first_run');
  doc.setup_step = 'done';
  const page = await open('index.html', doc);
  await go(page, 'gear', 'row:thispc');
  await go(page, 'download:small.en');
  equal(await calls(page, 'download_model'), [['small.en']], 'download_model');
  await setState(page, fixture('models_downloading'));
  equal(await text(page, '#model-line'), fixture('models_downloading').model.line, 'model line');
  check((await page.$eval('.progress', (p) => p.textContent)).includes('40%'), 'progress');
  await go(page, 'cancel-download');
  equal(await calls(page, 'cancel_download'), [[]], 'cancel_download');
  const filled = fixture('fast_filling_in');
  await page.evaluate(() => { window.__fake.answers.remove_model = {ok: false, error: 'Pick another model first. This one is in use.'}; });
  await setState(page, filled);
  await go(page, 'remove:small.en');
  equal(await text(page, '#remove-error'), 'Pick another model first. This one is in use.', 'remove error');
  check((await page.$(nav(page, 'download-gpu'))) === null, 'no pack button without a card');
  clean(page);
  await page.closeAll();
});

test('a tick in the grid calls set_pad_combo with the bits, and its refusal shows', async () => {
  const page = await open('index.html', fixture('models_downloading'));
  await go(page, 'gear', 'row:ptt', 'ptt:grid');
  equal(await calls(page, 'editing'), [['ptt', true]], 'grid opened');
  await go(page, 'grid:4096', 'grid:512', 'grid-save');
  equal(await calls(page, 'set_pad_combo'), [['ptt', 4608]], 'bits A+RB');
  equal(await calls(page, 'editing'), [['ptt', true], ['ptt', false]], 'grid closed after saving');
  await go(page, 'ptt:grid', 'grid:16777216', 'grid:4096');
  await page.evaluate(() => { window.__fake.answers.set_pad_combo = {ok: false, error: 'F13 to F16 work on their own. Tick just one.'}; });
  await go(page, 'grid-save');
  equal(await text(page, '#grid-error'), 'F13 to F16 work on their own. Tick just one.', 'grid refusal');
  clean(page);
  await page.closeAll();
});

test('a recorded combination with a problem shows it and cannot be saved', async () => {
  const page = await open('index.html', fixture('capture_got_problem'));
  await go(page, 'gear', 'row:ptt');
  equal(await text(page, '#capture-text'), 'Recorded: A', 'recorded text');
  equal(await text(page, '#capture-problem'), 'That opens the side panel. Pick something else.', 'problem');
  check(await page.$eval(nav(page, 'capture-save'), (b) => b.disabled), 'save disabled');
  await go(page, 'capture-cancel');
  equal(await calls(page, 'capture_cancel'), [[]], 'cancel');
  await go(page, 'ptt:record-button');
  equal(await calls(page, 'capture'), [['ptt', 'controllerkey']], 'Record a button');
  await page.closeAll();
});

test('markup from the Deck, the game and the disk shows as text', async () => {
  const doc = fixture('streaming_to_deck');
  doc.deck.name = MARKUP;
  doc.pc.errors = [MARKUP];
  doc.pc.log = MARKUP;
  doc.model.error = MARKUP;
  const page = await open('index.html', doc);
  await page.evaluate((m) => { window.__fake.answers.message_names = {on: true, first_names_only: true, one_word_names: false, chat_log: true,
    players: [{key: 'x', name: m, on: true, risky: false, own: false, guild: true, shared_first: false, first: false}]}; }, MARKUP);
  check((await page.$eval('.problems', (p) => p.textContent)) === MARKUP, 'problem as text');
  await go(page, 'gear', 'row:deck');
  equal(await text(page, '#deck-name'), MARKUP, 'deck name as text');
  await go(page, 'back', 'row:thispc');
  equal(await text(page, '#log-sentence'), MARKUP, 'log sentence');
  await go(page, 'back', 'more:names');
  check((await page.$eval('.players', (p) => p.textContent)).includes(MARKUP), 'player name as text');
  equal(await page.$$eval('img', (i) => i.length), 0, 'no image element anywhere');
  clean(page);
  await page.closeAll();
});

test('long texts wrap inside the window', async () => {
  const doc = fixture('streaming_to_deck');
  doc.deck.name = 'D'.repeat(64);
  doc.update_message = ('This build is too old to talk to the servers; please download the newest version from the website. ').repeat(2).slice(0, 200);
  doc.unsupported = true;
  const page = await open('index.html', doc);
  const wide = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  equal(await wide(), 0, 'home overflow');
  await go(page, 'gear', 'row:deck');
  equal(await wide(), 0, 'deck page overflow');
  await go(page, 'back', 'more:about');
  equal(await text(page, '#update-message'), doc.update_message, 'update message');
  equal(await wide(), 0, 'about overflow');
  await page.closeAll();
});

test('documents with missing keys or null sections still draw every view', async () => {
  const docs = [{started: true}, {started: true, setup_step: 'done', voice: null, model: null, pc: null, deck: null, test: null, report: null, rows: null, status: null},
    Object.assign(fixture('models_downloading'), {model: {models: null}, voice: {ptt: null, capture: null}})];
  for (const doc of docs) {
    const page = await open('index.html', doc);
    if (doc.setup_step === 'done' || doc.rows !== undefined) {
      for (const view of ['row:thispc', 'row:deck', 'row:ptt', 'more:names', 'more:mappings', 'more:vocab', 'more:privacy', 'more:licences', 'more:report', 'more:about']) {
        await page.evaluate(() => { history.replaceState(null, ''); });
        await go(page, 'gear', view);
      }
    }
    equal(page.problems, [], 'problems with ' + JSON.stringify(doc).slice(0, 60));
    await page.closeAll();
  }
});

test('a call that fails shows a quiet message and the page goes on working', async () => {
  const page = await open('index.html', fixture('models_downloading'));
  await page.evaluate(() => { window.__fake.refuse.set_voice = true; });
  await go(page, 'gear', 'row:thispc', 'voice');
  check(!(await page.$eval('#quiet', (q) => q.hidden)), 'quiet message shown');
  await go(page, 'speed:slow');
  equal(await calls(page, 'set_talk_speed'), [['slow']], 'next call still made');
  equal(page.problems, [], 'no script errors');
  await page.closeAll();
});

test('the main window applies its size', async () => {
  const doc = fixture('models_downloading');
  doc.sizes.window = 1.5;
  const page = await open('index.html', doc);
  equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontSize), '24px', 'root size');
  await go(page, 'gear', 'size-window:+');
  equal(await calls(page, 'change_size'), [['window', 1]], 'change_size');
  await page.closeAll();
});

test('help links open by their manual names, and settings reach their calls', async () => {
  const page = await open('index.html', fixture('models_downloading'));
  await go(page, 'gear', 'row:ptt', 'manual:Xbox Accessories');
  equal(await calls(page, 'open_manual'), [['Xbox Accessories']], 'open_manual');
  await go(page, 'back', 'row:thispc', 'minutes:10', 'fix:eager', 'brackets:off', 'start-hidden', 'mic:Webcam Microphone', 'channel:trade', 'test');
  equal(await calls(page, 'set_remember'), [[10]], 'minutes');
  equal(await calls(page, 'set_vocab_fix_level'), [['eager']], 'fix level');
  equal(await calls(page, 'set_item_brackets'), [['off']], 'brackets');
  equal(await calls(page, 'set_start_hidden'), [[false]], 'tray');
  equal(await calls(page, 'set_mic'), [['Webcam Microphone']], 'mic');
  equal(await calls(page, 'set_remember_channel'), [['trade', true]], 'channel');
  equal(await calls(page, 'arm_test'), [[]], 'arm_test');
  const armed = fixture('models_downloading');
  armed.test = {test_phase: 'armed', test_armed_remaining: 7.2, test_result: {}, test_result_id: 0, mic_level: 0};
  await setState(page, armed);
  check((await page.$eval('main', (m) => m.textContent)).includes('8 s'), 'countdown');
  armed.test = {test_phase: 'done', test_armed_remaining: 0, test_result: {text: 'inc mid', heard: 'ink mid', source: 'pc', note: ''}, test_result_id: 1, mic_level: 0};
  await setState(page, armed);
  equal(await text(page, '#test-text'), 'Written: inc mid', 'test result');
  clean(page);
  await page.closeAll();
});

test('the Vocabulary search listens through arm_search and lists with pin and reject', async () => {
  const page = await open('index.html', fixture('models_downloading'));
  await page.evaluate(() => {
    window.__fake.on.vocab = (args) => ({items: args[2] === 'inc' ? [{kind: 'vocab', source_key: 'ink', target_key: 'inc', source: 'ink', target: 'inc',
      flag: null, used_at: null, first_seen: 0, list: 'proposed', id: 'ink\u2192inc'}] : [], total: args[2] === 'inc' ? 1 : 0});
  });
  await go(page, 'gear', 'more:vocab', 'search-listen');
  equal(await calls(page, 'arm_search'), [[]], 'arm_search');
  const doc = fixture('models_downloading');
  doc.test = {test_phase: 'done', test_armed_remaining: 0, test_result: {text: 'inc.', heard: 'inc', source: 'pc', note: ''}, test_result_id: 1, mic_level: 0};
  await setState(page, doc);
  await page.waitForFunction(() => document.querySelector('.mapping'));
  equal(await page.$eval('input[type=search]', (i) => i.value), 'inc', 'search filled from the heard word');
  await go(page, 'pin:ink\u2192inc');
  equal(await calls(page, 'set_flag'), [['vocab', 'ink', 'inc', 'pinned']], 'pin');
  await page.closeAll();
});

test('first run to done with the controller moves alone', async () => {
  const page = await open('index.html', fixture('first_run'));
  await page.evaluate(() => {
    const f = window.__fake;
    f.on.set_privacy = () => { f.state.setup_step = 'where'; return {}; };
    // the PC detection ends meanwhile: Balanced suits it, with a graphics card
    f.on.setup_where = (a) => {
      f.state.setup_step = a[0] === 'deck' ? 'done' : 'models';
      f.state.voice.on = a[0] !== 'deck';
      f.state.model.pc_known = true;
      f.state.model.models[1].suited = true;
      f.state.model.gpu = {name: 'NVIDIA GeForce RTX 3060', pack: false, coming: false, in_use: false};
      return true;
    };
    f.on.setup_models = () => { f.state.setup_step = 'ptt'; return true; };
    f.on.setup_step = (a) => { f.state.setup_step = a[0]; return true; };
    f.on.set_pad_combo = (a) => { f.state.voice.ptt.controller = 'A'; f.state.voice.ptt.hold = 'A'; return {ok: true}; };
  });
  const walk = async (key) => { await moveTo(page, key); await move(page, 'select'); };
  await move(page, 'down');
  await walk('privacy-read');
  await walk('age:16_or_older');
  await walk('setup-next');
  equal(await calls(page, 'set_privacy'), [[true, '16_or_older', null]], 'privacy answers, the chat-log box untouched');
  await walk('where:pc');
  equal(await calls(page, 'setup_where'), [['pc']], 'where');
  await walk('setup-next');
  equal(await calls(page, 'setup_models'), [[['small.en'], true]], 'suited model and pack');
  await walk('ptt:grid');
  await walk('grid:4096');
  await walk('grid-save');
  equal(await calls(page, 'set_pad_combo'), [['ptt', 4096]], 'controller part from the grid');
  await walk('setup-next');
  await walk('setup-next');
  equal(await calls(page, 'setup_step'), [['panel'], ['done']], 'steps');
  check((await page.$eval('main', (m) => m.textContent)).includes('All set'), 'done step shows');
  await walk('setup-done');
  check(await page.$('.gear'), 'home after setup');
  clean(page);
  await page.closeAll();
});

test('first run to done with the keyboard alone', async () => {
  const page = await open('index.html', fixture('first_run'));
  await page.evaluate(() => {
    const f = window.__fake;
    f.on.set_privacy = () => { f.state.setup_step = 'where'; return {}; };
    f.on.setup_where = () => { f.state.setup_step = 'models'; f.state.voice.on = true; return true; };
    f.on.setup_models = () => { f.state.setup_step = 'ptt'; return true; };
    f.on.setup_step = (a) => { f.state.setup_step = a[0]; return true; };
    f.on.capture = (a) => { f.state.voice.capture = {target: a[0], kind: a[1], phase: 'got', text: 'F8', problem: ''}; return true; };
    f.on.capture_save = () => { f.state.voice.capture = null; f.state.voice.ptt.keyboard = 'F8'; f.state.voice.ptt.hold = 'F8'; return {ok: true}; };
  });
  const tabTo = async (key) => {
    for (let i = 0; i < 40; i++) {
      if ((await focused(page)) === key) { await page.keyboard.press('Enter'); await settle(page); await page.evaluate(() => window.nim.refresh()); await settle(page); return; }
      await page.keyboard.press('Tab');
    }
    throw new Error('Tab never reached ' + key);
  };
  for (const key of ['privacy-read', 'age:under_16', 'setup-next', 'where:both', 'setup-next', 'ptt:record-key', 'capture-save', 'setup-next', 'setup-skip', 'setup-done']) {
    await tabTo(key);
  }
  equal(await calls(page, 'set_privacy'), [[true, 'under_16', null]], 'privacy answers, the chat-log box untouched');
  equal(await calls(page, 'setup_models'), [[[], false]], 'Fast alone while the PC is not known yet');
  equal(await calls(page, 'capture'), [['ptt', 'keyboard']], 'key recorded');
  check(await page.$('.gear'), 'home after setup');
  clean(page);
  await page.closeAll();
});

test('nav moves through the main page: focus, select, back, and page turns', async () => {
  const page = await open('index.html', fixture('models_downloading'));
  await move(page, 'down');
  check((await focused(page)) !== null, 'a visible focus');
  await moveTo(page, 'home-settings');
  await move(page, 'select');
  check(await page.$(nav(page, 'row:thispc')), 'settings open');
  await moveTo(page, 'row:deck');
  await move(page, 'select');
  check(await page.$(nav(page, 'deck-link')), 'deck page');
  await move(page, 'next');
  check(await page.$(nav(page, 'ptt:grid')), 'next page turn reaches push-to-talk');
  await move(page, 'prev', 'prev');
  check(await page.$(nav(page, 'voice')), 'prev reaches This PC');
  await page.evaluate(() => nim.nav('back', 'mouse'));
  await settle(page);
  check(await page.$(nav(page, 'row:thispc')), 'back from the mouse goes up one level');
  await move(page, 'back');
  check(await page.$(nav(page, 'home-settings')), 'back to home');
  await move(page, 'down');
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  equal(outline, 'solid', 'focus is drawn');
  clean(page);
  await page.closeAll();
});

test('the side panel: both looks, tabs with prev and next, back closes from the top, refresh shows talking', async () => {
  const doc = fixture('models_downloading');
  doc.sizes.panel = 1.0;
  doc.sizes.panelpad = 1.2;
  const page = await open('panel.html', doc, {viewport: {width: 367, height: 1080}});
  await page.evaluate(() => nim.panelOpened('keyboard'));
  await settle(page);
  equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontSize), '16px', 'keyboard look size');
  check((await page.$eval('.hints', (e) => e.textContent)).includes('Esc'), 'keyboard hints');
  await page.evaluate(() => nim.panelOpened('controller'));
  await settle(page);
  equal(await page.evaluate(() => getComputedStyle(document.documentElement).fontSize), '36px', 'controller look size');
  check((await page.$eval('.hints', (e) => e.textContent)).includes('LB'), 'controller hints');
  check((await focused(page)) !== null, 'focus on open');
  await move(page, 'next');
  check(await page.$(nav(page, 'tab:fixes') + '.chosen'), 'next tab');
  equal((await calls(page, 'recent')).length, 1, 'recent fixes loaded');
  await move(page, 'next');
  check(await page.$(nav(page, 'open-main')), 'settings tab: ' + await page.$eval('.panel-tabs .chosen', (e) => e.dataset.nav));
  await moveTo(page, 'open-main');
  await move(page, 'select');
  equal(await calls(page, 'open_main'), [[]], 'select activates');
  await move(page, 'back');
  check(await page.$(nav(page, 'tab:talk') + '.chosen'), 'back goes to the first tab');
  equal(await calls(page, 'panel_close'), [], 'not closed yet');
  await move(page, 'back');
  equal(await calls(page, 'panel_close'), [[]], 'back from the top closes');
  const talking = fixture('models_downloading');
  talking.voice.recording = true;
  talking.voice.record_left = 12.3;
  talking.mic_level = 0.5;
  await page.evaluate((s) => { window.__fake.state = s; }, talking);
  await page.evaluate(() => nim.refresh());
  await settle(page);
  check((await text(page, '#talking')).includes('13 s'), 'talking at once');
  const off = fixture('models_downloading');
  off.voice.on = false;
  await page.evaluate((s) => { window.__fake.state = s; }, off);
  await page.evaluate(() => nim.refresh());
  await settle(page);
  equal(await page.$$eval('.card', (cards) => cards.filter((c) => !c.textContent.trim()).length), 0, 'no empty card with voice off');
  await page.evaluate(() => nim.panelClosed());
  clean(page);
  await page.closeAll();
});

test('the focus stays where the player acted: the panel tabs, a saved capture, a pressed choice', async () => {
  const panel = await open('panel.html', fixture('models_downloading'), {viewport: {width: 367, height: 1080}});
  await panel.evaluate(() => nim.panelOpened('keyboard'));
  await settle(panel);
  await panel.focus(nav(panel, 'tab:talk'));
  await panel.keyboard.press('ArrowRight');
  await settle(panel);
  equal(await focused(panel), 'tab:fixes', 'Right moves to the next tab');
  await panel.keyboard.press('Enter');
  await settle(panel);
  check(await panel.$(nav(panel, 'tab:fixes') + '.chosen'), 'Enter opens it');
  equal(await focused(panel), 'tab:fixes', 'the focus stays on the tab');
  // the panel's wide button keeps the cards' margins
  await go(panel, 'tab:settings');
  const [left, right, width] = await panel.$eval(nav(panel, 'open-main'), (b) => { const r = b.getBoundingClientRect(); return [r.left, r.right, window.innerWidth]; });
  check(left > 8 && width - right > 8, 'Open the main window inside the margins: ' + left + '..' + right);
  await panel.closeAll();

  const page = await open('index.html', fixture('models_downloading'));
  await page.evaluate(() => {
    const f = window.__fake;
    f.on.capture = (a) => { f.state.voice.capture = {target: a[0], kind: a[1], phase: 'got', text: 'F9', problem: ''}; return true; };
    f.on.capture_save = () => { f.state.voice.capture = null; f.state.voice.ptt.keyboard = 'F9'; return {ok: true}; };
  });
  await go(page, 'gear', 'row:ptt', 'ptt:record-key');
  await page.evaluate(() => window.nim.refresh());
  await settle(page);
  await page.focus(nav(page, 'capture-save'));
  await page.keyboard.press('Enter');
  await settle(page);
  await settle(page);
  equal(await focused(page), 'ptt:record-key', 'after Save the focus is back on the button that started it');
  clean(page);
  await page.closeAll();
});

test('the ask pop-up: code, hold rings, countdown, answer and clicks', async () => {
  const ask = fixture('pairing_hold.pair_state');
  ask.deck = MARKUP;
  const page = await open('pair.html', null, {ask: ask, viewport: {width: 440, height: 470}});
  await page.waitForSelector('#pair-code');
  equal(await text(page, '#pair-code'), fixture('pairing_hold.pair_state').code, 'code');
  equal(await text(page, '#pair-deck'), MARKUP, 'deck label as text');
  equal(await page.$eval('.answer.allow', (b) => b.dataset.share), '0.40', 'accept ring');
  equal(await text(page, '#pair-left'), ask.left + ' s left', 'countdown');
  // the page tells the app once the question and its code are drawn on screen
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'pair_drawn'));
  equal((await calls(page, 'pair_drawn'))[0], [1], 'drawn reported for this question');
  await page.evaluate(() => { window.__fake.ask = Object.assign({}, window.__fake.ask, {drawn: true}); });
  await new Promise((r) => setTimeout(r, 250));
  const drawnCalls = (await calls(page, 'pair_drawn')).length;
  // the countdown goes on between looks on the page's own clock and ends at 0
  await page.evaluate(() => {
    const until = Date.now() + 1500;
    const ask = Object.assign({}, window.__fake.ask, {id: 2, shown: false, drawn: false});
    window.__fake.on.pair_state = () => Object.assign({}, ask, {left: Math.max(0, Math.floor((until - Date.now()) / 1000))});
  });
  await page.waitForFunction(() => document.getElementById('pair-left').textContent === '0 s left', {timeout: 30000});
  await page.click('.answer.allow');
  await settle(page);
  equal(await calls(page, 'pair_answer'), [[true]], 'click allows');
  await page.evaluate(() => { delete window.__fake.on.pair_state; window.__fake.ask = {kind: 'rights', deck: '', code: '', accept: 0, decline: 0.7, left: 9999, answered: false, answer: null, message: ''}; });
  await new Promise((r) => setTimeout(r, 250));
  equal(await text(page, '#pair-title'), 'WoW runs as administrator', 'rights wording');
  equal(await text(page, '#pair-left'), '', 'no countdown at 9999');
  check((await page.$('#pair-code')) === null, 'no code for rights');
  await page.click('.answer.decline');
  await settle(page);
  equal(await calls(page, 'pair_answer'), [[true], [false]], 'click declines');
  equal((await calls(page, 'pair_drawn')).length, drawnCalls, 'nothing reported for a question not on screen');
  await page.evaluate(() => { window.__fake.ask = {kind: 'rights', accept: 1, decline: 0, left: 9999, answered: true, answer: true, message: 'Next, click Yes on the Windows prompt. Let go of the button to finish.'}; });
  await new Promise((r) => setTimeout(r, 250));
  equal(await text(page, '#pair-message'), 'Next, click Yes on the Windows prompt. Let go of the button to finish.', 'answer message');
  equal(page.problems, [], 'no script errors');
  clean(page);
  await page.closeAll();
});

// -- the privacy screen, the notice, Delete my data ------------------------------------

const visibleTexts = (page, selector) => page.$$eval(selector, (els) => els.filter((e) => e.offsetParent !== null).map((e) => e.textContent));
const checked = (page, key) => page.$eval('[data-nav="' + key + '"]', (el) => el.getAttribute('aria-checked'));
const disabled = (page, key) => page.$eval('[data-nav="' + key + '"]', (el) => el.disabled);
// No line of text wider than the window, and no word cut inside itself over two lines.
async function laidOut(page, what) {
  const problems = await page.evaluate(() => {
    const out = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width + 1) out.push('page wider than the window: ' + document.documentElement.scrollWidth);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.parentElement || n.parentElement.offsetParent === null) continue;
      // the parts of a word between the places a line may end: after a hyphen or a slash,
      // and between two brackets
      const re = /[^\s\-\u2010/]+[\-\u2010/]?|[\-\u2010/]/g;
      let m;
      const parts = [];
      while ((m = re.exec(n.data))) {
        let at = m.index;
        for (const piece of m[0].split(/(?<=\))(?=\()/)) { parts.push([at, piece]); at += piece.length; }
      }
      for (const [index, word] of parts) {
        range.setStart(n, index);
        range.setEnd(n, index + word.length);
        const lines = new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) {
          // cut only where the word is wider than its whole line
          const probe = document.createElement('span');
          probe.style.whiteSpace = 'nowrap';
          probe.textContent = word;
          n.parentElement.appendChild(probe);
          const wordWidth = probe.getBoundingClientRect().width;
          probe.remove();
          const block = n.parentElement.closest('p, li, h1, h2, h3, button, span, dd, dt') || n.parentElement;
          const style = getComputedStyle(block);
          const line = block.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          // (an address or a long number may have to break; a word of everyday length never)
          if (wordWidth <= line || word.length < 16) out.push('word cut: ' + word + ' (' + Math.round(wordWidth) + ' of ' + Math.round(line) + ')');
        }
        const box = range.getBoundingClientRect();
        if (box.width > 0 && box.right > width + 1) out.push('word outside the window: ' + word);
      }
    }
    // every text at least 4.5:1 against the ground it stands on (disabled controls aside)
    const rgba = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); })
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const seen = new Set();
    const walker2 = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker2.nextNode(); n; n = walker2.nextNode()) {
      const el = n.parentElement;
      if (!n.data.trim() || !el || el.offsetParent === null || seen.has(el) || el.closest(':disabled, [aria-hidden=true]')) continue;
      seen.add(el);
      const fg = rgba(getComputedStyle(el).color);
      let ground = null;
      for (let at = el; at && !ground; at = at.parentElement) {
        const bg = rgba(getComputedStyle(at).backgroundColor);
        if (bg.length === 3 || (bg.length === 4 && bg[3] > 0.5)) ground = bg;
      }
      ground = ground || rgba(getComputedStyle(document.body).backgroundColor);
      const [a, b] = [lum(fg), lum(ground)];
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < 4.5) out.push('contrast ' + ratio.toFixed(2) + ': ' + n.data.trim().slice(0, 30));
    }
    return out.slice(0, 5);
  });
  equal(problems, [], what);
}

test('the privacy screen shows the notice document in its order; the chat-log box starts empty and an untouched save sends null', async () => {
  const notice = fixture('privacy_status').notice;
  const page = await open('index.html', fixture('first_run'));
  await page.waitForSelector(nav(page, 'privacy-read'));
  const main = await page.$eval('main', (m) => m.textContent);
  const order = [notice.title, notice.scroll_hint, ...notice.short, notice.full_notice_link, notice.read_box, notice.age_label,
    notice.age_under_16, notice.age_16_or_older, notice.chat_log_label, notice.chat_log_text, notice.continue,
    notice.licence_confirms, notice.licence_link];
  let at = -1;
  for (const t of order) {
    const next = main.indexOf(t, at + 1);
    check(next > at, 'in order: ' + t);
    at = next;
  }
  check(!main.includes(notice.under_16_note), 'no under-16 note before the age is chosen');
  equal(await checked(page, 'privacy-read'), 'false', 'read box empty');
  equal(await checked(page, 'privacy-chat-log'), 'false', 'chat-log box empty');
  equal(await disabled(page, 'setup-next'), true, 'Continue waits for the age');
  // the age with the mouse: the note shows under 16 and the focus stays on the choice
  await click(page, 'age:under_16');
  equal(await text(page, '#under-16-note'), notice.under_16_note, 'under-16 note');
  await page.focus(nav(page, 'age:16_or_older'));
  await page.keyboard.press('Enter');
  await settle(page);
  equal(await focused(page), 'age:16_or_older', 'focus stays on the chosen age');
  check(!(await page.$('#under-16-note')), 'note gone at 16 or older');
  const before = await page.$eval(nav(page, 'setup-next'), (el) => el.getBoundingClientRect().top);
  equal(await disabled(page, 'setup-next'), false, 'Continue with the age alone');
  // the read box may stay empty
  await page.evaluate(() => { window.__fake.on.set_privacy = () => { window.__fake.state.setup_step = 'where'; return {}; }; });
  const after = await page.$eval(nav(page, 'setup-next'), (el) => el.getBoundingClientRect().top);
  equal(after, before, 'Continue stays where it was');
  await click(page, 'setup-next');
  equal(await calls(page, 'set_privacy'), [[false, '16_or_older', null]], 'answers with the boxes untouched');
  check(await page.$(nav(page, 'where:pc')), 'next step');
  clean(page);
  await page.closeAll();
});

test('a changed notice brings the screen back after setup, with the stored choice kept', async () => {
  const changed = Object.assign(fixture('privacy_status'), {needs_screen: true, first_run: false, read: false, age: null, chat_log: true});
  const page = await open('index.html', fixture('models_downloading'), {privacy: changed});
  await page.waitForSelector(nav(page, 'privacy-continue'));
  check(!(await page.$('.gear')), 'no way around the screen');
  equal(await checked(page, 'privacy-chat-log'), 'true', 'the stored choice shows');
  await page.evaluate((p) => { window.__fake.answers.set_privacy = Object.assign(p, {needs_screen: false, age: '16_or_older'}); }, changed);
  await go(page, 'age:16_or_older', 'privacy-continue');
  equal(await calls(page, 'set_privacy'), [[false, '16_or_older', null]], 'answers, the chat-log choice kept');
  check(await page.$('.gear'), 'home again');
  clean(page);
  await page.closeAll();
});

test('the full notice and the licence open inside the screen, and back returns to the link', async () => {
  const notice = fixture('privacy_status').notice;
  const page = await open('index.html', fixture('first_run'));
  await click(page, 'privacy-notice');
  equal(await text(page, '#full-notice h2'), notice.full_title, 'title');
  check((await page.$eval('#full-notice', (a) => a.textContent)).includes(notice.full_subtitle), 'subtitle');
  equal(await visibleTexts(page, '#full-notice h3'), notice.full.map((s) => s.heading), 'eight sections');
  equal(await page.$$eval('#full-notice li', (l) => l.length), notice.full.flatMap((s) => s.paragraphs).filter(Array.isArray).flat().length, 'bullets');
  // read to the end with the controller alone: every move shows more, until the back button
  await move(page, 'down');
  let moves = 0;
  while ((await focused(page)) !== 'notice-back' && moves++ < 40) await move(page, 'down');
  equal(await focused(page), 'notice-back', 'the end of the notice reached');
  await move(page, 'select');
  equal(await focused(page), 'privacy-notice', 'back to the link');
  await click(page, 'privacy-licence');
  equal((await calls(page, 'legal')).pop(), ['licence', null], 'the licence asked for');
  check((await page.$eval('main', (m) => m.textContent)).includes('One.'), 'licence text');
  await click(page, 'privacy-legal-back');
  check(await page.$(nav(page, 'privacy-read')), 'the screen again');
  clean(page);
  await page.closeAll();
});

test('a damaged notice document still draws the screen, without empty parts or overflow', async () => {
  const doc = fixture('privacy_status');
  const long = 'Lorem ipsum dolor sit amet. '.repeat(360);
  doc.notice.short = ['', 7, doc.notice.short[0], null];
  doc.notice.full = [
    {heading: '1. Who is responsible', paragraphs: ['The company responsible for your data is Nimbrel B.V..', '']},
    {heading: '', paragraphs: []},
    {paragraphs: null},
    {heading: 'Long', paragraphs: [long, ['x'.repeat(10000), '', 3], 'y'.repeat(10000)]},
    'not a section', null];
  doc.notice.under_16_note = '';
  for (const viewport of [{width: 340, height: 480}, {width: 400, height: 720}]) {
    const page = await open('index.html', fixture('first_run'), {privacy: doc, viewport});
    equal(await page.$$eval('.short li', (l) => l.map((e) => e.textContent)), [doc.notice.short[2]], 'only the points that are text');
    await click(page, 'privacy-notice');
    equal(await visibleTexts(page, '#full-notice h3'), ['1. Who is responsible', 'Long'], 'sections with something in them');
    equal(await page.$$eval('#full-notice p, #full-notice li', (ps) => ps.filter((p) => !p.textContent.trim()).length), 0, 'no empty paragraph');
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    check(wide <= 1, 'no overflow at ' + viewport.width + ': ' + wide);
    clean(page);
    await page.closeAll();
  }
  // no document at all: the screen keeps its controls and says the notice is missing
  const page = await open('index.html', fixture('first_run'), {privacy: {}});
  await page.evaluate(() => { window.__fake.refuse.privacy = true; });
  equal(await text(page, nav(page, 'setup-next')), 'Continue', 'Continue');
  await click(page, 'privacy-notice');
  check((await page.$eval('main', (m) => m.textContent)).includes('couldn\u2019t be loaded'), 'missing notice said');
  clean(page);
  await page.closeAll();
});

test('Settings, Privacy: the chat-log switch with the settings and sync texts, the answers, the notice', async () => {
  const notice = fixture('privacy_status').notice;
  const page = await open('index.html', fixture('models_downloading'));
  await go(page, 'gear', 'more:privacy');
  const hint = await page.$$eval(nav(page, 'privacy-chat-log') + ' .hint', (hs) => hs.map((e) => e.textContent));
  equal(hint, [notice.chat_log_settings_text, notice.chat_log_sync_text], 'settings and sync texts');
  equal(await checked(page, 'privacy-chat-log'), 'true', 'stored choice');
  await click(page, 'privacy-chat-log');
  equal(await calls(page, 'set_chat_log'), [[false]], 'switched off');
  await click(page, 'privacy-read');
  equal(await calls(page, 'set_privacy'), [[false, '16_or_older', null]], 'read box saved, chat log kept');
  await click(page, 'privacy-notice');
  equal(await visibleTexts(page, '#full-notice h3'), notice.full.map((s) => s.heading), 'the notice in Settings');
  clean(page);
  await page.closeAll();
});

test('Delete my data asks twice before it deletes, and shows the answer', async () => {
  const page = await open('index.html', fixture('models_downloading'));
  await go(page, 'gear', 'more:privacy');
  for (const k of ['names', 'players', 'words', 'reports']) equal(await checked(page, 'delete:' + k), 'false', k + ' not ticked');
  equal(await disabled(page, 'delete-go'), true, 'nothing to delete yet');
  await click(page, 'delete:names');
  await click(page, 'delete:reports');
  // with the keyboard: each answer keeps the focus on the question's buttons
  await page.focus(nav(page, 'delete-go'));
  await page.keyboard.press('Enter');
  await settle(page);
  equal(await text(page, '#delete-question'), 'Delete learned names, report history from this PC?', 'first question');
  equal(await focused(page), 'delete-no', 'focus on Cancel');
  await click(page, 'delete-no');
  equal(await focused(page), 'delete-go', 'Cancel goes back to Delete');
  await click(page, 'delete-go');
  await click(page, 'delete-yes');
  check((await text(page, '#delete-question')).includes('can\u2019t be undone'), 'second question');
  equal(await calls(page, 'delete_my_data'), [], 'nothing deleted before the second answer');
  await page.evaluate(() => { window.__fake.answers.delete_my_data = {ok: true, deleted: ['names', 'reports']}; });
  await click(page, 'delete-sure');
  equal(await calls(page, 'delete_my_data'), [[['names', 'reports']]], 'deleted once, the ticked parts');
  equal(await text(page, '#delete-result'), 'Deleted: Learned names, Report history.', 'answer shown');
  equal(await checked(page, 'delete:names'), 'false', 'ticks cleared');
  // a failed deletion says so and keeps the ticks
  await page.evaluate(() => { window.__fake.answers.delete_my_data = {ok: false, deleted: []}; });
  await go(page, 'delete:words', 'delete-go', 'delete-yes', 'delete-sure');
  equal(await text(page, '#delete-result'), 'Not everything could be deleted. Try again in a moment.', 'failure shown');
  equal(await checked(page, 'delete:words'), 'true', 'ticks kept after a failure');
  clean(page);
  await page.closeAll();
});

test('Report a problem says what is missing instead of counting down, and says when the wait ran out', async () => {
  const s = fixture('models_downloading');
  s.voice.on = false;
  s.model.download = null;
  const page = await open('index.html', s);
  await go(page, 'gear', 'more:report');
  equal(await visibleTexts(page, '#report-missing li'), ['Voice on this PC is off. Switch it on in \u2699 \u2192 This PC to record a report.',
    'No speech model is downloaded yet. Download one in \u2699 \u2192 This PC.', 'Push-to-talk isn\u2019t set. Choose it in \u2699 \u2192 Push-to-talk.'],
    'voice off, no model, no push-to-talk');
  equal(await page.$(nav(page, 'report-start')), null, 'no Start that could only count down');
  await click(page, 'report-fix');
  check((await page.$eval('main', (m) => m.textContent)).includes('Speech to text runs here'), 'the button opens This PC');
  // voice on and ready, push-to-talk set, only the model missing: the download's progress stands in
  s.voice.on = true;
  s.voice.engine_ready = true;
  s.voice.ptt.hold = 'F8';
  s.model.download = {what: 'base.en', label: 'Fast', share: 0.4, done_mb: 60, total_mb: 150, step: 1, steps: 1};
  await setState(page, s);
  await go(page, 'gear', 'more:report');
  equal(await visibleTexts(page, '#report-missing li'), ['The Fast model is downloading (40%). You can talk once it\u2019s in.'], 'downloading');
  clean(page);
  await page.closeAll();

  // everything in place: an arm window that runs out is told, a cancelled one is not
  const ready = fixture('fast_filling_in');
  const p = await open('index.html', ready);
  await go(p, 'gear', 'more:report');
  equal(await p.$('#report-missing'), null, 'nothing missing');
  const idle = ready.report;
  const armed = Object.assign({}, idle, {report_phase: 'armed', report_armed_remaining: 9.2});
  await click(p, 'report-start');
  equal(await calls(p, 'arm_report'), [[false]], 'armed');
  await setState(p, Object.assign({}, ready, {report: armed}));
  check((await p.$eval('main', (m) => m.textContent)).includes('10 s'), 'counting down');
  await setState(p, ready);
  check((await text(p, '#report-expired')).startsWith('Push-to-talk wasn\u2019t held within 10 s'), 'the wait ran out');
  await click(p, 'report-start');
  equal(await p.$('#report-expired'), null, 'cleared by a new start');
  await setState(p, Object.assign({}, ready, {report: armed}));
  await click(p, 'report-cancel');
  await setState(p, ready);
  equal(await p.$('#report-expired'), null, 'a cancel is no run-out wait');
  clean(p);
  await p.closeAll();
});

test('the pages say only what they know: the last setup step, the talk hint, the update line, the status line', async () => {
  const state = fixture('first_run');
  state.setup_step = 'panel';
  const page = await open('index.html', state);
  await page.evaluate(() => { window.__fake.state.setup_step = 'done'; });
  await setState(page, await page.evaluate(() => window.__fake.state));
  let main = await page.$eval('main', (m) => m.textContent);
  check(!main.includes('All set') && main.includes('no Steam Deck is paired'), 'voice off and no Deck: not all set: ' + main);
  const s = await page.evaluate(() => window.__fake.state);
  s.voice.on = true;
  s.model.models.forEach((m) => { m.installed = false; });
  s.model.download = {what: 'base.en', label: 'Fast', share: 0.4, done_mb: 60, total_mb: 150, step: 1, steps: 1};
  await setState(page, s);
  main = await page.$eval('main', (m) => m.textContent);
  check(!main.includes('All set') && main.includes('The Fast model is downloading (40%)') && main.includes('Push-to-talk isn\u2019t set'), 'what is missing: ' + main);
  s.model.download = null;
  s.model.models[0].installed = true;
  s.voice.ptt.keyboard = 'F8';
  s.voice.ptt.hold = 'F8';
  await setState(page, s);
  main = await page.$eval('main', (m) => m.textContent);
  check(main.includes('All set') && main.includes('Hold F8'), 'all set once it can run');
  await click(page, 'setup-done');
  // home with voice off: no hold hint
  s.voice.on = false;
  await setState(page, s);
  check(!(await page.$eval('main', (m) => m.textContent)).includes('Hold F8'), 'no hold hint with voice off');
  equal(await page.$$eval('main .card', (cards) => cards.filter((c) => !c.textContent.trim()).length), 0, 'no empty card with voice off');
  await page.closeAll();

  const home = await open('index.html', fixture('models_downloading'));
  await go(home, 'gear', 'row:thispc');
  for (const [check_, want] of [['', 'Nimbrel hasn\u2019t checked for updates yet.'], ['failed', 'The last update check didn\u2019t get through. Nimbrel tries again later.'],
    ['up_to_date', 'Nimbrel is up to date.']]) {
    const doc = fixture('models_downloading');
    doc.pc.update = null;
    doc.pc.update_check = check_;
    await setState(home, doc);
    equal(await text(home, '#update-line'), want, 'update line for "' + check_ + '"');
  }
  await home.closeAll();
});

test('every view holds at 100 to 200 % text size in the smallest and the default window', async () => {
  for (const viewport of [{width: 340, height: 480}, {width: 400, height: 720}]) {
    for (const size of [1.0, 1.5, 2.0]) {
      const doc = fixture('models_downloading');
      doc.sizes.window = size;
      const first = fixture('first_run');
      first.sizes.window = size;
      let page = await open('index.html', first, {viewport});
      await laidOut(page, 'privacy screen ' + viewport.width + ' at ' + size);
      await click(page, 'privacy-notice');
      await laidOut(page, 'full notice ' + viewport.width + ' at ' + size);
      await page.closeAll();
      page = await open('index.html', doc, {viewport});
      await laidOut(page, 'home ' + viewport.width + ' at ' + size);
      for (const view of [['gear'], ['gear', 'row:thispc'], ['gear', 'row:deck'], ['gear', 'row:ptt'], ['gear', 'more:privacy'], ['gear', 'more:vocab']]) {
        await page.evaluate(() => { window.__fake.state = window.__fake.state; });
        await go(page, ...view);
        await laidOut(page, view.join(' ') + ' ' + viewport.width + ' at ' + size);
        while (await page.$(nav(page, 'back'))) await click(page, 'back');
      }
      // the size buttons stay under the pointer while the size changes
      await go(page, 'gear');
      await page.evaluate(() => {
        window.__fake.on.change_size = (a, f) => {
          f.state.sizes.window = Math.round(Math.max(0.6, Math.min(2.0, f.state.sizes.window + 0.1 * a[1])) * 10) / 10;
          return f.state.sizes.window;
        };
      });
      for (const key of ['size-window:+', 'size-window:-']) {
        if (await disabled(page, key)) continue;
        await page.$eval(nav(page, key), (el) => el.scrollIntoView({block: 'center'}));
        const box = () => page.$eval(nav(page, key), (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; });
        const before = await box();
        const centre = [(before[0] + before[2]) / 2, (before[1] + before[3]) / 2];
        await page.mouse.click(centre[0], centre[1]);
        await settle(page);
        await page.evaluate(() => window.nim.refresh());
        await settle(page);
        const after = await box();
        check(after[0] <= centre[0] && centre[0] <= after[2] && after[1] <= centre[1] && centre[1] <= after[3],
          key + ' stays under the pointer at ' + size + ': ' + before.map(Math.round) + ' -> ' + after.map(Math.round));
        equal(await focused(page), key, 'focus stays on ' + key);
      }
      clean(page);
      await page.closeAll();
    }
  }
});

test('pictures of every window from the recorded documents', async () => {
  const dir = process.env.NIM_SCREENSHOT_DIR || path.join(UI, '..');
  fs.mkdirSync(dir, {recursive: true});
  const shot = async (page, name) => { await settle(page); await page.screenshot({path: path.join(dir, 'pages_' + name + '.png')}); };
  let page = await open('index.html', fixture('first_run'));
  await shot(page, 'first_run');
  await page.closeAll();
  page = await open('index.html', fixture('models_downloading'));
  await shot(page, 'home');
  await go(page, 'gear');
  await shot(page, 'settings');
  await go(page, 'row:thispc');
  await shot(page, 'this_pc');
  await go(page, 'back', 'row:ptt', 'ptt:grid');
  await shot(page, 'push_to_talk');
  await page.closeAll();
  for (const [mode, width] of [['keyboard', 367], ['controller', 688]]) {
    page = await open('panel.html', fixture('streaming_to_deck'), {viewport: {width: width, height: 1080}});
    await page.evaluate((m) => nim.panelOpened(m), mode);
    await shot(page, 'panel_' + mode);
    await page.closeAll();
  }
  // the privacy screen and what it opens, the last setup step, a failed update check, at 100 and 200 %
  for (const size of [1, 2]) {
    const pct = '_' + size * 100;
    const first = fixture('first_run');
    first.sizes.window = size;
    page = await open('index.html', first);
    await shot(page, 'privacy' + pct);
    await go(page, 'age:under_16');
    await page.$eval('#under-16-note', (el) => el.scrollIntoView({block: 'center'}));
    await shot(page, 'privacy_under_16' + pct);
    await go(page, 'privacy-notice');
    await shot(page, 'privacy_notice' + pct);
    await page.closeAll();
    const done = fixture('first_run');
    done.sizes.window = size;
    done.setup_step = 'panel';
    page = await open('index.html', done);
    done.setup_step = 'done';
    done.voice.on = true;
    done.model.models.forEach((m) => { m.installed = false; });
    await setState(page, done);
    await shot(page, 'setup_not_all_set' + pct);
    await page.closeAll();
    const doc = fixture('models_downloading');
    doc.sizes.window = size;
    doc.pc.update = null;
    doc.pc.update_check = 'failed';
    page = await open('index.html', doc);
    await go(page, 'gear', 'row:thispc');
    await page.$eval('#update-line', (el) => el.scrollIntoView({block: 'center'}));
    await shot(page, 'update_failed' + pct);
    await go(page, 'back', 'more:privacy', 'delete:names', 'delete:words', 'delete-go');
    await page.$eval('#delete-question', (el) => el.scrollIntoView({block: 'center'}));
    await shot(page, 'delete_first_question' + pct);
    await go(page, 'delete-yes');
    await shot(page, 'delete_second_question' + pct);
    await page.closeAll();
    const off = fixture('models_downloading');
    off.sizes.window = size;
    off.voice.on = false;
    off.model.download = null;
    page = await open('index.html', off);
    await go(page, 'gear', 'more:report');
    await shot(page, 'report_missing' + pct);
    await page.closeAll();
  }
  page = await open('toast.html', null, {viewport: {width: 540, height: 129}});
  await page.evaluate(() => nim.showToast('Nimbrel', 'Graphics card pack ready. Speech now runs on your graphics card.'));
  await shot(page, 'popup');
  await page.closeAll();
  page = await open('pair.html', null, {ask: fixture('pairing_hold.pair_state'), viewport: {width: 440, height: 470}});
  await page.waitForSelector('#pair-code');
  await shot(page, 'ask');
  await page.closeAll();
});

// ---------------------------------------------------------------------------------------

(async () => {
  browser = await puppeteer.launch({executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--allow-file-access-from-files', '--font-render-hinting=none']});
  let passed = 0, failed = 0;
  for (const t of tests) {
    if (FILTER && !t.name.includes(FILTER)) continue;
    const start = Date.now();
    try {
      await t.fn();
      passed++;
      console.log('ok   ' + t.name + ' (' + (Date.now() - start) + ' ms)');
    } catch (e) {
      failed++;
      console.log('FAIL ' + t.name + '\n     ' + String(e && e.stack || e).split('\n').slice(0, 4).join('\n     '));
    }
  }
  await browser.close();
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(2);
});
