'use strict';
// What the real binary draws on the screen, grab after grab, on an ordinary
// display, on one of device pixel ratio 2 (GDK_SCALE=2) and under a text
// scale (GDK_DPI_SCALE=1.5): the dog's squares meet without a seam, the
// overlay's dog is as sharp as the pet's, and the pet page stays whole in
// its window. MORVO_BUILD=DIR runs DIR's morvo in place of build/'s.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const d = require('./lib/desktop');

const BINARY = process.env.MORVO_BUILD ? path.join(path.resolve(process.env.MORVO_BUILD), 'morvo') : d.MORVO;
// Barking, severity HIGH (a red chip), a four-hop path.
const BARKING = d.EVENTS[3];
const PATROLLING = '{"v": 1, "state": "patrolling"}';
const { FLOOR_HEIGHT } = d;
const CANVAS = 128;

const unlike = (p, q, tolerance = 24) => Math.max(Math.abs(p[0] - q[0]), Math.abs(p[1] - q[1]), Math.abs(p[2] - q[2])) > tolerance;

/** Pixels of a grab, [r, g, b] at (x, y). */
function image(rgb, width, height) {
  return { width, height, at: (x, y) => [rgb[(y * width + x) * 3], rgb[(y * width + x) * 3 + 1], rgb[(y * width + x) * 3 + 2]] };
}

function grabImage(screen, box) {
  return image(d.grab(screen, box.x, box.y, box.width, box.height), box.width, box.height);
}

/**
 * The seams in `img`: lines of pixels of the body (not the desktop), up to
 * `thickness` wide, unlike both their neighbours across, which are alike, or
 * unlike both above and below, which are alike. A square that only partly
 * covers its row or column leaves such a line where it meets its neighbour
 * (as thick as a canvas pixel is on the screen); whole squares leave none,
 * since every feature of the art is several pixels wide.
 */
function seams(img, desktop, thickness = 1) {
  const found = [];
  const seamAt = (x, y, dx, dy) => {
    const a = img.at(x - dx, y - dy);
    if (!unlike(a, desktop, 8)) return false;
    for (let t = 1; t <= thickness; t++) {
      if (x + t * dx >= img.width || y + t * dy >= img.height) return false;
      const b = img.at(x + t * dx, y + t * dy);
      let line = true;
      for (let i = 0; i < t && line; i++) {
        const p = img.at(x + i * dx, y + i * dy);
        line = unlike(p, a) && unlike(p, b);
      }
      if (line && !unlike(a, b, 8)) return true;
    }
    return false;
  };
  for (let y = 1; y + 1 < img.height; y++) {
    for (let x = 1; x + 1 < img.width; x++) {
      if (seamAt(x, y, 1, 0) || seamAt(x, y, 0, 1)) found.push([x, y]);
    }
  }
  return found;
}

/**
 * The share of the dog's pixels that are a blend of their two neighbours
 * across or above and below, strictly between them: a picture stretched with
 * smoothing has such a ramp at every edge, one drawn at its own pixels none.
 * Pixels next to the desktop or to the walk's blue trail and dots (drawn
 * smooth on purpose) do not count.
 */
function blendShare(img, desktop) {
  const bluish = (c) => c[2] > c[0] + 40 && c[2] > c[1] + 20;
  const counts = (c) => unlike(c, desktop, 10) && !bluish(c);
  let seen = 0;
  let blends = 0;
  for (let y = 1; y + 1 < img.height; y++) {
    for (let x = 1; x + 1 < img.width; x++) {
      const p = img.at(x, y);
      for (const [a, b] of [[img.at(x - 1, y), img.at(x + 1, y)], [img.at(x, y - 1), img.at(x, y + 1)]]) {
        if (!counts(a) || !counts(b) || !unlike(a, b, 48)) continue;
        seen += 1;
        if ([0, 1, 2].some((c) => Math.min(a[c], b[c]) + 12 < p[c] && p[c] < Math.max(a[c], b[c]) - 12)) blends += 1;
      }
    }
  }
  return seen ? blends / seen : 0;
}

/**
 * Morvo on a display of its own: `env` for it, the screen `scale` times
 * 1280 × 800 so that the windows have the usual room in logical pixels.
 */
