// Morvo's sprite library: the palette, the character-file parser and the
// square-by-square painter shared by the pet page and the overlay page.
// Classic script: it defines the one global MorvoSprites and keeps the rest
// private inside this function.
(function () {
  'use strict';

  /** Palette letter -> colour; "." (transparent) is deliberately not a key. */
  const PALETTE = Object.freeze({
    k: '#160f0a',
    w: '#d99347',
    g: '#a96b2c',
    a: '#2a2119',
    o: '#15100c',
    b: '#2668e8',
    d: '#16408f',
    r: '#f22525',
  });

  /** Side of every frame of the character file, in sprite pixels. */
  const PIXELS = 32;

  // Soft top-down light: the top row a little brighter, the bottom row darker.
  const LIGHT_TOP = 1.03;
  const LIGHT_BOTTOM = 0.76;
  const RIM_COLOUR = '#e8edf5';
  const RIM_ALPHA = 0.3;
  const DIM_FACTOR = 0.5;

  // "#", optional blanks, one lower-case word of letters and "_", optional blanks.
  const HEADING = /^#\s*([a-z_]+)\s*$/;

  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  /**
   * Parses character-file text into a frame map (name -> rows). Never throws.
   * The map has no prototype, so a frame named like an Object member
   * ("constructor", "__proto__") is stored as a frame like any other, and a
   * lookup of a missing name yields undefined.
   */
  function parseSprites(text) {
    const frames = Object.create(null);
    let name = null;
    let rows = [];
    const close = () => {
      if (name !== null && rows.length > 0) frames[name] = rows;
      name = null;
      rows = [];
    };
    for (const raw of String(text).split('\n')) {
      // trimEnd also takes the CR of a CR LF line end.
      const line = raw.trimEnd();
      if (line.startsWith('#')) {
        close();
        const heading = HEADING.exec(line);
        if (heading) name = heading[1];
      } else if (line.trim() !== '' && name !== null) {
        rows.push(line);
      }
    }
    close();
    return frames;
  }

  /** Scales each channel of "#rrggbb", halves rounding upward, capped at 255. */
  function scaled(hex, factor) {
    const value = parseInt(hex.slice(1, 7), 16);
    const channel = (shift) => Math.min(255, Math.round(((value >> shift) & 0xff) * factor));
    return 'rgb(' + channel(16) + ',' + channel(8) + ',' + channel(0) + ')';
  }

  /** The palette colour at half brightness, as "rgb(r,g,b)". */
  function dimmed(hex) {
    return scaled(hex, DIM_FACTOR);
  }

  /** The palette colour scaled by a positive factor, as "rgb(r,g,b)". */
  function shaded(hex, factor) {
    return scaled(hex, factor);
  }

  /**
   * Where the squares' edges fall: with an axis-aligned transform, the edges
   * of every column and row in the canvas's own pixels, each rounded to the
   * nearest whole pixel (halves upward). Neighbours then share an edge, so no
   * half-covered pixel opens a seam between them whatever the offset, squash
   * or mirror. Null when the context cannot say its transform or it turns or
   * shears: the squares are then painted where they fall.
   */
  function snapGrid(ctx, rows, scale, originX, originY) {
    const m = typeof ctx.getTransform === 'function' ? ctx.getTransform() : null;
    if (!m || m.b !== 0 || m.c !== 0 || !(m.a !== 0 && m.d !== 0)) return null;
    let columns = 0;
    for (const row of rows) columns = Math.max(columns, row.length);
    const xs = new Array(columns + 1);
    const ys = new Array(rows.length + 1);
    for (let x = 0; x <= columns; x++) xs[x] = Math.round(m.a * (originX + x * scale) + m.e);
    for (let y = 0; y <= rows.length; y++) ys[y] = Math.round(m.d * (originY + y * scale) + m.f);
    return { xs, ys };
  }

  /**
   * A painter of whole cells: `fill(x, y)` fills the square of cell (x, y)
   * with the context's current fill style. Snapped, it paints in the
   * canvas's own pixels (the caller holds the identity transform meanwhile).
   */
  function cellPainter(ctx, scale, originX, originY, grid) {
    if (!grid) return (x, y) => ctx.fillRect(originX + x * scale, originY + y * scale, scale, scale);
    const { xs, ys } = grid;
    return (x, y) => {
      // Under a mirror the right edge lies left of the left one.
      const left = Math.min(xs[x], xs[x + 1]);
      const top = Math.min(ys[y], ys[y + 1]);
      const width = Math.abs(xs[x + 1] - xs[x]);
      const height = Math.abs(ys[y + 1] - ys[y]);
      if (width > 0 && height > 0) ctx.fillRect(left, top, width, height);
    };
  }

  /**
   * Paints the one-pixel light rim on the transparent cells that touch the
   * silhouette (four-neighbour), inside the frame's own rectangle. Any
   * character but "." counts as silhouette, blanks and unknown letters too.
   */
  function drawRim(ctx, rows, fill) {
    const filled = (x, y) => y >= 0 && y < rows.length && x >= 0 && x < rows[y].length && rows[y][x] !== '.';
    ctx.save();
    ctx.globalAlpha *= RIM_ALPHA;
    ctx.fillStyle = RIM_COLOUR;
    for (let y = 0; y < rows.length; y++) {
      for (let x = 0; x < rows[y].length; x++) {
        if (filled(x, y)) continue;
        if (filled(x - 1, y) || filled(x + 1, y) || filled(x, y - 1) || filled(x, y + 1)) fill(x, y);
      }
    }
    ctx.restore();
  }

  /**
   * Paints one frame at `scale` canvas pixels per sprite pixel. `style` fields
   * (all optional): x, y (canvas px), bob (sprite px, down is positive),
   * alpha, dim, collar (a palette letter for the b/d cells), flip, rim (only
   * false turns it off). Every square has its edges on whole pixels of the
   * canvas when the transform allows it, so a fractional place or size moves
   * them by whole pixels, to the nearest. An absent frame leaves the context
   * untouched; otherwise globalAlpha is 1 afterwards.
   */
  function drawFrame(ctx, rows, scale, style) {
    if (!rows) return;
    const s = style || {};
    const originX = s.x || 0;
    const originY = (s.y || 0) + (s.bob || 0) * scale;
    ctx.globalAlpha = s.alpha === undefined || s.alpha === null ? 1 : s.alpha;
    const width = rows.length > 0 ? rows[0].length : 0;
    if (s.flip) {
      // Mirror inside the frame's own rectangle, so flipping never moves it.
      ctx.save();
      ctx.translate(2 * originX + width * scale, 0);
      ctx.scale(-1, 1);
    }
    const grid = snapGrid(ctx, rows, scale, originX, originY);
    if (grid) {
      ctx.save();
      ctx.setTransform(1, 0, 0, 1, 0, 0);
    }
    const fill = cellPainter(ctx, scale, originX, originY, grid);
    if (s.rim !== false) drawRim(ctx, rows, fill);
    const last = rows.length - 1;
    for (let y = 0; y < rows.length; y++) {
      // A lone row has no gradient to run along; it gets the top light.
      const light = last > 0 ? LIGHT_TOP + (LIGHT_BOTTOM - LIGHT_TOP) * (y / last) : LIGHT_TOP;
      const row = rows[y];
      for (let x = 0; x < row.length; x++) {
        let letter = row[x];
        if (letter === '.') continue;
        if (s.collar && (letter === 'b' || letter === 'd')) letter = s.collar;
        if (!hasOwn(PALETTE, letter)) continue;
        const colour = PALETTE[letter];
        let fillStyle;
        if (s.dim) fillStyle = dimmed(colour);
        else if (letter === 'k') fillStyle = colour;
        else fillStyle = shaded(colour, light);
        ctx.fillStyle = fillStyle;
        fill(x, y);
      }
    }
    if (grid) ctx.restore();
    if (s.flip) ctx.restore();
    ctx.globalAlpha = 1;
  }

  /** Fetches the character file afresh and resolves with its frame map. */
  function load() {
    return fetch('sprites/morvo.txt')
      .then((response) => response.text())
      .then(parseSprites);
  }

  globalThis.MorvoSprites = {
    PALETTE,
    PIXELS,
    parseSprites,
    dimmed,
    shaded,
    drawFrame,
    load,
  };
})();
