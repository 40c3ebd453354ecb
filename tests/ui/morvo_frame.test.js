'use strict';
// The frame step: timeline choice and stepping, bubble expiry, placement,
// squash, shake, bob and the shadow.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, modelPage, settle, fakeBridge } = require('./lib/pet_page.js');
const { failPainterOnce } = require('./lib/failing_painter.js');
const { createFakeContext } = require('./lib/fake_canvas.js');

const near = (actual, expected, what, eps = 1e-9) =>
  assert.ok(Math.abs(actual - expected) < eps, `${what}: ${actual} != ${expected}`);

// A model page whose drawFrame calls are recorded instead of painted.
function framePage(options) {
  const page = modelPage(options);
  page.draws = [];
  page.window.MorvoSprites.drawFrame = (ctx, rows, scale, style) => {
    page.draws.push({ rows, scale, style, matrix: ctx.matrix });
  };
  return page;
}

const lastDraw = (page) => page.draws[page.draws.length - 1];
const shadow = (page) => {
  const calls = page.ctx.calls;
  const ellipse = calls.filter((c) => c.name === 'ellipse').pop();
  const fill = calls.filter((c) => c.name === 'fill').pop();
  return { args: ellipse.args, alpha: fill.globalAlpha, fillStyle: fill.fillStyle };
};

test('the playing timeline: walking, then holding the toy, then petting, then the state', () => {
  const page = framePage();
  const { app } = page;
  const table = (name) => page.run(name);
  app.apply({ state: 'sniffing' });
  app.tick(1000);
  assert.equal(app.timeline, table('STATES').sniffing.timeline);
  app.pet();
  app.tick(1016);
  assert.equal(app.timeline, table('PET_CYCLE'));
  app.apply({ state: 'patrolling' });
  app.petUntil = 0;
  app.x = 0;
  app.throwToy(250);
  app.tick(1032);
  assert.equal(app.timeline, table('WALK_CYCLE'));
  let now = 1032;
  while (!app.ballHeld) app.tick((now += 16));
  assert.equal(app.timeline, table('FETCH_CYCLE'));
  page.clock = now;
  app.pet();
  app.tick(now + 16);
  assert.equal(app.timeline, table('FETCH_CYCLE'), 'the toy outranks petting');
});

test('a timeline steps at most once per frame and drops the overshoot', () => {
  const page = framePage();
  const { app } = page;
  app.apply({ state: 'sniffing' }); // sniff_a 320, sniff_b 300
  const seen = [];
  for (const now of [1000, 1319, 1320, 3320, 3500, 3639, 3640]) {
    app.tick(now);
    seen.push([app.step, app.stepAt, lastDraw(page).rows === app.frames[app.timeline[app.step][0]]]);
  }
  assert.deepEqual(seen, [
    [0, 1000, true],
    [0, 1000, true],
    [1, 1320, true],
    [0, 3320, true],
    [0, 3320, true],
    [0, 3320, true],
    [1, 3640, true],
  ]);
});

test('a blink of 130 ms at 60 frames a second lasts until the first frame past its hold', () => {
  const page = framePage({ width: 130 }); // span 2: the dog stays put
  const { app } = page;
  app.tick(1000);
  app.step = 1; // "blink" 130
  app.stepAt = 1000;
  let now = 1000;
  while (app.step === 1) app.tick((now += 1000 / 60));
  near(now - 1000, 133.333, 'left after', 1e-3);
  assert.equal(app.stepAt, now);
});

test('the bubble hides at the first frame strictly after its hide time', () => {
  const page = framePage();
  const { app } = page;
  page.clock = 100;
  app.apply({ title: 'hi' });
  app.tick(9100);
  assert.equal(page.$('bubble').className, 'shown');
  app.tick(9100.5);
  assert.equal(page.$('bubble').className, '');
  assert.equal(app.hideAt, 0);
});

test('placement along the strip rounds halves upward', () => {
  const cases = [
    // x, facing, transform, tail, mark
    [50, 1, 'translateX(50px)', '114px', '74px'],
    [50, -1, 'translateX(50px)', '114px', '154px'],
    [50.5, 1, 'translateX(51px)', '115px', '75px'],
    [0, -1, 'translateX(0px)', '64px', '104px'],
  ];
  for (const [x, facing, transform, tail, mark] of cases) {
    const page = framePage();
    const { app } = page;
    app.apply({ state: 'narrating' });
    Object.assign(app, { x, facing });
    app.tick(5000);
    assert.equal(page.$('dog').style.transform, transform);
    assert.equal(page.$('bubble').style.getPropertyValue('--tail'), tail);
    assert.equal(page.$('shout').style.left, mark);
    assert.equal(lastDraw(page).style.flip, facing === -1);
  }
});

