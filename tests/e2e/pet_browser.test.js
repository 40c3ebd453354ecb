'use strict';
// The pet page in headless Chromium, served from ui/ over loopback: real
// rendering of the states (screenshots kept under build/screenshots/pet/) and
// the plain-browser fallback with the fixture replay, the menu and the walk.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, serve, launch } = require('./lib/browser.js');
const { decodePng } = require('../ui/lib/pet_png.js');
const { failPainterOnce } = require('../ui/lib/failing_painter.js');

const SHOTS = path.join(ROOT, 'build', 'screenshots', 'pet');
const FIXTURE = fs.readFileSync(path.join(ROOT, 'ui', 'fixture.jsonl'), 'utf8')
  .split('\n').map((line) => line.trim()).filter((line) => line && !line.startsWith('//'));
const STATE_NAMES = ['patrolling', 'sniffing', 'narrating', 'barking', 'scribbling', 'tugging',
  'asleep', 'recovered', 'unchecked', 'muted', 'sick', 'ghost'];
const RED = [242, 37, 37];
const AMBER = [255, 171, 33];
const UNLIT = [0x2b, 0x34, 0x46];
// The mark over the dog by state, [text, the animation it comes in with]; none for the others.
const MARKS = { barking: ['!', 'slam'], unchecked: ['?', 'slam'], asleep: ['z', 'drift'] };

const close = (a, b, tolerance = 12) => a.slice(0, 3).every((v, i) => Math.abs(v - b[i]) <= tolerance);

// Records the bubble and the dog canvas as the first display frame arrives.
function probeFirstFrame() {
  const original = window.requestAnimationFrame.bind(window);
  let first = true;
  window.requestAnimationFrame = (callback) => original((now) => {
    if (first) {
      first = false;
      const dog = document.getElementById('dog');
      const pixels = dog.getContext('2d').getImageData(0, 0, dog.width, dog.height).data;
      window.__firstFrame = {
        bubble: document.querySelector('#bubble .text').textContent,
        shown: document.getElementById('bubble').classList.contains('shown'),
        blank: pixels.every((v, i) => i % 4 !== 3 || v === 0),
      };
    }
    callback(now);
  });
}

// A stand-in host bridge through which the test delivers events.
function fakeHost() {
  window.__handlers = [];
  window.hostBridge = {
    invoke: () => Promise.resolve(null),
    listen: (event, handler) => { window.__handlers.push(handler); return Promise.resolve(() => {}); },
    emit: () => Promise.resolve(),
    beginWindowDrag: () => Promise.resolve(),
    onFileDrop: () => Promise.resolve(() => {}),
  };
  window.__deliver = (event) => window.__handlers.forEach((h) => h({ event: 'morvo://event', payload: JSON.stringify(event), id: 1 }));
}

let server;
let browser;

test.before(async () => {
  server = await serve();
  browser = await launch();
  fs.mkdirSync(SHOTS, { recursive: true });
});

test.after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

async function openPage({ host = false, clock = false, fixture = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 300, height: 272 } });
  const page = await context.newPage();
  page.logs = [];
  page.on('console', async (message) => {
    const args = await Promise.all(message.args().map((arg) => arg.jsonValue().catch(() => String(arg))));
    page.logs.push([message.type(), ...args]);
  });
  if (clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.addInitScript(probeFirstFrame);
  if (host) await page.addInitScript(fakeHost);
  if (fixture !== null) {
    await page.route('**/fixture.jsonl', (route) => route.fulfill({ body: fixture, contentType: 'text/plain' }));
  }
  await page.goto(server.url + 'index.html');
  return page;
}

const bubbleText = (page) => page.$eval('#bubble .text', (el) => el.textContent);
const rect = (page, selector) => page.$eval(selector, (el) => {
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, w: r.width, h: r.height };
});

// Counts the screenshot pixels inside `box` that `match` accepts.
function count(shot, box, match) {
  let n = 0;
  for (let y = Math.max(0, Math.floor(box.y)); y < Math.min(shot.height, box.y + box.h); y++) {
    for (let x = Math.max(0, Math.floor(box.x)); x < Math.min(shot.width, box.x + box.w); x++) {
      if (match(shot.pixel(x, y))) n += 1;
    }
  }
  return n;
}

const isCollarRed = ([r, g, b]) => r > 150 && g < 60 && b < 60;

