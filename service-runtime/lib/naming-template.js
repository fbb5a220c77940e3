// How a job's naming template is judged before the job exists. Workers render a template with the engine's naming
// (src/core/naming.cpp) and upload each file under the name it renders; a template whose names this service would
// refuse at every upload, the depth map's files named after them included, is refused at the job's creation
// instead, with the reason the engine's programs give, so a local and a distributed job take the same templates.

import { depthMapNames, fileNameProblem } from './file-name-rule.js';
import { WHITE_SPACE, normalizeName } from './name-claims.js';

export const DEFAULT_NAMING_TEMPLATE = '{lat},{lon}_{year}-{month}_{panoid}_d{heading}_z{zoom}.jpg';

// The engine's sample panorama, its values written as the engine writes them ({lat} and {lon} with 8 decimals, the
// month with two digits), in the order the engine replaces them.
const SAMPLE_ID = 'PANORAMA_ID_0123456789';
const SAMPLE_VALUES = [
  ['provider', 'google'],
  ['source_id', SAMPLE_ID],
  ['panoid', SAMPLE_ID],
  ['lat', '-33.86785000'],
  ['lon', '151.21429000'],
  ['year', '2024'],
  ['month', '07'],
  ['heading', '270'],
  ['zoom', '3'],
];
const BLANK = new RegExp(`^${WHITE_SPACE}*$`, 'u');

/** The name the engine renders from `template` for its sample panorama. */
export function sampleFileName(template) {
  let text = BLANK.test(template) ? DEFAULT_NAMING_TEMPLATE : template;
  for (const [name, value] of SAMPLE_VALUES) text = text.replaceAll(`{${name}}`, value);
  const lower = text.replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (!lower.endsWith('.jpg') && !lower.endsWith('.jpeg')) text += '.jpg';
  return normalizeName(text);
}

/** Why no job may use `template` (the engine's words), or null when it may. */
export function templateProblem(template) {
  const sample = sampleFileName(template);
  let why = fileNameProblem(sample);
  // The depth map's files are named after the image, a few bytes longer: a name with no room left for them would
  // have its panoramas fail whenever depth maps are saved.
  for (const beside of why === null ? depthMapNames(sample) : []) {
    const problem = fileNameProblem(beside);
    if (problem === null) continue;
    why = `leaves no room for the depth map files beside it: ${JSON.stringify(beside)} ${problem}`;
    break;
  }
  if (why === null) return null;
  return `naming template ${JSON.stringify(template)} renders file names such as ${JSON.stringify(sample)}, ` +
    `but a file name ${why}`;
}
