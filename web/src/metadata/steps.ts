import type { MetadataOperation, OperationField, OperationFieldType } from '../shell/commands.generated';
import type { Step } from './flow';

// Steps are edited as loose form values (numbers and lists may still be text); before a step is sent it is
// completed from its operation's defaults and every typed field is turned into the value the program expects.

// Operations are declared once, on the server (src/protocol/metadata_views.h), as the program lists them.
export type FieldType = OperationFieldType;
export type { OperationField };
export type Operation = MetadataOperation;

export const CONDITION_OPS = ['==', '!=', '>', '>=', '<', '<=', 'contains', 'not_contains', 'empty', 'not_empty'] as const;
export const CONDITION_LOGIC = ['and', 'or'] as const;

export interface Condition {
  key: string;
  op: (typeof CONDITION_OPS)[number];
  value: string;
  logic: (typeof CONDITION_LOGIC)[number];
}

const LABEL_INDEX = { zh: 0, en: 1, es: 2, ja: 3 } as const;

/** A four-language label (zh, en, es, ja) in the given language, English when missing. */
export function labelIn(labels: readonly string[] | undefined, language: keyof typeof LABEL_INDEX): string {
  return labels?.[LABEL_INDEX[language]] || labels?.[1] || '';
}

export function fieldVisible(field: OperationField, step: Record<string, unknown>): boolean {
  const rule = field.visibleWhen;
  return !rule || !Array.isArray(rule.in) || rule.in.includes(step[rule.key]);
}

/** A new step of the operation, holding its defaults. */
export function newStep(operation: Operation): Step {
  return { ...structuredClone(operation.defaults), name: operation.name };
}

function fieldValue(field: OperationField, value: unknown): unknown {
  switch (field.type) {
    case 'number': {
      const number = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
      const below = typeof field.min === 'number' && typeof number === 'number' && number < field.min;
      if (typeof number !== 'number' || !Number.isFinite(number) || below) throw new Error(`${field.key} 需要有效数字。`);
      return number;
    }
    case 'list':
      if (typeof value === 'string') {
        let parsed: unknown;
        try {
          parsed = JSON.parse(value);
        } catch {
          parsed = undefined;
        }
        if (!Array.isArray(parsed)) throw new Error(`${field.key} 需要 JSON 数组。`);
        return parsed;
      }
      return value;
    case 'json':
      return typeof value === 'string' ? JSON.parse(value) : value;
    default:
      return value;
  }
}

/** The steps as sent: filled from defaults, hidden fields dropped, typed fields converted; the first fault throws. */
export function fillSteps(steps: readonly Step[], operations: readonly Operation[]): Step[] {
  return steps.map((step) => {
    const operation = operations.find((op) => op.name === step.name);
    if (!operation) throw new Error(`当前来源不支持处理操作：${step.name}`);
    const merged: Record<string, unknown> = { ...structuredClone(operation.defaults), ...step };
    const filled: Step = { name: operation.name };
    const typed = new Map(operation.fields.map((field) => [field.key, field]));
    for (const [key, value] of Object.entries(merged)) {
      if (key === 'name') continue;
      const field = typed.get(key);
      if (!field) {
        filled[key] = value;
      } else if (fieldVisible(field, merged)) {
        filled[key] = fieldValue(field, value);
      }
    }
    return filled;
  });
}

/** Steps whose operation is still offered (after the module list changed). */
export function keepOffered(steps: readonly Step[], operations: readonly Operation[]): Step[] {
  const names = new Set(operations.map((op) => op.name));
  return steps.filter((step) => names.has(step.name));
}
