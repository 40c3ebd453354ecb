'use strict';
// The pet page inside the real host, under Xvfb with a window manager: this
// test is the producer on Morvo's standard input and output, and reads what
// the page does off the screen (screenshots kept under
// build/screenshots/pet_host/) and off the command lines Morvo writes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const d = require('./lib/desktop');
const drag = require('./lib/pet_host_drag');

const SHOTS = path.join(d.BUILD, 'screenshots', 'pet_host');
const EVENTS = d.EVENTS;
// Barking, severity HIGH, trust 34 "at-risk", the loans_raw entity, a 4-hop path.
const BARKING = EVENTS[3];
const LOANS_RAW = 'urn:li:dataset:(urn:li:dataPlatform:postgres,analytics.loans_raw,PROD)';
// Narrating: no entity, no path, nothing red.
const NARRATING = EVENTS[2];
const MUTED = EVENTS[9];

const RED = d.COLLAR_RED;
const BLUE = [0x26, 0x68, 0xe8]; // the collar's own colour
const DIM_BLUE = [0x13, 0x34, 0x74]; // the same at half brightness
const WALK_SIZE = [1280, 800];

let screen;
let morvo;
let petId;

test.before(async () => {
  screen = await d.startDisplay();
  morvo = d.startMorvo(screen);
  // Written before the page can have subscribed: never to be shown.
  morvo.send(BARKING);
  // Taken once: after a drop GTK adds a 1 × 1 helper window of the same title.
  petId = (await d.petWindow(screen)).id;
});

test.after(async () => {
  await morvo?.stop();
  await screen?.stop();
});

/** The pet window's current place and size. */
const pet = async () => ({ id: petId, ...d.windowInfo(screen, petId) });

/** Where `colour` shows on the floor strip of the pet window `win`, where the dog stands. */
const onFloor = (win, colour) => d.colourIn(screen, d.floorOf(win), colour);
/** Where `colour` shows in the bubble, above the floor strip. */
const inBubble = (win, colour) => d.colourIn(screen, { ...win, height: win.height - d.FLOOR_HEIGHT }, colour);

/** Sends `line` and waits until the screen shows it has been applied (`shown(win)` truthy). */
async function apply(line, shown, what) {
  morvo.send(line);
  const win = await pet();
  return d.waitFor(() => shown(win), { timeout: 10000, interval: 100, what });
}

/** The barking dog's red collar, on the floor strip: a point on the dog. */
const dogWhileBarking = async () => d.barkingDog(screen, morvo, d.floorOf(await pet()), { line: BARKING });

function shot(name) {
  d.screenshot(screen, path.join(SHOTS, `${name}.png`));
}

test('only events written once the page listens change what is drawn', async (t) => {
  const win = await pet();
  // A barking state without a title: the collar turns red, the bubble stays as it was.
  const collar = await d.barkingDog(screen, morvo, d.floorOf(win), { line: '{"v": 1, "state": "barking"}' });
  assert.ok(collar.count > 0);
  // The early event's red chip and meter would still be in the bubble now.
  assert.equal(inBubble(win, RED).count, 0, 'the event written before the page listened was shown');
  shot('listening');

  const cases = [
    {
      name: 'barking with a HIGH finding: red chip and meter in the bubble, red collar',
      line: BARKING,
      shows: (w) => inBubble(w, RED).count > 0 && onFloor(w, RED).count > 0,
    },
    {
      name: 'muted: the dog dimmed, no red',
      line: MUTED,
      shows: (w) => onFloor(w, DIM_BLUE).count > 0 && onFloor(w, BLUE).count === 0 &&
        d.redIn(screen, w).count === 0,
    },
    {
      name: 'narrating: the collar blue again, no red',
      line: NARRATING,
      shows: (w) => onFloor(w, BLUE).count > 0 && d.redIn(screen, w).count === 0,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await apply(c.line, c.shows, c.name);
      shot(JSON.parse(c.line).state);
    });
  }
});

test('"Scan now" from the context menu writes one command line with the current entity', async (t) => {
  const cases = [
    { name: 'after the barking event', line: BARKING, entity: LOANS_RAW },
    { name: 'after an event without entity', line: NARRATING, entity: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dog = await dogWhileBarking();
      // The dog stays where he is in either state; wait for the event to be applied.
      await apply(c.line, (w) => (c.entity ? onFloor(w, RED).count > 0 : d.redIn(screen, w).count === 0), c.name);
      const win = await pet();
      const from = morvo.lines.length;
      await d.scanNow(screen, win, dog, { onMenu: () => shot(`menu_${c.entity ? 'entity' : 'null'}`) });
      await morvo.waitLine((l) => l.startsWith('{"cmd"'), { from });
      await d.sleep(300); // long enough for a second line to show, were one written
      const expected = JSON.stringify({ cmd: 'scan_now', args: { entity: c.entity } });
      assert.deepEqual(morvo.lines.slice(from), [expected]);
      if (!c.entity) assert.equal(expected.length, 41);
    });
  }
});

