import { describe, expect, it } from 'vitest';
import {
  DEFAULT_PAIRING_CODE,
  isValidControllerUrl,
  isValidPairingCode,
  pairingCodesOf,
  randomPairingCode,
  readPairingCodes,
  readWorkerSetup,
  rememberController,
  storedWorkerSetup,
} from './workerSetup';

const NODE = 'Garvik Worker';

describe('readWorkerSetup', () => {
  it('has the documented defaults', () => {
    expect(readWorkerSetup(undefined, {}, NODE)).toEqual({
      nodeMode: 'controller',
      controllerUrl: 'http://127.0.0.1:8787',
      controllerPort: 8787,
      pairingCode: DEFAULT_PAIRING_CODE,
      nodeName: NODE,
      maxWorkers: 8,
      proxyPort: null,
      storageMode: 'upload-back',
      outputDir: '',
      pairedControllers: [],
    });
    expect(DEFAULT_PAIRING_CODE).toBe('BRISKO-TEN-LOAM');
  });

  it.each([
    [{ controllerPort: 80 }, { controllerPort: 1024 }],
    [{ controllerPort: 70000 }, { controllerPort: 65535 }],
    [{ controllerPort: '9000' }, { controllerPort: 8787 }],
    [{ nodeMode: 'worker' }, { nodeMode: 'worker' }],
    [{ nodeMode: 'Worker' }, { nodeMode: 'controller' }],
    [{ maxWorkers: 0 }, { maxWorkers: 1 }],
    [{ maxWorkers: 500.2 }, { maxWorkers: 128 }],
    [{ proxyPort: 0 }, { proxyPort: null }],
    [{ proxyPort: 7890 }, { proxyPort: 7890 }],
    [{ storageMode: 'local', outputDir: '/x' }, { storageMode: 'upload-back', outputDir: '' }],
  ])('cleans %j to %j', (stored, expected) => {
    expect(readWorkerSetup(stored, {}, NODE)).toMatchObject(expected);
  });

  it('keeps valid remembered controllers and drops the rest', () => {
    const stored = {
      pairedControllers: [
        { url: 'http://10.0.0.2:8787/', nodeName: 'lab', maxWorkers: 4 },
        { url: 'http://10.0.0.2:8787', nodeName: 'duplicate' },
        { url: 'ftp://10.0.0.3', nodeName: 'wrong scheme' },
        { url: 'https://ctl.example', pairingCode: 'abc' },
        { url: 'https://long.example', nodeName: 'n'.repeat(81) },
        { url: 'https://many.example', maxWorkers: 129 },
        { url: 'https://ok.example', pairingCode: 'GOOD-CODE', proxyPort: 99999 },
      ],
    };
    expect(readWorkerSetup(stored, {}, NODE).pairedControllers).toEqual([
      { url: 'http://10.0.0.2:8787', pairingCode: '', nodeName: 'lab', maxWorkers: 4, proxyPort: null },
      { url: 'https://ok.example', pairingCode: 'GOOD-CODE', nodeName: '', maxWorkers: 8, proxyPort: null },
    ]);
  });

  it('keeps at most 16 remembered controllers', () => {
    const pairedControllers = Array.from({ length: 20 }, (_, i) => ({ url: `http://10.0.0.${i + 1}:8787` }));
    expect(readWorkerSetup({ pairedControllers }, {}, NODE).pairedControllers).toHaveLength(16);
  });
});

describe('pairing codes stay out of local storage', () => {
  it('are split off the stored setup and joined back from the session copy', () => {
    const setup = readWorkerSetup(undefined, {}, NODE);
    setup.pairingCode = 'MY-SECRET-CODE';
    setup.pairedControllers = rememberController([], {
      url: 'http://10.0.0.9:8787/', pairingCode: 'REMOTE-CODE-1', nodeName: 'n', maxWorkers: 2, proxyPort: null,
    });
    const local = JSON.stringify(storedWorkerSetup(setup));
    expect(local).not.toContain('MY-SECRET-CODE');
    expect(local).not.toContain('REMOTE-CODE-1');
    expect(local).not.toContain('pairingCode');

    const session = JSON.parse(JSON.stringify(pairingCodesOf(setup)));
    expect(readWorkerSetup(JSON.parse(local), readPairingCodes(session), NODE)).toEqual(setup);
    // Without the session (a new tab), the setup comes back with the default code and codes to be entered again.
    const fresh = readWorkerSetup(JSON.parse(local), {}, NODE);
    expect(fresh.pairingCode).toBe(DEFAULT_PAIRING_CODE);
    expect(fresh.pairedControllers[0].pairingCode).toBe('');
  });
});

describe('pairing code and controller URL rules', () => {
  it.each([
    ['abcd', true],
    ['  A_b-9  ', true],
    ['abc', false],
    ['x'.repeat(64), true],
    ['x'.repeat(65), false],
    ['has space', false],
    ['ünï-code', false],
  ])('pairing code %j valid: %s', (code, valid) => {
    expect(isValidPairingCode(code)).toBe(valid);
  });

  it.each([
    ['http://10.0.0.2:8787', true],
    ['https://ctl.example/', true],
    ['http://', false],
    ['http:///', false],
    ['garvik://join', false],
    ['http://a b', false],
  ])('controller URL %j valid: %s', (url, valid) => {
    expect(isValidControllerUrl(url)).toBe(valid);
  });

  it('draws a random code from 64 characters, each byte taken modulo 64', () => {
    expect(randomPairingCode(() => Uint8Array.from([0, 25, 26, 51, 52, 61, 62, 63 + 64]))).toBe('GARVIK-AZaz-09_-');
    const code = randomPairingCode();
    expect(code).toMatch(/^GARVIK-[A-Za-z0-9_-]{4}-[A-Za-z0-9_-]{4}$/);
    expect(isValidPairingCode(code)).toBe(true);
  });

  it('remembers a controller at the front, replacing the same URL', () => {
    const entry = (url: string, nodeName = '') => ({ url, pairingCode: 'CODE', nodeName, maxWorkers: 8, proxyPort: null });
    const list = [entry('http://a'), entry('http://b')];
    expect(rememberController(list, entry('http://b/', 'new')).map((c) => [c.url, c.nodeName])).toEqual([
      ['http://b', 'new'],
      ['http://a', ''],
    ]);
  });
});
