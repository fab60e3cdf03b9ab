import { describe, expect, it } from 'vitest';
import { DISCONNECTED_STATE, connectionView, errorMark, normalizeConnectionState } from './connectionState.js';

describe('normalizeConnectionState', () => {
  it.each([
    ['a full connected state', { state: 'connected', since: 1000, error: null, latencyMs: 28 }, { state: 'connected', since: 1000, error: null, latencyMs: 28, reason: null }],
    ['an engine-ended state', { state: 'disconnected', since: 5, error: 'sing-box неожиданно завершился.', latencyMs: null }, { state: 'disconnected', since: 5, error: 'sing-box неожиданно завершился.', latencyMs: null, reason: null }],
    ['missing fields', { state: 'connecting' }, { state: 'connecting', since: null, error: null, latencyMs: null, reason: null }],
    ['a fractional latency', { state: 'connected', since: 1, latencyMs: 27.6 }, { state: 'connected', since: 1, error: null, latencyMs: 28, reason: null }],
    ['bad field types', { state: 'connected', since: '1000', error: 7, latencyMs: '28' }, { state: 'connected', since: null, error: null, latencyMs: null, reason: null }],
    ['a negative latency and an empty error', { state: 'connected', since: 1, error: '', latencyMs: -1 }, { state: 'connected', since: 1, error: null, latencyMs: null, reason: null }],
    [
      'an engine restarted after a change of network',
      { state: 'connecting', since: 9, error: null, latencyMs: null, reason: 'Восстановление подключения…' },
      { state: 'connecting', since: 9, error: null, latencyMs: null, reason: 'Восстановление подключения…' },
    ],
    ['a reason that is no text', { state: 'connecting', since: 9, reason: 5 }, { state: 'connecting', since: 9, error: null, latencyMs: null, reason: null }],
    ['an unknown state', { state: 'running', since: 1 }, DISCONNECTED_STATE],
    ['null', null, DISCONNECTED_STATE],
    ['a boolean (an older host\'s status)', true, DISCONNECTED_STATE],
    ['text', 'connected', DISCONNECTED_STATE],
  ])('%s', (_, value, expected) => {
    expect(normalizeConnectionState(value)).toEqual(expected);
  });
});

describe('connectionView', () => {
  it.each([
    ['disconnected', null, { connected: false, busy: false }],
    ['connecting', null, { connected: false, busy: true }],
    ['connected', null, { connected: true, busy: false }],
    ['disconnecting', null, { connected: true, busy: true }],
    // The page fetches the configuration before it asks the host: busy already.
    ['disconnected', 'connect', { connected: false, busy: true }],
    // The host's event came before the answer to the page's start: connected, not "disconnecting".
    ['connected', 'connect', { connected: true, busy: false }],
    ['connected', 'disconnect', { connected: true, busy: true }],
    ['disconnected', 'disconnect', { connected: false, busy: false }],
  ])('%s with %s pending', (state, pending, expected) => {
    expect(connectionView({ state }, pending)).toEqual(expected);
  });
});

describe('errorMark', () => {
  it('tells repeats of one failure from a new one', () => {
    const ended = { state: 'disconnected', since: 10, error: 'x', latencyMs: null };
    expect(errorMark(ended)).toBe(errorMark({ ...ended }));
    expect(errorMark(ended)).not.toBe(errorMark({ ...ended, since: 11 }));
    expect(errorMark({ ...ended, error: null })).toBeNull();
  });
});
