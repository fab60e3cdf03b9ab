import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import App, { startUpMode } from './App.jsx';
import { STORAGE_KEY, loadProtectedKey, loadSettings } from './settings.js';
import { readStartUpState } from './startUp.js';
import {
  ENGINE_ENDED_TEXT,
  STOP_FAILED_TEXT,
  deferred,
  installFakeHost,
  jsonResponse,
  stubFetch,
} from '../tests/fakes.js';

const KEY = '1234 5678 9012 3456';
const UNREACHABLE_TEXT = 'Нет связи после смены сети. Переподключитесь или проверьте сеть.';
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
  const { connection: initialConnection } = await readStartUpState();
  render(<App initialConnection={initialConnection} />);
  await waitFor(() => expect(host.listenerCount('tray-disconnect')).toBe(1));
  await waitFor(() => expect(host.listenerCount('connection-state')).toBe(1));
  return host;
}

const powerButton = () => document.querySelector('.power-btn');
const statusText = () => document.querySelector('.status-text')?.textContent;
const storedRecord = () => JSON.parse(window.localStorage.getItem(STORAGE_KEY));
const alertSpy = () => vi.spyOn(window, 'alert').mockImplementation(() => {});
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
    const { connection } = await readStartUpState();
    const seen = [];
    const observer = new MutationObserver(() =>
      seen.push(Boolean(document.querySelector('[title="Настройки"], .power-btn'))),
    );
    observer.observe(document.body, { childList: true, subtree: true });
    render(<App initialConnection={connection} />);
    expect(screen.getByPlaceholderText('XXXX XXXX XXXX XXXX')).toBeTruthy();
    await act(async () => {});
    observer.disconnect();
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.every((settingsShown) => !settingsShown)).toBe(true);
    expect(screen.queryByTitle('Назад')).toBeNull();
    expect(screen.getByTitle('Telegram')).toBeTruthy();
  });

  it('reads the key and the connection state before the first render', async () => {
    serviceReplies();
    const host = await startInShell({ record: { minimizeOnClose: false }, connection: CONNECTED });
    expect(host.commands().slice(0, 3)).toEqual([
      'get_account_key',
      'get_connection_state',
      'set_minimize_on_close',
    ]);
    expect(host.callsOf('set_minimize_on_close')).toEqual([{ enabled: false }]);
    expect(statusText()).toBe('Подключено');
    // The engine's start time, not the page's: the timer tells how long the tunnel is up.
    expect(document.querySelector('.power-timer').textContent).toBe('01:02:03');
    expect(document.querySelector('.ping').textContent).toBe('31 ms');
  });

  it('a failing state query starts disconnected', async () => {
    quietConsole();
    await startInShell({ answers: { get_connection_state: () => Promise.reject('boom') } });
    expect(statusText()).toBe('Отключено');
  });

  it('an error already in the state at start is not alerted again', async () => {
    const alert = alertSpy();
    await startInShell({ connection: { state: 'disconnected', since: 1, error: ENGINE_ENDED_TEXT, latencyMs: null } });
    await act(async () => {});
    expect(alert).not.toHaveBeenCalled();
  });
});

