'use strict';
// The blast-radius overlay: labels, node layout, the timeline of one walk,
// the drawing steps, the layers the picture is kept in and what each frame
// adds to them and mends on the stage, requests that start and end walks,
// and the page start.
const test = require('node:test');
const assert = require('node:assert/strict');
const { read, WALK_EVENT, inkOf, loadWalkPage, walkPage, settle, fakeBridge } = require('./lib/walk_page.js');
const { rectsOf } = require('./lib/fake_canvas.js');

/** A value from the page's realm as plain objects of this one, for deepEqual. */
const plain = (value) => JSON.parse(JSON.stringify(value));
const near = (actual, expected, message) => assert.ok(Math.abs(actual - expected) < 0.01, `${message}: ${actual} vs ${expected}`);

/** Name of a frame map entry by identity ("none" when absent). */
const frameName = (page, rows) => Object.keys(page.framesMap).find((name) => page.framesMap[name] === rows) || 'none';

/** The identity transform, [a, b, c, d, e, f]. */
const IDENTITY = [1, 0, 0, 1, 0, 0];
const sameList = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

/** A box of whole device pixels, [x0, x1) x [y0, y1). */
const box = (x0, y0, x1, y1) => ({ x0, y0, x1, y1 });
/** Whether `outer` holds all of `inner` (nothing is held by anything). */
const holds = (outer, inner) => inner === null
  || (outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1);
/** The smallest box that holds all of `boxes`; null for none. */
const union = (boxes) => boxes.reduce((u, b) => (u === null ? b
  : box(Math.min(u.x0, b.x0), Math.min(u.y0, b.y0), Math.max(u.x1, b.x1), Math.max(u.y1, b.y1))), null);
/** The device pixels that CSS rectangle (x, y, w, h) touches under an axis-aligned `matrix`. */
const pixelsOf = ([a, , , d, e, f], x, y, w, h) => {
  const xs = [a * x + e, a * (x + w) + e];
  const ys = [d * y + f, d * (y + h) + f];
  return box(Math.floor(Math.min(...xs)), Math.floor(Math.min(...ys)), Math.ceil(Math.max(...xs)), Math.ceil(Math.max(...ys)));
};

/**
 * The device pixels that `calls` paint: their rectangles and the ink of
 * their texts (as the page's measureText tells it); null when they paint
 * nothing, NaN edges when a text's ink is not told.
 */
function inkOfCalls(page, calls) {
  const boxes = calls.filter((c) => c.name === 'fillRect').map((c) => pixelsOf(c.matrix, ...c.args));
  for (const c of calls.filter((call) => call.name === 'fillText')) {
    const [text, x, y] = c.args;
    const m = page.metrics(text, c.font, c.textAlign);
    const left = m.actualBoundingBoxLeft;
    const ascent = m.actualBoundingBoxAscent;
    boxes.push(pixelsOf(c.matrix, x - left, y - ascent, left + m.actualBoundingBoxRight, ascent + m.actualBoundingBoxDescent));
  }
  return union(boxes);
}

/** The walk's layers from the bottom up, each with its name. */
const layersOf = (walk) => [['trail', walk.trailLayer], ['banner', walk.bannerLayer], ['cards', walk.cardLayer]];
/** A layer's stage rows, [top, bottom) in display pixels. */
const rowsOf = (layer) => [layer.top, layer.top + layer.canvas.height];

/**
 * The stage's calls of one frame read as the mends they begin with, each the
 * device-pixel box it set to the layers' sum (checked call by call: cleared
 * and copied under the identity transform, then for each layer from the
 * bottom up whose rows the box meets, those rows of the box), and the dog
 * drawn after them.
 */
function stageOf(page, calls = page.ctx.calls) {
  const layers = layersOf(page.walk);
  const mends = [];
  let i = 0;
  const isMend = (j) => calls[j] && calls[j].name === 'save' && calls[j + 1] && calls[j + 1].name === 'setTransform'
    && calls[j + 2] && calls[j + 2].name === 'clearRect';
  const image = (call, source, args, what) => {
    assert.ok(call && call.name === 'drawImage' && call.args[0] === source, `${what}: ${call && call.name}`);
    assert.deepEqual(call.args.slice(1), args, what);
    assert.deepEqual(call.matrix, IDENTITY, `${what}: under the identity transform`);
  };
  while (isMend(i)) {
    assert.deepEqual(calls[i + 1].args, IDENTITY, 'a mend sets the identity transform');
    const [x, y, w, h] = calls[i + 2].args;
    const b = box(x, y, x + w, y + h);
    const at = `mend ${JSON.stringify(b)}`;
    assert.ok([x, y, w, h].every(Number.isInteger) && w > 0 && h > 0, `${at}: whole pixels`);
    assert.ok(holds(box(0, 0, page.stage.width, page.stage.height), b), `${at}: within the stage`);
    i += 3;
    for (const [name, layer] of layers) {
      const [top, bottom] = rowsOf(layer);
      const y0 = Math.max(y, top);
      const y1 = Math.min(y + h, bottom);
      if (y1 > y0) image(calls[i++], layer.canvas, [x, y0 - top, w, y1 - y0, x, y0, w, y1 - y0], `${at}: the ${name} layer`);
    }
    assert.equal(calls[i++].name, 'restore', `${at}: ends with restore`);
    mends.push(b);
  }
  return { mends, dog: calls.slice(i) };
}

/** `calls` of `layer`, every transform made the stage's (the layer's row 0 is the stage's row `top`). */
const onStage = (layer, calls) => calls.map((call) => ({ ...call, matrix: [...call.matrix.slice(0, 5), call.matrix[5] + layer.top] }));

/**
 * What `layer` holds: its calls since it was last cleared whole or sized,
 * every transform made the stage's (its row 0 is the stage's row `top`).
 */
function heldOf(page, layer) {
  const { canvas, ctx } = layer;
  if (canvas.width === 0 || canvas.height === 0) return [];
  const calls = ctx.calls;
  const whole = [0, 0, canvas.width, canvas.height];
  let from = page.blankSince(canvas);
  calls.forEach((c, i) => {
    if (c.name === 'clearRect' && sameList(c.matrix, IDENTITY) && sameList(c.args, whole)) from = Math.max(from, i + 1);
  });
  return onStage(layer, calls.slice(from));
}

/**
 * What the stage shows after a frame: what the trail layer holds, under what
 * the banner layer holds, under what the cards layer holds, then the dog the
 * frame drew on the stage; every call's transform made the stage's, in
 * device pixels. The stage's mends copy the layers in that order (stageOf
 * checks it), so this is the order the picture is made in.
 */
function picture(page) {
  const stage = stageOf(page);
  const layers = layersOf(page.walk).map(([, layer]) => heldOf(page, layer));
  return { calls: [...layers.flat(), ...stage.dog], stage };
}

/** Each layer's record length, by name. */
const recordsOf = (walk) => Object.fromEntries(layersOf(walk).map(([name, layer]) => [name, layer.ctx.calls.length]));

/**
 * What the stage shows after one tick: texts with colour and place, card
 * boxes, trail points, rectangles, the dog; and what the tick itself did:
 * its stage calls, the calls it added to each layer (`added`, given the
 * layers' record lengths `before` it), the layers it sized anew (`held`),
 * every call of the four (`all`), the stage's mends and their kinds
 * ("stage": the whole stage, "band": the trail's band, "dog": where the dog
 * was drawn the tick before, "card": where a card drawn in this tick lies,
 * else "other").
 */
