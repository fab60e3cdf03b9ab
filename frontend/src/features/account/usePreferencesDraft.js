// The account screen's edits: a draft of the preferences that reaches storage and the host only
// on save. Leaving the screen any other way drops it.
import { useCallback, useState } from 'react';
import { setAutostart, setMinimizeOnClose, setMinimizeOnStart } from '../../bridge/index.js';

export const PREFERENCE_FIELDS = Object.freeze([
  'autostart',
  'minimizeOnStart',
  'minimizeOnClose',
  'blockWithoutVpn',
  'allowLan',
]);

const preferencesOf = (record) => Object.fromEntries(PREFERENCE_FIELDS.map((field) => [field, record[field]]));

/** The host follows the window preferences; a host without these commands simply ignores them. */
export function pushWindowPreferences({ minimizeOnClose, minimizeOnStart }) {
  setMinimizeOnClose(minimizeOnClose).catch((error) => console.error(error));
  // The host keeps it for its next start, which hides the window before any page has loaded.
  setMinimizeOnStart(minimizeOnStart).catch((error) => console.error(error));
}

/**
 * `store`: the settings store; `onSaved(record)` gets the record as stored; `canRegisterAutostart()`
 * tells whether the host can register the start at login; `report` shows a failure.
 */
export function usePreferencesDraft({ store, onSaved, canRegisterAutostart, report }) {
  const [draft, setDraft] = useState(null);

  const begin = useCallback(() => setDraft(preferencesOf(store.load())), [store]);
  const change = useCallback((patch) => setDraft((current) => current && { ...current, ...patch }), []);
  const discard = useCallback(() => setDraft(null), []);

  /** Resolves true once stored; a refused write keeps the draft and says why. */
  const save = useCallback(async () => {
    if (!draft) return false;
    let record;
    try {
      // Preferences only: a save never writes the key, so one that races a sign-out cannot sign
      // the user in again.
      record = await store.update(draft);
    } catch (failure) {
      console.error(failure);
      report(typeof failure === 'string' ? failure : failure?.message || 'Не удалось сохранить настройки');
      return false;
    }
    setDraft(null);
    onSaved(record);
    pushWindowPreferences(record);
    // The system's start at login follows the saved option; the user must know when it cannot.
    if (canRegisterAutostart()) {
      setAutostart(record.autostart !== 'none').catch((failure) => {
        console.error(failure);
        report(typeof failure === 'string' ? failure : failure?.message || 'Не удалось сохранить настройки');
      });
    }
    return true;
  }, [draft, store, onSaved, canRegisterAutostart, report]);

  return { draft, begin, change, discard, save };
}
