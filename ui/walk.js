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

/** CSS pixels the trail's stroke may reach past its nodes: its longest miter (ten times half its width) and a smoothed edge. */
const TRAIL_REACH = 17;
/** Display pixels kept around a part drawn at fractional places, for its smoothed edges. */
const EDGE_PX = 2;

/** CSS pixels past the rows its cards' texts need that the layer of the cards holds, so that a later card's text seldom needs more. */
const INK_SLACK = 16;

/** A box of whole display pixels, [x0, x1) x [y0, y1). */
function pixelBox(x0, y0, x1, y1) {
  return { x0, y0, x1, y1 };
}

/**
 * Some rows of the stage, [top, top + height) in display pixels, on a canvas
 * of their own: a layer holds only the band its part of the picture can
 * reach, since every pixel it holds is memory the page holds all walk long
 * (and which the engine's collector counts when it sizes the page's heap).
 */
class Layer {
  constructor() {
    this.canvas = document.createElement('canvas');
    this.ctx = this.canvas.getContext('2d');
    this.top = 0;
  }

  /**
   * Holds rows [top, bottom) of a stage `width` pixels wide, cleared, and
   * returns its context, which draws in the stage's CSS pixels at `ratio`.
   * No rows, no pixels.
   */
  hold(width, top, bottom, ratio) {
    const rows = Math.max(0, bottom - top);
    this.top = top;
    this.canvas.width = rows > 0 ? width : 0;
    this.canvas.height = rows;
    this.ctx.setTransform(ratio, 0, 0, ratio, 0, -top);
    return this.ctx;
  }

  /** Clears what it holds, keeping its transform. */
  clear() {
    this.ctx.save();
    this.ctx.setTransform(1, 0, 0, 1, 0, 0);
    this.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    this.ctx.restore();
  }

  /** The stage box of its rows. */
  box() {
    return pixelBox(0, this.top, this.canvas.width, this.top + this.canvas.height);
  }

  /** Whether it holds rows [y0, y1) of the stage. */
  holds(y0, y1) {
    return y0 >= this.top && y1 <= this.top + this.canvas.height;
  }

  /** Puts its part of stage box `box` on `ctx`, which holds the identity transform. */
  copyTo(ctx, box) {
    const w = box.x1 - box.x0;
    const y0 = Math.max(box.y0, this.top);
    const y1 = Math.min(box.y1, this.top + this.canvas.height);
    if (w > 0 && y1 > y0) ctx.drawImage(this.canvas, box.x0, y0 - this.top, w, y1 - y0, box.x0, y0, w, y1 - y0);
  }
}

/**
 * The walk's picture is drawn in layers, so that a picture costs the same
 * however many nodes it shows and whatever their names: the trail, the
 * banner and the cards each on a layer of their own, drawn once and added
 * to only when a node is reached. The stage holds their sum with the dog on
 * top; each picture mends the stage where the dog was and draws the dog anew.
 */