test('the entry squash widens and flattens about the bottom centre for 180 ms', () => {
  const page = framePage();
  const { app } = page;
  page.clock = 1000;
  app.apply({ state: 'narrating' });
  // A display frame can be stamped before the change was read from the clock.
  for (const now of [990, 999.9, 1000]) {
    app.tick(now);
    assert.deepEqual(page.ctx.calls.filter((c) => c.name === 'scale').pop().args, [1, 1], `frame at ${now}`);
  }
  app.tick(1090);
  const [a, b, c, d, e, f] = lastDraw(page).matrix;
  near(a, 1.09, 'width');
  near(d, 0.91, 'height');
  assert.deepEqual([b, c], [0, 0]);
  // The sprite's square stands on the canvas's bottom, below the room for a lift.
  const bottom = page.$('dog').height;
  near(a * 64 + e, 64, 'bottom centre x');
  near(d * 128 + f, bottom, 'bottom centre y');
  app.tick(1180);
  assert.deepEqual(lastDraw(page).matrix, [1, 0, 0, 1, 0, bottom - 128]);
});

test('barking shakes by whole pixels with a red collar and a raised, lighter shadow on alert_b', () => {
  const page = framePage();
  const { app } = page;
  app.apply({ state: 'barking' });
  const shakes = new Set();
  let now = 500;
  for (let i = 0; i < 200; i++) {
    app.tick((now += 7));
    const draw = lastDraw(page);
    assert.equal(draw.style.collar, 'r');
    shakes.add(draw.matrix[4]);
    const expected = Math.round(Math.sin(now / 45) * 1.2);
    assert.equal(draw.matrix[4], expected === 0 ? 0 : expected);
  }
  assert.deepEqual([...shakes].sort(), [-1, 0, 1]);
  while (app.timeline[app.step][0] !== 'alert_b') app.tick((now += 16));
  const { args, alpha, fillStyle } = shadow(page);
  const pulse = 1 + Math.sin(now / 900) * 0.03;
  near(args[0], 64, 'cx');
  near(page.$('dog').height - args[1], 6.4, 'cy above the canvas bottom');
  near(args[2], 38.4 * pulse * (1 - 3.4 / 6), 'rx');
  near(args[2] / pulse, 16.64, 'rx on the floor', 1e-9);
  near(args[3], 3.6, 'ry');
  assert.deepEqual(args.slice(4), [0, 0, 2 * Math.PI]);
  near(alpha, 0.0953, 'opacity', 1e-4);
  assert.equal(fillStyle, '#000');
  near(lastDraw(page).style.bob, -3.4, 'lift');
});

test('the hop shows the whole dog, and a standing frame is drawn as alone on a square at the canvas bottom', () => {
  const page = modelPage();
  const { app } = page;
  const height = page.$('dog').height;
  const box = (rects) => ({ top: Math.min(...rects.map((r) => r.y)), bottom: Math.max(...rects.map((r) => r.y + r.h)) });
  app.apply({ state: 'barking' });
  let now = 1000;
  const tops = new Set();
  for (let i = 0; i < 60; i++) {
    app.ctx.reset();
    app.tick((now += 16));
    const { top, bottom } = box(app.ctx.rects());
    const name = app.timeline[app.step][0];
    assert.ok(top >= 0 && bottom <= height, `${name} at ${now}: drawn from ${top} to ${bottom}, cut by the canvas`);
    tops.add(`${name} ${top}`);
  }
  // The rim round the art takes the square's top row; lifted 13.6 px, to the
  // nearest whole pixel, the same dog stands 14 px higher.
  const standing = height - 128;
  assert.deepEqual([...tops].sort(), [`alert_a ${standing}`, `alert_b ${standing - 14}`]);

  const sprites = page.window.MorvoSprites;
  for (const [state, facing] of [['narrating', 1], ['ghost', -1], ['muted', 1]]) {
    app.apply({ state });
    app.facing = facing;
    app.ctx.reset();
    app.tick((now += 1000));
    const spec = page.run('STATES')[state];
    const alone = createFakeContext({ width: 128, height: 128 });
    sprites.drawFrame(alone, app.frames[app.timeline[app.step][0]], 4, {
      alpha: spec.alpha, dim: spec.dim, collar: spec.collar, flip: facing === -1, bob: 0,
    });
    const shifted = alone.rects().map((r) => ({ ...r, y: r.y + height - 128 }));
    assert.deepEqual(app.ctx.rects(), shifted, state);
  }
});

