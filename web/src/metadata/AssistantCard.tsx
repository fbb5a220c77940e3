import { useState } from 'react';
import { assistantText } from './assistant';
import type { Session } from './project';
import type { ProjectRoom } from './projectRoom';

/** The assistant text last made, kept shown for a manual copy. */
export function useAssistantDraft() {
  return useState<string | null>(null);
}

/** Makes a text that describes the open project and its operations for an assistant, and copies it. */
export function AssistantCard(props: { room: ProjectRoom; session: Session; draft: ReturnType<typeof useAssistantDraft> }) {
  const { room, session } = props;
  const { texts: m, attempt } = room;
  const [assistant, setAssistant] = props.draft;

  const copyForAssistant = () =>
    attempt(async () => {
      const text = assistantText(session, room.state.operations);
      setAssistant(text);
      try {
        await navigator.clipboard.writeText(text);
        room.notify(m.copied);
      } catch {
        // Without clipboard access (a plain-http page on another machine) the text stays shown for a manual copy.
        room.notify(m.copyManually);
      }
    });

  return (
    <section className="pv-card">
      <h2>{m.assistantTitle}</h2>
      <div className="pv-row">
        <button type="button" onClick={copyForAssistant}>{m.copyAssistant}</button>
      </div>
      {assistant !== null && <textarea className="pv-assistant" readOnly value={assistant} data-testid="assistant-text" rows={8} />}
    </section>
  );
}
