'use strict';
// Morvo's descriptors are its own: whatever the web engine's processes and
// the libraries inside the host print never reaches the command stream and
// never waits on a reader, closing the pet or a signal ends Morvo, and a
// background job of a terminal keeps running. Read off the screen as in the
// robustness tests: the collar is red only while the dog barks.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const d = require('./lib/desktop');

const BARK = { state: 'barking', title: 'bark' };
const hops = (n) => Array.from({ length: n }, (_, i) => ({ urn: `urn:hop:${i}`, column: null }));
// A walk of 40 hops lasts about a minute.
const LONG_WALK = { ...BARK, path: hops(40) };
// Where "Scan now" sits in the pet window (the menu opens at its lower left).
const SCAN_NOW = { x: 50, y: 179 };
const COMMAND = /^\{"cmd":"[a-z_]+","args":\{.*\}\}$/;

let screen;

test.before(async () => {
  screen = await d.startDisplay();
});

test.after(async () => {
  await screen.stop();
});

/** Resolves with where the collar shows red, sending `line` again until it does (early lines are lost). */
function barkUntilRed(morvo, win, line = BARK) {
  return d.waitFor(() => {
    const red = d.redIn(screen, win);
    if (!red.count) morvo.send(line);
    return red.count ? red : null;
  }, { timeout: 20000, interval: 300, what: 'the barking collar' });
}

/** Right-click on the dog (found at `at`), then a click on "Scan now". */
function scanNow(win, at) {
  d.xdotool(screen, ['mousemove', String(at.x), String(at.y), 'click', '3']);
  d.xdotool(screen, ['sleep', '0.15', 'mousemove', String(win.x + SCAN_NOW.x), String(win.y + SCAN_NOW.y), 'click', '1']);
}

/** Resolves with how Morvo ended, or 'still running' after `ms`. */
const endedWithin = (morvo, ms) => Promise.race([morvo.exited, d.sleep(ms).then(() => 'still running')]);

/** Whether process `pid` still runs (a zombie has ended). */
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

test('standard output carries command lines only, whatever the engine and the libraries print', async (t) => {
  const cases = [
    // GLib's default writer sends debug lines to standard output, in the
    // web and network processes too; a restarted web process prints anew.
    { name: 'G_MESSAGES_DEBUG=all, the web process restarted', env: { G_MESSAGES_DEBUG: 'all' }, restart: true, stderr: /\(WebKit(Web|Network)Process:\d+\): [\w-]+-DEBUG/ },
    // fontconfig's own printf, inside the host.
    { name: 'FC_DEBUG=1', env: { FC_DEBUG: '1' }, restart: false, stderr: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const morvo = d.startMorvo(screen, { env: c.env });
      t.after(() => morvo.stop());
      const win = await d.petWindow(screen);
      await barkUntilRed(morvo, win);
      if (c.restart) {
        const [web] = d.webProcesses(morvo.child.pid);
        await d.reportedItself(web);
        process.kill(web, 'SIGKILL');
        await d.waitFor(() => /the page of window pet ended/.test(morvo.stderr), { what: 'the host noticing' });
        // The reloaded page starts calm.
        await d.waitFor(() => d.redIn(screen, win).count === 0, { what: 'the page reloaded' });
      }
      // A command of 100 KB takes more than one write to a pipe: another
      // writer on the same descriptor would land inside it.
      const entity = `urn:li:dataset:(urn:li:dataPlatform:postgres,${'y'.repeat(100 * 1024)},PROD)`;
      const long = { ...BARK, entity };
      const dog = await barkUntilRed(morvo, win, long);
      morvo.send(long);
      await d.sleep(500);
      scanNow(win, dog);
      await morvo.waitLine((l) => l.startsWith('{"cmd":"scan_now"'), { timeout: 5000 }).catch((err) => {
        throw new Error(`${err.message}\nstderr: ${morvo.stderr.slice(-2000)}`);
      });
      await d.sleep(1000);
      await morvo.stop();
      assert.deepStrictEqual(morvo.lines.filter((l) => !COMMAND.test(l)).map((l) => l.slice(0, 200)), []);
      assert.ok(morvo.lines.some((l) => l === JSON.stringify({ cmd: 'scan_now', args: { entity } })), 'the long command whole');
      if (c.stderr) assert.match(morvo.stderr, c.stderr, 'what they print goes to standard error');
    });
  }
});

test('a full standard stream nobody reads and a library that prints to it: the dog shows events, and nothing outlives Morvo', async (t) => {
  const cases = [
    // Mesa prints from the host's main thread while it sets up EGL.
    { name: 'standard error full, LIBGL_DEBUG=verbose', stream: 'stderr', env: { LIBGL_DEBUG: 'verbose' } },
    { name: 'standard output full, FC_DEBUG=1', stream: 'stdout', env: { FC_DEBUG: '1' } },
    // The web process reports every collection.
    { name: 'standard error full, JSC_logGC=1', stream: 'stderr', env: { JSC_logGC: '1' } },
    // The network process prints debug lines to standard output.
    { name: 'standard output full, G_MESSAGES_DEBUG=all', stream: 'stdout', env: { G_MESSAGES_DEBUG: 'all' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const pipe = d.unreadPipe(t, 4096);
      const morvo = d.startMorvo(screen, { [c.stream]: pipe.holder, env: c.env });
      t.after(() => morvo.stop());
      const win = await d.petWindow(screen);
      await barkUntilRed(morvo, win);
      await d.sleep(1000);
      const tree = d.processTree(morvo.child.pid);
      assert.ok(tree.length > 2, 'the web and network processes run');
      morvo.child.kill('SIGTERM');
      assert.deepStrictEqual(await endedWithin(morvo, 3000), { code: 0, signal: null }, morvo.stderr);
      // Its processes end with it: none holds the producer's streams open.
      await d.waitFor(() => tree.every((pid) => !alive(pid)), {
        timeout: 5000,
        what: `the descendants to end; left: ${tree.filter(alive).map(d.commandLine)}`,
      });
    });
  }
});

