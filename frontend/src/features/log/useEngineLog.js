// The engine's log while the log screen is open: the last lines read once, then every new line
// the host sends. Lines merge by their number, so the read and the events may overlap or arrive
// in any order without a line lost, doubled or moved.
import { useEffect, useState } from 'react';
import { getEngineLog, subscribeEngineLog } from '../../bridge/index.js';
import { mergeLogLines } from './logLines.js';
import { failureText } from '../../lib/failureText.js';

export function useEngineLog() {
  const [lines, setLines] = useState([]);
  const [failure, setFailure] = useState(null);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    let cancelled = false;
    const add = (incoming) => {
      if (!cancelled) setLines((kept) => mergeLogLines(kept, incoming));
    };
    // Listening first: a line written between the read and the subscription comes either way.
    const unsubscribe = subscribeEngineLog(add);
    getEngineLog()
      .then(add, (error) => {
        console.warn(error);
        if (!cancelled) setFailure(failureText(error, 'Журнал недоступен'));
      })
      .finally(() => {
        if (!cancelled) setLoaded(true);
      });
    return () => {
      cancelled = true;
      unsubscribe();
    };
  }, []);

  return { lines, failure, loaded };
}
