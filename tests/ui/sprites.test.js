'use strict';
// The sprite library: parser, colour arithmetic, drawing, loading.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createFakeContext } = require('./lib/fake_canvas');
const { CHARACTER_FILE, loadSpriteLibrary, plain } = require('./lib/sprites_load');

const { MorvoSprites: S, added } = loadSpriteLibrary();
const frames = S.parseSprites(CHARACTER_FILE);
const RIM = '#e8edf5';

/** Sprite cells "x,y" -> fillStyle of the rects of one draw, in canvas space. */
function cellMap(rects, scale, { x = 0, y = 0 } = {}) {
  const cells = new Map();
  for (const r of rects) {
    assert.equal(r.w, scale);
    assert.equal(r.h, scale);
    cells.set(`${(r.x - x) / scale},${(r.y - y) / scale}`, r.fillStyle);
  }
  return cells;
}

function draw(rows, scale, style) {
  const ctx = createFakeContext();
  S.drawFrame(ctx, rows, scale, style);
  return ctx;
}

const bodyRects = (ctx) => ctx.rects().filter((r) => r.fillStyle !== RIM);
const rimRects = (ctx) => ctx.rects().filter((r) => r.fillStyle === RIM);

test('the script defines only MorvoSprites, with its seven members and palette', () => {
  assert.deepEqual(added, ['MorvoSprites']);
  assert.deepEqual(Object.keys(S).sort(),
    ['PALETTE', 'PIXELS', 'dimmed', 'drawFrame', 'load', 'parseSprites', 'shaded']);
  assert.equal(S.PIXELS, 32);
  assert.deepEqual(plain(S.PALETTE), {
    k: '#160f0a', w: '#d99347', g: '#a96b2c', a: '#2a2119',
    o: '#15100c', b: '#2668e8', d: '#16408f', r: '#f22525',
  });
});

test('parseSprites: headings, comments, blank lines and white space', () => {
  const cases = [
    ['one frame', '# a\nxy\nzw\n', { a: ['xy', 'zw'] }],
    ['CR LF line ends and trailing blanks are trimmed', '# a \r\nxy \t\r\nzw\r\n', { a: ['xy', 'zw'] }],
    ['a heading needs no blank after "#"', '#a\nx\n', { a: ['x'] }],
    ['blanks around the name', '#   a_b   \nx\n', { a_b: ['x'] }],
    ['blank lines inside a frame are skipped', '# a\nx\n\n   \r\ny\n', { a: ['x', 'y'] }],
    ['leading blanks of a row stay', '# a\n  x\n', { a: ['  x'] }],
    ['a line with a blank before "#" is a row', '# a\n #b\n', { a: [' #b'] }],
    ['rows before any heading are dropped', 'x\ny\n# a\nz\n', { a: ['z'] }],
    ['an upper-case heading is a comment that drops the rows under it',
      '# a\nx\n# Idle_a\ny\n# b\nz\n', { a: ['x'], b: ['z'] }],
    ['a digit, a hyphen or a second word makes a comment',
      '# a1\nx\n# a-b\ny\n# two words\nz\n', {}],
    ['"#" alone and "# " + text are comments', '#\n# Morvo, 32x32.\nx\n', {}],
    ['a heading right after a heading stores nothing', '# a\n# b\ny\n', { b: ['y'] }],
    ['an empty heading keeps an earlier frame of that name', '# a\nx\n# a\n# b\ny\n', { a: ['x'], b: ['y'] }],
    ['a later frame of the same name replaces it', '# a\nx\n# b\ny\n# a\nz\n', { a: ['z'], b: ['y'] }],
    ['the last frame needs no line end', '# a\nx', { a: ['x'] }],
    ['rows of any length and letters are kept', '# a\n.\nQ!?r..\n', { a: ['.', 'Q!?r..'] }],
    ['nothing at all', '', {}],
  ];
  for (const [name, text, expected] of cases) {
    assert.deepEqual(plain(S.parseSprites(text)), expected, name);
  }
});

