import type { ReactNode } from 'react';

/** A card whose one action sits beside its title. */
export function ActionCard(props: { id: string; title: string; action: string; onAction: () => void; busy: boolean; children: ReactNode }) {
  return (
    <section className="card" aria-labelledby={props.id}>
      <div className="act-head">
        <h2 id={props.id} className="card__title">
          {props.title}
        </h2>
        <button type="button" className="button" onClick={props.onAction} disabled={props.busy}>
          {props.action}
        </button>
      </div>
      {props.children}
    </section>
  );
}
