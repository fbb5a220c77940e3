import { describe, expect, it } from 'vitest';
import en from '../i18n/en';
import { describeError, errorMessageKey, errorText, saysControllerUnreachable } from './errors';

describe('error wording', () => {
  it.each([
    ['', 'generic'],
    ['   ', 'generic'],
    ['Path is empty.', 'pathEmpty'],
    ['Manifest path is empty.', 'manifestEmpty'],
    ['Image file is missing.', 'imageMissing'],
    ['command open_thing not found', 'backendCommandMissing'],
    ['Service unavailable: connection refused', 'serviceUnavailable'],
    ['Controller proxy preflight failed: 407', 'controllerProxyFailed'],
    ['Desktop operation unavailable: open_path', 'desktopOnly'],
    ['Service health check failed.', 'serviceHealthFailed'],
    ['Service version response could not be read: eof', 'serviceVersionReadFailed'],
    ['Distributed worker service is unavailable: timeout', 'distributedUnavailable'],
    ['Distributed worker response could not be read: bad json', 'distributedReadFailed'],
    ['Service returned 403 Forbidden: {"error":"invalid_pairing_code"}', 'pairingCodeNotTaken'],
    ['area metadata server returned 502: upstream', 'areaMetadataBadGateway'],
    ['Area metadata server returned 502 Bad Gateway', 'areaMetadataBadGateway'],
    ['Area metadata server is unavailable: refused', 'areaMetadataUnavailable'],
    ['Area metadata response could not be read: eof', 'areaMetadataReadFailed'],
    ['Area metadata job could not be cancelled: 404', 'areaJobCancelFailed'],
    ['AREA_RETRY_SOURCE_INVALID: x', 'areaRetrySourceInvalid'],
    ['AREA_RETRY_SCHEMA_UNSUPPORTED: x', 'areaRetrySchemaUnsupported'],
    ['AREA_RETRY_SCHEMA_INVALID: x', 'areaRetrySchemaInvalid'],
    ['AREA_RETRY_COUNT_MISMATCH: x', 'areaRetryCountMismatch'],
    ['AREA_RETRY_NONE: x', 'areaRetryNone'],
    ['AREA_RETRY_EXPORT_FAILED: x', 'areaRetryExportFailed'],
    ['No failed panoid list is available for this job.', 'noFailedList'],
    ['No failed panoids matched the selected retry filters.', 'noFailedMatches'],
  ])('maps %j to %s', (text, key) => {
    expect(errorMessageKey(text)).toBe(key);
  });

  it.each([
    'Path is empty. ',
    'path is empty.',
    'Area metadata server returned 5021',
    'Service returned 403 Forbidden: {"error":"pairing_code_required"}',
    'Area metadata server returned 502',
    'Command not available in web mode: x',
    'service unavailable: lower case',
    'Web 模式运行在服务器上，无法打开本机窗口；请在服务器上直接查看对应目录。',
  ])('shows %j as it is', (text) => {
    expect(errorMessageKey(text)).toBeNull();
    expect(describeError(text, en.errors)).toBe(text);
  });

  it('puts the error text where the message asks for details', () => {
    const text = 'Service unavailable: connection refused';
    expect(describeError(text, en.errors)).toBe(`The controller service cannot be reached: ${text}`);
    expect(describeError('Path is empty.', en.errors)).toBe(en.errors.pathEmpty);
  });

  it('takes the message of whatever was thrown', () => {
    expect(errorText(new Error('boom'))).toBe('boom');
    expect(errorText('plain')).toBe('plain');
    expect(errorText({ message: 'shaped' })).toBe('shaped');
    expect(errorText(42)).toBe('42');
  });

  it.each([
    ['Distributed job service is unavailable: Failed to connect to 127.0.0.1 port 9100', true],
    ['Distributed worker service is unavailable: timed out', true],
    ['Service unavailable: connection refused', true],
    // The controller answered: its failure is news of its own, not of its absence.
    ['Distributed job service returned 500.', false],
    ['Distributed job response could not be read: EOF', false],
  ])('tells whether %j says a controller could not be reached', (text, unreachable) => {
    expect(saysControllerUnreachable(text)).toBe(unreachable);
  });
});
