'use strict';
// The overlay page in headless Chromium, served from ui/ over loopback: the
// fixture's walk handed over in the address fragment, rendered at chosen
// page-clock times (screenshots kept under build/screenshots/walk/), the
// page left empty without a usable fragment, and the layered stage compared
// pixel for pixel with the picture drawn whole, frame after frame.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, serve, launch } = require('./lib/browser.js');
const { decodePng } = require('../ui/lib/pet_png.js');

const SHOTS = path.join(ROOT, 'build', 'screenshots', 'walk');
const WALK_EVENT = fs.readFileSync(path.join(ROOT, 'ui', 'fixture.jsonl'), 'utf8')
  .split('\n').map((line) => line.trim()).filter((line) => line && !line.startsWith('//'))
  .map((line) => JSON.parse(line)).find((event) => Array.isArray(event.path));
const NODES = [[120, 440], [466.67, 356.86], [813.33, 356.86], [1160, 440]];
const CARDS = [['loans_raw', 'income'], ['customer_features', 'income_avg_90d'], ['income_avg_90d', ''], ['credit_risk_v3', '']];

let server;
let browser;

test.before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  server = await serve();
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

// The policy the host serves the page under, with the per-load style nonce.
const NONCE = '8051981731207312345';
const POLICY = `default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-${NONCE}'; script-src 'self'`;

/** Serves walk.html the way the host does: nonce filled in, under the policy. */
async function underPolicy(page) {
  await page.route(/\/walk\.html(#.*)?$/, async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replaceAll('__MORVO_STYLE_NONCE__', NONCE);
    await route.fulfill({ response, body, headers: { ...response.headers(), 'content-security-policy': POLICY } });
  });
}

/**
 * A new page of `width` x `height` CSS pixels at `scale` display pixels per
 * CSS pixel, served under the host's policy, whose errors and console
 * messages are kept in page.errors.
 */
async function openPage({ width = 1280, height = 800, scale = 1 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: scale });
  const page = await context.newPage();
  await underPolicy(page);
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  // The browser's own request for a site icon is no concern of the page.
  page.on('console', (message) => {
    if (!message.location().url.endsWith('/favicon.ico')) page.errors.push(`console ${message.type()}: ${message.text()}`);
  });
  return page;
}

/**
 * Opens walk.html + `fragment` on a 1280 x 800 page under a paused page
 * clock and waits until the page start has run: for a walk, until the stage
 * has taken the window's size (the walk's start gives it); otherwise until
 * the character file has come and a little more, as an idle stage stays
 * without pixels.
 */
