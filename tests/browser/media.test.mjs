// Browser test of the viewer's byte ranges ([caching] on).
//
// Starts the real service binary against a fresh database (PORTAL_TEST_PG)
// and the test object store (PORTAL_TEST_S3_*), uploads a WebM and a PDF,
// and in headless Chromium (driven by playwright-core, never a downloaded
// browser) plays the video, seeks to its middle (`currentTime`, the `seeked`
// event) and renders the PDF's first page. Chromium's own PDF viewer does not
// run headless, so the page renders it with PDF.js (npm pdfjs-dist), which
// reads a PDF by ranges. The service's log must show the ranged views (206).
//
// The video, media/clip.webm (6 s, 64x64, VP8, 36 KB, one cluster a second),
// was made once with
//   ffmpeg -f lavfi -i testsrc=size=64x64:rate=25:duration=6 -c:v libvpx -b:v 200k -g 25 -an clip.webm
// and is padded here to megabytes (void elements before its clusters), so
// that the player has to ask for the middle of the file when it seeks there.
// The PDF is written here: a page of text, and padding that makes it long
// enough to be read by ranges.
//
//   node media.test.mjs --server <binary> --artefacts <dir>
//
// Exit status 0: passed; 1: failed; 77: skipped (no PORTAL_TEST_PG or store).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import {
  SKIP, args, check, openBrowser, run, startService, stopService, storeServiceConfig, testNeeds, testStore,
} from '../support/service.mjs';

const HERE = path.dirname(new URL(import.meta.url).pathname);

function log(...parts) {
  console.log('[browser_media]', ...parts);
}

// A PDF of two pages: the first with a line of text, the second holding an
// uncompressed stream of `padding` bytes (nothing drawn), so that PDF.js has
// to ask for ranges instead of the whole file.
function makePdf(padding) {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    null, // page 1's text
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 7 0 R >>',
    null, // page 2's padding
  ];
  const text = 'BT /F1 36 Tf 20 90 Td (Portal page 1) Tj ET\n0 0 0 rg 20 20 260 40 re f\n';
  objects[3] = `<< /Length ${text.length} >>\nstream\n${text}endstream`;
  const pad = `% ${'p'.repeat(padding)}\n`;
  objects[6] = `<< /Length ${pad.length} >>\nstream\n${pad}endstream`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// The WebM with `padding` bytes of Void element before each cluster: the
// same video, megabytes long. The segment's index (SeekHead) and the cues
// are written again with the moved positions; every size and position is
// written 8 bytes long, so the layout does not depend on the values.
function padWebm(webm, padding) {
  const vint = (i, keepMarker) => {
    let len = 1;
    while (!(webm[i] & (0x80 >> (len - 1)))) len++;
    let v = BigInt(keepMarker ? webm[i] : webm[i] & (0xff >> len));
    for (let k = 1; k < len; k++) v = (v << 8n) | BigInt(webm[i + k]);
    return { v, len };
  };
  // The children of the element whose payload spans [start, end).
  const children = (start, end) => {
    const out = [];
    for (let i = start; i < end;) {
      const id = vint(i, true);
      const size = vint(i + id.len, false);
      const body = i + id.len + size.len;
      out.push({ id: Number(id.v), raw: webm.subarray(i, body + Number(size.v)), body, end: body + Number(size.v) });
      i = body + Number(size.v);
    }
    return out;
  };
  const uint = (c) => webm.subarray(c.body, c.end).reduce((v, b) => v * 256 + b, 0);
  const idBytes = (id) => {
    const b = [];
    for (let v = id; v > 0; v = Math.floor(v / 256)) b.unshift(v % 256);
    return Buffer.from(b);
  };
  const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(v)); return b; };
  const el = (id, ...payload) => {
    const body = Buffer.concat(payload);
    const size = u64(body.length);
    size[0] = 0x01; // an 8-byte size
    return Buffer.concat([idBytes(id), size, body]);
  };
  const [header, segment] = children(0, webm.length);
  const parts = children(segment.body, segment.end);
  const SEEK_HEAD = 0x114d9b74, VOID = 0xec, CLUSTER = 0x1f43b675, CUES = 0x1c53bb6b;
  const seekIds = children(parts.find((p) => p.id === SEEK_HEAD).body, parts.find((p) => p.id === SEEK_HEAD).end)
    .map((seek) => children(seek.body, seek.end).find((c) => c.id === 0x53ab))
    .map((c) => Number(vint(c.body, true).v));
  const seekHead = (where) => el(SEEK_HEAD, ...seekIds.map((id) => el(0x4dbb, el(0x53ab, idBytes(id)), el(0x53ac, u64(where.get(id) ?? 0)))));
  const voidOf = (n) => el(VOID, Buffer.alloc(n));
  // Lay the parts out: the index first, a void before each cluster, the cues last.
  const laid = [{ id: SEEK_HEAD }];
  const oldToNew = new Map();
  let at = seekHead(new Map()).length;
  for (const p of parts) {
    if (p.id === SEEK_HEAD || p.id === VOID || p.id === CUES) continue;
    if (p.id === CLUSTER) {
      laid.push({ bytes: voidOf(padding) });
      at += laid.at(-1).bytes.length;
      oldToNew.set(p.raw.byteOffset - webm.byteOffset - segment.body, at);
    }
    laid.push({ id: p.id, bytes: p.raw, at });
    at += p.raw.length;
  }
  const cues = parts.find((p) => p.id === CUES);
  const cuePoints = children(cues.body, cues.end).map((point) => el(point.id, ...children(point.body, point.end).map((c) => {
    if (c.id !== 0xb7) return c.raw; // CueTrackPositions: its cluster position moves
    return el(c.id, ...children(c.body, c.end).map((t) => (t.id === 0xf1 ? el(0xf1, u64(oldToNew.get(uint(t)))) : t.raw)));
  })));
  laid.push({ id: CUES, bytes: el(CUES, ...cuePoints), at });
  const where = new Map(laid.filter((p) => p.id && p.id !== SEEK_HEAD && p.id !== CLUSTER).map((p) => [p.id, p.at]));
  laid[0].bytes = seekHead(where);
  return Buffer.concat([header.raw, el(0x18538067, ...laid.map((p) => p.bytes))]);
}