async function desktopWith(t, { env = {}, scale = 1, resources = '', line = BARKING } = {}) {
  const screen = await d.startDisplay({ width: 1280 * scale, height: 800 * scale });
  t.after(() => screen.stop());
  if (resources) execFileSync('xrdb', ['-merge'], { env: screen.env, input: resources });
  const morvo = d.startMorvo(screen, { binary: BINARY, env, stderr: 'ignore' });
  t.after(() => morvo.stop());
  const pet = await d.petWindow(screen);
  const desktop = d.pixel(screen, 1280 * scale - 1, 0);
  const floor = d.floorOf(pet, scale);
  const desk = { screen, morvo, pet, desktop, floor, scale, line };
  await barkingCollar(desk);
  return desk;
}

/** The barking dog's red collar on the floor strip: a point on the dog. */
const barkingCollar = ({ screen, morvo, floor, line = BARKING }) => d.barkingDog(screen, morvo, floor, { line, timeout: 30000 });

/** The body band of the dog canvas (below the mark, above the shadow) across the floor strip. */
function bodyBand({ floor, scale }) {
  return { x: floor.x, y: floor.y + 40 * scale, width: floor.width, height: 76 * scale };
}

/** `count` grabs of `box()` (null: not now), `gap` ms apart, within `within` ms. */
async function grabs(screen, count, box, gap, within = 30000) {
  const taken = [];
  const end = Date.now() + within;
  while (taken.length < count && Date.now() < end) {
    const b = box();
    if (b) taken.push(grabImage(screen, b));
    await d.sleep(gap);
  }
  assert.equal(taken.length, count, 'grabs taken');
  return taken;
}

/**
 * The walk's dog: a double-click on the barking dog starts the walk, and
 * each grab is the box around the overlay's red collar, away from the pet
 * window (whose dog barks in red too). A grab of the whole screen can take
 * a second on a busy machine, longer than a few of them fit in one walk:
 * the dog walks again until the grabs are taken.
 */
async function walkGrabs(desk, count) {
  const { screen, pet, scale, desktop } = desk;
  const dog = await barkingCollar(desk);
  const overlay = await d.walkWindow(screen);
  const side = 160 * scale;
  const box = (shown) => {
    const rgb = d.grab(screen, 0, shown.y, shown.width, shown.height);
    // The pet window (its dog barks in red too, its bubble holds text) is
    // painted over with the desktop's colour.
    for (let y = Math.max(0, pet.y - shown.y); y < Math.min(shown.height, pet.y + pet.height - shown.y); y++) {
      for (let x = Math.max(0, pet.x); x < Math.min(shown.width, pet.x + pet.width); x++) {
        rgb.set(desktop, (y * shown.width + x) * 3);
      }
    }
    const red = d.findColour(rgb, shown.width, d.COLLAR_RED);
    if (red.count < 20) return null;
    // One collar: a dog of an earlier picture left on the stage would spread the red.
    spreads.push([red.width, red.height]);
    // The collar lies on sprite rows 14 and 15 of 32: the box reaches from
    // the sprite's top to its bottom row, above the cards.
    const x = Math.max(0, Math.round(red.x - side * 0.75));
    const y = Math.max(0, Math.round(red.y - side / 2));
    const width = Math.min(shown.width, Math.round(red.x + side * 0.75)) - x;
    const height = Math.min(shown.height, Math.round(red.y + side * 0.48)) - y;
    const crop = Buffer.alloc(width * height * 3);
    for (let row = 0; row < height; row++) rgb.copy(crop, row * width * 3, ((y + row) * shown.width + x) * 3, ((y + row) * shown.width + x + width) * 3);
    return image(crop, width, height);
  };
  const taken = [];
  const spreads = [];
  const end = Date.now() + 90000;
  while (taken.length < count && Date.now() < end) {
    d.doubleClick(screen, dog);
    const shown = await overlay.shown({ also: (info) => info.width > 1000 * scale, timeout: 10000, interval: 100, what: 'the walk window maximised' });
    while (taken.length < count && overlay.mapped()) {
      const img = box(shown);
      if (img) taken.push(img);
      await d.sleep(250);
    }
    await overlay.hidden({ interval: 100, timeout: 30000 });
  }
  assert.equal(taken.length, count, 'grabs of the walking dog');
  assert.ok(spreads.every(([w, h]) => w < side / 2 && h < side / 4), `one red collar on the overlay: its extents ${JSON.stringify(spreads)}`);
  return taken;
}