async function openWalk(fragment, { walking = true } = {}) {
  const page = await openPage();
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  const characterFile = page.waitForResponse((response) => response.url().endsWith('/sprites/morvo.txt'));
  await page.goto(server.url + 'walk.html' + fragment);
  if (!walking) {
    await characterFile;
    await new Promise((resolve) => setTimeout(resolve, 300));
    return page;
  }
  for (let i = 0; i < 200; i++) {
    if (await page.evaluate(() => document.getElementById('stage').width === 1280)) return page;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error('the overlay page never started');
}

/**
 * Screenshots the page with its background left transparent (saved as
 * `name`.png when named) and returns its pixels: { at(x, y) -> [r, g, b, a],
 * count(box, match) }.
 */
async function shoot(page, name) {
  const png = await page.screenshot({ omitBackground: true, ...(name ? { path: path.join(SHOTS, `${name}.png`) } : {}) });
  const image = decodePng(png);
  const at = (x, y) => image.pixel(Math.round(x), Math.round(y));
  const count = ([x0, y0, x1, y1], match) => {
    let n = 0;
    for (let y = Math.max(0, Math.round(y0)); y < Math.min(image.height, Math.round(y1)); y++) {
      for (let x = Math.max(0, Math.round(x0)); x < Math.min(image.width, Math.round(x1)); x++) if (match(at(x, y), x, y)) n++;
    }
    return n;
  };
  return { at, count };
}

const close = (pixel, rgb, tolerance = 10) => pixel[3] > 240 && rgb.every((v, i) => Math.abs(pixel[i] - v) <= tolerance);
const CARD = [0x12, 0x23, 0x3f];
const isRed = ([r, g, b, a]) => a > 200 && r > 170 && g < 70 && b < 70;
const isCollarBlue = ([r, g, b, a]) => a > 200 && b > 120 && b > r + 60 && g < 120;
const isOpaque = (p) => p[3] > 0;

/** The left and right edge of the card box in the row `y`, around `x`. */
function cardSpan(pixels, x, y) {
  let left = Math.round(x);
  let right = Math.round(x);
  while (left > 0 && close(pixels.at(left - 1, y), CARD, 3)) left--;
  while (right < 1279 && close(pixels.at(right + 1, y), CARD, 3)) right++;
  return right - left + 1;
}

/** Widths of texts in the card font, measured by the page's own canvas. */
function measure(page, texts) {
  return page.evaluate((list) => {
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.font = '13px ui-monospace, monospace';
    return list.map((text) => ctx.measureText(text).width);
  }, texts);
}

test('the fixture walk plays from the fragment: nodes, cards, banner and the red-collared dog', async () => {
  const page = await openWalk('#' + encodeURIComponent(JSON.stringify(WALK_EVENT)));
  // The nonce style applies under the policy; nothing of the page is refused (page.errors).
  assert.deepEqual(await page.evaluate(() => {
    const body = getComputedStyle(document.body);
    return [body.margin, body.overflow, body.userSelect, getComputedStyle(document.getElementById('stage')).display];
  }), ['0px', 'hidden', 'none', 'block']);
  const startedAt = await page.evaluate(() => performance.now());
  // [page time after the start, name, nodes shown, where the dog is]
  const moments = [
    [450, 'hop-0-1', 2, [(NODES[0][0] + NODES[1][0]) / 2, (NODES[0][1] + NODES[1][1]) / 2 - 60]],
    [1300, 'rest-1', 2, NODES[1]],
    [4700, 'rest-3', 4, NODES[3]],
    [5250, 'jump-3', 4, [NODES[3][0], NODES[3][1] - 60]],
  ];
  let clock = 0;
  for (const [at, name, shown, [dogX, dogY]] of moments) {
    await page.clock.runFor(at - clock);
    clock = at;
    assert.ok(Math.abs((await page.evaluate(() => performance.now())) - startedAt - at) < 1, `${name}: page clock`);
    const pixels = await shoot(page, name);

    // The banner: box and red strip near the top, centred.
    assert.ok(pixels.count([400, 34, 880, 64], (p) => close(p, CARD)) > 3000, `${name}: banner box`);
    assert.ok(pixels.count([400, 36, 640, 62], (p) => close(p, [0xe9, 0x01, 0x01])) >= 4 * 26, `${name}: banner strip`);
    assert.ok(pixels.count([400, 40, 880, 58], (p) => p[0] > 200 && p[1] > 200 && p[2] > 200) > 50, `${name}: banner text`);

    const widths = await measure(page, CARDS.flat());
    NODES.forEach(([x, y], i) => {
      const top = y + 88;
      const hasCard = close(pixels.at(x, top + 2), CARD);
      assert.equal(hasCard, i < shown, `${name}: card of node ${i}`);
      if (i >= shown) return;
      const [nameWidth, columnWidth] = [widths[2 * i], widths[2 * i + 1]];
      const expected = Math.max(nameWidth, columnWidth) + 20;
      assert.ok(Math.abs(cardSpan(pixels, x, top + 2) - expected) <= 2, `${name}: card ${i} sized from ${CARDS[i]}`);
      // 36 px high with a column, 24 without; the column text in amber.
      const tall = CARDS[i][1] !== '';
      assert.equal(close(pixels.at(x - expected / 2 + 2, top + 30), CARD), tall, `${name}: card ${i} height`);
      const amber = pixels.count([x - expected / 2, top + 20, x + expected / 2, top + 34], (p) => p[0] > 200 && p[1] > 120 && p[1] < 190 && p[2] < 80);
      assert.equal(amber > 10, tall, `${name}: column text of card ${i}`);
      assert.ok(pixels.count([x - expected / 2, top + 4, x + expected / 2, top + 19], (p) => p[0] > 200 && p[1] > 200) > 10, `${name}: name of card ${i}`);
    });

    // The dog: opaque sprite squares around its centre, the collar in red, none in blue.
    const box = [dogX - 80, dogY - 80, dogX + 80, dogY + 80];
    assert.ok(pixels.count(box, isOpaque) > 4000, `${name}: the dog is drawn`);
    assert.ok(pixels.count(box, isRed) > 100, `${name}: red collar`);
    const offDots = (match) => (p, x, y) => match(p) && NODES.every(([nx, ny]) => Math.abs(x - nx) > 6 || Math.abs(y - ny) > 6);
    assert.equal(pixels.count(box, offDots(isCollarBlue)), 0, `${name}: no blue collar`);
    // Nothing is drawn in the margin left of the first card.
    assert.equal(pixels.count([0, 100, 30, 800], isOpaque), 0, `${name}: left margin`);
  }

  // The first frame past 3 x 1600 + 1400 finishes; the frames after it draw nothing.
  await page.clock.runFor(6200 + 40 - clock);
  const after = await shoot(page, 'done');
  assert.equal(after.count([0, 0, 1280, 800], isOpaque), 0, 'empty after the walk');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('without a usable fragment the page stays empty', async () => {
  for (const fragment of ['', '#', '#%7Bnot%20json', '#' + encodeURIComponent(JSON.stringify({ title: 'one hop', path: [{ urn: 'u' }] }))]) {
    const page = await openWalk(fragment, { walking: false });
    await page.clock.runFor(400);
    const pixels = await shoot(page);
    assert.equal(pixels.count([0, 0, 1280, 800], isOpaque), 0, `fragment ${JSON.stringify(fragment)}`);
    assert.deepEqual(page.errors, [], `fragment ${JSON.stringify(fragment)}`);
    await page.context().close();
  }
});

// The stage is kept in layers and mended where the dog was; its picture must
// be, pixel for pixel, the one drawn whole: trail, banner, cards, dog.

const FRAME_MS = 1000 / 60;
/** One move and the rest after it, ms (walk.js: HOP_MS + PAUSE_MS). */
const CYCLE_MS = 1600;
/** A time just past the end of a walk of `hops` hops, ms: the last move and the two rests after it. */
const walkEnd = (hops) => (hops - 1) * CYCLE_MS + 1400 + 1;

/** Frame times through the whole walk of `hops` hops, one every `FRAME_MS`. */
function everyFrame(hops) {
  const times = [];
  for (let i = 0; i * FRAME_MS <= walkEnd(hops) + FRAME_MS; i++) times.push(i * FRAME_MS);
  return times;
}

/**
 * Frame times of a loop that falls behind now and then: runs of frames, a
 * frame or two skipped, a stall of half a second, and jumps over several
 * nodes at once (3 and 2 of them), and the walk's end reached by a jump.
 */
function unevenFrames(hops) {
  const steps = [
    ...Array(6).fill(FRAME_MS), 2 * FRAME_MS, ...Array(3).fill(FRAME_MS), 3 * FRAME_MS, 1, FRAME_MS,
    4999, ...Array(4).fill(FRAME_MS), 517, FRAME_MS, 3300, ...Array(4).fill(FRAME_MS), 70,
  ];
  const times = [];
  for (let t = 0, i = 0; t <= walkEnd(hops); t += steps[i++ % steps.length]) times.push(t);
  times.push(walkEnd(hops) + 2000);
  return times;
}

const LONG_URN = (() => {
  const head = 'urn:li:dataset:(urn:li:dataPlatform:postgres,analytics.';
  const tail = ',PROD)';
  const words = 'the loans of every branch over every year ';
  const name = words.repeat(Math.ceil((1 << 20) / words.length)).slice(0, (1 << 20) - head.length - tail.length);
  return head + name + tail;
})();
const LONG_WALK = {
  ...WALK_EVENT,
  path: WALK_EVENT.path.map((hop, i) => (i === 1
    ? { urn: LONG_URN, column: 'income averaged over ninety days of statements '.repeat(40) }
    : { ...hop, column: `${hop.column ?? 'score'} of the applicant in words `.repeat(20) })),
};
const MANY_WALK = {
  ...WALK_EVENT,
  path: Array.from({ length: 60 }, (_, i) => ({
    urn: `urn:li:dataset:(urn:li:dataPlatform:postgres,analytics.table_${i},PROD)`,
    column: i % 3 === 0 ? null : `column_${i}`,
  })),
};

/**
 * Installs a walk of `event` on a canvas of its own in the page, driven by
 * window.walkPixels.run(until): it ticks the walk at each of `times` below
 * `until` and, at many of them (every `every`-th frame, every frame near a
 * node being reached, the first frames at a new size, and the last frame),
 * compares the stage with a reference canvas on which every part is drawn
 * anew by the walk's own drawing steps. result() gives
 * the worst difference in premultiplied levels, the first pixel that
 * differs by more than one, the fewest opaque pixels of a compared stage and
 * the stage sizes seen.
 */
function installWalkPixels({ event, times, every, cycle, frame }) {
  return (async () => {
    const stage = document.createElement('canvas');
    const walk = new Walk(stage, await MorvoSprites.load());
    walk.start(event);
    walk.startedAt = 0;
    const ref = document.createElement('canvas');
    const state = {
      next: 0, compared: 0, worst: 0, first: null, minOpaque: Infinity, sizes: [], finished: false,
    };
    let lastReached = -1;
    let lastSize = '';
    let sinceResize = 0;

    const reference = (t) => {
      ref.width = stage.width; // a fresh, clear canvas with a fresh context state
      ref.height = stage.height;
      const ctx = ref.getContext('2d');
      ctx.setTransform(walk.ratio, 0, 0, walk.ratio, 0, 0);
      const scene = walk.sceneAt(t);
      walk.drawTrail(scene.reached, ctx);
      walk.drawBanner(ctx);
      for (let i = 0; i <= scene.reached; i++) walk.drawNode(i, ctx);
      walk.drawDog(scene, ctx);
      return ctx.getImageData(0, 0, ref.width, ref.height).data;
    };

    const compare = (t) => {
      const a = walk.ctx.getImageData(0, 0, stage.width, stage.height).data;
      const b = reference(t);
      const a32 = new Uint32Array(a.buffer);
      const b32 = new Uint32Array(b.buffer);
      let opaque = 0;
      for (let q = 0; q < a32.length; q++) {
        if (a32[q] >>> 24 === 255) opaque++;
        if (a32[q] === b32[q]) continue;
        // What the canvas stores is colour x alpha; getImageData gives it back divided.
        const p = 4 * q;
        let d = Math.abs(a[p + 3] - b[p + 3]);
        for (let c = 0; c < 3; c++) d = Math.max(d, Math.abs(Math.round((a[p + c] * a[p + 3]) / 255) - Math.round((b[p + c] * b[p + 3]) / 255)));
        if (d > state.worst) state.worst = d;
        if (d > 1 && state.first === null) {
          state.first = { t, x: q % stage.width, y: Math.floor(q / stage.width), stage: [...a.slice(p, p + 4)], reference: [...b.slice(p, p + 4)] };
        }
      }
      state.compared++;
      state.minOpaque = Math.min(state.minOpaque, opaque);
    };

    window.walkPixels = {
      run(until) {
        for (; state.next < times.length && times[state.next] < until && !state.finished; state.next++) {
          const t = times[state.next];
          const { path, cards } = walk;
          walk.tick(t);
          state.finished = walk.path.length === 0;
          if (state.finished) {
            // The finishing frame is still drawn and shown: compare it with the walk it ended.
            walk.path = path;
            walk.cards = cards;
          }
          // The window's resize event may have come before this frame or not at all.
          const size = `${stage.width}x${stage.height}`;
          if (size !== lastSize) {
            state.sizes.push(size);
            sinceResize = 0;
          }
          const { reached } = walk.sceneAt(t);
          const phase = t % cycle;
          const nearNode = phase < 2.5 * frame || phase > cycle - 2.5 * frame || reached !== lastReached;
          if (state.next % every === 0 || nearNode || sinceResize < 3 || state.finished) compare(t);
          lastReached = reached;
          lastSize = size;
          sinceResize++;
          if (state.finished) {
            walk.path = [];
            walk.cards = [];
          }
        }
      },
      result: () => state,
    };
  })();
}

// [name, event, frame times, { density, every: compare every n-th frame (and those
// near a node), resize: [at ms, new width, new height] }]. The long walk's frames
// between nodes are sparser: they are all alike, and each costs two full readbacks.
const PICTURE_CASES = [
  ['the fixture walk', WALK_EVENT, everyFrame(4), {}],
  ['two hops', { ...WALK_EVENT, path: WALK_EVENT.path.slice(0, 2) }, everyFrame(2), {}],
  ['a resize mid-walk, 1280 x 800 to 1000 x 700', WALK_EVENT, everyFrame(4), { resize: [2000, 1000, 700] }],
  ['a 1 MiB name and long columns', LONG_WALK, everyFrame(4), {}],
  ['density 2', WALK_EVENT, everyFrame(4), { scale: 2 }],
  // A text scale of 1.5 makes the page's density fractional.
  ['density 1.5', WALK_EVENT, everyFrame(4), { scale: 1.5 }],
  ['60 hops, some without a column', MANY_WALK, everyFrame(60), { every: 20 }],
  ['60 hops at uneven frame times', MANY_WALK, unevenFrames(60), { every: 1 }],
];

for (const [name, event, times, { scale = 1, resize = null, every = 5 }] of PICTURE_CASES) {
  test(`the layered stage is the picture drawn whole: ${name}`, async () => {
    const page = await openPage({ scale });
    await page.goto(server.url + 'walk.html');
    await page.evaluate(installWalkPixels, { event, times, every, cycle: CYCLE_MS, frame: FRAME_MS });
    const sizes = [`${1280 * scale}x${800 * scale}`];
    if (resize) {
      const [at, width, height] = resize;
      await page.evaluate((until) => window.walkPixels.run(until), at);
      await page.setViewportSize({ width, height });
      await page.waitForFunction((w) => window.innerWidth === w, width);
      sizes.push(`${width * scale}x${height * scale}`);
    }
    await page.evaluate(() => window.walkPixels.run(Infinity));
    const result = await page.evaluate(() => window.walkPixels.result());

    assert.ok(result.finished, `${name}: the walk ran to its end`);
    assert.deepEqual(result.sizes, sizes, `${name}: the stage follows the window`);
    const { first } = result;
    assert.ok(result.worst <= 1, `${name}: worst difference ${result.worst} levels over ${result.compared} frames; first at ${first?.t?.toFixed(1)} ms, `
      + `pixel (${first?.x}, ${first?.y}): stage ${first?.stage}, drawn whole ${first?.reference}`);
    // Not two empty pictures alike: the banner, the cards and the dog are there at every compared time.
    assert.ok(result.minOpaque > 12000 * scale * scale, `${name}: only ${result.minOpaque} opaque pixels`);
    // The one console message allowed is the engine's hint about this test's own readbacks.
    assert.deepEqual(page.errors.filter((message) => !message.includes('Multiple readback operations using getImageData')), []);
    await page.context().close();
  });
}