function drawn(page, before = recordsOf(page.walk)) {
  const { calls, stage } = picture(page);
  const texts = calls.filter((c) => c.name === 'fillText')
    .map((c) => ({ text: c.args[0], x: c.args[1], y: c.args[2], fill: c.fillStyle, font: c.font, align: c.textAlign }));
  const rects = rectsOf(calls);
  const cards = rects.filter((r) => r.fillStyle === '#12233f');
  const trailStart = calls.findIndex((c) => c.name === 'moveTo');
  const trail = trailStart < 0 ? [] : calls.slice(trailStart)
    .filter((c, i) => i === 0 || c.name === 'lineTo').map((c) => c.args);
  const sprite = page.sprites[page.sprites.length - 1];
  const layers = layersOf(page.walk);
  const added = Object.fromEntries(layers.map(([name, layer]) => [name, layer.ctx.calls.slice(before[name])]));
  // Sizing records nothing but is followed by the transform set, so a layer sized in the tick was sized at or after `before`.
  const held = layers.filter(([name, layer]) => page.blankSince(layer.canvas) >= before[name]).map(([name]) => name);
  const stageCalls = page.ctx.calls.slice();
  const all = [...stageCalls, ...added.trail, ...added.banner, ...added.cards];
  const newCards = cardsOf(onStage(page.walk.cardLayer, added.cards)).map((card) => inkOfCalls(page, card));
  const band = page.walk.trailLayer;
  const kinds = stage.mends.map((b) => {
    if (b.x0 === 0 && b.y0 === 0 && b.x1 === page.stage.width && b.y1 === page.stage.height) return 'stage';
    if (b.x0 === 0 && b.y0 === band.top && b.x1 === band.canvas.width && b.y1 === band.top + band.canvas.height) return 'band';
    if (page.dogInk && holds(b, page.dogInk)) return 'dog';
    if (newCards.some((ink) => holds(b, ink))) return 'card';
    return 'other';
  });
  const dog = inkOfCalls(page, stage.dog);
  return { texts, cards, trail, sprite, rects, calls, stageCalls, added, held, all, stage, kinds, dog, newCards };
}

/**
 * Checks that each layer is the stage's width and holds the band of rows its
 * part can reach, to its edge of smoothing and a pixel of rounding: the
 * trail the node row (43 % to 55 % of the height) and the stroke's reach
 * (17 CSS px); the banner its box (rows 34 to 64) and the ink it holds, or
 * nothing without a title; the cards the highest dot to the lowest shadow
 * wherever the nodes lie and the ink they hold, 16 CSS px more each side.
 */
function assertBands(page, what) {
  const { trailLayer, bannerLayer, cardLayer } = page.walk;
  const [H, r] = [page.height, page.window.devicePixelRatio || 1];
  const band = (layer, [y0, y1], part) => {
    const [top, bottom] = rowsOf(layer);
    const [want0, want1] = [Math.max(0, y0), Math.min(page.stage.height, y1)];
    assert.equal(layer.canvas.width, page.stage.width, `${what}: the ${part} layer is the stage's width`);
    assert.ok(top <= want0 && want0 - top < 3 && bottom >= want1 && bottom - want1 < 3,
      `${what}: the ${part} layer's rows ${top}-${bottom} for ${want0}-${want1}`);
  };
  const rows = (ink, y0, y1) => [Math.min(y0, ink ? ink.y0 : y0), Math.max(y1, ink ? ink.y1 : y1)];
  band(trailLayer, [(0.43 * H - 17) * r, (0.55 * H + 17) * r], 'trail');
  if (page.walk.title === '') assert.deepEqual(rowsOf(bannerLayer), [bannerLayer.top, bannerLayer.top], `${what}: no banner, no rows`);
  else band(bannerLayer, rows(inkOfCalls(page, heldOf(page, bannerLayer)), 34 * r, 64 * r), 'banner');
  const [c0, c1] = rows(inkOfCalls(page, heldOf(page, cardLayer)), (0.43 * H - 4) * r, (0.55 * H + 88 + 39) * r);
  band(cardLayer, [c0 - 16 * r, c1 + 16 * r], 'cards');
}

/** The calls of `calls` that paint (no state, transform or measure). */
const painting = (calls) => calls.filter((c) => !['save', 'restore', 'setTransform', 'getTransform', 'setLineDash', 'measureText'].includes(c.name));

/** `calls` cut into one run per card, each from its dot to the next dot. */
function cardsOf(calls) {
  const runs = [];
  for (const call of calls) {
    if (call.name === 'fillRect' && call.fillStyle === '#1857d2') runs.push([]);
    if (runs.length > 0) runs[runs.length - 1].push(call);
  }
  return runs;
}

/** Runs one tick at `now` with a fresh record of the stage; keeps where the dog was drawn, for the next tick. */
function tickAt(page, now) {
  const before = recordsOf(page.walk);
  page.ctx.reset();
  page.sprites.length = 0;
  page.walk.tick(now);
  const d = drawn(page, before);
  page.dogInk = d.dog;
  return d;
}

const NODES_4 = [[120, 440], [466.67, 356.86], [813.33, 356.86], [1160, 440]];
const path = (n) => Array.from({ length: n }, (_, i) => ({ urn: `urn:li:x:(p,n${i},PROD)`, column: null }));

test('walk.html: one nonce style element, the stage, then the three scripts, nothing inline', () => {
  const html = read('walk.html');
  assert.ok(!html.includes('\r'), 'LF line ends only');
  const page = loadWalkPage({ hold: true });
  const doc = page.document;
  assert.equal(doc.documentElement.lang, 'en');
  assert.equal(doc.title, 'Morvo blast radius');
  assert.equal(doc.characterSet, 'UTF-8');
  const styles = doc.querySelectorAll('style');
  assert.equal(styles.length, 1);
  assert.equal(styles[0].getAttribute('nonce'), '__MORVO_STYLE_NONCE__');
  assert.equal(doc.querySelectorAll('[style]').length, 0);
  const scripts = [...doc.querySelectorAll('script[src]')].map((s) => [s.getAttribute('src'), s.hasAttribute('defer'), s.hasAttribute('async'), s.type]);
  assert.deepEqual(scripts, [['sprites.js', false, false, ''], ['text.js', false, false, ''], ['walk.js', false, false, '']]);
  // Only the scripts the test harness injected have text of their own.
  assert.equal(html.match(/<script/g).length, 3);
  assert.match(html, /<body>\s*<canvas id="stage"><\/canvas>/);
  const css = styles[0].textContent.replace(/\s+/g, ' ');
  assert.match(css, /html, body \{[^}]*user-select: none;[^}]*font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;/);
  assert.match(css, /#stage \{ display: block; \}/);
});

test('the constants', () => {
  const page = loadWalkPage({ hold: true });
  assert.deepEqual(plain(page.run('[HOP_MS, PAUSE_MS, SCALE, SPRITE_PX]')), [900, 700, 5, 160]);
  assert.deepEqual(plain(page.run('WALK_CYCLE')), ['walk_a', 'walk_b', 'walk_c', 'walk_d']);
});

