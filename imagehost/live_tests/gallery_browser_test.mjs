// Loads the gallery at "/" of a running imagehost in Debian's Chromium and
// checks what a visitor would see: every thumbnail decodes, every link on
// the page answers with an image, and the console stays free of errors.
//
//   node gallery_browser_test.mjs IMAGEHOST SAMPLES_PROGRAM [SCREENSHOT.png]
//
// The root holds the generated samples and copies under names that need
// escaping in HTML and in URLs. Exits non-zero on any failure.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const [imagehost, samples, screenshot] = process.argv.slice(2);
if (!imagehost || !samples) {
  console.error('usage: node gallery_browser_test.mjs IMAGEHOST SAMPLES_PROGRAM [SCREENSHOT.png]');
  process.exit(2);
}

const kChromiumFlags = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const kAwkwardNames = [
  ['landscape.png', 'with space & ampersand.png'],
  ['landscape.png', 'quote"double\'single.png'],
  ['portrait.jpg', 'hash#and?query=1%25.jpg'],
  ['banner.gif', 'ünïcødé 😀.gif'],
  ['portrait.jpg', 'sub folder/<angle>+plus.jpg'],
];

const failures = [];
function check(condition, message) {
  if (!condition) failures.push(message);
}

function countImages(folder) {
  let count = 0;
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    if (entry.isDirectory()) count += countImages(join(folder, entry.name));
    else if (/\.(png|jpe?g|gif|bmp|tiff?|webp)$/i.test(entry.name)) count += 1;
  }
  return count;
}

// Starts imagehost on a free port; resolves with its base URL.
function startServer(root) {
  const server = spawn(imagehost, ['--root', root, '--listen', '127.0.0.1', '--port', '0'],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  const base = new Promise((resolve, reject) => {
    let seen = '';
    server.stdout.on('data', (chunk) => {
      // Keep reading: the access log must never fill the pipe.
      if (seen === null) return;
      seen += chunk.toString();
      const match = seen.match(/listening on (http:\/\/127\.0\.0\.1:\d+)\//);
      if (match) {
        seen = null;
        resolve(match[1]);
      }
    });
    server.on('exit', (code) => reject(new Error(`imagehost exited with ${code}`)));
  });
  return { server, base };
}

const work = mkdtempSync(join(tmpdir(), 'gallery-browser-'));
const root = join(work, 'images');
let server;
let browser;
try {
  execFileSync(samples, [root], { stdio: 'ignore' });
  for (const [from, to] of kAwkwardNames) {
    mkdirSync(join(root, to, '..'), { recursive: true });
    copyFileSync(join(root, from), join(root, to));
  }
  const expected = countImages(root);

  const started = startServer(root);
  server = started.server;
  const base = await started.base;

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: kChromiumFlags });
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') failures.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => failures.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => failures.push(`request failed: ${request.url()}`));
  page.on('response', (response) => {
    if (response.status() >= 400) failures.push(`${response.status()} for ${response.url()}`);
  });

  const response = await page.goto(`${base}/`, { waitUntil: 'load' });
  check(response.status() === 200, `the page answered ${response.status()}`);
  check(!(await page.content()).includes(root), 'the page shows the root\'s absolute path');

  // Lazy thumbnails load as they come into view: bring each one in and wait
  // for it to finish, loaded or broken.
  const thumbnails = page.locator('img');
  const count = await thumbnails.count();
  check(count === expected, `${count} thumbnails for ${expected} images`);
  for (let i = 0; i < count; ++i) {
    const thumbnail = thumbnails.nth(i);
    await thumbnail.scrollIntoViewIfNeeded();
    await thumbnail.evaluate((img) => img.complete ? null : new Promise((resolve) => {
      img.addEventListener('load', resolve, { once: true });
      img.addEventListener('error', resolve, { once: true });
    }));
    const [loading, width, alt] = await thumbnail.evaluate(
        (img) => [img.loading, img.naturalWidth, img.alt]);
    check(loading === 'lazy', `thumbnail ${alt} is not lazy`);
    check(width > 0, `thumbnail ${alt} did not decode (naturalWidth ${width})`);
  }

  // Every link leads to an image the server converts.
  const links = await page.locator('a[href]').evaluateAll(
      (anchors) => anchors.map((a) => a.href).filter((href) => !href.endsWith('/metrics')));
  check(links.length === expected * 6, `${links.length} image links for ${expected} images`);
  const answers = await page.evaluate(async (hrefs) => Promise.all(hrefs.map(async (href) => {
    const answer = await fetch(href);
    return [href, answer.status, answer.headers.get('content-type') || ''];
  })), links);
  for (const [href, status, type] of answers) {
    check(status === 200 && type.startsWith('image/'), `${href}: ${status} ${type}`);
  }

  if (screenshot) {
    // Again, so that the counters show the visit.
    await page.reload({ waitUntil: 'networkidle' });
    await page.screenshot({ path: screenshot });
  }
  console.log(`gallery: ${count} thumbnails decoded, ${links.length} links answered`);
} catch (error) {
  failures.push(`${error.stack || error}`);
} finally {
  if (browser) await browser.close();
  if (server && server.exitCode === null) {
    // A clean stop exits 0; a sanitizer's report would not.
    const exited = new Promise((resolve) => server.once('exit', (code) => resolve(code)));
    server.kill('SIGTERM');
    const code = await exited;
    check(code === 0, `imagehost exited with ${code}`);
  }
  rmSync(work, { recursive: true, force: true });
}

for (const failure of failures) console.error(`FAILED: ${failure}`);
console.log(`${failures.length === 0 ? 1 : 0} passed, ${failures.length === 0 ? 0 : 1} failed`);
process.exit(failures.length === 0 ? 0 : 1);
