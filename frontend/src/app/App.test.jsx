import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import App, { startUpMode } from './App.jsx';
import { NO_CONNECTION_MESSAGE } from '../lib/api.js';
import { DEFAULT_SERVICES, STORAGE_KEY, createSettingsStore } from '../lib/settings.js';
import { readStartUpState } from '../features/start-up/startUp.js';
import {
  ENGINE_ENDED_TEXT,
  STOP_FAILED_TEXT,
  deferred,
  installFakeHost,
  jsonResponse,
  stubFetch,
} from '../../tests/fakes.js';

const KEY = '1234 5678 9012 3456';
// The banner names the engine as the user knows it.
const ENGINE_ENDED_SHOWN = 'VPN неожиданно завершился.';
const STOP_FAILED_SHOWN = 'Не удалось остановить VPN.';
const SINGBOX = { log: { level: 'warn' }, outbounds: [{ type: 'direct' }] };

function serviceReplies(overrides = {}) {
  return stubFetch((url) => {
    if (url.includes('/api/v1/config/')) return overrides.config?.() ?? jsonResponse(200, { singbox: SINGBOX });
    if (url.includes('/api/v1/keys/validate')) return overrides.validate?.() ?? jsonResponse(200, {});
    throw new TypeError('Failed to fetch');
  });
}

// The page's clock stands still in these tests (only Date is faked), so timer figures are exact.
const NOW = Date.parse('2026-12-16T01:00:00Z');
const CONNECTED = { state: 'connected', since: NOW - 3_723_000, error: null, latencyMs: 31 };
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

/** Starts the page inside a fake desktop shell, the way main.jsx does. */
async function startInShell({ storedKey = KEY, record, answers, connection, ...hostOptions } = {}) {
  const host = installFakeHost({ storedKey, answers, connection, ...hostOptions });
  if (record) window.localStorage.setItem(STORAGE_KEY, JSON.stringify(record));
  const { store, connection: initialConnection } = await readStartUpState();
  render(<App initialConnection={initialConnection} store={store} />);
  await waitFor(() => expect(host.listenerCount('tray-disconnect')).toBe(1));
  await waitFor(() => expect(host.listenerCount('connection-state')).toBe(1));
  return host;
}

const POWER_NAME = /^(Подключить|Отключить|Отменить подключение)$/;
const powerButton = () => screen.queryByRole('button', { name: POWER_NAME });
const statusText = () => screen.queryByRole('status')?.textContent;
const bannerText = () => screen.queryByRole('alert')?.querySelector('.banner-text').textContent ?? null;
const storedRecord = () => JSON.parse(window.localStorage.getItem(STORAGE_KEY));
const alertSpy = () => vi.spyOn(window, 'alert').mockImplementation(() => {});
const openAccount = () => fireEvent.click(screen.getByRole('button', { name: 'Аккаунт' }));
const clickButton = (name) => fireEvent.click(screen.getByRole('button', { name }));
// The sign-out link asks first; "Выйти" answers it.
const signOut = () => {
  clickButton('Выйти из аккаунта');
  clickButton('Выйти');
};
const quietConsole = () => vi.spyOn(console, 'error').mockImplementation(() => {});

async function connect(host) {
  fireEvent.click(powerButton());
  await waitFor(() => expect(statusText()).toBe('Подключено'));
  return host;
}

