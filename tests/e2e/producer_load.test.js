'use strict';
// The real binary against what a producer may send that costs the most:
// values far longer than the bubble or a walk's cards show, and input that
// goes on after a line has ended the pump. None may hold up a window or the
// producer.
const test = require('node:test');
const assert = require('node:assert');
const d = require('./lib/desktop');
const { watchDamage, now } = require('./lib/damage');

const { BARK } = d;

let screen;

test.before(async () => {
  screen = await d.startDisplay();
});

test.after(async () => {
  await screen.stop();
});

/** Morvo with its page listening, shown by a barking dog; stopped when the test ends. */
async function barking(t) {
  const morvo = d.startMorvo(screen);
  t.after(() => morvo.stop());
  const win = await d.petWindow(screen);
  await d.barkingDog(screen, morvo, win);
  return { morvo, win };
}

/** Resolves once `bytes` have all been taken from the pipe by Morvo, with the time it took. */
function write(morvo, bytes) {
  const began = now();
  return new Promise((resolve, reject) => {
    morvo.child.stdin.write(bytes, (err) => (err ? reject(err) : resolve(now() - began)));
  });
}

// [what, the barking event]: values laid out in the bubble, far longer than it shows.
const LONG_VALUES = [
  ['a title of one unbroken 1 MiB word', { ...BARK, title: 'w'.repeat(1 << 20) }],
  ['a severity of one unbroken 1 MiB word', { ...BARK, severity: 'w'.repeat(1 << 20) }],
  ['a severity of 1 MiB in short words', { ...BARK, severity: 'high '.repeat(1 << 18) }],
];

for (const [what, line] of LONG_VALUES) {
  test(`${what}: the barking dog goes on moving`, async (t) => {
    const { morvo, win } = await barking(t);
    const pictures = await watchDamage(screen, win.id);
    t.after(() => pictures.stop());
    const sent = now();
    morvo.send(line);
    const span = 3000;
    await d.waitFor(() => pictures.times.some((at) => at > sent + span) || now() > sent + span + 2000, {
      what: 'the pictures of 3 s',
    });
    const seen = [sent, ...pictures.times.filter((at) => at > sent && at <= sent + span), sent + span];
    const gaps = seen.slice(1).map((at, i) => at - seen[i]);
    assert.ok(Math.max(...gaps) <= 500,
      `no picture for ${Math.max(...gaps)} ms; gaps ${gaps.join(' ')}`);
  });
}

/** Pictures a second among `times` (ms), from the first to the last. */
function rate(times) {
  return times.length < 2 ? 0 : ((times.length - 1) * 1000) / (times[times.length - 1] - times[0]);
}

// The overlay at the display's own pixels: twice as many of them at scale 2.
for (const [kind, { scale, env }] of [['at display scale 1', { scale: 1, env: {} }], ['at display scale 2', { scale: 2, env: { GDK_SCALE: '2' } }]]) {
  test(`a walk whose first hop is named by 1 MiB plays at least half as smoothly as the same walk with short names, ${kind}`, async (t) => {
    let display = screen;
    if (scale !== 1) {
      display = await d.startDisplay({ width: 1280 * scale, height: 800 * scale });
      t.after(() => display.stop());
    }
    const morvo = d.startMorvo(display, { env });
    t.after(() => morvo.stop());
    // The floor strip: the chip of a finding is red too.
    const floor = d.floorOf(await d.petWindow(display), scale);
    const overlay = await d.walkWindow(display);
    const short = JSON.parse(d.EVENTS.find((l) => JSON.parse(l).state === 'barking'));
    const long = { ...short, path: [{ ...short.path[0], urn: 'n'.repeat(1 << 20) }, ...short.path.slice(1)] };
    /** The pictures a second of one walk of `event`, from the overlay's first picture to its last. */
    async function walk(event) {
      const dog = await d.barkingDog(display, morvo, floor, { line: event, timeout: 30000 });
      const pictures = await watchDamage(display, overlay.id);
      try {
        d.doubleClick(display, dog);
        await overlay.shown({ timeout: 15000 });
        await overlay.hidden({ timeout: 60000 });
      } finally {
        await pictures.stop();
      }
      await d.calmDog(display, morvo, floor);
      return rate(pictures.times);
    }
    // Taken in turns, so that a change in the machine's load weighs on both alike.
    const rates = { short: [], long: [] };
    for (const [name, event] of [['short', short], ['long', long], ['short', short], ['long', long]]) {
      rates[name].push(await walk(event));
    }
    const mean = (list) => list.reduce((a, b) => a + b, 0) / list.length;
    const fps = (list) => list.map((r) => r.toFixed(1)).join(', ');
    const told = `pictures a second: ${fps(rates.long)} with the 1 MiB name, ${fps(rates.short)} with short names`;
    t.diagnostic(told);
    assert.ok(mean(rates.long) >= mean(rates.short) / 2, told);
  });
}

test('after a line that is not UTF-8 the producer\'s next 4 MiB are taken, and none of it reaches the page', async (t) => {
  const { morvo, win } = await barking(t);
  await write(morvo, Buffer.from('{"title":"\xff"}\n', 'latin1'));
  // Calm events: had any of them been forwarded, the red collar would go.
  const calm = JSON.stringify({ state: 'sniffing', title: 'calm' }) + '\n';
  const tail = Buffer.from(calm.repeat(Math.ceil((4 << 20) / calm.length)));
  let took = null;
  write(morvo, tail).then((ms) => (took = ms));
  await d.waitFor(() => took !== null, { timeout: 10000, what: '4 MiB taken from the pipe' });
  // Forwarded, 40,000 calm events would have taken the red collar long before.
  assert.ok(d.redIn(screen, win).count > 0, 'the dog still barks');
  assert.strictEqual(morvo.child.exitCode, null, morvo.stderr);
});