test('entityLabel on a table of URNs', () => {
  const entityLabel = loadWalkPage({ hold: true }).run('entityLabel');
  const cases = [
    ['urn:li:dataset:(urn:li:dataPlatform:postgres,analytics.loans_raw,PROD)', 'loans_raw'],
    ['urn:li:dataset:(urn:li:dataPlatform:postgres,analytics.customer_features,PROD)', 'customer_features'],
    ['urn:li:mlFeature:(customer_features,income_avg_90d)', 'income_avg_90d'],
    ['urn:li:mlModel:(urn:li:dataPlatform:mlflow,credit_risk_v3,PROD)', 'credit_risk_v3'],
    ['', ''],
    [undefined, ''],
    [null, ''],
    [42, ''],
    [{ toString: () => 'a.b' }, ''],
    ['plainname', 'plainname'],
    ['a.b.c', 'c'],
    ['x,y.z', 'z'],
    // Empty parentheses: the whole URN is split instead.
    ['p,q.r()', 'r()'],
    ['urn:li:x:()', 'urn:li:x:()'],
    // ")" before "(": nothing inside, so the whole URN again.
    ['a)b,c(d', 'c(d'],
    // Only one bracket: the other end is the URN's own end.
    ['urn:(p,q.r', 'r'],
    ['p,q.r)', 'r'],
    // A chosen piece ending in "." is shown whole.
    ['urn:li:dataset:(pg,analytics.,PROD)', 'analytics.'],
    ['name.', 'name.'],
    // The last ")" closes, so inner brackets stay in the text.
    ['urn:li:dataset:(urn:li:(x),db.t(1),PROD)', 't(1)'],
    // Three or more pieces: the second; and empty pieces count.
    ['a,b.c,d.e,f', 'c'],
    [',,x.y', ''],
    ['(,.,)', '.'],
    // Long URNs give what splitting them would.
    ['(p,' + 'a.'.repeat(1 << 19) + 'end,PROD)', 'end'],
    ['(' + ','.repeat(1 << 20) + ')', ''],
  ];
  for (const [urn, label] of cases) assert.equal(entityLabel(urn), label, String(urn).slice(0, 60));
});

test('nodeAt: two and four hops on 1280 x 800, laid out anew after a resize', () => {
  const page = walkPage();
  page.walk.start({ path: path(2) });
  assert.deepEqual([page.stage.width, page.stage.height], [1280, 800]);
  [[120, 440], [1160, 440]].forEach(([x, y], i) => {
    const node = page.walk.nodeAt(i);
    near(node.x, x, `x of node ${i} of 2`);
    near(node.y, y, `y of node ${i} of 2`);
  });
  page.walk.start(WALK_EVENT);
  NODES_4.forEach(([x, y], i) => {
    const node = page.walk.nodeAt(i);
    near(node.x, x, `x of node ${i}`);
    near(node.y, y, `y of node ${i}`);
  });
  page.resizeTo(1000, 600);
  assert.deepEqual([page.stage.width, page.stage.height], [1000, 600]);
  near(page.walk.nodeAt(3).x, 880, 'x of the last node');
  near(page.walk.nodeAt(3).y, 330, 'y of the last node');
});

test('the fixture walk: the dog, the cards and the trail at chosen elapsed times', () => {
  const page = walkPage();
  page.clock = 1000;
  page.walk.start(WALK_EVENT);
  const mid01 = [(120 + 466.67) / 2, (440 + 356.86) / 2 - 60];
  // What the stage mends: all of it after the start, then where the dog was,
  // and on reaching a node also its card and the trail's band.
  const start = ['stage'];
  const dog = ['dog'];
  const node = ['band', 'card', 'dog'];
  // [elapsed, frame, dog centre, cards shown, trail through node, mends]
  const cases = [
    [-4, 'alert_b', NODES_4[0], 2, 1, start], // stamped just before the start: the start itself
    [0, 'alert_b', NODES_4[0], 2, 1, dog],
    [450, 'walk_b', mid01, 2, 1, dog], // page time 1450: 13th gait step
    [900, 'alert_b', NODES_4[1], 2, 1, dog],
    [1599, 'alert_b', NODES_4[1], 2, 1, dog],
    [1600, 'alert_b', NODES_4[1], 3, 2, node],
    [2050, 'walk_d', [640, 356.86 - 60], 3, 2, dog], // page time 3050: 27th gait step
    [4700, 'alert_b', NODES_4[3], 4, 3, node],
    [4800 + 450, 'alert_b', [1160, 380], 4, 3, dog], // the jump in place on the last node
    [6200, 'alert_b', NODES_4[3], 4, 3, dog],
  ];
  for (const [elapsed, frame, [x, y], cards, through, mends] of cases) {
    const d = tickAt(page, 1000 + elapsed);
    const at = `elapsed ${elapsed}`;
    assert.deepEqual([...d.kinds].sort(), mends, `${at}: mends`);
    assert.equal(frameName(page, d.sprite.rows), frame, at);
    assert.equal(d.sprite.scale, 5, at);
    assert.equal(d.sprite.style.collar, 'r', at);
    near(d.sprite.style.x + 80, x, `${at}, dog x`);
    near(d.sprite.style.y + 80, y, `${at}, dog y`);
    assert.equal(d.cards.length - 1, cards, `${at}, cards (and the banner box)`);
    assert.equal(d.trail.length, through + 1, `${at}, trail points`);
    assert.equal(page.walk.path.length, 4, `${at}: still walking`);
  }
});

test('cards, banner and trail of the fixture walk: texts, colours, sizes, fonts', () => {
  const page = walkPage();
  page.walk.start(WALK_EVENT);
  const d = tickAt(page, 4000);
  const card = (text) => d.texts.filter((t) => t.fill === '#f7f7f7' && t.text === text)[0];
  // The fake context measures 6 px per character.
  const expected = [
    ['loans_raw', 'income', 0], ['customer_features', 'income_avg_90d', 1],
    ['income_avg_90d', null, 2], ['credit_risk_v3', null, 3],
  ];
  const boxes = d.cards.filter((r) => r.y > 100);
  for (const [name, column, i] of expected) {
    const [x, y] = NODES_4[i];
    const top = y + 88;
    const w = Math.max(name.length, (column || '').length) * 6 + 20;
    const h = column ? 36 : 24;
    const text = card(name);
    assert.ok(text, name);
    near(text.x, x, `${name} x`);
    near(text.y, top + 16, `${name} baseline`);
    assert.equal(text.font, '13px ui-monospace, monospace');
    assert.equal(text.align, 'center');
    const box = boxes[i];
    near(box.x, x - w / 2, `${name} card x`);
    near(box.y, top, `${name} card top`);
    near(box.w, w, `${name} card width`);
    assert.equal(box.h, h, `${name} card height`);
    const shadow = d.calls.filter((c) => c.name === 'fillRect' && c.fillStyle === 'rgba(0, 0, 0, 0.35)')[i].args;
    near(shadow[0], x - w / 2 + 3, `${name} shadow x`);
    near(shadow[1], top + 3, `${name} shadow y`);
    const dot = d.calls.filter((c) => c.name === 'fillRect' && c.fillStyle === '#1857d2')[i].args;
    near(dot[0], x - 4, `${name} dot x`);
    near(dot[1], y - 4, `${name} dot y`);
    assert.deepEqual(dot.slice(2), [8, 8]);
    if (column) {
      const col = d.texts.find((t) => t.text === column && t.fill === '#f39f19');
      near(col.y, top + 30, `${column} baseline`);
    }
  }
  assert.equal(d.texts.filter((t) => t.fill === '#f39f19').length, 2, 'no column text for null columns');

  const title = 'loans_raw is 14h stale, SLA is 6h';
  const banner = d.texts.find((t) => t.text === title);
  assert.deepEqual([banner.x, banner.y, banner.fill, banner.font, banner.align], [642, 54, '#f7f7f7', '15px ui-monospace, monospace', 'center']);
  const w = title.length * 6 + 34;
  assert.deepEqual(d.cards[0], { x: 640 - w / 2, y: 34, w, h: 30, fillStyle: '#12233f', globalAlpha: 1 });
  const strip = d.rects.find((r) => r.fillStyle === '#e90101');
  assert.deepEqual([strip.x, strip.y, strip.w, strip.h], [640 - w / 2, 34, 5, 30]);

  const stroke = d.calls.find((c) => c.name === 'stroke');
  assert.deepEqual(plain([stroke.strokeStyle, stroke.lineWidth, stroke.dash]), ['rgba(24, 87, 210, 0.55)', 3, [6, 8]]);
  assert.equal(d.calls.filter((c) => c.name === 'stroke').length, 1, 'one polyline, stroked once');
  // The dash and width stay inside the trail's own saved state.
  const after = page.walk.trailLayer.ctx.calls.at(-1);
  assert.equal(after.name, 'restore');
  assert.deepEqual(plain(after.dash), []);
  assert.equal(after.lineWidth, 1);
  // Order: trail, then banner, then cards, then the dog on top.
  const order = ['stroke', 'banner', 'loans_raw', 'credit_risk_v3'].map((what) => d.calls.findIndex((c) =>
    (what === 'stroke' ? c.name === 'stroke' : what === 'banner' ? c.args[0] === title : c.args[0] === what)));
  assert.deepEqual([...order].sort((a, b) => a - b), order);
  // The dog comes last, with the collar in red and no blue left.
  const lastCard = d.calls.findIndex((c) => c.args[0] === 'credit_risk_v3');
  const dogFills = d.calls.slice(lastCard).filter((c) => c.name === 'fillRect')
    .map((c) => /^rgb\((\d+),(\d+),(\d+)\)$/.exec(c.fillStyle)).filter(Boolean).map((m) => m.slice(1).map(Number));
  assert.ok(dogFills.some(([r, g, b]) => r > 200 && g < 50 && b < 50), 'red collar');
  assert.ok(!dogFills.some(([r, , b]) => b > 150 && b > r), 'no blue collar');
});

