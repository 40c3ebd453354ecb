'use strict';
// Runs a page's classic scripts, in order, in a jsdom window, and fakes
// the host bridge they may find there.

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

/** A fake host bridge recording every call; replies come from `replies`. */
function fakeBridge(replies = {}) {
  const bridge = {
    calls: [],
    listeners: {},
    dropHandler: null,
    invoke(cmd, args) {
      bridge.calls.push(['invoke', cmd, args]);
      return replies.invoke ? replies.invoke(cmd, args) : Promise.resolve(null);
    },
    listen(event, handler) {
      bridge.calls.push(['listen', event]);
      if (replies.listen) return replies.listen(event, handler);
      bridge.listeners[event] = handler;
      return Promise.resolve(() => {});
    },
    emit(event, payload) {
      bridge.calls.push(['emit', event, payload]);
      return replies.emit ? replies.emit(event, payload) : Promise.resolve();
    },
    beginWindowDrag() {
      bridge.calls.push(['beginWindowDrag']);
      return replies.beginWindowDrag ? replies.beginWindowDrag() : Promise.resolve();
    },
    onFileDrop(handler) {
      bridge.calls.push(['onFileDrop']);
      if (replies.onFileDrop) return replies.onFileDrop(handler);
      bridge.dropHandler = handler;
      return Promise.resolve(() => {});
    },
  };
  return bridge;
}

module.exports = { runPageScripts, settle, fakeBridge };
