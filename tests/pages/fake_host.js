// A stand-in for the app's page interface, put into each page before its scripts run. It
// answers `state` (and `pair_state`) with a recorded document, records every call, and lets a
// test give any method an answer, a handler or a refusal.
// Runs in the page: `install(state, ask)` is called with the documents.
function install(state, ask) {
  const fake = {
    state: state,
    ask: ask === undefined ? null : ask,
    calls: [],
    answers: {},   // method -> plain answer
    on: {},        // method -> function(args, fake) giving the answer
    refuse: {}     // method -> true: the call fails, as a page interface error does
  };
  const defaults = {
    state: () => fake.state,
    pair_state: () => fake.ask,
    mics: () => ['Headset Microphone (USB)', 'Webcam Microphone'],
    remember_channels: () => [{key: 'say', label: 'Say', on: true}, {key: 'party', label: 'Party', on: true},
      {key: 'guild', label: 'Guild', on: true}, {key: 'trade', label: 'Trade', on: false}],
    emote_words: () => ({on: true, categories: [{key: 'greetings', label: 'Greetings',
      words: [{word: 'hello', emote: '/hello', on: true}, {word: 'bye', emote: '/bye', on: false}]}]}),
    privacy: () => ({needs_screen: false, first_run: false, read: true, age: '16_or_older', chat_log: true}),
    legal: (args) => (args[0] === 'list' ? {success: true, licence_version: '3', licence_date: '2026-01-10', has_licence: true,
      parts: ['Inter'], has_notices: true} : {success: true, title: 'Licence', chunks: ['One.', 'Two.']}),
    message_names: () => null,
    mappings: () => [],
    vocab: () => ({items: [], total: 0}),
    counts: () => ({lists: {}, totals: {}, recent: []}),
    recent: () => [],
    change_size: () => 1.0,
    remove_model: () => ({ok: true, error: null}),
    set_pad_combo: () => ({ok: true}),
    clear_combo: () => ({ok: true}),
    capture_save: () => ({ok: true}),
    set_panel_hold: () => ({ok: true}),
    arm_report: () => ({ok: true}),
    report_answer: () => ({success: true, id: 'r1'}),
    delete_my_data: () => ({ok: true, deleted: []})
  };
  const call = (method, ...args) => {
    method = String(method);
    fake.calls.push({method: method, args: JSON.parse(JSON.stringify(args))});
    if (fake.refuse[method]) return Promise.reject(new Error(method + ' failed'));
    try {
      let answer;
      if (fake.on[method]) answer = fake.on[method](args, fake);
      else if (method in fake.answers) answer = fake.answers[method];
      else if (defaults[method]) answer = defaults[method](args, fake);
      else answer = true;
      return Promise.resolve(answer === undefined ? null : JSON.parse(JSON.stringify(answer)));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const api = new Proxy({}, {get: (_, name) => (typeof name === 'string' && name !== 'then' ? (...args) => call(name, ...args) : undefined)});
  Object.defineProperty(window, 'nimHost', {value: Object.freeze({call, api}), writable: false, configurable: false});
  Object.defineProperty(window, '__fake', {value: fake, writable: false, configurable: false});
}
module.exports = {install};
