// The OpenAPI 3.1 document (/openapi.json) as client generators take it.
//
// Starts the real service binary twice against a fresh database
// (PORTAL_TEST_PG), with `[docs] openapi3 = true`: once with sign-in off,
// once with sign-in on (protect = "all", an identity provider of this test's
// own on loopback, its RSA key made here). Each time it fetches the document
// and checks that
//   - it lists exactly the routes of the service's route table,
//   - @apidevtools/swagger-parser validates it,
//   - Spectral's "spectral:oas" rules find no error in it,
//   - openapi-typescript turns it into types that client.ts (openapi-fetch)
//     type-checks against with tsc, and the compiled client then runs the
//     README's create, list, filter, change and delete of a city against the
//     service (with sign-in on, with a token; and without one it is 401),
//   - the bearer scheme is defined, and named by the protected operations,
//     exactly when sign-in is on.
// Both runs serve image variants and resumable uploads, so that the viewer's
// variant parameters and the resumable routes are in the document.
//
//   node openapi.test.mjs --server <binary> --artefacts <dir>
//
// Exit status 0: passed; 1: failed; 77: skipped (the npm packages are not
// installed, or no PORTAL_TEST_PG).
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { SKIP, args, check, run, startService, stopService, testNeeds } from '../support/service.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const MODULES = path.resolve(HERE, '../../node_modules');
const BIN = (name) => path.join(MODULES, '.bin', name);
const PACKAGES = ['@apidevtools/swagger-parser', '@stoplight/spectral-cli', 'openapi-typescript', 'openapi-fetch', 'typescript'];
const AUDIENCE = 'portal-api';
const METHODS = ['get', 'put', 'post', 'delete', 'patch', 'head', 'options'];

function log(...parts) {
  console.log('[openapi_client]', ...parts);
}

function node(script, argv, options = {}) {
  return execFileSync(process.execPath, [script, ...argv], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// Output of a tool that failed, for the error.
function failed(e) {
  return `${e.message}\n${e.stdout ?? ''}${e.stderr ?? ''}`;
}

// ---------------------------------------------------------------- identity provider

// An OpenID Connect provider on loopback: its discovery document and key set,
// and tokens signed with its RSA key.
async function identityProvider() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const kid = 'openapi-test';
  const jwk = { ...publicKey.export({ format: 'jwk' }), kid, alg: 'RS256', use: 'sig' };
  let issuer = '';
  const server = http.createServer((req, res) => {
    const body =
      req.url === '/.well-known/openid-configuration'
        ? { issuer, jwks_uri: `${issuer}/jwks` }
        : req.url === '/jwks'
          ? { keys: [jwk] }
          : null;
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'application/json', 'Cache-Control': 'max-age=300' });
    res.end(JSON.stringify(body ?? {}));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  issuer = `http://127.0.0.1:${server.address().port}`;
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const now = Math.floor(Date.now() / 1000);
  const input = `${b64({ alg: 'RS256', typ: 'JWT', kid })}.${b64({ iss: issuer, aud: AUDIENCE, sub: 'openapi-client', iat: now, exp: now + 3600 })}`;
  const token = `${input}.${crypto.sign('sha256', Buffer.from(input), privateKey).toString('base64url')}`;
  return { issuer, token, close: () => server.close() };
}

// ---------------------------------------------------------------- checks

// "GET /cities/{id}" for every route the service printed (print-routes),
// leaving out HEAD, the documents themselves, and what stands at "/": the
// middleware stages (the monitor page among them while it is off).
function routeTable(logText) {
  const routes = new Set();
  const row = /^([A-Z]+)\t\| (\S+)\t\| (.*)\t\| (.*)$/;
  for (const line of logText.split('\n')) {
    const m = row.exec(line);
    if (!m || m[1] === 'HEAD' || m[2] === '/') continue;
    if (m[2].startsWith('/swagger/') || m[2] === '/openapi.json') continue;
    routes.add(`${m[1]} ${m[2].replace(/:([A-Za-z_]+)/g, '{$1}')}`);
  }
  return routes;
}

function documented(doc) {
  const ops = new Set();
  for (const [p, item] of Object.entries(doc.paths)) {
    for (const m of METHODS) if (item[m]) ops.add(`${m.toUpperCase()} ${p}`);
  }
  return ops;
}

function sameSets(a, b, what) {
  const missing = [...a].filter((x) => !b.has(x));
  const extra = [...b].filter((x) => !a.has(x));
  check(missing.length === 0 && extra.length === 0, `${what}: not documented ${JSON.stringify(missing)}, not routed ${JSON.stringify(extra)}`);
}

// What sign-in changes: the scheme, and which operations name it.
function checkSecurity(doc, signIn) {
  const schemes = doc.components.securitySchemes;
  if (!signIn) {
    check(schemes === undefined, 'a security scheme without sign-in');
  } else {
    check(schemes?.bearer?.type === 'http' && schemes.bearer.scheme === 'bearer', `bearer scheme: ${JSON.stringify(schemes)}`);
  }
  for (const [p, item] of Object.entries(doc.paths)) {
    for (const m of METHODS.filter((x) => item[x])) {
      const op = item[m];
      // With protect = "all" every operation but the liveness route needs a token.
      const protectedOp = signIn && p !== '/ping';
      check(
        JSON.stringify(op.security ?? null) === (protectedOp ? '[{"bearer":[]}]' : 'null'),
        `${m} ${p}: security ${JSON.stringify(op.security)}`,
      );
      check(protectedOp === ('401' in op.responses), `${m} ${p}: 401 documented = ${'401' in op.responses}`);
    }
  }
}

async function validate(doc) {
  const { default: SwaggerParser } = await import('@apidevtools/swagger-parser');
  const api = await SwaggerParser.validate(structuredClone(doc));
  log(`swagger-parser: valid, OpenAPI ${api.openapi}, ${Object.keys(doc.paths).length} paths, ${documented(doc).size} operations`);
}

function lint(file) {
  let out;
  try {
    out = node(BIN('spectral'), ['lint', file, '--ruleset', path.join(HERE, 'spectral.yaml'), '--format', 'json', '--fail-severity', 'error', '--quiet']);
  } catch (e) {
    if (e.status !== 1 || !e.stdout) throw new Error(`spectral: ${failed(e)}`);
    out = e.stdout;
  }
  const results = JSON.parse(out || '[]');
  const errors = results.filter((r) => r.severity === 0);
  const warnings = results.filter((r) => r.severity === 1);
  log(`spectral (spectral:oas): ${errors.length} errors, ${warnings.length} warnings, ${results.length - errors.length - warnings.length} hints`);
  for (const r of results) log(`  spectral ${['error', 'warning', 'info', 'hint'][r.severity]} ${r.code} at ${r.path.join('.')}: ${r.message}`);
  check(errors.length === 0, `spectral found ${errors.length} errors`);
}

// Types from the document, the client type-checked against them and
// compiled, then run against the service.
function generateAndRun(file, work, origin, token) {
  const dir = path.join(work, 'client');
  fs.mkdirSync(dir, { recursive: true });
  fs.symlinkSync(MODULES, path.join(dir, 'node_modules'), 'dir');
  fs.copyFileSync(path.join(HERE, 'client.ts'), path.join(dir, 'client.ts'));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ type: 'module', private: true }));
  fs.writeFileSync(
    path.join(dir, 'tsconfig.json'),
    JSON.stringify({
      compilerOptions: {
        target: 'ES2022',
        module: 'NodeNext',
        moduleResolution: 'NodeNext',
        strict: true,
        noUncheckedIndexedAccess: false,
        noEmitOnError: true,
        skipLibCheck: true,
        types: [],
        lib: ['ES2022', 'DOM'],
        outDir: 'out',
      },
      files: ['client.ts', 'schema.d.ts'],
    }),
  );
  try {
    node(BIN('openapi-typescript'), [file, '--output', path.join(dir, 'schema.d.ts')]);
    // Type-checks, and only when that passes writes out/client.js.
    node(BIN('tsc'), ['-p', dir]);
  } catch (e) {
    throw new Error(`generating or type-checking the client: ${failed(e)}`);
  }
  log(`openapi-typescript wrote ${fs.statSync(path.join(dir, 'schema.d.ts')).size} bytes of types; tsc: no errors`);
  try {
    log(node(path.join(dir, 'out', 'client.js'), token ? [origin, token] : [origin]).trim());
  } catch (e) {
    throw new Error(`the client failed: ${failed(e)}`);
  }
}

