'use strict';
// Loads the pet page into jsdom with its two classic scripts, the page clock,
// Math.random, the display-frame callback, timers and fetch under the test's
// control, and a recording Canvas 2D context on every canvas.
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM, VirtualConsole } = require('jsdom');
const { createFakeContext } = require('./fake_canvas.js');
const { runPageScripts, settle, fakeBridge } = require('./page_scripts.js');

const UI = path.resolve(__dirname, '..', '..', '..', 'ui');
const read = (name) => fs.readFileSync(path.join(UI, name), 'utf8');

/**
 * Options: `bridge` (installed as hostBridge), `files` (fetch answers by
 * address, over the real ui/ files), `hold` (every fetch stays pending, so
 * the page start never gets past loading and the test makes its own model),
 * `missing` (addresses whose fetch fails outright), `width` (the floor
 * strip's clientWidth, 300 unless given).
 */
function loadPage({ bridge = null, files = {}, missing = [], hold = false, width = 300 } = {}) {
  const logs = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['info', 'warn', 'error', 'log']) {
    virtualConsole.on(level, (...args) => logs.push([level, ...args]));
  }
  virtualConsole.on('jsdomError', (error) => logs.push(['jsdomError', error.message]));
  const dom = new JSDOM(read('index.html'), {
    runScripts: 'dangerously',
    url: 'http://localhost/index.html',
    virtualConsole,
  });
  const { window } = dom;
  const page = {
    window,
    document: window.document,
    logs,
    clock: 0,
    randoms: [],
    frames: [],
    intervals: [],
    fetched: [],
    width,
  };
  Object.defineProperty(window.performance, 'now', { value: () => page.clock, configurable: true });
  // An empty queue answers 0.5, the middle of any range.
  window.Math.random = () => (page.randoms.length > 0 ? page.randoms.shift() : 0.5);
  window.requestAnimationFrame = (callback) => page.frames.push(callback);
  window.setInterval = (fn, ms) => page.intervals.push({ fn, ms });
  window.fetch = (address) => {
    page.fetched.push(address);
    if (hold) return new Promise(() => {});
    if (missing.includes(address) || (!(address in files) && !fs.existsSync(path.join(UI, address)))) {
      return Promise.reject(new TypeError('Failed to fetch'));
    }
    const body = address in files ? files[address] : read(address);
    return Promise.resolve({ status: 200, text: () => Promise.resolve(body) });
  };
  if (bridge) window.hostBridge = bridge;
  // Each canvas gets one recording context of its own, which setting the
  // canvas's width or height resets, as a real canvas does.
  const contexts = new WeakMap();
  const canvasProto = window.HTMLCanvasElement.prototype;
  canvasProto.getContext = function getContext() {
    if (!contexts.has(this)) contexts.set(this, createFakeContext({ width: this.width, height: this.height }));
    return contexts.get(this);
  };
  for (const side of ['width', 'height']) {
    const { get, set } = Object.getOwnPropertyDescriptor(canvasProto, side);
    Object.defineProperty(canvasProto, side, {
      get,
      set(value) {
        set.call(this, value);
        if (contexts.has(this)) contexts.get(this).resetState();
      },
      configurable: true,
    });
  }
  Object.defineProperty(window.document.getElementById('floor'), 'clientWidth', {
    get: () => page.width,
    configurable: true,
  });
  runPageScripts(window, page, ['sprites.js', 'text.js', 'morvo.js'], read);
  /** Evaluates `expression` in the page's global scope (its top-level names). */
  page.run = (expression) => window.eval(expression);
  /** Element by id. */
  page.$ = (id) => window.document.getElementById(id);
  /** Dispatches a mouse event of `type` on `target`. */
  page.mouse = (target, type, init = {}) => {
    const event = new window.MouseEvent(type, { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  };
  /** Runs the next pending display-frame callback at page time `now`. */
  page.frame = (now) => {
    page.clock = now;
    const callback = page.frames.shift();
    callback(now);
  };
  return page;
}

/** A page whose start is held at loading, with a model of its own on the real frames. */
function modelPage(options = {}) {
  const page = loadPage({ ...options, hold: true });
  const Morvo = page.run('Morvo');
  const frames = page.window.MorvoSprites.parseSprites(read('sprites/morvo.txt'));
  page.app = new Morvo(page.$('dog'), frames);
  page.ctx = page.app.ctx;
  return page;
}

module.exports = { UI, read, loadPage, modelPage, settle, fakeBridge };
