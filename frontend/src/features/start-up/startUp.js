// What the page must know before its first render: the account key (to choose between the
// sign-in and the main screen) and the host's connection state (so no frame shows a state the
// host did not report). The host hands both over with its host object when it can, so the first
// render waits for no call; otherwise they are asked for. The settings store made here is the
// page's one store.
import { getConnectionState, takeFirstScreen } from '../../bridge/index.js';
import { DISCONNECTED_STATE, normalizeConnectionState } from '../../lib/connectionState.js';
import { createSettingsStore } from '../../lib/settings.js';

function askConnectionState() {
  return getConnectionState().catch((error) => {
    // The page still starts; it follows the host's events from here.
    console.error(error);
    return DISCONNECTED_STATE;
  });
}

/** The key as the host handed it over: {key} or {failure}; null when it was not read in time. */
function handedKey(first) {
  if (typeof first.accountKey === 'string') return { key: first.accountKey };
  if (typeof first.accountKeyError === 'string') return { failure: first.accountKeyError };
  return null;
}

/**
 * The store and the connection state for the first render. With everything handed over it
 * settles at once (no call, no module to load); what was not is asked for.
 */
export async function readStartUpState() {
  const first = takeFirstScreen();
  const store = createSettingsStore();
  const key = first && handedKey(first);
  if (key) {
    store.takeProtectedKey(key);
    return { store, connection: normalizeConnectionState(first.connection) };
  }
  const [, connection] = await Promise.all([
    store.loadProtectedKey(),
    first ? normalizeConnectionState(first.connection) : askConnectionState(),
  ]);
  return { store, connection };
}
