// The host rejects with plain texts, other failures are error objects: both reach the user as
// their own words; anything else gets the fallback.
export function failureText(failure, fallback) {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  return fallback;
}
