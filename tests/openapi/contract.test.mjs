// The OpenAPI 3.1 document against the running service, through Prism's
// validating proxy (@stoplight/prism-cli) with `--errors`.
//
// Starts the real service binary with `[docs] openapi3 = true`, [caching] on,
// the test object store and a bulk limit of 3, and two proxies of Prism in
// front of it, both reading the service's own /openapi.json:
//   - "checked" validates requests and answers: a request the document
//     refuses is answered by Prism itself (422), an answer the document does
//     not describe becomes Prism's 500;
//   - "answers" validates only the answers, so that requests the document
//     refuses still reach the service and its error answers are checked too.
// A scenario then touches every documented operation (each resource's list,
// create of one and of many rows, read, update, patch and delete, the
// uploader, the viewer and /ping) and cheap error answers (400, 404, 412,
// 413, 415, 422, 500, the viewer's 206, 304 and 416). Each step expects a
// status; a step whose request the document refuses expects the checked
// proxy to refuse it and the service's own answer through the other. Any
// violation Prism reports fails the test, after all of them are listed.
//
//   node contract.test.mjs --server <binary> --artefacts <dir>
//
// Exit status 0: passed; 1: failed; 77: skipped (Prism is not installed, or
// no PORTAL_TEST_PG or object store).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { SKIP, args, check, freePort, run, startService, stopService, testNeeds, waitFor } from '../support/service.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const MODULES = path.resolve(HERE, '../../node_modules');
const PRISM = path.join(MODULES, '@stoplight/prism-cli/dist/index.js');
const METHODS = ['get', 'put', 'post', 'delete', 'patch'];
const WHEN = '2026-05-01T08:00:00Z';

function log(...parts) {
  console.log('[openapi_contract]', ...parts);
}

// ---------------------------------------------------------------- Prism

// A proxy of Prism on a free loopback port in front of `origin`, its
// process put in `procs` at once (to be stopped whatever happens next);
// resolves once it listens. Its log goes to `logFile`.
async function startPrism({ doc, origin, validateRequest, logFile, procs }) {
  const port = await freePort();
  const argv = [PRISM, 'proxy', doc, origin, '--errors', '--host', '127.0.0.1', '--port', String(port), '--multiprocess', 'false', '--verboseLevel', 'warn'];
  if (!validateRequest) argv.push('--validate-request', 'false');
  const out = fs.openSync(logFile, 'w');
  const proc = spawn(process.execPath, argv, { stdio: ['ignore', out, out], env: { ...process.env, NODE_ENV: 'test' } });
  procs.push(proc);
  fs.closeSync(out);
  // It logs warnings and errors only (logging every exchange costs it more
  // than checking it): it is ready once it takes connections.
  const listening = () => new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => resolve(socket.end() && true));
    socket.once('error', () => resolve(false));
  });
  await waitFor('Prism to listen', async () => {
    check(proc.exitCode === null, `Prism exited: ${fs.readFileSync(logFile, 'utf8')}`);
    return listening();
  }, 60000);
  return { proc, url: `http://127.0.0.1:${port}` };
}

// What Prism said of one exchange: the violations in its `sl-violations`
// header, and those of its own error answer (a request refused, an answer
// not described).
function violationsOf(res, body) {
  const out = [];
  const header = res.headers.get('sl-violations');
  if (header) {
    try {
      out.push(...JSON.parse(header.replace(/^Too many violations! /, '')));
    } catch {
      out.push({ location: [], message: header });
    }
  }
  if ((res.headers.get('content-type') ?? '').startsWith('application/problem+json') && body && typeof body === 'object') {
    for (const v of body.validation ?? []) out.push(v);
    if (!body.validation) out.push({ location: [], message: `${body.title}: ${body.detail}` });
  }
  return out;
}

// ---------------------------------------------------------------- the document

// The documented operations: "GET /cities/{id}" -> its operationId.
function operations(doc) {
  const ops = new Map();
  for (const [p, item] of Object.entries(doc.paths)) for (const m of METHODS) if (item[m]) ops.set(`${m.toUpperCase()} ${p}`, item[m]);
  return ops;
}