test('parseSprites stores frames named like Object members as frames', () => {
  const map = S.parseSprites('# __proto__\nx\n# constructor\ny\n');
  assert.deepEqual(Object.keys(map).sort(), ['__proto__', 'constructor']);
  assert.deepEqual(plain(map.constructor), ['y']);
  assert.equal(map.toString, undefined, 'a missing frame reads as absent');
});

test('the character file parses to 24 frames of 32 x 32, LF or CR LF alike', () => {
  assert.equal(Object.keys(frames).length, 24);
  for (const [name, rows] of Object.entries(frames)) {
    assert.equal(rows.length, 32, name);
    for (const row of rows) assert.match(row, /^[.kwgaobd]{32}$/, name);
  }
  assert.ok(CHARACTER_FILE.includes('\r\n'));
  assert.deepEqual(plain(S.parseSprites(CHARACTER_FILE.replace(/\r\n/g, '\n'))), plain(frames));
});

test('dimmed and shaded give the table of every palette colour', () => {
  // letter: [dimmed, lit by 1.03, lit by 0.76]
  const table = {
    w: ['rgb(109,74,36)', 'rgb(224,151,73)', 'rgb(165,112,54)'],
    g: ['rgb(85,54,22)', 'rgb(174,110,45)', 'rgb(128,81,33)'],
    a: ['rgb(21,17,13)', 'rgb(43,34,26)', 'rgb(32,25,19)'],
    o: ['rgb(11,8,6)', 'rgb(22,16,12)', 'rgb(16,12,9)'],
    b: ['rgb(19,52,116)', 'rgb(39,107,239)', 'rgb(29,79,176)'],
    d: ['rgb(11,32,72)', 'rgb(23,66,147)', 'rgb(17,49,109)'],
    r: ['rgb(121,19,19)', 'rgb(249,38,38)', 'rgb(184,28,28)'],
    k: ['rgb(11,8,5)'],
  };
  for (const [letter, [dim, top, bottom]] of Object.entries(table)) {
    assert.equal(S.dimmed(S.PALETTE[letter]), dim, letter);
    if (top) assert.equal(S.shaded(S.PALETTE[letter], 1.03), top, letter);
    if (bottom) assert.equal(S.shaded(S.PALETTE[letter], 0.76), bottom, letter);
  }
  // 255 × 1.03 is capped rather than written as 263.
  assert.equal(S.shaded('#ff80ff', 1.03), 'rgb(255,132,255)');
  // An exact half goes up, even where banker's rounding would go down.
  assert.equal(S.shaded('#050301', 0.5), 'rgb(3,2,1)');
});

test('drawFrame lights each row from the top down and never lights the outline', () => {
  const scale = 4;
  const cells = cellMap(bodyRects(draw(frames.idle_a, scale)), scale);
  // Row 9: 217 × light is exactly 206.5 in double precision and must become 207.
  assert.equal(cells.get('14,9'), 'rgb(207,140,68)');
  assert.equal(cells.get('18,9'), '#160f0a', 'the eye is outline colour, unlit');
  assert.equal(cells.get('17,1'), '#160f0a');
  assert.equal(cells.get('5,28'), S.shaded(S.PALETTE.w, 1.03 + (0.76 - 1.03) * (28 / 31)));
  // The top row takes 1.03 and the bottom row 0.76, whatever the row count.
  assert.deepEqual(bodyRects(draw(['w', 'w'], 1)).map((r) => r.fillStyle), ['rgb(224,151,73)', 'rgb(165,112,54)']);
  // One square per painted cell, nothing for ".".
  const painted = frames.idle_a.join('').replace(/\./g, '').length;
  assert.equal(cells.size, painted);
});

