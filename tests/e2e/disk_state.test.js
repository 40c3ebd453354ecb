'use strict';
// The pages come from the binary and keep nothing: a run leaves no folder of
// Morvo's own in the user's cache or data folders.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const d = require('./lib/desktop');

/** Every path under `dir`, relative to it. */
function listed(dir) {
  return fs.readdirSync(dir, { recursive: true }).sort();
}

test('a run with events, the menu and a walk writes nothing under the cache or data folders for Morvo', async (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'morvo-xdg-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  const dirs = { XDG_CACHE_HOME: 'cache', XDG_DATA_HOME: 'data', XDG_CONFIG_HOME: 'config', XDG_STATE_HOME: 'state' };
  const env = {};
  for (const [name, dir] of Object.entries(dirs)) {
    env[name] = path.join(scratch, dir);
    fs.mkdirSync(env[name]);
  }
  const screen = await d.startDisplay();
  t.after(() => screen.stop());
  const morvo = d.startMorvo(screen, { env });
  t.after(() => morvo.stop());
  const win = await d.petWindow(screen);
  const walkable = { ...d.BARK, path: [{ urn: 'urn:a', column: null }, { urn: 'urn:b', column: null }] };
  const dog = await d.barkingDog(screen, morvo, win, { line: walkable });
  const overlay = await d.walkWindow(screen);
  d.doubleClick(screen, dog);
  await overlay.shown({ interval: 20 });
  await overlay.hidden();
  await d.scanNow(screen, win, dog);
  await morvo.waitLine((l) => l.startsWith('{"cmd":"scan_now"'));
  for (const line of d.EVENTS) morvo.send(line);
  await d.calmDog(screen, morvo, win);
  await morvo.stop();
  assert.strictEqual(morvo.child.exitCode, 0, morvo.stderr);
  for (const [name, dir] of Object.entries(dirs)) {
    // What the system's libraries keep there (the GL driver's shader cache, say).
    t.diagnostic(`${name}: ${listed(env[name]).filter((p) => !p.includes('/')).join(' ') || 'nothing'}`);
    const found = listed(env[name]).filter((p) => /(^|\/)morvo(\/|$)/i.test(p));
    assert.deepStrictEqual(found, [], `${name}: ${listed(env[name]).join(' ')}`);
  }
});
