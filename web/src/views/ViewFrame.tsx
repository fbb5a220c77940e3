import type { ReactNode } from 'react';
import type { ViewId } from '../app/pages';
import { useMessages } from '../app/context';

/** The heading every view shares: its navigation name and what it is for. */
export function ViewFrame(props: { id: ViewId; children?: ReactNode }) {
  const messages = useMessages();
  return (
    <section className="view" aria-labelledby={`view-title-${props.id}`}>
      <header className="view__header">
        <h1 id={`view-title-${props.id}`} className="view__title">
          {messages.nav[props.id]}
        </h1>
        <p className="view__lead">{messages.views[props.id]}</p>
      </header>
      {props.children ?? <p className="muted view__soon">{messages.views.comingSoon}</p>}
    </section>
  );
}