test('a ghost is drawn at 0.35 with its shadow at 0.077; dim states are dimmed', () => {
  const page = framePage();
  const { app } = page;
  app.apply({ state: 'ghost' });
  app.tick(1000);
  assert.equal(lastDraw(page).style.alpha, 0.35);
  near(shadow(page).alpha, 0.077, 'shadow');
  for (const state of ['muted', 'sick']) {
    app.apply({ state });
    app.tick(2000);
    assert.equal(lastDraw(page).style.dim, true);
    near(shadow(page).alpha, 0.22, 'shadow');
  }
});

test('the bob: up to 0.35 while walking, 0.5 while petted, none standing', () => {
  const page = framePage();
  const { app } = page;
  app.x = 0;
  page.randoms.push(0.9);
  app.tick(1000);
  let now = 1000;
  app.tick((now += 123));
  assert.equal(app.timeline, page.run('WALK_CYCLE'));
  near(lastDraw(page).style.bob, -0.35 * Math.abs(Math.sin(now / 110)), 'walking');
  const walkPulse = 1 + Math.sin(now / 110) * 0.06;
  near(shadow(page).args[2], 38.4 * walkPulse, 'walking shadow');
  page.clock = now;
  app.pet();
  app.tick((now += 77));
  near(lastDraw(page).style.bob, -0.5 * Math.abs(Math.sin(now / 90)), 'petted');
  app.petUntil = 0;
  app.apply({ state: 'narrating' });
  app.tick((now += 50));
  assert.equal(lastDraw(page).style.bob, 0);
});

test('a frame the character file lacks leaves the shadow alone', () => {
  const page = modelPage();
  const app = new (page.run('Morvo'))(page.$('dog'), {});
  app.apply({ state: 'narrating' });
  app.tick(1000);
  const names = app.ctx.calls.map((c) => c.name);
  assert.ok(names.includes('clearRect') && names.includes('ellipse'));
  assert.equal(app.ctx.rects().length, 0);
});

test('the first frame passes no frame time and a stall passes at most 0.05 s', () => {
  const page = framePage();
  const { app } = page;
  const deltas = [];
  app.roam = (now, delta) => (deltas.push(delta), false);
  app.tick(1000);
  app.tick(1010);
  app.tick(3010);
  assert.deepEqual(deltas.map((d) => Math.round(d * 1000) / 1000), [0, 0.01, 0.05]);
});

test('a failing frame is logged once and the frame loop goes on', async () => {
  const page = loadPage({ bridge: fakeBridge() });
  await settle();
  const sprites = page.window.MorvoSprites;
  const drawFrame = sprites.drawFrame;
  const errors = [new Error('first'), new Error('second')];
  sprites.drawFrame = () => { throw errors.shift(); };
  page.frame(16);
  page.frame(32);
  assert.equal(page.frames.length, 1, 'the next frame is still asked for');
  sprites.drawFrame = drawFrame;
  const ctx = page.$('dog').getContext('2d');
  ctx.reset();
  page.frame(48);
  assert.ok(ctx.rects().length > 0, 'the dog is drawn again');
  assert.equal(page.frames.length, 1);
  const logged = page.logs.filter(([level]) => level === 'error');
  assert.equal(logged.length, 1);
  assert.match(logged[0][1], /^morvo: /);
  assert.equal(logged[0][2].message, 'first');
});

test('the frame after a failed one starts from a clean context and draws what it would have', async () => {
  // Two started pages, the dog squashed by a change of state; on one the
  // painter throws once, mid-frame, with a transform and a saved state of its own.
  const started = async () => {
    const bridge = fakeBridge();
    const page = loadPage({ bridge });
    await settle();
    page.clock = 1000;
    bridge.listeners['morvo://event']({ payload: '{"state": "narrating"}' });
    return page;
  };
  const good = await started();
  const failed = await started();
  failPainterOnce(failed.window.MorvoSprites);
  const drawn = [];
  for (const page of [good, failed]) {
    const ctx = page.$('dog').getContext('2d');
    page.frame(1090);
    ctx.reset();
    page.frame(1106);
    drawn.push(ctx.calls);
    // Nothing saved is left behind: a stray restore changes nothing.
    ctx.restore();
    assert.deepEqual([ctx.matrix, ctx.globalAlpha], [[1, 0, 0, 1, 0, 0], 1]);
  }
  assert.equal(failed.logs.filter(([level]) => level === 'error').length, 1);
  assert.ok(drawn[0].length > 0);
  assert.deepEqual(drawn[1], drawn[0]);
});
