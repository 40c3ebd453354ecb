'use strict';
// The real morvo binary on a private X display: Xvfb, openbox and a
// compositor, the process in its own D-Bus session, its standard output
// collected line by line, and the X tools to look at its windows.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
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

// Everything started here that a signal to this process must not leave
// running: a bench or test ended by SIGTERM or SIGINT would otherwise leave
// its X servers, window managers, compositors and Morvos behind.
const live = new Set();
let trapped = false;

/** Ends `child` with the others that `track` holds if this process is sent SIGTERM or SIGINT; returns it. */
function track(child) {
  live.add(child);
  child.once('exit', () => live.delete(child));
  if (!trapped) {
    trapped = true;
    // Whatever way this process ends (an error thrown past the cleanup too).
    process.on('exit', () => {
      for (const c of [...live].reverse()) c.kill('SIGTERM');
    });
    for (const [signal, number] of [['SIGTERM', 15], ['SIGINT', 2]]) {
      process.once(signal, () => {
        // The last started first: the clients before their X server.
        for (const c of [...live].reverse()) c.kill('SIGTERM');
        const waited = Date.now();
        const check = setInterval(() => {
          if (live.size && Date.now() - waited < 3000) return;
          for (const c of live) c.kill('SIGKILL');
          clearInterval(check);
          process.exit(128 + number);
        }, 20);
      });
    }
  }
  return child;
}

/**
 * For a bench run before its build: when any of `programs` (paths in one
 * build folder) is missing, says which command builds them and exits with 1.
 */
function requireBuilt(who, programs) {
  const missing = programs.filter((p) => !fs.existsSync(p));
  if (!missing.length) return;
  const rel = (p) => {
    const r = path.relative(process.cwd(), p);
    return r.startsWith('..') ? p : r || '.';
  };
  const dir = rel(path.dirname(missing[0]));
  const targets = programs.map((p) => path.basename(p)).join(' ');
  const them = missing.length > 1 ? 'them' : 'it';
  console.error(`${who}: ${missing.map(rel).join(' and ')} not built; build ${them} with\n` +
    `  cmake -S ${rel(ROOT)} -B ${dir} && cmake --build ${dir} -j ${os.cpus().length} --target ${targets}` +
    (dir === rel(BUILD) ? `\n(scripts/test builds ${them} too)` : ''));
  process.exit(1);
}

/** A size in KiB as MiB, to one decimal. */
const mib = (kib) => (kib / 1024).toFixed(1);

/** The fixture's events (ui/fixture.jsonl), one JSON line each, its comments left out. */
const EVENTS = fs.readFileSync(path.join(ROOT, 'ui', 'fixture.jsonl'), 'utf8')
  .split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('//'));
/** A barking event and a calm one, neither with anything red but the barking collar. */
const BARK = { state: 'barking', title: 'bark' };
const CALM = { state: 'sniffing', title: 'calm' };

