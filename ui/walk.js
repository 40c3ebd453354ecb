// Morvo's blast-radius overlay: the dog walks a finding's lineage path from
// node to node across the whole desktop while the trail, the cards and the
// banner build up behind him. Classic script after sprites.js and text.js.
'use strict';

/** Duration of one move from a node to the next, ms. */
const HOP_MS = 900;
/** Rest on a node after each move, ms. */
const PAUSE_MS = 700;
/** Screen pixels per sprite pixel. */
const SCALE = 5;
/** Side of the drawn sprite, px. */
const SPRITE_PX = MorvoSprites.PIXELS * SCALE;
/** The gait; each frame is held for 110 ms of the page clock. */
const WALK_CYCLE = ['walk_a', 'walk_b', 'walk_c', 'walk_d'];

/**
 * The short entity name of a card: the last dotted part of the URN's main
 * name (the second comma-separated piece inside its outer parentheses).
 * Anything but a non-empty string gives "".
 */
function entityLabel(urn) {
  if (typeof urn !== 'string' || urn === '') return '';
  const open = urn.indexOf('(');
  const close = urn.lastIndexOf(')');
  const start = open < 0 ? 0 : open + 1;
  const end = close < 0 ? urn.length : close;
  const inner = end > start ? urn.slice(start, end) : '';
  // Found by searching, not by splitting: a URN may hold a million commas or dots.
  const text = inner === '' ? urn : inner;
  const comma = text.indexOf(',');
  const next = comma < 0 ? -1 : text.indexOf(',', comma + 1);
  const name = comma < 0 ? text : text.slice(comma + 1, next < 0 ? text.length : next);
  const last = name.slice(name.lastIndexOf('.') + 1);
  return last === '' ? name : last;
}

/**
 * The banner text of a request's title: "" when it is missing (absent, null,
 * false, 0 or ""), otherwise its text, so a number or true shows as such.
 */
function bannerText(title) {
  if (title === undefined || title === null || title === false || title === 0 || title === '') return '';
  try {
    return MorvoText.head(String(title));
  } catch (error) {
    // An object whose own toString is no function cannot be made text.
    return '';
  }
}

/**
 * Pixels of the display per CSS pixel. The stage has that many pixels per
 * CSS pixel, so that nothing is stretched (and smoothed) on a display of
 * high density; every length the walk uses stays in CSS pixels.
 */
function pixelRatio() {
  const ratio = window.devicePixelRatio;
  return Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
}

/** A hop's field when it is a string; "" for anything else, a hop that is no object included. */
function hopText(hop, key) {
  if (hop === null || typeof hop !== 'object') return '';
  const value = hop[key];
  return typeof value === 'string' ? value : '';
}