describe('the page follows the host', () => {
  it.each([
    ['disconnected', null, 'power-btn', 'Отключено', null],
    ['connecting', null, 'power-btn connecting', 'Подключение...', null],
    ['connected', 42, 'power-btn connected', 'Подключено', '42 ms'],
    ['connected', null, 'power-btn connected', 'Подключено', '— ms'],
    ['disconnecting', 42, 'power-btn connected connecting', 'Подключение...', '42 ms'],
    ['bogus', 42, 'power-btn', 'Отключено', null],
  ])('%s (latency %s) shows %s', async (state, latencyMs, classes, text, ping) => {
    const host = await startInShell();
    act(() => host.setConnection({ state, since: Date.now(), latencyMs }));
    expect(powerButton().className).toBe(classes);
    expect(powerButton().disabled).toBe(state === 'connecting' || state === 'disconnecting');
    expect(statusText()).toBe(text);
    expect(document.querySelector('.ping')?.textContent ?? null).toBe(ping);
  });

  it('the engine ending by itself turns the page to "Отключено" with one alert', async () => {
    const alert = alertSpy();
    const host = await startInShell({ connection: CONNECTED });
    const ended = { state: 'disconnected', since: Date.now(), error: ENGINE_ENDED_TEXT, latencyMs: null };
    act(() => host.setConnection(ended));
    expect(statusText()).toBe('Отключено');
    await waitFor(() => expect(alert).toHaveBeenCalledWith(ENGINE_ENDED_TEXT));
    act(() => host.setConnection(ended));
    await act(async () => {});
    expect(alert).toHaveBeenCalledTimes(1);
  });

  it('after a change of network: the reason while the engine is restarted, and "no connection" alerted once per change', async () => {
    const alert = alertSpy();
    const host = await startInShell({ connection: CONNECTED });
    const recovering = { ...CONNECTED, state: 'connecting', latencyMs: null, reason: 'Восстановление подключения…' };
    const restored = { ...CONNECTED, latencyMs: null };
    const unreachable = { ...restored, error: UNREACHABLE_TEXT };
    for (const change of [1, 2]) {
      act(() => host.setConnection(recovering));
      expect(statusText()).toBe('Восстановление подключения…');
      act(() => host.setConnection(restored));
      expect(statusText()).toBe('Подключено');
      act(() => host.setConnection(unreachable));
      act(() => host.setConnection(unreachable));
      await waitFor(() => expect(alert).toHaveBeenCalledTimes(change));
    }
    expect(alert).toHaveBeenLastCalledWith(UNREACHABLE_TEXT);
    // The connection's start stayed through both restarts.
    expect(document.querySelector('.power-timer').textContent).toBe('01:02:03');
  });

  it('an engine that ends while the window is hidden is alerted at once (the host shows the window for it)', async () => {
    const alert = alertSpy();
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => 'hidden');
    const host = await startInShell({ connection: CONNECTED });
    act(() => host.setConnection({ state: 'disconnected', since: NOW, error: ENGINE_ENDED_TEXT }));
    expect(statusText()).toBe('Отключено');
    await waitFor(() => expect(alert).toHaveBeenCalledWith(ENGINE_ENDED_TEXT));
    expect(alert).toHaveBeenCalledTimes(1);
  });

  it('the timer keeps the connection\'s start across a visit to another screen', async () => {
    await startInShell({ connection: CONNECTED });
    fireEvent.click(screen.getByText('Выбрать сервисы'));
    fireEvent.click(screen.getByTitle('Назад'));
    expect(document.querySelector('.power-timer').textContent).toBe('01:02:03');
  });
});

