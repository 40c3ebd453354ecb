'use strict';
// The page's listeners: clicks, double-clicks, pointer, resize, the menu,
// the drag gate, file drops and the walk hand-off.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modelPage, settle, fakeBridge } = require('./lib/pet_page.js');

const plain = (value) => JSON.parse(JSON.stringify(value));
const PATH = [{ urn: 'urn:a', column: 'c' }, { urn: 'urn:b', column: null }];

// A model page with every listener bound, inside the host when `bridge` is given.
function boundPage(options = {}) {
  const page = modelPage(options);
  page.run('bindInteractions')(page.app);
  return page;
}

// The first click lands on `target`, the rest on `second` (the same unless given).
function doubleClick(page, target, init = {}, second = target) {
  for (const type of ['mousedown', 'mouseup']) page.mouse(target, type, init);
  page.mouse(target, 'click', { ...init, detail: 1 });
  for (const type of ['mousedown', 'mouseup']) page.mouse(second, type, init);
  page.mouse(second, 'click', { ...init, detail: 2 });
  page.mouse(second, 'dblclick', { ...init, detail: 2 });
}

test('a click on the dog pets it and toggles the bubble', () => {
  const page = boundPage();
  const { app } = page;
  page.clock = 500;
  app.apply({ title: 'hi' });
  app.target = 99;
  page.mouse(page.$('dog'), 'click', { detail: 1 });
  assert.deepEqual([app.petUntil, app.target, page.$('bubble').className], [2300, null, '']);
  page.mouse(page.$('dog'), 'click', { detail: 1 });
  assert.equal(page.$('bubble').className, 'shown');
  // A lone click with the menu open still pets, and closes the menu.
  page.mouse(page.document, 'contextmenu');
  page.clock = 1000;
  page.mouse(page.$('dog'), 'click', { detail: 1 });
  assert.deepEqual([app.petUntil, page.$('bubble').className, page.$('menu').className], [2800, '', '']);
});

test('the room above the dog on its canvas is no click target: no petting, walk, toy or drag there', async () => {
  // The canvas at 100 on the page, 144 tall at a page zoom of 1.5: the sprite's square from 124 down.
  for (const [clientY, onDog] of [[100, false], [123.9, false], [124, true], [315, true]]) {
    const bridge = fakeBridge();
    const page = boundPage({ bridge });
    const { app } = page;
    const dog = page.$('dog');
    const zoom = 1.5;
    dog.getBoundingClientRect = () => ({ left: 0, top: 100, right: 128 * zoom, bottom: 100 + dog.height * zoom, width: 128 * zoom, height: dog.height * zoom });
    app.apply({ state: 'patrolling', title: 't', path: PATH });
    page.clock = 1000;
    doubleClick(page, dog, { clientX: 50, clientY });
    await settle();
    page.mouse(dog, 'mousedown', { button: 0, clientX: 50, clientY });
    page.clock = 2000;
    page.mouse(page.$('bubble'), 'mousemove', { clientX: 90, clientY: clientY + 40 });
    const ops = bridge.calls.map(([op, name]) => name || op).filter((op) => op !== 'onFileDrop');
    const want = onDog ? ['set_walk_overlay', 'morvo://walk', 'beginWindowDrag'] : [];
    assert.deepEqual([app.petUntil > 0, ops, app.ballX], [onDog, want, null], `at ${clientY}`);
  }
});

