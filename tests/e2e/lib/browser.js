'use strict';
// Serves a folder over loopback HTTP and drives Debian's Chromium through
// playwright-core, for the pages' browser fallback.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const UI = path.join(ROOT, 'ui');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '.jsonl': 'application/jsonl; charset=utf-8',
  '.cpp': 'text/plain; charset=utf-8',
};

/** Starts a static server of `dir` on 127.0.0.1; resolves { url, close }. */
function serve(dir = UI) {
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(dir, rel === '/' ? 'index.html' : rel);
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

/** Launches headless Chromium with the flags this closed network needs. */
function launch() {
  // Here rather than at the top, so that serving alone needs no npm package.
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

/**
 * Ends the process with a message saying what installs them when the npm
 * package or Debian's Chromium is missing: for the benchmarks, run by hand.
 */
function requireBrowser(who) {
  let driver = true;
  try {
    require.resolve('playwright-core');
  } catch {
    driver = false;
  }
  if (!driver || !fs.existsSync('/usr/bin/chromium')) {
    console.error(`${who}: ${driver ? "Debian's chromium" : 'the npm package playwright-core'} is not installed; scripts/deps installs it`);
    process.exit(1);
  }
}

module.exports = { ROOT, UI, serve, launch, requireBrowser };