describe('connect and disconnect', () => {
  it('fetches the configuration and hands the re-written document to the host', async () => {
    const fetchMock = serviceReplies();
    const host = await connect(await startInShell({ record: { selectedServices: ['youtube', 'telegram'] } }));
    expect(fetchMock.mock.calls[0][0]).toMatch(
      /\/api\/v1\/config\/1234567890123456\?mode=combined&services=youtube%2Ctelegram$/,
    );
    expect(host.callsOf('start_connection')).toEqual([{ configJson: JSON.stringify(SINGBOX) }]);
    await waitFor(() => expect(powerButton().className).toBe('power-btn connected'));
    expect(document.querySelector('.power-timer').textContent).toBe('00:00:00');
  });

  it.each([
    ['the host text', {}, { start_connection: () => Promise.reject('Нужны права администратора для VPN. Подтвердите запрос UAC.') }, 'Нужны права администратора для VPN. Подтвердите запрос UAC.'],
    ['the refused configuration', { config: () => jsonResponse(500, {}) }, {}, 'Не удалось получить конфигурацию'],
    ['the network error', { config: () => { throw new TypeError('Failed to fetch'); } }, {}, 'Failed to fetch'],
    ['the fallback', {}, { start_connection: () => Promise.reject({ code: 7 }) }, 'Ошибка подключения'],
  ])('a failure shows %s in one alert and stays disconnected', async (_, replies, answers, text) => {
    serviceReplies(replies);
    const alert = alertSpy();
    const consoleError = quietConsole();
    await startInShell({ answers });
    fireEvent.click(powerButton());
    await waitFor(() => expect(alert).toHaveBeenCalledWith(text));
    expect(consoleError).toHaveBeenCalled();
    expect(statusText()).toBe('Отключено');
    expect(powerButton().className).toBe('power-btn');
    await act(async () => {});
    expect(alert).toHaveBeenCalledTimes(1);
  });

  it('a double press during a slow start starts one engine and ends connected', async () => {
    serviceReplies();
    const alert = alertSpy();
    const slowStart = deferred();
    const host = await startInShell({ answers: { start_connection: () => slowStart.promise } });
    fireEvent.click(powerButton());
    await waitFor(() => expect(host.callsOf('start_connection')).toHaveLength(1));
    expect(powerButton().className).toBe('power-btn connecting');
    expect(powerButton().disabled).toBe(true);
    expect(powerButton().getAttribute('aria-busy')).toBe('true');
    fireEvent.click(powerButton());
    act(() => host.emit('tray-connect'));
    await act(async () => slowStart.resolve());
    await waitFor(() => expect(powerButton().className).toBe('power-btn connected'));
    expect(host.callsOf('start_connection')).toHaveLength(1);
    expect(host.state.enginesStarted).toBe(1);
    expect(host.commands()).not.toContain('stop_connection');
    expect(alert).not.toHaveBeenCalled();
  });

  it('a press while the configuration is still being fetched does nothing', async () => {
    let answerConfig;
    stubFetch(() => new Promise((resolve) => (answerConfig = () => resolve(jsonResponse(200, { singbox: SINGBOX })))));
    const host = await startInShell();
    fireEvent.click(powerButton());
    await waitFor(() => expect(powerButton().disabled).toBe(true));
    expect(statusText()).toBe('Подключение...');
    fireEvent.click(powerButton());
    await act(async () => answerConfig());
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    expect(host.callsOf('start_connection')).toHaveLength(1);
  });

  it('the answer decides nothing: a start whose event never came shows what the host says', async () => {
    serviceReplies();
    const host = await startInShell();
    // The host answers without having changed anything (its event never comes): the page asks
    // again and shows the truth instead of trusting the answer.
    const realInvoke = host.host.invoke.getMockImplementation();
    host.host.invoke.mockImplementation(async (command, args) =>
      command === 'start_connection' ? 'Connected' : realInvoke(command, args),
    );
    fireEvent.click(powerButton());
    await waitFor(() => expect(host.commands()).toContain('start_connection'));
    await act(async () => {});
    expect(statusText()).toBe('Отключено');
  });

  it('a failed disconnect is shown once in an alert with the host text and stays connected', async () => {
    serviceReplies();
    const alert = alertSpy();
    const consoleError = quietConsole();
    await startInShell({ connection: CONNECTED, answers: { stop_connection: () => Promise.reject(STOP_FAILED_TEXT) } });
    fireEvent.click(powerButton());
    await waitFor(() => expect(alert).toHaveBeenCalledWith(STOP_FAILED_TEXT));
    expect(consoleError).toHaveBeenCalledWith(STOP_FAILED_TEXT);
    expect(statusText()).toBe('Подключено');
    await act(async () => {});
    expect(alert).toHaveBeenCalledTimes(1);
  });
});

