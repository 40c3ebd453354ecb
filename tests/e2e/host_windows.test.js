'use strict';
// The real binary's windows and lifetime on an X display with a window manager.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const d = require('./lib/desktop');

async function petAndWalk(screen) {
  return { pet: (await d.petWindow(screen)).id, walk: (await d.walkWindow(screen)).id };
}

test('the windows, their hints, and closing the pet', async (t) => {
  const screen = await d.startDisplay();
  t.after(() => screen.stop());
  const morvo = d.startMorvo(screen);
  t.after(() => morvo.stop());

  const { pet, walk } = await petAndWalk(screen);
  const info = d.windowInfo(screen, pet);
  assert.deepStrictEqual([info.width, info.height], [300, 272]);
  const state = d.wmState(screen, pet);
  assert.match(state, /_NET_WM_STATE_ABOVE/);
  assert.match(state, /_NET_WM_STATE_SKIP_TASKBAR/);
  assert.match(state, /_NET_WM_STATE_SKIP_PAGER/);
  // No decorations: the window manager draws no frame around it.
  assert.match(d.xprop(screen, ['-id', pet, '_NET_FRAME_EXTENTS']), /= 0, 0, 0, 0/);
  assert.strictEqual(d.windowInfo(screen, walk).mapped, false);
  // The pet takes the keyboard focus when created; the hidden overlay does not.
  await d.waitFor(() => d.xdotool(screen, ['getactivewindow']).trim() === pet, { what: 'the pet window focused' });
  // Not resizable: the size hints pin it at its inner size.
  const hints = d.xprop(screen, ['-id', pet, 'WM_NORMAL_HINTS']);
  assert.match(hints, /minimum size: 300 by 272/, hints);
  assert.match(hints, /maximum size: 300 by 272/, hints);

  spawnSync('wmctrl', ['-i', '-c', pet], { env: screen.env });
  const end = await Promise.race([morvo.exited, d.sleep(10000).then(() => 'still running')]);
  assert.deepStrictEqual(end, { code: 0, signal: null }, morvo.stderr);
});

test('starts and runs with standard input, output and error closed', async (t) => {
  const screen = await d.startDisplay();
  t.after(() => screen.stop());
  const morvo = d.startMorvo(screen, { closeStdio: true });
  t.after(() => morvo.stop());

  const { pet } = await petAndWalk(screen);
  await d.sleep(1500);
  assert.strictEqual(morvo.child.exitCode, null, 'still running after the pump ended');
  spawnSync('wmctrl', ['-i', '-c', pet], { env: screen.env });
  const end = await Promise.race([morvo.exited, d.sleep(10000).then(() => 'still running')]);
  assert.deepStrictEqual(end, { code: 0, signal: null });
});

test("the web process runs with the engine settings Morvo picks, but a user's own value wins", async (t) => {
  const screen = await d.startDisplay();
  t.after(() => screen.stop());
  const morvo = d.startMorvo({ ...screen, env: { ...screen.env, JSC_largeHeapSize: '33554432' } });
  t.after(() => morvo.stop());
  const web = await d.waitFor(() => d.webProcesses(morvo.child.pid)[0], { what: 'the web process' });
  const environ = await d.waitFor(() => fs.readFileSync(`/proc/${web}/environ`, 'utf8'), { what: 'its environment' });
  const vars = Object.fromEntries(environ.split('\0').filter(Boolean).map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
  const names = ['WEBKIT_SKIA_ENABLE_CPU_RENDERING', 'LP_NUM_THREADS', 'JSC_largeHeapSize', 'JSC_useGenerationalGC', 'MALLOC_MMAP_THRESHOLD_', 'GDK_RENDERING'];
  assert.deepStrictEqual(names.map((n) => vars[n]), ['1', '4', '33554432', '0', '524288', 'image']);
});

test('without a display start-up fails with exit code 101', () => {
  const env = { ...process.env, NO_AT_BRIDGE: '1' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(d.MORVO, [], { env, encoding: 'utf8', timeout: 20000, input: '' });
  assert.strictEqual(r.status, 101);
  assert.match(r.stderr, /morvo: failed to start the window: /);
  assert.strictEqual(r.stdout, '');
});
