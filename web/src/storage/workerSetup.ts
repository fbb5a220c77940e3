import { clampRound, isFiniteNumber, isObject, portOrNull } from './clean';

export type NodeMode = 'controller' | 'worker';

export interface PairedController {
  url: string;
  /** Empty when the code was not entered in this browser session (codes are not kept beyond it). */
  pairingCode: string;
  nodeName: string;
  maxWorkers: number;
  proxyPort: number | null;
}

export interface WorkerSetup {
  nodeMode: NodeMode;
  controllerUrl: string;
  controllerPort: number;
  pairingCode: string;
  nodeName: string;
  maxWorkers: number;
  proxyPort: number | null;
  storageMode: 'upload-back';
  outputDir: '';
  pairedControllers: PairedController[];
}

/** Pairing codes by role: the code of this setup and those of the remembered controllers, by URL. */
export interface PairingCodes {
  current?: string;
  controllers?: Record<string, string>;
}

export const DEFAULT_CONTROLLER_URL = 'http://127.0.0.1:8787';
export const DEFAULT_CONTROLLER_PORT = 8787;
// The worker program's controller command starts with the same code when none is given, so the two meet without
// any setup on a single machine. A build may choose another one.
export const DEFAULT_PAIRING_CODE: string =
  (import.meta.env?.VITE_GARVIK_DEFAULT_PAIRING_CODE as string | undefined) || 'BRISKO-TEN-LOAM';
export const MAX_PAIRED_CONTROLLERS = 16;

const PAIRING_CODE = /^[A-Za-z0-9_-]{4,64}$/;
const PAIRING_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-';

export function isValidPairingCode(code: string): boolean {
  return PAIRING_CODE.test(code.trim());
}

export function trimControllerUrl(url: string): string {
  return url.trim().replace(/\/+$/, '');
}

export function isValidControllerUrl(url: string): boolean {
  return /^https?:\/\/\S+$/.test(trimControllerUrl(url));
}

/** "GARVIK-xxxx-xxxx" from eight random bytes, each taken modulo the 64 code characters. */
export function randomPairingCode(randomBytes: (count: number) => Uint8Array = cryptoBytes): string {
  const bytes = randomBytes(8);
  const chars = Array.from(bytes, (byte) => PAIRING_ALPHABET[byte % 64]);
  return `GARVIK-${chars.slice(0, 4).join('')}-${chars.slice(4, 8).join('')}`;
}

function cryptoBytes(count: number): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(count));
}

export function defaultWorkerSetup(defaultNodeName: string): WorkerSetup {
  return {
    nodeMode: 'controller',
    controllerUrl: DEFAULT_CONTROLLER_URL,
    controllerPort: DEFAULT_CONTROLLER_PORT,
    pairingCode: DEFAULT_PAIRING_CODE,
    nodeName: defaultNodeName,
    maxWorkers: 8,
    proxyPort: null,
    storageMode: 'upload-back',
    outputDir: '',
    pairedControllers: [],
  };
}

function cleanPairedController(raw: unknown, codes: PairingCodes): PairedController | null {
  if (!isObject(raw) || typeof raw.url !== 'string') return null;
  const url = trimControllerUrl(raw.url);
  if (!isValidControllerUrl(url)) return null;
  const code = codes.controllers?.[url] ?? raw.pairingCode;
  if (code !== undefined && (typeof code !== 'string' || !isValidPairingCode(code))) return null;
  const nodeName = raw.nodeName === undefined ? '' : raw.nodeName;
  if (typeof nodeName !== 'string' || nodeName.length > 80) return null;
  const maxWorkers = raw.maxWorkers === undefined ? 8 : raw.maxWorkers;
  if (!Number.isInteger(maxWorkers) || (maxWorkers as number) < 1 || (maxWorkers as number) > 128) return null;
  return {
    url,
    pairingCode: typeof code === 'string' ? code.trim() : '',
    nodeName,
    maxWorkers: maxWorkers as number,
    proxyPort: portOrNull(raw.proxyPort),
  };
}

/**
 * The setup from its stored JSON. Pairing codes come from `codes` (the session's copy); a code still found in the
 * stored JSON (older layouts) is honoured once and dropped on the next write.
 */
export function readWorkerSetup(raw: unknown, codes: PairingCodes, defaultNodeName: string): WorkerSetup {
  const setup = defaultWorkerSetup(defaultNodeName);
  if (!isObject(raw)) {
    if (typeof codes.current === 'string') setup.pairingCode = codes.current;
    return setup;
  }
  const controllers: PairedController[] = [];
  for (const entry of Array.isArray(raw.pairedControllers) ? raw.pairedControllers : []) {
    const controller = cleanPairedController(entry, codes);
    if (controller && !controllers.some((known) => known.url === controller.url)) controllers.push(controller);
  }
  const storedCode = codes.current ?? raw.pairingCode;
  return {
    ...setup,
    nodeMode: raw.nodeMode === 'worker' ? 'worker' : 'controller',
    controllerUrl: typeof raw.controllerUrl === 'string' ? raw.controllerUrl : setup.controllerUrl,
    controllerPort: isFiniteNumber(raw.controllerPort) ? clampRound(raw.controllerPort, 1024, 65535) : setup.controllerPort,
    pairingCode: typeof storedCode === 'string' ? storedCode : setup.pairingCode,
    nodeName: typeof raw.nodeName === 'string' ? raw.nodeName : setup.nodeName,
    maxWorkers: isFiniteNumber(raw.maxWorkers) ? clampRound(raw.maxWorkers, 1, 128) : setup.maxWorkers,
    proxyPort: portOrNull(raw.proxyPort),
    pairedControllers: controllers.slice(0, MAX_PAIRED_CONTROLLERS),
  };
}

/** The setup as kept in local storage: everything but the pairing codes. */
export function storedWorkerSetup(setup: WorkerSetup): Record<string, unknown> {
  return {
    nodeMode: setup.nodeMode,
    controllerUrl: setup.controllerUrl,
    controllerPort: setup.controllerPort,
    nodeName: setup.nodeName,
    maxWorkers: setup.maxWorkers,
    proxyPort: setup.proxyPort,
    storageMode: setup.storageMode,
    outputDir: setup.outputDir,
    pairedControllers: setup.pairedControllers.map(({ pairingCode: _code, ...rest }) => rest),
  };
}

/** The pairing codes of the setup, as kept in session storage. */
export function pairingCodesOf(setup: WorkerSetup): PairingCodes {
  const controllers: Record<string, string> = {};
  for (const controller of setup.pairedControllers) {
    if (controller.pairingCode !== '') controllers[controller.url] = controller.pairingCode;
  }
  return { current: setup.pairingCode, controllers };
}

export function readPairingCodes(raw: unknown): PairingCodes {
  if (!isObject(raw)) return {};
  const controllers: Record<string, string> = {};
  if (isObject(raw.controllers)) {
    for (const [url, code] of Object.entries(raw.controllers)) {
      if (typeof code === 'string') controllers[url] = code;
    }
  }
  return { current: typeof raw.current === 'string' ? raw.current : undefined, controllers };
}

/** The controller goes to the front; an entry with the same URL is replaced and the list kept to its limit. */
export function rememberController(list: readonly PairedController[], controller: PairedController): PairedController[] {
  const entry = { ...controller, url: trimControllerUrl(controller.url) };
  return [entry, ...list.filter((known) => known.url !== entry.url)].slice(0, MAX_PAIRED_CONTROLLERS);
}
