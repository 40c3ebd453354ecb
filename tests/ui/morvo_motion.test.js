'use strict';
// Roaming, the pointer, petting and the toy fetch of the pet model.
const test = require('node:test');
const assert = require('node:assert/strict');
const { modelPage } = require('./lib/pet_page.js');

const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} != ${expected}`);

// Runs display frames every `step` ms from `from` until `until(app)` holds; returns the time.
function runUntil(page, from, until, step = 16, limit = 60000) {
  for (let now = from; now < from + limit; now += step) {
    page.clock = now;
    page.app.tick(now);
    if (until(page.app)) return now;
  }
  throw new Error('condition never met');
}

test('a leg too close to the dog is drawn again on the far side', () => {
  const cases = [
    // x, random draws, target
    [0, [0.2, 0.5], 94.6 + 0.5 * 77.4],
    [0, [0.2, 0], 94.6],
    [0, [0.3], 51.6],
    [100, [0.5, 0.5], 38.7],
    [100, [0.34, 0.999], 0.999 * 77.4],
    [100, [0.33], 0.33 * 172],
    [100, [0.9], 154.8],
  ];
  for (const [x, draws, target] of cases) {
    const page = modelPage();
    const { app } = page;
    app.x = x;
    page.randoms.push(...draws);
    assert.equal(app.roam(1000, 0.016), false);
    near(app.target, target, `x ${x}, draws ${draws}`);
    assert.equal(page.randoms.length, 0, 'each draw used, no more');
    assert.equal(app.facing, target > x ? 1 : -1);
  }
});

test('a leg ends exactly at its target and is followed by a rest of 1400 to 5200 ms', () => {
  for (const [random, rest] of [[0, 1400], [0.999999, 5199.9962]]) {
    const page = modelPage();
    const { app } = page;
    app.x = 0;
    page.randoms.push(0.3);
    app.roam(0, 0);
    const target = app.target;
    let now = 0;
    let stepped = 0;
    while (app.roam((now += 16), 0.016)) stepped += 1;
    assert.ok(stepped > 100);
    assert.equal(app.x, target);
    assert.equal(app.target, null);
    page.randoms.push(random);
    // The final frame drew the rest; redo the end to see its bounds.
    app.target = target + 0.1;
    app.roam(now, 0.05);
    near(app.restUntil - now, rest, 'rest');
    assert.equal(app.roam(now + rest - 1, 0.016), false, 'resting');
    assert.equal(app.target, null);
  }
});

test('a strip narrower than 8 px is never roamed, but a throw is still fetched', () => {
  const page = modelPage({ width: 135 });
  const { app } = page;
  assert.equal(app.span, 7);
  const x = app.x;
  for (let now = 0; now < 3000; now += 16) assert.equal(app.roam(now, 0.016), false);
  assert.equal(app.target, null);
  assert.equal(app.x, x);
  app.pointer = -100;
  app.tick(3000);
  assert.equal(app.facing, -1, 'still turns to the pointer');
  app.throwToy(3);
  assert.equal(app.ballX, 12);
  assert.equal(app.target, 0);
  runUntil(page, 3016, (a) => a.ballHeld);
  assert.equal(app.x + 12, app.ballX);
});

test('a throw lands where the mouth can reach and the leg brings the mouth to it', () => {
  const cases = [
    // dog x, throw x, toy x, facing, final x
    [100, 3, 12, -1, 0],
    [0, 295, 288, 1, 172],
    [100, 50, 50, -1, 38],
    [0, 200, 200, 1, 84],
  ];
  for (const [x, thrown, ballX, facing, finalX] of cases) {
    const page = modelPage();
    const { app } = page;
    app.x = x;
    app.throwToy(thrown);
    assert.equal(app.ballX, ballX);
    assert.equal(app.facing, facing);
    assert.equal(app.target, finalX);
    assert.equal(page.$('ball').className, 'shown');
    assert.equal(page.$('ball').style.left, `${ballX}px`);
    const reached = runUntil(page, 100, (a) => a.ballHeld);
    assert.equal(app.x, finalX);
    assert.equal(app.x + (facing === 1 ? 116 : 12), ballX);
    assert.equal(app.fetchUntil, reached + 1500);
    assert.equal(page.$('ball').className, 'held');
  }
});

test('the toy is held 1500 ms at the mouth, then dropped as the next leg is picked', () => {
  const page = modelPage();
  const { app } = page;
  const ball = page.$('ball');
  app.x = 50;
  app.throwToy(230);
  const reached = runUntil(page, 0, (a) => a.ballHeld);
  assert.equal(ball.style.left, '230px');
  assert.equal(ball.style.bottom, '72px');
  assert.equal(app.timeline, page.run('FETCH_CYCLE'));
  // The dog turns to the pointer while holding: the toy goes with the mouth.
  app.pointer = 0;
  app.tick(reached + 1499);
  assert.equal(app.facing, -1);
  assert.equal(ball.style.left, `${Math.round(app.x + 12)}px`);
  assert.equal(app.ballHeld, true);
  page.randoms.push(0.9);
  app.tick(reached + 1500);
  assert.equal(app.ballHeld, false);
  assert.equal(app.ballX, null);
  assert.equal(ball.className, '');
  assert.notEqual(app.target, null, 'the next leg is picked on that frame');
  const x = app.x;
  app.tick(reached + 1516);
  assert.notEqual(app.x, x, 'and walked from the next');
});

test('throws are refused outside patrolling and during petting', () => {
  for (const setup of [(app) => app.apply({ state: 'sniffing' }), (app) => app.pet()]) {
    const page = modelPage();
    const { app } = page;
    setup(app);
    const before = { x: app.x, facing: app.facing, target: app.target, restUntil: app.restUntil };
    app.throwToy(20);
    assert.equal(app.ballX, null);
    assert.equal(page.$('ball').className, '');
    assert.deepEqual({ x: app.x, facing: app.facing, target: app.target, restUntil: app.restUntil }, before);
  }
});

test('a second throw restarts the toss and takes a held toy out of the mouth', () => {
  const page = modelPage();
  const { app } = page;
  const ball = page.$('ball');
  const classes = [];
  Object.defineProperty(ball, 'offsetWidth', { get: () => (classes.push(ball.className), 24) });
  app.x = 50;
  app.throwToy(230);
  const reached = runUntil(page, 0, (a) => a.ballHeld);
  app.throwToy(20);
  assert.deepEqual(classes, ['', '']);
  assert.equal(ball.className, 'shown');
  assert.equal(ball.style.bottom, '');
  assert.equal(ball.style.left, '20px');
  assert.deepEqual([app.ballHeld, app.fetchUntil, app.facing, app.target], [false, 0, -1, 8]);
  runUntil(page, reached + 16, (a) => a.ballHeld);
  assert.equal(app.x + 12, 20);
});

test('a change of state removes the toy for good', () => {
  const page = modelPage();
  const { app } = page;
  app.x = 0;
  app.throwToy(250);
  runUntil(page, 0, (a) => a.ballHeld);
  app.apply({ state: 'barking' });
  assert.deepEqual([app.ballX, app.ballHeld, app.fetchUntil, page.$('ball').className], [null, false, 0, '']);
  app.apply({ state: 'patrolling' });
  assert.equal(app.ballX, null);
});

test('a pet stops a leg; the dog sets off afresh once the wag is over', () => {
  const page = modelPage();
  const { app } = page;
  app.x = 0;
  page.randoms.push(0.9);
  runUntil(page, 0, (a) => a.x > 5);
  page.clock = 2000;
  app.pet();
  assert.equal(app.target, null);
  const x = app.x;
  runUntil(page, 2000, () => page.clock >= 3784);
  assert.equal(app.x, x, 'no step while petted');
  assert.equal(app.timeline, page.run('PET_CYCLE'));
  app.tick(3800);
  assert.notEqual(app.target, null, 'a leg is picked as soon as the wag ends');
});

test('a pet during the fetch leg sends the dog back for the toy afterwards', () => {
  const page = modelPage();
  const { app } = page;
  app.x = 0;
  app.throwToy(290);
  runUntil(page, 0, (a) => a.x > 20);
  page.clock = 1000;
  app.pet();
  runUntil(page, 1000, () => page.clock >= 2800);
  assert.equal(app.ballHeld, false);
  runUntil(page, 2816, (a) => a.ballHeld);
  assert.equal(app.x + 116, app.ballX);
});

test('the dog turns to a pointer outside a 28.16 px dead band, only while standing', () => {
  const page = modelPage();
  const { app } = page;
  app.x = 50;
  const cases = [
    [null, -1, -1],
    [114 + 28.16, -1, -1],
    [114 + 28.2, -1, 1],
    [114 - 28.16, 1, 1],
    [114 - 28.2, 1, -1],
  ];
  for (const [pointer, before, after] of cases) {
    app.facing = before;
    app.pointer = pointer;
    app.watchPointer();
    assert.equal(app.facing, after, `pointer ${pointer}`);
  }
  app.target = 10;
  app.facing = 1;
  app.pointer = 0;
  app.watchPointer();
  assert.equal(app.facing, 1, 'ignored while a leg is set');
});
