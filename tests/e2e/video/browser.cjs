// The tablet's browser for the video end-to-end tests: Debian's Chromium,
// driven through playwright-core. Reads one JSON request per line on stdin,
// {"id", "fn", "args"}, calls window.tablet[fn](...args) in the page and
// writes {"id", "ok", "result"} or {"id", "ok": false, "error"} per line.
'use strict';

const path = require('path');
const readline = require('readline');
const { chromium } = require('playwright-core');

const flags = [
  '--no-sandbox',
  '--disable-gpu',
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--autoplay-policy=no-user-gesture-required',
];

function write(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.TAVREN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: flags,
  });
  const page = await browser.newPage();
  page.on('console', (message) => process.stderr.write(`[page] ${message.text()}\n`));
  await page.goto('file://' + path.join(__dirname, 'tablet.html'));
  write({ ready: true });

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim())
      continue;
    let request;
    try {
      request = JSON.parse(line);
    } catch (error) {
      write({ id: null, ok: false, error: 'not JSON: ' + error.message });
      continue;
    }
    try {
      const result = await page.evaluate(
        ([fn, args]) => window.tablet[fn](...args), [request.fn, request.args || []]);
      write({ id: request.id, ok: true, result: result === undefined ? null : result });
    } catch (error) {
      write({ id: request.id, ok: false, error: String(error.message || error) });
    }
  }
  await browser.close();
}

main().catch((error) => {
  process.stderr.write(String(error.stack || error) + '\n');
  process.exit(1);
});
