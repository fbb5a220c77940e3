import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// The front end's folder order, lowest first: a module may import only from its own folder and from lower steps.
// Folders on one step may not import each other. `app` holds both the shared React context every feature reads
// (and the small pieces views reuse) and the top pages that put the features together, so those are two steps.
// Type-only imports vanish from the build and are not counted, nor are style sheets.
const ORDER: string[][] = [
  ['shell'],
  ['storage'],
  ['i18n'],
  ['app/context', 'app/theme', 'app/pages', 'app/LanguagePicker', 'app/Toasts'],
  ['nodes'],
  ['download'],
  ['activity', 'files', 'metadata', 'viewer'],
  ['views'],
  ['app'],
  ['main'],
];

const SRC = resolve(dirname(fileURLToPath(import.meta.url)));

interface Place {
  unit: string;
  level: number;
}

// The longest unit of the order that the module path (relative to src, without extension) falls in.
function placeOf(modulePath: string): Place | undefined {
  let found: Place | undefined;
  ORDER.forEach((units, level) => {
    for (const unit of units) {
      if ((modulePath === unit || modulePath.startsWith(`${unit}/`)) && (!found || unit.length > found.unit.length)) {
        found = { unit, level };
      }
    }
  });
  return found;
}

function sourceFiles(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) ? [path] : [];
  });
}

const IMPORT = /^\s*(?:import|export)\s+(type\s+)?(?:[^'"]*?\s+from\s+)?['"](\.[^'"]+)['"]/gm;

export function layeringViolations(files: string[], read: (file: string) => string): string[] {
  const found: string[] = [];
  for (const file of files) {
    const own = relative(SRC, file).replace(/\.tsx?$/, '');
    const ownPlace = placeOf(own);
    for (const match of read(file).matchAll(IMPORT)) {
      if (match[1] || match[2].endsWith('.css')) continue;
      const target = relative(SRC, resolve(dirname(file), match[2])).replace(/\.tsx?$/, '');
      const targetPlace = placeOf(target);
      const where = `${own} imports ${target}`;
      if (!ownPlace || !targetPlace) {
        found.push(`${where} (outside the folder order)`);
      } else if (ownPlace.unit !== targetPlace.unit && targetPlace.level > ownPlace.level) {
        found.push(`${where} (${ownPlace.unit} is below ${targetPlace.unit})`);
      } else if (targetPlace.level === ownPlace.level && dirname(own) !== dirname(target) &&
                 ownPlace.unit !== targetPlace.unit) {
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
});
