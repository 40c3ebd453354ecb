'use strict';
// The overlay page in headless Chromium, served from ui/ over loopback: the
// fixture's walk handed over in the address fragment, rendered at chosen
// page-clock times (screenshots kept under build/screenshots/walk/), and the
// page left empty without a usable fragment.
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
 * Opens walk.html + `fragment` on a 1280 x 800 page under a paused page
 * clock and waits until the page start has run: for a walk, until the stage
 * has taken the window's size (the walk's start gives it); otherwise until
 * the character file has come and a little more, as an idle stage stays
 * without pixels.
 */
async function openWalk(fragment, { walking = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await underPolicy(page);
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  // The browser's own request for a site icon is no concern of the page.
  page.on('console', (message) => {
    if (!message.location().url.endsWith('/favicon.ico')) page.errors.push(`console ${message.type()}: ${message.text()}`);
  });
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
