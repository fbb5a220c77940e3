// A flow file keeps a processing plan (its steps and the operation modules they need) so it can be reused on
// other projects.

export type Provider = 'google' | 'mapillary';

export interface Step {
  name: string;
  [parameter: string]: unknown;
}

export interface MetadataFlow {
  schemaVersion: 1;
  format: 'garvik-flow';
  name: string;
  description: string;
  provider: Provider;
  operationModules: string[];
  steps: Step[];
}

export const FLOW_FORMAT = 'garvik-flow';
const NOT_OBJECT = 'The flow file must contain a JSON object.';
const NOT_FLOW = 'This file is not a supported Garvike flow file.';
const BAD_PROVIDER = 'The flow file has an unsupported provider.';
const BAD_STEPS = 'The flow file must contain a valid steps array.';

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function distinctTexts(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const texts = value.filter((item): item is string => typeof item === 'string' && item.trim() !== '');
  return [...new Set(texts)];
}

export function makeFlow(
  name: string,
  description: string,
  provider: Provider,
  operationModules: readonly string[],
  steps: readonly Step[],
): MetadataFlow {
  return {
    schemaVersion: 1,
    format: FLOW_FORMAT,
    name: name.trim() || 'Untitled flow',
    description: description.trim(),
    provider,
    operationModules: distinctTexts(operationModules),
    steps: steps.map((step) => ({ ...step })),
  };
}

/** Reads a flow file's text; a JSON syntax error surfaces as the parser's own message. */
export function readFlow(text: string): MetadataFlow {
  const value: unknown = JSON.parse(text);
  if (!isObject(value)) throw new Error(NOT_OBJECT);
  if (value.format !== FLOW_FORMAT || value.schemaVersion !== 1) throw new Error(NOT_FLOW);
  if (value.provider !== 'google' && value.provider !== 'mapillary') throw new Error(BAD_PROVIDER);
  const steps = value.steps;
  if (!Array.isArray(steps) || !steps.every((step) => isObject(step) && typeof step.name === 'string')) {
    throw new Error(BAD_STEPS);
  }
  return makeFlow(
    typeof value.name === 'string' ? value.name : '',
    typeof value.description === 'string' ? value.description : '',
    value.provider,
    distinctTexts(value.operationModules),
    steps as Step[],
  );
}

export function flowFileText(flow: MetadataFlow): string {
  return `${JSON.stringify(flow, null, 2)}\n`;
}

/** A file name from the flow name: characters unsafe in file names and blanks become single dashes. */
export function flowFileName(name: string): string {
  const stem = name
    .replace(/[\\/:*?"<>|]+/g, '-')
    .replace(/\s+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
  return `${stem || 'garvik-flow'}.garvik-flow.json`;
}