test('every state renders with its mark; barking shows the red chip, three red segments, the "!" and the red collar', async () => {
  const page = await openPage({ host: true });
  await page.waitForFunction(() => window.__firstFrame);
  const shots = {};
  for (const state of STATE_NAMES) {
    const event = state === 'barking'
      ? { v: 1, state, severity: 'HIGH', title: 'loans_raw is 14h stale', trust: 34, band: 'at-risk' }
      : { v: 1, state, title: `state ${state}` };
    await page.evaluate((e) => window.__deliver(e), event);
    await page.waitForTimeout(600);
    const file = path.join(SHOTS, `${state}.png`);
    await page.screenshot({ path: file });
    shots[state] = decodePng(fs.readFileSync(file));
    const mark = await page.$eval('#shout', (el) => {
      const style = getComputedStyle(el);
      return style.display === 'none' ? null : [el.textContent, style.animationName];
    });
    assert.deepEqual(mark, MARKS[state] || null, `the mark while ${state}`);
    if (state === 'barking') {
      const shot = shots.barking;
      const chip = await rect(page, '#bubble .chip');
      assert.ok(close(shot.pixel(chip.x + 1.5, chip.y + chip.h / 2), RED), 'red chip');
      const segments = await page.$$eval('#trust i', (list) => list.map((el) => {
        const r = el.getBoundingClientRect();
        return [r.x + r.width / 2, r.y + r.height / 2];
      }));
      const colours = segments.map(([x, y]) => shot.pixel(x, y));
      assert.deepEqual(colours.map((c) => (close(c, RED) ? 'red' : close(c, UNLIT) ? 'unlit' : 'other')),
        ['red', 'red', 'red', 'unlit', 'unlit', 'unlit', 'unlit', 'unlit', 'unlit', 'unlit']);
      const mark = await rect(page, '#shout');
      assert.equal(await page.$eval('#shout', (el) => el.textContent), '!');
      assert.ok(count(shot, { x: mark.x - 10, y: mark.y - 10, w: mark.w + 20, h: mark.h + 20 }, (p) => close(p, AMBER, 20)) > 20, 'the "!"');
      const dog = await rect(page, '#dog');
      assert.ok(count(shot, dog, isCollarRed) > 20, 'red collar');
    }
  }
  const dogBox = await rect(page, '#dog');
  const whole = { x: 0, y: dogBox.y, w: 300, h: dogBox.h };
  assert.equal(count(shots.patrolling, whole, isCollarRed), 0, 'no red while patrolling');
  const alpha = await page.evaluate(async () => {
    window.__deliver({ v: 1, state: 'ghost', title: 'ghost' });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const dog = document.getElementById('dog');
    // Above the shadow, which shows through the translucent body.
    const data = dog.getContext('2d').getImageData(0, 0, dog.width, 112).data;
    let max = 0;
    for (let i = 3; i < data.length; i += 4) max = Math.max(max, data[i]);
    return max;
  });
  assert.ok(Math.abs(alpha - 0.35 * 255) <= 1.5, `ghost opacity ${alpha / 255}`);
  await page.context().close();
});

test('the mark, the toy and the bubble let clicks through to what lies beneath', async () => {
  // The page clock stands still between the steps, so the dog stays put.
  const page = await openPage({ host: true, clock: true });
  await page.waitForFunction(() => window.__handlers && window.__handlers.length > 0);
  const deliver = (event) => page.evaluate((e) => window.__deliver(e), event);
  const hit = (selector) => page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    const found = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return found.id || found.className;
  });
  await deliver({ v: 1, state: 'barking', title: 'loans_raw is 14h stale' });
  await page.clock.runFor(50);
  await page.waitForTimeout(500); // the slam and the bubble's fade are over
  const seen = { '#shout': await hit('#shout'), '#bubble': await hit('#bubble') };
  // Thrown on the floor on the far side of the dog, so that only the floor lies beneath.
  await deliver({ v: 1, state: 'patrolling' });
  await page.clock.runFor(20);
  const dog = await rect(page, '#dog');
  await page.mouse.dblclick(dog.x + dog.w / 2 < 150 ? 290 : 10, 260);
  await page.waitForTimeout(800); // the toss is over
  seen['#ball'] = await hit('#ball');
  assert.deepEqual(seen, { '#shout': 'dog', '#bubble': 'stage', '#ball': 'floor' });
  // The toy, painted once at start, shows its blue.
  const toy = await rect(page, '#ball');
  const [r, g, b] = decodePng(await page.screenshot()).pixel(toy.x + toy.w / 2, toy.y + toy.h / 2);
  assert.ok(b > 150 && b > r + 60 && b > g, `the toy's middle: ${[r, g, b]}`);
  await page.context().close();
});