test('a double-click with the menu open: begun on an entry over the dog it only sends; on the dog it pets, toggles and walks', async () => {
  const cases = [
    // first click on, host commands, then petUntil, bubble and hideAt afterwards
    ['a menu entry over the dog', (page) => page.$('menu').querySelector('[data-cmd="mute"]'), ['send_command'], 0, 'shown', 9000],
    // Each click pets and toggles: hidden by the first, shown afresh by the second.
    ['the dog', (page) => page.$('dog'), ['set_walk_overlay'], 1900, 'shown', 9100],
  ];
  for (const [what, first, invokedFirst, petUntil, bubble, hideAt] of cases) {
    const bridge = fakeBridge();
    const page = boundPage({ bridge });
    const invoked = () => bridge.calls.filter(([op]) => op === 'invoke').map(([, cmd]) => cmd);
    page.app.apply({ title: 't', entity: 'urn:e', path: PATH });
    page.mouse(page.document, 'contextmenu');
    page.clock = 100;
    doubleClick(page, first(page), {}, page.$('dog'));
    await settle();
    assert.deepEqual(invoked(), invokedFirst, what);
    assert.deepEqual([page.$('menu').className, page.app.petUntil, page.$('bubble').className, page.app.hideAt],
      ['', petUntil, bubble, hideAt], what);
    // The guard lasts one double-click: with the menu closed the next one pets and walks.
    page.clock = 5000;
    doubleClick(page, page.$('dog'));
    await settle();
    assert.deepEqual([page.app.petUntil, page.$('bubble').className], [6800, bubble], `${what}: both clicks pet`);
    assert.deepEqual(invoked().slice(invokedFirst.length), ['set_walk_overlay'], what);
  }
});

test('a double-click on the dog walks only a path of two hops or more', async () => {
  for (const [path, walks] of [[undefined, false], ['x', false], [PATH.slice(0, 1), false], [PATH, true]]) {
    const bridge = fakeBridge();
    const page = boundPage({ bridge });
    page.app.apply({ state: 'barking', title: 't', path });
    doubleClick(page, page.$('dog'));
    await settle();
    const calls = bridge.calls.filter(([op]) => op !== 'onFileDrop');
    assert.equal(calls.length > 0, walks, JSON.stringify(path));
    assert.equal(page.app.ballX, null, 'the floor listener ignored it');
  }
});

test('the walk emits the event current when the host replies', async () => {
  let reply;
  const bridge = fakeBridge({ invoke: () => new Promise((resolve) => { reply = resolve; }) });
  const page = boundPage({ bridge });
  page.app.apply({ state: 'barking', title: 'first', path: PATH });
  page.app.walk();
  const later = { state: 'sick', title: 'later' };
  page.app.apply(later);
  await settle();
  assert.deepEqual(plain(bridge.calls.slice(1)), [['invoke', 'set_walk_overlay', { visible: true }]]);
  reply(null);
  await settle();
  assert.deepEqual(bridge.calls[2], ['emit', 'morvo://walk', later]);
});

test('a failed overlay call emits nothing and says nothing', async () => {
  for (const replies of [{ invoke: () => Promise.reject(new Error('x')) }, { invoke: () => { throw new Error('y'); } },
    { emit: () => Promise.reject(new Error('z')) }]) {
    const bridge = fakeBridge(replies);
    const page = boundPage({ bridge });
    page.app.apply({ title: 't', path: PATH });
    page.app.walk();
    await settle();
    assert.equal(bridge.calls.filter(([op]) => op === 'emit').length, replies.emit ? 1 : 0);
    assert.deepEqual(page.logs, []);
  }
});

test('a double-click on the floor throws the toy at the pointer, unless it began by closing the menu', () => {
  const page = boundPage();
  const { app } = page;
  const floor = page.$('floor');
  app.x = 0;
  floor.getBoundingClientRect = () => ({ left: 40, top: 0, right: 340, bottom: 128, width: 300, height: 128 });
  page.mouse(page.document, 'contextmenu');
  doubleClick(page, floor, { clientX: 290 });
  assert.equal(page.$('menu').className, '');
  assert.equal(app.ballX, null);
  doubleClick(page, floor, { clientX: 290 });
  assert.equal(app.ballX, 250);
  // A double-click on an entry: its first click sends and closes the menu,
  // so the second click and the double-click land on the floor beneath.
  page.mouse(page.document, 'contextmenu');
  page.mouse(page.$('menu').querySelector('[data-cmd="mute"]'), 'click', { detail: 1, clientX: 60 });
  page.mouse(floor, 'click', { detail: 2, clientX: 60 });
  page.mouse(floor, 'dblclick', { detail: 2, clientX: 60 });
  assert.equal(app.ballX, 250, 'a double-click on a menu entry throws nothing');
  app.apply({ state: 'sniffing' });
  doubleClick(page, floor, { clientX: 290 });
  assert.equal(app.ballX, null, 'only while patrolling');
});