test('the walk finishes on the first frame past moves x 1600 + 1400, hiding the overlay once', () => {
  for (const [hops, end] of [[2, 3000], [4, 6200]]) {
    const bridge = fakeBridge();
    const page = walkPage({ bridge });
    page.clock = 500;
    page.walk.start({ path: path(hops), title: 't' });
    tickAt(page, 500 + end);
    assert.equal(page.walk.path.length, hops, `${hops} hops: not yet at ${end}`);
    assert.deepEqual(plain(bridge.calls), []);
    const last = tickAt(page, 500 + end + 1);
    assert.equal(page.walk.path.length, 0, `${hops} hops: done after ${end}`);
    assert.equal(frameName(page, last.sprite.rows), 'alert_b', 'the last frame is drawn before finishing');
    assert.equal(last.cards.length, hops + 1);
    assert.deepEqual(plain(bridge.calls), [['invoke', 'set_walk_overlay', { visible: false }]]);
    const idle = tickAt(page, 500 + end + 17);
    assert.deepEqual(idle.stageCalls.map((c) => c.name), ['clearRect'], 'idle frames only clear');
    assert.deepEqual([idle.added.trail, idle.added.banner, idle.added.cards].map(painting), [[], [], []], 'and draw on no layer');
    assert.equal(bridge.calls.length, 1);
  }
});

test('the stage and its layers hold pixels only while a walk plays, and give them back once idle or hidden', () => {
  const page = walkPage();
  const { walk } = page;
  // The stage, then each layer, whose rows are the stage's from its top.
  const layers = layersOf(walk).map(([, layer]) => layer.canvas);
  const size = () => [page.stage.width, page.stage.height, ...layers.flatMap((c) => [c.width, c.height])];
  const none = Array(8).fill(0);
  // While walking, every layer is the stage's width and a band of its rows.
  const walking = () => [1600, 1000, ...layers.flatMap((c) => [1600, c.height])];
  const bands = (what) => layers.forEach((c, i) => assert.ok(c.height > 0 && c.height < 1000, `${what}: band ${i} of ${c.height} rows`));
  const hide = (hidden) => {
    Object.defineProperty(page.document, 'hidden', { get: () => hidden, configurable: true });
    page.document.dispatchEvent(new page.window.Event('visibilitychange'));
  };
  assert.deepEqual(size(), none, 'idle from the start');
  page.resizeTo(1600, 1000);
  assert.deepEqual(size(), none, 'a resize while idle');
  page.clock = 100;
  page.walk.start({ path: path(2), title: 't' });
  assert.deepEqual(size(), [1600, 1000, 0, 0, 0, 0, 0, 0], 'a walk takes the window size; the layers wait for its first frame');
  tickAt(page, 100);
  assert.deepEqual(size(), walking(), 'the first frame gives each layer its band');
  bands('the first frame');
  hide(true);
  assert.deepEqual(size(), walking(), 'hidden while walking');
  hide(false);
  tickAt(page, 100 + 3001);
  assert.equal(page.walk.path.length, 0);
  assert.deepEqual(size(), walking(), 'the last frame stays drawn');
  bands('the last frame');
  tickAt(page, 100 + 3018);
  assert.deepEqual(size(), none, 'the first idle frame');
  // [what gives the pixels back once a request has ended a walk before an idle frame]
  const after = [['a resize once idle', () => page.resizeTo(1600, 1000)], ['hidden once idle', () => hide(true)]];
  for (const [what, idle] of after) {
    hide(false);
    page.walk.start({ path: path(2), title: 't' });
    tickAt(page, 100 + 3100);
    page.walk.start({ path: path(1) });
    assert.deepEqual(size(), walking(), `${what}: ended by a request, no idle frame yet`);
    bands(`${what}: ended by a request`);
    idle();
    assert.deepEqual(size(), none, what);
  }
});

test('two hops: the move, the rest, then the jump in place on the last node', () => {
  const page = walkPage();
  page.walk.start({ path: path(2) });
  const cases = [[450, 640, 380, true], [1200, 1160, 440, false], [1600 + 450, 1160, 380, false], [2700, 1160, 440, false]];
  for (const [elapsed, x, y, moving] of cases) {
    const { sprite } = tickAt(page, elapsed);
    near(sprite.style.x + 80, x, `x at ${elapsed}`);
    near(sprite.style.y + 80, y, `y at ${elapsed}`);
    assert.equal(frameName(page, sprite.rows).startsWith('walk_'), moving, `gait at ${elapsed}`);
  }
});

test('the gait follows the page clock in 110 ms steps, whenever the walk began', () => {
  // [page time, frame]: floor(time / 110) mod 4 picks the frame.
  const cases = [[1100, 'walk_c'], [1209, 'walk_c'], [1210, 'walk_d'], [1320, 'walk_a'], [1430, 'walk_b'], [1540, 'walk_c']];
  for (const startedAt of [1000, 1055]) {
    const page = walkPage();
    page.clock = startedAt;
    page.walk.start({ path: path(3) });
    for (const [now, frame] of cases) {
      assert.equal(frameName(page, tickAt(page, now).sprite.rows), frame, `started ${startedAt}, page time ${now}`);
    }
  }
});

