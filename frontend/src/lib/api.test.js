import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_API_URL } from './config.js';
import {
  CONFIG_FAILED_MESSAGE,
  CancelledError,
  NO_CONNECTION_MESSAGE,
  TIMEOUT_MESSAGE,
  fetchConfig,
  isServiceUnreachable,
  validateKey,
} from './api.js';
import { jsonResponse, stubFetch } from '../../tests/fakes.js';

const KEY = '1234 5678 9012 3456';
const BASE = 'https://vpn.example.org';

describe('validateKey', () => {
  it('posts the grouped key as compact JSON', async () => {
    const fetchMock = stubFetch(() => jsonResponse(200, { ok: true }));
    await expect(validateKey(KEY, BASE)).resolves.toEqual({ ok: true });
    expect(fetchMock).toHaveBeenCalledWith(`${BASE}/api/v1/keys/validate`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"key":"1234 5678 9012 3456"}',
      signal: expect.any(AbortSignal),
    });
  });

  it.each([401, 403, 404, 500])('status %i is an invalid key', async (status) => {
    stubFetch(() => jsonResponse(status, {}));
    await expect(validateKey(KEY, BASE)).rejects.toThrow('Неверный или просроченный ключ');
  });

  it('an unreachable service is no connection, not an invalid key', async () => {
    stubFetch(() => {
      throw new TypeError('Failed to fetch');
    });
    await expect(validateKey(KEY, BASE)).rejects.toThrow(
      'Нет связи с сервером. Проверьте интернет и попробуйте снова.',
    );
  });

  it('a 2xx reply that is not JSON fails with the parser error', async () => {
    stubFetch(() => jsonResponse(200, '<html>'));
    await expect(validateKey(KEY, BASE)).rejects.toBeInstanceOf(SyntaxError);
  });
});

describe('fetchConfig', () => {
  it.each([
    [['telegram', 'discord', 'youtube'], 'combined', 'mode=combined&services=telegram%2Cdiscord%2Cyoutube'],
    [['youtube', 'telegram'], 'combined', 'mode=combined&services=youtube%2Ctelegram'],
    [[], 'full', 'mode=full&services='],
  ])('sends %j in %s mode', async (services, mode, query) => {
    const fetchMock = stubFetch(() => jsonResponse(200, { singbox: {} }));
    await fetchConfig(KEY, mode, services, BASE);
    expect(fetchMock).toHaveBeenCalledWith(`${BASE}/api/v1/config/1234567890123456?${query}`, {
      signal: expect.any(AbortSignal),
    });
  });

  it('encodes the key as one path segment', async () => {
    const fetchMock = stubFetch(() => jsonResponse(200, {}));
    await fetchConfig('12/4 ?#', 'full', [], BASE);
    expect(fetchMock.mock.calls[0][0]).toBe(`${BASE}/api/v1/config/12%2F4%3F%23?mode=full&services=`);
  });

  it('never sends to a local address', async () => {
    const fetchMock = stubFetch(() => jsonResponse(200, {}));
    await fetchConfig(KEY, 'full', [], 'http://localhost:8080');
    expect(fetchMock.mock.calls[0][0]).toMatch(new RegExp(`^${DEFAULT_API_URL}/api/v1/config/`));
  });

  it('returns a reply without singbox unchanged', async () => {
    stubFetch(() => jsonResponse(200, { other: 1 }));
    await expect(fetchConfig(KEY, 'full', [], BASE)).resolves.toEqual({ other: 1 });
  });

  it('a refused configuration has its message', async () => {
    stubFetch(() => jsonResponse(403, {}));
    await expect(fetchConfig(KEY, 'full', [], BASE)).rejects.toThrow('Не удалось получить конфигурацию');
  });

  it.each([
    ['Chromium', new TypeError('Failed to fetch')],
    ['Firefox', new TypeError('NetworkError when attempting to fetch resource.')],
    ['any other refusal', new Error('net::ERR_NAME_NOT_RESOLVED')],
  ])('a request with no answer (%s) says so in Russian', async (_, networkError) => {
    stubFetch(() => {
      throw networkError;
    });
    await expect(fetchConfig(KEY, 'full', [], BASE)).rejects.toThrow(
      'Нет связи с сервером. Проверьте интернет и попробуйте снова.',
    );
  });
});

describe('deadline and cancel', () => {
  afterEach(() => vi.useRealTimers());

  // A request that never answers, but ends when its signal aborts, as fetch does.
  const hanging = () =>
    stubFetch((url, init) => new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))));

  it.each([
    ['the key check', (signal) => validateKey(KEY, BASE, { signal })],
    ['the configuration', (signal) => fetchConfig(KEY, 'full', [], BASE, { signal })],
  ])('%s fails with the timeout text after 15 s, and its request is aborted', async (_, request) => {
    vi.useFakeTimers();
    const fetchMock = hanging();
    const result = request(undefined);
    const settled = vi.fn();
    result.catch(settled);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).rejects.toThrow(TIMEOUT_MESSAGE);
    // A service that does not answer in time is out of reach: a connect may use what was kept.
    await expect(result.catch((failure) => isServiceUnreachable(failure))).resolves.toBe(true);
    expect(fetchMock.mock.calls[0][1].signal.aborted).toBe(true);
  });

  it.each([
    ['the key check', (signal) => validateKey(KEY, BASE, { signal })],
    ['the configuration', (signal) => fetchConfig(KEY, 'full', [], BASE, { signal })],
  ])('%s ends at once on cancel, with CancelledError', async (_, request) => {
    hanging();
    const controller = new AbortController();
    const result = request(controller.signal);
    controller.abort();
    await expect(result).rejects.toBeInstanceOf(CancelledError);
    await expect(result.catch((failure) => isServiceUnreachable(failure))).resolves.toBe(false);
  });
});

describe('which configuration failures mean the service is out of reach', () => {
  it.each([
    ['no answer or a refused connection', () => { throw new TypeError('Failed to fetch'); }, true, NO_CONNECTION_MESSAGE],
    ['a name or a secure connection that failed', () => { throw new TypeError('Load failed'); }, true, NO_CONNECTION_MESSAGE],
    ['a refused key', () => jsonResponse(401, {}), false, CONFIG_FAILED_MESSAGE],
    ['a failing service', () => jsonResponse(502, {}), false, CONFIG_FAILED_MESSAGE],
  ])('%s', async (_, respond, unreachable, message) => {
    stubFetch(respond);
    const failure = await fetchConfig(KEY, 'combined', ['telegram'], BASE).catch((error) => error);
    expect(failure.message).toBe(message);
    expect(isServiceUnreachable(failure)).toBe(unreachable);
  });
});
