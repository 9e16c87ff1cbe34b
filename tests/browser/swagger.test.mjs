// Browser test of the API documentation page.
//
// Starts the real service binary against a fresh database (PORTAL_TEST_PG)
// holding one city, opens /swagger/index.html in headless Chromium (driven by
// playwright-core, never a downloaded browser), waits for the viewer, checks
// that the operations of "/cities" are listed, then runs "Try it out" on
// GET /cities/{id} and reads the 200 envelope. Requests to other hosts are
// refused by the page's router: only the web font may be asked for.
//
//   node swagger.test.mjs --server <binary> --artefacts <dir>
//
// Exit status 0: passed; 1: failed; 77: skipped (no PORTAL_TEST_PG).
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const SKIP = 77;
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
const FONT_PREFIX = 'https://fonts.googleapis.com/';

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const k of ['server', 'artefacts']) {
    if (!out[k]) throw new Error(`missing --${k}`);
    out[k] = path.resolve(out[k]);
  }
  return out;
}

function log(...parts) {
  console.log('[browser_swagger]', ...parts);
}

function psql(dsn, sql) {
  return execFileSync('psql', [dsn, '-v', 'ON_ERROR_STOP=1', '-X', '-q', '-t', '-A', '-c', sql], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  }).trim();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value or `limitMs` passes.