describe('start-up', () => {
  it('first start with nothing stored shows the sign-in screen, and no frame of another', async () => {
    stubFetch(() => {
      throw new TypeError('Failed to fetch');
    });
    const { store, connection } = await readStartUpState();
    const seen = [];
    const observer = new MutationObserver(() =>
      seen.push(Boolean(document.querySelector('[aria-label="Аккаунт"], .power-btn'))),
    );
    observer.observe(document.body, { childList: true, subtree: true });
    render(<App initialConnection={connection} store={store} />);
    expect(screen.getByRole('textbox', { name: 'Ключ активации' })).toBeTruthy();
    await act(async () => {});
    observer.disconnect();
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.every((accountShown) => !accountShown)).toBe(true);
    expect(screen.queryByRole('button', { name: 'Назад' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Написать в Telegram' })).toBeTruthy();
  });

  it('reads the key and the connection state before the first render', async () => {
    serviceReplies();
    const host = await startInShell({ record: { minimizeOnClose: false }, connection: CONNECTED });
    expect(host.commands().slice(0, 3)).toEqual(['get_account_key', 'get_connection_state', 'set_minimize_on_close']);
    expect(host.callsOf('set_minimize_on_close')).toEqual([{ enabled: false }]);
    expect(statusText()).toBe('Подключено');
    // The engine's start time, not the page's: the timer tells how long the tunnel is up.
    expect(document.querySelector('.power-timer').textContent).toBe('01:02:03');
    expect(document.querySelector('.ping').textContent).toBe('31 мс');
  });

  it('a failing state query starts disconnected', async () => {
    quietConsole();
    await startInShell({ answers: { get_connection_state: () => Promise.reject('boom') } });
    expect(statusText()).toBe('Отключено');
  });

  it('an error already in the state at start is not reported again', async () => {
    const alert = alertSpy();
    await startInShell({ connection: { state: 'disconnected', since: 1, error: ENGINE_ENDED_TEXT, latencyMs: null } });
    await act(async () => {});
    expect(alert).not.toHaveBeenCalled();
    expect(bannerText()).toBeNull();
  });
});

describe('the page follows the host', () => {
  it.each([
    ['disconnected', {}, 'Отключено', 'Подключить', false, null],
    ['connecting', {}, 'Подключение…', 'Подключить', true, null],
    ['connecting', { reason: 'Восстановление подключения…' }, 'Восстановление подключения…', 'Подключить', true, null],
    ['connected', { latencyMs: 42 }, 'Подключено', 'Отключить', false, '42 мс'],
    ['connected', { latencyMs: null }, 'Подключено', 'Отключить', false, '— мс'],
    ['connected', { latencyMs: 42, reachable: false }, 'Подключено', 'Отключить', false, 'нет связи'],
    ['disconnecting', { latencyMs: 42 }, 'Отключение…', 'Отключить', true, '42 мс'],
    ['bogus', { latencyMs: 42 }, 'Отключено', 'Подключить', false, null],
  ])('%s %j reads %s, the button is named %s', async (state, extra, text, name, locked, ping) => {
    const host = await startInShell();
    act(() => host.setConnection({ state, since: Date.now(), latencyMs: null, ...extra }));
    expect(statusText()).toBe(text);
    const button = screen.getByRole('button', { name });
    // Between states a press would only race the host; the button keeps the focus all along.
    expect(button.getAttribute('aria-disabled')).toBe(String(locked));
    expect(button.disabled).toBe(false);
    expect(document.querySelector('.ping')?.textContent ?? null).toBe(ping);
  });

  it('the engine ending by itself reads "Соединение прервано" with one banner offering the log', async () => {
    const host = await startInShell({ connection: CONNECTED });
    const ended = { state: 'disconnected', since: Date.now(), error: ENGINE_ENDED_TEXT, latencyMs: null };
    act(() => host.setConnection(ended));
    expect(statusText()).toBe('Соединение прервано');
    await waitFor(() => expect(bannerText()).toBe(ENGINE_ENDED_SHOWN));
    expect(screen.getByRole('button', { name: 'Журнал' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Переподключить' })).toBeTruthy();
    act(() => host.setConnection(ended));
    await act(async () => {});
    expect(screen.getAllByRole('alert')).toHaveLength(1);
  });

  it('a failure while connected (the network changed) gets one banner', async () => {
    const host = await startInShell({ connection: CONNECTED });
    const text = 'Нет связи после смены сети. Переподключитесь или проверьте сеть.';
    act(() => host.setConnection({ error: text, reachable: false }));
    await waitFor(() => expect(bannerText()).toBe(text));
    expect(statusText()).toBe('Подключено');
    expect(document.querySelector('.ping').textContent).toBe('нет связи');
    act(() => host.setConnection({ latencyMs: 40 }));
    await act(async () => {});
    expect(screen.getAllByRole('alert')).toHaveLength(1);
  });

  it.each([
    ['with a host that brings the window forward', { show_window: () => null }, 0, 1],
    ['with a host that cannot: the native alert, which the host shows the window for', {}, 1, 0],
  ])('an engine that ends while the window is hidden %s', async (_, answers, alerts, banners) => {
    const alert = alertSpy();
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => 'hidden');
    const host = await startInShell({ connection: CONNECTED, answers });
    act(() => host.setConnection({ state: 'disconnected', since: NOW, error: ENGINE_ENDED_TEXT }));
    await waitFor(() => expect(alert.mock.calls.length + screen.queryAllByRole('alert').length).toBe(1));
    expect(alert).toHaveBeenCalledTimes(alerts);
    expect(screen.queryAllByRole('alert')).toHaveLength(banners);
  });

  it('"Журнал" in the banner opens the log screen', async () => {
    const host = await startInShell({
      connection: CONNECTED,
      answers: { get_engine_log: () => ({ lines: [{ n: 1, level: 'error', text: 'FATAL bad config' }] }) },
    });
    act(() => host.setConnection({ state: 'disconnected', since: NOW, error: ENGINE_ENDED_TEXT }));
    clickButton('Журнал');
    expect(await screen.findByText('FATAL bad config')).toBeTruthy();
    expect(bannerText()).toBeNull();
    clickButton('Назад');
    expect(powerButton()).toBeTruthy();
  });

  it('the timer keeps the connection\'s start across a visit to another screen', async () => {
    await startInShell({ connection: CONNECTED });
    clickButton('Выбрать сервисы');
    clickButton('Назад');
    expect(document.querySelector('.power-timer').textContent).toBe('01:02:03');
  });
});

describe('connect and disconnect', () => {
  it('fetches the configuration and hands the re-written document to the host', async () => {
    const fetchMock = serviceReplies();
    const host = await connect(await startInShell({ record: { selectedServices: ['youtube', 'telegram'] } }));
    expect(fetchMock.mock.calls[0][0]).toMatch(/\/api\/v1\/config\/1234567890123456\?mode=combined&services=youtube%2Ctelegram$/);
    expect(host.callsOf('start_connection')).toEqual([
      { configJson: JSON.stringify(SINGBOX), mode: 'combined', services: ['youtube', 'telegram'] },
    ]);
    expect(screen.getByRole('button', { name: 'Отключить' })).toBeTruthy();
    expect(document.querySelector('.power-timer').textContent).toBe('00:00:00');
  });

  it.each([
    ['the host text', {}, { start_connection: () => Promise.reject('Нужны права администратора для VPN. Подтвердите запрос UAC.') }, 'Нужны права администратора для VPN. Подтвердите запрос UAC.'],
    ['the refused configuration', { config: () => jsonResponse(500, {}) }, {}, 'Не удалось получить конфигурацию'],
    ['no answer from the service, in Russian', { config: () => { throw new TypeError('Failed to fetch'); } }, {}, 'Нет связи с сервером. Проверьте интернет и попробуйте снова.'],
    ['the fallback', {}, { start_connection: () => Promise.reject({ code: 7 }) }, 'Ошибка подключения'],
  ])('a failure shows %s in one banner and stays disconnected', async (_, replies, answers, text) => {
    serviceReplies(replies);
    const alert = alertSpy();
    const consoleError = quietConsole();
    await startInShell({ answers });
    fireEvent.click(powerButton());
    await waitFor(() => expect(bannerText()).toBe(text));
    expect(consoleError).toHaveBeenCalled();
    expect(statusText()).toBe('Отключено');
    await act(async () => {});
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    expect(alert).not.toHaveBeenCalled();
  });

  describe('the configuration service out of reach', () => {
    const NOTICE = 'Сервер Corvane недоступен — подключено с сохранённой конфигурацией от 12.03';

    it.each([
      // The failure handed over is the page's own text for no answer, as at sign-in.
      ['no answer', () => { throw new TypeError('Failed to fetch'); }, NO_CONNECTION_MESSAGE],
      ['a refused connection', () => { throw new TypeError('NetworkError when attempting to fetch resource.'); }, NO_CONNECTION_MESSAGE],
    ])('%s: the host connects with the kept configuration and the page says so', async (_, config, failure) => {
      serviceReplies({ config });
      quietConsole();
      const host = await startInShell({
        record: { mode: 'full', selectedServices: ['telegram'] },
        answers: { start_kept_connection: async () => NOTICE },
      });
      fireEvent.click(powerButton());
      await waitFor(() => expect(statusText()).toBe('Подключено'));
      expect(host.callsOf('start_kept_connection')).toEqual([{ mode: 'full', services: ['telegram'], failure }]);
      expect(host.callsOf('start_connection')).toEqual([]);
      await waitFor(() => expect(bannerText()).toBe(NOTICE));
    });

    it.each([
      ['a refused key', 401],
      ['a failing service', 500],
    ])('%s is no reason to use it: the service answered', async (_, status) => {
      serviceReplies({ config: () => jsonResponse(status, {}) });
      quietConsole();
      const host = await startInShell({ answers: { start_kept_connection: async () => NOTICE } });
      fireEvent.click(powerButton());
      await waitFor(() => expect(bannerText()).toBe('Не удалось получить конфигурацию'));
      expect(host.callsOf('start_kept_connection')).toEqual([]);
      expect(statusText()).toBe('Отключено');
    });

    it('when the kept one fails too, the host names both failures', async () => {
      serviceReplies({ config: () => { throw new TypeError('Failed to fetch'); } });
      quietConsole();
      const both = `${NO_CONNECTION_MESSAGE} Сохранённая конфигурация тоже не подошла: sing-box не запустился: FATAL.`;
      await startInShell({ answers: { start_kept_connection: () => Promise.reject(both) } });
      fireEvent.click(powerButton());
      // The banner names the engine as the user knows it.
      await waitFor(() => expect(bannerText()).toBe(both.replace('sing-box', 'VPN')));
      expect(statusText()).toBe('Отключено');
    });

    it('a connect cancelled while the configuration downloads asks for no kept one', async () => {
      stubFetch((url, init) => new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new TypeError('Failed to fetch')))));
      const host = await startInShell({ answers: { start_kept_connection: async () => NOTICE } });
      fireEvent.click(powerButton());
      await waitFor(() => expect(powerButton().getAttribute('aria-label')).toBe('Отменить подключение'));
      fireEvent.click(powerButton());
      await act(async () => {});
      await waitFor(() => expect(statusText()).toBe('Отключено'));
      expect(host.callsOf('start_kept_connection')).toEqual([]);
    });
  });

  it('own connect, then the engine ends before the answer is weighed: exactly one banner', async () => {
    serviceReplies();
    const host = await startInShell({
      answers: {
        start_connection: async () => {
          // The engine dies right after the host called it connected, while the page's call is
          // still being answered.
          setTimeout(() => host.setConnection({ state: 'disconnected', since: Date.now(), error: ENGINE_ENDED_TEXT }));
        },
      },
    });
    fireEvent.click(powerButton());
    await waitFor(() => expect(bannerText()).toBe(ENGINE_ENDED_SHOWN));
    await act(async () => {});
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    expect(statusText()).toBe('Соединение прервано');
  });

  it('a reconnect that fails replaces "Соединение прервано" with its own failure', async () => {
    const host = await startInShell({ connection: CONNECTED });
    act(() => host.setConnection({ state: 'disconnected', since: Date.now(), error: ENGINE_ENDED_TEXT, latencyMs: null }));
    await waitFor(() => expect(bannerText()).toBe(ENGINE_ENDED_SHOWN));
    serviceReplies({ config: () => { throw new TypeError('Failed to fetch'); } });
    quietConsole();
    clickButton('Переподключить');
    await waitFor(() => expect(bannerText()).toBe('Нет связи с сервером. Проверьте интернет и попробуйте снова.'));
    expect(statusText()).toBe('Отключено');
    // The host's state still carries the old failure: it is not "Соединение прервано" again.
    act(() => host.setConnection({}));
    await act(async () => {});
    expect(statusText()).toBe('Отключено');
    expect(screen.getAllByRole('alert')).toHaveLength(1);
  });

  it('a start the host refuses with the same text as its state reports it once', async () => {
    serviceReplies();
    quietConsole();
    const refusal = 'sing-box не запустился: FATAL bad config.';
    await startInShell({ answers: { start_connection: () => Promise.reject(refusal) } });
    fireEvent.click(powerButton());
    await waitFor(() => expect(bannerText()).toBe('VPN не запустился: FATAL bad config.'));
    await act(async () => {});
    expect(screen.getAllByRole('alert')).toHaveLength(1);
  });

  it('the focus stays on the power button through a whole connect', async () => {
    serviceReplies();
    const slowStart = deferred();
    const host = await startInShell({ answers: { start_connection: () => slowStart.promise } });
    powerButton().focus();
    fireEvent.click(powerButton());
    await waitFor(() => expect(host.callsOf('start_connection')).toHaveLength(1));
    expect(document.activeElement).toBe(powerButton());
    expect(powerButton().getAttribute('aria-disabled')).toBe('true');
    await act(async () => slowStart.resolve());
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    expect(document.activeElement).toBe(powerButton());
  });

  it('a double press during the host\'s start starts one engine and ends connected', async () => {
    serviceReplies();
    const slowStart = deferred();
    const host = await startInShell({ answers: { start_connection: () => slowStart.promise } });
    fireEvent.click(powerButton());
    await waitFor(() => expect(host.callsOf('start_connection')).toHaveLength(1));
    fireEvent.click(powerButton());
    act(() => host.emit('tray-connect'));
    await act(async () => slowStart.resolve());
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    expect(host.state.enginesStarted).toBe(1);
    expect(host.commands()).not.toContain('stop_connection');
    expect(bannerText()).toBeNull();
  });

  it('a second press while the configuration downloads cancels the connect: nothing starts', async () => {
    let answerConfig;
    stubFetch(() => new Promise((resolve) => (answerConfig = () => resolve(jsonResponse(200, { singbox: SINGBOX })))));
    const host = await startInShell();
    fireEvent.click(powerButton());
    await waitFor(() => expect(statusText()).toBe('Подключение…'));
    expect(powerButton().getAttribute('aria-label')).toBe('Отменить подключение');
    fireEvent.click(powerButton());
    await act(async () => answerConfig());
    await act(async () => {});
    expect(statusText()).toBe('Отключено');
    expect(host.commands()).not.toContain('start_connection');
    expect(bannerText()).toBeNull();
  });

  it('the tray\'s connect while the configuration downloads leaves that connect alone', async () => {
    let answerConfig;
    stubFetch(() => new Promise((resolve) => (answerConfig = () => resolve(jsonResponse(200, { singbox: SINGBOX })))));
    const host = await startInShell();
    fireEvent.click(powerButton());
    await waitFor(() => expect(statusText()).toBe('Подключение…'));
    act(() => host.emit('tray-connect'));
    await act(async () => answerConfig());
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    expect(host.callsOf('start_connection')).toHaveLength(1);
  });

  it('Escape on the main screen cancels a connect that still downloads', async () => {
    stubFetch(() => new Promise(() => {}));
    const host = await startInShell();
    fireEvent.click(powerButton());
    await waitFor(() => expect(statusText()).toBe('Подключение…'));
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    await waitFor(() => expect(statusText()).toBe('Отключено'));
    expect(host.commands()).not.toContain('start_connection');
  });

  it.each([
    ['connects', (answer) => answer(jsonResponse(200, { singbox: SINGBOX })), 'Подключено'],
    ['fails', (answer) => answer(jsonResponse(500, {})), 'Отключено'],
    ['is cancelled', () => fireEvent.click(powerButton()), 'Отключено'],
  ])('the host knows the page\'s own connect is under way until it %s', async (_, end, finalStatus) => {
    quietConsole();
    let answerConfig;
    stubFetch(() => new Promise((resolve) => (answerConfig = resolve)));
    const host = await startInShell({ answers: { set_connect_pending: () => null } });
    const told = () => host.commands().filter((c) => ['set_connect_pending', 'start_connection'].includes(c));
    fireEvent.click(powerButton());
    await waitFor(() => expect(host.callsOf('set_connect_pending')).toEqual([{ pending: true }]));
    await act(async () => end(answerConfig));
    await waitFor(() => expect(host.callsOf('set_connect_pending')).toHaveLength(2));
    expect(host.callsOf('set_connect_pending')[1]).toEqual({ pending: false });
    // Over only once the host has the start itself.
    expect(told().at(-1)).toBe('set_connect_pending');
    expect(statusText()).toBe(finalStatus);
  });

  it('a host without the pending command still connects', async () => {
    serviceReplies();
    const host = await connect(await startInShell());
    expect(host.callsOf('start_connection')).toHaveLength(1);
  });

  it('a configuration that never comes ends after 15 s with a clear text', async () => {
    vi.useRealTimers();
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    quietConsole();
    stubFetch(() => new Promise(() => {}));
    const host = installFakeHost({ storedKey: KEY });
    const { store, connection } = await readStartUpState();
    render(<App initialConnection={connection} store={store} />);
    await act(async () => {});
    fireEvent.click(powerButton());
    expect(statusText()).toBe('Подключение…');
    await act(async () => vi.advanceTimersByTimeAsync(14_900));
    expect(bannerText()).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(100));
    expect(bannerText()).toBe('Сервер не ответил за 15 секунд. Проверьте интернет и попробуйте снова.');
    expect(statusText()).toBe('Отключено');
    expect(host.commands()).not.toContain('start_connection');
  });

  it('the answer decides nothing: a start whose event never came shows what the host says', async () => {
    serviceReplies();
    const host = await startInShell();
    const realInvoke = host.host.invoke.getMockImplementation();
    host.host.invoke.mockImplementation(async (command, args) =>
      command === 'start_connection' ? 'Connected' : realInvoke(command, args),
    );
    fireEvent.click(powerButton());
    await waitFor(() => expect(host.commands()).toContain('start_connection'));
    await act(async () => {});
    expect(statusText()).toBe('Отключено');
  });

  it('a failed disconnect is shown once with the host text and stays connected', async () => {
    serviceReplies();
    const consoleError = quietConsole();
    await startInShell({ connection: CONNECTED, answers: { stop_connection: () => Promise.reject(STOP_FAILED_TEXT) } });
    fireEvent.click(powerButton());
    await waitFor(() => expect(bannerText()).toBe(STOP_FAILED_SHOWN));
    expect(consoleError).toHaveBeenCalledWith(STOP_FAILED_TEXT);
    expect(statusText()).toBe('Подключено');
    await act(async () => {});
    expect(screen.getAllByRole('alert')).toHaveLength(1);
  });
});

