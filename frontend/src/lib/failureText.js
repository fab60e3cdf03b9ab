// The host rejects with plain texts, other failures are error objects: both reach the user as
// their own words; anything else gets the fallback. A request that could not be made at all
// reads the same everywhere, in Russian, whatever words the web engine has for it.

export const NO_CONNECTION_MESSAGE = 'Нет связи с сервером. Проверьте интернет и попробуйте снова.';

// What web engines reject fetch with when no answer came: Chromium, Firefox, WebKit.
const NETWORK_FAILURES = [/^Failed to fetch$/, /^NetworkError when attempting to fetch resource\.?$/, /^Load failed$/];

/** A request that could not be made or got no answer (no network, refused, not resolved). */
export function isNetworkFailure(failure) {
  return failure instanceof TypeError && NETWORK_FAILURES.some((pattern) => pattern.test(failure.message));
}

export function failureText(failure, fallback) {
  if (isNetworkFailure(failure)) return NO_CONNECTION_MESSAGE;
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  return fallback;
}