// The documented operation a request's method and path fall to; a
// template's literal segments win over a parameter ("/article-files/uploader"
// is not "/article-files/{id}").
function operationOf(doc, method, url) {
  const p = new URL(url, 'http://x').pathname;
  const literal = (t) => t.replace(/\{[^}]+\}/g, '').length;
  const fits = Object.keys(doc.paths)
    .filter((t) => doc.paths[t][method.toLowerCase()] && new RegExp(`^${t.replace(/\{[^}]+\}/g, '[^/]+')}$`).test(p))
    .sort((a, b) => literal(b) - literal(a));
  return fits.length ? `${method} ${fits[0]}` : `${method} ${p} (not documented)`;
}

function resolve(doc, schema) {
  while (schema?.$ref) schema = schema.$ref.split('/').slice(1).reduce((o, k) => o[k], doc);
  return schema;
}

// A value of one field that its schema admits: the document's rules say what
// a create needs (a non-empty text, a number other than 0, true, a text of
// the field's pattern: an e-mail address, lower case).
function sample(schema, key, n) {
  if ('const' in schema) return schema.const;
  const type = [schema.type].flat().find((t) => t !== 'null');
  if (type === 'boolean') return true;
  if (type === 'integer' || type === 'number') return 1;
  if (schema.format === 'date-time') return WHEN;
  const texts = [`${key.replace(/_/g, '-')}-${n}`, `editor${n}@example.id`];
  return texts.find((t) => !schema.pattern || new RegExp(schema.pattern, 'u').test(t));
}

function row(doc, name, n, extra = {}) {
  const schema = resolve(doc, { $ref: `#/components/schemas/${name}` });
  const out = {};
  for (const [key, p] of Object.entries(schema.properties)) out[key] = sample(resolve(doc, p), key, n);
  return { ...out, ...extra };
}

// ---------------------------------------------------------------- the scenario

class Scenario {
  constructor(doc, checked, answers) {
    this.doc = doc;
    this.checked = checked;
    this.answers = answers;
    this.touched = new Map(); // operation -> statuses seen
    this.violations = [];
    this.failures = [];
    this.exchanges = 0;
    this.refusals = 0;
  }

  async send(proxy, method, url, { body, headers = {}, type } = {}) {
    const h = { ...headers };
    let payload;
    if (body instanceof FormData) {
      payload = body;
    } else if (body !== undefined) {
      payload = typeof body === 'string' ? body : JSON.stringify(body);
      h['Content-Type'] = type ?? 'application/json';
    }
    const res = await fetch(proxy + url, { method, headers: h, body: payload });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    this.exchanges++;
    return { status: res.status, headers: res.headers, text, json, violations: violationsOf(res, json) };
  }

  note(what, ok, detail) {
    if (!ok) this.failures.push(`${what}: ${detail}`);
    return ok;
  }

  record(op, status, what, violations) {
    if (!this.touched.has(op)) this.touched.set(op, new Set());
    this.touched.get(op).add(status);
    for (const v of violations) this.violations.push(`${what}: ${(v.location ?? []).join('.')} ${v.message}`);
  }

  // A request the document admits: through the checked proxy, answered
  // `status` by the service, and nothing said of it.
  async ok(status, method, url, options) {
    const what = `${method} ${url}`;
    const r = await this.send(this.checked.url, method, url, options);
    this.record(operationOf(this.doc, method, url), r.status, what, r.violations);
    this.note(what, r.status === status, `answered ${r.status}, expected ${status}: ${r.text.slice(0, 300)}`);
    return r;
  }

  // A request the document refuses: the checked proxy answers it itself
  // (a request violation), and the service's own answer through the other
  // proxy is `status`, as the document describes it.
  async refused(status, method, url, options) {
    const what = `${method} ${url} ${options?.body === undefined ? '' : JSON.stringify(options.body).slice(0, 80)}`;
    const mine = await this.send(this.checked.url, method, url, options);
    const requestSide = mine.violations.filter((v) => (v.location ?? [])[0] !== 'response');
    this.note(`${what} (checked)`, mine.status === 422 && requestSide.length > 0,
      `the document admits it: ${mine.status} ${mine.text.slice(0, 200)}`);
    this.refusals++;
    const r = await this.send(this.answers.url, method, url, options);
    this.record(operationOf(this.doc, method, url), r.status, what, r.violations);
    this.note(what, r.status === status, `answered ${r.status}, expected ${status}: ${r.text.slice(0, 300)}`);
    return r;
  }
}