test('closing the pet during a walk ends Morvo within 3 s with exit code 0', async (t) => {
  const cases = [
    { name: 'mid-walk on a 40-hop path', stopWeb: false },
    // The overlay page can then never hide its window.
    { name: 'mid-walk, the web process stopped', stopWeb: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const morvo = d.startMorvo(screen);
      t.after(() => morvo.stop());
      const win = await d.petWindow(screen);
      const dog = await barkUntilRed(morvo, win, LONG_WALK);
      const overlay = d.windowsNamed(screen, 'Morvo blast radius')[0];
      d.xdotool(screen, ['mousemove', String(dog.x), String(dog.y), 'click', '--repeat', '2', '--delay', '80', '1']);
      await d.waitFor(() => d.windowInfo(screen, overlay).mapped, { timeout: 5000, interval: 20, what: 'the overlay shown' });
      await d.sleep(500);
      if (c.stopWeb) {
        const webs = d.webProcesses(morvo.child.pid);
        for (const web of webs) process.kill(web, 'SIGSTOP');
        t.after(() => webs.forEach((web) => {
          try {
            process.kill(web, 'SIGKILL');
          } catch {
            // Gone already.
          }
        }));
      }
      execFileSync('wmctrl', ['-i', '-c', win.id], { env: screen.env });
      assert.deepStrictEqual(await endedWithin(morvo, 3000), { code: 0, signal: null }, morvo.stderr);
    });
  }
});

test('SIGTERM, SIGINT and SIGHUP end Morvo with exit code 0, after the queued command lines', async (t) => {
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    await t.test(signal, async (t) => {
      const out = d.unreadPipe(t);
      const morvo = d.startMorvo(screen, { stdout: out.holder });
      t.after(() => morvo.stop());
      const win = await d.petWindow(screen);
      // About 3 KB a line: the pipe takes one, the others wait in Morvo.
      // One entity for all three: a new event between the clicks could
      // reach a loaded page only after the next click.
      const entity = `urn:li:dataset:(urn:li:dataPlatform:postgres,${'s'.repeat(3000)})`;
      const dog = await barkUntilRed(morvo, win, { ...BARK, entity });
      const expected = [];
      for (let i = 0; i < 3; i++) {
        scanNow(win, dog);
        await d.sleep(250);
        expected.push(JSON.stringify({ cmd: 'scan_now', args: { entity } }));
      }
      morvo.child.kill(signal);
      // The producer starts reading within the second the lines are given.
      await d.sleep(300);
      const text = await out.readUntil((got) => got.split('\n').length > expected.length, 'the queued lines', { timeout: 3000 });
      assert.deepStrictEqual(text.split('\n').slice(0, -1), expected);
      assert.deepStrictEqual(await endedWithin(morvo, 3000), { code: 0, signal: null }, morvo.stderr);
    });
  }
});

// An interactive shell on a pseudo-terminal, driven through this script's
// standard input and echoing the terminal's output on its standard output.
const INTERACTIVE_SHELL = `
import os, pty, select, sys
pid, master = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
while True:
    ready, _, _ = select.select([master, 0], [], [])
    try:
        if master in ready:
            data = os.read(master, 65536)
            if not data:
                break
            os.write(1, data)
        if 0 in ready:
            data = os.read(0, 65536)
            if not data:
                break
            os.write(master, data)
    except OSError:
        break
`;

test('started as a background job of an interactive shell, Morvo keeps taking clicks and ends when the pet is closed', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvo-job-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const out = path.join(dir, 'out');
  const shell = spawn('python3', ['-c', INTERACTIVE_SHELL], { env: { ...screen.env, MORVO: d.MORVO, PS1: '$ ' }, stdio: ['pipe', 'pipe', 'ignore'] });
  t.after(() => shell.kill('SIGKILL'));
  let terminal = '';
  shell.stdout.on('data', (chunk) => (terminal += chunk));
  // Its standard input is the terminal: the job's read of it is refused.
  shell.stdin.write(`"$MORVO" >'${out}' 2>/dev/null & echo "job=$!"\n`);
  const pid = Number(await d.waitFor(() => (terminal.match(/job=(\d+)/) || [])[1], { what: `the job's pid; terminal: ${terminal}` }));
  t.after(() => {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Gone already.
    }
  });
  const win = await d.petWindow(screen);
  await d.sleep(1500);
  scanNow(win, { x: win.x + win.width / 2, y: win.y + win.height - 40 });
  await d.waitFor(() => fs.readFileSync(out, 'utf8').includes('{"cmd":"scan_now","args":{"entity":null}}\n'), {
    timeout: 5000,
    what: 'the command line of the click',
  });
  execFileSync('wmctrl', ['-i', '-c', win.id], { env: screen.env });
  shell.stdin.write(`wait ${pid}; echo "exit=$?"\n`);
  await d.waitFor(() => /exit=\d+/.test(terminal), { timeout: 5000, what: `the job's end; terminal: ${terminal}` });
  assert.match(terminal, /exit=0/);
});
