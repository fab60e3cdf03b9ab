// What the page must know before its first render: the account key (to choose between the
// sign-in and the main screen) and the host's connection state (so no frame shows a state the
// host did not report). The settings store made here is the page's one store.
import { getConnectionState } from './bridge/index.js';
import { DISCONNECTED_STATE } from './connectionState.js';
import { createSettingsStore } from './settings.js';

export async function readStartUpState() {
  const store = createSettingsStore();
  const [, connection] = await Promise.all([
    store.loadProtectedKey(),
    getConnectionState().catch((error) => {
      // The page still starts; it follows the host's events from here.
      console.error(error);
      return DISCONNECTED_STATE;
    }),
  ]);
  return { store, connection };
}