// Every documented route of a resource (its five, the patch, the create of
// many), then what a stale tag, a deleted row and a query the list cannot
// read are answered.
async function resource(s, name, base, n) {
  const doc = s.doc;
  const create = (k, extra) => row(doc, `${name}CreateRequest`, k, extra);
  const prefer = { Prefer: 'return=representation' };
  const made = await s.ok(200, 'POST', base, { body: create(n), headers: prefer });
  const id = made.json?.data?.id;
  if (!s.note(`${name}: create`, Number.isInteger(id), `no id in ${made.text.slice(0, 200)}`)) return;
  await s.ok(200, 'POST', base, { body: [create(n + 1), create(n + 2)] });

  await s.ok(200, 'GET', `${base}?limit=2&page=1&sort=-id`);
  const first = await s.ok(200, 'GET', `${base}?limit=1&after=`);
  const next = first.json?.meta?.next_after;
  if (next) await s.ok(200, 'GET', `${base}?limit=1&after=${encodeURIComponent(next)}`);
  await s.ok(200, 'GET', `${base}?filter[id]=${id}&fields=id`);
  await s.ok(200, 'GET', `${base}?filter[id][gte]=${id}&fields=id`);
  // The relations: what a row may hold beyond its record's columns.
  const columns = resolve(doc, { $ref: `#/components/schemas/${name}Response` }).properties;
  const relations = Object.keys(resolve(doc, { $ref: `#/components/schemas/${name}Row` }).properties).filter((k) => !(k in columns));
  for (const rel of relations) await s.ok(200, 'GET', `${base}/${id}?embed=${rel}&fields[${rel}]=id`);

  const read = await s.ok(200, 'GET', `${base}/${id}`);
  const tag = read.headers.get('etag');
  await s.ok(304, 'GET', `${base}/${id}`, { headers: { 'If-None-Match': tag } });
  const updated = await s.ok(200, 'PUT', `${base}/${id}`, {
    body: row(doc, `${name}UpdateRequest`, n, { id }),
    headers: { 'If-Match': tag, ...prefer },
  });
  const fresh = updated.headers.get('etag');
  // A column set to its empty value (null), which a create or an update
  // may not do and a patch may.
  const patch = resolve(doc, { $ref: `#/components/schemas/${name}Patch` });
  const key = Object.keys(patch.properties).find((k) => k !== 'id' && [patch.properties[k].type].flat().includes('null'));
  await s.ok(200, 'PATCH', `${base}/${id}`, { body: { [key]: null }, headers: { 'If-Match': fresh, ...prefer }, type: 'application/merge-patch+json' });
  await s.ok(412, 'PATCH', `${base}/${id}`, { body: { [key]: null }, headers: { 'If-Match': fresh } });
  await s.ok(412, 'PUT', `${base}/${id}`, { body: row(doc, `${name}UpdateRequest`, n, { id }), headers: { 'If-Match': tag } });
  await s.ok(412, 'DELETE', `${base}/${id}`, { headers: { 'If-Match': tag } });
  await s.ok(200, 'DELETE', `${base}/${id}`, { headers: prefer });
  await s.ok(404, 'PATCH', `${base}/${id}`, { body: { [key]: null } });
  await s.ok(500, 'GET', `${base}/${id}`);
  await s.ok(400, 'GET', `${base}?sort=-id,-id`);
}