describe('a change while connected', () => {
  it.each([
    ['the mode', () => clickButton('Полный'), /\?mode=full&services=telegram%2Cdiscord%2Cyoutube$/],
    [
      'the services (applied once, back on the main screen)',
      () => {
        clickButton('Выбрать сервисы');
        fireEvent.click(screen.getByRole('button', { name: 'Roblox' }));
        fireEvent.click(screen.getByRole('button', { name: 'Discord' }));
        return waitFor(() => expect(storedRecord().selectedServices).toEqual(['telegram', 'youtube', 'roblox'])).then(() =>
          clickButton('Назад'),
        );
      },
      /\?mode=combined&services=telegram%2Cyoutube%2Croblox$/,
    ],
  ])('of %s reconnects once with the new configuration', async (_, change, query) => {
    const fetchMock = serviceReplies();
    const host = await connect(await startInShell());
    await change();
    await waitFor(() => expect(host.callsOf('start_connection')).toHaveLength(2));
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    await act(async () => {});
    expect(host.callsOf('start_connection')).toHaveLength(2);
    expect(fetchMock.mock.calls.at(-1)[0]).toMatch(query);
    expect(host.state.enginesStarted).toBe(2);
    expect(screen.queryByText('Переподключитесь, чтобы применить')).toBeNull();
  });

  it('the timer goes on across a reconnect for a change: the session is timed from its start', async () => {
    serviceReplies();
    const host = await startInShell({ connection: CONNECTED });
    clickButton('Полный');
    await waitFor(() => expect(host.callsOf('start_connection')).toHaveLength(1));
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    expect(document.querySelector('.power-timer').textContent).toBe('01:02:03');
  });

  it('while the host is between states it says "Переподключитесь, чтобы применить"', async () => {
    serviceReplies();
    const host = await startInShell({ connection: CONNECTED });
    act(() => host.setConnection({ state: 'disconnecting' }));
    clickButton('Полный');
    expect(await screen.findByText('Переподключитесь, чтобы применить')).toBeTruthy();
    expect(host.commands()).not.toContain('start_connection');
  });

  it('while disconnected it only stores the choice', async () => {
    serviceReplies();
    const host = await startInShell();
    clickButton('Полный');
    await waitFor(() => expect(storedRecord().mode).toBe('full'));
    expect(screen.getByRole('button', { name: 'Полный' }).getAttribute('aria-pressed')).toBe('true');
    expect(host.commands()).not.toContain('start_connection');
  });
});

