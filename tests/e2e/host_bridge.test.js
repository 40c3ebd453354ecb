'use strict';
// The bridge, the security policy, the pump and the host commands in the real
// web view, through a small page set of the tests' own (tests/pages): the
// probe page reports on standard output and runs calls sent to it as events.
const test = require('node:test');
const assert = require('node:assert');
const d = require('./lib/desktop');

let screen;
let morvo;
let early;

test.before(async () => {
  screen = await d.startDisplay();
  morvo = d.startMorvo(screen, { binary: d.MORVO_TEST_PAGES });
  // Written before the page can have subscribed: it must be lost.
  early = { early: 'before the page listened' };
  morvo.send(early);
  await morvo.waitLine('ready', { timeout: 20000 });
});

test.after(async () => {
  await morvo.stop();
  await screen.stop();
});

/** Sends a call to the probe page and resolves with its "ok: …" or "err: …" line. */
async function call(cmd, args) {
  const from = morvo.lines.length;
  morvo.send({ cmd, args });
  return morvo.waitLine((l) => l.startsWith('ok: ') || l.startsWith('err: '), { from });
}

test('the content security policy holds in the web view', () => {
  const probe = morvo.lines.find((l) => l.startsWith('probe: '));
  assert.ok(probe, morvo.lines.join('\n'));
  assert.match(probe, /bridge=object/);
  assert.match(probe, /inline=false/, 'an inline script must not run');
  assert.match(probe, /nonce-style=rgb\(1, 2, 3\)/, 'the nonce-carrying style applies');
  assert.doesNotMatch(probe, /plain-style=rgb\(4, 5, 6\)/, 'a style element without the nonce does not');
});

test('events reach the page as the line text, unchanged, only once it listens', async () => {
  const tricky = '{"text": "</script> \\"quoted\\" back\\\\slash \u2028 sep \\u0000 nul ünï 🐕"}';
  const from = morvo.lines.length;
  morvo.send('  ' + tricky + '  \r');
  morvo.send('[1, 2]');
  morvo.send('{"last": true}');
  await morvo.waitLine('event: {"last": true}', { from });
  const events = morvo.lines.filter((l) => l.startsWith('event: '));
  assert.deepStrictEqual(events, ['event: ' + tricky, 'event: {"last": true}']);
  assert.ok(!morvo.lines.some((l) => l.includes(early.early)));
});

test('send_command writes the line as it is, and rejects bad arguments', async () => {
  let from = morvo.lines.length;
  assert.strictEqual(await call('send_command', { line: '{"cmd":"scan_now","args":{"entity":null}}' }), 'ok: null');
  assert.ok(morvo.lines.slice(from).includes('{"cmd":"scan_now","args":{"entity":null}}'));

  from = morvo.lines.length;
  assert.strictEqual(await call('send_command', { line: 'two\nlines' }), 'ok: null');
  assert.deepStrictEqual(morvo.lines.slice(from, from + 2), ['two', 'lines']);

  assert.strictEqual(
    await call('send_command', {}),
    'err: invalid args `line` for command `send_command`: command send_command missing required key line');
  assert.match(await call('send_command', { line: 5 }), /^err: invalid args `line` for command `send_command`: invalid type: .*, expected a string$/);
  assert.strictEqual(await call('Send_Command', { line: 'x' }), 'err: Command Send_Command not found');
});

test('the access check refuses what the grant does not hold', async () => {
  assert.strictEqual(await call('plugin:window|set_size', {}), 'err: Command plugin:window|set_size not allowed by ACL');
  assert.strictEqual(await call('plugin:window|hide', {}), 'err: Command plugin:window|hide not allowed by ACL');
  // Granted, but not a command this shell offers.
  assert.strictEqual(await call('plugin:path|join', {}), 'err: Command plugin:path|join not found');
});

test('set_walk_overlay shows the walk window maximised and click-through, and hides it', async () => {
  const walk = d.windowsNamed(screen, 'Morvo blast radius')[0];
  assert.ok(walk);
  assert.strictEqual(d.windowInfo(screen, walk).mapped, false);
  assert.match(await call('set_walk_overlay', { visible: 'true' }), /^err: invalid args `visible` for command `set_walk_overlay`: invalid type: .*, expected a boolean$/);
  assert.strictEqual(d.windowInfo(screen, walk).mapped, false);

  const pointerWindow = () => {
    d.xdotool(screen, ['mousemove', '1000', '600']);
    return (d.xdotool(screen, ['getmouselocation', '--shell']).match(/WINDOW=(\d+)/) || [])[1];
  };
  const beneath = pointerWindow();
  assert.strictEqual(await call('set_walk_overlay', { visible: true }), 'ok: null');
  const shown = await d.waitFor(() => {
    const info = d.windowInfo(screen, walk);
    return info.mapped && info.width === 1280 && info.height === 800 ? info : null;
  }, { what: 'the walk window maximised' });
  assert.deepStrictEqual([shown.x, shown.y], [0, 0]);
  assert.match(d.wmState(screen, walk), /MAXIMIZED_VERT/);

  // At a point the overlay covers, away from the pet window, the pointer is
  // still over what lies beneath it, once the overlay's empty input shape is
  // in place.
  await d.waitFor(() => pointerWindow() === beneath, { what: 'the pointer over the window beneath the overlay' });

  assert.strictEqual(await call('set_walk_overlay', { visible: false }), 'ok: null');
  await d.waitFor(() => !d.windowInfo(screen, walk).mapped, { what: 'the walk window hidden' });
  // Shown again: still maximised and click-through.
  assert.strictEqual(await call('set_walk_overlay', { visible: true }), 'ok: null');
  await d.waitFor(() => d.windowInfo(screen, walk).mapped, { what: 'the walk window shown again' });
  assert.strictEqual(d.windowInfo(screen, walk).width, 1280);
  assert.strictEqual(await call('set_walk_overlay', { visible: false }), 'ok: null');
});

test('a burst of events arrives complete and in order, also after the web process died in the middle of one', async () => {
  /** Sends `count` events tagged `tag`, resolving with the numbers the page reported for them. */
  const burst = async (tag, count) => {
    const from = morvo.lines.length;
    for (let n = 0; n < count; n++) morvo.send({ tag, n });
    await morvo.waitLine(`event: {"tag":"${tag}","n":${count - 1}}`, { from, timeout: 30000 });
    return numbers(tag, from);
  };
  const numbers = (tag, from) => morvo.lines.slice(from)
    .filter((l) => l.startsWith(`event: {"tag":"${tag}"`))
    .map((l) => JSON.parse(l.slice('event: '.length)).n);
  const all = (count) => Array.from({ length: count }, (_, n) => n);

  assert.deepStrictEqual(await burst('first', 300), all(300));

  // Killed while deliveries are on their way: their slots must come back
  // whether or not the engine ever reports them finished.
  const from = morvo.lines.length;
  for (let n = 0; n < 300; n++) morvo.send({ tag: 'cut', n });
  await d.waitFor(() => numbers('cut', from).length >= 20, { what: 'the cut burst under way' });
  for (const p of d.webProcesses(morvo.child.pid)) process.kill(p, 'SIGKILL');
  await morvo.waitLine('ready', { from, timeout: 20000 });

  assert.deepStrictEqual(await burst('after', 300), all(300));
});