async function upload(origin, name, bytes) {
  const form = new FormData();
  form.append('files', new Blob([bytes]), name);
  const r = await fetch(`${origin}/article-files/uploader`, { method: 'POST', body: form });
  check(r.status === 200, `upload of ${name}: ${r.status} ${await r.text()}`);
}

const PAGE = `<!doctype html>
<meta charset="utf-8">
<video id="video" src="/article-files/viewer/clip.webm" preload="metadata" muted playsinline></video>
<canvas id="canvas"></canvas>
<script type="module">
import * as pdfjs from '/test-assets/pdf.min.mjs';
pdfjs.GlobalWorkerOptions.workerSrc = '/test-assets/pdf.worker.min.mjs';
window.renderFirstPage = async (url) => {
  const doc = await pdfjs.getDocument({ url, rangeChunkSize: 65536, disableAutoFetch: true, disableStream: true }).promise;
  const page = await doc.getPage(1);
  const viewport = page.getViewport({ scale: 1 });
  const canvas = document.getElementById('canvas');
  canvas.width = viewport.width;
  canvas.height = viewport.height;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  await page.render({ canvasContext: ctx, viewport }).promise;
  const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  let dark = 0;
  for (let i = 0; i < px.length; i += 4) if (px[i] < 100 && px[i + 1] < 100 && px[i + 2] < 100) dark++;
  return { pages: doc.numPages, width: canvas.width, height: canvas.height, dark };
};
window.pageReady = true;
</script>`;