async function waitFor(what, probe, limitMs) {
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

function check(cond, message) {
  if (!cond) throw new Error(message);
}

async function main() {
  const base = process.env.PORTAL_TEST_PG;
  if (!base) {
    console.log('SKIP: PORTAL_TEST_PG is not set; the browser test needs a PostgreSQL server');
    return SKIP;
  }
  const opt = args();
  fs.mkdirSync(opt.artefacts, { recursive: true });

  const dbName = `swagger_browser_${process.pid}_${Date.now()}`;
  const adminDsn = `${base} dbname=postgres`;
  const dsn = `${base} dbname=${dbName}`;
  psql(adminDsn, `CREATE DATABASE ${dbName}`);

  let server;
  let context;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'swagger-chromium-'));
  // The service's own folder: its configuration (named with -config) and working directory.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'swagger-service-'));
  const configFile = path.join(home, 'config.toml');
  const serverLog = path.join(opt.artefacts, 'swagger-server.log');
  try {
    const port = await freePort();
    const origin = `http://127.0.0.1:${port}`;
    fs.writeFileSync(
      configFile,
      [
        '[app]',
        'name = "portal-browser"',
        `port = "127.0.0.1:${port}"`,
        '[db.postgres]',
        `dsn = "${dsn}"`,
        'migrate = true',
        '[logger]',
        'level = "info"',
        '',
      ].join('\n'),
    );
    const out = fs.openSync(serverLog, 'w');
    server = spawn(opt.server, ['-config', configFile], { cwd: home, stdio: ['ignore', out, out] });
    const started = new Promise((resolve, reject) => {
      server.once('spawn', resolve);
      server.once('error', reject);
    });
    server.on('exit', (code, signal) => log(`service exited (${code ?? signal})`));
    await started;

    // Listening, then migrated: the cities list answers 200.
    await waitFor(
      'the service to migrate',
      async () => {
        const r = await fetch(`${origin}/cities`);
        return r.status === 200;
      },
      30000,
    );
    const cityId = psql(dsn, "INSERT INTO cities (city_name, prov_id) VALUES ('Bandung', 32) RETURNING id");
    log(`service on ${origin}, seeded city ${cityId}`);

    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 1280, height: 900 },
    });
    // Nothing but the service itself is reachable; record what else was asked for.
    const outside = [];
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(`${origin}/`)) return route.continue();
      outside.push(url);
      return route.abort();
    });
    const page = context.pages()[0] ?? (await context.newPage());
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));

    await page.goto(`${origin}/swagger/index.html`, { waitUntil: 'load', timeout: 60000 });
    check((await page.title()) === 'Swagger UI', `page title is "${await page.title()}"`);
    await page.waitForSelector('.swagger-ui .opblock', { timeout: 60000 });

    // The operations of "/cities", listed with their methods.
    const listed = await page.$$eval('.opblock', (blocks) =>
      blocks.map((b) => ({
        method: b.querySelector('.opblock-summary-method')?.textContent.trim(),
        path: b.querySelector('.opblock-summary-path')?.getAttribute('data-path'),
        summary: b.querySelector('.opblock-summary-description')?.textContent.trim(),
      })),
    );
    const has = (method, p, summary) =>
      listed.some((o) => o.method === method && o.path === p && o.summary === summary);
    const want = [
      ['GET', '/cities', 'Get all Cities'],
      ['POST', '/cities', 'Create Cities'],
      ['GET', '/cities/{id}', 'Get one Cities'],
      ['PUT', '/cities/{id}', 'update Cities'],
      ['DELETE', '/cities/{id}', 'delete Cities'],
    ];
    for (const [m, p, s] of want) check(has(m, p, s), `operation ${m} ${p} "${s}" is not listed`);
    check(listed.length === 97, `${listed.length} operations listed, 97 expected`);
    log(`${listed.length} operations listed`);

    const citiesBlock = page.locator('.opblock', {
      has: page.locator('.opblock-summary-path[data-path="/cities"]'),
    });
    await citiesBlock.first().scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(opt.artefacts, 'swagger-ui.png') });

    // Try it out: GET /cities/{id} on the seeded row.
    const readBlock = page.locator('.opblock.opblock-get', {
      has: page.locator('.opblock-summary-path[data-path="/cities/{id}"]'),
    });
    await readBlock.locator('.opblock-summary-control').click();
    await readBlock.locator('button.try-out__btn').click();
    await readBlock.locator('tr[data-param-name="id"] input').fill(String(cityId));
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${origin}/cities/${cityId}`, { timeout: 30000 }),
      readBlock.locator('button.execute').click(),
    ]);
    const expected = {
      success: false,
      code: 200,
      messages: ['Cities successfully retrieved'],
      data: { id: Number(cityId), city_name: 'Bandung', prov_id: 32 },
    };
    check(answer.status() === 200, `GET /cities/${cityId} answered ${answer.status()}`);
    const envelope = await answer.json();
    check(
      JSON.stringify(envelope) === JSON.stringify(expected),
      `envelope ${JSON.stringify(envelope)}, expected ${JSON.stringify(expected)}`,
    );
    // The page shows the same answer.
    const status = readBlock.locator('.live-responses-table .response .response-col_status').first();
    await status.waitFor({ timeout: 30000 });
    check((await status.innerText()).trim().startsWith('200'), `page shows status "${await status.innerText()}"`);
    const shown = await readBlock.locator('.live-responses-table .response-col_description pre').first().innerText();
    check(
      JSON.stringify(JSON.parse(shown)) === JSON.stringify(expected),
      `page shows body ${shown}`,
    );
    await readBlock.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(opt.artefacts, 'swagger-try-it-out.png') });

    check(pageErrors.length === 0, `errors in the page: ${pageErrors.join('; ')}`);
    const foreign = outside.filter((u) => !u.startsWith(FONT_PREFIX));
    check(foreign.length === 0, `the page asked other servers for: ${foreign.join(', ')}`);
    log(`outside requests (refused): ${outside.length ? outside.join(', ') : 'none'}`);
    log(`screenshots in ${opt.artefacts}`);
    return 0;
  } finally {
    if (context) await context.close().catch(() => {});
    if (server && server.exitCode === null) {
      const exited = new Promise((r) => server.once('exit', r));
      server.kill('SIGTERM');
      await Promise.race([exited, sleep(20000)]);
      if (server.exitCode === null && server.signalCode === null) server.kill('SIGKILL');
    }
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
    try {
      psql(adminDsn, `DROP DATABASE IF EXISTS ${dbName}`);
    } catch (e) {
      log(`could not drop ${dbName}: ${e.message}`);
    }
  }
}

main().then(
  (code) => {
    if (code === 0) console.log('1 passed, 0 failed');
    process.exit(code);
  },
  (e) => {
    console.error('[browser_swagger] FAILED:', e.stack || e.message);
    console.log('0 passed, 1 failed');
    process.exit(1);
  },
);