test('drawFrame places the frame by x, y, bob and any scale, each edge on the nearest whole pixel', () => {
  const rows = ['w.', '.k'];
  // Edges at x 10, 12.5, 15 and y 15, 17.5, 20: the halves go upward.
  const rects = bodyRects(draw(rows, 2.5, { x: 10, y: 20, bob: -2 }));
  assert.deepEqual(rects.map(({ x, y, w, h }) => [x, y, w, h]), [[10, 15, 3, 3], [13, 18, 2, 2]]);
});

test('every square covers whole pixels and meets its neighbours, under any offset, squash, mirror or scale', () => {
  // A solid block, so that each cell has neighbours on every side.
  const rows = ['wwwww', 'wgggw', 'wwwww', 'kkkkk'];
  const squash = (q, size = 128) => [1 + q, 0, 0, 1 - q, size / 2 - (size / 2) * (1 + q), size - size * (1 - q)];
  const cases = [
    // [name, transform before the draw, scale, style]
    ['the walking bob, 0.35 sprite px at scale 4', [1, 0, 0, 1, 0, 0], 4, { bob: -0.35 }],
    ['the entry squash at its peak, 0.09', squash(0.09), 4, {}],
    ['the squash on its way, mirrored, shaken and bobbing', [...squash(0.05).slice(0, 4), squash(0.05)[4] + 1, squash(0.05)[5]], 4,
      { flip: true, bob: -0.3 }],
    ['the overlay on a display of ratio 2, at a fractional place', [2, 0, 0, 2, 0, 0], 5, { x: 386.37, y: 276.86 }],
    ['a fractional scale', [1, 0, 0, 1, 0, 0], 2.7, { x: 0.5, y: 0.25 }],
  ];
  for (const [name, [a, b, c, d, e, f], scale, style] of cases) {
    const ctx = createFakeContext();
    ctx.setTransform(a, b, c, d, e, f);
    S.drawFrame(ctx, rows, scale, { rim: false, ...style });
    const rects = ctx.rects();
    assert.equal(rects.length, 20, name);
    for (const r of rects) {
      assert.ok([r.x, r.y, r.w, r.h].every(Number.isInteger), `${name}: ${JSON.stringify(r)} is not whole`);
    }
    // Row by row in draw order; under a mirror the columns run right to left.
    const exactX = (col) => a * (style.x || 0) + e + a * scale * (style.flip ? rows[0].length - col : col);
    const exactY = (row) => d * ((style.y || 0) + (style.bob || 0) * scale + row * scale) + f;
    for (let y = 0; y < rows.length; y++) {
      const line = rects.slice(y * 5, y * 5 + 5).sort((p, q) => p.x - q.x);
      for (let x = 0; x + 1 < line.length; x++) {
        assert.equal(line[x].x + line[x].w, line[x + 1].x, `${name}: a gap or overlap in row ${y}`);
      }
      if (y + 1 < rows.length) {
        assert.equal(line[0].y + line[0].h, rects[(y + 1) * 5].y, `${name}: a gap or overlap below row ${y}`);
      }
      assert.ok(Math.abs(line[0].y - exactY(y)) <= 0.5, `${name}: row ${y} moved by more than half a pixel`);
      const left = Math.min(exactX(0), exactX(5));
      assert.ok(Math.abs(line[0].x - left) <= 0.5, `${name}: row ${y} shifted sideways by more than half a pixel`);
    }
    assert.deepEqual(ctx.matrix, [a, b, c, d, e, f], `${name}: the transform is restored`);
  }
  // The bob of 1.4 px moves the whole dog by one whole pixel, every square still 4 × 4.
  const bobbed = draw(rows, 4, { bob: -0.35, rim: false }).rects();
  assert.ok(bobbed.every((r) => r.w === 4 && r.h === 4), 'the squares keep their size');
  assert.deepEqual([bobbed[0].x, bobbed[0].y], [0, -1]);
});

