'use strict';
// Runs ui/sprites.js as the classic script it is, in a fresh global of its
// own, the way a page runs it.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const UI = path.resolve(__dirname, '..', '..', '..', 'ui');
const SPRITES_JS = fs.readFileSync(path.join(UI, 'sprites.js'), 'utf8');
const CHARACTER_FILE = fs.readFileSync(path.join(UI, 'sprites', 'morvo.txt'), 'latin1');

/**
 * Returns { MorvoSprites, global, added }: the library, the global it ran in
 * (with `extra`, e.g. a fake fetch, installed first) and the names the script
 * added to that global.
 */
function loadSpriteLibrary(extra = {}) {
  const global = vm.createContext({ ...extra });
  const before = new Set(Object.getOwnPropertyNames(global));
  vm.runInContext(SPRITES_JS, global, { filename: 'sprites.js' });
  const added = Object.getOwnPropertyNames(global).filter((name) => !before.has(name));
  return { MorvoSprites: global.MorvoSprites, global, added };
}

/** A value from the script's realm as plain objects of this one, for deepStrictEqual. */
function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

module.exports = { UI, SPRITES_JS, CHARACTER_FILE, loadSpriteLibrary, plain };
