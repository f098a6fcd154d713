// The pages' own words. Kept apart from app.js so that wording changes touch one file.
// Texts that arrive from the app (status lines, names, errors) are not here: they are shown as
// they come.
'use strict';

var TEXTS = {
  app: 'Nimbrel',
  starting: 'Starting\u2026',
  callFailed: 'That didn\u2019t work. Try again in a moment.',
  notAnswering: 'Nimbrel isn\u2019t answering right now.',
  back: 'Back',
  settings: 'Settings',
  next: 'Next',
  save: 'Save',
  cancel: 'Cancel',
  change: 'Change\u2026',
  clear: 'Clear',
  on: 'On',
  off: 'Off',
  loading: 'Loading\u2026',
  nothing: 'Nothing here yet.',
  help: 'How to set it up',
  restart: 'Restart',
  update: 'Update',
  mb: ' MB',

  home: {
    hold: function (key) { return 'Hold ' + key + ' in WoW and speak your chat line.'; },
    noPtt: 'Choose push-to-talk to start talking.',
    noModel: 'No speech model is downloaded yet. Download one in \u2699 \u2192 This PC.',
    streaming: 'Speak on your Steam Deck: Nimbrel types for it here.',
    problems: 'Problems',
    updateReady: 'An update is ready.',
    updateDownloading: function (v, pct) { return 'Downloading version ' + v + '\u2026 ' + pct + '%'; },
    unsupported: 'This version is no longer supported. Please update Nimbrel.',
    recording: function (s) { return 'Listening\u2026 ' + s + ' s left'; },
    panel: 'Open the side panel',
    quit: 'Quit Nimbrel'
  },

  rows: { thispc: 'This PC', deck: 'Steam Deck', ptt: 'Push-to-talk' },
  more: {
    names: 'Names in messages',
    mappings: 'Mappings',
    vocab: 'Vocabulary',
    privacy: 'Privacy',
    licences: 'Licences',
    report: 'Report a problem',
    about: 'About',
    size: 'Text size'
  },

  setup: {
    stepOf: function (n, all) { return 'Step ' + n + ' of ' + all; },
    privacy: {
      needAge: 'Choose your age to go on.'
    },
    where: {
      title: 'Where do you play WoW?',
      text: 'Nimbrel can type on this PC, or for your Steam Deck when you stream the game to it.',
      pc: 'On this PC',
      deck: 'On my Steam Deck, streamed from this PC',
      both: 'Both'
    },
    models: {
      title: 'Speech models',
      text: 'Fast comes with every setup. Tick more if you want better results.',
      suited: 'Suits this PC',
      required: 'Always included',
      pack: 'Graphics card pack',
      packText: function (card) { return 'Lets ' + card + ' run the speech model much faster.'; },
      checking: 'Checking this PC\u2026',
      download: 'Download'
    },
    ptt: {
      title: 'Push-to-talk',
      text: 'Hold it while you speak. A key, controller buttons, or both.',
      keyboard: 'Keyboard key',
      controller: 'Controller buttons',
      record: 'Record a key',
      recordButton: 'Record a button',
      recordButtonWhy: 'For a back button that your controller\u2019s software sends as a key.',
      grid: 'Tick buttons',
      needOne: 'Choose a key or buttons to go on.'
    },
    panel: {
      title: 'Side panel',
      text: 'A panel over the game to test your voice, fix words and change settings. Choose how to open it.',
      skip: 'Not now'
    },
    done: {
      title: 'All set',
      text: 'Start WoW, hold your push-to-talk and speak your chat line.',
      deck: 'Speak on your Steam Deck: Nimbrel types it in WoW for you.',
      go: 'Start using Nimbrel',
      almost: 'Almost there',
      noModel: 'No speech model is downloaded yet. Download one in \u2699 \u2192 This PC.',
      downloading: function (label, p) { return 'The ' + (label || 'speech') + ' model is downloading (' + p + '%). You can talk once it\u2019s in.'; },
      noPtt: 'Push-to-talk isn\u2019t set. Choose it in \u2699 \u2192 Push-to-talk.',
      pair: 'Voice on this PC is off and no Steam Deck is paired. Switch voice on in \u2699 \u2192 This PC, or pair your Deck.'
    }
  },

  thispc: {
    title: 'This PC',
    voice: 'Voice on this PC',
    voiceText: 'Speech to text runs here, on this PC.',
    rightsOff: 'Voice went off because WoW runs as administrator. Switch it on to be asked again.',
    rightsNeeded: 'WoW runs as administrator, so Nimbrel needs the same rights to type into it.',
    giveRights: 'Restart with administrator rights',
    models: 'Speech model',
    inUse: 'In use',
    installed: 'Downloaded',
    downloading: 'Downloading',
    queued: 'Waiting',
    needsGpu: 'Needs a graphics card',
    pick: 'Use',
    remove: 'Remove',
    pack: 'Graphics card pack',
    packInstalled: 'Installed',
    packComing: 'Downloading\u2026',
    of: ' of ',
    step: function (s, n) { return ' (' + s + ' of ' + n + ')'; },
    mic: 'Microphone',
    micDefault: 'System default',
    rescan: 'Look again',
    speed: 'Talk speed',
    speedText: 'How long a recording may run before it stops by itself.',
    speeds: { auto: 'Learn it', fast: 'Fast', normal: 'Normal', slow: 'Slow' },
    speedAuto: function (s) { return 'Learned so far: ' + s + ' s'; },
    preroll: 'Pre-roll',
    prerollText: 'Keeps the microphone open in WoW so the first word isn\u2019t cut off.',
    remember: 'Remember the channel',
    rememberText: 'Keeps talking in the last channel you named for a while.',
    minutes: function (m) { return m === 0 ? 'Off' : m + ' min'; },
    channels: 'Channels to remember',
    emotes: 'Emote words',
    emotesText: 'A ticked word said alone sends its emote.',
    brackets: 'Item links',
    bracketsText: 'Write spoken item names in [brackets].',
    brackets3: { auto: 'Auto', on: 'Always', off: 'Never' },
    fix: 'Word fixes',
    fixText: 'How eagerly Nimbrel fixes WoW words it thinks it misheard.',
    fixes: { careful: 'Careful', balanced: 'Balanced', eager: 'Eager', bold: 'Bold' },
    test: 'Test your voice',
    testText: 'Press Test, then hold push-to-talk and speak. Nothing is sent.',
    testGo: 'Test',
    testArmed: function (s) { return 'Hold push-to-talk now\u2026 ' + s + ' s'; },
    testRecording: 'Listening\u2026',
    testWorking: 'Writing it down\u2026',
    testHeard: 'Heard: ',
    testResult: 'Written: ',
    windows: 'Start with Windows',
    tray: 'Start in the tray',
    chatLog: 'WoW\u2019s chat log',
    chooseLog: 'Choose the file\u2026',
    autoLog: 'Find it by itself',
    updates: 'Updates',
    updateReady: function (v) { return 'Version ' + v + ' is ready.'; },
    updateShare: function (v, p) { return 'Downloading version ' + v + '\u2026 ' + p + '%'; },
    updateCheck: {
      up_to_date: 'Nimbrel is up to date.',
      newer: 'A newer version is out. Nimbrel fetches it by itself.',
      failed: 'The last update check didn\u2019t get through. Nimbrel tries again later.',
      '': 'Nimbrel hasn\u2019t checked for updates yet.'
    }
  },

  deck: {
    title: 'Steam Deck',
    link: 'Steam Deck link',
    linkText: 'Lets a paired Steam Deck type into WoW on this PC.',
    linkFailed: 'The link couldn\u2019t start. Another program may use its ports.',
    paired: 'Paired',
    notPaired: 'Not paired. Open Nimbrel on your Steam Deck and choose Pair.',
    connected: 'Connected',
    notConnected: 'Not connected',
    version: 'Version',
    address: 'Steam Deck address',
    addressHint: 'Only needed when the Deck can\u2019t find this PC by itself: type the Deck\u2019s address and this PC makes itself known to it.',
    unpair: 'Unpair'
  },

  ptt: {
    title: 'Push-to-talk',
    panelTitle: 'Side panel button',
    keyboard: 'Keyboard',
    controller: 'Controller',
    notSet: 'Not set',
    recordKey: 'Record a key',
    recordButton: 'Record a button',
    grid: 'Tick buttons',
    hold: 'Hold to open',
    holdText: 'Opens after half a second, so a quick press still reaches WoW.',
    listening: 'Press and let go\u2026',
    listeningPad: 'Press the buttons together, then let go\u2026',
    got: 'Recorded: ',
    nothing: 'Nothing came through. Try again.',
    gridTitle: 'Tick the buttons to hold together',
    keysTitle: 'Keys the controller\u2019s software sends'
  },

  pad: [
    [1, 'D-pad up'], [2, 'D-pad down'], [4, 'D-pad left'], [8, 'D-pad right'],
    [4096, 'A'], [8192, 'B'], [16384, 'X'], [32768, 'Y'],
    [256, 'LB'], [512, 'RB'], [65536, 'LT'], [131072, 'RT'],
    [16, 'Menu'], [32, 'View'], [64, 'Left stick click'], [128, 'Right stick click'],
    [262144, 'L4'], [524288, 'R4'], [1048576, 'L5'], [2097152, 'R5']
  ],
  padKeys: [[16777216, 'F13'], [33554432, 'F14'], [67108864, 'F15'], [134217728, 'F16']],

  names: {
    title: 'Names in messages',
    text: 'Writes the names of players you know the way WoW spells them.',
    on: 'Names in messages',
    firstOnly: 'First names only',
    firstOnlyText: 'Writes only the first name of a long name.',
    players: 'Players',
    first: 'First name',
    risky: 'Also an everyday word',
    own: 'Your character',
    guild: 'Guild',
    noLog: 'Nimbrel learns names from WoW\u2019s chat log, which you haven\u2019t allowed. See Privacy.',
    noPlayers: 'No players yet. Nimbrel learns them from WoW\u2019s chat log after each play session.',
    noPlayersNoLog: 'No players: Nimbrel learns them from WoW\u2019s chat log, which you haven\u2019t allowed.',
    off: 'Switch voice on this PC on to see the names.'
  },

  lists: {
    mappingsTitle: 'Mappings',
    vocabTitle: 'Vocabulary',
    categories: { names: 'Names', channels: 'Channels', emotes: 'Emotes', numbers: 'Numbers', commands: 'Commands' },
    which: { learned: 'Learned', unlearned: 'Unlearned', proposed: 'Proposed', pinned: 'Pinned', rejected: 'Rejected' },
    pin: 'Pin',
    reject: 'Reject',
    unflag: 'Clear',
    search: 'Search',
    listen: 'Say it',
    listening: 'Hold push-to-talk and say the word\u2026',
    more: 'Show more',
    total: function (n) { return n + (n === 1 ? ' word' : ' words'); },
    off: 'Switch voice on this PC on to see what Nimbrel learned.',
    recent: 'Recent fixes'
  },

  privacy: {
    title: 'Privacy',
    delete: 'Delete my data',
    deleteText: 'Tick what to delete from this PC. Your settings stay. Reports already sent aren\u2019t affected: the privacy notice says how to have them deleted.',
    parts: { names: 'Learned names', players: 'Players it knows', words: 'Word corrections', reports: 'Report history' },
    partHints: {
      names: 'The misheard names Nimbrel fixes, with their pins, rejects and uses.',
      players: 'Everyone seen in the chat log, how often you chatted and grouped with them, friends and your own characters.',
      words: 'Channels, emotes, numbers and commands, pinned and rejected ones too.',
      reports: 'Recent reports, reports still waiting to be sent, and the decision log.'
    },
    deleteGo: 'Delete\u2026',
    askFirst: function (parts) { return 'Delete ' + parts + ' from this PC?'; },
    yesDelete: 'Yes, delete',
    askSecond: 'This can\u2019t be undone. Delete it now?',
    deleteNow: 'Delete now',
    deleted: function (n) { return n ? 'Deleted: ' + n + '.' : 'Nothing was deleted.'; },
    deleteFailed: 'Not everything could be deleted. Try again in a moment.'
  },

  // Stand-ins for the privacy notice document, used only when it did not come from the app.
  notice: {
    title: 'Privacy',
    full_notice_link: 'Read the full privacy notice',
    read_box: 'I\u2019ve read the privacy notice',
    chat_log_label: 'Learn names from WoW\u2019s chat log (recommended)',
    chat_log_text: '',
    chat_log_settings_text: '',
    chat_log_sync_text: '',
    age_label: 'Age',
    age_under_16: 'Under 16',
    age_16_or_older: '16 or older',
    continue: 'Continue',
    licence_link: 'Read the Nimbrel licence',
    licence_confirms: '',
    under_16_note: '',
    full_title: 'Privacy notice',
    missing: 'The privacy notice couldn\u2019t be loaded. Close this page and open it again.'
  },

  licences: {
    title: 'Licences',
    licence: 'Licence',
    notices: 'Third-party notices',
    version: function (v, d) { return 'Version ' + v + (d ? ', ' + d : ''); }
  },

  report: {
    title: 'Report a problem',
    text: 'Say what went wrong. Nimbrel writes it down and keeps the report on this PC.',
    start: 'Start',
    armed: function (s) { return 'Hold push-to-talk and describe the problem\u2026 ' + s + ' s'; },
    recording: 'Listening\u2026',
    transcribing: 'Writing it down\u2026',
    review: 'Is this right?',
    yes: 'Yes, save it',
    no: 'No, say it again',
    but: 'Yes, and add more',
    includeData: 'Add the last messages and settings',
    preview: 'What goes in',
    saving: 'Saving\u2026',
    saved: function (id) { return 'Saved as report ' + id + '. Thank you.'; },
    again: 'Report another problem',
    off: 'Voice on this PC is off',
    switchOn: 'Switch it on in \u2699 \u2192 This PC to record a report.',
    starting: 'Voice on this PC is still starting. Try again in a moment.',
    expired: 'Push-to-talk wasn\u2019t held within 10 s, so nothing was recorded. Press Start, then hold push-to-talk and describe the problem.',
    openThisPc: 'Open This PC',
    openPtt: 'Open Push-to-talk'
  },

  about: {
    title: 'About',
    version: 'Version ',
    unsupported: 'This version is no longer supported.'
  },

  sizes: { smaller: 'Smaller', bigger: 'Bigger', window: 'This window', panel: 'Side panel (keyboard)', panelpad: 'Side panel (controller)' },

  panel: {
    tabs: { talk: 'Talk', fixes: 'Fixes', settings: 'Settings' },
    close: 'Close',
    hintsKeyboard: 'Arrows move \u00b7 Enter selects \u00b7 Esc goes back',
    hintsController: 'A select \u00b7 B back \u00b7 LB / RB change tabs',
    recent: 'Recent fixes',
    noRecent: 'No fixes yet.',
    openMain: 'Open the main window'
  },

  ask: {
    pair: {
      title: 'Allow this Steam Deck?',
      text: 'Check that your Steam Deck shows the same code.',
      allow: 'Allow',
      decline: 'Decline'
    },
    rights: {
      title: 'WoW runs as administrator',
      text: 'Nimbrel needs the same rights to type into WoW. Restart Nimbrel with them?',
      allow: 'Restart',
      decline: 'Not now'
    },
    holdAllow: 'Hold Enter or A',
    holdDecline: 'Hold Esc or B',
    left: function (s) { return s + ' s left'; }
  },

  manuals: {
    'Battle.net in Steam': 'Battle.net in Steam',
    'Steam Input long press': 'Steam Input long press',
    'Xbox Accessories': 'Xbox Accessories',
    'Armoury Crate': 'Armoury Crate',
    'Legion Space': 'Legion Space',
    'MSI Center M': 'MSI Center M',
    '8BitDo Ultimate Software': '8BitDo Ultimate Software'
  }
};

// The app's mark, drawn in the pages (the pages' own constant, never text from outside).
var LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" width="32" height="32">' +
  '<circle cx="16" cy="16" r="15" fill="#3d5afe"/>' +
  '<path d="M9 23V9h3l8 9.5V9h3v14h-3l-8-9.5V23z" fill="#ffffff"/></svg>';

// What each outside help page explains, by the name the app opens it under.
var MANUAL = {
  'Battle.net in Steam': 'Add Battle.net to Steam, so that Steam Input works in WoW.',
  'Steam Input long press': 'Give a button a long-press action in Steam Input.',
  'Xbox Accessories': 'Map the buttons of an Xbox controller.',
  'Armoury Crate': 'Remap the ROG Ally\u2019s buttons and make a game profile.',
  'Legion Space': 'Set up the Legion Go\u2019s buttons.',
  'MSI Center M': 'Set up the MSI Claw\u2019s buttons.',
  '8BitDo Ultimate Software': 'Map the back buttons of an 8BitDo controller.'
};
