// The typed client of docs/api.md ("A typed client in TypeScript"), run as
// the page writes it against the real service binary.
//
// The fences of that section marked `file=NAME` are written into an empty
// folder, whose node_modules are the project's own; those marked `run` are
// run there with bash; in both, `http://localhost:8080` is read as the
// service's origin (a fresh database, `[docs] openapi3 = true`). The fence
// marked `install` is not run: the versions the page's package.json names
// must be those the project's package.json pins, so that what the page
// installs is what ran.
//
//   node example.test.mjs --server <binary> --artefacts <dir>
//
// Exit status 0: passed; 1: failed; 77: skipped (the npm packages are not
// installed, or no PORTAL_TEST_PG).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { SKIP, args, check, run, startService, stopService, testNeeds } from '../support/service.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
const MODULES = path.join(ROOT, 'node_modules');
const SECTION = '### A typed client in TypeScript';

function log(...parts) {
  console.log('[openapi_example]', ...parts);
}

// The fenced blocks of the section: their language, the words after it, their text.
function fences(page) {
  const start = page.indexOf(`\n${SECTION}\n`);
  check(start >= 0, `docs/api.md has no section "${SECTION}"`);
  const end = page.indexOf('\n#', start + SECTION.length + 2);
  const section = page.slice(start, end < 0 ? undefined : end);
  return [...section.matchAll(/^```(\S*)[ \t]*(.*)\n([\s\S]*?)^```$/gm)].map((m) => ({ lang: m[1], info: m[2].trim(), text: m[3] }));
}

async function main() {
  const opt = args(['server', 'artefacts']);
  const blocks = fences(fs.readFileSync(path.join(ROOT, 'docs/api.md'), 'utf8'));
  const files = blocks.filter((b) => b.info.startsWith('file='));
  const runs = blocks.filter((b) => b.info === 'run');
  check(files.length >= 3 && runs.length >= 1 && blocks.some((b) => b.info === 'install'),
    `the section's fences: ${blocks.map((b) => `${b.lang} ${b.info}`).join(', ')}`);

  // What the page installs is what the project pins.
  const page = JSON.parse(files.find((b) => b.info === 'file=package.json').text);
  const project = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8'));
  const pinned = { ...project.dependencies, ...project.devDependencies };
  const named = { ...page.dependencies, ...page.devDependencies };
  for (const [name, version] of Object.entries(named)) {
    check(pinned[name] === version, `the page installs ${name}@${version}, the project pins ${pinned[name] ?? 'nothing'}`);
  }
  const { db, skipped } = testNeeds({ prefix: 'openapi_example', log, packages: Object.keys(named) });
  if (!db) return skipped;
  fs.mkdirSync(opt.artefacts, { recursive: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'openapi-example-'));
  let proc;
  try {
    const started = await startService({
      server: opt.server, home, name: 'portal-example', log, logFile: path.join(opt.artefacts, 'example-server.log'),
      config: ['[db.postgres]', `dsn = "${db.dsn}"`, 'migrate = true', '[logger]', 'level = "info"', '[docs]', 'openapi3 = true'],
    });
    proc = started.proc;
    const dir = path.join(home, 'client');
    fs.mkdirSync(dir);
    const here = (text) => text.replaceAll('http://localhost:8080', started.origin);
    for (const b of files) fs.writeFileSync(path.join(dir, b.info.slice('file='.length)), here(b.text));
    fs.symlinkSync(MODULES, path.join(dir, 'node_modules'), 'dir');
    const env = {
      ...process.env,
      PATH: `${path.join(MODULES, '.bin')}:${process.env.PATH}`,
      npm_config_offline: 'true',
      npm_config_update_notifier: 'false',
    };
    let output = '';
    for (const b of runs) {
      const script = here(b.text);
      const r = spawnSync('bash', ['-euo', 'pipefail', '-c', script], { cwd: dir, env, encoding: 'utf8', timeout: 120000 });
      output += r.stdout + r.stderr;
      fs.writeFileSync(path.join(opt.artefacts, 'example-output.txt'), output);
      check(r.status === 0, `the page's commands failed (${r.status ?? r.signal}):\n${script}\n${output}`);
    }
    log(output.trim());
    check(/created city \d+/.test(output) && /\d+ cities in all/.test(output), 'the client printed what it reads');
    log('the client of docs/api.md ran as written');
  } finally {
    await stopService(proc);
    db.drop();
    fs.rmSync(home, { recursive: true, force: true });
  }
  return 0;
}

run('openapi_example', main);
