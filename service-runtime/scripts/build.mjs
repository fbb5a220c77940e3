#!/usr/bin/env node
// Installs the controller service's npm packages (compiling the SQLite binding against this machine's Node.js
// headers) and places a runnable copy of the service in the folder given with --dest, beside the programs.
//
//   node service-runtime/scripts/build.mjs --dest <build folder>/service-runtime
//
// The packages are installed once per lock-file content (and Node.js version) in service-runtime/node_modules and
// copied on only when they changed; the service's own files are mirrored on every run, removed ones included, since
// every file under lib/modules is loaded.

import { copyFileSync, cpSync, existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { filesUnder, installPackages, readStamp, withLock, writeStamp } from '../../scripts/lib/npm-build.mjs';

const LABEL = 'service runtime build';
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const LOCK = path.join(ROOT, '.build.lock');
const NODE_HEADERS = process.env.npm_config_nodedir || '/usr';
// Compiler intermediates of the native binding; the program needs only the built .node file.
const SKIPPED_FOLDERS = new Set(['obj', 'obj.target', '.deps']);

function parseArgs(argv) {
  const i = argv.indexOf('--dest');
  if (i < 0 || !argv[i + 1]) throw new Error(`${LABEL}: usage: build.mjs --dest <folder>`);
  return path.resolve(argv[i + 1]);
}

function sameContent(a, b) {
  try {
    return readFileSync(a).equals(readFileSync(b));
  } catch {
    return false;
  }
}

/** Makes dest/<each of names> an exact copy of the source's, deleting files the source no longer has. */
function mirrorSources(dest, names) {
  const wanted = new Set();
  for (const name of names) {
    const from = path.join(ROOT, name);
    const files = name.endsWith('.js') || name.endsWith('.json') ? [from] : filesUnder(from);
    for (const file of files) {
      const to = path.join(dest, path.relative(ROOT, file));
      wanted.add(to);
      if (sameContent(file, to)) continue;
      mkdirSync(path.dirname(to), { recursive: true });
      copyFileSync(file, to);
    }
  }
  for (const name of names) {
    const folder = path.join(dest, name);
    if (name.includes('.') || !existsSync(folder)) continue;
    for (const file of filesUnder(folder)) if (!wanted.has(file)) rmSync(file);
  }
}

function copyPackages(dest, packagesHash) {
  const target = path.join(dest, 'node_modules');
  const stamp = path.join(target, '.garvik-packages.sha256');
  if (readStamp(stamp) === packagesHash) return;
  rmSync(target, { recursive: true, force: true });
  cpSync(path.join(ROOT, 'node_modules'), target, {
    recursive: true,
    filter: (source) => !SKIPPED_FOLDERS.has(path.basename(source)),
  });
  writeStamp(stamp, packagesHash);
}

function main() {
  const dest = parseArgs(process.argv.slice(2));
  if (!existsSync(path.join(NODE_HEADERS, 'include', 'node', 'node.h'))) {
    throw new Error(`${LABEL}: the Node.js headers are missing under ${NODE_HEADERS}/include/node (run scripts/deps.sh)`);
  }
  withLock(LOCK, LABEL, () => {
    const packagesHash = installPackages(ROOT, LABEL, {
      // No prebuilt binding can be downloaded here: compile it, against the headers of the node that runs it.
      env: { ...process.env, npm_config_nodedir: NODE_HEADERS, npm_config_build_from_source: 'true' },
      extra: [process.version, process.arch],
    });
    mkdirSync(dest, { recursive: true });
    copyPackages(dest, packagesHash);
    mirrorSources(dest, ['server.js', 'package.json', 'lib']);
  });
}

try {
  main();
} catch (error) {
  console.error(error.message);
  process.exit(1);
}
