'use strict';
// The command lines, the host event channel, the fixture replay and the page
// start, in jsdom with a fake host bridge where the host is meant.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, modelPage, settle, fakeBridge } = require('./lib/pet_page.js');

const bubbleText = (page) => page.document.querySelector('#bubble .text').textContent;

test('command lines are compact JSON, cmd then args, never a line break', () => {
  const page = modelPage();
  const sendCommand = page.run('sendCommand');
  const cases = [
    [['scan_now', { entity: null }], '{"cmd":"scan_now","args":{"entity":null}}'],
    [['drop', { path: 'C:\\Users\\Ann Lee\\a.csv' }], '{"cmd":"drop","args":{"path":"C:\\\\Users\\\\Ann Lee\\\\a.csv"}}'],
    [['drop', { path: 'a\nb\r\t"\u0001\u2028\ud800' }], '{"cmd":"drop","args":{"path":"a\\nb\\r\\t\\"\\u0001\u2028\\ud800"}}'],
    [['mute'], '{"cmd":"mute","args":{}}'],
    [['open_rududuz', { entity: 'urn:x', extra: 1 }], '{"cmd":"open_rududuz","args":{"entity":"urn:x","extra":1}}'],
  ];
  for (const [args, line] of cases) {
    page.logs.length = 0;
    sendCommand(...args);
    assert.deepEqual(page.logs, [['info', 'morvo: no producer attached, dropped', line]]);
    assert.ok(!/[\n\r]/.test(line));
  }
  assert.equal(cases[0][1].length, 41);
});

test('inside the host a command is one send_command call, its failure swallowed', async () => {
  for (const invoke of [() => Promise.resolve(null), () => Promise.reject(new Error('no')), () => { throw new Error('sync'); }]) {
    const bridge = fakeBridge({ invoke });
    const page = modelPage({ bridge });
    page.run('sendCommand')('approve', { entity: 'urn:a' });
    await settle();
    assert.deepEqual(JSON.parse(JSON.stringify(bridge.calls)), [['invoke', 'send_command', { line: '{"cmd":"approve","args":{"entity":"urn:a"}}' }]]);
    assert.deepEqual(page.logs, []);
  }
});

test('the host is looked for at each use, not once', () => {
  const page = modelPage();
  const bridge = fakeBridge();
  page.window.hostBridge = bridge;
  page.run('sendCommand')('mute', { entity: null });
  assert.equal(bridge.calls.length, 1);
  delete page.window.hostBridge;
  page.run('sendCommand')('mute', { entity: null });
  assert.equal(page.logs.length, 1);
});

test('inside the host, connect resolves once the subscription is registered', async () => {
  let register;
  const bridge = fakeBridge({
    listen: (event, handler) => {
      bridge.listeners[event] = handler;
      return new Promise((resolve) => { register = resolve; });
    },
  });
  const page = modelPage({ bridge });
  const seen = [];
  let resolved = false;
  page.run('connect')((event) => seen.push(event)).then(() => { resolved = true; });
  await settle();
  assert.deepEqual(bridge.calls, [['listen', 'morvo://event']]);
  assert.equal(resolved, false);
  register(() => {});
  await settle();
  assert.equal(resolved, true);
  const handler = bridge.listeners['morvo://event'];
  handler({ event: 'morvo://event', payload: '{"state":"barking","title":"t"}', id: 1 });
  assert.deepEqual(seen.map((e) => ({ ...e })), [{ state: 'barking', title: 't' }]);
});

test('an event that cannot be parsed or applied is logged and the next one goes on', async () => {
  const bridge = fakeBridge();
  const page = loadPage({ bridge });
  await settle();
  assert.equal(page.frames.length, 1, 'the frame loop waited for the subscription');
  const send = (payload) => bridge.listeners['morvo://event']({ event: 'morvo://event', payload, id: 7 });
  send('{"state": "barking", "severity": "HIGH", "title": "stale"}');
  send('{"state": "asleep", "severity": 3, "title": "zzz"}');
  send('not json');
  const warnings = page.logs.filter(([level]) => level === 'warn');
  assert.deepEqual(warnings.map(([, text]) => text), ['morvo: unparseable event', 'morvo: unparseable event']);
  assert.equal(warnings[0][2].name, 'TypeError');
  assert.equal(warnings[1][2].name, 'SyntaxError');
  assert.equal(bubbleText(page), 'highstale');
  send('{"state": "recovered", "title": "fine"}');
  assert.equal(bubbleText(page), 'fine');
});

