import type { ErrorMessages } from '../i18n/en';

type Rule = [test: (text: string) => boolean, key: keyof ErrorMessages];

const exactly = (expected: string) => (text: string) => text === expected;
const begins = (prefix: string) => (text: string) => text.startsWith(prefix);

// Server error texts that have a friendlier message in the user's language. Order matters: the first match wins.
const RULES: Rule[] = [
  [(text) => text.trim() === '', 'generic'],
  [exactly('Path is empty.'), 'pathEmpty'],
  [exactly('Manifest path is empty.'), 'manifestEmpty'],
  [exactly('Image file is missing.'), 'imageMissing'],
  [(text) => /Command .+ not found/i.test(text), 'backendCommandMissing'],
  [begins('Service unavailable:'), 'serviceUnavailable'],
  [begins('Controller proxy preflight failed:'), 'controllerProxyFailed'],
  [begins('Desktop operation unavailable:'), 'desktopOnly'],
  [exactly('Service health check failed.'), 'serviceHealthFailed'],
  [begins('Service version response could not be read:'), 'serviceVersionReadFailed'],
  [begins('Distributed worker service is unavailable:'), 'distributedUnavailable'],
  // A write call (a cancel, say) that the controller answered with its refusal of the code, passed on as it came.
  [(text) => /^Service returned 403\b/.test(text) && text.includes('invalid_pairing_code'), 'pairingCodeNotTaken'],
  [begins('Distributed worker response could not be read:'), 'distributedReadFailed'],
  [(text) => /^Area metadata server returned 502[\s:]/i.test(text), 'areaMetadataBadGateway'],
  [begins('Area metadata server is unavailable:'), 'areaMetadataUnavailable'],
  [begins('Area metadata response could not be read:'), 'areaMetadataReadFailed'],
  [begins('Area metadata job could not be cancelled:'), 'areaJobCancelFailed'],
  [begins('AREA_RETRY_SOURCE_INVALID:'), 'areaRetrySourceInvalid'],
  [begins('AREA_RETRY_SCHEMA_UNSUPPORTED:'), 'areaRetrySchemaUnsupported'],
  [begins('AREA_RETRY_SCHEMA_INVALID:'), 'areaRetrySchemaInvalid'],
  [begins('AREA_RETRY_COUNT_MISMATCH:'), 'areaRetryCountMismatch'],
  [begins('AREA_RETRY_NONE:'), 'areaRetryNone'],
  [begins('AREA_RETRY_EXPORT_FAILED:'), 'areaRetryExportFailed'],
  [exactly('No failed panoid list is available for this job.'), 'noFailedList'],
  [exactly('No failed panoids matched the selected retry filters.'), 'noFailedMatches'],
];

// How the commands say that a controller did not answer at all (as opposed to answering with a failure).
const UNREACHABLE_PREFIXES = ['Service unavailable:', 'Distributed job service is unavailable:', 'Distributed worker service is unavailable:'];

// The controller's own word for a pairing code it does not take; garvik passes it on in the refusal it answers
// ("Controller rejected this connection: invalid_pairing_code"), whichever command met it.
const PAIRING_CODE_REFUSED = 'invalid_pairing_code';

/** Whether an error text says a controller refused the pairing code it was given. */
export function saysPairingCodeRefused(text: string): boolean {
  return text.includes(PAIRING_CODE_REFUSED);
}

/** Whether an error text says a controller could not be reached. */
export function saysControllerUnreachable(text: string): boolean {
  return UNREACHABLE_PREFIXES.some((prefix) => text.startsWith(prefix));
}

// How the transport says that it made no connection, so that nothing it was to send left this machine: the address
// refused it, named no host, or did not take the connection in time.
const NOT_CONNECTED = /^(Failed to connect to |Couldn't connect to server|Could not resolve (host|proxy)|Connection timed out|Resolving timed out)/;

/**
 * Whether an error text says that a call reached its controller and no answer came back: the call timed out, or the
 * connection ended before the answer. The controller may have done what was asked all the same. A controller that
 * answered (with a refusal too), or to which no connection was made, says otherwise.
 */
export function saysUnanswered(text: string): boolean {
  const prefix = UNREACHABLE_PREFIXES.find((entry) => text.startsWith(entry));
  return prefix !== undefined && !NOT_CONNECTED.test(text.slice(prefix.length).trim());
}

export function errorMessageKey(text: string): keyof ErrorMessages | null {
  return RULES.find(([test]) => test(text))?.[1] ?? null;
}

/** The text to show for an error: its catalogue message when one fits ("{details}" is the error text), else itself. */
export function describeError(text: string, messages: ErrorMessages): string {
  const key = errorMessageKey(text);
  return key === null ? text : messages[key].split('{details}').join(text);
}

/** The message of whatever a command or a handler threw. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}