test('the pointer is kept in floor coordinates until it leaves the page', () => {
  const page = boundPage();
  page.$('floor').getBoundingClientRect = () => ({ left: 12 });
  page.mouse(page.$('bubble'), 'mousemove', { clientX: 100 });
  assert.equal(page.app.pointer, 88);
  // Where WebKitGTK fires it; it does not bubble, so the document never hears it.
  page.document.documentElement.dispatchEvent(new page.window.MouseEvent('mouseleave'));
  assert.equal(page.app.pointer, null);
});

test('a resize re-reads the span and only ever lowers x', () => {
  const page = boundPage();
  const { app } = page;
  app.x = 150;
  page.width = 228;
  page.window.dispatchEvent(new page.window.Event('resize'));
  assert.deepEqual([app.span, app.x], [100, 100]);
  page.width = 400;
  page.window.dispatchEvent(new page.window.Event('resize'));
  assert.deepEqual([app.span, app.x], [272, 100]);
});

test('the menu opens on any context menu, sends its entry, and closes on a click outside', () => {
  const page = boundPage();
  const { app } = page;
  const menu = page.$('menu');
  const info = () => page.logs.filter(([level]) => level === 'info').map(([, , line]) => line);
  const menuEvent = page.mouse(page.$('dog'), 'contextmenu', { button: 2 });
  assert.equal(menuEvent.defaultPrevented, true);
  assert.equal(menu.className, 'shown');
  assert.equal(app.petUntil, 0, 'a right-click does not pet');
  page.mouse(menu.querySelector('.head'), 'click', { detail: 1 });
  assert.equal(menu.className, 'shown');
  app.apply({ entity: 'urn:li:x' });
  page.mouse(menu.querySelector('[data-cmd="approve"] b'), 'click', { detail: 1 });
  assert.equal(menu.className, '');
  const cases = [[{ entity: '' }, 'mute', null], [{ entity: 0 }, 'scan_now', null], [{ entity: 'urn:y' }, 'open_rududuz', 'urn:y']];
  for (const [event, cmd] of cases) {
    app.apply(event);
    page.mouse(page.document, 'contextmenu');
    page.mouse(menu.querySelector(`[data-cmd="${cmd}"]`), 'click', { detail: 1 });
  }
  assert.deepEqual(info(), [
    '{"cmd":"approve","args":{"entity":"urn:li:x"}}',
    '{"cmd":"mute","args":{"entity":null}}',
    '{"cmd":"scan_now","args":{"entity":null}}',
    '{"cmd":"open_rududuz","args":{"entity":"urn:y"}}',
  ]);
  page.mouse(page.document, 'contextmenu');
  page.mouse(page.$('floor'), 'click', { detail: 1 });
  assert.equal(menu.className, '');
  assert.equal(info().length, 4);
});

