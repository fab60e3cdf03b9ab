// The page's whole conversation with the remote configuration service. Failures become errors
// whose messages the screens show unchanged; nothing is retried. Every request ends within
// REQUEST_TIMEOUT_MS, and a caller's signal cancels it (a sign-out, a second press).
import { NO_CONNECTION_MESSAGE } from './failureText.js';
import { resolveApiUrl } from './settings.js';

export { NO_CONNECTION_MESSAGE };
export const INVALID_KEY_MESSAGE = 'Неверный или просроченный ключ';
export const CONFIG_FAILED_MESSAGE = 'Не удалось получить конфигурацию';
export const TIMEOUT_MESSAGE = 'Сервер не ответил за 15 секунд. Проверьте интернет и попробуйте снова.';

export const REQUEST_TIMEOUT_MS = 15_000;

/** What a cancelled request rejects with; callers that cancelled expect it and say nothing. */
export class CancelledError extends Error {
  constructor() {
    super('Отменено');
    this.name = 'CancelledError';
  }
}

export const isCancelled = (failure) => failure instanceof CancelledError;

/**
 * Whether a failure means the service could not be reached (no answer, a time-out, a refused
 * connection, a name or a secure connection that failed), as opposed to an answer refusing the
 * request. Only the first lets a connect fall back on the configuration the host kept.
 */
export const isServiceUnreachable = (failure) => failure?.unreachable === true;

const unreachable = (failure) => {
  if (failure && typeof failure === 'object') failure.unreachable = true;
  return failure;
};

/**
 * Runs `request(signal)` (a fetch and the reading of its reply) under a deadline and the caller's
 * `signal`: past the deadline it fails with TIMEOUT_MESSAGE, on the caller's cancel with
 * CancelledError, whatever the request does afterwards.
 */
export function withDeadline(request, signal, timeoutMs = REQUEST_TIMEOUT_MS) {
  if (signal?.aborted) return Promise.reject(new CancelledError());
  const controller = new AbortController();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      controller.abort();
      finish(reject, unreachable(new Error(TIMEOUT_MESSAGE)));
    }, timeoutMs);
    const onCancel = () => {
      controller.abort();
      finish(reject, new CancelledError());
    };
    let done = false;
    function finish(settle, value) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      signal?.removeEventListener('abort', onCancel);
      settle(value);
    }
    signal?.addEventListener('abort', onCancel);
    request(controller.signal).then(
      (value) => finish(resolve, value),
      (failure) => finish(reject, failure),
    );
  });
}

/** Checks an account key (sent exactly as given, grouped with its spaces). */
export function validateKey(key, apiUrl, { signal } = {}) {
  const base = resolveApiUrl(apiUrl);
  return withDeadline(async (deadline) => {
    let response;
    try {
      response = await fetch(base + '/api/v1/keys/validate', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ key }),
        signal: deadline,
      });
    } catch {
      throw new Error(NO_CONNECTION_MESSAGE);
    }
    if (!response.ok) throw new Error(INVALID_KEY_MESSAGE);
    return response.json();
  }, signal);
}

/** Fetches the engine configuration reply (its `singbox` member) for an account. */
export function fetchConfig(key, mode, services, apiUrl, { signal } = {}) {
  const query = new URLSearchParams({ mode, services: services.join(',') }).toString();
  const base = resolveApiUrl(apiUrl);
  const keySegment = encodeURIComponent(key.replace(/\s/g, ''));
  return withDeadline(async (deadline) => {
    // No answer reads as at sign-in, not in the web engine's English, and is marked as out of reach.
    let response;
    try {
      response = await fetch(`${base}/api/v1/config/${keySegment}?${query}`, { signal: deadline });
    } catch (failure) {
      throw deadline.aborted ? failure : unreachable(new Error(NO_CONNECTION_MESSAGE));
    }
    if (!response.ok) throw new Error(CONFIG_FAILED_MESSAGE);
    return response.json();
  }, signal);
}