test('a turned transform paints the squares where they fall', () => {
  const ctx = createFakeContext();
  ctx.rotate(0.3);
  S.drawFrame(ctx, ['ww'], 2.5, { x: 0.25, rim: false });
  assert.deepEqual(ctx.calls.filter((call) => call.name === 'fillRect').map((call) => call.args), [[0.25, 0, 2.5, 2.5], [2.75, 0, 2.5, 2.5]]);
});

test('drawFrame repaints the collar and leaves it lit by row', () => {
  const cases = [
    // collar letter, expected fill on row 14, on row 15
    ['r', 'rgb(220,34,34)', 'rgb(218,33,33)'],
    [undefined, S.shaded('#2668e8', 1.03 + (0.76 - 1.03) * (14 / 31)), S.shaded('#16408f', 1.03 + (0.76 - 1.03) * (15 / 31))],
    ['z', undefined, undefined], // not a palette letter: the collar stays transparent
  ];
  for (const [collar, upper, lower] of cases) {
    const cells = cellMap(bodyRects(draw(frames.idle_a, 1, { collar })), 1);
    for (let x = 13; x <= 20; x++) {
      assert.equal(cells.get(`${x},14`), upper, `collar ${collar} at ${x},14`);
      assert.equal(cells.get(`${x},15`), lower, `collar ${collar} at ${x},15`);
    }
    assert.equal(cells.get('14,9'), 'rgb(207,140,68)', 'the coat is not recoloured');
  }
});

test('drawFrame with dim: half brightness, no light, outline rgb(11,8,5)', () => {
  const cells = cellMap(bodyRects(draw(frames.idle_a, 1, { dim: true })), 1);
  assert.equal(cells.get('18,9'), 'rgb(11,8,5)');
  const byLetter = new Map();
  frames.idle_a.forEach((row, y) => [...row].forEach((letter, x) => {
    if (letter === '.') return;
    const fill = cells.get(`${x},${y}`);
    if (!byLetter.has(letter)) byLetter.set(letter, new Set());
    byLetter.get(letter).add(fill);
  }));
  for (const [letter, fills] of byLetter) {
    assert.deepEqual([...fills], [S.dimmed(S.PALETTE[letter])], letter);
  }
});

test('the rim lies on transparent four-neighbours only, never on blanks', () => {
  // Two leading blanks and an unknown letter: neither paints, both count as
  // silhouette, so no rim reaches into them; diagonals get no rim.
  const cases = [
    [['...', '.w.', '...'], ['1,1'], ['0,1', '1,0', '1,2', '2,1']],
    [['  w.', '....', 'z...'], ['2,0'], ['0,1', '1,1', '1,2', '2,1', '3,0']],
  ];
  for (const [rows, body, rim] of cases) {
    const cells = draw(rows, 1);
    assert.deepEqual([...cellMap(bodyRects(cells), 1).keys()], body, rows.join('/'));
    assert.deepEqual([...cellMap(rimRects(cells), 1).keys()].sort(), rim, rows.join('/'));
  }
  const ctx = draw(['  w.', '....', 'z...'], 1);
  // The rim goes under the body.
  const names = ctx.calls.filter((c) => c.name === 'fillRect').map((c) => c.fillStyle === RIM);
  assert.equal(names.lastIndexOf(true) < names.indexOf(false), true);
});

test('the tail cells on column 0 get no rim to their left', () => {
  const rim = cellMap(rimRects(draw(frames.idle_a, 1)), 1);
  for (const key of rim.keys()) {
    const [x, y] = key.split(',').map(Number);
    assert.ok(x >= 0 && x < 32 && y >= 0 && y < 32, key);
  }
  assert.equal(rim.has('0,17'), false);
  assert.equal(rim.has('17,0'), true, 'over the ear tip');
});