for (const scale of [1, 2]) {
  test(`no seam in the dog, grab after grab, at display scale ${scale}`, async (t) => {
    const desk = await desktopWith(t, { scale, env: scale === 2 ? { GDK_SCALE: '2' } : {} });
    const { screen, morvo, desktop } = desk;
    const cases = [
      {
        name: 'the barking dog: the hop, the shake and the entry squash, 4 grabs',
        grabs: async () => {
          const taken = [];
          for (let i = 0; i < 4; i++) {
            // A new entry each time, so that some grabs fall on the squash.
            morvo.send(PATROLLING);
            morvo.send(BARKING);
            await d.sleep(60 + 45 * i);
            taken.push(grabImage(screen, bodyBand(desk)));
          }
          return taken;
        },
      },
      {
        name: 'the patrolling dog walking and bobbing, 16 grabs',
        grabs: async () => {
          morvo.send(PATROLLING);
          // A new patrolling state starts a leg at once.
          await d.sleep(300);
          return grabs(screen, 16, () => bodyBand(desk), 110);
        },
      },
      { name: "the walk's dog at its fractional places, 6 grabs", grabs: () => walkGrabs(desk, 6), walk: true },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        if (c.walk) {
          morvo.send(BARKING);
          await d.sleep(300);
        }
        const taken = await c.grabs();
        const found = taken.map((img) => seams(img, desktop, scale));
        assert.ok(found.every((s) => s.length === 0),
          `seam pixels per grab: ${found.map((s) => s.length).join(', ')}; first at ${JSON.stringify(found.find((s) => s.length)?.slice(0, 3))}`);
        if (c.walk && scale === 2) {
          // As sharp as the pet's dog, drawn on the same display.
          morvo.send(BARKING);
          await d.sleep(400);
          const pet = blendShare(grabImage(screen, bodyBand(desk)), desktop);
          const walk = Math.max(...taken.map((img) => blendShare(img, desktop)));
          assert.ok(walk <= pet + 0.02, `blended pixels: the walk's dog ${walk.toFixed(3)}, the pet's ${pet.toFixed(3)}`);
        }
      });
    }
  });
}

