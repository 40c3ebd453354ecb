'use strict';
// A short session of the GUI binary built with AddressSanitizer and
// UndefinedBehaviorSanitizer (scripts/test builds it in build/asan-gui):
// start, events, the menu's command line, a walk, the pet closed; then a run
// ended by SIGTERM. Any report of either sanitizer fails it. The web
// engine's processes are the system's own, uninstrumented binaries.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const d = require('../e2e/lib/desktop');

const BINARY = process.env.MORVO_SANITIZED_BIN || path.join(d.BUILD, 'asan-gui', 'morvo');
const WALKABLE = { ...d.BARK, entity: 'urn:li:dataset:(urn:li:dataPlatform:postgres,sanitized,PROD)', path: [{ urn: 'urn:a', column: null }, { urn: 'urn:b', column: null }] };

let screen;
let reports;

test.before(async () => {
  assert.ok(fs.existsSync(BINARY), `${BINARY} not built (scripts/test builds it)`);
  screen = await d.startDisplay();
  reports = fs.mkdtempSync(path.join(os.tmpdir(), 'morvo-sanitizer-'));
});

test.after(async () => {
  await screen.stop();
  fs.rmSync(reports, { recursive: true, force: true });
});

/**
 * Morvo under the sanitizers. Either stops Morvo at its first report, which
 * the exit code shows. AddressSanitizer's go into a file of its own under
 * `reports`, as what Morvo prints to fd 2 may not get through its drain
 * before it stops; UndefinedBehaviorSanitizer's, which take no such path
 * beside it, only to standard error.
 */
function start(name) {
  const env = {
    // Morvo ends by _exit, where LeakSanitizer never runs; only the toolkit's
    // own exit (a lost display) would run it, over GTK's and the web engine's
    // allocations, which are not ours to free.
    ASAN_OPTIONS: `detect_leaks=0:log_path=${path.join(reports, name)}.asan`,
    UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
  };
  return d.startMorvo(screen, { binary: BINARY, env });
}

/** Every report the sanitizers wrote, with its text, and any they printed on standard error. */
function reported(morvo) {
  const files = fs.readdirSync(reports).map((f) => `${f}:\n${fs.readFileSync(path.join(reports, f), 'utf8')}`);
  const printed = morvo.stderr.split('\n').filter((l) => /AddressSanitizer|runtime error:|UndefinedBehaviorSanitizer/.test(l));
  return [...files, ...printed];
}

const endedWithin = (morvo, ms) => Promise.race([morvo.exited, d.sleep(ms).then(() => 'still running')]);

test('a session: events, "Scan now", a walk, the pet closed', async (t) => {
  const morvo = start('session');
  t.after(() => morvo.stop());
  const win = await d.petWindow(screen, { timeout: 60000 });
  const dog = await d.barkingDog(screen, morvo, win, { line: WALKABLE, timeout: 60000 });
  await d.scanNow(screen, win, dog);
  assert.strictEqual(await morvo.waitLine((l) => l.startsWith('{"cmd":"scan_now"')), JSON.stringify({ cmd: 'scan_now', args: { entity: WALKABLE.entity } }));
  const overlay = await d.walkWindow(screen);
  d.doubleClick(screen, dog);
  await overlay.shown({ timeout: 15000 });
  await overlay.hidden({ timeout: 30000 });
  await d.calmDog(screen, morvo, win);
  execFileSync('wmctrl', ['-i', '-c', win.id], { env: screen.env });
  assert.deepStrictEqual(await endedWithin(morvo, 10000), { code: 0, signal: null }, morvo.stderr);
  assert.deepStrictEqual(reported(morvo), []);
});

test('SIGTERM while running', async (t) => {
  const morvo = start('sigterm');
  t.after(() => morvo.stop());
  const win = await d.petWindow(screen, { timeout: 60000 });
  await d.barkingDog(screen, morvo, win, { timeout: 60000 });
  morvo.child.kill('SIGTERM');
  assert.deepStrictEqual(await endedWithin(morvo, 10000), { code: 0, signal: null }, morvo.stderr);
  assert.deepStrictEqual(reported(morvo), []);
});
