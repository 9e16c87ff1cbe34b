// Resumable uploads with the real tus client (npm tus-js-client) in Node.
//
// Starts the real service binary ([uploads] resumable = true) against a
// fresh database (PORTAL_TEST_PG) and the test object store
// (PORTAL_TEST_S3_*), and uploads 50 MiB through a proxy on loopback that
// cuts the connection once 60 % of the bytes have passed. The client asks
// for the offset and goes on from there, not from zero; the stored object's
// SHA-256 is the file's.
//
//   node resumable.test.mjs --server <binary> --artefacts <dir>
//
// Exit status 0: passed; 1: failed; 77: skipped.
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { args, check, run, startService, stopService, storeServiceConfig, testNeeds, testStore } from '../support/service.mjs';

function log(...parts) {
  console.log('[resumable]', ...parts);
}

// A proxy to `port` that closes the first connection whose uploaded bytes
// pass `cutAt`, once. It reads from the client only as fast as the service
// takes the bytes, so what it has passed on is what the service was sent.
function cuttingProxy(port, cutAt) {
  const state = { cut: false, cutAfter: 0 };
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    let sent = 0;
    client.on('data', (chunk) => {
      sent += chunk.length;
      if (!state.cut && sent > cutAt) {
        state.cut = true;
        state.cutAfter = sent;
        client.destroy();
        upstream.destroy();
        return;
      }
      if (!upstream.write(chunk)) {
        client.pause();
        upstream.once('drain', () => client.resume());
      }
    });
    upstream.on('data', (chunk) => client.write(chunk));
    for (const [a, b] of [[client, upstream], [upstream, client]]) {
      a.on('end', () => b.end());
      a.on('error', () => b.destroy());
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, state, port: server.address().port })));
}

async function main() {
  const opt = args(['server', 'artefacts']);
  const { db, skipped } = testNeeds({ prefix: 'resumable', log, packages: ['tus-js-client'], objectStore: true });
  if (!db) return skipped;
  const s3 = testStore();
  const tus = await import('tus-js-client');
  fs.mkdirSync(opt.artefacts, { recursive: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'resumable-service-'));
  const logFile = path.join(opt.artefacts, 'resumable-server.log');
  let server;
  let proxy;
  try {
    const started = await startService({
      server: opt.server,
      home,
      name: 'portal-resumable',
      config: storeServiceConfig(db, s3, `resumable-${process.pid}`, [
        '[objectstorage]', `max-upload-size = ${128 << 20}`,
        '[uploads]', 'resumable = true',
      ]),
      logFile,
      log,
    });
    server = started.proc;
    const servicePort = Number(new URL(started.origin).port);

    const size = 50 << 20;
    const file = crypto.randomBytes(size);
    const want = crypto.createHash('sha256').update(file).digest('hex');
    const cutAt = Math.floor(size * 0.6);
    proxy = await cuttingProxy(servicePort, cutAt);
    const requests = [];  // as sent
    const answers = [];   // those answered, with the status
    const t0 = Date.now();
    await new Promise((resolve, reject) => {
      const upload = new tus.Upload(file, {
        endpoint: `http://127.0.0.1:${proxy.port}/article-files/resumable/`,
        metadata: { filename: 'interview été.webm', filetype: 'video/webm' },
        retryDelays: [100, 500, 1000],
        removeFingerprintOnSuccess: true,
        onBeforeRequest: (req) => {
          requests.push(`${req.getMethod()} ${req.getHeader('Upload-Offset') ?? ''}`.trim());
        },
        onAfterResponse: (req, res) => {
          answers.push(`${req.getMethod()} ${req.getHeader('Upload-Offset') ?? ''}`.trim() + ` -> ${res.getStatus()}`);
        },
        onError: reject,
        onSuccess: resolve,
      });
      upload.start();
    });
    const took = (Date.now() - t0) / 1000;
    log(`requests: ${requests.join(', ')}; answers: ${answers.join(', ')}; cut after ${proxy.state.cutAfter} bytes; ${took.toFixed(2)} s`);
    check(proxy.state.cut, 'the proxy never cut the connection');
    // Each PATCH the service took (204): the first from zero, the one that
    // ended the upload from where the service had got to (all it was sent,
    // but for what the sockets still held at the cut), not from zero. A
    // PATCH sent while the service still stored what the cut one brought
    // is told to wait (423), and the client asks for the offset again.
    const taken = answers.filter((r) => r.startsWith('PATCH') && r.endsWith('-> 204')).map((r) => Number(r.split(' ')[1]));
    check(taken.length === 1, `the service took ${taken.length} PATCH requests whole: ${answers.join(', ')}`);
    const patches = requests.filter((r) => r.startsWith('PATCH')).map((r) => Number(r.split(' ')[1]));
    check(patches[0] === 0, `the first PATCH began at ${patches[0]}`);
    check(taken[0] > size * 0.4 && taken[0] <= proxy.state.cutAfter,
      `the last PATCH began at ${taken[0]} (cut after ${proxy.state.cutAfter} of ${size})`);
    check(requests.some((r) => r.startsWith('HEAD')), `the client never asked for the offset: ${requests.join(', ')}`);

    const view = await fetch(`${started.origin}/article-files/viewer/interview%20%C3%A9t%C3%A9.webm`);
    check(view.status === 200, `the view answered ${view.status}`);
    const got = crypto.createHash('sha256').update(Buffer.from(await view.arrayBuffer())).digest('hex');
    check(got === want, `the stored object's SHA-256 is ${got}, the file's ${want}`);
    return 0;
  } finally {
    if (proxy) proxy.server.close();
    await stopService(server);
    db.drop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

run('resumable', main);
