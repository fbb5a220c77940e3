import { invoke } from '../shell/invoke';
import { reportError, toasts } from '../shell/toasts';
import { NodeStore } from './nodeStore';

/** The page's one node store: it outlives the views that show it, as its polling does. */
export const nodeStore = new NodeStore({
  invoke,
  onError: reportError,
  onServiceCheck: (result) => {
    if (result.ok) toasts.show('success', result.message);
    else toasts.show('warning', result.warnings[0] ?? result.message);
  },
});