test('requests: a new walk restarts from node 0; an unusable one ends the walk and hides', () => {
  const bridge = fakeBridge();
  const page = walkPage({ bridge });
  page.walk.start(WALK_EVENT);
  tickAt(page, 3000);
  page.clock = 3000;
  page.walk.start({ path: path(2), title: 'second' });
  assert.deepEqual([page.walk.path.length, page.walk.title, page.walk.startedAt], [2, 'second', 3000]);
  const d = tickAt(page, 3000);
  near(d.sprite.style.x + 80, 120, 'back on node 0');
  assert.ok(d.texts.some((t) => t.text === 'second'));
  assert.deepEqual(plain(bridge.calls), []);

  const unusable = [{ path: path(1) }, { path: [] }, { path: 'a,b' }, { path: { length: 3 } }, {}, null, 7, 'text', [path(3)]];
  for (const request of unusable) {
    page.walk.start({ path: path(3), title: 'x' });
    bridge.calls.length = 0;
    page.walk.start(request);
    assert.equal(page.walk.path.length, 0, JSON.stringify(request));
    assert.deepEqual(plain(bridge.calls), [['invoke', 'set_walk_overlay', { visible: false }]], JSON.stringify(request));
    const idle = tickAt(page, 9999);
    assert.deepEqual([idle.stageCalls.map((c) => c.name), ...[idle.added.trail, idle.added.banner, idle.added.cards].map(painting)], [['clearRect'], [], [], []]);
  }
});

test('the banner: none for a missing title, any other title shown as its text', () => {
  const page = walkPage();
  // [title, banner text; "" for no banner]
  const cases = [
    [undefined, ''], ['', ''], [null, ''], [0, ''], [false, ''],
    [12, '12'], [true, 'true'], ['<b>', '<b>'],
    // A title that cannot be made text draws no banner and throws nothing.
    [JSON.parse('{"toString": 1}'), ''],
  ];
  for (const [title, text] of cases) {
    page.walk.start({ path: path(2), title });
    assert.equal(page.walk.title, text, `title ${JSON.stringify(title)}`);
    const d = tickAt(page, 100);
    const strip = d.rects.some((r) => r.fillStyle === '#e90101');
    assert.equal(strip, text !== '', `strip for title ${JSON.stringify(title)}`);
    assert.equal(d.cards.length, text === '' ? 2 : 3, 'the two cards, and the banner box with a banner');
    if (text !== '') assert.ok(d.texts.some((t) => t.text === text && t.y === 54), `banner text ${text}`);
    // Without a banner its layer holds no pixels, and the mend of the whole stage draws nothing from it.
    assertBands(page, `title ${JSON.stringify(title)}`);
    const { canvas } = page.walk.bannerLayer;
    assert.equal(canvas.width * canvas.height > 0, text !== '', `pixels of the banner layer for title ${JSON.stringify(title)}`);
    const copies = d.stageCalls.filter((c) => c.name === 'drawImage' && c.args[0] === canvas).length;
    assert.equal(copies, text === '' ? 0 : 1, `copies of the banner for title ${JSON.stringify(title)}`);
  }
});

test('the banner and the cards measure and draw only the head of a long value, never half a surrogate pair', () => {
  const page = walkPage();
  const max = page.run('MorvoText').MAX;
  const dog = '\u{1F436}';
  const x = (n) => 'x'.repeat(n);
  // [case, value, what is drawn]
  const cases = [
    ['fits exactly', x(max), x(max)],
    ['a pair across the bound', x(max - 1) + dog + 'z', x(max - 1)],
    ['a pair ending at the bound', x(max - 2) + dog + 'z', x(max - 2) + dog],
    ['a 1 MiB word', 'w'.repeat(1 << 20), 'w'.repeat(max)],
  ];
  const short = { urn: 'urn:li:x:(p,short,PROD)', column: null };
  for (const [name, value, text] of cases) {
    // The same value as the title, as the first hop's URN and as its column.
    page.walk.start({ path: [{ urn: value, column: value }, short], title: value });
    assert.equal(page.walk.title, text, name);
    const d = tickAt(page, 100);
    assert.deepEqual(d.texts.map((t) => [t.text.length, t.y]).sort(), [[5, 440 + 88 + 16], [text.length, 54],
      [text.length, 440 + 88 + 16], [text.length, 440 + 88 + 30]].sort(), name);
    assert.ok(d.texts.filter((t) => t.text !== 'short').every((t) => t.text === text), `${name}: the head`);
    assert.ok(d.all.every((c) => c.name !== 'measureText' || c.args[0].length <= max), `${name}: measured`);
  }
});

test('a long URN is read once a walk, not on every frame', () => {
  const page = walkPage();
  const urn = { calls: 0, get urn() { this.calls += 1; return 'urn:li:x:(p,' + 'n'.repeat(1 << 20) + ',PROD)'; } };
  page.walk.start({ path: [urn, { urn: 'b' }] });
  for (const at of [0, 100, 500, 1500, 2500]) tickAt(page, at);
  assert.equal(urn.calls, 1);
  // A new walk reads its hops anew.
  page.walk.start({ path: [urn, { urn: 'b' }] });
  tickAt(page, 0);
  assert.equal(urn.calls, 2);
});

test('odd hops: not an object, or urn and column not text, draw an empty name and no column', () => {
  const page = walkPage();
  const hops = [null, 5, 'urn:li:x:(p,a.b,PROD)', { urn: 7, column: 3 }, { column: null }, { urn: 'urn:li:x:(p,ok,PROD)', column: '' }];
  page.walk.start({ path: hops });
  for (const elapsed of [-50, 0, 450, 5 * 1600 + 1400]) {
    const d = tickAt(page, elapsed);
    const names = d.texts.map((t) => t.text);
    assert.ok(names.every((text) => typeof text === 'string' && !/undefined|null|object|^\d+$/.test(text)), names.join('|'));
    for (const box of d.cards.filter((r) => r.y > 100)) assert.equal(box.h, 24);
  }
  const all = tickAt(page, 5 * 1600);
  assert.deepEqual(all.texts.map((t) => t.text), ['', '', '', '', '', 'ok']);
  assert.ok(all.sprite.rows, 'the dog is drawn');
});

test('missing frames: no dog, the rest is still drawn', () => {
  const page = walkPage({ frames: Object.create(null) });
  page.walk.start(WALK_EVENT);
  for (const elapsed of [450, 1200, 1700]) {
    const { rects } = tickAt(page, elapsed);
    assert.ok(rects.some((r) => r.fillStyle === '#12233f'), 'cards');
    assert.ok(!rects.some((r) => r.w === 5 && r.h === 5), 'no sprite squares');
  }
});

test('a resize during a walk keeps the timeline and re-lays the nodes; a missed resize is caught up', () => {
  const page = walkPage();
  page.walk.start(WALK_EVENT);
  page.resizeTo(1920, 1080);
  let d = tickAt(page, 1200);
  assert.deepEqual(d.stage.mends, [box(0, 0, 1920, 1080)], 'the stage repainted whole');
  near(d.sprite.style.x + 80, 120 + 1680 / 3, 'x of node 1, new layout');
  page.width = 800;
  page.height = 500;
  d = tickAt(page, 1300);
  assert.deepEqual([page.stage.width, page.stage.height], [800, 500]);
  assert.deepEqual(d.stage.mends, [box(0, 0, 800, 500)], 'the stage repainted whole');
  near(d.sprite.style.x + 80, 120 + 560 / 3, 'x of node 1, window size read on the frame');
});