// ---------------------------------------------------------------- scenarios

async function scenario({ opt, db, signIn }) {
  const tag = signIn ? 'sign-in' : 'open';
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `openapi-${tag}-`));
  const provider = signIn ? await identityProvider() : null;
  let proc;
  try {
    const logFile = path.join(opt.artefacts, `openapi-server-${tag}.log`);
    // The image variants' parameters and the resumable routes are documented too.
    const config = ['print-routes = true', '[db.postgres]', `dsn = "${db.dsn}"`, 'migrate = true', '[logger]', 'level = "info"',
      '[docs]', 'openapi3 = true', '[caching]', 'enable = true', '[images]', 'enable = true', '[uploads]', 'resumable = true'];
    if (provider) {
      config.push('[auth]', 'enable = true', `issuer = "${provider.issuer}"`, `audience = "${AUDIENCE}"`, 'protect = "all"', 'allow-http = true');
    }
    const started = await startService({ server: opt.server, home: work, name: 'portal-openapi', config, logFile, log });
    proc = started.proc;
    const { origin } = started;

    // The document is open whatever the protection, like /swagger/*.
    const r = await fetch(`${origin}/openapi.json`);
    check(r.status === 200, `/openapi.json answered ${r.status}`);
    check(r.headers.get('content-type') === 'application/json', `content type ${r.headers.get('content-type')}`);
    const text = await r.text();
    const file = path.join(opt.artefacts, `openapi-${tag}.json`);
    fs.writeFileSync(file, text);
    const doc = JSON.parse(text);
    check(doc.openapi === '3.1.0', `openapi ${doc.openapi}`);

    sameSets(routeTable(fs.readFileSync(logFile, 'utf8')), documented(doc), 'routes');
    checkSecurity(doc, signIn);
    await validate(doc);
    lint(file);
    if (provider) {
      const refused = await fetch(`${origin}/cities`, { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } });
      check(refused.status === 401, `POST /cities without a token answered ${refused.status}`);
    }
    generateAndRun(file, work, origin, provider?.token);
    log(`${tag}: passed`);
  } finally {
    await stopService(proc);
    provider?.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function main() {
  const opt = args(['server', 'artefacts']);
  const { db, skipped } = testNeeds({ prefix: 'openapi_client', log, packages: PACKAGES });
  if (!db) return skipped;
  fs.mkdirSync(opt.artefacts, { recursive: true });
  try {
    await scenario({ opt, db, signIn: false });
    await scenario({ opt, db, signIn: true });
  } finally {
    db.drop();
  }
  return 0;
}

run('openapi_client', main);