async function main() {
  const opt = args(['server', 'artefacts']);
  const { db, skipped } = testNeeds({ prefix: 'media_browser', log, packages: ['pdfjs-dist'], objectStore: true });
  if (!db) return skipped;
  const s3 = testStore();
  const pdfjsDir = path.dirname(createRequire(import.meta.url).resolve('pdfjs-dist/package.json'));
  fs.mkdirSync(opt.artefacts, { recursive: true });

  let server;
  let context;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'media-chromium-'));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'media-service-'));
  const logFile = path.join(opt.artefacts, 'media-server.log');
  try {
    const started = await startService({
      server: opt.server,
      home,
      name: 'portal-media',
      config: storeServiceConfig(db, s3, `media-${process.pid}`, ['[caching]', 'enable = true']),
      logFile,
      log,
    });
    server = started.proc;
    const { origin } = started;
    const pdf = makePdf(1 << 20);
    const clip = padWebm(fs.readFileSync(path.join(HERE, 'media', 'clip.webm')), 512 << 10);
    await upload(origin, 'clip.webm', clip);
    await upload(origin, 'magazine.pdf', pdf);
    log(`service on ${origin}; uploaded clip.webm (${clip.length} bytes) and magazine.pdf (${pdf.length} bytes)`);

    // The test page and PDF.js come from the test itself, under the
    // service's origin (a worker must be of the page's origin); everything
    // else of that origin is the service's. Nothing else is reachable.
    const assets = { 'pdf.min.mjs': 'build/pdf.min.mjs', 'pdf.worker.min.mjs': 'build/pdf.worker.min.mjs' };
    const browser = await openBrowser(profile, {
      args: ['--autoplay-policy=no-user-gesture-required'],
      route: (route) => {
        const url = new URL(route.request().url());
        if (url.origin !== origin) return route.abort();
        if (url.pathname === '/test-page.html') return route.fulfill({ contentType: 'text/html', body: PAGE });
        const asset = url.pathname.startsWith('/test-assets/') && assets[url.pathname.slice('/test-assets/'.length)];
        if (asset) return route.fulfill({ contentType: 'text/javascript', body: fs.readFileSync(path.join(pdfjsDir, asset)) });
        return route.continue();
      },
    });
    ({ context } = browser);
    const { page, pageErrors } = browser;
    const views = [];
    page.on('response', async (r) => {
      if (!r.url().includes('/article-files/viewer/')) return;
      views.push(`${r.status()} ${path.basename(new URL(r.url()).pathname)} Range: ${(await r.request().allHeaders()).range ?? '-'} -> ${r.headers()['content-range'] ?? '-'}`);
    });
    await page.goto(`${origin}/test-page.html`);
    await page.waitForFunction(() => window.pageReady === true, null, { timeout: 30000 });

    // With only the metadata loaded, seek to the middle, then play from there.
    const video = await page.evaluate(async () => {
      const v = document.getElementById('video');
      const when = (event) => new Promise((resolve, reject) => {
        v.addEventListener(event, resolve, { once: true });
        v.addEventListener('error', () => reject(new Error(`video error ${v.error?.code}: ${v.error?.message}`)), { once: true });
      });
      if (v.readyState < 1) await when('loadedmetadata');
      const middle = v.duration / 2;
      const seeked = when('seeked');
      v.currentTime = middle;
      await seeked;
      await v.play();
      const after = v.currentTime;
      while (v.currentTime < after + 0.2) await when('timeupdate');
      v.pause();
      return { duration: v.duration, middle, at: v.currentTime, readyState: v.readyState, seekable: v.seekable.length ? v.seekable.end(0) : 0 };
    });
    log(`video: ${JSON.stringify(video)}`);
    check(Math.abs(video.duration - 6) < 0.2, `the video's duration is ${video.duration}`);
    check(video.at >= video.middle && video.at < video.duration, `after the seek the video plays at ${video.at}`);
    check(video.seekable > 5, `the video is seekable to ${video.seekable} s only`);

    const rendered = await page.evaluate((url) => window.renderFirstPage(url), `${origin}/article-files/viewer/magazine.pdf`);
    log(`pdf: ${JSON.stringify(rendered)}`);
    await page.screenshot({ path: path.join(opt.artefacts, 'media.png') });
    check(rendered.pages === 2, `the PDF has ${rendered.pages} pages`);
    check(rendered.dark > 2000, `page 1 rendered ${rendered.dark} dark pixels`);
    check(pageErrors.length === 0, `page errors: ${pageErrors.join('; ')}`);

    log(`the browser's views:\n  ${views.join('\n  ')}`);
    // The service's log: one entry per view, with how it was answered.
    const entries = fs.readFileSync(logFile, 'utf8').split('\n').filter((l) => l.includes('"Article:View"')).map((l) => JSON.parse(l));
    const ranged = (file) => entries.filter((e) => e.data === file && e.status === 206);
    log(`the service's 206 answers: clip.webm ${ranged('clip.webm').map((e) => e.range).join(', ')}; ` +
        `magazine.pdf ${ranged('magazine.pdf').map((e) => e.range).join(', ')}`);
    // The seek asked for the middle of the file, not for all of it from the start.
    const starts = ranged('clip.webm').map((e) => Number(/bytes (\d+)-/.exec(e.range)?.[1] ?? -1));
    check(starts.some((a) => a > clip.length / 4 && a < (clip.length * 3) / 4),
      `no range of the video starts in its middle (${clip.length} bytes): ${starts.join(', ')}`);
    check(ranged('magazine.pdf').length >= 2, 'the service answered fewer than two ranges of the PDF');
    const pdfBytes = ranged('magazine.pdf').reduce((n, e) => {
      const m = /bytes (\d+)-(\d+)\//.exec(e.range);
      return n + (m ? Number(m[2]) - Number(m[1]) + 1 : 0);
    }, 0);
    log(`PDF.js read ${pdfBytes} of ${pdf.length} bytes of the PDF for its first page`);
    check(pdfBytes < pdf.length / 2, `PDF.js read ${pdfBytes} of ${pdf.length} bytes`);
    return 0;
  } finally {
    if (context) await context.close().catch(() => {});
    await stopService(server);
    db.drop();
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
}

run('browser_media', main);
