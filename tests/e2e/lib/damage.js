'use strict';
// The pictures that reach an X window, told by the DAMAGE extension: screen
// grabs would slow the display they measure and miss pictures. The counter
// (damage_count.c beside this file) is built into build/ on first use.
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { BUILD, track, waitFor, end } = require('./desktop');

const COUNTER = path.join(BUILD, 'damage_count');

/** Builds the counter when it is missing or older than its source. */
function buildCounter() {
  const source = path.join(__dirname, 'damage_count.c');
  if (fs.existsSync(COUNTER) && fs.statSync(COUNTER).mtimeMs >= fs.statSync(source).mtimeMs) return;
  fs.mkdirSync(BUILD, { recursive: true });
  execFileSync('cc', ['-O2', '-Wall', '-Wextra', '-o', COUNTER, source, '-lXdamage', '-lXfixes', '-lX11'], {
    stdio: 'inherit',
  });
}

/**
 * Starts counting the pictures that reach window `id` on `screen` and
 * resolves once the counter watches. Each picture is pushed to `times` (on
 * the clock of `now()`, in ms, as the counter heard of it) and to
 * `serverTimes` (the X server's time of its drawing, in ms); `lastAt` is
 * `Date.now()` at the latest one. `stop()` resolves with `serverTimes`.
 */
async function watchDamage(screen, id) {
  buildCounter();
  const child = track(spawn(COUNTER, [String(id)], { env: screen.env, stdio: ['ignore', 'pipe', 'pipe'] }));
  const counting = {
    times: [],
    serverTimes: [],
    lastAt: 0,
    async stop() {
      await end(child);
      return counting.serverTimes;
    },
  };
  let ready = false;
  let partial = '';
  let errors = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    partial += text;
    let i;
    while ((i = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, i);
      partial = partial.slice(i + 1);
      if (line === 'ready') {
        ready = true;
        continue;
      }
      const [server, heard] = line.split(' ').map(Number);
      counting.serverTimes.push(server);
      counting.times.push(heard);
      counting.lastAt = Date.now();
    }
  });
  child.stderr.on('data', (d) => (errors += d));
  await waitFor(() => ready || child.exitCode !== null, { what: 'the damage counter' });
  if (!ready) throw new Error(`damage counter: ${errors}`);
  return counting;
}

/** CLOCK_MONOTONIC in ms, the clock of a counter's `times`. */
const now = () => Number(process.hrtime.bigint() / 1000000n);

module.exports = { watchDamage, now, COUNTER };
