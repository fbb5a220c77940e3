import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// The front end's folder order, lowest first: a module may import only from its own folder and from lower steps.
// Folders on one step may not import each other. `app` holds the shared React context every feature reads (and the
// small pieces views reuse); `pages` holds the top pages that put the features together.
// An import() counts as an import does. Type-only imports vanish from the build and are not counted, nor are style
// sheets.
const ORDER: string[][] = [
  ['shell'],
  ['storage'],
  ['i18n'],
  ['app'],
  ['nodes'],
  ['download'],
  ['activity', 'files', 'metadata', 'viewer'],
  ['views'],
  ['pages'],
  ['main'],
];

const SRC = resolve(dirname(fileURLToPath(import.meta.url)));

interface Place {
  unit: string;
  level: number;
}

// The step of a module path (relative to src, without extension): that of its top folder, or of main.tsx itself.
// Each folder is one step as a whole, so a file added to a folder takes the folder's place.
function placeOf(modulePath: string): Place | undefined {
  const unit = modulePath.split('/')[0];
  const level = ORDER.findIndex((units) => units.includes(unit));
  return level < 0 ? undefined : { unit, level };
}

function sourceFiles(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

// Comments are blanked first so that a word like "import" in prose is not read as code; string literals are kept
// whole so that a "//" inside one is not taken for a comment.
const COMMENT_OR_STRING = /\/\*[\s\S]*?\*\/|\/\/[^\n]*|'(?:\\.|[^'\\\n])*'|"(?:\\.|[^"\\\n])*"|`(?:\\.|[^`\\])*`/g;
// import ... from 'p', import 'p', export ... from 'p', in any spacing; a leading `type` marks a type-only one
// (`import type from 'p'` imports a default named "type").
const STATIC = /\b(?:import|export)(\s+type\b(?!\s*(?:from\b|=|,)))?(?:[^'"`;()]*?\bfrom)?\s*(['"])([^'"\n]*)\2/g;
// import('p'), as lazy views and language files load; a path built at run time cannot be checked, so it is refused.
const DYNAMIC = /\bimport\s*\(\s*(?:(?:(['"])([^'"\n]*)\1|`([^`$]*)`)(?=\s*[,)]))?/g;

interface Import {
  path: string | null;
  typeOnly: boolean;
}

export function importsOf(source: string): Import[] {
  const code = source.replace(COMMENT_OR_STRING, (text) => (text.startsWith('/') ? ' ' : text));
  const found: Import[] = [];
  for (const match of code.matchAll(STATIC)) found.push({ path: match[3], typeOnly: Boolean(match[1]) });
  for (const match of code.matchAll(DYNAMIC)) found.push({ path: match[2] ?? match[3] ?? null, typeOnly: false });
  return found;
}

export function layeringViolations(files: string[], read: (file: string) => string): string[] {
  const found: string[] = [];
  for (const file of files) {
    const own = relative(SRC, file).replace(/\.tsx?$/, '');
    const ownPlace = placeOf(own);
    for (const { path, typeOnly } of importsOf(read(file))) {
      if (path === null) {
        found.push(`${own} imports a path built at run time (the order cannot be checked)`);
        continue;
      }
      if (typeOnly || !path.startsWith('.') || path.endsWith('.css')) continue;
      const target = relative(SRC, resolve(dirname(file), path)).replace(/\.tsx?$/, '');
      const targetPlace = placeOf(target);
      const where = `${own} imports ${target}`;
      if (!ownPlace || !targetPlace) {
        found.push(`${where} (outside the folder order)`);
      } else if (targetPlace.level > ownPlace.level) {
        found.push(`${where} (${ownPlace.unit} is below ${targetPlace.unit})`);
      } else if (targetPlace.level === ownPlace.level && ownPlace.unit !== targetPlace.unit) {
        found.push(`${where} (${ownPlace.unit} and ${targetPlace.unit} are peers)`);
      }
    }
  }
  return found;
}

describe('folder order', () => {
  it('every import of the front end goes to its own folder or a lower one', () => {
    expect(layeringViolations(sourceFiles(SRC), (file) => readFileSync(file, 'utf8'))).toEqual([]);
  });

  it('names an upward import, an import between peers and a module outside the order', () => {
    const sources: Record<string, string> = {
      [join(SRC, 'shell/invoke.ts')]: "import { KEYS } from '../storage/keys';\nimport type { M } from '../i18n/en';",
      [join(SRC, 'files/FileBrowser.tsx')]: "import { Viewer } from '../viewer/PanoramaViewer';",
      [join(SRC, 'download/jobRunner.ts')]: "import { x } from '../newfolder/x';\nimport { y } from './types';",
    };
    expect(layeringViolations(Object.keys(sources), (file) => sources[file])).toEqual([
      'shell/invoke imports storage/keys (shell is below storage)',
      'files/FileBrowser imports viewer/PanoramaViewer (files and viewer are peers)',
      'download/jobRunner imports newfolder/x (outside the folder order)',
    ]);
  });

  it('holds the shared context below the features and the top pages above the views', () => {
    const cases: [string, string, string[]][] = [
      ['app/NewPiece.tsx', "import AboutView from '../views/AboutView';",
        ['app/NewPiece imports views/AboutView (app is below views)']],
      ['app/context.tsx', "import { MainApp } from '../pages/MainApp';",
        ['app/context imports pages/MainApp (app is below pages)']],
      ['app/Toasts.tsx', "import { RunBadge } from '../download/RunBadge';",
        ['app/Toasts imports download/RunBadge (app is below download)']],
      ['views/AboutView.tsx', "const Start = lazy(() => import('../pages/StartPage'));",
        ['views/AboutView imports pages/StartPage (views is below pages)']],
      ['pages/MainApp.tsx',
        "import { useApp } from '../app/context';\nconst Area = lazy(() => import('../views/AreaView'));", []],
      ['download/RunBadge.tsx', "import { useMessages } from '../app/context';", []],
      ['main.tsx', "import { MainApp } from './pages/MainApp';\nimport { AppProvider } from './app/context';", []],
    ];
    for (const [file, source, expected] of cases) {
      expect(layeringViolations([join(SRC, file)], () => source), file).toEqual(expected);
    }
  });

  it('sees every form an import takes and only those', () => {
    const file = join(SRC, 'shell/probe.ts');
    const upward = (target: string) => [`shell/probe imports ${target} (shell is below ${target.split('/')[0]})`];
    const cases: [string, string[]][] = [
      ["const AreaView = lazy(() => import('../views/AreaView'));", upward('views/AreaView')],
      ['const keys = await import ( "../storage/keys" );', upward('storage/keys')],
      ['const keys = await import(`../storage/keys`);', upward('storage/keys')],
      ["import('../views/' + name);", ['shell/probe imports a path built at run time (the order cannot be checked)']],
      ['import(`../views/${name}`);', ['shell/probe imports a path built at run time (the order cannot be checked)']],
      ["import{KEYS}from'../storage/keys';", upward('storage/keys')],
      ["import {\n  KEYS,\n} from '../storage/keys';", upward('storage/keys')],
      ["export * from '../storage/keys';", upward('storage/keys')],
      ["export { KEYS } from '../storage/keys';", upward('storage/keys')],
      ["import type from '../storage/keys';", upward('storage/keys')],
      ["import '../download/download.css';\nimport { x } from './x';\nimport { useState } from 'react';", []],
      ["import type { K } from '../storage/keys';\nexport type { K } from '../storage/keys';", []],
      ["// import('../views/AreaView')\n/* import { x } from '../views/x';\n */", []],
      ["const site = 'http://x'; import { KEYS } from '../storage/keys';", upward('storage/keys')],
    ];
    for (const [source, expected] of cases) {
      expect(layeringViolations([file], () => source), source).toEqual(expected);
    }
  });
});