for (const [name, options] of [
  ['GDK_DPI_SCALE=1.5', { env: { GDK_DPI_SCALE: '1.5' } }],
  ['Xft.dpi 144', { resources: 'Xft.dpi: 144\n' }],
]) {
  test(`under a text scale (${name}) the pet page is whole in its window and the overlay covers the screen`, async (t) => {
    const desk = await desktopWith(t, options);
    const { screen, morvo, pet, desktop } = desk;
    morvo.send(BARKING);
    await d.sleep(600); // the bubble has faded in
    const whole = grabImage(screen, pet);
    // The bubble: the rows that hold it, and its red chip, inside the window.
    const bubbleRows = [];
    const redRows = [];
    for (let y = 0; y < whole.height - FLOOR_HEIGHT; y++) {
      let [n, red] = [0, 0];
      for (let x = 0; x < whole.width; x++) {
        if (unlike(whole.at(x, y), desktop, 10)) n += 1;
        if (!unlike(whole.at(x, y), d.COLLAR_RED)) red += 1;
      }
      if (n > whole.width / 2) bubbleRows.push(y);
      if (red >= 3) redRows.push(y);
    }
    assert.ok(bubbleRows.length > 20, `the bubble shows (${bubbleRows.length} rows)`);
    assert.ok(bubbleRows[0] > 0, `the bubble reaches the window's top edge (rows ${bubbleRows[0]} to ${bubbleRows.at(-1)})`);
    // The chip, on the bubble's first line, whole below its top border.
    const chipTop = redRows[0];
    assert.ok(chipTop > bubbleRows[0] + 3 && chipTop < bubbleRows[0] + 40, `the chip from row ${chipTop}, the bubble from ${bubbleRows[0]}`);
    // The dog keeps its share of the window (his canvas is 128 of the page's
    // 300 CSS pixels): his body rows, a quarter to five sixths down the floor strip.
    const strip = Math.round(pet.height * (FLOOR_HEIGHT / 272));
    const floor = grabImage(screen, { ...pet, y: pet.y + pet.height - Math.round(strip * 0.75), height: Math.round(strip * 0.6) });
    let left = floor.width;
    let right = -1;
    for (let y = 0; y < floor.height; y++) {
      for (let x = 0; x < floor.width; x++) {
        if (!unlike(floor.at(x, y), desktop, 10)) continue;
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
    const share = (right - left + 1) / pet.width;
    assert.ok(right > left && share < 0.5 && share > 0.3, `the dog spans ${right - left + 1} of the window's ${pet.width} px`);
    // The overlay, shown for a walk, covers the whole screen.
    const dog = await barkingCollar(desk);
    const overlay = await d.walkWindow(screen);
    d.doubleClick(screen, dog);
    await overlay.shown({
      also: (info) => info.x === 0 && info.y === 0 && info.width === 1280 && info.height === 800,
      timeout: 10000,
      interval: 100,
      what: 'the walk window over the whole screen',
    });
    // Mid-walk, one red collar, a text scale's collar wide at most: nothing
    // of an earlier picture stays on the stage. The pet window, and the
    // banner's strip (whose smoothed edge is near the collar's red), are
    // left out.
    const spreads = [];
    const top = 120;
    for (let i = 0; i < 6 && overlay.mapped(); i++) {
      const rgb = d.grab(screen, 0, top, 1280, 800 - top);
      for (let y = Math.max(top, pet.y); y < Math.min(800, pet.y + pet.height); y++) {
        rgb.fill(0, ((y - top) * 1280 + pet.x) * 3, ((y - top) * 1280 + Math.min(1280, pet.x + pet.width)) * 3);
      }
      const red = d.findColour(rgb, 1280, d.COLLAR_RED);
      if (red.count >= 20) spreads.push([red.width, red.height]);
      await d.sleep(200);
    }
    assert.ok(spreads.length > 0, 'grabs of the walking dog');
    assert.ok(spreads.every(([w, h]) => w < 120 && h < 60), `one red collar on the overlay: its extents ${JSON.stringify(spreads)}`);
  });
}

// Barking without a title: no bubble above the dog, whose ears it would meet.
const UNTITLED_BARK = '{"v": 1, "state": "barking"}';

for (const [name, options] of [
  ['at display scale 1', {}],
  ['at display scale 2', { scale: 2, env: { GDK_SCALE: '2' } }],
  ['under a text scale (GDK_DPI_SCALE=1.5)', { env: { GDK_DPI_SCALE: '1.5' } }],
]) {
  test(`the barking dog is whole from ear tips to collar in every grab, hop or not, ${name}`, async (t) => {
    const desk = await desktopWith(t, { ...options, line: UNTITLED_BARK });
    const { screen, pet, desktop } = desk;
    // Past the entry squash, which flattens the dog for 180 ms.
    await d.sleep(300);
    const zoom = pet.height / 272;
    // From above the highest ear tips to below the collar, across the window.
    const band = { x: pet.x, y: pet.y + pet.height - Math.round((FLOOR_HEIGHT + 24) * zoom), width: pet.width, height: Math.round(94 * zoom) };
    // A grab takes a second or more on a busy machine.
    const taken = await grabs(screen, 24, () => band, 60, 120000);
    const found = taken.map((img) => {
      let collar = null;
      let [left, right] = [img.width, -1];
      for (let y = 0; y < img.height && collar === null; y++) {
        for (let x = 0; x < img.width; x++) {
          if (unlike(img.at(x, y), d.COLLAR_RED)) continue;
          collar = y;
          left = Math.min(left, x);
          right = Math.max(right, x);
        }
      }
      assert.notEqual(collar, null, 'the collar shows');
      // The ears stand above the collar's columns, give or take three sprite
      // pixels; the mark stands further back.
      const reach = Math.round(12 * zoom);
      let top = collar;
      for (let y = collar - 1; y >= 0; y--) {
        for (let x = Math.max(0, left - reach); x <= Math.min(img.width - 1, right + reach); x++) {
          if (unlike(img.at(x, y), desktop, 10)) top = y;
        }
      }
      return { collar, height: collar - top };
    });
    const collars = new Set(found.map((f) => f.collar));
    assert.ok(collars.size >= 2, `the hop in some grabs and not in others: collar rows ${[...collars].join(', ')}`);
    const heights = new Set(found.map((f) => f.height));
    assert.equal(heights.size, 1, `ear tips to collar, px: ${found.map((f) => `${f.height} (collar at ${f.collar})`).join(', ')}`);
  });
}