describe('tray events', () => {
  it('tray-connect toggles: connects when disconnected, disconnects when connected', async () => {
    serviceReplies();
    const host = await startInShell();
    act(() => host.emit('tray-connect'));
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    await waitFor(() => expect(powerButton().disabled).toBe(false));
    act(() => host.emit('tray-connect'));
    await waitFor(() => expect(statusText()).toBe('Отключено'));
    expect(host.commands()).toContain('stop_connection');
  });

  it('tray-connect while signed out shows the sign-in screen and contacts nothing', async () => {
    const fetchMock = serviceReplies();
    const host = await startInShell({ storedKey: '' });
    act(() => host.emit('tray-connect'));
    expect(await screen.findByPlaceholderText('XXXX XXXX XXXX XXXX')).toBeTruthy();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(host.commands()).not.toContain('start_connection');
  });

  it('tray-connect from the account screen goes back to main', async () => {
    serviceReplies();
    const host = await startInShell();
    fireEvent.click(screen.getByTitle('Настройки'));
    act(() => host.emit('tray-connect'));
    await waitFor(() => expect(statusText()).toBe('Подключено'));
  });

  it.each([
    ['succeeds', undefined, 'Отключено', 0],
    ['fails', () => Promise.reject(STOP_FAILED_TEXT), 'Подключено', 1],
  ])('tray-disconnect whose stop %s', async (_, stop, expected, alerts) => {
    const alert = alertSpy();
    quietConsole();
    const host = await startInShell({ connection: CONNECTED, answers: stop && { stop_connection: stop } });
    act(() => host.emit('tray-disconnect'));
    await waitFor(() => expect(host.commands()).toContain('stop_connection'));
    await waitFor(() => expect(powerButton().disabled).toBe(false));
    expect(statusText()).toBe(expected);
    expect(alert).toHaveBeenCalledTimes(alerts);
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

describe('account', () => {
  const controls = () => [...document.querySelectorAll('.screen button, .screen input')];

  it('sign-out stops the engine first, with the controls disabled, then shows the sign-in screen', async () => {
    const slowStop = deferred();
    const host = await startInShell({
      connection: CONNECTED,
      record: { mode: 'full', selectedServices: ['roblox'] },
      answers: { stop_connection: () => slowStop.promise },
    });
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByText('Выйти из аккаунта'));
    await waitFor(() => expect(host.commands()).toContain('stop_connection'));
    expect(controls().every((control) => control.disabled)).toBe(true);
    // Pressing save now does nothing: the button is disabled.
    fireEvent.click(screen.getByText('Сохранить изменения'));
    await act(async () => slowStop.resolve());
    expect(await screen.findByPlaceholderText('XXXX XXXX XXXX XXXX')).toBeTruthy();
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
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByText('Сохранить изменения'));
    fireEvent.click(screen.getByText('Выйти из аккаунта'));
    await act(async () => slowKeyWrite.resolve());
    expect(await screen.findByPlaceholderText('XXXX XXXX XXXX XXXX')).toBeTruthy();
    await act(async () => {});
    expect(host.state.storedKey).toBe('');
    // The next start is signed out too.
    await loadProtectedKey();
    expect(loadSettings().key).toBe('');
    expect(screen.queryByTitle('Настройки')).toBeNull();
  });

  it('when the stop fails the user stays signed in on the account screen and sees why', async () => {
    const alert = alertSpy();
    quietConsole();
    const host = await startInShell({
      connection: CONNECTED,
      answers: { stop_connection: () => Promise.reject(STOP_FAILED_TEXT) },
    });
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByText('Выйти из аккаунта'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith(STOP_FAILED_TEXT));
    await waitFor(() => expect(screen.getByText('Выйти из аккаунта').disabled).toBe(false));
    expect(screen.getByText('Аккаунт')).toBeTruthy();
    expect(host.state.storedKey).toBe(KEY);
    expect(alert).toHaveBeenCalledTimes(1);
  });

  it('sign-out while disconnected asks the host for nothing to stop', async () => {
    const host = await startInShell();
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByText('Выйти из аккаунта'));
    expect(await screen.findByPlaceholderText('XXXX XXXX XXXX XXXX')).toBeTruthy();
    expect(host.commands()).not.toContain('stop_connection');
  });

  it('a mode change drops unsaved edits and pushes the stored close preference again', async () => {
    const host = await startInShell();
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByLabelText('Сворачивать в трей при закрытии окна'));
    await waitFor(() => expect(host.state.minimizeOnClose).toBe(false));
    fireEvent.click(screen.getByText('Отмена'));

    fireEvent.click(screen.getByText('Полный'));
    await waitFor(() => expect(host.state.minimizeOnClose).toBe(true));
    expect(storedRecord()).toMatchObject({ mode: 'full', minimizeOnClose: true });
    fireEvent.click(screen.getByTitle('Настройки'));
    expect(screen.getByLabelText('Сворачивать в трей при закрытии окна').checked).toBe(true);
  });

  it('saving writes the working copy, pushes the preference and shows main', async () => {
    const host = await startInShell();
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByLabelText('Запустить и подключиться в полном режиме'));
    fireEvent.click(screen.getByText('Сохранить изменения'));
    await waitFor(() => expect(powerButton()).toBeTruthy());
    expect(storedRecord()).toMatchObject({ autostart: 'full', key: '' });
    expect(host.callsOf('set_minimize_on_close').length).toBe(2);
    expect(host.state.storedKey).toBe(KEY);
  });

  it('a refused save reports it and keeps the account screen open', async () => {
    const alert = alertSpy();
    quietConsole();
    await startInShell({ answers: { set_account_key: () => Promise.reject('Secret Service unavailable') } });
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByText('Сохранить изменения'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Secret Service unavailable'));
    expect(screen.getByText('Аккаунт')).toBeTruthy();
  });
});

