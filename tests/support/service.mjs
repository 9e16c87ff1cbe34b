// What the node tests share: their switches, the test database, and the real
// service binary started on a free loopback port and stopped again.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// The exit status CTest reads as "skipped" (SKIP_RETURN_CODE).
export const SKIP = 77;

// Ends a test that cannot run here: skipped, with its reason. In a run that
// allows no skip (PORTAL_TEST_NO_SKIP=1, as CI sets it) that is a failure,
// unless the reason matches the pattern PORTAL_TEST_SKIP_ALLOWED names.
export function skip(reason) {
  const allowed = process.env.PORTAL_TEST_SKIP_ALLOWED;
  if (process.env.PORTAL_TEST_NO_SKIP === '1' && !(allowed && new RegExp(allowed).test(reason))) {
    console.log(`FAILED: skipped in a run that allows no skip (PORTAL_TEST_NO_SKIP=1): ${reason}`);
    console.log('0 passed, 1 failed');
    return 1;
  }
  console.log(`SKIP: ${reason}`);
  return SKIP;
}

// Debian's Chromium, headless, as the browser tests start it.
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Chromium on the profile folder `profile`, every request passed to
// `route` (playwright's route handler) before the first page opens; the
// page and the errors its scripts throw.
export async function openBrowser(profile, { args = [], viewport, route }) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS, ...args],
    ...(viewport ? { viewport } : {}),
  });
  await context.route('**/*', route);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  return { context, page, pageErrors };
}

// "--name value" pairs; the named ones must be given and are made absolute paths.
export function args(required) {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const k of required) {
    if (!out[k]) throw new Error(`missing --${k}`);
    out[k] = path.resolve(out[k]);
  }
  return out;
}

export function psql(dsn, sql) {
  return execFileSync('psql', [dsn, '-v', 'ON_ERROR_STOP=1', '-X', '-q', '-t', '-A', '-c', sql], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  }).trim();
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value or `limitMs` passes.
export async function waitFor(what, probe, limitMs) {
  const end = Date.now() + limitMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

// The test object store (PORTAL_TEST_S3_*); null without one.
export function testStore() {
  if (!process.env.PORTAL_TEST_S3_ENDPOINT) return null;
  return {
    endpoint: process.env.PORTAL_TEST_S3_ENDPOINT,
    access: process.env.PORTAL_TEST_S3_ACCESS_KEY,
    secret: process.env.PORTAL_TEST_S3_SECRET_KEY,
    region: process.env.PORTAL_TEST_S3_REGION ?? '',
  };
}

// The configuration's lines naming the store `s3` and `bucket`.
export function storeConfig(s3, bucket) {
  return ['[objectstorage.miniostorage]', `endpoint = "${s3.endpoint}"`, `access-key-id = "${s3.access}"`,
    `secret-access-key = "${s3.secret}"`, `bucket-name = "${bucket}"`, `location = "${s3.region}"`];
}

// The configuration's lines of a service on `db` (migrated) and the store
// `s3`'s `bucket`, the logger at level info, then `more`.
export function storeServiceConfig(db, s3, bucket, more = []) {
  return ['[db.postgres]', `dsn = "${db.dsn}"`, 'migrate = true', '[logger]', 'level = "info"', ...storeConfig(s3, bucket), ...more];
}

// A database of its own on the test PostgreSQL (PORTAL_TEST_PG), dropped by
// drop(); null without PORTAL_TEST_PG.
export function testDatabase(prefix, log) {
  const base = process.env.PORTAL_TEST_PG;
  if (!base) return null;
  const name = `${prefix}_${process.pid}_${Date.now()}`;
  const admin = `${base} dbname=postgres`;
  psql(admin, `CREATE DATABASE ${name}`);
  return {
    dsn: `${base} dbname=${name}`,
    drop() {
      try {
        psql(admin, `DROP DATABASE IF EXISTS ${name}`);
      } catch (e) {
        log(`could not drop ${name}: ${e.message}`);
      }
    },
  };
}

// What a node test needs beyond the binary: the npm `packages` (installed by
// scripts/setup), the test object store with `objectStore`, and a database
// of its own on the test PostgreSQL: `{ db }`. When any of them is missing,
// `{ skipped }`, the status skip() gave (the test returns it).
export function testNeeds({ prefix, log, packages = [], objectStore = false }) {
  const modules = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../node_modules');
  const missing = packages.filter((p) => !fs.existsSync(path.join(modules, p, 'package.json')));
  if (missing.length) {
    return { skipped: skip(`the npm packages ${missing.join(', ')} are not installed (bash scripts/setup installs them)`) };
  }
  if (objectStore && !process.env.PORTAL_TEST_S3_ENDPOINT) {
    return { skipped: skip('PORTAL_TEST_S3_ENDPOINT is not set; the test needs an object store') };
  }
  const db = testDatabase(prefix, log);
  if (!db) return { skipped: skip('PORTAL_TEST_PG is not set; the test needs a PostgreSQL server') };
  return { db };
}

// Starts `server` with -config <home>/config.toml holding `[app]` (name and
// the port) and then `config` (lines of TOML, with the logger at level info
// or lower), its output into `logFile`; resolves once the log says the start
// is complete (listening and migrated: it listens before it migrates). Two
// database connections unless `config` names a number: each is a backend for
// PostgreSQL to start. The free port it picks may be taken by another test
// before the service binds it (the service then logs the failure and serves
// nothing): it is started again on another, up to three times.
export async function startService({ server, home, config, logFile, name, log }) {
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const proc = await startOn(port, { server, home, config, logFile, name, log });
    if (proc) return { proc, origin: `http://127.0.0.1:${port}` };
    if (attempt === 3) throw new Error(`the service found its port taken ${attempt} times`);
    log(`port ${port} was taken before the service bound it; starting again`);
  }
}

