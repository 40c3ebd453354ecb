'use strict';
// Loads the overlay page into jsdom with its classic scripts, the page
// clock, the window size, display frames and fetch under the test's control,
// a recording Canvas 2D context on every canvas (the stage and the walk's
// detached layers) and a record of every sprite draw.
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');
const { createFakeContext } = require('./fake_canvas.js');
const { runPageScripts, settle, fakeBridge } = require('./page_scripts.js');

const UI = path.resolve(__dirname, '..', '..', '..', 'ui');
const read = (name) => fs.readFileSync(path.join(UI, name), 'utf8');
/** The script the host runs in every page before the page's own. */
const BRIDGE_JS = path.resolve(UI, '..', 'src', 'shell', 'bridge.js');

/** The fixture's events, in order. */
const FIXTURE = read('fixture.jsonl').split('\n').map((line) => line.trim())
  .filter((line) => line !== '' && !line.startsWith('//')).map((line) => JSON.parse(line));
/** The one fixture event that carries a blast-radius path. */
const WALK_EVENT = FIXTURE.find((event) => Array.isArray(event.path));

/**
 * The ink measures a browser gives for `text` in `font` and `align`, 6 px of
 * advance per character as the fake's width: the ink spans the advance and
 * reaches 3/4 of the font size above the baseline and 1/4 below.
 */
function inkOf(text, font, align) {
  const width = String(text).length * 6;
  const size = parseFloat(font) || 10;
  const left = align === 'center' ? width / 2 : align === 'right' || align === 'end' ? width : 0;
  return {
    width,
    actualBoundingBoxLeft: left,
    actualBoundingBoxRight: width - left,
    actualBoundingBoxAscent: 0.75 * size,
    actualBoundingBoxDescent: 0.25 * size,
  };
}

/**
 * Wraps a fake context so that every recorded call also carries the text and
 * stroke state it ran under (font, textAlign, strokeStyle, lineWidth, dash),
 * and measureText answers `metrics(text, font, textAlign)`.
 */
function textRecordingContext(options, metrics) {
  const fake = createFakeContext(options);
  let dash = [];
  const dashes = [];
  const annotate = (name) => {
    const last = fake.calls[fake.calls.length - 1];
    if (!last || last.name !== name) return;
    Object.assign(last, {
      font: fake.font, textAlign: fake.textAlign, strokeStyle: fake.strokeStyle, lineWidth: fake.lineWidth, dash,
    });
  };
  return new Proxy(fake, {
    get(target, prop) {
      const value = target[prop];
      if (typeof value !== 'function' || prop === 'rects' || prop === 'reset') return value;
      return (...args) => {
        if (prop === 'setLineDash') dash = args[0].slice();
        if (prop === 'save') dashes.push(dash);
        if (prop === 'restore') dash = dashes.length > 0 ? dashes.pop() : dash;
        const result = value(...args);
        annotate(prop);
        return prop === 'measureText' ? metrics(args[0], fake.font, fake.textAlign) : result;
      };
    },
    set(target, prop, value) {
      target[prop] = value;
      return true;
    },
  });
}

/**
 * Options: `bridge` (installed as hostBridge), `hash` (the address fragment,
 * "#" included), `width` × `height` (the window's inner size, 1280 × 800),
 * `hold` (every fetch stays pending, so the page start never gets past
 * loading and the test makes its own Walk), `fail` (the character file's
 * fetch fails outright), `characterFile` (its text instead of the real one),
 * `host` (the host's own bridge script is run first, talking to `host`, a
 * function that takes each posted message text and returns the reply),
 * `metrics` (what measureText answers, from text, font and textAlign; the
 * ink of `inkOf` unless given).
 *
 * `page.walk` is the page's Walk, once one is made; `page.blankSince(canvas)`
 * the length of its context's record when the canvas was last sized (which
 * clears it).
 */
