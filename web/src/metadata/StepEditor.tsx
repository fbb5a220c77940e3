import type { Language } from '../i18n/language';
import type { Step } from './flow';
import {
  CONDITION_LOGIC,
  CONDITION_OPS,
  type Condition,
  fieldVisible,
  labelIn,
  newStep,
  type Operation,
  type OperationField,
} from './steps';

export interface StepEditorTexts {
  choose: string;
  addStep: string;
  removeStep: string;
  noSteps: string;
  conditionAdd: string;
}

function asText(value: unknown): string {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function ConditionsInput(props: { value: unknown; onChange: (value: Condition[]) => void; addLabel: string; name: string }) {
  const conditions = Array.isArray(props.value) ? (props.value as Condition[]) : [];
  const change = (index: number, patch: Partial<Condition>) =>
    props.onChange(conditions.map((condition, i) => (i === index ? { ...condition, ...patch } : condition)));
  return (
    <div className="pv-conditions">
      {conditions.map((condition, index) => (
        <div className="pv-condition" key={index}>
          {index > 0 && (
            <select aria-label="logic" value={condition.logic} onChange={(e) => change(index, { logic: e.target.value as Condition['logic'] })}>
              {CONDITION_LOGIC.map((logic) => <option key={logic}>{logic}</option>)}
            </select>
          )}
          <input aria-label={`${props.name} key`} value={condition.key} onChange={(e) => change(index, { key: e.target.value })} />
          <select aria-label={`${props.name} op`} value={condition.op} onChange={(e) => change(index, { op: e.target.value as Condition['op'] })}>
            {CONDITION_OPS.map((op) => <option key={op}>{op}</option>)}
          </select>
          <input aria-label={`${props.name} value`} value={condition.value} onChange={(e) => change(index, { value: e.target.value })} />
          <button type="button" onClick={() => props.onChange(conditions.filter((_, i) => i !== index))}>×</button>
        </div>
      ))}
      <button type="button" onClick={() => props.onChange([...conditions, { key: 'latitude', op: '>', value: '', logic: 'and' }])}>
        {props.addLabel}
      </button>
    </div>
  );
}

function FieldInput(props: {
  field: OperationField;
  step: Step;
  language: Language;
  texts: StepEditorTexts;
  onChange: (value: unknown) => void;
  onChoosePath?: (field: OperationField) => Promise<string | null>;
}) {
  const { field, step } = props;
  const label = labelIn(field.label, props.language) || field.key;
  const value = step[field.key];
  let input;
  switch (field.type) {
    case 'boolean':
      input = <input type="checkbox" aria-label={label} checked={value === true} onChange={(e) => props.onChange(e.target.checked)} />;
      break;
    case 'select':
      input = (
        <select aria-label={label} value={asText(value)} onChange={(e) => props.onChange(e.target.value)}>
          {(field.options ?? []).map((option) => (
            <option key={option.value} value={option.value}>{labelIn(option.label, props.language) || option.value}</option>
          ))}
        </select>
      );
      break;
    case 'list':
    case 'json':
      input = <textarea aria-label={label} value={asText(value)} onChange={(e) => props.onChange(e.target.value)} />;
      break;
    case 'conditions':
      return (
        <fieldset className="pv-field">
          <legend>{label}</legend>
          <ConditionsInput value={value} onChange={props.onChange} addLabel={props.texts.conditionAdd} name={label} />
        </fieldset>
      );
    case 'path': {
      const choose = props.onChoosePath;
      input = (
        <span className="pv-row">
          <input aria-label={label} value={asText(value)} onChange={(e) => props.onChange(e.target.value)} />
          {choose && (
            <button type="button" onClick={() => void choose(field).then((path) => path !== null && props.onChange(path))}>
              {props.texts.choose}
            </button>
          )}
        </span>
      );
      break;
    }
    default:
      input = <input aria-label={label} value={asText(value)} onChange={(e) => props.onChange(e.target.value)} />;
  }
  return (
    <label className="pv-field">
      <span>{label}</span>
      {input}
    </label>
  );
}

/** Steps edited against the offered operations; every change hands the whole new list up. */
export function StepEditor(props: {
  steps: Step[];
  operations: Operation[];
  language: Language;
  texts: StepEditorTexts;
  onChange: (steps: Step[]) => void;
  /** Picks a file for a path field; null when nothing was chosen. */
  onChoosePath?: (field: OperationField) => Promise<string | null>;
}) {
  const { steps, operations } = props;
  const replace = (index: number, step: Step) => props.onChange(steps.map((s, i) => (i === index ? step : s)));
  return (
    <div className="pv-steps">
      {steps.length === 0 && <p className="muted">{props.texts.noSteps}</p>}
      {steps.map((step, index) => {
        const operation = operations.find((op) => op.name === step.name);
        return (
          <div className="pv-step" key={index} data-step={step.name}>
            <select
              aria-label={`step ${index + 1}`}
              value={step.name}
              onChange={(e) => {
                const next = operations.find((op) => op.name === e.target.value);
                if (next) replace(index, newStep(next));
              }}
            >
              {operations.map((op) => (
                <option key={op.name} value={op.name}>{labelIn(op.label, props.language) || op.name}</option>
              ))}
            </select>
            {operation?.fields
              .filter((field) => fieldVisible(field, step))
              .map((field) => (
                <FieldInput
                  key={field.key}
                  field={field}
                  step={step}
                  language={props.language}
                  texts={props.texts}
                  onChange={(value) => replace(index, { ...step, [field.key]: value })}
                  onChoosePath={props.onChoosePath}
                />
              ))}
            <button type="button" onClick={() => props.onChange(steps.filter((_, i) => i !== index))}>
              {props.texts.removeStep}
            </button>
          </div>
        );
      })}
      <button
        type="button"
        disabled={operations.length === 0}
        onClick={() => props.onChange([...steps, newStep(operations[0])])}
      >
        {props.texts.addStep}
      </button>
    </div>
  );
}
