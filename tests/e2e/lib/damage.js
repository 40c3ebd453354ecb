'use strict';
// The pictures that reach an X window, told by the DAMAGE extension: screen
// grabs would slow the display they measure and miss pictures.
const path = require('node:path');
const { spawn } = require('node:child_process');
const { track, waitFor } = require('./desktop');

/**
 * Starts counting the pictures that reach window `id` on `screen`. Returns
 * `times` (each on the clock of `now()`, in ms, growing as they come) and
 * `stop()`, once the counter is ready.
 */
async function watchDamage(screen, id) {
  const child = track(spawn('python3', [path.join(__dirname, 'damage.py'), id], {
    env: screen.env,
    stdio: ['pipe', 'pipe', 'pipe'],
  }));
  const times = [];
  let ready = false;
  let partial = '';
  let errors = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    partial += d;
    let i;
    while ((i = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, i);
      partial = partial.slice(i + 1);
      if (line === 'ready') ready = true;
      else times.push(Number(line));
    }
  });
  child.stderr.on('data', (d) => (errors += d));
  await waitFor(() => ready || child.exitCode !== null, { what: 'the damage counter' });
  if (!ready) throw new Error(`damage counter: ${errors}`);
  return {
    times,
    stop() {
      child.stdin.end();
      if (child.exitCode === null) child.kill('SIGTERM');
    },
  };
}

/** CLOCK_MONOTONIC in ms, the counter's clock. */
const now = () => Number(process.hrtime.bigint() / 1000000n);

module.exports = { watchDamage, now };
