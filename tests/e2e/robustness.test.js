'use strict';
// The real binary against producers that misbehave and a web engine that
// dies: Morvo must keep running, keep its window, and keep taking events.
// What a page shows is read off the screen: the collar is red only while the
// dog barks, and nothing else these tests send is red.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const d = require('./lib/desktop');

const { BARK, CALM } = d;
// Barking with a blast radius of two hops: a double-click on the dog walks it.
const WALKABLE = { ...BARK, path: [{ urn: 'urn:a', column: null }, { urn: 'urn:b', column: null }] };

let screen;

test.before(async () => {
  screen = await d.startDisplay();
});

test.after(async () => {
  await screen.stop();
});

/** Starts Morvo on the shared display; stopped when the test ends. */
async function start(t) {
  const morvo = d.startMorvo(screen);
  t.after(() => morvo.stop());
  const win = await d.petWindow(screen);
  return { morvo, win };
}

const running = (morvo) => morvo.child.exitCode === null && morvo.child.signalCode === null;
const redShows = (win) => d.redIn(screen, win).count > 0;

/** A page that listens and shows a calm dog: barked once, then calmed. */
async function listening(morvo, win) {
  await d.barkingDog(screen, morvo, win);
  await d.calmDog(screen, morvo, win);
}

/**
 * `count` choices of "Scan now", each after a barking event with `entity(i)`,
 * then a calm event, which must show: were the window loop stuck on a full
 * standard stream, it never would. Returns the command lines to expect.
 */
async function chooseThenCalm(morvo, win, entity, count) {
  const dog = await d.barkingDog(screen, morvo, win, { line: { ...BARK, entity: entity(0) } });
  for (let i = 0; i < count; i++) {
    // Calm, then barking with this entity: the red shows it has arrived.
    await d.calmDog(screen, morvo, win);
    morvo.send({ ...BARK, entity: entity(i) });
    await d.waitRed(screen, win, true);
    await d.scanNow(screen, win, dog);
  }
  await d.calmDog(screen, morvo, win);
  assert.ok(running(morvo), morvo.stderr);
  return Array.from({ length: count }, (_, i) => JSON.stringify({ cmd: 'scan_now', args: { entity: entity(i) } }));
}

test('standard output closed by the producer: commands are dropped, events still apply', async (t) => {
  const { morvo, win } = await start(t);
  const dog = await d.barkingDog(screen, morvo, win);
  await d.scanNow(screen, win, dog);
  await morvo.waitLine((l) => l.startsWith('{"cmd":"scan_now"'));

  morvo.child.stdout.destroy();
  // Each of these writes now meets a closed pipe.
  for (let i = 0; i < 3; i++) await d.scanNow(screen, win, dog);
  await d.calmDog(screen, morvo, win);
  morvo.send(BARK);
  await d.waitRed(screen, win, true);
  assert.ok(running(morvo), morvo.stderr);
  assert.ok(d.windowInfo(screen, win.id).mapped);
});

test('standard output not read: the windows go on taking events, and the command lines all arrive once it is', async (t) => {
  const out = d.unreadPipe(t);
  const morvo = d.startMorvo(screen, { stdout: out.holder });
  t.after(() => morvo.stop());
  const win = await d.petWindow(screen);

  // Each choice writes a line of about 1 KB: ten of them are more than the pipe holds.
  const entity = (i) => `urn:li:dataset:(urn:li:dataPlatform:postgres,${'x'.repeat(1000)},${i})`;
  const expected = await chooseThenCalm(morvo, win, entity, 10);

  // The producer reads again: every line arrives whole and in order.
  const text = await out.readUntil((got) => got.split('\n').length > expected.length, 'the command lines');
  assert.deepStrictEqual(text.split('\n').slice(0, -1), expected);
  assert.doesNotMatch(morvo.stderr, /not being read/, 'nothing was dropped');
});

// Runs the binary with a terminal as its standard output (raw, so lines pass
// unchanged) whose reader takes nothing until sent SIGUSR1; the reader writes
// its pid as a first line on fd 3, then everything the terminal brings.
const TERMINAL_NOBODY_READS = `
import os, signal, sys, tty
master, slave = os.openpty()
tty.setraw(slave)
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
if os.fork() == 0:
    os.close(slave)
    os.write(3, b"%d\\n" % os.getpid())
    signal.sigwait([signal.SIGUSR1])
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        os.write(3, data)
    os._exit(0)
os.close(master)
os.close(3)
os.dup2(slave, 1)
os.close(slave)
signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGUSR1])
os.execv(sys.argv[1], sys.argv[1:])
`;