class Walk {
  /** Draws on `canvas` with `frames`, the sprite library's frame map; starts idle. */
  constructor(canvas, frames) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.frames = frames;
    this.path = [];
    this.title = '';
    this.startedAt = 0;
    // Each shown node's card texts, made when it is first drawn (see cardOf).
    this.cards = [];
    // The stage's size in CSS pixels and its pixels per CSS pixel.
    this.width = 0;
    this.height = 0;
    this.ratio = 1;
    this.resize();
    window.addEventListener('resize', () => this.resize());
    // The overlay is hidden at once after a walk, often before an idle frame
    // has come to give the canvas's pixels back.
    document.addEventListener('visibilitychange', () => {
      if (document.hidden && this.path.length === 0) this.resize();
    });
  }

  /**
   * The window's whole client area, at the display's own pixels, while a walk
   * plays; no pixels while idle, since a full-screen canvas costs a full
   * screen of pixels (and the engine's copies of them) for nothing drawn.
   */
  resize() {
    const walking = this.path.length > 0;
    this.width = walking ? window.innerWidth : 0;
    this.height = walking ? window.innerHeight : 0;
    this.ratio = pixelRatio();
    this.canvas.width = Math.round(this.width * this.ratio);
    this.canvas.height = Math.round(this.height * this.ratio);
    this.canvas.style.width = this.width + 'px';
    this.canvas.style.height = this.height + 'px';
  }

  /** Starts (or restarts) the walk of `event.path`; without two hops it ends any walk. */
  start(event) {
    const path = event !== null && typeof event === 'object' ? event.path : undefined;
    if (!Array.isArray(path) || path.length < 2) {
      this.finish();
      return;
    }
    this.path = path;
    this.cards = [];
    this.title = bannerText(event.title);
    this.startedAt = performance.now();
    this.resize();
  }

  /** Screen position of the node of hop `index`, from the stage's size of this moment. */
  nodeAt(index) {
    const w = this.width;
    const h = this.height;
    const d = Math.max(1, this.path.length - 1);
    return {
      x: 120 + ((w - 240) * index) / d,
      y: 0.55 * h - Math.sin((index / d) * Math.PI) * 0.12 * h,
    };
  }

  /** The dashed trail from node 0 through node `upTo`. */
  drawTrail(upTo) {
    const ctx = this.ctx;
    ctx.save();
    ctx.setLineDash([6, 8]);
    ctx.lineWidth = 3;
    ctx.strokeStyle = 'rgba(24, 87, 210, 0.55)';
    ctx.beginPath();
    const first = this.nodeAt(0);
    ctx.moveTo(first.x, first.y);
    for (let i = 1; i <= upTo; i += 1) {
      const node = this.nodeAt(i);
      ctx.lineTo(node.x, node.y);
    }
    ctx.stroke();
    ctx.restore();
  }

  /** The title in a box with a red strip, centred at the top; nothing without a title. */
  drawBanner() {
    if (this.title === '') return;
    const ctx = this.ctx;
    ctx.font = '15px ui-monospace, monospace';
    ctx.textAlign = 'center';
    const w = ctx.measureText(this.title).width + 34;
    const cx = this.width / 2;
    ctx.fillStyle = '#12233f';
    ctx.fillRect(cx - w / 2, 34, w, 30);
    ctx.fillStyle = '#e90101';
    ctx.fillRect(cx - w / 2, 34, 5, 30);
    ctx.fillStyle = '#f7f7f7';
    ctx.fillText(this.title, cx + 2, 54);
  }

  /**
   * The name and column that node `index`'s card shows, cut to what can be
   * drawn. Made once a walk: a hop's URN may be of any length, and a frame
   * must cost no more for it.
   */
  cardOf(index) {
    let card = this.cards[index];
    if (card === undefined) {
      const hop = this.path[index];
      card = {
        name: MorvoText.head(entityLabel(hopText(hop, 'urn'))),
        column: MorvoText.head(hopText(hop, 'column')),
      };
      this.cards[index] = card;
    }
    return card;
  }

  /** Node `index`: its dot and, below it, the card with entity name and column. */
  drawNode(index) {
    const ctx = this.ctx;
    const { x, y } = this.nodeAt(index);
    const { name, column } = this.cardOf(index);
    const top = y + 0.55 * SPRITE_PX;
    ctx.font = '13px ui-monospace, monospace';
    ctx.textAlign = 'center';
    const w = Math.max(ctx.measureText(name).width, ctx.measureText(column).width) + 20;
    const h = column === '' ? 24 : 36;
    ctx.fillStyle = '#1857d2';
    ctx.fillRect(x - 4, y - 4, 8, 8);
    ctx.fillStyle = 'rgba(0, 0, 0, 0.35)';
    ctx.fillRect(x - w / 2 + 3, top + 3, w, h);
    ctx.fillStyle = '#12233f';
    ctx.fillRect(x - w / 2, top, w, h);
    ctx.fillStyle = '#f7f7f7';
    ctx.fillText(name, x, top + 16);
    if (column !== '') {
      ctx.fillStyle = '#f39f19';
      ctx.fillText(column, x, top + 30);
    }
  }

  /** Draws the frame for time `now`; everything follows from now − startedAt alone. */
  tick(now) {
    const ctx = this.ctx;
    if (this.path.length === 0) {
      // The first idle frame after a walk clears the canvas by giving its pixels back.
      if (this.canvas.width !== 0 || this.canvas.height !== 0) this.resize();
      ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
      return;
    }
    // A resize event can go missing while the window is hidden or being
    // maximised (or moved to another display); the canvas must still cover
    // the window at the display's own pixels.
    if (this.width !== window.innerWidth || this.height !== window.innerHeight || this.ratio !== pixelRatio()) {
      this.resize();
    }
    ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    ctx.clearRect(0, 0, this.width, this.height);
    const cycle = HOP_MS + PAUSE_MS;
    const moves = this.path.length - 1;
    // A frame stamped just before the start counts as the start itself.
    const elapsed = Math.max(0, now - this.startedAt);
    const m = Math.min(moves, Math.floor(elapsed / cycle));
    const within = Math.min(1, (elapsed % cycle) / HOP_MS);
    const reached = Math.min(m + 1, moves);
    this.drawTrail(reached);
    this.drawBanner();
    for (let i = 0; i <= reached; i += 1) this.drawNode(i);
    const from = this.nodeAt(m);
    const to = this.nodeAt(Math.min(m + 1, moves));
    const x = from.x + (to.x - from.x) * within;
    const y = from.y + (to.y - from.y) * within - Math.sin(within * Math.PI) * 60;
    const moving = within > 0 && within < 1 && m < moves;
    const name = moving ? WALK_CYCLE[Math.floor(now / 110) % 4] : 'alert_b';
    MorvoSprites.drawFrame(ctx, this.frames[name], SCALE, {
      x: x - SPRITE_PX / 2,
      y: y - SPRITE_PX / 2,
      collar: 'r',
    });
    if (elapsed > moves * cycle + 2 * PAUSE_MS) this.finish();
  }

  /** Ends the walk; inside the host also asks for the overlay to be hidden, answer ignored. */
  finish() {
    this.path = [];
    this.cards = [];
    const bridge = window.hostBridge;
    if (!bridge) return;
    try {
      Promise.resolve(bridge.invoke('set_walk_overlay', { visible: false })).catch(() => {});
    } catch (error) {
      // A bridge that throws at once is a rejection like any other: ignored.
    }
  }
}

/** Starts the page: frames, the walk, its source of requests, then the frame loop. */
async function main() {
  const frames = await MorvoSprites.load();
  const walk = new Walk(document.getElementById('stage'), frames);
  const bridge = window.hostBridge;
  if (bridge) {
    await bridge.listen('morvo://walk', (message) => walk.start(message ? message.payload : undefined));
  } else {
    const fragment = window.location.hash.slice(1);
    if (fragment !== '') {
      let event;
      try {
        event = JSON.parse(decodeURIComponent(fragment));
      } catch (error) {
        // Not JSON text: no walk, the page stays empty.
      }
      if (event !== undefined) walk.start(event);
    }
  }
  const frame = (now) => {
    walk.tick(now);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}

main();