/** A duration in ms as "7 min 41 s" or "41 s". */
function duration(ms) {
  const s = Math.round(ms / 1000);
  return s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s} s`;
}

/** Starts Xvfb (free display number), openbox and picom. */
async function startDisplay({ width = 1280, height = 800 } = {}) {
  const fdPipe = ['ignore', 'ignore', 'ignore', 'pipe'];
  const xvfb = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: fdPipe,
  }));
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
  const bus = track(spawn('dbus-daemon', ['--session', '--nofork', '--print-address=3'], { stdio: fdPipe }));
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
  const wm = track(spawn('openbox', [], { env, stdio: 'ignore' }));
  await waitFor(() => xprop(env, ['-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id'), {
    what: 'openbox',
  });
  const compositor = track(spawn('picom', ['--backend', 'xrender'], { env, stdio: 'ignore' }));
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
 * when started from a desktop. `stdout` and `stderr`, file descriptors or
 * 'ignore', take the place of those pipes (nothing is collected from them
 * then). `wrap` is a command that is run with the binary's path as its last
 * argument and must end by executing it; `extraStdio` adds descriptors from
 * fd 3 on for it (the child's `stdio[3]`...). `env` adds variables to the
 * display's environment.
 */
function startMorvo(screen, { binary = MORVO, closeStdio = false, stdout = 'pipe', stderr: errOut = 'pipe', wrap = [], extraStdio = [], env: extraEnv = {}, group = false } = {}) {
  const argv = [...wrap, binary];
  const env = { ...screen.env, ...extraEnv };
  // `group`: a process group of its own, as a terminal's foreground job has.
  const child = track(closeStdio
    ? spawn('sh', ['-c', 'exec "$0" <&- >&- 2>&-', binary], { env, stdio: 'ignore' })
    : spawn(argv[0], argv.slice(1), { env, stdio: ['pipe', stdout, errOut, ...extraStdio], detached: group }));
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
    stop: () => end(child),
  };
}

/** Kills `child` (SIGTERM, then SIGKILL after 3 s) and waits for it. */
async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(t);
}

/**
 * A one-page pipe (4 KiB) that nobody reads, as a FIFO in a folder of its
 * own: `holder` keeps it open, and full once `fill` bytes are written to it
 * here. `readUntil(done)` later reads it without waiting, until done(text),
 * at most `rate` bytes a second when given.
 */
function unreadPipe(t, fill = 0) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvo-pipe-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fifo = path.join(dir, 'pipe');
  execFileSync('mkfifo', [fifo]);
  const holder = fs.openSync(fifo, 'r+');
  t.after(() => fs.closeSync(holder));
  execFileSync('python3', ['-c', 'import fcntl, os, sys; fcntl.fcntl(os.open(sys.argv[1], os.O_RDWR), 1031, 4096)', fifo]);
  if (fill) fs.writeSync(holder, Buffer.alloc(fill, '.'));
  return {
    holder,
    async readUntil(done, what, { timeout = 10000, rate = 0 } = {}) {
      const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
      t.after(() => fs.closeSync(reader));
      let text = '';
      let bytes = 0;
      const interval = rate ? 20 : 100;
      const buf = Buffer.alloc(rate ? Math.ceil((rate * interval) / 1000) : 65536);
      const started = Date.now();
      await waitFor(() => {
        try {
          for (let n; (!rate || bytes < (rate * (Date.now() - started)) / 1000) && (n = fs.readSync(reader, buf)) > 0;) {
            text += buf.toString('utf8', 0, n);
            bytes += n;
          }
        } catch (err) {
          if (err.code !== 'EAGAIN') throw err;
        }
        return done(text);
      }, { timeout, interval, what: `${what}; had ${JSON.stringify(text.slice(0, 300))}…` });
      return text;
    },
  };
}

/**
 * Does `act` and waits up to `every` ms for `done`, again and again until
 * `done` holds or `timeout` passes: for an action whose effect shows only
 * once the page is ready for it (a click on a menu, say).
 */
async function repeatUntil(act, done, { every = 1500, timeout = 20000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    await act();
    const left = end - Date.now();
    const got = await waitFor(done, { timeout: Math.max(0, Math.min(every, left)), interval: 50, what }).catch((err) => {
      if (Date.now() >= end) throw err;
      return null;
    });
    if (got) return got;
  }
}

/** The signals that process `pid` blocks, ignores and catches, as sets of names ('SIGTERM'...). */
function signalsOf(pid) {
  const names = { 1: 'SIGHUP', 2: 'SIGINT', 15: 'SIGTERM' };
  let text = '';
  try {
    text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return null;
  }
  const set = (field) => {
    const mask = BigInt(`0x${(text.match(new RegExp(`^${field}:\\s+([0-9a-f]+)`, 'm')) || [])[1] || '0'}`);
    return new Set(Object.entries(names).filter(([n]) => (mask >> BigInt(Number(n) - 1)) & 1n).map(([, v]) => v));
  };
  return { blocked: set('SigBlk'), ignored: set('SigIgn'), caught: set('SigCgt') };
}

/** Destroys X window `id` from a client of our own, as any client may. */
function destroyWindow(screen, id) {
  const script = 'import ctypes, sys\nx = ctypes.CDLL("libX11.so.6")\nx.XOpenDisplay.restype = ctypes.c_void_p\n' +
    'd = ctypes.c_void_p(x.XOpenDisplay(None))\nx.XDestroyWindow(d, ctypes.c_ulong(int(sys.argv[1], 0)))\nx.XSync(d, 0)\n';
  run(screen.env, 'python3', ['-c', script, String(id)]);
}

/** The pid of the morvo (the program `binary`) that the demo producer `producer` started. */
function morvoUnder(producer, binary = MORVO) {
  // The producer forks Morvo: its tree is Morvo's, the producer's loop left out.
  return waitFor(() => processTree(producer).find((p) => p !== producer && commandLine(p).startsWith(binary)), {
    interval: 5,
    what: 'morvo started by the demo producer',
  });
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

// --- Process trees and pixels, for the robustness tests and bench/ ----------

const PAGE_SIZE_KIB = 4; // x86-64 Linux
const CLOCK_TICKS = 100; // USER_HZ on Linux

/** Fields of /proc/PID/stat after the command name, or null once the process is gone. */
function procStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name may hold spaces and parentheses: split after the last ')'.
    return text.slice(text.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

/** `root` and every process descending from it, found through each process's parent id. */
function processTree(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const f = procStat(name);
    if (!f) continue;
    const ppid = Number(f[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const tree = [];
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    tree.push(pid);
    todo.push(...(children.get(pid) || []));
  }
  return tree;
}

/** The WebKit web processes under `root`. */
function webProcesses(root) {
  return processTree(root).filter((p) => commandLine(p).includes('WebKitWebProcess'));
}

/**
 * Resolves once web process `pid` has told the web engine its pid, which it
 * does over a socket whose descriptor is its last argument, closing it then.
 * The engine ends the whole program (SIGTRAP, "readPIDFromPeer: Unexpected
 * short read from PID socket") when one of its processes dies before that,
 * so a crash is one Morvo can outlive only from this moment on. Only for a
 * process just started: later the descriptor's number may hold another socket
 * of the process's, which this would wait on in vain.
 */
async function reportedItself(pid, { timeout = 15000 } = {}) {
  const fd = commandLine(pid).split(' ').pop();
  const link = () => {
    try {
      return fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      return null;
    }
  };
  const first = link();
  if (!first || !first.startsWith('socket:')) return;
  await waitFor(() => link() !== first, { timeout, interval: 5, what: `web process ${pid} to report its pid` });
}

/**
 * A display of its own with no session bus, for a run that starts one (it
 * stays on that display), and the environment for it: a home folder of its
 * own, where the helpers keep their addresses, and a tag, a variable of the
 * user's own that everything the run starts inherits and is found by. What
 * carries the tag is killed when `t` ends: the helpers outlive Morvo.
 */
async function busFreeDisplay(t) {
  const bare = await startDisplay();
  t.after(() => bare.stop());
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'morvo-home-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const tag = `MORVO_TEST_RUN_${process.pid}_${Date.now()}`;
  const env = { ...bare.env, HOME: home, [tag]: '1' };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.NO_AT_BRIDGE;
  t.after(() => carrying(tag).forEach((pid) => {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Gone already.
    }
  }));
  return { bare, env, tag };
}

/** The NAME=value entries of a NUL-separated environment text, as an object. */
function parseEnvironment(text) {
  return Object.fromEntries(text.split('\0').filter(Boolean).map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
}

/** The environment `pid` was started with, as an object; null once it is gone. */
function environmentOf(pid) {
  try {
    return parseEnvironment(fs.readFileSync(`/proc/${pid}/environ`, 'utf8'));
  } catch {
    return null;
  }
}

/** Every live process started with `name` in its environment. */
function carrying(name) {
  return fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map(Number).filter((pid) => name in (environmentOf(pid) ?? {}));
}

/** The command line of a process, its arguments joined by spaces ('' once gone). */
function commandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim();
  } catch {
    return '';
  }
}

/** Resident size (KiB) and CPU time used so far (user + system, seconds) of one process. */
function processUsage(pid) {
  const f = procStat(pid);
  if (!f) return null;
  // After the name: state=0 ppid=1 ... utime=11 stime=12 ... rss=21 (in pages).
  return { rssKiB: Number(f[21]) * PAGE_SIZE_KIB, cpuSeconds: (Number(f[11]) + Number(f[12])) / CLOCK_TICKS };
}

/** A size field of /proc/PID/status (RssAnon, RssShmem, ...) of one process in KiB, or null once it is gone. */
function statusKiB(pid, field) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

/** Proportional set size (KiB) of one process: shared pages split among their users. 0 once gone. */
function processPssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

/** CPU time so far (user + system, seconds) of every thread of `pid`, with its name. */
function threadUsage(pid) {
  let tids = [];
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  const threads = [];
  for (const tid of tids) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
      const name = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
      threads.push({ tid: Number(tid), name, cpuSeconds: (Number(f[11]) + Number(f[12])) / CLOCK_TICKS });
    } catch {
      // The thread ended between the listing and the read.
    }
  }
  return threads;
}

/**
 * Samples the process tree under `root` every `interval` ms: the peak of the
 * tree's summed resident size, the peak of `root`'s own, the peak summed
 * over the processes of each program name and of each process, and the CPU
 * seconds of every process seen (each counted at its last sample). With
 * `detail`, every fifth sample also reads the tree's proportional set size
 * (its peak kept) and the CPU time of every thread, and `mark()` starts a
 * window over which `figures().window` gives the tree's CPU and each
 * thread's. `stop()` takes a last sample and returns the figures.
 */
function meterTree(root, { interval = 100, detail = false } = {}) {
  const cpu = new Map();
  const names = new Map();
  const threads = new Map(); // "pid/tid" -> { pid, program, name, main, cpuSeconds }
  let peakTreeKiB = 0;
  let peakRootKiB = 0;
  let peakTreePssKiB = 0;
  let samples = 0;
  let marked = null;
  const peakByName = {};
  const programOf = (pid) => {
    if (!names.has(pid)) names.set(pid, path.basename(commandLine(pid).split(' ')[0] || String(pid)));
    return names.get(pid);
  };
  const sampleDetail = (pids) => {
    let pss = 0;
    for (const pid of pids) {
      pss += processPssKiB(pid);
      for (const t of threadUsage(pid)) {
        threads.set(`${pid}/${t.tid}`, { pid, program: programOf(pid), name: t.name, main: t.tid === pid, cpuSeconds: t.cpuSeconds });
      }
    }
    peakTreePssKiB = Math.max(peakTreePssKiB, pss);
  };
  const sample = () => {
    let sum = 0;
    const byName = {};
    const pids = processTree(root);
    for (const pid of pids) {
      const u = processUsage(pid);
      if (!u) continue;
      sum += u.rssKiB;
      if (pid === root) peakRootKiB = Math.max(peakRootKiB, u.rssKiB);
      cpu.set(pid, u.cpuSeconds);
      byName[programOf(pid)] = (byName[programOf(pid)] || 0) + u.rssKiB;
    }
    for (const [name, kib] of Object.entries(byName)) peakByName[name] = Math.max(peakByName[name] || 0, kib);
    peakTreeKiB = Math.max(peakTreeKiB, sum);
    if (detail && samples % 5 === 0) sampleDetail(pids);
    samples += 1;
  };
  const totalCpu = () => {
    let seconds = 0;
    for (const s of cpu.values()) seconds += s;
    return seconds;
  };
  sample();
  const timer = setInterval(sample, interval);
  return {
    sample,
    /** Starts the window that `figures().window` reports on. */
    mark() {
      sample();
      if (detail) sampleDetail(processTree(root));
      marked = { at: Date.now(), cpuSeconds: totalCpu(), threads: new Map([...threads].map(([k, t]) => [k, t.cpuSeconds])) };
    },
    /** The figures so far, without stopping. */
    figures() {
      let window = null;
      if (marked) {
        const threadCpu = [...threads].map(([k, t]) => ({ ...t, cpuSeconds: t.cpuSeconds - (marked.threads.get(k) || 0) }));
        window = { seconds: (Date.now() - marked.at) / 1000, cpuSeconds: totalCpu() - marked.cpuSeconds, threads: threadCpu };
      }
      return {
        peakTreeKiB,
        peakRootKiB,
        peakTreePssKiB,
        peakByName: { ...peakByName },
        cpuSeconds: totalCpu(),
        samples,
        processes: [...new Set(names.values())],
        window,
      };
    },
    stop() {
      clearInterval(timer);
      sample();
      if (detail) sampleDetail(processTree(root));
      return this.figures();
    },
  };
}

/** The RGB bytes (3 per pixel, rows top first) of a rectangle of the root window. */
function grab(screen, x, y, width, height) {
  return execFileSync('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '-depth', '8', 'rgb:-'], {
    env: screen.env,
    stdio: ['ignore', 'pipe', 'ignore'],
    maxBuffer: width * height * 3 + 1024,
  });
}

/**
 * The pixels of `rgb` (3 bytes per pixel, `width` wide) within `tolerance` of
 * `colour` in every channel: their count, the centre of their bounding box
 * and its size.
 */
function findColour(rgb, width, colour, tolerance = 24) {
  let count = 0;
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -1;
  let maxY = -1;
  for (let i = 0; i + 2 < rgb.length; i += 3) {
    if (
      Math.abs(rgb[i] - colour[0]) <= tolerance &&
      Math.abs(rgb[i + 1] - colour[1]) <= tolerance &&
      Math.abs(rgb[i + 2] - colour[2]) <= tolerance
    ) {
      const p = i / 3;
      const px = p % width;
      const py = Math.floor(p / width);
      count += 1;
      minX = Math.min(minX, px);
      maxX = Math.max(maxX, px);
      minY = Math.min(minY, py);
      maxY = Math.max(maxY, py);
    }
  }
  return count
    ? { count, x: Math.round((minX + maxX) / 2), y: Math.round((minY + maxY) / 2), width: maxX - minX + 1, height: maxY - minY + 1 }
    : { count: 0 };
}

/** X windows of process `pid` that are mapped. */
function mappedWindowsOf(screen, pid) {
  try {
    return xdotool(screen, ['search', '--onlyvisible', '--pid', String(pid)]).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

/** The pet window once it is mapped: its X id and geometry. */
async function petWindow(screen, { timeout = 20000, interval = 100 } = {}) {
  return waitFor(() => {
    const id = windowsNamed(screen, 'Morvo')[0];
    if (!id) return null;
    const info = windowInfo(screen, id);
    return info.mapped ? { id, ...info } : null;
  }, { timeout, interval, what: 'the pet window to be mapped' });
}

/** The floor strip's height in the pet page, where the dog stands; the bubble is above it. */
const FLOOR_HEIGHT = 128;

/** The floor strip of the pet window `win`, in screen coordinates; `scale`: window pixels per page pixel. */
function floorOf(win, scale = 1) {
  const height = Math.round(FLOOR_HEIGHT * scale);
  return { x: win.x, y: win.y + win.height - height, width: win.width, height };
}

/**
 * The walk window (the overlay), once it exists: its X id, its geometry and
 * map state now, and waits for it to be shown (and `also(info)` to hold) or
 * hidden.
 */
async function walkWindow(screen) {
  const id = await waitFor(() => windowsNamed(screen, 'Morvo blast radius')[0], { what: 'the walk window' });
  const info = () => windowInfo(screen, id);
  return {
    id,
    info,
    mapped: () => info().mapped,
    shown: ({ also = () => true, timeout = 5000, interval = 50, what = 'the walk window shown' } = {}) =>
      waitFor(() => {
        const now = info();
        return now.mapped && also(now) ? now : null;
      }, { timeout, interval, what }),
    hidden: ({ timeout = 15000, interval = 50, what = 'the walk window hidden' } = {}) =>
      waitFor(() => !info().mapped, { timeout, interval, what }),
  };
}

/** A double-click at `at` (screen coordinates): on the dog, it walks the event's path. */
function doubleClick(screen, at) {
  xdotool(screen, ['mousemove', String(at.x), String(at.y), 'click', '--repeat', '2', '--delay', '80', '1']);
}

/**
 * The window of surf (process `pid`) once it is mapped, then sized as
 * Morvo's pet window (the page's own 300 × 272): its X id and when it was
 * mapped.
 */
async function surfWindow(screen, pid, { timeout = 30000, interval = 100 } = {}) {
  const id = await waitFor(() => mappedWindowsOf(screen, pid)[0], { timeout, interval, what: "surf's window" });
  const mappedAt = Date.now();
  xdotool(screen, ['windowsize', id, '300', '272']);
  return { id, mappedAt };
}

/** Where "Scan now" sits in the pet window (the menu opens at its lower left). */
const SCAN_NOW = { x: 50, y: 179 };
/** The menu's own background (--stage), where its entries show it. */
const MENU_STAGE = [0x16, 0x20, 0x3a];

/**
 * Right-click on the dog (found at `at`) in the pet window `win`, then, once
 * the menu shows (`onMenu()` is called then), a click on "Scan now";
 * resolves once the menu has closed, that is once the page has taken the
 * click. `timeout` bounds each of the two waits.
 */
async function scanNow(screen, win, at, { onMenu = () => {}, timeout = 20000 } = {}) {
  const spot = [win.x + SCAN_NOW.x, win.y + SCAN_NOW.y];
  // In the menu's padding, left of the entries: the hover never paints it.
  const entry = () => {
    const rgb = grab(screen, win.x + 11, spot[1], 1, 1);
    return findColour(rgb, 1, MENU_STAGE, 12).count > 0;
  };
  // Again until the menu shows: a page whose script has not run yet shows none.
  await repeatUntil(() => xdotool(screen, ['mousemove', String(at.x), String(at.y), 'click', '3']), entry, {
    every: 1000,
    timeout,
    what: 'the menu shown',
  });
  onMenu();
  xdotool(screen, ['mousemove', String(spot[0]), String(spot[1]), 'click', '1']);
  await waitFor(() => !entry(), { timeout, interval: 20, what: 'the menu closed' });
}

/** The collar's red while barking (the only red the dog's art may show). */
const COLLAR_RED = [0xf2, 0x25, 0x25];

/**
 * Where red shows in the pet window `win` ({x, y, width, height}): its count
 * and centre in screen coordinates, or { count: 0 }.
 */
function redIn(screen, win) {
  return colourIn(screen, win, COLLAR_RED);
}

/** Where `colour` shows in `box` (screen coordinates): its count and centre on the screen, or { count: 0 }. */
function colourIn(screen, box, colour) {
  const found = findColour(grab(screen, box.x, box.y, box.width, box.height), box.width, colour);
  return found.count ? { count: found.count, x: box.x + found.x, y: box.y + found.y } : found;
}

/** Waits until red shows in `box` (`want` true; resolves with where) or none does (`want` false). */
function waitRed(screen, box, want, { timeout = 15000, interval = 50 } = {}) {
  return waitFor(() => {
    const red = redIn(screen, box);
    return want ? red.count && red : red.count === 0;
  }, { timeout, interval, what: want ? 'red' : 'no red' });
}

/**
 * Barks and resolves with where the collar shows red in `box` (the pet
 * window or its floor strip): a point on the dog, who stands still while
 * barking. Sends `line` to `morvo` (anything with a `send`) again until the
 * red shows, since lines written before the page listens are lost.
 */
function barkingDog(screen, morvo, box, { line = BARK, timeout = 20000 } = {}) {
  return waitFor(() => {
    const red = redIn(screen, box);
    if (!red.count) morvo.send(line);
    return red.count ? red : null;
  }, { timeout, interval: 300, what: 'the barking collar' });
}

/** Sends `line` (a calm event unless given) and waits until no red shows in `box`. */
async function calmDog(screen, morvo, box, { line = CALM } = {}) {
  morvo.send(line);
  await waitRed(screen, box, false);
}

module.exports = {
  ROOT,
  BUILD,
  MORVO,
  MORVO_TEST_PAGES,
  sleep,
  waitFor,
  track,
  requireBuilt,
  mib,
  duration,
  EVENTS,
  BARK,
  CALM,
  startDisplay,
  startMorvo,
  end,
  unreadPipe,
  repeatUntil,
  signalsOf,
  destroyWindow,
  morvoUnder,
  windowsNamed,
  windowInfo,
  wmState,
  screenshot,
  pixel,
  xdotool,
  xprop: (screen, args) => xprop(screen.env, args),
  processTree,
  webProcesses,
  reportedItself,
  commandLine,
  parseEnvironment,
  environmentOf,
  carrying,
  busFreeDisplay,
  processUsage,
  processPssKiB,
  statusKiB,
  threadUsage,
  meterTree,
  grab,
  findColour,
  mappedWindowsOf,
  petWindow,
  FLOOR_HEIGHT,
  floorOf,
  walkWindow,
  doubleClick,
  surfWindow,
  scanNow,
  COLLAR_RED,
  redIn,
  colourIn,
  waitRed,
  barkingDog,
  calmDog,
};
