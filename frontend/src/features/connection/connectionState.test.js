import { describe, expect, it } from 'vitest';
import { DISCONNECTED_STATE, normalizeConnectionState } from '../../lib/connectionState.js';
import { connectionView, errorMark } from './connectionView.js';
import { advanceState } from './useConnection.js';

const FULL = { reachable: true, reason: null, blocking: false };

describe('normalizeConnectionState', () => {
  it.each([
    ['a full connected state', { state: 'connected', since: 1000, error: null, latencyMs: 28 }, { state: 'connected', since: 1000, error: null, latencyMs: 28, ...FULL }],
    ['an engine-ended state', { state: 'disconnected', since: 5, error: 'sing-box неожиданно завершился.', latencyMs: null }, { state: 'disconnected', since: 5, error: 'sing-box неожиданно завершился.', latencyMs: null, ...FULL }],
    ['missing fields', { state: 'connecting' }, { state: 'connecting', since: null, error: null, latencyMs: null, ...FULL }],
    ['a fractional latency', { state: 'connected', since: 1, latencyMs: 27.6 }, { state: 'connected', since: 1, error: null, latencyMs: 28, ...FULL }],
    ['bad field types', { state: 'connected', since: '1000', error: 7, latencyMs: '28', reachable: 0, reason: 5 }, { state: 'connected', since: null, error: null, latencyMs: null, ...FULL }],
    ['a negative latency and an empty error', { state: 'connected', since: 1, error: '', latencyMs: -1 }, { state: 'connected', since: 1, error: null, latencyMs: null, ...FULL }],
    ['a tunnel that passes nothing', { state: 'connected', since: 1, latencyMs: null, reachable: false }, { state: 'connected', since: 1, error: null, latencyMs: null, reachable: false, reason: null, blocking: false }],
    ['the host reconnecting by itself', { state: 'connecting', since: 1, reason: 'Восстановление подключения…' }, { state: 'connecting', since: 1, error: null, latencyMs: null, reachable: true, reason: 'Восстановление подключения…', blocking: false }],
    ['a block held while disconnected', { state: 'disconnected', since: 1, blocking: true }, { state: 'disconnected', since: 1, error: null, latencyMs: null, ...FULL, blocking: true }],
    ['a block that is not a boolean', { state: 'disconnected', since: 1, blocking: 'yes' }, { state: 'disconnected', since: 1, error: null, latencyMs: null, ...FULL }],
    ['an unknown state', { state: 'running', since: 1 }, DISCONNECTED_STATE],
    ['null', null, DISCONNECTED_STATE],
    ['a boolean (an older host\'s status)', true, DISCONNECTED_STATE],
    ['text', 'connected', DISCONNECTED_STATE],
  ])('%s', (_, value, expected) => {
    expect(normalizeConnectionState(value)).toEqual(expected);
  });
});

describe('connectionView', () => {
  const view = (state, options, extra = {}) => connectionView({ ...DISCONNECTED_STATE, state, ...extra }, options);
  it.each([
    ['disconnected', {}, {}, { phase: 'disconnected', text: 'Отключено', up: false, preparing: false, locked: false }],
    ['connecting', {}, {}, { phase: 'connecting', text: 'Подключение…', up: false, preparing: false, locked: true }],
    ['connecting', {}, { reason: 'Восстановление подключения…' }, { phase: 'connecting', text: 'Восстановление подключения…', up: false, preparing: false, locked: true }],
    ['connected', {}, {}, { phase: 'connected', text: 'Подключено', up: true, preparing: false, locked: false }],
    ['disconnecting', {}, {}, { phase: 'disconnecting', text: 'Отключение…', up: true, preparing: false, locked: true }],
    // The page fetches the configuration before it asks the host: connecting already, and a
    // press cancels.
    ['disconnected', { preparing: true }, {}, { phase: 'connecting', text: 'Подключение…', up: false, preparing: true, locked: false }],
    // A new configuration downloads for a running engine: still connected.
    ['connected', { preparing: true }, {}, { phase: 'connected', text: 'Подключено', up: true, preparing: false, locked: false }],
    ['disconnected', { ended: true }, {}, { phase: 'ended', text: 'Соединение прервано', up: false, preparing: false, locked: false }],
  ])('%s %j %j', (state, options, extra, expected) => {
    expect(view(state, options, extra)).toEqual(expected);
  });
});

describe('advanceState', () => {
  const ENDED = 'sing-box неожиданно завершился.';
  it.each([
    ['connected, then disconnected with an error: ended', { state: 'connected', since: 1 }, { state: 'disconnected', since: 2, error: ENDED }, true],
    ['a failed start is no end', { state: 'connecting', since: 1 }, { state: 'disconnected', since: 2, error: 'x' }, false],
    ['a repeat of the end stays ended', { state: 'disconnected', since: 2, error: ENDED, ended: true }, { state: 'disconnected', since: 2, error: ENDED }, true],
    ['a plain disconnect', { state: 'disconnecting', since: 1 }, { state: 'disconnected', since: 2 }, false],
  ])('%s', (_, previous, raw, ended) => {
    expect(advanceState({ ...DISCONNECTED_STATE, ...previous }, raw).ended).toBe(ended);
  });

  it('keeps the engine\'s start through disconnecting', () => {
    const up = advanceState({}, { state: 'connected', since: 100 });
    const stopping = advanceState(up, { state: 'disconnecting', since: 900 });
    expect([up.connectedSince, stopping.connectedSince]).toEqual([100, 100]);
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