test('a frame that fails mid-drawing leaves nothing on the dog canvas', async () => {
  const page = await openPage({ host: true });
  await page.waitForFunction(() => window.__firstFrame);
  await page.evaluate(`(${failPainterOnce})(window.MorvoSprites)`);
  const left = await page.evaluate(async () => {
    const frames = (n) => new Promise((resolve) => {
      const next = () => (n-- > 0 ? requestAnimationFrame(next) : resolve());
      next();
    });
    await frames(3);
    const ctx = document.getElementById('dog').getContext('2d');
    const now = [ctx.getTransform().isIdentity, ctx.globalAlpha];
    // A stray restore would bring back whatever a failed frame saved.
    ctx.restore();
    // The painter failed once and has drawn since.
    return [MorvoSprites.drawFrame.calls > 1, ...now, ctx.getTransform().isIdentity, ctx.globalAlpha];
  });
  assert.deepEqual(left, [true, true, 1, true, 1]);
  // The page's own errors only: the browser also reports the missing favicon.
  assert.deepEqual(page.logs.filter(([type, text]) => type === 'error' && text).map(([, text]) => text), ['morvo: frame failed']);
  await page.context().close();
});

test('the first fixture event fills the bubble before the first frame', async () => {
  const page = await openPage({ clock: true });
  await page.waitForFunction(() => document.querySelector('#bubble .text').textContent !== '');
  await page.clock.runFor(100);
  const first = await page.evaluate(() => window.__firstFrame);
  assert.deepEqual(first, { bubble: 'loans_raw: no findings', shown: true, blank: true });
  assert.equal(await page.$$eval('#trust i.on', (list) => list.length), 9);
  assert.equal(await page.$eval('#trust', (el) => el.className), 'shown');
  await page.context().close();
});

test('the replay steps every 4200 ms and follows the 13th event with the 1st', async () => {
  const page = await openPage({ clock: true });
  await page.waitForFunction(() => document.querySelector('#bubble .text').textContent !== '');
  const titles = FIXTURE.map((line) => JSON.parse(line).title);
  await page.clock.runFor(4200 * 12 - 1);
  assert.equal(await bubbleText(page), titles[11]);
  await page.clock.runFor(1);
  assert.equal(await bubbleText(page), titles[12]);
  await page.clock.runFor(4199);
  assert.equal(await bubbleText(page), titles[12]);
  await page.clock.runFor(1);
  assert.equal(await bubbleText(page), titles[0]);
  await page.context().close();
});

test('a menu choice in a browser is logged and dropped', async () => {
  const page = await openPage({ clock: true });
  await page.waitForFunction(() => document.querySelector('#bubble .text').textContent !== '');
  await page.clock.runFor(50);
  await page.click('#floor', { button: 'right', position: { x: 280, y: 20 } });
  assert.equal(await page.$eval('#menu', (el) => el.className), 'shown');
  await page.click('#menu button[data-cmd="scan_now"]');
  assert.equal(await page.$eval('#menu', (el) => el.className), '');
  await page.waitForTimeout(100);
  const infos = page.logs.filter(([type]) => type === 'info');
  assert.deepEqual(infos, [['info', 'morvo: no producer attached, dropped', '{"cmd":"scan_now","args":{"entity":null}}']]);
  assert.equal(infos[0][2].length, 41);
  await page.context().close();
});

test('a double-click on the dog during event 4 goes to walk.html with the event', async () => {
  const page = await openPage({ clock: true });
  await page.waitForFunction(() => document.querySelector('#bubble .text').textContent !== '');
  await page.clock.runFor(4200 * 3);
  assert.equal(await bubbleText(page), 'high' + JSON.parse(FIXTURE[3]).title);
  await page.dblclick('#dog');
  await page.waitForURL(/walk\.html#/);
  const fragment = new URL(page.url()).hash.slice(1);
  assert.deepEqual(JSON.parse(decodeURIComponent(fragment)), JSON.parse(FIXTURE[3]));
  await page.context().close();
});

test('a fixture without an event line leaves no dog and no replay; the menu still logs', async () => {
  const page = await openPage({ clock: true, fixture: '// nothing to replay\r\n   \r\n' });
  await page.waitForTimeout(300);
  await page.clock.runFor(9000);
  assert.equal(await page.evaluate(() => window.__firstFrame), undefined);
  assert.equal(await bubbleText(page), '');
  const blank = await page.evaluate(() => {
    const dog = document.getElementById('dog');
    return dog.getContext('2d').getImageData(0, 0, 128, 128).data.every((v, i) => i % 4 !== 3 || v === 0);
  });
  assert.equal(blank, true);
  await page.click('#floor', { button: 'right' });
  await page.click('#menu button[data-cmd="mute"]');
  await page.waitForTimeout(100);
  assert.deepEqual(page.logs.filter(([type]) => type === 'info'),
    [['info', 'morvo: no producer attached, dropped', '{"cmd":"mute","args":{"entity":null}}']]);
  await page.context().close();
});
