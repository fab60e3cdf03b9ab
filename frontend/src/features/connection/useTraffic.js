// The tunnel's figures as the host reads them: only while connected (and the host reads them
// only while the window is shown). Forgotten when the connection goes, so a new one starts clean.
import { useEffect, useState } from 'react';
import { subscribeTraffic } from '../../bridge/index.js';
import { normalizeTraffic } from './trafficFormat.js';

export function useTraffic(connected) {
  const [figures, setFigures] = useState(null);
  useEffect(() => {
    if (!connected) {
      setFigures(null);
      return undefined;
    }
    return subscribeTraffic((payload) => {
      const next = normalizeTraffic(payload);
      if (next) setFigures(next);
    });
  }, [connected]);
  return connected ? figures : null;
}