function loadWalkPage({ bridge = null, hash = '', width = 1280, height = 800, hold = false, fail = false, characterFile, host, metrics = inkOf } = {}) {
  const logs = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['info', 'warn', 'error', 'log']) {
    virtualConsole.on(level, (...args) => logs.push([level, ...args]));
  }
  virtualConsole.on('jsdomError', (error) => logs.push(['jsdomError', error.message]));
  const dom = new JSDOM(read('walk.html'), {
    runScripts: 'dangerously',
    url: 'http://localhost/walk.html' + hash,
    virtualConsole,
  });
  const { window } = dom;
  const page = { window, document: window.document, logs, clock: 0, frames: [], fetched: [], sprites: [], width, height, metrics };
  Object.defineProperty(window.performance, 'now', { value: () => page.clock, configurable: true });
  Object.defineProperty(window, 'innerWidth', { get: () => page.width, configurable: true });
  Object.defineProperty(window, 'innerHeight', { get: () => page.height, configurable: true });
  window.requestAnimationFrame = (callback) => page.frames.push(callback);
  window.fetch = (address) => {
    page.fetched.push(address);
    if (hold) return new Promise(() => {});
    if (fail) return Promise.reject(new TypeError('Failed to fetch'));
    const body = characterFile !== undefined ? characterFile : read(address);
    return Promise.resolve({ status: 200, text: () => Promise.resolve(body) });
  };
  if (bridge) window.hostBridge = bridge;
  if (host) {
    window.webkit = { messageHandlers: { morvo: { postMessage: (text) => Promise.resolve(host(text)) } } };
    const script = window.document.createElement('script');
    script.textContent = fs.readFileSync(BRIDGE_JS, 'utf8');
    window.document.head.appendChild(script);
  }
  const contexts = new WeakMap();
  const canvasProto = window.HTMLCanvasElement.prototype;
  canvasProto.getContext = function getContext() {
    if (!contexts.has(this)) contexts.set(this, textRecordingContext({ width: this.width, height: this.height }, metrics));
    return contexts.get(this);
  };
  // Setting either side clears a canvas: what its record held before is gone.
  const sized = new WeakMap();
  for (const side of ['width', 'height']) {
    const own = Object.getOwnPropertyDescriptor(canvasProto, side);
    Object.defineProperty(canvasProto, side, {
      ...own,
      set(value) {
        own.set.call(this, value);
        if (contexts.has(this)) sized.set(this, contexts.get(this).calls.length);
      },
    });
  }
  page.blankSince = (canvas) => sized.get(canvas) || 0;
  runPageScripts(window, page, ['sprites.js', 'text.js', 'walk.js'], read, (name) => {
    if (name !== 'sprites.js') return;
    // Every sprite draw is recorded (rows, scale, style), then painted.
    const sprites = window.MorvoSprites;
    const drawFrame = sprites.drawFrame;
    sprites.drawFrame = (ctx, rows, scale, style) => {
      page.sprites.push({ rows, scale, style });
      drawFrame(ctx, rows, scale, style);
    };
  });
  // The Walk the page makes for itself (sizing is the first thing it does).
  const Walk = window.eval('Walk');
  const resize = Walk.prototype.resize;
  Walk.prototype.resize = function resizeAndNote(...args) {
    page.walk = this;
    return resize.apply(this, args);
  };
  page.stage = window.document.getElementById('stage');
  /** The stage's recording context. */
  page.ctx = page.stage.getContext('2d');
  /** Evaluates `expression` in the page's global scope (its top-level names). */
  page.run = (expression) => window.eval(expression);
  /** Runs the next pending display-frame callback at page time `now`. */
  page.frame = (now) => {
    page.clock = now;
    const callback = page.frames.shift();
    callback(now);
  };
  /** Changes the window's inner size and fires "resize". */
  page.resizeTo = (w, h) => {
    page.width = w;
    page.height = h;
    window.dispatchEvent(new window.Event('resize'));
  };
  return page;
}

/** A page held at loading, with a Walk of its own on the real frames (or `frames`). */
function walkPage(options = {}) {
  const page = loadWalkPage({ ...options, hold: true });
  const Walk = page.run('Walk');
  const frames = options.frames || page.window.MorvoSprites.parseSprites(read('sprites/morvo.txt'));
  page.walk = new Walk(page.stage, frames);
  page.framesMap = frames;
  return page;
}

module.exports = { UI, read, FIXTURE, WALK_EVENT, inkOf, loadWalkPage, walkPage, settle, fakeBridge };
