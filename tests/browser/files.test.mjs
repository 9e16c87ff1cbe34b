// Browser test of the files a portal publishes: names as browsers write
// them, and image variants chosen by srcset ([images] on).
//
// Starts the real service binary against a fresh database (PORTAL_TEST_PG)
// and the test object store (PORTAL_TEST_S3_*). In headless Chromium
// (playwright-core, Debian's browser) a page draws a 1600×1200 photo on a
// canvas, uploads it as a JPEG named "photo d'été 2026.jpg" and a text file
// "notes été 2026.txt" through the uploader's form, then shows the photo by
// an <img src> and follows an <a href> to the text: the browser escapes the
// blanks and accents, and the service finds both. An <img srcset> of the
// photo's 160, 320 and 640 pixel WebP variants, shown 320 CSS pixels wide at
// a device scale of 1, loads the 320 one.
//
//   node files.test.mjs --server <binary> --artefacts <dir>
//
// Exit status 0: passed; 1: failed; 77: skipped.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { args, check, openBrowser, run, startService, stopService, storeServiceConfig, testNeeds, testStore } from '../support/service.mjs';

function log(...parts) {
  console.log('[browser_files]', ...parts);
}

const PHOTO = "photo d'été 2026.jpg";
const NOTES = 'notes été 2026.txt';

const PAGE = `<!doctype html>
<meta charset="utf-8">
<body>
<canvas id="canvas" width="1600" height="1200" hidden></canvas>
<div id="place"></div>
<script>
window.prepare = async () => {
  const canvas = document.getElementById('canvas');
  const ctx = canvas.getContext('2d');
  const g = ctx.createLinearGradient(0, 0, 1600, 1200);
  g.addColorStop(0, '#1d4e89');
  g.addColorStop(1, '#f4a259');
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, 1600, 1200);
  ctx.fillStyle = '#fff';
  ctx.font = 'bold 160px sans-serif';
  ctx.fillText('Portal', 420, 650);
  const jpeg = await new Promise((r) => canvas.toBlob(r, 'image/jpeg', 0.9));
  const form = new FormData();
  form.append('files', jpeg, ${JSON.stringify(PHOTO)});
  form.append('files', new Blob(['Notes of the summer press day.'], { type: 'text/plain' }), ${JSON.stringify(NOTES)});
  const r = await fetch('/article-files/uploader', { method: 'POST', body: form });
  return { status: r.status, jpeg: jpeg.size };
};
window.show = (html) => {
  document.getElementById('place').innerHTML = html;
  const imgs = [...document.querySelectorAll('#place img')];
  return Promise.all(imgs.map((img) => new Promise((resolve) => {
    const done = () => resolve({ ok: img.complete && img.naturalWidth > 0, width: img.naturalWidth, height: img.naturalHeight, src: img.currentSrc });
    if (img.complete) done(); else { img.onload = done; img.onerror = done; }
  })));
};
window.pageReady = true;
</script>`;

async function main() {
  const opt = args(['server', 'artefacts']);
  const { db, skipped } = testNeeds({ prefix: 'files_browser', log, objectStore: true });
  if (!db) return skipped;
  const s3 = testStore();
  fs.mkdirSync(opt.artefacts, { recursive: true });
  let server;
  let context;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'files-chromium-'));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'files-service-'));
  const logFile = path.join(opt.artefacts, 'files-server.log');
  try {
    const started = await startService({
      server: opt.server,
      home,
      name: 'portal-files',
      config: storeServiceConfig(db, s3, `files-${process.pid}`, ['[images]', 'enable = true']),
      logFile,
      log,
    });
    server = started.proc;
    const { origin } = started;
    const browser = await openBrowser(profile, {
      viewport: { width: 800, height: 600 },
      route: (route) => {
        const url = new URL(route.request().url());
        if (url.origin !== origin) return route.abort();
        if (url.pathname === '/test-page.html') return route.fulfill({ contentType: 'text/html; charset=utf-8', body: PAGE });
        return route.continue();
      },
    });
    ({ context } = browser);
    const { page, pageErrors } = browser;
    const asked = [];
    page.on('request', (r) => {
      if (r.url().includes('/article-files/viewer/')) asked.push(new URL(r.url()).pathname + new URL(r.url()).search);
    });
    await page.goto(`${origin}/test-page.html`);
    await page.waitForFunction(() => window.pageReady === true, null, { timeout: 30000 });
    const prepared = await page.evaluate(() => window.prepare());
    log(`uploaded: ${JSON.stringify(prepared)}`);
    check(prepared.status === 200, `the upload answered ${prepared.status}`);

    // The names as written in the page: the browser escapes them.
    const [plain] = await page.evaluate((name) => window.show(`<img src="/article-files/viewer/${name}">`), PHOTO);
    log(`<img src>: ${JSON.stringify(plain)}`);
    check(plain.ok && plain.width === 1600 && plain.height === 1200, `the photo did not load: ${JSON.stringify(plain)}`);

    // In a srcset blanks part the candidates: its URLs carry the name escaped.
    const sizes = [160, 320, 640];
    const escaped = encodeURIComponent(PHOTO);
    const srcset = sizes.map((w) => `/article-files/viewer/${escaped}?w=${w}&amp;format=webp ${w}w`).join(', ');
    const [chosen] = await page.evaluate((html) => window.show(html), `<img srcset="${srcset}" sizes="320px" style="width:320px">`);
    log(`<img srcset>: ${JSON.stringify(chosen)}`);
    check(chosen.ok && chosen.width === 320 && chosen.height === 240, `the variant did not load: ${JSON.stringify(chosen)}`);
    check(/[?&]w=320&format=webp$/.test(chosen.src), `srcset chose ${chosen.src}`);
    await page.screenshot({ path: path.join(opt.artefacts, 'files.png') });

    await page.evaluate((name) => window.show(`<a id="notes" href="/article-files/viewer/${name}">notes</a>`), NOTES);
    const [nav] = await Promise.all([page.waitForNavigation(), page.click('#notes')]);
    const text = await page.evaluate(() => document.body.innerText);
    log(`<a href>: ${nav.status()} ${nav.url()} "${text.trim()}"`);
    check(nav.status() === 200 && text.includes('summer press day'), `the link answered ${nav.status()}: ${text}`);

    log(`the browser asked for:\n  ${asked.join('\n  ')}`);
    check(asked.some((a) => a.includes('%C3%A9t%C3%A9%202026')), 'the browser sent no escaped name');
    check(pageErrors.length === 0, `page errors: ${pageErrors.join('; ')}`);
    return 0;
  } finally {
    if (context) await context.close().catch(() => {});
    await stopService(server);
    db.drop();
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
}

run('browser_files', main);
