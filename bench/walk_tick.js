// Run from the repository root: node bench/walk_tick.js   (headless Chromium)
'use strict';
// The cost of one picture of the blast-radius walk on a 1600 × 1000 stage, at
// device pixel ratio 1 and 2, for the fixture's walk and for walks whose path
// brings much: every name and column 1 MiB, 40 hops of 1 MiB names 55 s in,
// 400 short hops 250 s in. For each, the median cost of a picture on which no
// node is reached and of one on which a node is reached, as the overlay draws
// them (the still parts kept in layers, the dog drawn anew), beside drawing
// every part anew on every picture. The page's own drawing only: what the
// engine then spends putting the picture on screen is bench/smooth's.
const { serve, launch, requireBrowser } = require('../tests/e2e/lib/browser.js');

const SAMPLES = 15;
const FRAME_MS = 1000 / 60;
const MIB = 1 << 20;

/** [name, hops, elapsed ms at which the pictures are taken] */
const WALKS = [
  ['fixture walk (4 hops)', 'fixture', 1600],
  ['4 hops, names and columns 1 MiB', 'huge4', 1600],
  ['40 hops, names 1 MiB, 55 s in', 'huge40', 55000],
  ['400 short hops, 250 s in', 'many400', 250000],
];

async function measure(page, kind, at, samples) {
  return page.evaluate(async ({ kind, at, samples, frameMs, mib }) => {
    const frames = await MorvoSprites.load();
    const text = await (await fetch('fixture.jsonl')).text();
    const fixture = text.split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('//'))
      .map((l) => JSON.parse(l)).find((e) => Array.isArray(e.path));
    const huge = (i) => 'n'.repeat(mib - 1) + i;
    const paths = {
      fixture: fixture.path,
      huge4: fixture.path.map((_, i) => ({ urn: huge(i), column: huge(i) })),
      huge40: Array.from({ length: 40 }, (_, i) => ({ urn: huge(i), column: 'c' + i })),
      many400: Array.from({ length: 400 }, (_, i) => ({ urn: `urn:li:dataset:(p,db.t${i},PROD)`, column: i % 2 ? null : 'col' + i })),
    };
    const event = { ...fixture, path: paths[kind] };
    const median = (list) => list.slice().sort((a, b) => a - b)[list.length >> 1] * 1000;
    const walk = new Walk(document.createElement('canvas'), frames);
    // A canvas on screen is drawn at every display frame; this one is not
    // shown, so each picture is made to happen by reading a pixel of it.
    const picture = (t) => {
      walk.tick(t);
      walk.ctx.getImageData(0, 0, 1, 1);
    };
    const cycle = HOP_MS + PAUSE_MS;
    const moves = event.path.length - 1;
    // A batch of pictures while the dog rests on a node past `at` (the
    // pictures of the rest are alike); the first picture of a start builds
    // the layers whole, as the frame loop does after any start.
    const restAt = Math.floor(at / cycle) * cycle + HOP_MS + 20;
    const still = [];
    for (let s = 0; s < samples; s += 1) {
      walk.start(event);
      walk.startedAt = 0;
      picture(restAt);
      const batch = 30;
      const begun = performance.now();
      for (let i = 1; i <= batch; i += 1) picture(restAt + i * 10);
      still.push((performance.now() - begun) / batch);
    }
    // The pictures on which the next move begins and its node is reached.
    const reach = [];
    let t = Infinity;
    while (reach.length < samples) {
      if (t > moves * cycle - cycle) {
        walk.start(event);
        walk.startedAt = 0;
        t = Math.max(0, Math.floor(at / cycle) * cycle - cycle);
        if (t > moves * cycle - 2 * cycle) t = 0;
        picture(t + HOP_MS + 20);
      }
      t += cycle;
      picture(t - frameMs);
      const begun = performance.now();
      picture(t + 1);
      reach.push(performance.now() - begun);
    }
    // Every part anew on every picture, on a canvas of the stage's size.
    const canvas = document.createElement('canvas');
    canvas.width = walk.canvas.width;
    canvas.height = walk.canvas.height;
    const ctx = canvas.getContext('2d');
    const anew = [];
    const scene = walk.sceneAt(restAt);
    for (let s = 0; s < samples; s += 1) {
      const batch = 10;
      const begun = performance.now();
      for (let i = 0; i < batch; i += 1) {
        ctx.setTransform(walk.ratio, 0, 0, walk.ratio, 0, 0);
        ctx.clearRect(0, 0, walk.width, walk.height);
        walk.drawTrail(scene.reached, ctx);
        walk.drawBanner(ctx);
        for (let n = 0; n <= scene.reached; n += 1) walk.drawNode(n, ctx);
        walk.drawDog(scene, ctx);
        ctx.getImageData(0, 0, 1, 1);
      }
      anew.push((performance.now() - begun) / batch);
    }
    return { shown: scene.reached + 1, still: median(still), reach: median(reach), anew: median(anew) };
  }, { kind, at, samples, frameMs: FRAME_MS, mib: MIB });
}

async function main() {
  requireBrowser('walk_tick');
  const begun = Date.now();
  const server = await serve();
  const browser = await launch();
  try {
    console.log('| ratio | walk | nodes shown | picture, no node reached (µs) | picture, a node reached (µs) | every part anew (µs) |');
    console.log('|---|---|---|---|---|---|');
    for (const ratio of [1, 2]) {
      const context = await browser.newContext({ viewport: { width: 1600, height: 1000 }, deviceScaleFactor: ratio });
      const page = await context.newPage();
      await page.goto(server.url + 'walk.html');
      await page.waitForFunction(() => typeof Walk === 'function');
      await measure(page, 'fixture', 1600, 5); // warm-up
      for (const [name, kind, at] of WALKS) {
        const r = await measure(page, kind, at, SAMPLES);
        console.log(`| ${ratio} | ${name} | ${r.shown} | ${r.still.toFixed(0)} | ${r.reach.toFixed(0)} | ${r.anew.toFixed(0)} |`);
      }
      await context.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`walk_tick: took ${Math.round((Date.now() - begun) / 1000)} s`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
