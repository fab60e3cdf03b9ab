// The page's whole conversation with the remote configuration service. Failures become errors
// whose messages the screens show unchanged; nothing is retried.
import { resolveApiUrl } from './settings.js';

export const NO_CONNECTION_MESSAGE = 'Нет связи с сервером. Проверьте интернет и попробуйте снова.';
export const INVALID_KEY_MESSAGE = 'Неверный или просроченный ключ';
export const CONFIG_FAILED_MESSAGE = 'Не удалось получить конфигурацию';

/** Checks an account key (sent exactly as given, grouped with its spaces). */
export async function validateKey(key, apiUrl) {
  const base = resolveApiUrl(apiUrl);
  let response;
  try {
    response = await fetch(base + '/api/v1/keys/validate', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ key }),
    });
  } catch {
    throw new Error(NO_CONNECTION_MESSAGE);
  }
  if (!response.ok) throw new Error(INVALID_KEY_MESSAGE);
  return response.json();
}

/** Fetches the engine configuration reply (its `singbox` member) for an account. */
export async function fetchConfig(key, mode, services, apiUrl) {
  const query = new URLSearchParams({ mode, services: services.join(',') }).toString();
  const base = resolveApiUrl(apiUrl);
  const keySegment = encodeURIComponent(key.replace(/\s/g, ''));
  // The platform's own network error is passed on untranslated.
  const response = await fetch(`${base}/api/v1/config/${keySegment}?${query}`);
  if (!response.ok) throw new Error(CONFIG_FAILED_MESSAGE);
  return response.json();
}
