'use strict';
// The pet model: applying events, the bubble with its chip and meter, the
// mark and the click toggle.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modelPage } = require('./lib/pet_page.js');

const lit = (page) => [...page.$('trust').children].filter((i) => i.className === 'on').length;
const chip = (page) => page.$('bubble').querySelector('.chip');
const bubbleText = (page) => page.$('bubble').querySelector('.text');

test('the page holds the element tree and the model starts hidden', () => {
  const page = modelPage();
  const { app } = page;
  assert.equal(page.$('trust').children.length, 10);
  assert.equal(app.state, 'patrolling');
  assert.deepEqual({ ...app.event }, { v: 1, state: 'patrolling' });
  assert.equal(app.scale, 4);
  assert.equal(app.span, 172);
  assert.deepEqual(Object.getOwnPropertyNames(page.run('Morvo').prototype), ['constructor', 'layout', 'apply',
    'showShout', 'showBubble', 'toggleBubble', 'pet', 'petting', 'throwToy', 'dropToy', 'carryToy', 'roam',
    'watchPointer', 'tick', 'drawShadow', 'walk']);
  assert.equal(page.$('bubble').className, '');
  assert.equal(page.$('shout').className, '');
  const buttons = [...page.$('menu').querySelectorAll('button')];
  assert.deepEqual(buttons.map((b) => [b.dataset.cmd, b.textContent, b.type]), [
    ['scan_now', 'Scan now', 'button'],
    ['approve', 'Approve pending', 'button'],
    ['mute', 'Mute 1h', 'button'],
    ['open_rududuz', 'Open in RuduDuz', 'button'],
  ]);
  assert.equal(page.document.querySelector('[style]'), null);
  assert.equal(page.document.querySelector('style').getAttribute('nonce'), '__MORVO_STYLE_NONCE__');
});

test('the start position is drawn along the strip, [0, 1) when it has no room', () => {
  for (const [width, random, x] of [[300, 0.25, 43], [128, 0.5, 0.5], [60, 0.999, 0.999]]) {
    const page = modelPage({ width });
    page.randoms.push(random);
    const app = new (page.run('Morvo'))(page.$('dog'), {});
    assert.equal(app.x, x, `width ${width}`);
  }
});

test('a change of state resets the timeline, the leg, the rest and the toy', () => {
  const page = modelPage();
  const { app } = page;
  app.throwToy(250);
  Object.assign(app, { step: 3, stepAt: 500, restUntil: 900 });
  page.clock = 1234;
  app.apply({ state: 'barking', title: 'bark' });
  assert.equal(app.state, 'barking');
  assert.deepEqual([app.step, app.stepAt, app.target, app.restUntil, app.ballX, app.enteredAt], [0, 0, null, 0, null, 1234]);
  assert.equal(page.$('ball').className, '');
  // The same state again, later: nothing of the above is touched.
  Object.assign(app, { step: 1, stepAt: 1300 });
  page.clock = 2000;
  app.apply({ state: 'barking', title: 'bark again' });
  assert.deepEqual([app.step, app.stepAt, app.enteredAt], [1, 1300, 1234]);
  assert.equal(app.hideAt, 11000);
  assert.equal(bubbleText(page).textContent, 'bark again');
});

test('state names not in the table play as patrolling', () => {
  for (const state of ['somersaulting', 'Barking', 5, ['barking'], null, 'toString', 'constructor', '__proto__']) {
    const page = modelPage();
    const { app } = page;
    app.apply({ state: 'barking' });
    page.clock = 700;
    app.apply({ state, title: 't' });
    assert.equal(app.state, 'patrolling', JSON.stringify(state));
    assert.equal(app.enteredAt, 700);
    assert.equal(page.$('shout').className, '');
  }
  // While patrolling, an unknown name restarts nothing but the bubble.
  const page = modelPage();
  page.app.throwToy(250);
  page.clock = 50;
  page.app.apply({ state: 'somersaulting', title: 'x' });
  assert.equal(page.app.enteredAt, 0);
  assert.equal(page.app.ballX, 250);
  assert.equal(page.app.hideAt, 9050);
});

test('a severity that is not text fails before the bubble changes', () => {
  const page = modelPage();
  const { app } = page;
  page.clock = 100;
  app.apply({ state: 'barking', severity: 'HIGH', title: 'stale', trust: 34, band: 'at-risk' });
  page.clock = 3000;
  assert.throws(() => app.apply({ state: 'asleep', severity: 3, title: 'zzz', trust: 90 }), { name: 'TypeError' });
  assert.equal(app.state, 'asleep');
  assert.equal(app.enteredAt, 3000);
  assert.equal(app.event.title, 'zzz');
  assert.equal(bubbleText(page).textContent, 'highstale');
  assert.equal(lit(page), 3);
  assert.equal(app.hideAt, 9100);
  // The mark is not restarted: the "!" stays.
  assert.equal(page.$('shout').className, 'shown');
  assert.equal(page.$('shout').textContent, '!');
});