test('on a display of ratio 2 the stage has two pixels per CSS pixel and the walk keeps its CSS geometry', () => {
  const page = walkPage();
  page.window.devicePixelRatio = 2;
  page.clock = 1000;
  page.walk.start(WALK_EVENT);
  assert.deepEqual([page.stage.width, page.stage.height, page.stage.style.width, page.stage.style.height],
    [2560, 1600, '1280px', '800px']);
  const d = tickAt(page, 1000 + 450);
  // Every part drawn in CSS pixels, two display pixels to each.
  assert.deepEqual(d.stage.dog[0], { ...d.stage.dog[0], name: 'setTransform', args: [2, 0, 0, 2, 0, 0] }, 'the dog');
  // Each layer's row 0 is the stage's row `top`.
  const { trailLayer, bannerLayer, cardLayer } = page.walk;
  assert.deepEqual(d.added.banner.find((c) => c.name === 'fillRect').matrix, [2, 0, 0, 2, 0, -bannerLayer.top], 'the banner');
  assert.deepEqual(d.added.cards.find((c) => c.name === 'fillRect').matrix, [2, 0, 0, 2, 0, -cardLayer.top], 'the cards');
  assert.deepEqual(d.added.trail.find((c) => c.name === 'stroke').matrix, [2, 0, 0, 2, 0, -trailLayer.top], 'the trail');
  assert.deepEqual(d.stage.mends, [box(0, 0, 2560, 1600)], 'the whole stage painted, in display pixels');
  near(d.sprite.style.x + 80, (120 + 466.67) / 2, 'dog x in CSS pixels');
  // The dog's squares are 10 × 10 display pixels, on whole pixels.
  const squares = d.rects.filter((r) => r.globalAlpha === 1 && r.fillStyle.startsWith('rgb('));
  assert.ok(squares.length > 300);
  assert.ok(squares.every((r) => r.w === 10 && r.h === 10 && Number.isInteger(r.x) && Number.isInteger(r.y)));
  // A display of another ratio, met on a frame, is taken up on that frame.
  page.window.devicePixelRatio = 1;
  tickAt(page, 1000 + 500);
  assert.deepEqual([page.stage.width, page.stage.height], [1280, 800]);
});

/** A walk of `hops` hops whose names, columns and title are each one 1 MiB word. */
function longWalk(hops) {
  const word = 'n'.repeat(1 << 20);
  const urn = `urn:li:x:(p,${word},PROD)`;
  return { path: Array.from({ length: hops }, () => ({ urn, column: word })), title: word };
}

test('a frame that reaches no new node mends only where the dog was and draws the dog, however many nodes it shows', () => {
  const far = 300 * 1600;
  // [case, walk, ratio, frames before, the frame]; frames of one pose come in the same gait step.
  const cases = [
    ['the fixture, moving', WALK_EVENT, 1, [0], 450],
    ['the fixture, resting', WALK_EVENT, 1, [0, 1000], 1200],
    ['the fixture at ratio 1.5, resting', WALK_EVENT, 1.5, [0, 1000], 1200],
    ['400 hops of 1 MiB names far on, moving', longWalk(400), 1, [0, far + 50], far + 100],
    ['400 hops of 1 MiB names far on, resting', longWalk(400), 1, [0, far + 1000], far + 1200],
  ];
  const shapes = new Map();
  for (const [name, event, ratio, before, at] of cases) {
    const page = walkPage();
    page.window.devicePixelRatio = ratio;
    page.walk.start(event);
    for (const now of before) tickAt(page, now);
    const was = page.dogInk;
    const d = tickAt(page, at);
    assert.deepEqual([d.added.trail, d.added.banner, d.added.cards], [[], [], []], `${name}: nothing on any layer`);
    // On the stage: the box the dog was drawn in, no more than a sprite and an edge of smoothing, then the dog.
    assert.deepEqual(d.kinds, ['dog'], name);
    const [mend] = d.stage.mends;
    const side = 160 * ratio + 2 * 2 + 2;
    assert.ok(mend.x1 - mend.x0 <= side && mend.y1 - mend.y0 <= side, `${name}: ${JSON.stringify(mend)} around ${JSON.stringify(was)}`);
    assert.deepEqual(d.stage.dog[0].args, [ratio, 0, 0, ratio, 0, 0], `${name}: the dog in CSS pixels`);
    assert.ok(painting(d.stage.dog).every((c) => c.name === 'fillRect'), `${name}: the dog's squares alone`);
    assert.ok(page.sprites.length === 1 && d.dog !== null, `${name}: the dog drawn once`);
    // The same pose costs the same calls, whatever the walk shows.
    const pose = frameName(page, d.sprite.rows);
    const shape = d.all.map((c) => c.name).join(' ');
    if (!shapes.has(pose)) shapes.set(pose, [name, shape]);
    const [first, expected] = shapes.get(pose);
    assert.equal(shape, expected, `${name}: the calls of ${first}`);
  }
  assert.deepEqual([...shapes.keys()].sort(), ['alert_b', 'walk_a']);
});

test('the frame that reaches a node adds its card alone, strokes the trail once anew and mends the card, the band and where the dog was', () => {
  const names = ['loans_raw', 'customer_features', 'income_avg_90d', 'credit_risk_v3'];
  // [case, walk, frames before, the frame, nodes it adds]
  const cases = [
    ['the next node', WALK_EVENT, [0, 1599], 1600, [2]],
    ['a dropped frame skips one', WALK_EVENT, [0, 1000], 4700, [2, 3]],
    ['six hops, four at once', { path: path(6), title: 't' }, [0], 4 * 1600 + 10, [2, 3, 4, 5]],
  ];
  for (const [name, event, before, at, adds] of cases) {
    const page = walkPage();
    page.walk.start(event);
    for (const now of before) tickAt(page, now);
    const d = tickAt(page, at);
    const reached = adds.at(-1);
    const label = (i) => (event === WALK_EVENT ? names[i] : `n${i}`);
    // The cards layer: each new node's card, in order, drawn as drawNode draws it; nothing cleared, nothing on the banner.
    const reference = page.document.createElement('canvas').getContext('2d');
    reference.setTransform(1, 0, 0, 1, 0, 0);
    for (const i of adds) page.walk.drawNode(i, reference);
    const same = (c) => [c.name, c.args, c.fillStyle, c.font, c.textAlign];
    assert.deepEqual(painting(d.added.cards).map(same), painting(reference.calls).map(same), `${name}: one drawNode per new node`);
    assert.deepEqual([d.added.banner, d.held], [[], []], `${name}: the banner stays, no layer is sized anew`);
    const cards = cardsOf(d.added.cards);
    assert.deepEqual(cards.map((card) => card.filter((c) => c.name === 'fillText')[0].args[0]), adds.map(label), name);
    cards.forEach((card, k) => {
      const x = 120 + (1040 * adds[k]) / (event.path.length - 1);
      near(card[0].args[0], x - 4, `${name}: dot of node ${adds[k]}`);
    });
    assert.ok(!d.added.cards.some((c) => c.name === 'clearRect' || c.name === 'drawImage'), `${name}: the cards shown stay`);
    // The trail layer: cleared whole, then one polyline through the node reached.
    const trail = painting(d.added.trail);
    assert.deepEqual(trail.map((c) => c.name), ['clearRect', 'beginPath', 'moveTo', ...Array(reached).fill('lineTo'), 'stroke'], `${name}: the trail`);
    const band = page.walk.trailLayer.canvas;
    assert.deepEqual([trail[0].args, trail[0].matrix], [[0, 0, band.width, band.height], IDENTITY]);
    assert.equal(d.trail.length, reached + 1, `${name}: trail points`);
    // The stage: where the dog was, each new card's ink, the band.
    assert.deepEqual([...d.kinds].sort(), ['band', ...adds.map(() => 'card'), 'dog'], `${name}: mends`);
    for (const ink of d.newCards) assert.ok(d.stage.mends.some((m) => holds(m, ink)), `${name}: ${JSON.stringify(ink)} mended`);
    // The picture: the banner and every node reached, each once.
    assert.equal(d.cards.length, 1 + reached + 1, `${name}: cards shown`);
  }
});