test('the drag gate: held 120 ms and moved 10 px from the press, primary button, host only', async () => {
  const cases = [
    // [time, dx, dy] moves after a press at (50, 50) at time 1000; index of the move that drags, or -1
    [[[1100, 15, 0], [1119, 15, 0]], -1],
    [[[1100, 15, 0], [1120, 15, 0]], 1],
    [[[1500, 9, 0], [1500, 6, 8]], 1],
    [[[1500, 7, 7], [1501, -8, -6]], 1],
  ];
  for (const [moves, drags] of cases) {
    const bridge = fakeBridge();
    const page = boundPage({ bridge });
    page.clock = 1000;
    page.mouse(page.$('dog'), 'mousedown', { button: 0, clientX: 50, clientY: 50 });
    let dragged = -1;
    moves.forEach(([time, dx, dy], i) => {
      page.clock = time;
      page.mouse(page.$('bubble'), 'mousemove', { clientX: 50 + dx, clientY: 50 + dy });
      if (dragged < 0 && bridge.calls.some(([op]) => op === 'beginWindowDrag')) dragged = i;
    });
    assert.equal(dragged, drags, JSON.stringify(moves));
    // Once begun, the gate is gone: further moves start nothing more.
    page.mouse(page.$('bubble'), 'mousemove', { clientX: 200, clientY: 200 });
    assert.ok(bridge.calls.filter(([op]) => op === 'beginWindowDrag').length <= 1);
  }
  const refused = [
    ['dog', { button: 2 }, true],
    ['dog', { button: 1 }, true],
    ['floor', { button: 0 }, true],
    ['dog', { button: 0 }, false],
  ];
  for (const [id, init, withBridge] of refused) {
    const bridge = fakeBridge();
    const page = boundPage({ bridge });
    if (!withBridge) delete page.window.hostBridge;
    page.clock = 0;
    page.mouse(page.$(id), 'mousedown', { ...init, clientX: 0, clientY: 0 });
    page.clock = 1000;
    page.mouse(page.$('bubble'), 'mousemove', { clientX: 50, clientY: 50 });
    assert.equal(bridge.calls.filter(([op]) => op === 'beginWindowDrag').length, 0, `${id} ${JSON.stringify(init)}`);
  }
  // A release disarms; a refused drag is swallowed.
  const bridge = fakeBridge({ beginWindowDrag: () => Promise.reject(new Error('no')) });
  const page = boundPage({ bridge });
  page.clock = 0;
  page.mouse(page.$('dog'), 'mousedown', { button: 0, clientX: 0, clientY: 0 });
  page.mouse(page.$('dog'), 'mouseup', { button: 0 });
  page.clock = 1000;
  page.mouse(page.$('bubble'), 'mousemove', { clientX: 50, clientY: 50 });
  assert.equal(bridge.calls.filter(([op]) => op === 'beginWindowDrag').length, 0);
  page.mouse(page.$('dog'), 'mousedown', { button: 0, clientX: 0, clientY: 0 });
  page.clock = 2000;
  page.mouse(page.$('bubble'), 'mousemove', { clientX: 50, clientY: 50 });
  await settle();
  assert.equal(bridge.calls.filter(([op]) => op === 'beginWindowDrag').length, 1);
  assert.deepEqual(page.logs, []);
});

test('a file drop sends the first path; other reports are ignored', () => {
  const bridge = fakeBridge();
  const page = boundPage({ bridge });
  const report = (payload) => bridge.dropHandler({ payload });
  report({ type: 'enter', paths: ['/a'] });
  report({ type: 'drop', paths: [] });
  report({ type: 'drop', paths: 'C:\\x' });
  report({ type: 'drop' });
  bridge.dropHandler({});
  report({ type: 'drop', paths: ['C:\\Users\\me\\one.csv', '/two', '/three'] });
  const sent = bridge.calls.filter(([op]) => op === 'invoke');
  assert.deepEqual(plain(sent), [['invoke', 'send_command', { line: '{"cmd":"drop","args":{"path":"C:\\\\Users\\\\me\\\\one.csv"}}' }]]);
});

test('file drops: none without the host; a registration that throws is logged and the page goes on', () => {
  const plainPage = boundPage();
  assert.deepEqual(plainPage.logs, []);
  const error = new Error('no drops here');
  const bridge = fakeBridge({ onFileDrop: () => { throw error; } });
  const page = boundPage({ bridge });
  assert.deepEqual(page.logs, [['warn', 'morvo: drag and drop unavailable', error]]);
  page.mouse(page.document, 'contextmenu');
  assert.equal(page.$('menu').className, 'shown');
});