describe('tray events', () => {
  it('tray-connect toggles: connects when disconnected, disconnects when connected', async () => {
    serviceReplies();
    const host = await startInShell();
    act(() => host.emit('tray-connect'));
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    await waitFor(() => expect(powerButton().getAttribute('aria-disabled')).toBe('false'));
    await act(async () => {});
    act(() => host.emit('tray-connect'));
    await waitFor(() => expect(statusText()).toBe('Отключено'));
    expect(host.commands()).toContain('stop_connection');
  });

  it('tray-connect while signed out shows the sign-in screen and contacts nothing', async () => {
    const fetchMock = serviceReplies();
    const host = await startInShell({ storedKey: '' });
    act(() => host.emit('tray-connect'));
    expect(await screen.findByRole('textbox', { name: 'Ключ активации' })).toBeTruthy();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(host.commands()).not.toContain('start_connection');
  });

  it('tray-connect from the account screen goes back to main', async () => {
    serviceReplies();
    const host = await startInShell();
    openAccount();
    act(() => host.emit('tray-connect'));
    await waitFor(() => expect(statusText()).toBe('Подключено'));
  });

  it.each([
    ['succeeds', undefined, 'Отключено', 0],
    ['fails', () => Promise.reject(STOP_FAILED_TEXT), 'Подключено', 1],
  ])('tray-disconnect whose stop %s', async (_, stop, expected, banners) => {
    quietConsole();
    const host = await startInShell({ connection: CONNECTED, answers: stop && { stop_connection: stop } });
    act(() => host.emit('tray-disconnect'));
    await waitFor(() => expect(host.commands()).toContain('stop_connection'));
    await waitFor(() => expect(powerButton().getAttribute('aria-disabled')).toBe('false'));
    await act(async () => {});
    expect(statusText()).toBe(expected);
    expect(screen.queryAllByRole('alert')).toHaveLength(banners);
  });

  it('removes its subscriptions on unmount', async () => {
    serviceReplies();
    const host = await startInShell();
    await connect(host);
    expect(host.listenerCount('tray-connect')).toBe(1);
    cleanup();
    expect(host.listenerCount('tray-connect')).toBe(0);
    expect(host.listenerCount('tray-disconnect')).toBe(0);
    expect(host.listenerCount('connection-state')).toBe(0);
  });
});