test('a new card is mended with all of its ink, glyphs that reach past the card included; ink not told mends the whole stage', () => {
  // Node 2's name reaches far left of its card, above its dot and below the card; the title above and below its box.
  const far = (text, font, align) => (text === 'income_avg_90d'
    ? { ...inkOf(text, font, align), actualBoundingBoxLeft: 300, actualBoundingBoxAscent: 120, actualBoundingBoxDescent: 60 }
    : text === WALK_EVENT.title ? { ...inkOf(text, font, align), actualBoundingBoxAscent: 40, actualBoundingBoxDescent: 30 }
      : inkOf(text, font, align));
  const untold = (text) => ({ width: String(text).length * 6 });
  // [case, measureText, ratio, mends of the frame that reaches node 2]
  const cases = [
    ['ink within the card', inkOf, 1, ['band', 'card', 'dog']],
    ['ink within the card, ratio 1.5', inkOf, 1.5, ['band', 'card', 'dog']],
    ['glyphs far past the card', far, 1, ['band', 'card', 'dog']],
    ['no ink told', untold, 1, ['band', 'dog', 'stage']],
  ];
  for (const [name, metrics, ratio, kinds] of cases) {
    const page = walkPage({ metrics });
    page.window.devicePixelRatio = ratio;
    page.walk.start(WALK_EVENT);
    tickAt(page, 0);
    tickAt(page, 1599);
    const d = tickAt(page, 1600);
    assert.deepEqual([...d.kinds].sort(), kinds, name);
    const [card] = cardsOf(onStage(page.walk.cardLayer, d.added.cards));
    const [ink] = d.newCards;
    if (metrics === far) assert.ok(!holds(inkOfCalls(page, card.filter((c) => c.name === 'fillRect')), ink), 'the glyphs reach past');
    if (metrics !== untold) assert.ok(d.stage.mends.some((m) => holds(m, ink)), `${name}: ${JSON.stringify(ink)}`);
    // Where the ink is not told, the banner and the cards may reach anywhere: their layers hold the whole stage.
    const whole = metrics === untold ? [0, page.stage.height] : null;
    if (whole) assert.deepEqual([rowsOf(page.walk.bannerLayer), rowsOf(page.walk.cardLayer)], [whole, whole], `${name}: whole-stage layers`);
    else assertBands(page, name);
    assert.equal(d.cards.length, 1 + 3, `${name}: the banner and the cards reached, each once`);
  }
});

test('a card whose ink reaches past the cards layer\'s band repaints every layer with a band that holds it; ink within the slack does not', () => {
  const names = ['loans_raw', 'customer_features', 'income_avg_90d', 'credit_risk_v3'];
  // The last node's name reaches `ascent` above and `descent` below its baseline.
  const tall = (ascent, descent) => (text, font, align) => (text === 'credit_risk_v3'
    ? { ...inkOf(text, font, align), actualBoundingBoxAscent: ascent, actualBoundingBoxDescent: descent }
    : inkOf(text, font, align));
  // [case, measureText, ratio, whether the frame that reaches the last node paints every layer anew]
  const cases = [
    ['far below', tall(10, 200), 1, true],
    ['far above', tall(300, 3), 1, true],
    ['far below, ratio 1.5', tall(10, 200), 1.5, true],
    ['below, within the slack', tall(10, 30), 1, false],
    ['above, within the slack', tall(150, 3), 1, false],
  ];
  for (const [name, metrics, ratio, anew] of cases) {
    const page = walkPage({ metrics });
    page.window.devicePixelRatio = ratio;
    page.walk.start(WALK_EVENT);
    tickAt(page, 0);
    const d = tickAt(page, 4700);
    const [ink] = cardsOf(heldOf(page, page.walk.cardLayer)).slice(-1).map((card) => inkOfCalls(page, card));
    const [top, bottom] = rowsOf(page.walk.cardLayer);
    assert.ok(top <= ink.y0 && ink.y1 <= bottom, `${name}: band ${top}-${bottom} holds ${JSON.stringify(ink)}`);
    if (anew) {
      assert.deepEqual(d.kinds, ['stage'], `${name}: the whole stage mended`);
      assert.deepEqual(d.held, ['trail', 'banner', 'cards'], `${name}: every layer held anew`);
      assertBands(page, name);
    } else {
      assert.deepEqual([...d.kinds].sort(), ['band', 'card', 'card', 'dog'], `${name}: the new cards mended`);
      assert.deepEqual(d.held, [], `${name}: no layer held anew`);
    }
    // The picture: the banner, every card once, one trail.
    const shown = d.texts.filter((t) => t.fill === '#f7f7f7' && t.y > 100).map((t) => t.text);
    assert.deepEqual(shown, names, `${name}: every card once`);
    assert.equal(d.cards.length, 1 + names.length, `${name}: the banner and the cards`);
    assert.equal(d.calls.filter((c) => c.name === 'stroke').length, 1, `${name}: one trail`);
    // The band now holds the card: the next frame mends only where the dog was.
    assert.deepEqual(tickAt(page, 4800).kinds, ['dog'], `${name}: the next frame`);
  }
});

test('a start, a resize or another pixel ratio paints every layer anew, each the stage\'s width and its band\'s rows, for the nodes then shown', () => {
  const fixture = ['loans_raw', 'customer_features', 'income_avg_90d'];
  // [case, what happens after the frames at 0 and 1700, window, ratio, hops, the next frame's cards]
  const cases = [
    ['a new walk', (page) => { page.clock = 1750; page.walk.start({ path: path(3), title: 'second' }); }, [1280, 800], 1, 3, ['n0', 'n1']],
    ['a resize', (page) => page.resizeTo(1000, 600), [1000, 600], 1, 4, fixture],
    ['a resize not told', (page) => { page.width = 900; page.height = 700; }, [900, 700], 1, 4, fixture],
    ['ratio 2', (page) => { page.window.devicePixelRatio = 2; }, [1280, 800], 2, 4, fixture],
    ['ratio 1.25 and a resize', (page) => { page.window.devicePixelRatio = 1.25; page.resizeTo(1366, 768); }, [1366, 768], 1.25, 4, fixture],
  ];
  for (const [name, change, [W, H], r, hops, shown] of cases) {
    const page = walkPage();
    page.walk.start(WALK_EVENT);
    tickAt(page, 0);
    tickAt(page, 1700);
    change(page);
    const d = tickAt(page, 1800);
    const { walk } = page;
    const [w, h] = [Math.round(W * r), Math.round(H * r)];
    // The stage has the window's size; each layer the stage's width and the rows its part can reach.
    assert.deepEqual([page.stage.width, page.stage.height], [w, h], name);
    assertBands(page, name);
    // The stage: the layers' sum, whole, then the dog.
    assert.deepEqual(d.stage.mends, [box(0, 0, w, h)], name);
    // Every layer sized anew, which clears it; the trail cleared whole once more before its stroke; all drawn in CSS pixels.
    assert.deepEqual(d.held, ['trail', 'banner', 'cards'], `${name}: every layer held anew`);
    const [trail, banner, cards] = [painting(d.added.trail), painting(d.added.banner), painting(d.added.cards)];
    assert.deepEqual([trail[0].args, trail[0].matrix], [[0, 0, w, walk.trailLayer.canvas.height], IDENTITY], `${name}: trail cleared`);
    assert.equal([...trail, ...banner, ...cards].filter((c) => c.name === 'clearRect').length, 1, name);
    assert.deepEqual(trail.at(-1).matrix, [r, 0, 0, r, 0, -walk.trailLayer.top], `${name}: the trail in CSS pixels`);
    assert.ok(banner.length > 0 && banner.every((c) => sameList(c.matrix, [r, 0, 0, r, 0, -walk.bannerLayer.top])), `${name}: the banner in CSS pixels`);
    assert.ok(cards.every((c) => sameList(c.matrix, [r, 0, 0, r, 0, -walk.cardLayer.top])), `${name}: the cards in CSS pixels`);
    // What they hold: the trail and a card for each node shown, at the new layout.
    const at = (i) => [120 + ((W - 240) * i) / (hops - 1), 0.55 * H - Math.sin((i / (hops - 1)) * Math.PI) * 0.12 * H];
    assert.equal(d.trail.length, shown.length, `${name}: trail points`);
    d.trail.forEach(([x, y], i) => { near(x, at(i)[0], `${name}: trail x ${i}`); near(y, at(i)[1], `${name}: trail y ${i}`); });
    const names = d.texts.filter((t) => t.fill === '#f7f7f7' && t.y > 100);
    assert.deepEqual(names.map((t) => t.text), shown, name);
    names.forEach((t, i) => near(t.x, at(i)[0], `${name}: card x ${i}`));
    assert.equal(d.cards.length, shown.length + 1, `${name}: the cards and the banner`);
  }
});