test('pressing on the dog drags the window only when held past 120 ms and moved 10 px', async (t) => {
  const cases = [
    // [name, xdotool steps after the press, whether the window moves]
    ['a quick click that jitters 30 px', ['mousemove_relative', '--', '30', '0'], false],
    ['held 500 ms, moved 8.5 px', ['sleep', '0.5', 'mousemove_relative', '--', '6', '6'], false],
    ['held 250 ms, moved 15 px, then on', ['sleep', '0.25', 'mousemove_relative', '--', '15', '0', 'sleep', '0.3',
      'mousemove_relative', '--', '30', '20', 'sleep', '0.2', 'mousemove_relative', '--', '30', '20', 'sleep', '0.3'], true],
  ];
  for (const [name, steps, moves] of cases) {
    await t.test(name, async () => {
      const dog = await dogWhileBarking();
      const before = await pet();
      d.xdotool(screen, ['mousemove', String(dog.x), String(dog.y), 'mousedown', '1', ...steps, 'mouseup', '1']);
      if (moves) {
        const after = await d.waitFor(async () => {
          const now = await pet();
          return now.x !== before.x || now.y !== before.y ? now : null;
        }, { timeout: 5000, what: 'the pet window to move' });
        assert.ok(Math.hypot(after.x - before.x, after.y - before.y) >= 30, `moved to ${after.x},${after.y}`);
        shot('dragged');
      } else {
        await d.sleep(800);
        const after = await pet();
        assert.deepEqual([after.x, after.y], [before.x, before.y]);
      }
    });
  }

  await t.test('after a drag the page still takes clicks: the menu still sends', async () => {
    const dog = await dogWhileBarking();
    const win = await pet();
    const from = morvo.lines.length;
    await d.scanNow(screen, win, dog);
    const line = await morvo.waitLine((l) => l.startsWith('{"cmd"'), { from });
    assert.equal(line, JSON.stringify({ cmd: 'scan_now', args: { entity: LOANS_RAW } }));
  });
});

// Until the overlay page hides it, the shown overlay lies over the whole
// screen, and a drag-and-drop source finds it instead of the pet window.
test('a double-click on the dog hands a walkable event to the overlay, which hides itself when done', async (t) => {
  const overlay = await d.walkWindow(screen);

  await t.test('an event without a path shows no overlay', async () => {
    const dog = await dogWhileBarking();
    await apply(NARRATING, (w) => d.redIn(screen, w).count === 0, 'the narrating event');
    d.doubleClick(screen, dog);
    await d.sleep(1500);
    assert.equal(overlay.mapped(), false);
  });

  await t.test('the barking event with four hops: shown maximised, then hidden again', async () => {
    const dog = await dogWhileBarking();
    d.doubleClick(screen, dog);
    const shown = await overlay.shown({
      also: (info) => info.width === WALK_SIZE[0] && info.height === WALK_SIZE[1],
      interval: 100,
      what: 'the walk window maximised',
    });
    assert.deepEqual([shown.x, shown.y], [0, 0]);
    const shownAt = Date.now();
    // The overlay covers the pet window, yet a right-click on the dog and a
    // click on "Scan now" reach the pet page beneath it.
    const win = await pet();
    const from = morvo.lines.length;
    await d.scanNow(screen, win, dog);
    await morvo.waitLine(JSON.stringify({ cmd: 'scan_now', args: { entity: LOANS_RAW } }), { from });
    assert.ok(overlay.mapped(), 'still walking');
    await d.sleep(1500);
    shot('walk');
    // The walk of four hops lasts 4 × 1600 + 1400 ms = 6.2 s from its start.
    await overlay.hidden({ timeout: 12000, what: 'the walk window hidden after the walk' });
    const lasted = Date.now() - shownAt;
    assert.ok(lasted > 5000 && lasted < 9000, `hidden ${lasted} ms after it was shown`);
  });

  await t.test('a second walk shows the overlay again', async () => {
    const dog = await dogWhileBarking();
    d.doubleClick(screen, dog);
    await overlay.shown({ also: (info) => info.width === WALK_SIZE[0], interval: 100, what: 'the walk window shown again' });
    await overlay.hidden({ timeout: 12000, interval: 100, what: 'the walk window hidden after the second walk' });
  });
});

