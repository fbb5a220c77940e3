import { format, type Messages } from '../../i18n/language';
import type { NodeSnapshot } from '../../nodes/nodeStore';
import type { WorkerSetup } from '../../storage/workerSetup';

type Texts = Messages['workers'];

/**
 * What the code field needs said beside it: that the running controller was started with another code (and what
 * mends that), and that the code is the well-known default one anybody could bring.
 */
export function PairingNotice(props: {
  setup: WorkerSetup;
  nodes: NodeSnapshot;
  publicCode: boolean;
  restart: () => void;
  m: Texts;
}) {
  const { setup, nodes, m } = props;
  const pairing = nodes.pairing;
  const refused = pairing !== null && !pairing.accepted && pairing.code === setup.pairingCode.trim();
  const managed = nodes.status?.controllerManaged === true;
  return (
    <>
      {refused && (
        <div className="wk-notice wk-notice--warning" role="alert" data-testid="pairing-mismatch">
          <p>{format(m.pairingRefused, { port: setup.controllerPort })}</p>
          <p>{managed ? m.pairingMendManaged : m.pairingMendAdopted}</p>
          {managed && (
            <button
              type="button"
              className="button"
              data-action="restart-controller"
              onClick={props.restart}
              disabled={nodes.busy}
            >
              {m.restartWithCode}
            </button>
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
