// Which screen shows, and where "back" leads from it. The log screen returns to the screen it
// was opened from; the others to the main screen.
import { useCallback, useState } from 'react';

export function useNavigation(initialScreen) {
  const [place, setPlace] = useState({ screen: initialScreen, from: null });
  const go = useCallback((screen) => setPlace({ screen, from: null }), []);
  const openLog = useCallback((from) => setPlace({ screen: 'log', from }), []);
  const back = useCallback(
    () => setPlace((current) => ({ screen: current.screen === 'log' && current.from ? current.from : 'main', from: null })),
    [],
  );
  return { screen: place.screen, go, openLog, back };
}