test('in a browser the first fixture event is applied before the first frame, then one every 4200 ms', async () => {
  const fixture = [
    '// comment',
    '   // an indented comment',
    '    ',
    '{"v": 1, "state": "barking", "title": "one"}',
    '',
    '{"v": 1, "state": "sniffing", "title": "two"}',
    '',
  ].join('\r\n');
  const page = loadPage({ files: { 'fixture.jsonl': fixture } });
  await settle();
  assert.deepEqual(page.fetched, ['sprites/morvo.txt', 'fixture.jsonl']);
  assert.equal(bubbleText(page), 'one');
  const toy = page.$('ball').getContext('2d');
  const painted = toy.calls.length;
  assert.ok(toy.rects().length > 0, 'the toy is painted at start');
  assert.equal(page.frames.length, 1);
  assert.equal(page.intervals.length, 1);
  assert.equal(page.intervals[0].ms, 4200);
  const step = page.intervals[0].fn;
  step();
  assert.equal(bubbleText(page), 'two');
  step();
  assert.equal(bubbleText(page), 'one', 'the replay loops');
  // The frame loop asks for the next frame after every tick.
  page.frame(20);
  page.frame(36);
  assert.equal(page.frames.length, 1);
  assert.equal(page.$('dog').style.transform.startsWith('translateX('), true);
  assert.equal(toy.calls.length, painted, 'and never again');
});

test('a failing fixture line keeps the replay on it', async () => {
  const fixture = '{"title": "a"}\r\n{"title": "b", "severity": 5}\r\n{"title": "c"}\r\n';
  const page = loadPage({ files: { 'fixture.jsonl': fixture } });
  await settle();
  const step = page.intervals[0].fn;
  assert.throws(step, { name: 'TypeError' });
  assert.throws(step, { name: 'TypeError' });
  assert.equal(bubbleText(page), 'a');
});

test('a fixture that fails at its start leaves no frame loop and no replay, but live listeners', async () => {
  const fixtures = ['', '// only\r\n//comments\r\n', '{"title": \r\n', '{"title": "x", "band": 1}\r\n'];
  for (const fixture of fixtures) {
    const page = loadPage({ files: { 'fixture.jsonl': fixture } });
    await settle();
    assert.equal(page.frames.length, 0, JSON.stringify(fixture));
    assert.ok(page.startFailure, 'the start failed');
    assert.equal(page.intervals.length, 0);
    page.mouse(page.document, 'contextmenu');
    page.mouse(page.document.querySelector('[data-cmd="scan_now"]'), 'click');
    assert.deepEqual(page.logs.filter(([level]) => level === 'info').pop(),
      ['info', 'morvo: no producer attached, dropped', '{"cmd":"scan_now","args":{"entity":null}}']);
  }
  const page = loadPage({ missing: ['fixture.jsonl'] });
  await settle();
  assert.deepEqual([page.frames.length, page.intervals.length], [0, 0]);
  assert.equal(page.startFailure.message, 'Failed to fetch');
});

test('a subscription that fails ends the start before the frame loop; the menu still sends', async () => {
  const bridge = fakeBridge({ listen: () => Promise.reject(new Error('refused')) });
  const page = loadPage({ bridge });
  await settle();
  assert.equal(page.frames.length, 0);
  page.mouse(page.document, 'contextmenu');
  page.mouse(page.document.querySelector('[data-cmd="mute"]'), 'click');
  assert.deepEqual(JSON.parse(JSON.stringify(bridge.calls.pop())), ['invoke', 'send_command', { line: '{"cmd":"mute","args":{"entity":null}}' }]);
  assert.equal(page.startFailure.message, 'refused');
});

test('a character file that cannot be fetched stops the start before anything', async () => {
  const page = loadPage({ missing: ['sprites/morvo.txt'] });
  await settle();
  assert.deepEqual(page.fetched, ['sprites/morvo.txt']);
  assert.equal(page.$('trust').children.length, 0, 'no model');
  page.mouse(page.document, 'contextmenu');
  assert.equal(page.$('menu').className, '', 'no listener');
  assert.equal(page.frames.length, 0);
  assert.equal(page.startFailure.name, 'TypeError');
});