test('a frame time that goes back to an earlier node paints the layers anew for it; back within a node, only the dog moves', () => {
  const names = ['loans_raw', 'customer_features', 'income_avg_90d', 'credit_risk_v3'];
  // [case, frame before, the frame, node reached, layers painted anew]
  const cases = [
    ['back two nodes', 4700, 1000, 1, true],
    ['back before the start', 1700, -20, 1, true],
    ['back within the last node', 4700, 3300, 3, false],
  ];
  for (const [name, before, at, reached, anew] of cases) {
    const page = walkPage();
    page.walk.start(WALK_EVENT);
    tickAt(page, 0);
    tickAt(page, before);
    const d = tickAt(page, at);
    assert.deepEqual(d.kinds, anew ? ['stage'] : ['dog'], name);
    assert.deepEqual(d.held, anew ? ['trail', 'banner', 'cards'] : [], `${name}: the layers held anew`);
    assert.equal(d.added.cards.some((c) => c.name === 'fillText'), anew, `${name}: the cards drawn anew`);
    assert.equal(d.added.trail.some((c) => c.name === 'stroke'), anew, `${name}: the trail drawn anew`);
    // The picture never shows a node not yet reached.
    const shown = d.texts.filter((t) => t.fill === '#f7f7f7' && t.y > 100).map((t) => t.text);
    assert.deepEqual(shown, names.slice(0, reached + 1), name);
    assert.equal(d.trail.length, reached + 1, `${name}: trail points`);
  }
});

test('finish: without the host only idles; a rejecting or throwing bridge is ignored', async () => {
  const plain = walkPage();
  plain.walk.start(WALK_EVENT);
  plain.walk.finish();
  assert.equal(plain.walk.path.length, 0);
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on('unhandledRejection', onUnhandled);
  try {
    for (const invoke of [() => Promise.reject(new Error('no')), () => { throw new Error('sync'); }, () => undefined]) {
      const page = walkPage({ bridge: fakeBridge({ invoke }) });
      page.walk.start(WALK_EVENT);
      assert.doesNotThrow(() => page.walk.tick(7000));
      assert.equal(page.walk.path.length, 0);
    }
    await settle();
  } finally {
    process.off('unhandledRejection', onUnhandled);
  }
  assert.deepEqual(unhandled, []);
});

test('page start inside the host: subscribe, then the frame loop; each message starts a walk', async () => {
  const bridge = fakeBridge();
  const page = loadWalkPage({ bridge });
  await settle();
  assert.deepEqual(page.fetched, ['sprites/morvo.txt']);
  assert.deepEqual(plain(bridge.calls), [['listen', 'morvo://walk']]);
  assert.equal(page.frames.length, 1, 'the frame loop runs');
  page.frame(16);
  assert.deepEqual(page.ctx.calls.map((c) => c.name), ['clearRect'], 'idle until a request');
  page.clock = 100;
  bridge.listeners['morvo://walk']({ event: 'morvo://walk', payload: WALK_EVENT, id: 3 });
  page.ctx.reset();
  page.frame(116);
  assert.ok(picture(page).calls.some((c) => c.name === 'fillText' && c.args[0] === 'loans_raw'));
  assert.equal(page.frames.length, 1, 'the next frame is requested');
  // A message without a usable payload only ends the walk.
  assert.doesNotThrow(() => bridge.listeners['morvo://walk']({ event: 'morvo://walk', payload: null, id: 4 }));
  assert.deepEqual(plain(bridge.calls.at(-1)), ['invoke', 'set_walk_overlay', { visible: false }]);
  assert.equal(page.startFailure, null);
});

test('inside the host, through its bridge: the walk message as the host writes it plays, then the hide goes out', async () => {
  const posted = [];
  const page = loadWalkPage({ host: (text) => { posted.push(JSON.parse(text)); return { ok: null }; } });
  await settle();
  assert.deepEqual(posted.map((m) => m.cmd), ['plugin:event|listen']);
  const { event, handler } = posted[0].args;
  assert.equal(event, 'morvo://walk');
  // The host writes the emitted event object into the message as JSON: it arrives as an object.
  const message = JSON.stringify({ event: 'morvo://walk', payload: WALK_EVENT, id: handler });
  page.clock = 100;
  page.run(`__MORVO_BRIDGE__.deliver(${message})`);
  page.ctx.reset();
  page.frame(116);
  const texts = picture(page).calls.filter((c) => c.name === 'fillText').map((c) => c.args[0]);
  assert.ok(texts.includes(WALK_EVENT.title) && texts.includes('loans_raw'), texts.join('|'));
  page.frame(100 + 6201);
  assert.deepEqual(posted.at(-1), { cmd: 'set_walk_overlay', args: { visible: false } });
  assert.deepEqual(page.logs, []);
});

test('page start stops at a failed load or a failed subscription: no loop, no hide', async () => {
  const cases = [
    ['load', { fail: true, bridge: fakeBridge() }],
    ['listen', { bridge: fakeBridge({ listen: () => Promise.reject(new Error('denied')) }) }],
  ];
  for (const [what, options] of cases) {
    const page = loadWalkPage(options);
    await settle();
    await page.started;
    assert.ok(page.startFailure, `${what}: the start fails`);
    assert.equal(page.frames.length, 0, `${what}: no frame loop`);
    assert.ok(!options.bridge.calls.some((c) => c[0] === 'invoke'), `${what}: never asks to hide`);
    assert.deepEqual(page.logs, [], `${what}: reports nothing of its own`);
  }
});

test('page start in a plain browser: the fragment starts the walk, anything else leaves it empty', async () => {
  const encoded = '#' + encodeURIComponent(JSON.stringify(WALK_EVENT));
  const page = loadWalkPage({ hash: encoded });
  page.clock = 50;
  await settle();
  assert.equal(page.frames.length, 1);
  page.frame(60);
  assert.ok(picture(page).calls.some((c) => c.name === 'fillText' && c.args[0] === WALK_EVENT.title));

  for (const hash of ['', '#', '#not%20json', '#%E0%A4%A', '#' + encodeURIComponent('{"path":'), '#null', '#' + encodeURIComponent('{"path":[1]}')]) {
    const empty = loadWalkPage({ hash });
    await settle();
    assert.equal(empty.startFailure, null, hash);
    assert.equal(empty.frames.length, 1, `${hash}: the loop runs`);
    for (const now of [16, 1000, 4000]) {
      empty.ctx.reset();
      empty.frame(now);
      assert.deepEqual(empty.ctx.calls.map((c) => c.name), ['clearRect'], `${hash} at ${now}`);
    }
    assert.deepEqual(empty.logs, [], hash);
  }
});
