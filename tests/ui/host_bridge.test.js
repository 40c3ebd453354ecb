'use strict';
// The host bridge script (src/shell/bridge.js) in a jsdom window whose
// script message handler is a fake host: what a delivery reaches.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const BRIDGE_JS = path.resolve(__dirname, '..', '..', 'src', 'shell', 'bridge.js');

/** A window with the bridge installed; every call the host gets is answered { ok: null }. */
function bridgeWindow() {
  const { window } = new JSDOM('<!DOCTYPE html><body></body>', { runScripts: 'dangerously' });
  const posted = [];
  window.webkit = { messageHandlers: { morvo: { postMessage: (text) => {
    posted.push(JSON.parse(text));
    return Promise.resolve({ ok: null });
  } } } };
  const script = window.document.createElement('script');
  script.textContent = fs.readFileSync(BRIDGE_JS, 'utf8');
  window.document.head.appendChild(script);
  return { window, posted, deliver: (message) => window.__MORVO_BRIDGE__.deliver(message) };
}

test('a delivery reaches only the listener that holds its id on its own channel', async () => {
  const { window, posted, deliver } = bridgeWindow();
  const got = [];
  await window.hostBridge.listen('morvo://event', (m) => got.push(['event', m.payload]));
  await window.hostBridge.listen('morvo://walk', (m) => got.push(['walk', m.payload]));
  const ids = posted.map((p) => p.args.handler);
  assert.deepEqual(posted.map((p) => p.args.event), ['morvo://event', 'morvo://walk']);

  const cases = [
    // [message, what it reaches]
    [{ event: 'morvo://event', id: ids[0], payload: 'a' }, [['event', 'a']]],
    [{ event: 'morvo://walk', id: ids[1], payload: 'b' }, [['walk', 'b']]],
    // Chosen for a listener of the document before: same id, other channel.
    [{ event: 'morvo://walk', id: ids[0], payload: 'c' }, []],
    [{ event: 'morvo://event', id: ids[1], payload: 'd' }, []],
    [{ event: 'morvo://event', id: 99, payload: 'e' }, []],
  ];
  for (const [message, reaches] of cases) {
    got.length = 0;
    deliver(message);
    assert.deepEqual(got, reaches, JSON.stringify(message));
  }
});
