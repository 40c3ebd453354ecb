'use strict';
// The pet page in WebKitGTK, Morvo's own engine, through surf under Xvfb, for
// what neither jsdom nor Chromium can show: WebKitGTK fires "mouseleave" on
// the <html> element only, never on the document. The page is served from a
// copy of ui/ that adds one probe script after morvo.js; it writes the model's
// `pointer` into the page title, which surf shows as its window's title.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const d = require('./lib/desktop');
const { UI, serve } = require('./lib/browser');

// Runs before main() has built the model, so every instance reports.
const PROBE = `'use strict';
const probedTick = Morvo.prototype.tick;
Morvo.prototype.tick = function (now) {
  const title = 'pointer ' + this.pointer;
  if (document.title !== title) document.title = title;
  return probedTick.call(this, now);
};
`;

let screen;
let server;
let surf;
let dir;

test.before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'morvo-webkit-'));
  fs.cpSync(UI, dir, { recursive: true });
  const index = path.join(dir, 'index.html');
  const html = fs.readFileSync(index, 'utf8');
  assert.ok(html.includes('<script src="morvo.js"></script>'));
  fs.writeFileSync(index, html.replace('<script src="morvo.js"></script>', '$&\n<script src="probe.js"></script>'));
  fs.writeFileSync(path.join(dir, 'probe.js'), PROBE);
  server = await serve(dir);
  screen = await d.startDisplay();
  surf = spawn('surf', [server.url + 'index.html'], { env: screen.env, stdio: 'ignore' });
});

test.after(async () => {
  if (surf) await d.end(surf);
  await screen?.stop();
  await server?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the pointer is forgotten once it leaves the page', async () => {
  const id = await d.waitFor(() => d.mappedWindowsOf(screen, surf.pid)[0], { timeout: 20000, what: 'the surf window' });
  const pointer = () => (d.xdotool(screen, ['getwindowname', id]).match(/pointer (\S+)/) || [])[1];
  await d.waitFor(() => pointer() === 'null', { timeout: 20000, what: 'the page to run' });
  // The pet window's size, so that the screen has room around it.
  d.xdotool(screen, ['windowsize', id, '300', '272']);
  const win = await d.waitFor(() => {
    const info = d.windowInfo(screen, id);
    return info.width === 300 ? info : null;
  }, { what: 'the surf window resized' });
  // Over the page, then off the window altogether.
  d.xdotool(screen, ['mousemove', String(win.x + 40), String(win.y + win.height - 60)]);
  d.xdotool(screen, ['mousemove', String(win.x + 60), String(win.y + win.height - 60)]);
  await d.waitFor(() => /^-?\d/.test(pointer() || ''), { timeout: 5000, what: 'the pointer over the page' });
  d.xdotool(screen, ['mousemove', String(win.x + win.width + 100), String(win.y + win.height + 100)]);
  await d.waitFor(() => pointer() === 'null', { timeout: 5000, interval: 100, what: `the pointer forgotten (${pointer()})` });
});
