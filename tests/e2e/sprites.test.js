'use strict';
// The sprite library and the character file in a real browser: loaded over
// loopback HTTP from ui/, drawn onto a real canvas and read back.
const test = require('node:test');
const assert = require('node:assert/strict');
const { serve, launch } = require('./lib/browser');

let server;
let browser;
let page;

test.before(async () => {
  server = await serve();
  browser = await launch();
  page = await browser.newPage();
  // A bare page at the root of the served folder, so that the library's
  // relative "sprites/morvo.txt" resolves as it does on the real pages.
  const pageUrl = `${server.url}sprites-check.html`;
  await page.route(pageUrl, (route) => route.fulfill({
    contentType: 'text/html',
    body: '<!doctype html><canvas id="c" width="128" height="128"></canvas><script src="sprites.js"></script>',
  }));
  await page.goto(pageUrl);
});

test.after(async () => {
  await browser?.close();
  await server?.close();
});

test('load() yields the 24 frames of 32 x 32', async () => {
  const sizes = await page.evaluate(async () => {
    const frames = await MorvoSprites.load();
    return Object.entries(frames).map(([name, rows]) => [name, rows.length, rows.every((r) => r.length === 32)]);
  });
  assert.equal(sizes.length, 24);
  for (const [name, rows, wide] of sizes) assert.ok(rows === 32 && wide, name);
});

test('a frame drawn at scale 4 shows its colours, light and rim', async () => {
  const pixels = await page.evaluate(async () => {
    const frames = await MorvoSprites.load();
    const ctx = document.getElementById('c').getContext('2d');
    // Cell centres (x, y) in sprite pixels.
    const read = (cells) => cells.map(([x, y]) => [...ctx.getImageData(x * 4 + 2, y * 4 + 2, 1, 1).data]);
    ctx.clearRect(0, 0, 128, 128);
    MorvoSprites.drawFrame(ctx, frames.idle_a, 4);
    const plain = read([[18, 9], [14, 9], [15, 14], [0, 0], [17, 0]]);
    const alpha = ctx.globalAlpha;
    ctx.clearRect(0, 0, 128, 128);
    MorvoSprites.drawFrame(ctx, frames.idle_a, 4, { flip: true, collar: 'r' });
    const flipped = read([[2, 10], [29, 10], [15, 14]]);
    return { plain, alpha, flipped };
  });
  const near = (actual, expected, label) => {
    for (let i = 0; i < 4; i++) assert.ok(Math.abs(actual[i] - expected[i]) <= 2, `${label}: ${actual} vs ${expected}`);
  };
  const [eye, coat, collar, empty, rim] = pixels.plain;
  near(eye, [0x16, 0x0f, 0x0a, 255], 'eye, outline colour unlit');
  near(coat, [207, 140, 68, 255], 'coat on row 9');
  near(collar, [35, 94, 211, 255], 'collar on row 14');
  near(empty, [0, 0, 0, 0], 'transparent corner');
  near(rim, [0xe8, 0xed, 0xf5, 77], 'rim over the ear tip');
  assert.equal(pixels.alpha, 1);
  const [nose, back, red] = pixels.flipped;
  near(nose, [0x16, 0x0f, 0x0a, 255], 'flipped nose edge on the left');
  near(back, [0, 0, 0, 0], 'nothing where the nose was');
  near(red, [220, 34, 34, 255], 'red collar');
});
