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

const { BARK } = d;
const hops = (n) => Array.from({ length: n }, (_, i) => ({ urn: `urn:hop:${i}`, column: null }));
// A walk of 40 hops lasts about a minute.
const LONG_WALK = { ...BARK, path: hops(40) };
const COMMAND = /^\{"cmd":"[a-z_]+","args":\{.*\}\}$/;

let screen;

test.before(async () => {
  screen = await d.startDisplay();
});

test.after(async () => {
  await screen.stop();
});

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
      await d.barkingDog(screen, morvo, win);
      if (c.restart) {
        // Long past telling the engine its pid: its page has drawn the bark.
        const [web] = d.webProcesses(morvo.child.pid);
        process.kill(web, 'SIGKILL');
        await d.waitFor(() => /the page of window pet ended/.test(morvo.stderr), { what: 'the host noticing' });
        // The reloaded page starts calm.
        await d.waitRed(screen, win, false);
      }
      // A command of 100 KB takes more than one write to a pipe: another
      // writer on the same descriptor would land inside it.
      const entity = `urn:li:dataset:(urn:li:dataPlatform:postgres,${'y'.repeat(100 * 1024)},PROD)`;
      const long = { ...BARK, entity };
      // Calm first, so that the red shows the long event has arrived.
      await d.calmDog(screen, morvo, win);
      const dog = await d.barkingDog(screen, morvo, win, { line: long });
      await d.scanNow(screen, win, dog);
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
      await d.barkingDog(screen, morvo, win);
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
      const dog = await d.barkingDog(screen, morvo, win, { line: LONG_WALK });
      const overlay = await d.walkWindow(screen);
      d.doubleClick(screen, dog);
      await overlay.shown({ interval: 20 });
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
      const dog = await d.barkingDog(screen, morvo, win, { line: { ...BARK, entity } });
      const expected = [];
      for (let i = 0; i < 3; i++) {
        await d.scanNow(screen, win, dog);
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

test('on a display without a session bus, nothing Morvo starts outlives it with the end signals blocked', async (t) => {
  const cases = [
    // GTK's accessibility bridge and the web engine start a session bus and
    // the accessibility bus, which belong to the display and outlive Morvo;
    // a desktop may start more (a portal, dconf), which must end as well.
    { name: 'morvo', wrap: [], left: ['dbus-launch', 'dbus-daemon', 'at-spi-bus-launcher', 'at-spi2-registryd'] },
    { name: 'dbus-run-session -- morvo', wrap: ['dbus-run-session', '--'], left: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      // A display of its own: the bus started on one stays there.
      const { bare, env, tag } = await d.busFreeDisplay(t);
      const morvo = d.startMorvo({ ...bare, env }, { wrap: c.wrap });
      t.after(() => morvo.stop());
      const pid = await d.waitFor(() => d.processTree(morvo.child.pid).find((p) => d.commandLine(p).startsWith(d.MORVO)), {
        interval: 5,
        what: 'morvo',
      });
      const win = await d.petWindow(bare);
      await d.barkingDog(bare, morvo, win);
      // The registry is the last to start, once the accessibility bus runs,
      // where its launcher is installed.
      const running = (name) => d.carrying(tag).some((p) => d.commandLine(p).includes(name));
      if (running('at-spi-bus-launcher')) await d.waitFor(() => running('at-spi2-registryd'), { what: 'the accessibility registry' });
      process.kill(pid, 'SIGTERM');
      assert.deepStrictEqual(await endedWithin(morvo, 5000), { code: 0, signal: null }, morvo.stderr);
      const program = (p) => path.basename(d.commandLine(p).split(' ')[0]);
      // The engine's own processes end with Morvo.
      await d.waitFor(() => !d.carrying(tag).some((p) => /WebKit/.test(program(p)) && alive(p)), { what: 'the web engine gone' });
      const left = () => d.carrying(tag).filter(alive);
      if (!c.left.length) {
        await d.waitFor(() => !left().length, { timeout: 5000, what: `nothing left; left: ${left().map(d.commandLine)}` });
        return;
      }
      const programs = [...new Set(left().map(program))];
      assert.ok(programs.some((name) => c.left.includes(name)), `a bus outlives Morvo: ${programs}`);
      const blocked = left().map((p) => ({ program: program(p), blocked: [...(d.signalsOf(p)?.blocked ?? [])] }));
      assert.deepStrictEqual(blocked.filter((b) => b.blocked.length), [], 'none blocks SIGTERM, SIGINT or SIGHUP');
      // So each ends when told.
      for (const p of left()) process.kill(p, 'SIGTERM');
      await d.waitFor(() => !left().length, { timeout: 5000, what: `the helpers to end; left: ${left().map(d.commandLine)}` });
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
  await d.scanNow(screen, win, { x: win.x + win.width / 2, y: win.y + win.height - 40 });
  await d.waitFor(() => fs.readFileSync(out, 'utf8').includes('{"cmd":"scan_now","args":{"entity":null}}\n'), {
    timeout: 5000,
    what: 'the command line of the click',
  });
  execFileSync('wmctrl', ['-i', '-c', win.id], { env: screen.env });
  shell.stdin.write(`wait ${pid}; echo "exit=$?"\n`);
  await d.waitFor(() => /exit=\d+/.test(terminal), { timeout: 5000, what: `the job's end; terminal: ${terminal}` });
  assert.match(terminal, /exit=0/);
});

const MORVO_BIN = process.env.MORVO_BIN || d.MORVO;

test('a report that ends Morvo waits for a standard error nobody reads for 2 s at most, and says why when read', async (t) => {
  const cases = [
    { name: 'no display', env: { DISPLAY: ':9999' }, act: async () => {}, end: { code: 101, signal: null }, says: /morvo: failed to start the window: / },
    // Any client may destroy another's window; GDK warns, and the warning is
    // made fatal: GLib ends the process with SIGTRAP once it is told.
    {
      name: 'a fatal message while running',
      env: { G_DEBUG: 'fatal-warnings' },
      act: async () => d.destroyWindow(screen, (await d.petWindow(screen)).id),
      end: { code: null, signal: 'SIGTRAP' },
      says: /^\(morvo:\d+\): Gdk-WARNING \*\*: [^\n]*: GdkWindow 0x[0-9a-f]+ unexpectedly destroyed\n$/m,
    },
  ];
  for (const c of cases) {
    for (const read of [false, true]) {
      await t.test(`${c.name}, standard error ${read ? 'read' : 'full and never read'}`, async (t) => {
        const err = read ? null : d.unreadPipe(t, 4096);
        const morvo = d.startMorvo(screen, { binary: MORVO_BIN, stderr: read ? 'pipe' : err.holder, env: c.env });
        t.after(() => morvo.child.kill('SIGKILL'));
        await c.act(morvo);
        const started = Date.now();
        const end = await endedWithin(morvo, 3000);
        assert.notStrictEqual(end, 'still running', `after ${Date.now() - started} ms`);
        assert.deepStrictEqual(end, c.end, morvo.stderr);
        if (read) assert.match(morvo.stderr, c.says);
      });
    }
  }
});

test('a command line in flight when a signal comes is finished while the reader takes it', async (t) => {
  const out = d.unreadPipe(t);
  const morvo = d.startMorvo(screen, { binary: MORVO_BIN, stdout: out.holder });
  t.after(() => morvo.stop());
  const win = await d.petWindow(screen);
  const entity = `urn:li:dataset:(urn:li:dataPlatform:postgres,${'w'.repeat(300 * 1000)},PROD)`;
  const line = JSON.stringify({ cmd: 'scan_now', args: { entity } });
  // The red shows the event has arrived: the page was calm before it.
  const dog = await d.barkingDog(screen, morvo, win, { line: { ...BARK, entity } });
  await d.scanNow(screen, win, dog);
  let signalled = false;
  // About 200 KB a second: the 300 KB line takes 1.5 s, longer than the
  // second the loop's end gives the lines still waiting.
  const text = await out.readUntil((got) => {
    if (!signalled && got.length > 40 * 1000) {
      morvo.child.kill('SIGTERM');
      signalled = true;
    }
    return signalled && morvo.child.exitCode !== null;
  }, 'the line in flight, then the end', { timeout: 20000, rate: 200 * 1000 });
  assert.strictEqual(text.length, line.length + 1, 'the line whole');
  assert.strictEqual(text, `${line}\n`);
  assert.deepStrictEqual(await morvo.exited, { code: 0, signal: null });
});

test('a command line in flight at SIGTERM is finished for a reader at 3 KB/s, and given up 10 s after the signal', async (t) => {
  // A pipe of one page frees room only once its reader has taken all of it:
  // at 3 KB/s the writer gets on every 1.4 s.
  const cases = [
    { name: 'a 20 KB line arrives whole', size: 20 * 1000, whole: true },
    { name: 'a 300 KB line is cut, and Morvo ends', size: 300 * 1000, whole: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const out = d.unreadPipe(t);
      const morvo = d.startMorvo(screen, { binary: MORVO_BIN, stdout: out.holder });
      t.after(() => morvo.stop());
      const win = await d.petWindow(screen);
      const entity = `urn:li:dataset:(urn:li:dataPlatform:postgres,${'w'.repeat(c.size)},PROD)`;
      const line = JSON.stringify({ cmd: 'scan_now', args: { entity } });
      const dog = await d.barkingDog(screen, morvo, win, { line: { ...BARK, entity } });
      await d.scanNow(screen, win, dog);
      const clicked = Date.now();
      let signalled = 0;
      const ended = morvo.exited.then((how) => ({ ...how, after: Date.now() - signalled }));
      const text = await out.readUntil((got) => {
        if (!signalled && Date.now() - clicked >= 300) {
          morvo.child.kill('SIGTERM');
          signalled = Date.now();
        }
        return signalled && morvo.child.exitCode !== null;
      }, 'the line in flight, then the end', { timeout: 30000, rate: 3000 });
      // What the pipe still holds once Morvo has ended.
      const all = text + (await out.readUntil(() => true, 'the rest'));
      const { after, ...how } = await ended;
      assert.deepStrictEqual(how, { code: 0, signal: null }, morvo.stderr);
      if (c.whole) {
        assert.ok(all === `${line}\n`, `the line whole with its LF: ${all.length} of ${line.length + 1} bytes`);
      } else {
        t.diagnostic(`ended ${after} ms after SIGTERM`);
        assert.ok(after < 12000, `ended ${after} ms after SIGTERM`);
        assert.ok(all.length < line.length && line.startsWith(all), 'a piece of the line, and nothing else');
        assert.match(morvo.stderr, /morvo: a command line was cut: standard output was still taking it/);
      }
    });
  }
});

test('a write to standard output that fails once mid-line: the line arrives whole, and the next as its own', async (t) => {
  const shim = path.join(d.BUILD, 'e2e', 'enospc_once.so');
  fs.mkdirSync(path.dirname(shim), { recursive: true });
  execFileSync('cc', ['-shared', '-fPIC', '-O2', '-o', shim, path.join(__dirname, 'lib', 'enospc_once.c')]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvo-enospc-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const mark = path.join(dir, 'failed');
  const morvo = d.startMorvo(screen, { binary: MORVO_BIN, env: { LD_PRELOAD: shim, ENOSPC_ONCE_MARK: mark } });
  t.after(() => morvo.stop());
  const win = await d.petWindow(screen);
  const entity = `urn:li:dataset:(urn:li:dataPlatform:postgres,${'e'.repeat(20 * 1000)},PROD)`;
  const line = JSON.stringify({ cmd: 'scan_now', args: { entity } });
  const dog = await d.barkingDog(screen, morvo, win, { line: { ...BARK, entity } });
  await d.scanNow(screen, win, dog);
  await d.waitFor(() => morvo.lines.length >= 1, { what: 'the first line' });
  await d.scanNow(screen, win, dog);
  await d.waitFor(() => morvo.lines.length >= 2, { what: 'the second line' });
  const sizes = morvo.lines.map((l) => l.length);
  assert.ok(morvo.lines.length === 2 && morvo.lines.every((l) => l === line), `lines of ${sizes} bytes, each meant to be ${line.length}`);
  // Else the lines came whole only because nothing failed.
  const failedIn = fs.existsSync(mark) ? fs.readFileSync(mark, 'utf8').split('\n').filter(Boolean).map(Number) : [];
  assert.ok(failedIn.includes(morvo.child.pid), `a write of Morvo's failed; the shim failed one in ${JSON.stringify(failedIn)}`);
});

// Runs argv[2:] with the descriptors listed in argv[1] on a terminal whose
// other end has closed, as a terminal window closed under a running program.
const ON_HUNG_UP_TERMINAL = `
import os, sys
master, slave = os.openpty()
os.close(master)
for fd in sys.argv[1].split(","):
    os.dup2(slave, int(fd))
os.close(slave)
os.execv(sys.argv[2], sys.argv[2:])
`;

test('a standard output on a terminal that has hung up: command lines are given up at once, and SIGTERM ends Morvo well inside the 3 s a line is tried for', async (t) => {
  const cases = [
    { name: 'standard error read', fds: '1', told: true },
    { name: 'standard error on the same terminal', fds: '1,2', told: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const morvo = d.startMorvo(screen, { binary: MORVO_BIN, wrap: ['python3', '-c', ON_HUNG_UP_TERMINAL, c.fds] });
      t.after(() => morvo.stop());
      const win = await d.petWindow(screen);
      const dog = await d.barkingDog(screen, morvo, win);
      // Each would cost 3 s of tries if the terminal might come back.
      for (let i = 0; i < 3; i++) await d.scanNow(screen, win, dog);
      if (c.told) {
        await d.waitFor(() => /morvo: a command line was lost/.test(morvo.stderr), { timeout: 5000, what: `the loss told; stderr: ${morvo.stderr}` });
      }
      const signalled = Date.now();
      morvo.child.kill('SIGTERM');
      const end = await endedWithin(morvo, 5000);
      const after = Date.now() - signalled;
      t.diagnostic(`ended ${after} ms after SIGTERM`);
      assert.deepStrictEqual(end, { code: 0, signal: null }, morvo.stderr);
      // Lines still tried would hold the end for up to their 3 s window; a
      // loaded machine takes over a second to tear the windows down alone.
      assert.ok(after < 2000, `ended ${after} ms after SIGTERM`);
      if (c.told) {
        assert.deepStrictEqual(morvo.stderr.match(/^morvo: a command line .*$/gm), ['morvo: a command line was lost: standard output failed: Input/output error'], 'told once');
      }
    });
  }
});

test('a signal that came in ignored stays ignored; the others end Morvo with exit code 0', async (t) => {
  const cases = [
    { name: 'nohup: SIGHUP', wrap: ['nohup'], ignored: 'SIGHUP' },
    // A non-interactive shell leaves SIGINT ignored for a background job.
    // (Its standard input would be /dev/null but for the copy on fd 3.)
    { name: "a shell's background job: SIGINT", wrap: ['sh', '-c', 'exec 3<&0; "$0" <&3 3<&- & wait'], ignored: 'SIGINT' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const morvo = d.startMorvo(screen, { binary: MORVO_BIN, wrap: c.wrap });
      t.after(() => morvo.stop());
      const pid = await d.waitFor(() => d.processTree(morvo.child.pid).find((p) => d.commandLine(p).startsWith(MORVO_BIN)), {
        interval: 5,
        what: 'morvo',
      });
      const win = await d.petWindow(screen);
      await d.barkingDog(screen, morvo, win);
      process.kill(pid, c.ignored);
      // Events after it still show: the loop did not end on it.
      await d.calmDog(screen, morvo, win);
      await d.barkingDog(screen, morvo, win);
      assert.strictEqual(morvo.child.exitCode, null, morvo.stderr);
      process.kill(pid, 'SIGTERM');
      assert.deepStrictEqual(await endedWithin(morvo, 5000), { code: 0, signal: null }, morvo.stderr);
    });
  }
});

test('a signal in the first moments, before the windows, ends Morvo with exit code 0', async (t) => {
  // At once, the signal meets a thread started before main: several runs,
  // since it is a race that an unheld signal loses only now and then.
  const moments = [{ delay: 0, runs: 6 }, { delay: 100, runs: 1 }, { delay: 300, runs: 1 }];
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    for (const { delay, runs } of moments) {
      await t.test(`${signal}, ${delay} ms after the first thread beside main's`, async (t) => {
        const ends = [];
        let stderr = '';
        for (let i = 0; i < runs; i++) {
          const morvo = d.startMorvo(screen, { binary: MORVO_BIN });
          t.after(() => morvo.stop());
          const pid = morvo.child.pid;
          // The web engine's library starts a thread as it loads, before
          // main and after the signals are held.
          await d.waitFor(() => {
            try {
              return fs.readdirSync(`/proc/${pid}/task`).length > 1;
            } catch {
              return false;
            }
          }, { interval: 1, what: 'a second thread' });
          if (delay) await d.sleep(delay);
          process.kill(pid, signal);
          ends.push(await endedWithin(morvo, 10000));
          stderr += morvo.stderr;
          await morvo.stop();
        }
        assert.deepStrictEqual(ends, Array(runs).fill({ code: 0, signal: null }), stderr);
      });
    }
  }
});

test("the terminal's Ctrl+C in the web process's first second ends Morvo with exit code 0", async (t) => {
  // The signal goes to the whole process group, the engine's processes too.
  const runs = 30;
  const ends = [];
  for (let i = 0; i < runs; i++) {
    const morvo = d.startMorvo(screen, { binary: MORVO_BIN, group: true });
    t.after(() => morvo.stop());
    await d.waitFor(() => d.webProcesses(morvo.child.pid).length > 0, { interval: 2, what: 'the web process' });
    await d.sleep((1000 * i) / runs);
    process.kill(-morvo.child.pid, 'SIGINT');
    const end = await endedWithin(morvo, 10000);
    ends.push(end);
    if (end === 'still running') await morvo.stop();
  }
  const bad = ends.map((end, i) => ({ at: Math.round((1000 * i) / runs), end })).filter((r) => r.end.code !== 0);
  assert.deepStrictEqual(bad, []);
});
