import { useCallback, useEffect, useRef, useState } from 'react';
import TitleBar from '../components/TitleBar.jsx';
import Banner from '../components/Banner.jsx';
import ActivateScreen from '../features/account/ActivateScreen.jsx';
import MainScreen from '../features/connection/MainScreen.jsx';
import ServicesScreen from '../features/services/ServicesScreen.jsx';
import AccountScreen from '../features/account/AccountScreen.jsx';
import LogScreen from '../features/log/LogScreen.jsx';
import { openTelegram } from '../bridge/index.js';
import { failureText } from '../lib/failureText.js';
import { useBanner } from '../hooks/useBanner.js';
import { useBlockSupport } from '../hooks/useBlockSupport.js';
import { useNavigation } from '../hooks/useNavigation.js';
import { pushWindowPreferences, usePreferencesDraft } from '../features/account/usePreferencesDraft.js';
import { useStartUpConnect } from '../features/start-up/useStartUpConnect.js';
import { configurationKey, useConnection } from '../features/connection/useConnection.js';
import { useTraffic } from '../features/connection/useTraffic.js';

export { CONNECT_FAILED_TEXT } from '../features/connection/useConnection.js';
export { startUpMode } from '../features/start-up/useStartUpConnect.js';

export const APPLY_BY_RECONNECT_TEXT = 'Переподключитесь, чтобы применить';

/**
 * A change of mode or services while connected starts the engine again with the new
 * configuration, once the main screen shows (a visit to the services screen is one change).
 * Returns whether the running engine still has the old one: a start or stop was under way, or
 * the new configuration could not be fetched.
 */
function useApplyWhileConnected(settings, screen, connection) {
  const wanted = configurationKey(settings.mode, settings.selectedServices);
  const { state, applied, reconnect } = connection;
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  useEffect(() => {
    if (screen !== 'main' || state !== 'connected' || applied === wanted) return;
    reconnect(settingsRef.current);
  }, [screen, state, applied, wanted, reconnect]);
  return state !== 'disconnected' && applied !== wanted;
}

