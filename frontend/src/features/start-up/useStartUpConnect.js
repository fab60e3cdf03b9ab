// Start-up options, with the record read at start: a registration removed by hand shows as
// "none" (and is stored so); a start at login connects when the option asks for it, as a press
// of the power button would, unless an engine already runs.
import { useEffect, useRef } from 'react';
import { getAutostart, getLaunchOptions } from '../../bridge/index.js';

/** The start-up options that connect, and the mode each connects in. */
export function startUpMode(option, lastMode) {
  if (option === 'combined' || option === 'full') return option;
  if (option === 'last') return lastMode;
  return null;
}

// A host without these commands (or a browser) simply has no start-up options.
const unknownWhenRefused = (fallback) => (error) => {
  console.warn(error);
  return fallback;
};

/**
 * Returns a ref that tells whether the host can register the start at login (it answered
 * get_autostart at start). `onRegistrationGone` stores "none" when the registration was removed.
 */
export function useStartUpConnect({ store, connectIfDisconnected, onRegistrationGone }) {
  const canRegister = useRef(false);
  const first = useRef({ store, connectIfDisconnected, onRegistrationGone });

  useEffect(() => {
    const { store: settings, connectIfDisconnected: connect, onRegistrationGone: gone } = first.current;
    const record = settings.load();
    let cancelled = false;
    Promise.all([
      getAutostart().catch(unknownWhenRefused(null)),
      getLaunchOptions().catch(unknownWhenRefused({ autostart: false })),
    ]).then(([registered, launch]) => {
      if (cancelled) return;
      canRegister.current = registered !== null;
      if (registered === false && record.autostart !== 'none') {
        gone();
        return;
      }
      const mode = startUpMode(record.autostart, record.mode);
      if (launch.autostart && mode && record.key) connect(record, mode);
    });
    return () => {
      cancelled = true;
    };
  }, []);

  return canRegister;
}