describe('title bar', () => {
  it.each([
    ['Выбрать сервисы', 'Выбор сервисов'],
    ['Настройки', 'Аккаунт'],
  ])('%s: back button instead of settings, and back leads to main', async (way, title) => {
    await startInShell();
    fireEvent.click(screen.queryByTitle(way) ?? screen.getByText(way));
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.queryByTitle('Настройки')).toBeNull();
    expect(screen.getByTitle('Telegram')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Назад'));
    expect(powerButton()).toBeTruthy();
    expect(screen.queryByTitle('Назад')).toBeNull();
  });

  it('the contact button asks the host to open the link', async () => {
    const host = await startInShell();
    fireEvent.click(screen.getByTitle('Telegram'));
    await waitFor(() => expect(host.commands()).toContain('open_telegram'));
  });
});

describe('services and sign-in', () => {
  it('toggling services stores the list in choice order', async () => {
    await startInShell();
    fireEvent.click(screen.getByText('Выбрать сервисы'));
    fireEvent.click(screen.getByText('Roblox'));
    fireEvent.click(screen.getByText('Telegram'));
    await waitFor(() => expect(screen.getByText('Готово (3)')).toBeTruthy());
    expect(storedRecord().selectedServices).toEqual(['discord', 'youtube', 'roblox']);
    fireEvent.click(screen.getByText('Telegram'));
    await waitFor(() =>
      expect(storedRecord().selectedServices).toEqual(['discord', 'youtube', 'roblox', 'telegram']),
    );
  });

  it('a successful sign-in stores the grouped key in the host and shows main', async () => {
    const fetchMock = serviceReplies();
    const host = await startInShell({ storedKey: '' });
    const field = screen.getByPlaceholderText('XXXX XXXX XXXX XXXX');
    fireEvent.change(field, { target: { value: '1234567890123456' } });
    fireEvent.click(screen.getByText('Активировать'));
    await waitFor(() => expect(powerButton()).toBeTruthy());
    expect(fetchMock.mock.calls[0][1].body).toBe('{"key":"1234 5678 9012 3456"}');
    expect(host.state.storedKey).toBe(KEY);
    expect(storedRecord().key).toBe('');
  });

  it('a refused key store shows its text under the field', async () => {
    serviceReplies();
    await startInShell({ storedKey: '', answers: { set_account_key: () => Promise.reject('Keyring locked') } });
    fireEvent.change(screen.getByPlaceholderText('XXXX XXXX XXXX XXXX'), {
      target: { value: '1234567890123456' },
    });
    fireEvent.click(screen.getByText('Активировать'));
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
    const host = await startInShell({
      record: { autostart: 'full', mode: 'combined' },
      autostartRegistered: true,
      launchedAtLogin: true,
    });
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    expect(host.callsOf('start_connection')).toHaveLength(1);
    expect(fetchMock.mock.calls[0][0]).toMatch(/\?mode=full&/);
    // The stored mode stays the user's.
    expect(storedRecord().mode).toBe('combined');
  });

  it('"last" connects in the mode last used', async () => {
    const fetchMock = serviceReplies();
    await startInShell({ record: { autostart: 'last', mode: 'full' }, autostartRegistered: true, launchedAtLogin: true });
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    expect(fetchMock.mock.calls[0][0]).toMatch(/\?mode=full&/);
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

  it('a failed connect at start shows the same alert as a press', async () => {
    serviceReplies({ config: () => jsonResponse(500, {}) });
    const alert = alertSpy();
    quietConsole();
    await startInShell({ record: { autostart: 'combined' }, autostartRegistered: true, launchedAtLogin: true });
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Не удалось получить конфигурацию'));
    expect(statusText()).toBe('Отключено');
  });

  it('a registration removed by hand shows and stores "none"', async () => {
    const host = await startInShell({ record: { autostart: 'full' }, autostartRegistered: false, launchedAtLogin: true });
    await waitFor(() => expect(storedRecord().autostart).toBe('none'));
    fireEvent.click(screen.getByTitle('Настройки'));
    expect(screen.getByLabelText('Не запускать приложение автоматически').checked).toBe(true);
    expect(host.commands()).not.toContain('start_connection');
  });

  it.each([
    ['Запустить и подключиться в полном режиме', true],
    ['Не запускать приложение автоматически', false],
  ])('saving "%s" sets the registration to %s', async (label, registered) => {
    const host = await startInShell({ record: { autostart: registered ? 'none' : 'full' }, autostartRegistered: !registered });
    await waitFor(() => expect(host.commands()).toContain('get_autostart'));
    await act(async () => {});
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByLabelText(label));
    expect(host.callsOf('set_autostart')).toEqual([]);
    fireEvent.click(screen.getByText('Сохранить изменения'));
    await waitFor(() => expect(host.callsOf('set_autostart')).toEqual([{ enabled: registered }]));
    expect(host.state.autostartRegistered).toBe(registered);
  });

  it('a refused registration is shown, and the option is saved', async () => {
    const alert = alertSpy();
    quietConsole();
    const host = await startInShell({ answers: { set_autostart: () => Promise.reject('Нет доступа к автозапуску.') } });
    await waitFor(() => expect(host.commands()).toContain('get_autostart'));
    await act(async () => {});
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByLabelText('Запустить и подключиться в полном режиме'));
    fireEvent.click(screen.getByText('Сохранить изменения'));
    await waitFor(() => expect(alert).toHaveBeenCalledWith('Нет доступа к автозапуску.'));
    expect(storedRecord().autostart).toBe('full');
  });

  it('"Сворачивать в трей при запуске" reaches the host like the close preference', async () => {
    const host = await startInShell({ record: { minimizeOnStart: true } });
    await waitFor(() => expect(host.callsOf('set_minimize_on_start')).toEqual([{ enabled: true }]));
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByLabelText('Сворачивать в трей при запуске'));
    await waitFor(() => expect(host.state.minimizeOnStart).toBe(false));
    fireEvent.click(screen.getByText('Сохранить изменения'));
    await waitFor(() => expect(storedRecord().minimizeOnStart).toBe(false));
    expect(host.callsOf('set_minimize_on_start').at(-1)).toEqual({ enabled: false });
  });

  it('a host without these commands starts quietly', async () => {
    const alert = alertSpy();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    quietConsole();
    const unknown = (name) => () => Promise.reject(`unknown command ${name}`);
    const host = await startInShell({
      record: { autostart: 'full' },
      answers: {
        get_autostart: unknown('get_autostart'),
        get_launch_options: unknown('get_launch_options'),
        set_autostart: unknown('set_autostart'),
      },
    });
    await waitFor(() => expect(warn).toHaveBeenCalledTimes(2));
    expect(storedRecord()?.autostart).toBe('full');
    // Saving does not ask it to register what it cannot.
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByText('Сохранить изменения'));
    await waitFor(() => expect(powerButton()).toBeTruthy());
    await act(async () => {});
    expect(host.commands()).not.toContain('set_autostart');
    expect(alert).not.toHaveBeenCalled();
  });

  it('in a browser nothing is asked and nothing connects', async () => {
    const fetchMock = stubFetch((url) =>
      url.endsWith('/state') ? jsonResponse(200, { state: 'disconnected', since: 1, error: null, latencyMs: null }) : jsonResponse(404, {}),
    );
    window.localStorage.setItem(STORAGE_KEY, JSON.stringify({ autostart: 'full', key: KEY }));
    const { connection } = await readStartUpState();
    render(<App initialConnection={connection} />);
    await act(async () => {});
    expect(statusText()).toBe('Отключено');
    expect(fetchMock.mock.calls.every(([url]) => url.endsWith('/state'))).toBe(true);
    expect(storedRecord().autostart).toBe('full');
  });
});