// The service started on `port`; null when the port was taken.
async function startOn(port, { server, home, config, logFile, name, log }) {
  const configFile = path.join(home, 'config.toml');
  fs.writeFileSync(configFile, ['[app]', `name = "${name}"`, `port = "127.0.0.1:${port}"`, ...config, ''].join('\n'));
  const env = { ...process.env };
  if (!config.some((line) => line.includes('max-connections'))) env.PORTAL_DB_POSTGRES_MAX_CONNECTIONS = '2';
  const out = fs.openSync(logFile, 'w');
  const proc = spawn(server, ['-config', configFile], { cwd: home, env, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  const started = new Promise((resolve, reject) => {
    proc.once('spawn', resolve);
    proc.once('error', reject);
  });
  proc.on('exit', (code, signal) => log(`service exited (${code ?? signal})`));
  await started;
  let taken = false;
  try {
    await waitFor(
      'the service to start',
      async () => {
        const text = fs.readFileSync(logFile, 'utf8');
        taken = text.includes('failed to listen');
        return proc.exitCode === null && (taken || text.includes('"message":"started"'));
      },
      30000,
    );
  } catch (e) {
    // Not left running behind the failed test.
    proc.kill('SIGKILL');
    throw e;
  }
  if (!taken) return proc;
  await stopService(proc);
  return null;
}

// SIGTERM, and SIGKILL when it has not ended after 20 s.
export async function stopService(proc) {
  if (!proc || proc.exitCode !== null) return;
  const exited = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  await Promise.race([exited, sleep(20000)]);
  if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
}

// Runs `main` (resolving to an exit status) and ends the process with the
// closing line CTest's log shows.
export function run(tag, main) {
  main().then(
    (code) => {
      if (code === 0) console.log('1 passed, 0 failed');
      process.exit(code);
    },
    (e) => {
      console.error(`[${tag}] FAILED:`, e.stack || e.message);
      console.log('0 passed, 1 failed');
      process.exit(1);
    },
  );
}
