import { useEffect, useState, useSyncExternalStore } from 'react';
import { useApp, useMessages, useSettings } from '../app/context';
import { format, type Messages } from '../i18n/language';
import type { WorkerSetup } from '../storage/workerSetup';
import type { NodeSnapshot } from './nodeStore';
import { nodeStore } from './session';
import './workers.css';

type Texts = Messages['workers'];

/**
 * What the code field needs said beside it: that the running controller was started with another code (and what
 * mends that), and that the code is the well-known default one anybody could bring. The restart stops a controller
 * that another tab may have started for its own work, so it first says which code the controller will run with.
 */
export function PairingNotice(props: {
  setup: WorkerSetup;
  nodes: NodeSnapshot;
  publicCode: boolean;
  restart: () => void;
  m: Texts;
  /** Shown away from the code field: the notice names the tab's code and where it is set. */
  awayFromCode?: boolean;
}) {
  const { setup, nodes, m } = props;
  const [confirming, setConfirming] = useState(false);
  const pairing = nodes.pairing;
  const code = setup.pairingCode.trim();
  const refused = pairing !== null && !pairing.accepted && pairing.code === code;
  const managed = nodes.status?.controllerManaged === true;
  // A question about a notice that went is no question when the notice comes back.
  useEffect(() => {
    if (!refused) setConfirming(false);
  }, [refused]);
  return (
    <>
      {refused && (
        <div className="wk-notice wk-notice--warning" role="alert" data-testid="pairing-mismatch">
          <p>{format(m.pairingRefused, { port: setup.controllerPort })}</p>
          {props.awayFromCode && (
            <p>
              {format(m.codeOfThisTab, { code })} <a href="#/workers">{m.openWorkers}</a>
            </p>
          )}
          <p>{managed ? m.pairingMendManaged : m.pairingMendAdopted}</p>
          {managed && !confirming && (
            <button type="button" className="button" data-action="restart-controller" onClick={() => setConfirming(true)} disabled={nodes.busy}>
              {m.restartWithCode}
            </button>
          )}
          {managed && confirming && (
            <>
              <p data-testid="restart-confirm">{format(m.restartConfirm, { code })}</p>
              <div className="wk-row">
                <button
                  type="button"
                  className="button"
                  data-action="confirm-restart"
                  onClick={() => {
                    setConfirming(false);
                    props.restart();
                  }}
                  disabled={nodes.busy}
                >
                  {m.restartConfirmed}
                </button>
                <button type="button" className="button" data-action="keep-controller" onClick={() => setConfirming(false)}>
                  {m.keepController}
                </button>
              </div>
            </>
          )}
        </div>
      )}
      {props.publicCode && (
        <p className="wk-notice" role="status" data-testid="public-code">
          {m.publicCode}
        </p>
      )}
    </>
  );
}

/**
 * The same notice beside an action of another view that uses the local controller (a Street View collection, a run
 * on the controller's workers): whether the controller running now takes the tab's code is asked while it shows.
 */
export function ControllerCodeNotice() {
  const { settings } = useApp();
  const { workerSetup: setup } = useSettings();
  const nodes = useSyncExternalStore(nodeStore.subscribe, nodeStore.getSnapshot);
  const m = useMessages().workers;
  useEffect(() => nodeStore.comparePairingWhileShown(setup.pairingCode), [setup.pairingCode]);
  return (
    <PairingNotice
      setup={setup}
      nodes={nodes}
      publicCode={false}
      restart={() => void nodeStore.restartController(settings.getSnapshot().workerSetup)}
      m={m}
      awayFromCode
    />
  );
}
