// The page's one persistent record. Everything but the account key lives in localStorage under
// `corvane_settings`; the key lives in protected storage (the host's, or sessionStorage outside
// the desktop shell) and the stored record always carries it empty.
import { DEFAULT_API_URL } from './config.js';
import { failureText } from './failureText.js';
import { readAccountKey, writeAccountKey } from '../bridge/index.js';

export const STORAGE_KEY = 'corvane_settings';

/** The services a new record routes in combined mode (ids of the services catalogue). */
export const DEFAULT_SERVICES = Object.freeze(['telegram', 'discord', 'youtube']);

export const DEFAULT_SETTINGS = Object.freeze({
  key: '',
  mode: 'combined',
  selectedServices: Object.freeze([...DEFAULT_SERVICES]),
  autostart: 'none',
  minimizeOnStart: false,
  minimizeOnClose: true,
  // Full mode only, and only with the engine service (blocking.js).
  blockWithoutVpn: false,
  allowLan: true,
  apiUrl: DEFAULT_API_URL,
});

function freshDefaults() {
  return { ...DEFAULT_SETTINGS, selectedServices: [...DEFAULT_SETTINGS.selectedServices] };
}

/** An empty or local address never reaches the network: it becomes DEFAULT_API_URL. */
export function resolveApiUrl(address) {
  if (!address || address.includes('localhost') || address.includes('127.0.0.1')) {
    return DEFAULT_API_URL;
  }
  return address;
}

/**
 * The page's settings record with its account key. The protected key is read asynchronously, so
 * it is read once before the first render (loadProtectedKey) and kept here, which lets load()
 * stay synchronous. One store is made at start and handed down; nothing lives in this module.
 */
export function createSettingsStore() {
  // The protected key as last read or written.
  let protectedKey = '';
  // The host's text when a key may be stored but could not be read (a keyring that refused).
  let protectedKeyFailure = null;
  // Saves run one after another, so that an update always starts from what the previous one
  // stored even though the key write to protected storage is asynchronous.
  let lastSave = Promise.resolve();

  // The protected key is kept apart from the record, so a broken record does not sign the user out.
  const signedDefaults = () => ({ ...freshDefaults(), key: protectedKey });

  /** Never fails: anything unreadable yields a fresh copy of the defaults. */
  function load() {
    try {
      const text = window.localStorage.getItem(STORAGE_KEY);
      if (!text) return signedDefaults();
      const stored = JSON.parse(text);
      if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) {
        return signedDefaults();
      }
      const record = { ...freshDefaults(), ...stored };
      // An earlier version kept the key in clear in the record; it still signs the user in and
      // moves into protected storage at the next save.
      record.key = protectedKey || record.key;
      record.apiUrl = resolveApiUrl(record.apiUrl);
      return record;
    } catch {
      return signedDefaults();
    }
  }

  function serialised(task) {
    const run = lastSave.then(task, task);
    lastSave = run.catch(() => {});
    return run;
  }

  async function writeRecord(record) {
    // Key first: if protected storage refuses it, the stored record is left as it was.
    await writeAccountKey(record.key);
    protectedKey = record.key;
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify({ ...record, key: '' }));
  }

  return {
    load,

    /**
     * Reads the account key from protected storage; call once before the first render.
     * A failure is kept for keyReadFailure(): the user is not signed out by it.
     */
    async loadProtectedKey() {
      try {
        return this.takeProtectedKey({ key: (await readAccountKey()) || '' });
      } catch (failure) {
        console.error(failure);
        return this.takeProtectedKey({ failure });
      }
    },

    /**
     * Keeps a key already read (`{key}`), or why it could not be (`{failure}`), as
     * loadProtectedKey would: the host hands both to the page at its start.
     */
    takeProtectedKey({ key = '', failure = null }) {
      protectedKey = failure === null ? key : '';
      protectedKeyFailure =
        failure === null ? null : failureText(failure, 'Не удалось прочитать сохранённый ключ.');
      return protectedKey;
    },

    /**
     * The text to show instead of the sign-in screen when the stored key could not be read and
     * no older record signs the user in; null otherwise.
     */
    keyReadFailure: () => (protectedKeyFailure !== null && !load().key ? protectedKeyFailure : null),

    /** Writes the whole record. Failures of either storage propagate. */
    save: (record) => serialised(() => writeRecord(record)),

    /**
     * Applies a change to the stored record (not the caller's in-memory one), saves and returns
     * the result. The change is a partial record, or a function from the stored record to one.
     */
    update: (change) =>
      serialised(async () => {
        const stored = load();
        const patch = typeof change === 'function' ? change(stored) : change;
        const record = { ...stored, ...patch };
        await writeRecord(record);
        return record;
      }),
  };
}
