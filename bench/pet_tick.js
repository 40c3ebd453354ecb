// Run from the repository root: node bench/pet_tick.js   (headless Chromium)
'use strict';
// The cost of one frame step of the pet model (move, place, clear and redraw
// the 128 × 128 dog canvas) in each of the twelve states, patrolling with a
// roam leg under way. Each sample times a batch of ticks; the median of the
// samples is reported, as microseconds per frame, beside the budget.
const { serve, launch, requireBrowser } = require('../tests/e2e/lib/browser.js');

const BATCH = 100;
const SAMPLES = 60;
/** Microseconds the frame step may take: 6 % of a 60 Hz display frame (16,667 µs). */
const BUDGET_US = 1000;

// Keeps the page's own start quiet: a host that never sends an event.
function silentHost() {
  window.hostBridge = {
    invoke: () => Promise.resolve(null),
    listen: () => Promise.resolve(() => {}),
    emit: () => Promise.resolve(),
    beginWindowDrag: () => Promise.resolve(),
    onFileDrop: () => Promise.resolve(() => {}),
  };
}

async function measure(page, batch, samples) {
  return page.evaluate(async ({ batch, samples }) => {
    const frames = await MorvoSprites.load();
    const canvas = document.createElement('canvas');
    canvas.width = 128;
    canvas.height = 128;
    document.getElementById('floor').appendChild(canvas);
    const app = new Morvo(canvas, frames);
    const results = {};
    let now = 10000;
    for (const state of Object.keys(STATES)) {
      app.apply({ v: 1, state, severity: 'HIGH', title: state, trust: 50, band: 'watch' });
      const times = [];
      for (let s = 0; s < samples; s++) {
        if (STATES[state].roams) {
          // A long leg, so that every tick of the batch steps.
          Object.assign(app, { x: 0, target: app.span, restUntil: 0, petUntil: 0 });
        }
        const start = performance.now();
        for (let i = 0; i < batch; i++) app.tick((now += 1000 / 60));
        times.push((performance.now() - start) / batch);
      }
      times.sort((a, b) => a - b);
      results[state] = { median: times[times.length >> 1] * 1000, walking: app.timeline === WALK_CYCLE };
    }
    return results;
  }, { batch, samples });
}

async function main() {
  requireBrowser('pet_tick');
  const begun = Date.now();
  const server = await serve();
  const browser = await launch();
  try {
    const page = await browser.newPage({ viewport: { width: 300, height: 272 } });
    await page.addInitScript(silentHost);
    await page.goto(server.url + 'index.html');
    await page.waitForFunction(() => typeof Morvo === 'function');
    await measure(page, 20, 5); // warm-up
    const results = await measure(page, BATCH, SAMPLES);
    let worst = 0;
    for (const [state, { median, walking }] of Object.entries(results)) {
      worst = Math.max(worst, median);
      console.log(`${state.padEnd(12)} ${median.toFixed(1).padStart(8)} µs/frame${walking ? '  (walking)' : ''}`);
    }
    console.log(`worst median ${worst.toFixed(1)} µs/frame, ${worst <= BUDGET_US ? 'within' : 'OVER'} the budget of ` +
      `${BUDGET_US} µs (6 % of the 16,667 µs a display frame lasts at 60 Hz; the rest is the engine's and the desktop's)`);
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`pet_tick: took ${Math.round((Date.now() - begun) / 1000)} s`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
