import { useId, useState } from 'react';
import { NumberField, OptionalNumberField, TextField } from '../../download/fields';
import type { Messages } from '../../i18n/language';
import { joinServerUrl, localControllerUrl } from '../../nodes/nodeStatus';
import { controllerDown, type NodeSnapshot } from '../../nodes/nodeStore';
import { nodeStore } from '../../nodes/session';
import { reportError, toasts } from '../../shell/toasts';
import { joinCommand, readJoinCommand } from '../../storage/joinCommand';
import { DEFAULT_PAIRING_CODE, randomPairingCode, type WorkerSetup } from '../../storage/workerSetup';
import { PairingNotice } from '../../nodes/PairingNotice';

type Texts = Messages['workers'];

/** This machine's part on the LAN: a controller with its local worker, or a worker of a controller elsewhere. */
export function SetupCard(props: {
  setup: WorkerSetup;
  /** The setup as stored right now: a click may follow an edit whose render has not happened yet. */
  latest: () => WorkerSetup;
  nodes: NodeSnapshot;
  edit: (patch: Partial<WorkerSetup>) => void;
  save: (setup: WorkerSetup) => void;
  m: Texts;
}) {
  const { setup, nodes, edit, m } = props;
  const busy = nodes.busy;
  const worker = setup.nodeMode === 'worker';
  const [joinText, setJoinText] = useState('');
  const latest = props.latest;
  // A join command is only worth copying while its controller runs to take the worker in.
  const joinable = nodes.status?.controllerRunning === true && !controllerDown(nodes);
  const pairing = nodes.pairing;
  const codeRefused = pairing !== null && !pairing.accepted && pairing.code === setup.pairingCode.trim();

  const startController = () =>
    void (latest().pairingCode.trim() === '' ? nodeStore.ensureLocalService(latest()) : nodeStore.startController(latest()));
  const startLocalWorker = () =>
    void nodeStore.startWorker(
      latest(),
      { serverUrl: localControllerUrl(latest().controllerPort), pairingCode: latest().pairingCode, nodeName: latest().nodeName, remember: false },
      props.save,
    );
  const startRemoteWorker = () =>
    void nodeStore.startWorker(
      latest(),
      { serverUrl: latest().controllerUrl, pairingCode: latest().pairingCode, nodeName: latest().nodeName, remember: true },
      props.save,
    );
  const useJoin = () => {
    try {
      const target = readJoinCommand(joinText);
      edit({ controllerUrl: target.server, pairingCode: target.code });
      setJoinText('');
    } catch (error) {
      reportError(error);
    }
  };

  return (
    <section className="card" aria-labelledby="wk-setup-title">
      <h2 id="wk-setup-title" className="card__title">
        {m.setup}
      </h2>
      <fieldset className="wk-mode">
        <legend className="dl-label">{m.mode}</legend>
        {(['controller', 'worker'] as const).map((mode) => (
          <label key={mode} className="dl-check">
            <input type="radio" name="nodeMode" value={mode} checked={setup.nodeMode === mode} onChange={() => edit({ nodeMode: mode })} />
            <span>{mode === 'controller' ? m.modeController : m.modeWorker}</span>
          </label>
        ))}
      </fieldset>

      {worker && (
        <>
          <div className="wk-row">
            <TextField label={m.pasteJoin} name="joinCommand" value={joinText} onChange={setJoinText} />
            <button type="button" className="button" onClick={useJoin} disabled={joinText.trim() === ''}>
              {m.useJoin}
            </button>
          </div>
          <TextField label={m.controllerUrl} name="controllerUrl" value={setup.controllerUrl} onChange={(value) => edit({ controllerUrl: value })} />
        </>
      )}
      {!worker && (
        <NumberField
          label={m.controllerPort}
          name="controllerPort"
          value={setup.controllerPort}
          min={1024}
          max={65535}
          onChange={(value) => edit({ controllerPort: value })}
        />
      )}
      <div className="wk-row">
        <TextField label={m.pairingCode} name="pairingCode" value={setup.pairingCode} onChange={(value) => edit({ pairingCode: value })} />
        <button type="button" className="button" onClick={() => edit({ pairingCode: randomPairingCode() })}>
          {m.randomCode}
        </button>
      </div>
      {!worker && (
        <PairingNotice
          setup={setup}
          nodes={nodes}
          publicCode={setup.pairingCode.trim() === DEFAULT_PAIRING_CODE}
          restart={() => void nodeStore.restartController(latest())}
          m={m}
        />
      )}
      <OptionalNumberField
        label={m.proxyPort}
        name="proxyPort"
        value={setup.proxyPort}
        min={1}
        max={65535}
        placeholder=""
        onChange={(value) => edit({ proxyPort: value })}
      />
      <TextField label={m.nodeName} name="nodeName" value={setup.nodeName} onChange={(value) => edit({ nodeName: value })} />
      <NumberField label={m.maxWorkers} name="maxWorkers" value={setup.maxWorkers} min={1} max={128} onChange={(value) => edit({ maxWorkers: value })} />

      <div className="dl-row dl-actions">
        {worker ? (
          <button type="button" className="button button--primary" data-action="start-worker" onClick={startRemoteWorker} disabled={busy}>
            {m.connectWorker}
          </button>
        ) : (
          <>
            <button type="button" className="button button--primary" data-action="start-controller" onClick={startController} disabled={busy}>
              {m.startController}
            </button>
            <button type="button" className="button" data-action="start-local-worker" onClick={startLocalWorker} disabled={busy}>
              {m.startLocalWorker}
            </button>
            <button type="button" className="button" data-action="check-service" onClick={() => void nodeStore.checkService()}>
              {m.checkService}
            </button>
          </>
        )}
        <button type="button" className="button" data-action="stop-local" onClick={() => void nodeStore.stopLocalService()} disabled={busy}>
          {m.stopLocal}
        </button>
      </div>

      {/* A join command with a code the controller refuses would only fail on the other machine. */}
      {!worker && joinable && !codeRefused && (
        <JoinCommand text={joinCommand(joinServerUrl(nodes.status, setup.controllerPort), setup.pairingCode.trim())} m={m} />
      )}
      {!worker && !joinable && (
        <p className="muted" data-testid="join-unavailable">
          {m.joinNeedsController}
        </p>
      )}
      {worker && setup.pairedControllers.length > 0 && (
        <div>
          <h3 className="wk-subtitle">{m.pairedControllers}</h3>
          <ul className="wk-list">
            {setup.pairedControllers.map((controller) => (
              <li key={controller.url} className="wk-row">
                <span className="wk-mono">{controller.url}</span>
                <button
                  type="button"
                  className="link-button"
                  onClick={() =>
                    edit({
                      controllerUrl: controller.url,
                      pairingCode: controller.pairingCode || setup.pairingCode,
                      nodeName: controller.nodeName || setup.nodeName,
                      maxWorkers: controller.maxWorkers,
                      proxyPort: controller.proxyPort ?? setup.proxyPort,
                    })
                  }
                >
                  {m.useController}
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

function JoinCommand(props: { text: string; m: Texts }) {
  const { m } = props;
  const id = useId();
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(props.text);
    } catch {
      // The clipboard API needs a secure origin, which a LAN address is not: copy through a selection instead.
      const field = document.getElementById(id) as HTMLInputElement | null;
      field?.select();
      if (!document.execCommand('copy')) return;
    }
    toasts.show('success', m.copied);
  };
  return (
    <div className="dl-field">
      <label htmlFor={id}>{m.joinCommand}</label>
      <div className="wk-row">
        <input id={id} className="input wk-mono" readOnly value={props.text} data-testid="join-command" />
        <button type="button" className="button" onClick={() => void copy()}>
          {m.copy}
        </button>
      </div>
      <span className="muted">{m.joinHint}</span>
    </div>
  );
}
