import { useSyncExternalStore } from 'react';
import { describeError } from '../shell/errors';
import { toasts } from '../shell/toasts';
import { useMessages } from './context';

export function ToastHost() {
  const messages = useMessages();
  const list = useSyncExternalStore(toasts.subscribe, toasts.getSnapshot);
  return (
    <div className="toasts" aria-live="polite">
      {list.map((toast) => (
        <div key={toast.id} className={`toast toast--${toast.kind}`} role={toast.kind === 'error' ? 'alert' : 'status'}>
          <span className="toast__text">
            {toast.kind === 'error' ? describeError(toast.text, messages.errors) : toast.text}
          </span>
          <button
            type="button"
            className="toast__close"
            aria-label={messages.shell.dismiss}
            onClick={() => toasts.dismiss(toast.id)}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
