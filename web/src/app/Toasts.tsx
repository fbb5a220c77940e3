import { useLayoutEffect, useRef, useSyncExternalStore } from 'react';
import { describeError } from '../shell/errors';
import { toasts } from '../shell/toasts';
import { useMessages } from './context';

const TOAST_MARGIN_PX = 16;

/**
 * Keeps room below the page as tall as the messages, so that whatever they float over can be scrolled clear of
 * them: a message never leaves a control out of reach.
 */
function useRoomBelowPage(host: React.RefObject<HTMLDivElement | null>, shown: number) {
  useLayoutEffect(() => {
    const element = host.current;
    if (!element || shown === 0) return;
    const reserve = () => {
      document.body.style.paddingBottom = `${element.offsetHeight + TOAST_MARGIN_PX * 2}px`;
    };
    reserve();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(reserve);
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      document.body.style.paddingBottom = '';
    };
  }, [host, shown]);
}

export function ToastHost() {
  const messages = useMessages();
  const list = useSyncExternalStore(toasts.subscribe, toasts.getSnapshot);
  const host = useRef<HTMLDivElement>(null);
  useRoomBelowPage(host, list.length);
  return (
    <div className="toasts" aria-live="polite" ref={host}>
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
