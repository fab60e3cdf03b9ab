// Failures shown inside the page, one banner at a time (the latest). A failure while the window
// is hidden (in the tray) asks the host to bring the window forward; a host without that
// command gets the native alert instead, which its window shows itself for.
import { useCallback, useRef, useState } from 'react';
import { showWindow } from '../bridge/index.js';

export function useBanner() {
  const [banner, setBanner] = useState(null);
  const nextId = useRef(1);

  const report = useCallback((text, { log = false, reconnect = false } = {}) => {
    const shown = { id: nextId.current++, text, log, reconnect };
    if (document.visibilityState !== 'hidden') {
      setBanner(shown);
      return;
    }
    showWindow().then(
      () => setBanner(shown),
      () => window.alert(text),
    );
  }, []);

  const dismiss = useCallback(() => setBanner(null), []);
  return { banner, report, dismiss };
}
