import type { Session } from './project';
import { CONDITION_LOGIC, CONDITION_OPS, type Operation } from './steps';

// A plain-text brief about the open revision that a user can paste into an assistant to have a processing plan
// written: what the data is, which fields it has, and the exact shape a plan must take to be loaded back here.

const MAX_EXAMPLES = 3;

function shown(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export function assistantText(session: Session, operations: readonly Operation[]): string {
  const { manifest, summary } = session;
  const provider = manifest.provider === 'google' ? 'google' : 'mapillary';
  const lines: string[] = [
    '# Street-level imagery metadata',
    '',
    `Project: ${manifest.name ?? ''}`,
    `Source: ${provider}`,
    `Revision: ${session.revision}`,
    `Records: ${summary.count ?? 0}; unique images: ${summary.uniqueImages ?? 0}; sequences: ${summary.sequenceCount ?? 0}`,
  ];
  if (summary.timeRange) lines.push(`Time range: ${summary.timeRange.start} to ${summary.timeRange.end}`);
  lines.push(`Records without coordinates: ${summary.missingCoordinates ?? 0}; without a date: ${summary.missingDates ?? 0}`);

  lines.push('', '## Fields', '');
  for (const field of session.fields) {
    const parts = [`- ${field.key}`];
    if (field.type) parts.push(`(${field.type})`);
    if (field.present !== undefined) parts.push(`present in ${field.present}, missing in ${field.missing ?? 0}`);
    if (field.min !== undefined && field.min !== null) parts.push(`min ${shown(field.min)}, max ${shown(field.max)}`);
    const examples = (field.examples ?? []).slice(0, MAX_EXAMPLES).map(shown);
    if (examples.length > 0) parts.push(`e.g. ${examples.join(', ')}`);
    lines.push(parts.join(' '));
  }

  lines.push('', '## Operations', '');
  for (const operation of operations) {
    const params = operation.fields.map((field) => `${field.key}: ${field.type}`).join(', ');
    lines.push(`- ${operation.name}${params ? ` { ${params} }` : ''}`);
  }

  lines.push(
    '',
    '## Processing plan format',
    '',
    'Answer with one JSON object (a flow file):',
    `{"schemaVersion": 1, "format": "garvik-flow", "name": "...", "description": "...", "provider": "${provider}",`,
    ' "operationModules": [], "steps": [{"name": "<operation>", ...its parameters}]}',
    'Steps run in order; each step receives the records the step before it kept.',
    'A condition list is [{"key": "<field>", "op": "<operator>", "value": "<text>", "logic": "and" | "or"}].',
    `Allowed operators: ${CONDITION_OPS.join(' ')}.`,
    `Allowed logic: ${CONDITION_LOGIC.join(', ')}; "and" binds before "or", and the first condition's logic is ignored.`,
    '== and != compare numbers when both sides are numbers, else exact text; > >= < <= compare numbers or ISO dates;',
    'contains and not_contains ignore case; empty and not_empty ignore the value.',
    'filter_by_shape takes a shape_path and a buffer in metres (0 or more).',
  );
  return `${lines.join('\n')}\n`;
}
