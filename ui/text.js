// Morvo's text bound, shared by the pet page and the overlay page: a value
// that comes with an event may be of any length, but laying out or measuring
// more of it than a window can show only costs. A 1 MiB word held the pet
// page for about 100 s and the overlay at one picture in ten seconds.
// Classic script: it defines the one global MorvoText.
(function () {
  'use strict';

  /**
   * UTF-16 units of a value that a page lays out or draws. The bubble's text
   * box (266 x 92 px at 11 px monospace) shows 240 cells, and a line of the
   * overlay at 13 px under a thousand across an 8K display: not a quarter of
   * this in the narrowest glyphs a fallback font has.
   */
  const MAX = 4096;

  /**
   * The first `max` UTF-16 units of the text `text`, one fewer rather than
   * half a surrogate pair; a shorter text is returned as it is.
   */
  function head(text, max = MAX) {
    if (text.length <= max) return text;
    const last = text.charCodeAt(max - 1);
    return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
  }

  /**
   * The lower case of the head of `text`, cut to the bound again: lower case
   * can be longer than its text ("\u0130" becomes two units).
   */
  function lowerHead(text, max = MAX) {
    return head(head(text, max).toLowerCase(), max);
  }

  globalThis.MorvoText = Object.freeze({ MAX, head, lowerHead });
})();
