'use strict';
// Runs a page's classic scripts, in order, in a jsdom window.

/**
 * Appends each script of `names` (text from `read(name)`) to the body. The
 * pages leave a failed start unhandled, so the last script's closing
 * `main();` is rewritten to hand the start's promise to the test instead:
 * `page.started` settles when the start does, and `page.startFailure` holds
 * its error, if any. `after(name)` runs once each script has.
 */
function runPageScripts(window, page, names, read, after = () => {}) {
  page.startFailure = null;
  window.__pageStart = (started) => {
    page.started = started.catch((error) => { page.startFailure = error; });
  };
  const last = names[names.length - 1];
  for (const name of names) {
    let text = read(name);
    if (name === last) {
      if (!text.endsWith('\r\nmain();\r\n')) throw new Error(`${name} no longer ends by calling main()`);
      text = text.slice(0, -'main();\r\n'.length) + '__pageStart(main());\r\n';
    }
    const script = window.document.createElement('script');
    script.textContent = text;
    window.document.body.appendChild(script);
    after(name);
  }
}

/** Waits until the page's pending promise chains have run. */
async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
}

module.exports = { runPageScripts, settle };
