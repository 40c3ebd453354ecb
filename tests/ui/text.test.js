'use strict';
// The text bound that both pages put every value of an event through before
// they lay it out or draw it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { UI } = require('./lib/sprites_load');

const global = vm.createContext({});
vm.runInContext(fs.readFileSync(path.join(UI, 'text.js'), 'utf8'), global, { filename: 'text.js' });
const { MorvoText } = global;

test('the script defines only MorvoText: its bound, head and lowerHead, frozen', () => {
  assert.deepEqual(Object.getOwnPropertyNames(global), ['MorvoText']);
  assert.deepEqual(Object.keys(MorvoText).sort(), ['MAX', 'head', 'lowerHead']);
  assert.ok(Object.isFrozen(MorvoText));
  assert.ok(MorvoText.MAX >= 2400, `${MorvoText.MAX} is well above the 240 cells the bubble shows`);
});

test('head keeps every text that fits and cuts the rest whatever its shape, never inside a surrogate pair', () => {
  const max = MorvoText.MAX;
  const x = (n) => 'x'.repeat(n);
  const dog = '\u{1F436}';
  const mark = '\u0301';
  const hebrew = '\u05e9\u05dc\u05d5\u05dd ';
  // [case, value, its head]
  const cases = [
    ['empty', '', ''],
    ['fits exactly', x(max), x(max)],
    ['one unit over', x(max) + 'y', x(max)],
    ['a pair across the bound', x(max - 1) + dog + 'z', x(max - 1)],
    ['a pair ending at the bound', x(max - 2) + dog + 'z', x(max - 2) + dog],
    ['a lone low surrogate at the bound is a unit like any', x(max - 1) + '\udc36z', x(max - 1) + '\udc36'],
    ['a 1 MiB word', 'w'.repeat(1 << 20), 'w'.repeat(max)],
    ['1 MiB of words', 'ab '.repeat(1 << 18), 'ab '.repeat(1 << 18).slice(0, max)],
    ['a million combining marks on one letter', 'e' + mark.repeat(1e6), 'e' + mark.repeat(max - 1)],
    ['1 MiB of emoji', dog.repeat(1 << 19), dog.repeat(max / 2)],
    ['right-to-left words', hebrew.repeat(1 << 17), hebrew.repeat(1 << 17).slice(0, max)],
  ];
  for (const [name, value, head] of cases) {
    const got = MorvoText.head(value);
    assert.equal(got.length, head.length, name);
    assert.ok(got === head, name);
  }
  assert.equal(MorvoText.head('abcdef', 3), 'abc', 'a bound of its own');
});
