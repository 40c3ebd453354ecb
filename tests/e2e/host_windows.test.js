'use strict';
// The real binary's windows and lifetime on an X display with a window manager.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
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

/**
 * A running process's environment as it is now, read from its `environ`
 * array: /proc/<pid>/environ keeps the one it was started with, without what
 * it set itself. The array's address is the executable's copy of the
 * symbol when it has one (it refers to it), else the C library's.
 */
function currentEnvironment(pid) {
  const maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').map((l) => l.split(/\s+/));
  const exe = fs.readlinkSync(`/proc/${pid}/exe`);
  const libc = maps.find((m) => /\/libc\.so\.6$/.test(m[5] || ''))[5];
  const fd = fs.openSync(`/proc/${pid}/mem`, 'r');
  try {
    const read = (at, n) => {
      const buf = Buffer.alloc(n);
      return buf.subarray(0, fs.readSync(fd, buf, 0, n, at));
    };
    const address = (file) => {
      const sym = execFileSync('nm', ['-D', '--defined-only', file], { encoding: 'utf8' })
        .split('\n').map((l) => l.split(' ')).find((f) => f[2] === '__environ' || (f[2] || '').startsWith('__environ@'));
      if (!sym) return null;
      const first = maps.find((m) => m[5] === file && Number.parseInt(m[2], 16) === 0);
      return Number.parseInt(first[0].split('-')[0], 16) + Number.parseInt(sym[0], 16);
    };
    const environ = Number(read(address(exe) ?? address(libc), 8).readBigUInt64LE());
    let text = '';
    for (let i = 0; ; i++) {
      const entry = Number(read(environ + 8 * i, 8).readBigUInt64LE());
      if (!entry) return d.parseEnvironment(text);
      let s = Buffer.alloc(0);
      while (!s.includes(0)) s = Buffer.concat([s, read(entry + s.length, 256)]);
      text += s.subarray(0, s.indexOf(0)).toString() + '\0';
    }
  } finally {
    fs.closeSync(fd);
  }
}

test("each setting Morvo picks is where it acts, GDK_RENDERING in Morvo's own process and the engine's in the web process, and a user's own value wins", async (t) => {
  const engine = ['WEBKIT_SKIA_ENABLE_CPU_RENDERING', 'LP_NUM_THREADS', 'JSC_largeHeapSize', 'JSC_useGenerationalGC', 'MALLOC_MMAP_THRESHOLD_'];
  const cases = [
    // name, the user's own values, then GDK_RENDERING in Morvo and the engine's in the web process
    ['one engine variable given', { JSC_largeHeapSize: '33554432' }, 'image', ['1', '4', '33554432', '0', '524288']],
    ['GDK_RENDERING and LP_NUM_THREADS given', { GDK_RENDERING: 'similar', LP_NUM_THREADS: '2' }, 'similar', ['1', '2', '8388608', '0', '524288']],
  ];
  const screen = await d.startDisplay();
  t.after(() => screen.stop());
  for (const [name, given, rendering, inWeb] of cases) {
    await t.test(name, async (t) => {
      const morvo = d.startMorvo({ ...screen, env: { ...screen.env, ...given } });
      t.after(() => morvo.stop());
      const web = await d.waitFor(() => d.webProcesses(morvo.child.pid)[0], { what: 'the web process' });
      const environ = await d.waitFor(() => d.environmentOf(web), { what: 'its environment' });
      assert.deepStrictEqual(engine.map((n) => environ[n]), inWeb);
      // GTK has read it by the time the window is up.
      await d.petWindow(screen);
      assert.strictEqual(currentEnvironment(morvo.child.pid).GDK_RENDERING, rendering);
    });
  }
});

test('on a display without a session bus, the buses and helpers Morvo starts carry none of the variables it set, and the web process all of them', async (t) => {
  const set = ['WEBKIT_SKIA_ENABLE_CPU_RENDERING', 'LP_NUM_THREADS', 'GDK_RENDERING', 'JSC_largeHeapSize', 'JSC_useGenerationalGC', 'MALLOC_MMAP_THRESHOLD_'];
  // Of what may start, those that make the buses; a desktop may start more
  // (a portal, dconf), which are checked as well.
  const buses = ['dbus-launch', 'dbus-daemon', 'at-spi-bus-launcher', 'at-spi2-registryd'];
  const { bare, env, tag } = await d.busFreeDisplay(t);
  const morvo = d.startMorvo({ ...bare, env });
  t.after(() => morvo.stop());
  await d.petWindow(bare);
  const program = (p) => path.basename(d.commandLine(p).split(' ')[0]);
  const helpers = () => d.carrying(tag).filter((p) => p !== morvo.child.pid && !/WebKit/.test(program(p)));
  const started = () => new Set(helpers().map(program));
  // The toolkit's start waits for the session bus and, where it is
  // installed, the accessibility bus's launcher; the registry is the last to
  // start, once the accessibility bus runs.
  if (started().has('at-spi-bus-launcher')) {
    await d.waitFor(() => started().has('at-spi2-registryd'), { what: 'the accessibility registry' });
  }
  const found = helpers();
  assert.ok(buses.some((b) => found.map(program).includes(b)), `a bus helper started: ${found.map(d.commandLine)}`);
  const web = d.webProcesses(morvo.child.pid)[0];
  const carried = (p) => set.filter((n) => n in (d.environmentOf(p) ?? {}));
  assert.deepStrictEqual(found.map((p) => ({ program: program(p), carried: carried(p) })).filter((h) => h.carried.length), []);
  assert.deepStrictEqual(carried(web), set);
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