export default function App({ initialConnection, store }) {
  const [settings, setSettings] = useState(() => store.load());
  // Chosen before the first frame, so a signed-out start never shows another screen first.
  const navigation = useNavigation(settings.key ? 'main' : 'activate');
  const { go, back, openLog } = navigation;
  const { banner, report, dismiss } = useBanner();
  const [signingOut, setSigningOut] = useState(false);

  const reportFailure = useCallback(
    (failure) => {
      console.error(failure);
      report(failureText(failure, 'Не удалось сохранить настройки'));
    },
    [report],
  );

  useEffect(() => {
    // From here the page is usable. The mark stays in the page's timeline, so start-up can be
    // timed (bench/) and profiled without attaching a debugger while the page loads.
    performance.mark('corvane-start-up-answered');
    // The host follows the stored window preferences from the start.
    pushWindowPreferences(store.load());
  }, [store]);

  // The tray's connect shows the main screen, or the sign-in screen when there is no key.
  const onTrayConnect = useCallback(
    (record) => {
      go(record.key ? 'main' : 'activate');
      return Boolean(record.key);
    },
    [go],
  );
  const blockSupport = useBlockSupport();
  const connection = useConnection({ initialState: initialConnection, settings, report, onTrayConnect, blockSupport });
  const traffic = useTraffic(connection.state === 'connected');
  const { toggle, cancel, reconnect, stopForSignOut, connectIfDisconnected } = connection;

  const replaceFromStorage = useCallback(
    async (change) => {
      const record = await store.update(change);
      setSettings(record);
      return record;
    },
    [store],
  );

  const canRegisterAutostart = useStartUpConnect({
    store,
    connectIfDisconnected,
    onRegistrationGone: () => replaceFromStorage({ autostart: 'none' }).catch(reportFailure),
  });

  const draft = usePreferencesDraft({
    store,
    onSaved: useCallback(
      (record) => {
        setSettings(record);
        go('main');
      },
      [go],
    ),
    canRegisterAutostart: useCallback(() => canRegisterAutostart.current, [canRegisterAutostart]),
    report,
  });

  const screen = settings.key ? navigation.screen : 'activate';
  const notApplied = useApplyWhileConnected(settings, screen, connection);

  const toggleConnection = useCallback(() => {
    if (!settings.key) {
      go('activate');
      return;
    }
    toggle(settings);
  }, [settings, toggle, go]);

  const onModeChange = (mode) => replaceFromStorage({ mode }).catch(reportFailure);

  // Worked out from the stored list, so that quick clicks build on each other.
  const onToggleService = (id) =>
    replaceFromStorage(({ selectedServices }) => ({
      selectedServices: selectedServices.includes(id)
        ? selectedServices.filter((chosen) => chosen !== id)
        : [...selectedServices, id],
    })).catch(reportFailure);

  // The sign-in screen shows a failure here under its key field.
  const onActivated = async (key) => {
    await replaceFromStorage({ key });
    go('main');
  };

  // The engine is stopped first (a connect under way is cancelled, or stopped once the host has
  // started it): while it may still run, the user stays signed in and sees why, so a tunnel is
  // never left up behind the sign-in screen.
  const onLogout = async () => {
    if (signingOut) return;
    setSigningOut(true);
    try {
      if (!(await stopForSignOut())) return;
      draft.discard();
      await replaceFromStorage({ key: '' });
      go('activate');
    } catch (error) {
      reportFailure(error);
    } finally {
      setSigningOut(false);
    }
  };

  const openAccount = () => {
    draft.begin();
    go('account');
  };
  const leaveAccount = useCallback(() => {
    draft.discard();
    back();
  }, [draft, back]);

  const onReconnect = () => {
    dismiss();
    if (connection.state === 'connected') reconnect(settings);
    else toggleConnection();
  };

  // Escape goes back from the inner screens (dropping the account's draft), cancels a connect
  // that still downloads, and otherwise closes the banner.
  useEffect(() => {
    const onKey = (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (screen === 'account') leaveAccount();
      else if (screen === 'services' || screen === 'log') back();
      else if (screen === 'main' && cancel()) return;
      else if (banner) dismiss();
      else return;
      event.preventDefault();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [screen, banner, back, cancel, dismiss, leaveAccount]);

  // A new screen takes the focus where its content starts, so a keyboard or a screen reader
  // continues there instead of at the top of the page.
  const shownBefore = useRef(screen);
  useEffect(() => {
    if (shownBefore.current === screen) return;
    shownBefore.current = screen;
    const target = document.querySelector('[data-screen-start]');
    target?.focus();
  }, [screen]);

  return (
    <div className="app">
      <div className="app-backdrop" aria-hidden="true" />
      <TitleBar
        onAccount={screen === 'main' ? openAccount : undefined}
        onTelegram={() => openTelegram().catch((error) => console.error(error))}
        onBack={screen === 'services' || screen === 'log' ? back : screen === 'account' ? leaveAccount : undefined}
      />
      {banner && (
        <div className="banner-layer">
          <Banner
            key={banner.id}
            text={banner.text}
            onLog={banner.log && screen !== 'activate' ? () => (dismiss(), openLog(screen)) : undefined}
            onReconnect={banner.reconnect && screen !== 'activate' ? onReconnect : undefined}
            onClose={dismiss}
          />
        </div>
      )}
      <main className="content">
        {screen === 'activate' && <ActivateScreen apiUrl={settings.apiUrl} onActivated={onActivated} />}
        {screen === 'main' && (
          <MainScreen
            mode={settings.mode}
            view={connection.view}
            since={connection.since}
            latencyMs={connection.latencyMs}
            reachable={connection.reachable}
            traffic={traffic}
            note={notApplied ? APPLY_BY_RECONNECT_TEXT : null}
            blocking={connection.blocking}
            onLiftBlock={connection.liftBlock}
            userKey={settings.key}
            onModeChange={onModeChange}
            onToggleConnection={toggleConnection}
            onSelectServices={() => go('services')}
          />
        )}
        {screen === 'services' && (
          <ServicesScreen selected={settings.selectedServices} onToggle={onToggleService} onBack={back} />
        )}
        {screen === 'account' && draft.draft && (
          <AccountScreen
            settings={{ ...settings, ...draft.draft }}
            busy={signingOut}
            blockSupport={blockSupport}
            onChange={draft.change}
            onLogout={onLogout}
            onBack={leaveAccount}
            onSave={draft.save}
            onOpenLog={() => openLog('account')}
          />
        )}
        {screen === 'log' && <LogScreen />}
      </main>
    </div>
  );
}
