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
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  SKIP, args, check, openBrowser, psql, run, startService, stopService, testNeeds,
} from '../support/service.mjs';

const FONT_PREFIX = 'https://fonts.googleapis.com/';

function log(...parts) {
  console.log('[browser_swagger]', ...parts);
}

async function main() {
  const opt = args(['server', 'artefacts']);
  const { db, skipped } = testNeeds({ prefix: 'swagger_browser', log });
  if (!db) return skipped;
  fs.mkdirSync(opt.artefacts, { recursive: true });

  let server;
  let context;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'swagger-chromium-'));
  // The service's own folder: its configuration (named with -config) and working directory.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'swagger-service-'));
  try {
    const started = await startService({
      server: opt.server,
      home,
      name: 'portal-browser',
      config: ['[db.postgres]', `dsn = "${db.dsn}"`, 'migrate = true', '[logger]', 'level = "info"'],
      logFile: path.join(opt.artefacts, 'swagger-server.log'),
      log,
    });
    server = started.proc;
    const { origin } = started;
    const cityId = psql(db.dsn, "INSERT INTO cities (city_name, prov_id) VALUES ('Bandung', 32) RETURNING id");
    log(`service on ${origin}, seeded city ${cityId}`);

    // Nothing but the service itself is reachable; record what else was asked for.
    const outside = [];
    const browser = await openBrowser(profile, {
      viewport: { width: 1280, height: 900 },
      route: (route) => {
        const url = route.request().url();
        if (url.startsWith(`${origin}/`)) return route.continue();
        outside.push(url);
        return route.abort();
      },
    });
    ({ context } = browser);
    const { page, pageErrors } = browser;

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
    await stopService(server);
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
    db.drop();
  }
}

run('browser_swagger', main);
