// The pages' own words. Kept apart from app.js so that wording changes touch one file.
'use strict';

var TEXTS = {
  starting: 'Starting\u2026',
  running: 'Running',
  version: 'Version ',
  steps: {
    privacy: ['Your privacy', 'Read how Nimbrel handles what you say and type, then answer two questions.'],
    where: ['Where do you play?', 'Tell Nimbrel whether you play WoW on this PC, on your Steam Deck, or on both.'],
    models: ['Speech models', 'Pick the speech models for voice on this PC. Fast is always included.'],
    ptt: ['Push-to-talk', 'Choose the key or controller buttons you hold while you speak.'],
    panel: ['Side panel', 'Choose how you open the side panel over the game.'],
    done: ['All set', 'Hold your push-to-talk in WoW and speak your chat line.']
  },
  panelModes: {
    keyboard: 'Opened with the keyboard',
    controller: 'Opened with the controller'
  },
  ask: {
    pair: ['Allow this Steam Deck?', 'Check the code on your Steam Deck. Hold Enter or A to allow, Esc or B to refuse.'],
    rights: ['WoW runs as administrator', 'Nimbrel needs the same rights to type into it. Hold Enter or A to restart Nimbrel with them, Esc or B for not now.']
  },
  secondsLeft: ' s left'
};

// The app's mark, drawn inline in the pop-ups (text, never markup from outside).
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
