import { describe, expect, it } from 'vitest';
import { INCOMPLETE_JOIN_COMMAND, joinCommand, NOT_A_JOIN_COMMAND, readJoinCommand } from './joinCommand';

describe('join command', () => {
  it('carries an address and a code with reserved characters there and back', () => {
    const text = joinCommand('http://192.168.1.20:8787/base?x=1&y', 'GARVIK-a_b-Z9');
    expect(text.startsWith('garvik://join?server=http%3A%2F%2F192.168.1.20')).toBe(true);
    expect(readJoinCommand(`  ${text}\n`)).toEqual({ server: 'http://192.168.1.20:8787/base?x=1&y', code: 'GARVIK-a_b-Z9' });
  });

  it('trims the server and drops its trailing slashes', () => {
    expect(readJoinCommand('garvik://join?server=%20https%3A%2F%2Fctl.lan%2F%2F%20&code=%20abcd%20')).toEqual({
      server: 'https://ctl.lan',
      code: 'abcd',
    });
  });

  it.each([
    ['http://join?server=http%3A%2F%2Fa&code=abcd', NOT_A_JOIN_COMMAND],
    ['garvik://leave?server=http%3A%2F%2Fa&code=abcd', NOT_A_JOIN_COMMAND],
    ['not a url at all', NOT_A_JOIN_COMMAND],
    ['', NOT_A_JOIN_COMMAND],
    ['garvik://join?server=http%3A%2F%2Fa', INCOMPLETE_JOIN_COMMAND],
    ['garvik://join?code=abcd', INCOMPLETE_JOIN_COMMAND],
    ['garvik://join?server=ftp%3A%2F%2Fa&code=abcd', INCOMPLETE_JOIN_COMMAND],
    ['garvik://join?server=http%3A%2F%2Fa&code=abc', INCOMPLETE_JOIN_COMMAND],
    ['garvik://join?server=http%3A%2F%2Fa&code=ab%2Fcd', INCOMPLETE_JOIN_COMMAND],
  ])('refuses %j', (text, message) => {
    expect(() => readJoinCommand(text)).toThrow(message);
  });
});
