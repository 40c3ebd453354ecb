'use strict';

/**
 * Makes the sprite library `sprites` paint as before, except that its first
 * call throws mid-drawing, after a save, a move and a fade of its own: what a
 * fault inside a frame leaves on the context. `sprites.drawFrame.calls`
 * counts the calls. It refers to nothing outside itself, so a browser test
 * can send its text into a page.
 */
function failPainterOnce(sprites) {
  const painter = sprites.drawFrame;
  const failing = (ctx, ...rest) => {
    failing.calls += 1;
    if (failing.calls === 1) {
      ctx.save();
      ctx.translate(7, -9);
      ctx.globalAlpha = 0.5;
      throw new Error('painter');
    }
    painter(ctx, ...rest);
  };
  failing.calls = 0;
  sprites.drawFrame = failing;
}

module.exports = { failPainterOnce };
