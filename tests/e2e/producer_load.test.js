'use strict';
// The real binary against what a producer may send that costs the most: a
// title far longer than the bubble shows, and input that goes on after a line
// has ended the pump. Neither may hold up the page or the producer.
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

test('a title of one unbroken 1 MiB word: the barking dog goes on moving', async (t) => {
  const { morvo, win } = await barking(t);
  const pictures = await watchDamage(screen, win.id);
  t.after(() => pictures.stop());
  const sent = now();
  morvo.send({ ...BARK, title: 'w'.repeat(1 << 20) });
  const span = 3000;
  await d.waitFor(() => pictures.times.some((at) => at > sent + span) || now() > sent + span + 2000, {
    what: 'the pictures of 3 s',
  });
  const seen = [sent, ...pictures.times.filter((at) => at > sent && at <= sent + span), sent + span];
  const gaps = seen.slice(1).map((at, i) => at - seen[i]);
  assert.ok(Math.max(...gaps) <= 500,
    `no picture for ${Math.max(...gaps)} ms; gaps ${gaps.join(' ')}`);
});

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
