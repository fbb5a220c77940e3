import { invoke } from '../shell/invoke';
import { saysControllerUnreachable, saysPairingCodeRefused } from '../shell/errors';
import { reportError, toasts } from '../shell/toasts';
import { NodeStore } from './nodeStore';

/** Takes down what said the controller could not be reached: it answers again. */
export const controllerAnswersAgain = () =>
  toasts.withdraw((toast) => toast.kind === 'error' && saysControllerUnreachable(toast.text));

// The toast of the last service check; "Service is reachable." must not outstay the controller it speaks of.
let serviceCheckToast: number | null = null;

/** The page's one node store: it outlives the views that show it, as its polling does. */
export const nodeStore = new NodeStore({
  invoke,
  onError: reportError,
  onServiceCheck: (result) => {
    serviceCheckToast = result.ok
      ? toasts.show('success', result.message)
      : toasts.show('warning', result.warnings[0] ?? result.message);
  },
  onServiceCheckGone: () => {
    if (serviceCheckToast !== null) toasts.dismiss(serviceCheckToast);
    serviceCheckToast = null;
  },
  // A failure to reach the controller, kept up while the controller answers again, would read as a current fault.
  onControllerBack: controllerAnswersAgain,
  // The controller's refusal of a code, kept up once it takes the form's code, would read as a current fault.
  onPairingAccepted: () => toasts.withdraw((toast) => toast.kind === 'error' && saysPairingCodeRefused(toast.text)),
});
