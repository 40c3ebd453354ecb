'use strict';
// A walk's pictures cost the same however far it has gone and however long
// its hops' names are: late in a long walk the overlay keeps the pace of the
// fixture's walk on the same Morvo (played before and after it), and so does
// the pet window, whose page shares the overlay's web process. Pictures are
// counted by X DAMAGE on the X server's clock, and each span is placed in the
// walk's own time.
const test = require('node:test');
const assert = require('node:assert');
const d = require('./lib/desktop');
const { watchDamage, now } = require('./lib/damage');

/** One move from a node to the next, and the rest after the last one before the overlay hides, ms. */
const MOVE_MS = 1600;
const END_MS = 1400;
/** How long the walk of a path of `hops` lasts, ms. */
const lasting = (hops) => (hops - 1) * MOVE_MS + END_MS;

/** The share of the control's pictures a second that the long walk must keep, in each window. */
const KEPT = 0.8;
/** The walk's pictures come closer than this from its first on, ms; the window shown empty, long before. */
const RUN_GAP_MS = 250;
/** The longest the pet window may go without a picture, ms. */
const PET_GAP_MS = 250;

const MIB = 1 << 20;
const SHORT = JSON.parse(d.EVENTS.find((l) => JSON.parse(l).state === 'barking'));
/** A dataset URN of hop `i` whose name, the card's label, is 1 MiB. */
const bigUrn = (i) => `urn:li:dataset:(p,${'n'.repeat(MIB)}${i},PROD)`;

// [what, the path, the span measured in the walk's time (ms), the test's bound (ms)].
const CASES = [
  ['40 hops named by 1 MiB each, some 35 cards shown',
    () => Array.from({ length: 40 }, (_, i) => ({ urn: bigUrn(i), column: 'col' })),
    [52000, 58000], 5 * 60000],
  ['400 hops with short names, some 150 cards shown',
    () => Array.from({ length: 400 }, (_, i) => ({ urn: `urn:li:dataset:(p,table_${i},PROD)`, column: i % 2 ? `col_${i}` : null })),
    [240000, 246000], 7 * 60000],
  ['4 hops whose names and columns are 1 MiB each',
    () => Array.from({ length: 4 }, (_, i) => ({ urn: bigUrn(i), column: `${'c'.repeat(MIB)}${i}` })),
    [1000, lasting(4)], 3 * 60000],
];

let screen;

test.before(async () => {
  screen = await d.startDisplay({ width: 1600, height: 1000 });
});

test.after(async () => {
  await screen.stop();
});

/**
 * Pictures a second among `times` (ms) in [from, to]: the steps between the
 * pictures found there over the whole span, so that a stall at either end
 * counts too.
 */
function rateIn(times, from, to) {
  const inside = times.filter((at) => at >= from && at <= to);
  return inside.length < 2 ? 0 : ((inside.length - 1) * 1000) / (to - from);
}

/** The longest time between two of `times` (ms) in [from, to], the bounds counted as pictures. */
function longestGap(times, from, to) {
  const seen = [from, ...times.filter((at) => at >= from && at <= to), to];
  return Math.max(...seen.slice(1).map((at, i) => at - seen[i]));
}

/**
 * Walks the event that the dog (at `dog`) barks with and counts the pictures
 * of the overlay and of the pet window `pet` over [from, to] of the walk's
 * time. The walk begins at the first overlay picture after the double-click
 * that another follows within RUN_GAP_MS: the overlay is shown empty before
 * the event reaches its page, seconds before for an event of tens of MiB.
 */