class Walk {
  /** Draws on `canvas` with `frames`, the sprite library's frame map; starts idle. */
  constructor(canvas, frames) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
    this.frames = frames;
    this.path = [];
    this.title = '';
    this.startedAt = 0;
    // Each shown node's card texts and measures, made when it is first drawn (see cardOf).
    this.cards = [];
    // The layers, from the bottom up.
    this.trailLayer = new Layer();
    this.bannerLayer = new Layer();
    this.cardLayer = new Layer();
    // The last node the layers show (-1: nothing yet at this size) and where
    // the stage holds the dog.
    this.drawn = -1;
    this.dogBox = null;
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
   * The layers give their pixels back too, and are drawn anew at the next frame.
   */
  resize() {
    const walking = this.path.length > 0;
    this.width = walking ? window.innerWidth : 0;
    this.height = walking ? window.innerHeight : 0;
    this.ratio = pixelRatio();
    const width = Math.round(this.width * this.ratio);
    const height = Math.round(this.height * this.ratio);
    this.canvas.width = width;
    this.canvas.height = height;
    this.canvas.style.width = this.width + 'px';
    this.canvas.style.height = this.height + 'px';
    for (const layer of [this.trailLayer, this.bannerLayer, this.cardLayer]) layer.hold(0, 0, 0, 1);
    this.drawn = -1;
    this.dogBox = null;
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

  /** The dashed trail from node 0 through node `upTo`, on `ctx`. */
  drawTrail(upTo, ctx = this.ctx) {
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

  /** The title in a box with a red strip, centred at the top, on `ctx`; nothing without a title. */
  drawBanner(ctx = this.ctx) {
    if (this.title === '') return;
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
   * drawn, with their measures in the card font on `ctx`. Made once a walk: a
   * hop's URN may be of any length, and a frame must cost no more for it.
   */
  cardOf(index, ctx) {
    let card = this.cards[index];
    if (card === undefined) {
      const hop = this.path[index];
      const name = MorvoText.head(entityLabel(hopText(hop, 'urn')));
      const column = MorvoText.head(hopText(hop, 'column'));
      ctx.font = '13px ui-monospace, monospace';
      ctx.textAlign = 'center';
      const nameSize = ctx.measureText(name);
      const columnSize = ctx.measureText(column);
      card = { name, column, width: Math.max(nameSize.width, columnSize.width) + 20, ink: [nameSize, columnSize] };
      this.cards[index] = card;
    }
    return card;
  }

  /** Node `index`: its dot and, below it, the card with entity name and column, on `ctx`. */
  drawNode(index, ctx = this.ctx) {
    const { x, y } = this.nodeAt(index);
    const { name, column, width: w } = this.cardOf(index, ctx);
    const top = y + 0.55 * SPRITE_PX;
    ctx.font = '13px ui-monospace, monospace';
    ctx.textAlign = 'center';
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

  /**
   * What the frame for time `now` shows: the last node shown (`reached`),
   * the dog's centre and frame name, and whether the walk is over. A
   * function of the clock, `startedAt` and the stage's size alone.
   */
  sceneAt(now) {
    const cycle = HOP_MS + PAUSE_MS;
    const moves = this.path.length - 1;
    // A frame stamped just before the start counts as the start itself.
    const elapsed = Math.max(0, now - this.startedAt);
    const m = Math.min(moves, Math.floor(elapsed / cycle));
    const within = Math.min(1, (elapsed % cycle) / HOP_MS);
    const from = this.nodeAt(m);
    const to = this.nodeAt(Math.min(m + 1, moves));
    const moving = within > 0 && within < 1 && m < moves;
    return {
      reached: Math.min(m + 1, moves),
      x: from.x + (to.x - from.x) * within,
      y: from.y + (to.y - from.y) * within - Math.sin(within * Math.PI) * 60,
      frame: moving ? WALK_CYCLE[Math.floor(now / 110) % 4] : 'alert_b',
      done: elapsed > moves * cycle + 2 * PAUSE_MS,
    };
  }

  /** The dog of `scene` on `ctx`, centred on its place, collar red. */
  drawDog(scene, ctx = this.ctx) {
    MorvoSprites.drawFrame(ctx, this.frames[scene.frame], SCALE, {
      x: scene.x - SPRITE_PX / 2,
      y: scene.y - SPRITE_PX / 2,
      collar: 'r',
    });
  }

  /** The stage's pixels that CSS box (x0, y0)-(x1, y1) touches, with an edge, within the stage. */
  stageBox(x0, y0, x1, y1) {
    const r = this.ratio;
    return pixelBox(
      Math.max(0, Math.floor(x0 * r) - EDGE_PX),
      Math.max(0, Math.floor(y0 * r) - EDGE_PX),
      Math.min(this.canvas.width, Math.ceil(x1 * r) + EDGE_PX),
      Math.min(this.canvas.height, Math.ceil(y1 * r) + EDGE_PX),
    );
  }

  /** The stage's rows that CSS rows y0 to y1 touch, with an edge, as [top, bottom). */
  stageRows(y0, y1) {
    const box = this.stageBox(0, y0, 0, y1);
    return [box.y0, Math.max(box.y0, box.y1)];
  }

  /** Sets the stage's pixels in `box` to the layers' sum, from the bottom up. */
  mend(box) {
    const w = box.x1 - box.x0;
    const h = box.y1 - box.y0;
    if (w <= 0 || h <= 0) return;
    const ctx = this.ctx;
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.imageSmoothingEnabled = false;
    ctx.clearRect(box.x0, box.y0, w, h);
    for (const layer of [this.trailLayer, this.bannerLayer, this.cardLayer]) layer.copyTo(ctx, box);
    ctx.restore();
  }

  /**
   * Every layer anew up to node `reached`, each holding the rows its part can
   * reach, and the stage as their sum: after a start or a resize, or when a
   * card's text reaches past the rows its layer holds.
   */
  paintLayers(reached) {
    const width = this.canvas.width;
    const h = this.height;
    // The node row lies between 43 % and 55 % of the height; the trail never leaves it by more than its reach.
    this.trailLayer.hold(width, ...this.stageRows(0.43 * h - TRAIL_REACH, 0.55 * h + TRAIL_REACH), this.ratio);
    this.paintTrail(reached);
    this.drawBanner(this.bannerLayer.hold(width, ...this.bannerRows(), this.ratio));
    const cards = this.cardLayer.hold(width, ...this.cardRows(reached), this.ratio);
    for (let i = 0; i <= reached; i += 1) this.drawNode(i, cards);
    this.mend(pixelBox(0, 0, this.canvas.width, this.canvas.height));
  }

  /** The stage rows the banner can reach: its box, and its title's ink. */
  bannerRows() {
    if (this.title === '') return [0, 0];
    const ctx = this.bannerLayer.ctx;
    ctx.font = '15px ui-monospace, monospace';
    ctx.textAlign = 'center';
    const size = ctx.measureText(this.title);
    const y0 = Math.min(34, 54 - size.actualBoundingBoxAscent);
    const y1 = Math.max(64, 54 + size.actualBoundingBoxDescent);
    // A context that does not tell the ink's extent: the whole stage.
    if (!Number.isFinite(y0) || !Number.isFinite(y1)) return [0, this.canvas.height];
    return this.stageRows(y0, y1);
  }

  /**
   * The stage rows the dots and cards of nodes 0 to `reached` reach, and
   * some more: between the highest dot and the lowest card's shadow wherever
   * the nodes lie, and wherever their texts' ink goes.
   */
  cardRows(reached) {
    let y0 = 0.43 * this.height - 4;
    let y1 = 0.55 * this.height + 0.55 * SPRITE_PX + 36 + 3;
    for (let i = 0; i <= reached; i += 1) {
      const box = this.cardBox(i);
      if (box === null) return [0, this.canvas.height];
      y0 = Math.min(y0, box.y0);
      y1 = Math.max(y1, box.y1);
    }
    return this.stageRows(y0 - INK_SLACK, y1 + INK_SLACK);
  }

  /** Whether the layer of the cards holds every row that the cards of nodes `from` to `to` reach. */
  cardsFit(from, to) {
    const layer = this.cardLayer;
    const whole = layer.top === 0 && layer.canvas.height === this.canvas.height;
    for (let i = from; i <= to; i += 1) {
      const box = this.cardBox(i);
      if (box === null ? !whole : !layer.holds(...this.stageRows(box.y0, box.y1))) return false;
    }
    return true;
  }

  /**
   * The trail layer anew through node `reached`; returns the stage box of its
   * band. The trail is one dashed line stroked once, and how its smoothed
   * edges come out depends on the whole line, so a stretch is never added
   * on its own: the line is stroked whole, a few hundred dashes at most
   * however many nodes it joins, and no card is drawn again for it.
   */
  paintTrail(reached) {
    this.trailLayer.clear();
    this.drawTrail(reached, this.trailLayer.ctx);
    return this.trailLayer.box();
  }

  /**
   * The CSS box that node `index`'s dot and card cover, their texts' ink
   * included; null when the context does not tell the ink's extent.
   */
  cardBox(index) {
    const { x, y } = this.nodeAt(index);
    const { width: w, ink } = this.cardOf(index, this.cardLayer.ctx);
    const top = y + 0.55 * SPRITE_PX;
    let x0 = Math.min(x - 4, x - w / 2);
    let x1 = Math.max(x + 4, x + w / 2 + 3);
    let y0 = Math.min(y - 4, top);
    let y1 = top + 36 + 3;
    // A glyph may reach past its card (a stack of marks, a tall script).
    [[ink[0], top + 16], [ink[1], top + 30]].forEach(([size, baseline]) => {
      x0 = Math.min(x0, x - size.actualBoundingBoxLeft);
      x1 = Math.max(x1, x + size.actualBoundingBoxRight);
      y0 = Math.min(y0, baseline - size.actualBoundingBoxAscent);
      y1 = Math.max(y1, baseline + size.actualBoundingBoxDescent);
    });
    return [x0, x1, y0, y1].every(Number.isFinite) ? { x0, y0, x1, y1 } : null;
  }

  /** Adds node `index`'s dot and card over the cards shown and returns the stage box they cover. */
  addCard(index) {
    this.drawNode(index, this.cardLayer.ctx);
    const box = this.cardBox(index);
    return box === null ? pixelBox(0, 0, this.canvas.width, this.canvas.height) : this.stageBox(box.x0, box.y0, box.x1, box.y1);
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
    const scene = this.sceneAt(now);
    // The still parts: trail, banner, cards 0 to `reached`, only what is new drawn.
    if (this.drawn < 0 || scene.reached < this.drawn || !this.cardsFit(this.drawn + 1, scene.reached)) {
      this.paintLayers(scene.reached);
    } else {
      // Where the dog was, and what the nodes reached since then add.
      const changed = this.dogBox !== null ? [this.dogBox] : [];
      if (scene.reached > this.drawn) {
        for (let i = this.drawn + 1; i <= scene.reached; i += 1) changed.push(this.addCard(i));
        changed.push(this.paintTrail(scene.reached));
      }
      for (const box of changed) this.mend(box);
    }
    this.drawn = scene.reached;
    // The dog over them.
    ctx.setTransform(this.ratio, 0, 0, this.ratio, 0, 0);
    this.drawDog(scene);
    const { x, y } = scene;
    this.dogBox = this.frames[scene.frame] ? this.stageBox(x - SPRITE_PX / 2, y - SPRITE_PX / 2, x + SPRITE_PX / 2, y + SPRITE_PX / 2) : null;
    if (scene.done) this.finish();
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
