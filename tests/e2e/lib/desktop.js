'use strict';
// The real morvo binary on a private X display: Xvfb, openbox and a
// compositor, the process in its own D-Bus session, its standard output
// collected line by line, and the X tools to look at its windows.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BUILD = path.join(ROOT, 'build');
const MORVO = path.join(BUILD, 'morvo');
const MORVO_TEST_PAGES = path.join(BUILD, 'morvo_test_pages_host');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `fn` until it returns a truthy value; throws after `timeout` ms. */
async function waitFor(fn, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(interval);
  }
}

/** Starts Xvfb (free display number), openbox and picom. */
async function startDisplay({ width = 1280, height = 800 } = {}) {
  const fdPipe = ['ignore', 'ignore', 'ignore', 'pipe'];
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: fdPipe,
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  const display = `:${number}`;
  // A session bus of this display's own, whose helpers write nowhere we read.
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=3'], { stdio: fdPipe });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    bus.on('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
  const env = { ...process.env, DISPLAY: display, NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11', DBUS_SESSION_BUS_ADDRESS: address };
  delete env.WAYLAND_DISPLAY;
  const wm = spawn('openbox', [], { env, stdio: 'ignore' });
  await waitFor(() => xprop(env, ['-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id'), {
    what: 'openbox',
  });
  const compositor = spawn('picom', ['--backend', 'xrender'], { env, stdio: 'ignore' });
  await sleep(200);
  const children = [compositor, wm, bus, xvfb];
  return {
    display,
    env,
    async stop() {
      for (const c of children) {
        if (c.exitCode === null) c.kill('SIGTERM');
      }
      await sleep(50);
    },
  };
}

function run(env, cmd, args) {
  return execFileSync(cmd, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
}

function xprop(env, args) {
  try {
    return run(env, 'xprop', args);
  } catch {
    return '';
  }
}

/**
 * Starts morvo (or the test-page variant) on the display's session bus, with
 * pipes on its standard streams, or with all three closed (`closeStdio`), as
 * when started from a desktop.
 */
function startMorvo(screen, { binary = MORVO, closeStdio = false } = {}) {
  const child = closeStdio
    ? spawn('sh', ['-c', 'exec "$0" <&- >&- 2>&-', binary], { env: screen.env, stdio: 'ignore' })
    : spawn(binary, [], { env: screen.env, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let stderr = '';
  let partial = '';
  if (child.stdout) {
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      partial += d;
      let i;
      while ((i = partial.indexOf('\n')) >= 0) {
        lines.push(partial.slice(0, i));
        partial = partial.slice(i + 1);
      }
    });
  }
  if (child.stderr) child.stderr.on('data', (d) => (stderr += d));
  if (child.stdin) child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    lines,
    get stderr() {
      return stderr;
    },
    exited,
    /** Writes one line (a string, or an object as JSON) to morvo's standard input. */
    send(event) {
      child.stdin.write((typeof event === 'string' ? event : JSON.stringify(event)) + '\n');
    },
    /** Resolves with the first output line (from index `from`) matching `pred`. */
    waitLine(pred, { timeout = 15000, from = 0 } = {}) {
      const test = typeof pred === 'string' ? (l) => l === pred : pred instanceof RegExp ? (l) => pred.test(l) : pred;
      return waitFor(() => lines.slice(from).find(test), { timeout, what: `line ${pred}; had ${JSON.stringify(lines)}` });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(t);
      }
    },
  };
}

/** X window ids of client windows titled exactly `title` (not GTK's hidden leader). */
function windowsNamed(screen, title) {
  try {
    return run(screen.env, 'xdotool', ['search', '--name', `^${title}$`])
      .split('\n')
      .filter(Boolean)
      .filter((id) => xprop(screen.env, ['-id', id, '_NET_WM_WINDOW_TYPE']).includes('_NET_WM_WINDOW_TYPE_'));
  } catch {
    return [];
  }
}

/** Geometry and map state of a window, from xwininfo. */
function windowInfo(screen, id) {
  const out = run(screen.env, 'xwininfo', ['-id', id]);
  const num = (key) => Number((out.match(new RegExp(`${key}:\\s+(-?\\d+)`)) || [])[1]);
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapped: /Map State: IsViewable/.test(out),
  };
}

/** The _NET_WM_STATE atoms of a client window. */
function wmState(screen, id) {
  return xprop(screen.env, ['-id', id, '_NET_WM_STATE']);
}

function screenshot(screen, file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  run(screen.env, 'import', ['-window', 'root', file]);
  return file;
}

/** RGB of one pixel of the root window, as [r, g, b] (0..255). */
function pixel(screen, x, y) {
  const out = run(screen.env, 'import', ['-window', 'root', '-crop', `1x1+${x}+${y}`, '-depth', '8', 'txt:-']);
  const m = out.match(/\((\d+),(\d+),(\d+)/);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

function xdotool(screen, args) {
  return run(screen.env, 'xdotool', args);
}

module.exports = {
  ROOT,
  BUILD,
  MORVO,
  MORVO_TEST_PAGES,
  sleep,
  waitFor,
  startDisplay,
  startMorvo,
  windowsNamed,
  windowInfo,
  wmState,
  screenshot,
  pixel,
  xdotool,
  xprop: (screen, args) => xprop(screen.env, args),
};
