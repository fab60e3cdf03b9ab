import { useCallback, useEffect, useState } from 'react';
import TitleBar from './components/TitleBar.jsx';
import ActivateScreen from './screens/ActivateScreen.jsx';
import MainScreen from './screens/MainScreen.jsx';
import ServicesScreen from './screens/ServicesScreen.jsx';
import AccountScreen from './screens/AccountScreen.jsx';
import { fetchConfig } from './api.js';
import {
  getConnectionStatus,
  openTelegram,
  setMinimizeOnClose,
  startConnection,
  stopConnection,
  subscribeTrayEvents,
} from './bridge/index.js';
import { failureText } from './failureText.js';
import { loadSettings, saveSettings, updateSettings } from './settings.js';

export const CONNECT_FAILED_TEXT = 'Ошибка подключения';

// A write that storage refused must not pass unnoticed: the key store in particular can fail
// when the system's secret service is unavailable.
function reportSaveFailure(failure) {
  console.error(failure);
  window.alert(failureText(failure, 'Не удалось сохранить настройки'));
}

function pushMinimizeOnClose(enabled) {
  setMinimizeOnClose(enabled).catch((error) => console.error(error));
}

export default function App() {
  const [screen, setScreen] = useState('main');
  const [settings, setSettings] = useState(() => loadSettings());
  const [connected, setConnected] = useState(false);
  const [busy, setBusy] = useState(false);

  // Start-up: choose the screen and learn whether the engine already runs.
  useEffect(() => {
    if (!settings.key) setScreen('activate');
    getConnectionStatus()
      .then(
        (running) => setConnected(running),
        () => {},
      )
      // From here the page is usable. The mark stays in the page's timeline, so start-up can be
      // timed (bench/) and profiled without attaching a debugger while the page loads.
      .finally(() => performance.mark('corvane-start-up-answered'));
    // Runs once, with the record read when App was created.
  }, []);

  // The host follows the working copy's close preference, saved or not.
  useEffect(() => {
    pushMinimizeOnClose(settings.minimizeOnClose);
  }, [settings.minimizeOnClose]);

  const toggleConnection = useCallback(async () => {
    if (!settings.key) {
      setScreen('activate');
      return;
    }
    setBusy(true);
    if (connected) {
      try {
        await stopConnection();
        setConnected(false);
      } catch (error) {
        console.error(error);
      } finally {
        setBusy(false);
      }
      return;
    }
    try {
      const reply = await fetchConfig(
        settings.key,
        settings.mode,
        settings.selectedServices,
        settings.apiUrl,
      );
      // The host receives the parsed document written out again, not the reply's bytes.
      await startConnection(JSON.stringify(reply.singbox));
      setConnected(true);
    } catch (error) {
      console.error(error);
      window.alert(failureText(error, CONNECT_FAILED_TEXT));
    } finally {
      setBusy(false);
    }
  }, [settings, connected]);

  // Renewed whenever the state changes, so the tray always acts on the current state.
  useEffect(() => {
    const onTrayConnect = () => {
      setScreen('main');
      toggleConnection();
    };
    const onTrayDisconnect = () => {
      stopConnection().then(
        () => setConnected(false),
        (error) => console.error(error),
      );
    };
    return subscribeTrayEvents(onTrayConnect, onTrayDisconnect);
  }, [connected, settings, toggleConnection]);

  const replaceFromStorage = useCallback(async (change) => {
    const record = await updateSettings(change);
    setSettings(record);
    return record;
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

  const onLogout = async () => {
    stopConnection().catch(() => {});
    try {
      await replaceFromStorage({ key: '' });
    } catch (error) {
      reportSaveFailure(error);
      return;
    }
    setConnected(false);
    setScreen('activate');
  };

  const onChange = (patch) => setSettings((current) => ({ ...current, ...patch }));

  const onSave = async () => {
    try {
      await saveSettings(settings);
    } catch (error) {
      reportSaveFailure(error);
      return;
    }
    pushMinimizeOnClose(settings.minimizeOnClose);
    setScreen('main');
  };

  const goMain = () => setScreen('main');

  return (
    <div className="app">
      <div className="app-backdrop" aria-hidden="true" />
      <TitleBar
        onSettings={screen === 'main' ? () => setScreen('account') : undefined}
        onTelegram={() => openTelegram().catch((error) => console.error(error))}
        showBack={screen === 'services' || screen === 'account'}
        onBack={goMain}
      />
      <main className="content">
        {screen === 'activate' && (
          <ActivateScreen apiUrl={settings.apiUrl} onActivated={onActivated} />
        )}
        {screen === 'main' && settings.key && (
          <MainScreen
            mode={settings.mode}
            connected={connected}
            connecting={busy}
            userKey={settings.key}
            onModeChange={onModeChange}
            onToggleConnection={toggleConnection}
            onSelectServices={() => setScreen('services')}
          />
        )}
        {screen === 'services' && (
          <ServicesScreen selected={settings.selectedServices} onToggle={onToggle} onBack={goMain} />
        )}
        {screen === 'account' && (
          <AccountScreen
            settings={settings}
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