test('the rim follows the draw opacity; globalAlpha is 1 afterwards', () => {
  const ctx = draw(['w.'], 2, { alpha: 0.35 });
  const [rim] = rimRects(ctx);
  const [body] = bodyRects(ctx);
  assert.ok(Math.abs(rim.globalAlpha - 0.105) < 1e-12);
  assert.equal(body.globalAlpha, 0.35);
  assert.equal(ctx.globalAlpha, 1);
  assert.equal(ctx.fillStyle === RIM, false, 'the rim state was restored');
  const opaque = createFakeContext();
  opaque.globalAlpha = 0.2;
  S.drawFrame(opaque, ['w'], 1);
  assert.equal(opaque.calls.find((c) => c.name === 'fillRect').globalAlpha, 1, 'no alpha means opaque');
  assert.equal(opaque.globalAlpha, 1);
});

test('an absent frame touches nothing; a frame without rows paints nothing', () => {
  for (const style of [undefined, { flip: true, alpha: 0.5 }]) {
    const ctx = createFakeContext();
    ctx.globalAlpha = 0.4;
    S.drawFrame(ctx, undefined, 4, style);
    S.drawFrame(ctx, null, 4, style);
    assert.deepEqual(ctx.calls, []);
    assert.equal(ctx.globalAlpha, 0.4);
    const empty = draw([], 4, style);
    assert.deepEqual(empty.rects(), []);
    assert.equal(empty.globalAlpha, 1);
    assert.deepEqual(empty.matrix, [1, 0, 0, 1, 0, 0]);
  }
});

test('rim false paints the body only', () => {
  const ctx = draw(frames.idle_a, 1, { rim: false });
  assert.deepEqual(rimRects(ctx), []);
  assert.equal(ctx.rects().length, frames.idle_a.join('').replace(/\./g, '').length);
  for (const rim of [undefined, null, 0, '']) {
    assert.ok(rimRects(draw(['w.'], 1, { rim })).length > 0, `rim ${rim} still draws the rim`);
  }
});

test('flip mirrors body and rim inside the same rectangle', () => {
  const rows = ['kw..', '.aa.'];
  const scale = 3;
  const at = { x: 7, y: 5 };
  const plainDraw = draw(rows, scale, at);
  const flipped = draw(rows, scale, { ...at, flip: true });
  const mirror = (cells) => new Map([...cells].map(([key, fill]) => {
    const [x, y] = key.split(',').map(Number);
    return [`${rows[0].length - 1 - x},${y}`, fill];
  }));
  for (const pick of [bodyRects, rimRects]) {
    const a = cellMap(pick(plainDraw), scale, at);
    const b = cellMap(pick(flipped), scale, at);
    assert.deepEqual(new Map([...b].sort()), new Map([...mirror(a)].sort()));
  }
  assert.equal(cellMap(bodyRects(flipped), scale, at).get('3,0'), '#160f0a', 'the left cell lands on the right');
  assert.deepEqual(flipped.matrix, [1, 0, 0, 1, 0, 0], 'the transform is restored');
  // The head, on the right in the art, is painted on the left when flipped.
  const head = cellMap(bodyRects(draw(frames.idle_a, 1, { flip: true })), 1);
  assert.equal(head.get('2,10'), '#160f0a', 'the nose edge');
  assert.equal(head.get('29,10'), undefined);
});

test('a single-row frame is painted with the top light, not NaN', () => {
  const [rect] = bodyRects(draw(['w'], 1));
  assert.equal(rect.fillStyle, 'rgb(224,151,73)');
});

test('load fetches the character file on every call and ignores the status', async () => {
  const requests = [];
  const fetch = async (url) => {
    requests.push(url);
    return { status: 404, ok: false, text: async () => '# a\nxy\n' };
  };
  const { MorvoSprites } = loadSpriteLibrary({ fetch });
  assert.deepEqual(plain(await MorvoSprites.load()), { a: ['xy'] });
  await MorvoSprites.load();
  assert.deepEqual(requests, ['sprites/morvo.txt', 'sprites/morvo.txt']);

  const failing = loadSpriteLibrary({ fetch: async () => { throw new Error('offline'); } });
  await assert.rejects(failing.MorvoSprites.load(), /offline/);
});