// A rendering path that keeps old frames on the transparent window smears
// the walking dog into a band across the whole strip.
test('the patrolling dog leaves no trail: what is painted across his body is never wider than his canvas', async () => {
  const win = await pet();
  const [bodyTop, bodyRows] = [win.height - d.FLOOR_HEIGHT + 56, 36]; // sprite rows 14 to 23
  const desktop = d.pixel(screen, 0, 0);
  const painted = () => {
    const rgb = d.grab(screen, win.x, win.y + bodyTop, win.width, bodyRows);
    let left = win.width;
    let right = -1;
    for (let i = 0; i + 2 < rgb.length; i += 3) {
      if (Math.max(...[0, 1, 2].map((c) => Math.abs(rgb[i + c] - desktop[c]))) <= 8) continue;
      const x = (i / 3) % win.width;
      left = Math.min(left, x);
      right = Math.max(right, x);
    }
    return right < 0 ? null : { left, width: right - left + 1 };
  };
  // Patrolling is a new state after the others: a leg starts at once.
  await apply('{"v": 1, "state": "patrolling"}', (w) => d.redIn(screen, w).count === 0, 'the patrolling event');
  const seen = [];
  const end = Date.now() + 8000;
  while (Date.now() < end) {
    const p = painted();
    if (p) seen.push(p);
    await d.sleep(200);
  }
  const widest = Math.max(...seen.map((p) => p.width));
  assert.ok(widest <= 128, `${widest} px painted across the body rows; ${JSON.stringify(seen)}`);
  const lefts = seen.map((p) => p.left);
  assert.ok(Math.max(...lefts) - Math.min(...lefts) >= 20, `the dog did not walk: ${JSON.stringify(seen)}`);
});

test('files dropped on the pet window send one "drop" line with the first path', {
  skip: !drag.available() && 'python3 with GTK 3 bindings (python3-gi, gir1.2-gtk-3.0) is not installed',
}, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvo-drop-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // A reverse solidus and a quote in the name: both stand escaped in the line, which stays one line.
  const first = path.join(dir, 'first "file" \\ one.csv');
  const paths = [first, path.join(dir, 'second.csv'), path.join(dir, 'third.csv')];
  for (const p of paths) fs.writeFileSync(p, 'x\n');
  const uris = paths.map((p) => 'file://' + p.split('/').map(encodeURIComponent).join('/'));

  const source = drag.startDragSource(screen, uris);
  t.after(() => source.stop());
  const sourceId = await d.waitFor(() => {
    const id = d.windowsNamed(screen, source.title)[0];
    return id && d.windowInfo(screen, id).mapped ? id : null;
  }, { what: `the drag source; stderr: ${source.stderr}` });
  const src = d.windowInfo(screen, sourceId);
  const expected = JSON.stringify({ cmd: 'drop', args: { path: first } });
  assert.match(expected, /\\\\/);

  const cases = [
    // [name, xdotool steps between arriving over the pet window and the release, options]
    ['held still over the window, then released', ['mousemove_relative', '--', '3', '3', 'sleep', '0.3'], {}],
    // Last: when it fails, the page it leaves behind takes nothing more.
    ['released as soon as it arrives', [], {}],
  ];
  for (const [name, beforeRelease, options] of cases) {
    await t.test(name, options, async () => {
      const win = await pet();
      const from = morvo.lines.length;
      const [sx, sy] = [src.x + Math.round(src.width / 2), src.y + Math.round(src.height / 2)];
      const [tx, ty] = [win.x + Math.round(win.width / 2), win.y + 60];
      // Small steps, so that GTK sees the drag start, then on to the pet window.
      const steps = ['mousemove', String(sx), String(sy), 'mousedown', '1', 'sleep', '0.2'];
      for (let i = 1; i <= 10; i++) {
        steps.push('mousemove', String(Math.round(sx + ((tx - sx) * i) / 10)), String(Math.round(sy + ((ty - sy) * i) / 10)), 'sleep', '0.1');
      }
      d.xdotool(screen, [...steps, ...beforeRelease, 'mouseup', '1']);

      await morvo.waitLine((l) => l.startsWith('{"cmd":"drop"'), { from, timeout: 10000 });
      await d.sleep(500);
      assert.deepEqual(morvo.lines.slice(from), [expected]);
      // The drop is the host's alone: the page goes on drawing and taking events.
      await apply(NARRATING, (w) => d.redIn(screen, w).count === 0, 'the narrating event after the drop');
      await dogWhileBarking();
    });
  }
});