test('standard output a terminal nobody reads: the windows go on taking events, and every line arrives once it is read', async (t) => {
  const morvo = d.startMorvo(screen, { wrap: ['python3', '-c', TERMINAL_NOBODY_READS], stdout: 'ignore', extraStdio: ['pipe'] });
  t.after(() => morvo.stop());
  let text = '';
  morvo.child.stdio[3].setEncoding('utf8');
  morvo.child.stdio[3].on('data', (chunk) => (text += chunk));
  const reader = Number(await d.waitFor(() => text.split('\n').length > 1 && text.split('\n')[0], { what: 'the terminal reader' }));
  t.after(() => {
    try {
      process.kill(reader, 'SIGKILL');
    } catch {
      // Gone already.
    }
  });
  const win = await d.petWindow(screen);

  // About 4 KB a line, within what a pipe takes at once, more than this
  // terminal does: a write of one waits until the terminal is read.
  const entity = (i) => `urn:li:dataset:(urn:li:dataPlatform:postgres,${'t'.repeat(4000)},${i})`;
  const expected = await chooseThenCalm(morvo, win, entity, 10);

  text = text.slice(text.indexOf('\n') + 1);
  process.kill(reader, 'SIGUSR1');
  await d.waitFor(() => text.split('\n').length > expected.length, {
    timeout: 10000,
    what: `the command lines; had ${text.length} bytes`,
  });
  assert.deepStrictEqual(text.split('\n').slice(0, -1), expected);
  assert.doesNotMatch(morvo.stderr, /not being read/, 'nothing was dropped');
});

test('standard input at its end from the start: runs on with its window and menu', async (t) => {
  const morvo = d.startMorvo(screen);
  t.after(() => morvo.stop());
  morvo.child.stdin.end();
  const win = await d.petWindow(screen);
  // The page still answers: a command from the menu reaches standard output.
  await d.scanNow(screen, win, { x: win.x + win.width / 2, y: win.y + win.height - 40 });
  assert.strictEqual(await morvo.waitLine((l) => l.startsWith('{"cmd":"scan_now"')), '{"cmd":"scan_now","args":{"entity":null}}');
  assert.ok(running(morvo), morvo.stderr);
  assert.ok(d.windowInfo(screen, win.id).mapped);
});

test('a 100 MB object line, then a small barking event: the barking shows', async (t) => {
  const { morvo, win } = await start(t);
  await listening(morvo, win);
  morvo.send(`{"blob":"${'x'.repeat(100 * 1024 * 1024)}"}`);
  morvo.send(BARK);
  await d.waitRed(screen, win, true, { timeout: 120000 });
  assert.ok(running(morvo), morvo.stderr);
});

test('half a line, then a stall: Morvo runs on, and the event applies once the rest arrives', async (t) => {
  const { morvo, win } = await start(t);
  await listening(morvo, win);
  const line = JSON.stringify({ ...BARK, title: 'split across two writes' });
  const cut = Math.floor(line.length / 2);
  morvo.child.stdin.write(line.slice(0, cut));
  await d.sleep(2000);
  assert.ok(running(morvo), morvo.stderr);
  assert.strictEqual(redShows(win), false, 'half a line is not an event');
  morvo.child.stdin.write(line.slice(cut) + '\n');
  await d.waitRed(screen, win, true);
});

/** The WebKitWebProcess children of `pid`, busiest first over `ms` (the pet page animates; the hidden overlay does not). */
async function webProcessesByLoad(pid, ms = 1000) {
  const procs = () => d.webProcesses(pid);
  const before = new Map(procs().map((p) => [p, d.processUsage(p).cpuSeconds]));
  await d.sleep(ms);
  const load = (p) => (d.processUsage(p)?.cpuSeconds ?? 0) - (before.get(p) ?? 0);
  return procs().sort((a, b) => load(b) - load(a));
}

test("the pages' web process killed: the host stays up and reloads both pages, which take events and walks again", async (t) => {
  const { morvo, win } = await start(t);
  await d.barkingDog(screen, morvo, win);
  const webs = await webProcessesByLoad(morvo.child.pid);
  assert.strictEqual(webs.length, 1, 'one web process serves both windows');

  process.kill(webs[0], 'SIGKILL');
  for (const label of ['pet', 'walk']) {
    await d.waitFor(() => new RegExp(`the page of window ${label} ended`).test(morvo.stderr), {
      what: `the host noticing for ${label}; stderr: ${morvo.stderr}`,
    });
  }
  // A new web process serves the reloaded pages; the pet page starts calm.
  await d.waitFor(() => !d.processTree(morvo.child.pid).includes(webs[0]), { what: 'the old web process gone' });
  await d.waitRed(screen, win, false);
  const dog = await d.barkingDog(screen, morvo, win, { line: WALKABLE });
  assert.ok(running(morvo), morvo.stderr);
  assert.ok(d.windowInfo(screen, win.id).mapped);

  // The overlay's page is back too: it walks and then hides its window. A
  // walk asked for before that page listens leaves the overlay up until the
  // next one, so a few tries are allowed.
  const overlay = await d.walkWindow(screen);
  let walked = false;
  for (let i = 0; i < 3 && !walked; i++) {
    d.doubleClick(screen, dog);
    await overlay.shown();
    walked = await overlay.hidden({ timeout: 6000 }).catch(() => false);
  }
  assert.ok(walked, 'the overlay page walked and hid its window');
  assert.deepStrictEqual(d.webProcesses(morvo.child.pid).length, 1);
});

