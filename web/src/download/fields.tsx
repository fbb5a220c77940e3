import { type InputHTMLAttributes, type ReactNode, useEffect, useId, useState } from 'react';
import { useMessages } from '../app/context';
import { format } from '../i18n/language';
import { clampRound } from '../storage/clean';

// Small labelled inputs of the job form. Numbers are kept inside their ranges as they are typed, so the form always
// holds a configuration the server can read; a typed number the range changed is said so under its field.

export function NumberField(props: {
  label: string;
  value: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
  name?: string;
  disabled?: boolean;
}) {
  // A cleared field keeps the last number until a new one is typed.
  return (
    <OptionalNumberField
      {...props}
      placeholder=""
      onChange={(value) => {
        if (value !== null) props.onChange(value);
      }}
    />
  );
}

/** A number that may be switched off (null), such as a resize width. */
export function OptionalNumberField(props: {
  label: string;
  value: number | null;
  min: number;
  max: number;
  placeholder: string;
  onChange: (value: number | null) => void;
  name?: string;
  disabled?: boolean;
}) {
  const m = useMessages().download;
  // The number last typed and the one the field took instead; gone once the field holds something else.
  const [changed, setChanged] = useState<{ typed: number; used: number } | null>(null);
  useEffect(() => {
    if (changed && props.value !== changed.used) setChanged(null);
  }, [props.value, changed]);
  return (
    <LabelledInput
      label={props.label}
      name={props.name}
      type="number"
      min={props.min}
      max={props.max}
      placeholder={props.placeholder}
      disabled={props.disabled}
      value={props.value ?? ''}
      note={
        changed && (
          <p className="dl-field-note" role="status" data-changed={props.name ?? props.label}>
            {format(m.numberChanged, { min: props.min, max: props.max, typed: changed.typed, used: changed.used })}
          </p>
        )
      }
      onChange={(event) => {
        if (event.target.value.trim() === '') {
          setChanged(null);
          props.onChange(null);
        } else if (Number.isFinite(event.target.valueAsNumber)) {
          const typed = event.target.valueAsNumber;
          const used = clampRound(typed, props.min, props.max);
          setChanged(used === typed ? null : { typed, used });
          props.onChange(used);
        }
      }}
    />
  );
}

/** An input with its label above it, as every field of the forms has, and a note under it when there is one. */
function LabelledInput({ label, note, ...input }: { label: string; note?: ReactNode } & InputHTMLAttributes<HTMLInputElement>) {
  const id = useId();
  return (
    <div className="dl-field">
      <label htmlFor={id}>{label}</label>
      <input id={id} className="input" {...input} />
      {note}
    </div>
  );
}

export function CheckField(props: { label: string; checked: boolean; onChange: (checked: boolean) => void; name?: string }) {
  return (
    <label className="dl-check">
      <input type="checkbox" name={props.name} checked={props.checked} onChange={(event) => props.onChange(event.target.checked)} />
      <span>{props.label}</span>
    </label>
  );
}

/**
 * A text field whose number is read only when it is used: a box corner or a port may be half typed, and the
 * text must stay as typed while the form already sees it as "not a number".
 */
export function useNumberTexts(values: readonly (number | null)[]): [string[], (index: number, text: string) => string[]] {
  const shown = values.map((value) => (value === null || Number.isNaN(value) ? '' : String(value)));
  const [texts, setTexts] = useState(shown);
  const key = JSON.stringify(values.map((value) => (value === null || Number.isNaN(value) ? null : value)));
  useEffect(() => {
    // Follow changes made elsewhere (a profile, another tab) unless the texts already say the same.
    setTexts((current) => (JSON.stringify(current.map(readNumberText)) === key ? current : shown));
  }, [key]);
  const update = (index: number, text: string) => {
    const next = texts.slice();
    next[index] = text;
    setTexts(next);
    return next;
  };
  return [texts, update];
}

/** The number a field's text holds: null when blank, NaN when it is not a number. */
export function readNumberText(text: string): number | null {
  if (text.trim() === '') return null;
  const value = Number(text.trim());
  return Number.isFinite(value) ? value : Number.NaN;
}

export function TextField(props: {
  label: string;
  value: string;
  name: string;
  onChange: (value: string) => void;
  disabled?: boolean;
  maxLength?: number;
}) {
  const { onChange, ...input } = props;
  return <LabelledInput {...input} autoComplete="off" spellCheck={false} onChange={(event) => onChange(event.target.value)} />;
}
