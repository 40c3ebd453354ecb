'use strict';
/**
 * A recording stand-in for a Canvas 2D context, for tests that check what a
 * page script draws without a browser.
 *
 *   const { createFakeContext, createFakeCanvas, rectsOf } = require('./lib/fake_canvas');
 *   const ctx = createFakeContext({ width: 128, height: 128 });
 *   drawSomething(ctx);
 *   ctx.calls   // every method call in order: { name, args, fillStyle, globalAlpha, matrix }
 *   ctx.rects() // the fillRect calls in canvas space (the current transform
 *               // applied, width and height made positive):
 *               // { x, y, w, h, fillStyle, globalAlpha }
 *   rectsOf(calls) // the same for any list of recorded calls
 *   ctx.reset() // forget the recorded calls (the drawing state stays)
 *   ctx.resetState() // back to the default state with nothing saved, as a
 *                    // canvas does when its width or height is set
 *
 * State properties (fillStyle, strokeStyle, globalAlpha, lineWidth, font,
 * textAlign, textBaseline, globalCompositeOperation, imageSmoothingEnabled,
 * filter, shadowBlur, shadowColor) are plain fields that keep whatever is
 * assigned, unnormalised, so a test sees the exact text a script produced.
 * save()/restore() stack them together with the transform; translate, scale,
 * rotate, transform, setTransform and resetTransform update `matrix`
 * ([a, b, c, d, e, f] as in DOMMatrix), which getTransform answers as
 * { a, b, c, d, e, f }. Any other method (beginPath, arc,
 * fill, clearRect, drawImage, ...) is recorded and does nothing;
 * measureText answers { width: 6 per character }. Reading an unknown
 * property other than a method name gives a recording no-op function, except
 * `then` and symbols, so the context is not mistaken for a promise.
 * `createFakeCanvas` wraps one in { width, height, getContext('2d') }.
 */

const STATE_DEFAULTS = {
  fillStyle: '#000000',
  strokeStyle: '#000000',
  globalAlpha: 1,
  lineWidth: 1,
  font: '10px sans-serif',
  textAlign: 'start',
  textBaseline: 'alphabetic',
  globalCompositeOperation: 'source-over',
  imageSmoothingEnabled: true,
  filter: 'none',
  shadowBlur: 0,
  shadowColor: 'rgba(0, 0, 0, 0)',
};

function multiply([a1, b1, c1, d1, e1, f1], [a2, b2, c2, d2, e2, f2]) {
  return [
    a1 * a2 + c1 * b2, b1 * a2 + d1 * b2,
    a1 * c2 + c1 * d2, b1 * c2 + d1 * d2,
    a1 * e2 + c1 * f2 + e1, b1 * e2 + d1 * f2 + f1,
  ];
}

/** The fillRect calls among recorded `calls`, in canvas space (see rects()). */
function rectsOf(calls) {
  return calls.filter((c) => c.name === 'fillRect').map((c) => {
    const [x, y, w, h] = c.args;
    const [a, b, cc, d, e, f] = c.matrix;
    const x1 = a * x + cc * y + e;
    const y1 = b * x + d * y + f;
    const x2 = a * (x + w) + cc * (y + h) + e;
    const y2 = b * (x + w) + d * (y + h) + f;
    return {
      x: Math.min(x1, x2), y: Math.min(y1, y2), w: Math.abs(x2 - x1), h: Math.abs(y2 - y1),
      fillStyle: c.fillStyle, globalAlpha: c.globalAlpha,
    };
  });
}

function createFakeContext({ width = 300, height = 150 } = {}) {
  const state = { ...STATE_DEFAULTS };
  const stack = [];
  let matrix = [1, 0, 0, 1, 0, 0];
  let calls = [];

  const record = (name, args) => {
    calls.push({ name, args, fillStyle: state.fillStyle, globalAlpha: state.globalAlpha, matrix: matrix.slice() });
  };

  const methods = {
    save() { record('save', []); stack.push({ state: { ...state }, matrix }); },
    restore() {
      record('restore', []);
      const top = stack.pop();
      if (top) { Object.assign(state, top.state); matrix = top.matrix; }
    },
    translate(x, y) { record('translate', [x, y]); matrix = multiply(matrix, [1, 0, 0, 1, x, y]); },
    scale(x, y) { record('scale', [x, y]); matrix = multiply(matrix, [x, 0, 0, y, 0, 0]); },
    rotate(angle) {
      record('rotate', [angle]);
      const cos = Math.cos(angle);
      const sin = Math.sin(angle);
      matrix = multiply(matrix, [cos, sin, -sin, cos, 0, 0]);
    },
    transform(...m) { record('transform', m); matrix = multiply(matrix, m); },
    setTransform(...m) { record('setTransform', m); matrix = m.length === 6 ? m : [1, 0, 0, 1, 0, 0]; },
    resetTransform() { record('resetTransform', []); matrix = [1, 0, 0, 1, 0, 0]; },
    getTransform() {
      record('getTransform', []);
      const [a, b, c, d, e, f] = matrix;
      return { a, b, c, d, e, f };
    },
    measureText(text) { record('measureText', [text]); return { width: String(text).length * 6 }; },
    fillRect(x, y, w, h) { record('fillRect', [x, y, w, h]); },
  };

  const target = {
    canvas: { width, height },
    get calls() { return calls; },
    get matrix() { return matrix.slice(); },
    reset() { calls = []; },
    resetState() {
      Object.assign(state, STATE_DEFAULTS);
      stack.length = 0;
      matrix = [1, 0, 0, 1, 0, 0];
    },
    rects() {
      return rectsOf(calls);
    },
  };

  return new Proxy(target, {
    get(t, prop) {
      if (prop in t) return t[prop];
      if (typeof prop === 'symbol' || prop === 'then') return undefined;
      if (prop in state) return state[prop];
      if (prop in methods) return methods[prop];
      return (...args) => record(prop, args);
    },
    set(t, prop, value) {
      state[prop] = value;
      return true;
    },
  });
}

function createFakeCanvas({ width = 300, height = 150 } = {}) {
  const ctx = createFakeContext({ width, height });
  const canvas = { width, height, getContext: (kind) => (kind === '2d' ? ctx : null) };
  return canvas;
}

module.exports = { createFakeContext, createFakeCanvas, rectsOf };