describe('sign-out', () => {
  it.each([
    [
      'while the configuration downloads',
      async () => {
        stubFetch(() => new Promise((resolve) => setTimeout(() => resolve(jsonResponse(200, { singbox: SINGBOX })), 30)));
        const host = await startInShell();
        fireEvent.click(powerButton());
        await waitFor(() => expect(statusText()).toBe('Подключение…'));
        return host;
      },
    ],
    [
      'during the host\'s start',
      async () => {
        serviceReplies();
        const host = await startInShell({ answers: { start_connection: () => new Promise((resolve) => setTimeout(resolve, 30)) } });
        fireEvent.click(powerButton());
        await waitFor(() => expect(host.state.connection.state).toBe('connecting'));
        return host;
      },
    ],
    [
      'while connected',
      async () => {
        serviceReplies();
        return connect(await startInShell());
      },
    ],
  ])('%s leaves no engine afterwards', async (_, arrange) => {
    const host = await arrange();
    openAccount();
    signOut();
    expect(await screen.findByRole('textbox', { name: 'Ключ активации' })).toBeTruthy();
    await new Promise((resolve) => setTimeout(resolve, 60));
    await act(async () => {});
    expect(host.state.connection.state).toBe('disconnected');
    expect(host.state.storedKey).toBe('');
  });

  it('stops the engine first, with the controls disabled, then shows the sign-in screen', async () => {
    const slowStop = deferred();
    const host = await startInShell({
      connection: CONNECTED,
      record: { mode: 'full', selectedServices: ['roblox'] },
      answers: { stop_connection: () => slowStop.promise },
    });
    openAccount();
    signOut();
    await waitFor(() => expect(host.commands()).toContain('stop_connection'));
    const controls = [...document.querySelectorAll('.screen button, .screen input')];
    expect(controls.every((control) => control.disabled)).toBe(true);
    await act(async () => slowStop.resolve());
    expect(await screen.findByRole('textbox', { name: 'Ключ активации' })).toBeTruthy();
    expect(host.state.storedKey).toBe('');
    expect(storedRecord()).toMatchObject({ key: '', mode: 'full', selectedServices: ['roblox'] });
  });

  it('a save started before the sign-out cannot bring the key back', async () => {
    const slowKeyWrite = deferred();
    let keyWrites = 0;
    const host = await startInShell({
      answers: {
        set_account_key: async ({ key }) => {
          keyWrites += 1;
          if (keyWrites === 1) await slowKeyWrite.promise;
          host.state.storedKey = key;
          return null;
        },
      },
    });
    openAccount();
    clickButton('Сохранить изменения');
    signOut();
    await act(async () => slowKeyWrite.resolve());
    expect(await screen.findByRole('textbox', { name: 'Ключ активации' })).toBeTruthy();
    await act(async () => {});
    expect(host.state.storedKey).toBe('');
    const nextStart = createSettingsStore();
    await nextStart.loadProtectedKey();
    expect(nextStart.load().key).toBe('');
  });

  it('when the stop fails the user stays signed in on the account screen and sees why', async () => {
    quietConsole();
    const host = await startInShell({ connection: CONNECTED, answers: { stop_connection: () => Promise.reject(STOP_FAILED_TEXT) } });
    openAccount();
    signOut();
    await waitFor(() => expect(bannerText()).toBe(STOP_FAILED_SHOWN));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Выйти' }).disabled).toBe(false));
    expect(screen.getByRole('heading', { name: 'Аккаунт' })).toBeTruthy();
    expect(host.state.storedKey).toBe(KEY);
  });

  it('Escape on the sign-out question answers it and stays on the account screen', async () => {
    const host = await startInShell({ connection: CONNECTED });
    openAccount();
    clickButton('Выйти из аккаунта');
    fireEvent.keyDown(screen.getByRole('button', { name: 'Остаться' }), { key: 'Escape' });
    expect(screen.getByRole('heading', { name: 'Аккаунт' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Выйти из аккаунта' })).toBeTruthy();
    expect(host.commands()).not.toContain('stop_connection');
    expect(host.state.storedKey).toBe(KEY);
  });

  it('while disconnected asks the host for nothing to stop', async () => {
    const host = await startInShell();
    openAccount();
    signOut();
    expect(await screen.findByRole('textbox', { name: 'Ключ активации' })).toBeTruthy();
    expect(host.commands()).not.toContain('stop_connection');
  });
});

describe('the account screen edits a draft', () => {
  const START = { autostart: 'none', minimizeOnStart: false, minimizeOnClose: true };
  it.each([
    ['autostart', () => fireEvent.click(screen.getByRole('radio', { name: 'Запустить и подключиться в полном режиме' })), { autostart: 'full' }, [{ enabled: true }], [], []],
    ['minimizeOnStart', () => fireEvent.click(screen.getByRole('checkbox', { name: 'Сворачивать в трей при запуске' })), { minimizeOnStart: true }, [{ enabled: false }], [{ enabled: true }], []],
    ['minimizeOnClose', () => fireEvent.click(screen.getByRole('checkbox', { name: 'Сворачивать в трей при закрытии окна' })), { minimizeOnClose: false }, [{ enabled: false }], [], [{ enabled: false }]],
  ])('%s: cancel and Escape send nothing, save sends the edit', async (_, edit, stored, autostartCalls, startCalls, closeCalls) => {
    const host = await startInShell({ record: START, autostartRegistered: true });
    await waitFor(() => expect(host.commands()).toContain('get_autostart'));
    await act(async () => {});
    const before = host.commands().length;
    for (const leave of [() => clickButton('Отмена'), () => fireEvent.keyDown(document.body, { key: 'Escape' })]) {
      openAccount();
      edit();
      leave();
      expect(powerButton()).toBeTruthy();
      expect(host.commands().length).toBe(before);
      expect(storedRecord()).toMatchObject(START);
    }
    openAccount();
    edit();
    clickButton('Сохранить изменения');
    await waitFor(() => expect(powerButton()).toBeTruthy());
    await act(async () => {});
    expect(storedRecord()).toMatchObject({ ...START, ...stored, key: '' });
    const sent = (command) => host.callsOf(command).slice(command === 'set_autostart' ? 0 : 1);
    expect(sent('set_autostart')).toEqual(stored.autostart ? autostartCalls : [{ enabled: false }]);
    expect(sent('set_minimize_on_start')).toEqual(startCalls.length ? startCalls : [{ enabled: false }]);
    expect(sent('set_minimize_on_close')).toEqual(closeCalls.length ? closeCalls : [{ enabled: true }]);
    expect(host.state.storedKey).toBe(KEY);
  });

  it('a refused save reports it and keeps the account screen open', async () => {
    quietConsole();
    await startInShell({ answers: { set_account_key: () => Promise.reject('Secret Service unavailable') } });
    openAccount();
    clickButton('Сохранить изменения');
    await waitFor(() => expect(bannerText()).toBe('Secret Service unavailable'));
    expect(screen.getByRole('heading', { name: 'Аккаунт' })).toBeTruthy();
  });

  it('opens the log screen and comes back to the draft', async () => {
    await startInShell({ answers: { get_engine_log: () => ({ lines: [] }) } });
    openAccount();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Сворачивать в трей при запуске' }));
    clickButton('Журнал sing-box');
    expect(await screen.findByText('Журнал пуст: sing-box ещё ничего не записал.')).toBeTruthy();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.getByRole('checkbox', { name: 'Сворачивать в трей при запуске' }).checked).toBe(true);
  });
});

describe('title bar and Escape', () => {
  it.each([
    ['Выбрать сервисы', 'Выбор сервисов'],
    ['Аккаунт', 'Аккаунт'],
  ])('"%s" opens "%s"; back and Escape lead to main', async (way, title) => {
    await startInShell();
    for (const leave of [() => clickButton('Назад'), () => fireEvent.keyDown(document.body, { key: 'Escape' })]) {
      clickButton(way);
      const heading = screen.getByRole('heading', { name: title });
      expect(document.activeElement).toBe(heading);
      expect(screen.queryByRole('button', { name: 'Аккаунт' })).toBeNull();
      expect(screen.getByRole('button', { name: 'Написать в Telegram' })).toBeTruthy();
      leave();
      expect(powerButton()).toBeTruthy();
      expect(screen.queryByRole('button', { name: 'Назад' })).toBeNull();
    }
  });

  it('Escape closes the banner', async () => {
    const host = await startInShell({ connection: CONNECTED });
    act(() => host.setConnection({ state: 'disconnected', since: NOW, error: ENGINE_ENDED_TEXT }));
    await waitFor(() => expect(bannerText()).toBe(ENGINE_ENDED_SHOWN));
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(bannerText()).toBeNull();
  });

  it('the contact button asks the host to open the link', async () => {
    const host = await startInShell();
    clickButton('Написать в Telegram');
    await waitFor(() => expect(host.commands()).toContain('open_telegram'));
  });
});

describe('services and sign-in', () => {
  it('toggling services stores the list in choice order', async () => {
    await startInShell();
    clickButton('Выбрать сервисы');
    fireEvent.click(screen.getByRole('button', { name: 'Roblox' }));
    fireEvent.click(screen.getByRole('button', { name: 'Telegram' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Готово (3)' })).toBeTruthy());
    expect(storedRecord().selectedServices).toEqual(['discord', 'youtube', 'roblox']);
    expect(screen.getByRole('button', { name: 'Roblox' }).getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Telegram' }));
    await waitFor(() => expect(storedRecord().selectedServices).toEqual(['discord', 'youtube', 'roblox', 'telegram']));
  });

  it('a successful sign-in stores the grouped key in the host and shows main', async () => {
    const fetchMock = serviceReplies();
    const host = await startInShell({ storedKey: '' });
    fireEvent.change(screen.getByRole('textbox', { name: 'Ключ активации' }), { target: { value: '1234567890123456' } });
    clickButton('Активировать');
    await waitFor(() => expect(powerButton()).toBeTruthy());
    expect(fetchMock.mock.calls[0][1].body).toBe('{"key":"1234 5678 9012 3456"}');
    expect(host.state.storedKey).toBe(KEY);
    expect(storedRecord().key).toBe('');
  });

  it('a refused key store shows its text under the field', async () => {
    serviceReplies();
    await startInShell({ storedKey: '', answers: { set_account_key: () => Promise.reject('Keyring locked') } });
    fireEvent.change(screen.getByRole('textbox', { name: 'Ключ активации' }), { target: { value: '1234567890123456' } });
    clickButton('Активировать');
    expect(await screen.findByText('Keyring locked')).toBeTruthy();
  });
});

describe('start-up options', () => {
  it.each([
    ['none', 'full', null],
    ['app_only', 'full', null],
    ['combined', 'full', 'combined'],
    ['full', 'combined', 'full'],
    ['last', 'full', 'full'],
    ['last', 'combined', 'combined'],
  ])('option %s with last mode %s connects in %s', (option, lastMode, mode) => {
    expect(startUpMode(option, lastMode)).toBe(mode);
  });

  it('a login start with a connecting option connects once, in the option\'s mode', async () => {
    const fetchMock = serviceReplies();
    const host = await startInShell({ record: { autostart: 'full', mode: 'combined' }, autostartRegistered: true, launchedAtLogin: true });
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    await act(async () => {});
    expect(fetchMock.mock.calls[0][0]).toMatch(/\?mode=full&/);
    // The stored mode stays the user's.
    expect(storedRecord().mode).toBe('combined');
    expect(host.callsOf('start_connection').length).toBeGreaterThanOrEqual(1);
  });

  it.each([
    ['a start not made at login', { record: { autostart: 'full' }, autostartRegistered: true }],
    ['an option that does not connect', { record: { autostart: 'app_only' }, autostartRegistered: true, launchedAtLogin: true }],
    ['an engine that already runs', { record: { autostart: 'full' }, autostartRegistered: true, launchedAtLogin: true, connection: CONNECTED }],
    ['a signed-out start', { storedKey: '', record: { autostart: 'full' }, autostartRegistered: true, launchedAtLogin: true }],
  ])('%s does not connect', async (_, options) => {
    serviceReplies();
    const host = await startInShell(options);
    await waitFor(() => expect(host.commands()).toContain('get_launch_options'));
    await act(async () => {});
    expect(host.commands()).not.toContain('start_connection');
  });

  it('a failed connect at start shows the same banner as a press', async () => {
    serviceReplies({ config: () => jsonResponse(500, {}) });
    quietConsole();
    await startInShell({ record: { autostart: 'combined' }, autostartRegistered: true, launchedAtLogin: true });
    await waitFor(() => expect(bannerText()).toBe('Не удалось получить конфигурацию'));
    expect(statusText()).toBe('Отключено');
  });

  it('a registration removed by hand shows and stores "none"', async () => {
    const host = await startInShell({ record: { autostart: 'full' }, autostartRegistered: false, launchedAtLogin: true });
    await waitFor(() => expect(storedRecord().autostart).toBe('none'));
    openAccount();
    expect(screen.getByRole('radio', { name: 'Не запускать приложение автоматически' }).checked).toBe(true);
    expect(host.commands()).not.toContain('start_connection');
  });

  it('a refused registration is shown, and the option is saved', async () => {
    quietConsole();
    const host = await startInShell({ answers: { set_autostart: () => Promise.reject('Нет доступа к автозапуску.') } });
    await waitFor(() => expect(host.commands()).toContain('get_autostart'));
    await act(async () => {});
    openAccount();
    fireEvent.click(screen.getByRole('radio', { name: 'Запустить и подключиться в полном режиме' }));
    clickButton('Сохранить изменения');
    await waitFor(() => expect(bannerText()).toBe('Нет доступа к автозапуску.'));
    expect(storedRecord().autostart).toBe('full');
  });

  it('a host without these commands starts quietly', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    quietConsole();
    const unknown = (name) => () => Promise.reject(`unknown command ${name}`);
    const host = await startInShell({
      record: { autostart: 'full' },
      answers: { get_autostart: unknown('get_autostart'), get_launch_options: unknown('get_launch_options'), set_autostart: unknown('set_autostart') },
    });
    await waitFor(() => expect(warn).toHaveBeenCalledTimes(2));
    expect(storedRecord()?.autostart).toBe('full');
    openAccount();
    clickButton('Сохранить изменения');
    await waitFor(() => expect(powerButton()).toBeTruthy());
    await act(async () => {});
    expect(host.commands()).not.toContain('set_autostart');
    expect(bannerText()).toBeNull();
  });

  it('in a browser nothing is asked and nothing connects', async () => {
    const fetchMock = stubFetch((url) =>
      url.endsWith('/state') ? jsonResponse(200, { state: 'disconnected', since: 1, error: null, latencyMs: null }) : jsonResponse(404, {}),
    );
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify({ autostart: 'full', key: KEY }));
    const { store, connection } = await readStartUpState();
    render(<App initialConnection={connection} store={store} />);
    await act(async () => {});
    expect(statusText()).toBe('Отключено');
    expect(fetchMock.mock.calls.every(([url]) => url.endsWith('/state'))).toBe(true);
    expect(storedRecord().autostart).toBe('full');
  });
});

describe('the block outside the tunnel', () => {
  const WITH_SERVICE = { get_block_support: () => ({ available: true, reason: null }) };

  it('a full-mode start carries the stored choice; a combined one carries none', async () => {
    serviceReplies();
    const host = await startInShell({
      record: { mode: 'full', blockWithoutVpn: true, allowLan: false },
      answers: WITH_SERVICE,
    });
    await waitFor(() => expect(host.commands()).toContain('get_block_support'));
    await connect(host);
    const services = [...DEFAULT_SERVICES];
    expect(host.callsOf('start_connection')).toEqual([
      { configJson: JSON.stringify(SINGBOX), mode: 'full', services, block: true, allowLan: false },
    ]);
    clickButton('Отключить');
    await waitFor(() => expect(statusText()).toBe('Отключено'));
    fireEvent.click(screen.getByRole('button', { name: 'Комбинированный' }));
    await waitFor(() => expect(storedRecord().mode).toBe('combined'));
    await connect(host);
    expect(host.callsOf('start_connection')[1]).toEqual({ configJson: JSON.stringify(SINGBOX), mode: 'combined', services });
  });

  it('without the engine service a stored choice asks for nothing', async () => {
    serviceReplies();
    const host = await startInShell({ record: { mode: 'full', blockWithoutVpn: true } });
    await connect(host);
    expect(host.callsOf('start_connection')).toEqual([
      { configJson: JSON.stringify(SINGBOX), mode: 'full', services: [...DEFAULT_SERVICES] },
    ]);
  });

  it('while blocked and not connected the main screen says so, and the button lifts only the block', async () => {
    const host = await startInShell({
      record: { mode: 'full', blockWithoutVpn: true },
      connection: { state: 'disconnected', since: NOW, error: null, latencyMs: null, blocking: true },
      answers: {
        ...WITH_SERVICE,
        end_block: () => {
          host.setConnection({ blocking: false });
          return 'Disconnected';
        },
      },
    });
    expect(screen.getByText('Интернет заблокирован до подключения')).toBeTruthy();
    clickButton('Отключить блокировку');
    await waitFor(() => expect(screen.queryByText('Интернет заблокирован до подключения')).toBeNull());
    expect(host.commands()).toContain('end_block');
    expect(host.commands()).not.toContain('stop_connection');
    expect(host.commands()).not.toContain('start_connection');
  });

  it('a block the host cannot put in place is the error the user sees', async () => {
    serviceReplies();
    alertSpy();
    quietConsole();
    const failure = 'Не удалось включить блокировку интернета: nft: Operation not permitted';
    await startInShell({
      record: { mode: 'full', blockWithoutVpn: true },
      answers: { ...WITH_SERVICE, start_connection: () => Promise.reject(failure) },
    });
    fireEvent.click(powerButton());
    await waitFor(() => expect(bannerText()).toBe(failure));
    expect(statusText()).toBe('Отключено');
  });
});