test('a band that is not text fails after the text and chip changed', () => {
  for (const band of [true, 7, ['watch'], { risk: 1 }]) {
    const page = modelPage();
    const { app } = page;
    page.clock = 100;
    app.apply({ state: 'unchecked', title: 'first', trust: 92, band: 'healthy' });
    app.toggleBubble();
    page.clock = 500;
    assert.throws(() => app.apply({ state: 'barking', severity: 'Low', title: 'second', trust: 10, band }), { name: 'TypeError' });
    assert.equal(app.state, 'barking');
    assert.equal(bubbleText(page).textContent, 'lowsecond');
    assert.equal(chip(page).className, 'chip low');
    assert.equal(page.$('trust').className, 'shown');
    assert.equal(lit(page), 9);
    assert.equal(page.$('bubble').className, '', 'visibility kept');
    assert.equal(app.hideAt, 0);
    assert.equal(page.$('shout').textContent, '?', 'mark not restarted');
  }
});

test('the meter lights trust / 10 segments, halves upward, unclamped', () => {
  const cases = [[0, 0], [4, 0], [5, 1], [25, 3], [45, 5], [94, 9], [95, 10], [150, 10], [-20, 0]];
  const page = modelPage();
  for (const [trust, on] of cases) {
    page.app.apply({ title: 't', trust });
    assert.equal(page.$('trust').className, 'shown', `trust ${trust}`);
    assert.equal(lit(page), on, `trust ${trust}`);
  }
  for (const trust of ['92', null, undefined, true]) {
    page.app.apply({ title: 't', trust });
    assert.equal(page.$('trust').className, '', `trust ${trust}`);
  }
});

test('the band alone picks the meter colour, case-blind', () => {
  const cases = [
    ['AT-RISK', 34, 'shown risk'],
    ['at_risk', 34, 'shown'],
    ['Watch', 99, 'shown watch'],
    ['healthy', 10, 'shown'],
    [undefined, 50, 'shown'],
    [0, 50, 'shown'],
    ['watch', undefined, ''],
  ];
  const page = modelPage();
  for (const [band, trust, className] of cases) {
    page.app.apply({ title: 't', trust, band });
    assert.equal(page.$('trust').className, className, `band ${band}`);
  }
});

test('the chip carries the lower-cased severity as text and classes', () => {
  const cases = [
    ['HIGH', 'chip high', 'high'],
    ['Critical', 'chip critical', 'critical'],
    ['MEDIUM', 'chip medium', 'medium'],
    ['very HIGH', 'chip very high', 'very high'],
    ['<i>&"', 'chip <i>&"', '<i>&"'],
  ];
  const page = modelPage();
  for (const [severity, className, text] of cases) {
    page.app.apply({ title: 't', severity });
    assert.equal(chip(page).getAttribute('class'), className);
    assert.equal(chip(page).textContent, text);
  }
  for (const severity of [0, '', null, false, undefined]) {
    page.app.apply({ title: 't', severity });
    assert.equal(chip(page), null, `severity ${severity}`);
  }
});

test('a title shows literally, mark-up characters included', () => {
  const page = modelPage();
  const title = '<img src=x onerror="alert(1)"> & \u00a0 \'q\' </span>';
  page.app.apply({ title, severity: '<b>HIGH</b>' });
  const text = bubbleText(page);
  assert.equal(text.textContent, '<b>high</b>' + title);
  assert.equal(text.children.length, 1, 'only the chip is an element');
  for (const [value, shown] of [[42, '42'], [true, 'true']]) {
    page.app.apply({ title: value });
    assert.equal(text.textContent, shown);
  }
  // A title with no text form fails before the bubble changes, as a bad severity does.
  assert.throws(() => page.app.apply(JSON.parse('{"title": {"toString": 1}, "severity": "low"}')), { name: 'TypeError' });
  assert.equal(text.textContent, 'true');
  const escapeHtml = page.run('escapeHtml');
  assert.equal(escapeHtml('a&b<c>d\u00a0"e\''), 'a&amp;b&lt;c&gt;d&nbsp;"e\'');
});