test('a second crash soon after the first: the page still comes back', async (t) => {
  const { morvo, win } = await start(t);
  await d.barkingDog(screen, morvo, win);
  const webs = await webProcessesByLoad(morvo.child.pid);
  process.kill(webs[0], 'SIGKILL');
  const second = await d.waitFor(
    () => d.webProcesses(morvo.child.pid).find((p) => !webs.includes(p)),
    { interval: 5, what: "the reloaded page's web process" });
  // Killed before that, it makes the engine end Morvo, as it ends any
  // program that uses it (for the first web process at start-up too).
  // Under a normal load this is still within the 2 s in which the host
  // holds back the next reload.
  await d.reportedItself(second);
  process.kill(second, 'SIGKILL');
  await d.barkingDog(screen, morvo, win, { timeout: 10000 });
  assert.ok(running(morvo), morvo.stderr);
});

test('standard error full and never read, then the web process killed: the page comes back and takes events', async (t) => {
  // Full before Morvo starts, as a producer leaves the standard error it
  // captures and never reads.
  const err = d.unreadPipe(t, 4096);
  const morvo = d.startMorvo(screen, { stderr: err.holder });
  t.after(() => morvo.stop());
  const win = await d.petWindow(screen);
  await d.barkingDog(screen, morvo, win);

  const webs = await webProcessesByLoad(morvo.child.pid);
  process.kill(webs[0], 'SIGKILL');
  // The host's notice of the crash cannot be written now; the page must come back all the same.
  await d.waitFor(() => !d.processTree(morvo.child.pid).includes(webs[0]), { what: 'the old web process gone' });
  await d.waitRed(screen, win, false);
  await d.barkingDog(screen, morvo, win);
  await d.calmDog(screen, morvo, win);
  assert.ok(running(morvo));

  // Read at last, standard error holds the notices after what filled it.
  const text = await err.readUntil((got) => /the page of window walk ended/.test(got), 'the notices');
  assert.match(text, /^\.{4096}[^]*morvo: the page of window pet ended \(crashed\)\n[^]*morvo: the page of window walk ended \(crashed\)\n/);
});

test('the web process killed during a walk: the overlay is hidden, and closing the pet ends Morvo with exit code 0', async (t) => {
  const { morvo, win } = await start(t);
  const dog = await d.barkingDog(screen, morvo, win, { line: WALKABLE });
  const overlay = await d.walkWindow(screen);
  d.doubleClick(screen, dog);
  await overlay.shown({ interval: 20 });

  const [web] = d.webProcesses(morvo.child.pid);
  process.kill(web, 'SIGKILL');
  await d.waitFor(() => /the page of window walk ended/.test(morvo.stderr), { what: `the host noticing; stderr: ${morvo.stderr}` });
  await overlay.hidden({ timeout: 3000 });
  // The reloaded pet page takes events again.
  await d.barkingDog(screen, morvo, win);

  execFileSync('wmctrl', ['-i', '-c', win.id], { env: screen.env });
  const end = await Promise.race([morvo.exited, d.sleep(5000).then(() => 'still running')]);
  assert.deepStrictEqual(end, { code: 0, signal: null }, morvo.stderr);
});

test("a walk's overlay ends hidden, and the next walk shows it full-screen again", async (t) => {
  const { morvo, win } = await start(t);
  const dog = await d.barkingDog(screen, morvo, win, { line: WALKABLE });
  const overlay = await d.walkWindow(screen);
  const [width, height] = [1280, 800]; // the display's size
  for (const walk of ['the first walk', 'the next walk']) {
    d.doubleClick(screen, dog);
    await overlay.shown({
      also: (info) => info.width === width && info.height === height,
      timeout: 10000,
      interval: 20,
      what: `${walk} full-screen`,
    });
    // A walk of two hops lasts about 5 s; the overlay hides a little after.
    await overlay.hidden({ timeout: 20000, what: `the overlay hidden after ${walk}` });
    assert.ok(running(morvo), morvo.stderr);
  }
});