// The answers of the writes to what the document refuses, and of the
// limits: one resource of each kind of rule.
async function errors(s) {
  const doc = s.doc;
  const city = (extra) => row(doc, 'CitiesCreateRequest', 1, extra);
  const made = await s.ok(200, 'POST', '/cities', { body: city(), headers: { Prefer: 'return=representation' } });
  const id = made.json?.data?.id ?? 1;
  await s.ok(413, 'POST', '/cities', { body: [city(), city(), city(), city()] });
  await s.ok(400, 'PUT', `/cities/${id}`, { body: row(doc, 'CitiesUpdateRequest', 1, { id }), headers: { 'If-Match': 'not a tag' } });
  await s.refused(400, 'GET', `/cities/${id}?fields=nope`);

  // The rules: required (non-empty, non-zero, true), e-mail, lower case.
  await s.refused(422, 'POST', '/articles', { body: row(doc, 'ArticlesCreateRequest', 2, { is_publish: false }) });
  await s.refused(422, 'POST', '/cities', { body: city({ city_name: '' }) });
  await s.refused(422, 'POST', '/cities', { body: city({ prov_id: 0 }) });
  await s.refused(422, 'POST', '/cities', { body: [city(), city({ city_name: '' })] });
  const user = (extra) => row(doc, 'UsersCreateRequest', 7, extra);
  // What the e-mail and lower-case patterns take, the service takes, and
  // what they refuse, it refuses: Prism reads the patterns as JavaScript does.
  const rules = [
    ['email', 'editor@localhost', 200], ['email', '"an editor"@[127.0.0.1]', 200], ['email', 'josé@bücher.id', 200],
    ['username', 'édouard', 200], ['username', 'straße', 200], ['username', 'ǆ', 200],
    ['email', 'editor at example.id', 422], ['email', 'a..b@example.id', 422], ['email', 'editor@example.id.', 422],
    ['username', 'Editor', 422], ['username', 'Édouard', 422], ['username', 'ǅ', 422], ['username', 'Ⅻ', 422],
  ];
  for (const [key, value, status] of rules) {
    if (status === 200) await s.ok(200, 'POST', '/users', { body: user({ [key]: value }) });
    else await s.refused(status, 'POST', '/users', { body: user({ [key]: value }) });
  }
  // A time is RFC 3339 with its offset, and a required one is not the zero time.
  const article = (extra) => row(doc, 'ArticlesCreateRequest', 4, extra);
  await s.refused(422, 'POST', '/articles', { body: article({ published_at: '0001-01-01T00:00:00Z' }) });
  await s.refused(500, 'POST', '/articles', { body: article({ published_at: '2026-05-01T08:00:00' }) });
  await s.refused(500, 'POST', '/articles', { body: article({ published_at: '2026-05-01 08:00:00Z' }) });
  await s.refused(422, 'PUT', `/cities/${id}`, { body: row(doc, 'CitiesUpdateRequest', 1, { id, city_name: '' }) });
  const u = await s.ok(200, 'POST', '/users', { body: user(), headers: { Prefer: 'return=representation' } });
  const uid = u.json?.data?.id ?? 1;
  await s.refused(422, 'PATCH', `/users/${uid}`, { body: { username: 'Editor' } });
  await s.refused(422, 'PATCH', `/users/${uid}`, { body: { email: null } });
  // A patch may set what a create may not: an article unpublished.
  const a = await s.ok(200, 'POST', '/articles', { body: row(doc, 'ArticlesCreateRequest', 3), headers: { Prefer: 'return=representation' } });
  await s.ok(200, 'PATCH', `/articles/${a.json?.data?.id ?? 1}`, { body: { is_publish: false, view_count: 0 } });

  // Bodies that cannot be read: 500 for the one row of a create or an
  // update, 400 for a patch and the rows of a create; another type 415.
  await s.refused(500, 'POST', '/cities', { body: city({ city_name: 5 }) });
  await s.refused(500, 'PUT', `/cities/${id}`, { body: row(doc, 'CitiesUpdateRequest', 1, { id, prov_id: 'one' }) });
  await s.refused(400, 'POST', '/cities', { body: [city(), 5] });
  await s.refused(400, 'POST', '/cities', { body: [city({ prov_id: 'one' })] });
  await s.refused(400, 'PATCH', `/cities/${id}`, { body: [1] });
  await s.refused(400, 'PATCH', `/cities/${id}`, { body: { prov_id: 'one' } });
  await s.refused(415, 'PATCH', `/cities/${id}`, { body: 'city_name: x', type: 'text/plain' });
  await s.refused(400, 'GET', '/cities?sort=nope');
  await s.refused(500, 'GET', '/cities/abc');
}

