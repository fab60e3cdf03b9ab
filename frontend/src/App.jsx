import { useCallback, useEffect, useRef, useState } from 'react';
import TitleBar from './components/TitleBar.jsx';
import ActivateScreen from './screens/ActivateScreen.jsx';
import MainScreen from './screens/MainScreen.jsx';
import ServicesScreen from './screens/ServicesScreen.jsx';
import AccountScreen from './screens/AccountScreen.jsx';
import {
  getAutostart,
  getLaunchOptions,
  openTelegram,
  setAutostart,
  setMinimizeOnClose,
  setMinimizeOnStart,
  subscribeTrayEvents,
} from './bridge/index.js';
import { failureText } from './failureText.js';
import { loadSettings, updateSettings } from './settings.js';
import { useConnection } from './useConnection.js';

export { CONNECT_FAILED_TEXT } from './useConnection.js';

// A write that storage refused must not pass unnoticed: the key store in particular can fail
// when the system's secret service is unavailable.
function reportSaveFailure(failure) {
  console.error(failure);
  window.alert(failureText(failure, 'Не удалось сохранить настройки'));
}

function pushMinimizeOnClose(enabled) {
  setMinimizeOnClose(enabled).catch((error) => console.error(error));
}

// The host keeps it for its next start, which hides the window before any page has loaded.
function pushMinimizeOnStart(enabled) {
  setMinimizeOnStart(enabled).catch((error) => console.error(error));
}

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

// The account screen edits preferences only: a save never writes the key, so a save that runs
// after a sign-out (or races one) cannot sign the user in again.
function withoutKey({ key, ...preferences }) {
  return preferences;
}

export default function App({ initialConnection }) {
  const [settings, setSettings] = useState(() => loadSettings());
  // Chosen before the first frame, so a signed-out start never shows another screen first.
  const [screen, setScreen] = useState(() => (settings.key ? 'main' : 'activate'));
  const [signingOut, setSigningOut] = useState(false);
  const connection = useConnection(initialConnection);
  // Whether the host can register the start at login: it answered get_autostart at start. A host
  // without the command (or a browser) is not asked to register anything.
  const canRegisterAutostart = useRef(false);

  useEffect(() => {
    // From here the page is usable. The mark stays in the page's timeline, so start-up can be
    // timed (bench/) and profiled without attaching a debugger while the page loads.
    performance.mark('corvane-start-up-answered');
  }, []);

  // The host follows the working copy's close preference, saved or not.
  useEffect(() => {
    pushMinimizeOnClose(settings.minimizeOnClose);
  }, [settings.minimizeOnClose]);

  useEffect(() => {
    pushMinimizeOnStart(settings.minimizeOnStart);
  }, [settings.minimizeOnStart]);

  const { toggle, trayDisconnect, stopForSignOut, connectIfDisconnected } = connection;


  const toggleConnection = useCallback(() => {
    if (!settings.key) {
      setScreen('activate');
      return;
    }
    toggle(settings);
  }, [settings, toggle]);

  // Renewed whenever the settings change, so the tray always acts on the current record.
  useEffect(() => {
    const onTrayConnect = () => {
      setScreen('main');
      toggleConnection();
    };
    return subscribeTrayEvents(onTrayConnect, () => trayDisconnect());
  }, [toggleConnection, trayDisconnect]);

  const replaceFromStorage = useCallback(async (change) => {
    const record = await updateSettings(change);
    setSettings(record);
    return record;
  }, []);

  // Start-up options, with the record read at start: a registration removed by hand shows as
  // "none" (and is stored so); a start at login connects when the option asks for it, as a press
  // of the power button would, unless an engine already runs.
  useEffect(() => {
    let cancelled = false;
    Promise.all([
      getAutostart().catch(unknownWhenRefused(null)),
      getLaunchOptions().catch(unknownWhenRefused({ autostart: false })),
    ]).then(async ([registered, launch]) => {
      if (cancelled) return;
      canRegisterAutostart.current = registered !== null;
      if (registered === false && settings.autostart !== 'none') {
        await replaceFromStorage({ autostart: 'none' }).catch(reportSaveFailure);
        return;
      }
      const mode = startUpMode(settings.autostart, settings.mode);
      if (launch.autostart && mode && settings.key) connectIfDisconnected(settings, mode);
    });
    return () => {
      cancelled = true;
    };
    // Once, with the record read when App was created.
  }, []);

  const onModeChange = (mode) => replaceFromStorage({ mode }).catch(reportSaveFailure);

  // Worked out from the stored list, which the working copy's list always equals, so that quick
  // clicks build on each other.
  const onToggle = (id) =>
    replaceFromStorage(({ selectedServices }) => ({
      selectedServices: selectedServices.includes(id)
        ? selectedServices.filter((chosen) => chosen !== id)
        : [...selectedServices, id],
    })).catch(reportSaveFailure);

  // The sign-in screen shows a failure here under its key field.
  const onActivated = async (key) => {
    await replaceFromStorage({ key });
    setScreen('main');
  };

  // The engine is stopped first: while it may still run, the user stays signed in (and sees why
  // in the alert), so a tunnel is never left up behind the sign-in screen.
  const onLogout = async () => {
    if (signingOut) return;
    setSigningOut(true);
    try {
      if (!(await stopForSignOut())) return;
      await replaceFromStorage({ key: '' });
      setScreen('activate');
    } catch (error) {
      reportSaveFailure(error);
    } finally {
      setSigningOut(false);
    }
  };

  const onChange = (patch) => setSettings((current) => ({ ...current, ...patch }));

  const onSave = async () => {
    const preferences = withoutKey(settings);
    let record;
    try {
      record = await updateSettings(preferences);
    } catch (error) {
      reportSaveFailure(error);
      return;
    }
    setSettings((current) => ({ ...current, key: record.key }));
    pushMinimizeOnClose(preferences.minimizeOnClose);
    pushMinimizeOnStart(preferences.minimizeOnStart);
    setScreen('main');
    // The system's start at login follows the saved option; the user must know when it cannot.
    if (canRegisterAutostart.current) {
      setAutostart(preferences.autostart !== 'none').catch(reportSaveFailure);
    }
  };

  const goMain = () => setScreen('main');

  // Without a key only the sign-in screen has anything to show.
  const shown = settings.key ? screen : 'activate';

  return (
    <div className="app">
      <div className="app-backdrop" aria-hidden="true" />
      <TitleBar
        onSettings={shown === 'main' ? () => setScreen('account') : undefined}
        onTelegram={() => openTelegram().catch((error) => console.error(error))}
        showBack={shown === 'services' || shown === 'account'}
        onBack={goMain}
      />
      <main className="content">
        {shown === 'activate' && <ActivateScreen apiUrl={settings.apiUrl} onActivated={onActivated} />}
        {shown === 'main' && (
          <MainScreen
            mode={settings.mode}
            connected={connection.connected}
            connecting={connection.busy}
            since={connection.since}
            latencyMs={connection.latencyMs}
            reason={connection.reason}
            userKey={settings.key}
            onModeChange={onModeChange}
            onToggleConnection={toggleConnection}
            onSelectServices={() => setScreen('services')}
          />
        )}
        {shown === 'services' && (
          <ServicesScreen selected={settings.selectedServices} onToggle={onToggle} onBack={goMain} />
        )}
        {shown === 'account' && (
          <AccountScreen
            settings={settings}
            busy={signingOut}
            onChange={onChange}
            onLogout={onLogout}
            onBack={goMain}
            onSave={onSave}
          />
        )}
      </main>
    </div>
  );
}