async function walkOnce(overlay, pet, dog, [from, to]) {
  const shots = await watchDamage(screen, overlay.id);
  const petShots = await watchDamage(screen, pet.id);
  try {
    const clicked = now();
    d.doubleClick(screen, dog);
    await overlay.shown({ timeout: 120000 });
    const { times, serverTimes } = shots;
    const walking = (at, i) => at >= clicked && serverTimes[i + 1] - serverTimes[i] <= RUN_GAP_MS;
    const first = await d.waitFor(() => 1 + times.findIndex(walking), { timeout: 120000, what: "the walk's first pictures" }) - 1;
    const began = serverTimes[first];
    const heardAt = times[first];
    await d.waitFor(() => petShots.serverTimes.some((at) => at > began + to) || now() > heardAt + to + 3000, {
      timeout: to + 60000,
      what: `the pictures to ${to} ms into the walk`,
    });
    return {
      overlay: rateIn(serverTimes, began + from, began + to),
      overlayGap: longestGap(serverTimes, began + from, began + to),
      pet: rateIn(petShots.serverTimes, began + from, began + to),
      petGap: longestGap(petShots.serverTimes, began + from, began + to),
      startDelay: heardAt - clicked,
    };
  } finally {
    await shots.stop();
    await petShots.stop();
  }
}

for (const [what, path, span, timeout] of CASES) {
  test(`a walk of ${what} keeps the pace of the fixture's walk, in the overlay and the pet window`, { timeout }, async (t) => {
    const morvo = d.startMorvo(screen);
    t.after(() => morvo.stop());
    const pet = await d.petWindow(screen);
    const floor = d.floorOf(pet);
    const overlay = await d.walkWindow(screen);

    // The control, on the same Morvo: the fixture's walk from 1 s in to its end.
    let dog = await d.barkingDog(screen, morvo, floor, { line: SHORT, timeout: 30000 });
    const before = await walkOnce(overlay, pet, dog, [1000, lasting(SHORT.path.length)]);
    await overlay.hidden({ timeout: 30000 });
    await d.calmDog(screen, morvo, floor);

    // Sent once: the page listens by now, and a line of tens of MiB takes a while to reach it.
    const sent = now();
    const route = path();
    morvo.send({ ...SHORT, path: route });
    dog = await d.waitRed(screen, floor, true, { timeout: 120000 });
    const barkAfter = now() - sent;
    const long = await walkOnce(overlay, pet, dog, span);

    // The control again, so that a change in the machine's load while the
    // long walk played weighs on both sides alike; a walk that would go on
    // for minutes more is replaced by it.
    const left = lasting(route.length) - span[1];
    if (left < 15000) await overlay.hidden({ timeout: left + 30000 });
    await d.calmDog(screen, morvo, floor);
    dog = await d.barkingDog(screen, morvo, floor, { line: SHORT, timeout: 30000 });
    const again = await walkOnce(overlay, pet, dog, [1000, lasting(SHORT.path.length)]);
    const control = {
      overlay: (before.overlay + again.overlay) / 2,
      pet: (before.pet + again.pet) / 2,
      petGap: Math.max(before.petGap, again.petGap),
      overlayGap: Math.max(before.overlayGap, again.overlayGap),
      startDelay: before.startDelay,
    };

    const f = (x) => x.toFixed(1);
    const told = `pictures a second from ${span[0] / 1000} to ${span[1] / 1000} s into the walk: ` +
      `overlay ${f(long.overlay)} against ${f(control.overlay)} in the fixture's walk (${f(before.overlay)} before, ${f(again.overlay)} after), ` +
      `pet ${f(long.pet)} against ${f(control.pet)} (${f(before.pet)}, ${f(again.pet)}); longest gaps: the pet's ${long.petGap} ms ` +
      `(${control.petGap} ms in the fixture's walk), the overlay's ${long.overlayGap} ms (${control.overlayGap} ms)`;
    t.diagnostic(told);
    t.diagnostic(`the dog barked ${barkAfter} ms after the long event was sent; the walk's first pictures came ` +
      `${long.startDelay} ms after the double-click (${control.startDelay} ms in the fixture's walk)`);
    assert.ok(long.overlay >= KEPT * control.overlay, `overlay too slow: ${told}`);
    assert.ok(long.pet >= KEPT * control.pet, `pet window too slow: ${told}`);
    assert.ok(long.petGap <= PET_GAP_MS, `pet window stalled: ${told}`);
  });
}