// The upload, the view (whole, a range, unchanged, a range past its end) and
// the liveness route.
async function files(s) {
  const form = (name, text) => {
    const f = new FormData();
    f.append('files', new Blob([text], { type: 'text/plain' }), name);
    return f;
  };
  await s.ok(200, 'POST', '/article-files/uploader', { body: form('contract.txt', 'hello, contract') });
  await s.ok(400, 'POST', '/article-files/uploader', { body: form('..', 'x') });
  const whole = await s.ok(200, 'GET', '/article-files/viewer/contract.txt');
  s.note('viewer', whole.text === 'hello, contract', whole.text);
  await s.ok(206, 'GET', '/article-files/viewer/contract.txt', { headers: { Range: 'bytes=0-4' } });
  await s.ok(304, 'GET', '/article-files/viewer/contract.txt', { headers: { 'If-None-Match': whole.headers.get('etag') } });
  await s.ok(416, 'GET', '/article-files/viewer/contract.txt', { headers: { Range: 'bytes=100-200' } });
  await s.ok(500, 'GET', '/article-files/viewer/missing.txt');
  await s.ok(200, 'GET', '/ping');
}

async function main() {
  const opt = args(['server', 'artefacts']);
  const { db, skipped } = testNeeds({ prefix: 'openapi_contract', log, packages: ['@stoplight/prism-cli'], objectStore: true });
  if (!db) return skipped;
  const s3 = process.env.PORTAL_TEST_S3_ENDPOINT;
  fs.mkdirSync(opt.artefacts, { recursive: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'openapi-contract-'));
  const procs = [];
  try {
    const started = await startService({
      server: opt.server, home, name: 'portal-contract', log,
      logFile: path.join(opt.artefacts, 'contract-server.log'),
      config: [
        'bulk-limit = 3', '[db.postgres]', `dsn = "${db.dsn}"`, 'migrate = true', '[logger]', 'level = "info"',
        '[docs]', 'openapi3 = true', '[caching]', 'enable = true',
        '[objectstorage.miniostorage]', `endpoint = "${s3}"`, `access-key-id = "${process.env.PORTAL_TEST_S3_ACCESS_KEY}"`,
        `secret-access-key = "${process.env.PORTAL_TEST_S3_SECRET_KEY}"`, `bucket-name = "contract-${process.pid}"`,
        `location = "${process.env.PORTAL_TEST_S3_REGION ?? ''}"`,
      ],
    });
    procs.push(started.proc);
    const text = await (await fetch(`${started.origin}/openapi.json`)).text();
    const file = path.join(opt.artefacts, 'openapi-contract.json');
    fs.writeFileSync(file, text);
    const doc = JSON.parse(text);

    const [checked, answers] = await Promise.all([
      startPrism({ doc: file, origin: started.origin, validateRequest: true, logFile: path.join(opt.artefacts, 'contract-prism-checked.log'), procs }),
      startPrism({ doc: file, origin: started.origin, validateRequest: false, logFile: path.join(opt.artefacts, 'contract-prism-answers.log'), procs }),
    ]);

    const s = new Scenario(doc, checked, answers);
    // The resources side by side (each writes rows of its own), then the rest.
    const creates = [...operations(doc)].filter(([key, op]) => key.startsWith('POST ') && op.operationId.endsWith('.Save'));
    await Promise.all(creates.map(([key, op], i) => resource(s, op.operationId.split('.')[0], key.slice(5), 10 * (i + 1))));
    await errors(s);
    await files(s);

    const documented = operations(doc);
    const untouched = [...documented.keys()].filter((k) => !s.touched.has(k));
    const undocumented = [...s.touched.keys()].filter((k) => !documented.has(k));
    let answersSeen = 0;
    for (const statuses of s.touched.values()) answersSeen += statuses.size;
    log(`${s.exchanges} exchanges through Prism, ${s.touched.size} operations of ${documented.size} documented, ` +
        `${answersSeen} (operation, status) pairs, ${s.refusals} requests the document refuses`);
    for (const v of s.violations) log(`violation: ${v}`);
    for (const f of s.failures) log(`failed: ${f}`);
    check(untouched.length === 0, `operations the scenario did not touch: ${untouched.join(', ')}`);
    check(undocumented.length === 0, `requests to no documented operation: ${undocumented.join(', ')}`);
    check(s.violations.length === 0 && s.failures.length === 0,
      `${s.violations.length} violations, ${s.failures.length} unexpected answers`);
    log(`0 violations`);
  } finally {
    for (const p of procs.reverse()) await stopService(p);
    db.drop();
    fs.rmSync(home, { recursive: true, force: true });
  }
  return 0;
}

run('openapi_contract', main);