test('the title and the severity are laid out only as far as the bound, never inside a surrogate pair', () => {
  const page = modelPage();
  const max = page.run('MorvoText').MAX;
  const dog = '\u{1F436}';
  const x = (n) => 'x'.repeat(n);
  // [case, title, text shown]
  const titles = [
    ['fits exactly', x(max), x(max)],
    ['a pair across the bound', x(max - 1) + dog + 'z', x(max - 1)],
    ['mark-up at the bound stays text', '<'.repeat(max - 1) + '&amp;', '<'.repeat(max - 1) + '&'],
    ['a 1 MiB word', 'w'.repeat(1 << 20), 'w'.repeat(max)],
  ];
  const text = bubbleText(page);
  for (const [name, title, shown] of titles) {
    page.app.apply({ title, severity: 'low' });
    assert.equal(text.textContent, 'low' + shown, name);
    assert.equal(text.children.length, 1, `${name}: only the chip is an element`);
  }
  // [case, severity, chip text and classes]
  const severities = [
    ['fits exactly', 'H'.repeat(max), 'h'.repeat(max)],
    ['a 1 MiB word', 'W'.repeat(1 << 20), 'w'.repeat(max)],
    ['1 MiB of words', 'LOW '.repeat(1 << 18), 'low '.repeat(max / 4)],
    ['a pair across the bound', x(max - 1) + dog, x(max - 1)],
    // Lower case is longer here: each dotted capital I becomes i and a combining dot.
    ['a text whose lower case is twice as long', '\u0130'.repeat(max), 'i\u0307'.repeat(max / 2)],
  ];
  for (const [name, severity, shown] of severities) {
    page.app.apply({ title: 't', severity });
    assert.equal(chip(page).textContent, shown, name);
    assert.equal(chip(page).getAttribute('class'), 'chip ' + shown, name);
    assert.equal(text.textContent, shown + 't', name);
  }
  // Past the bound a class no longer counts: "high" there leaves the chip amber.
  page.app.apply({ title: 't', severity: x(max) + ' high' });
  assert.ok(!chip(page).classList.contains('high'));
  page.app.apply({ title: 't', severity: x(max - 5) + ' high' });
  assert.ok(chip(page).classList.contains('high'));
  // The band is read only as far, and still picks the colour.
  page.app.apply({ title: 't', trust: 34, band: 'At-Risk' });
  assert.equal(page.$('trust').className, 'shown risk');
  page.app.apply({ title: 't', trust: 34, band: 'at-risk' + ' '.repeat(1 << 20) });
  assert.equal(page.$('trust').className, 'shown');
});

test('an event without a title leaves the bubble as it was', () => {
  for (const title of [undefined, null, false, 0, '']) {
    const page = modelPage();
    const { app } = page;
    page.clock = 100;
    app.apply({ state: 'barking', severity: 'HIGH', title: 'kept', trust: 34, band: 'at-risk' });
    page.clock = 2000;
    app.apply({ state: 'unchecked', title, trust: 90, band: 'healthy' });
    assert.equal(bubbleText(page).textContent, 'highkept');
    assert.equal(page.$('trust').className, 'shown risk');
    assert.equal(page.$('bubble').className, 'shown');
    assert.equal(app.hideAt, 9100);
    assert.equal(page.$('shout').textContent, '?', 'the new mark still restarts');
  }
});

test('every event restarts the mark through an emptied class and a layout read', () => {
  const page = modelPage();
  const shout = page.$('shout');
  const seen = [];
  Object.defineProperty(shout, 'offsetWidth', { get: () => (seen.push(shout.className), 0) });
  page.app.apply({ state: 'barking' });
  page.app.apply({ state: 'barking' });
  page.app.apply({ state: 'asleep' });
  page.app.apply({ state: 'asleep' });
  assert.deepEqual(seen, ['', '', '', '']);
  assert.equal(shout.className, 'shown drift');
  assert.equal(shout.textContent, 'z');
  page.app.apply({ state: 'muted' });
  assert.equal(shout.className, '');
  assert.equal(seen.length, 4, 'no read for a state without a mark');
});

test('a click toggles the bubble; nothing shows before a titled event', () => {
  const page = modelPage();
  const { app } = page;
  const bubble = page.$('bubble');
  app.toggleBubble();
  assert.equal(bubble.className, '');
  assert.equal(app.hideAt, 0);
  page.clock = 100;
  app.apply({ title: 'hello', trust: 50 });
  app.toggleBubble();
  assert.deepEqual([bubble.className, app.hideAt], ['', 0]);
  page.clock = 20000;
  app.toggleBubble();
  assert.deepEqual([bubble.className, app.hideAt], ['shown', 29000]);
  assert.equal(bubbleText(page).textContent, 'hello');
});

test('a null event reads as an event without fields', () => {
  const page = modelPage();
  page.app.apply({ state: 'barking', title: 'x' });
  page.app.apply(null);
  assert.equal(page.app.state, 'patrolling');
  page.app.walk();
  page.app.toggleBubble();
});
