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
   * Paints the one-pixel light rim on the transparent cells that touch the
   * silhouette (four-neighbour), inside the frame's own rectangle. Any
   * character but "." counts as silhouette, blanks and unknown letters too.
   */
  function drawRim(ctx, rows, scale, originX, originY) {
    const filled = (x, y) => y >= 0 && y < rows.length && x >= 0 && x < rows[y].length && rows[y][x] !== '.';
    ctx.save();
    ctx.globalAlpha *= RIM_ALPHA;
    ctx.fillStyle = RIM_COLOUR;
    for (let y = 0; y < rows.length; y++) {
      for (let x = 0; x < rows[y].length; x++) {
        if (filled(x, y)) continue;
        if (filled(x - 1, y) || filled(x + 1, y) || filled(x, y - 1) || filled(x, y + 1)) {
          ctx.fillRect(originX + x * scale, originY + y * scale, scale, scale);
        }
      }
    }
    ctx.restore();
  }

  /**
   * Paints one frame at `scale` canvas pixels per sprite pixel. `style` fields
   * (all optional): x, y (canvas px), bob (sprite px, down is positive),
   * alpha, dim, collar (a palette letter for the b/d cells), flip, rim (only
   * false turns it off). An absent frame leaves the context untouched;
   * otherwise globalAlpha is 1 afterwards.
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
    if (s.rim !== false) drawRim(ctx, rows, scale, originX, originY);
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
        let fill;
        if (s.dim) fill = dimmed(colour);
        else if (letter === 'k') fill = colour;
        else fill = shaded(colour, light);
        ctx.fillStyle = fill;
        ctx.fillRect(originX + x * scale, originY + y * scale, scale, scale);
      }
    }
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
