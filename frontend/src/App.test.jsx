import { describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import App from './App.jsx';
import { STORAGE_KEY, loadProtectedKey } from './settings.js';
import { installFakeHost, jsonResponse, stubFetch } from '../tests/fakes.js';

const KEY = '1234 5678 9012 3456';
const SINGBOX = { log: { level: 'warn' }, outbounds: [{ type: 'direct' }] };

function serviceReplies(overrides = {}) {
  return stubFetch((url) => {
    if (url.includes('/api/v1/config/')) return overrides.config?.() ?? jsonResponse(200, { singbox: SINGBOX });
    if (url.includes('/api/v1/keys/validate')) return overrides.validate?.() ?? jsonResponse(200, {});
    throw new TypeError('Failed to fetch');
  });
}

/** Starts the page inside a fake desktop shell, the way main.jsx does. */
async function startInShell({ storedKey = KEY, record, answers, running = false } = {}) {
  const host = installFakeHost({ storedKey, answers });
  host.state.running = running;
  if (record) window.localStorage.setItem(STORAGE_KEY, JSON.stringify(record));
  await loadProtectedKey();
  render(<App />);
  await waitFor(() => expect(host.listenerCount('tray-disconnect')).toBe(1));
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
  it('first start with nothing stored shows the sign-in screen', async () => {
    stubFetch(() => {
      throw new TypeError('Failed to fetch');
    });
    await loadProtectedKey();
    render(<App />);
    expect(await screen.findByPlaceholderText('XXXX XXXX XXXX XXXX')).toBeTruthy();
    expect(screen.queryByTitle('Назад')).toBeNull();
    expect(screen.queryByTitle('Настройки')).toBeNull();
    expect(screen.getByTitle('Telegram')).toBeTruthy();
  });

  it('asks for the engine state, pushes the close preference and subscribes to the tray', async () => {
    serviceReplies();
    const host = await startInShell({ record: { minimizeOnClose: false }, running: true });
    expect(host.commands().slice(0, 3)).toEqual([
      'get_account_key',
      'get_connection_status',
      'set_minimize_on_close',
    ]);
    expect(host.callsOf('set_minimize_on_close')).toEqual([{ enabled: false }]);
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    expect(document.querySelector('.power-timer').textContent).toBe('00:00:00');
  });

  it('a failing status query starts disconnected', async () => {
    await startInShell({ answers: { get_connection_status: () => Promise.reject('boom') } });
    expect(statusText()).toBe('Отключено');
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
    expect(powerButton().className).toBe('power-btn connected');
  });

  it.each([
    ['the host text', {}, { start_connection: () => Promise.reject('Нужны права администратора для VPN. Подтвердите запрос UAC.') }, 'Нужны права администратора для VPN. Подтвердите запрос UAC.'],
    ['the refused configuration', { config: () => jsonResponse(500, {}) }, {}, 'Не удалось получить конфигурацию'],
    ['the network error', { config: () => { throw new TypeError('Failed to fetch'); } }, {}, 'Failed to fetch'],
    ['the fallback', {}, { start_connection: () => Promise.reject({ code: 7 }) }, 'Ошибка подключения'],
  ])('a failure shows %s in an alert and stays disconnected', async (_, replies, answers, text) => {
    serviceReplies(replies);
    const alert = alertSpy();
    const consoleError = quietConsole();
    await startInShell({ answers });
    fireEvent.click(powerButton());
    await waitFor(() => expect(alert).toHaveBeenCalledWith(text));
    expect(consoleError).toHaveBeenCalled();
    expect(statusText()).toBe('Отключено');
    expect(powerButton().className).toBe('power-btn');
  });

  it('shows connecting while the start runs, then connected', async () => {
    serviceReplies();
    let finishStart;
    await startInShell({
      answers: { start_connection: () => new Promise((resolve) => (finishStart = resolve)) },
    });
    fireEvent.click(powerButton());
    await waitFor(() => expect(statusText()).toBe('Подключение...'));
    expect(powerButton().className).toBe('power-btn connecting');
    await act(async () => finishStart('Connected'));
    expect(statusText()).toBe('Подключено');
  });

  it('a failed disconnect goes to the console only and stays connected', async () => {
    serviceReplies();
    const alert = alertSpy();
    const consoleError = quietConsole();
    await connect(await startInShell({ answers: { stop_connection: () => Promise.reject('denied') } }));
    fireEvent.click(powerButton());
    await waitFor(() => expect(consoleError).toHaveBeenCalledWith('denied'));
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    expect(alert).not.toHaveBeenCalled();
  });
});

describe('tray events', () => {
  it('tray-connect toggles: connects when disconnected, disconnects when connected', async () => {
    serviceReplies();
    const host = await startInShell();
    act(() => host.emit('tray-connect'));
    await waitFor(() => expect(statusText()).toBe('Подключено'));
    await waitFor(() => expect(host.listenerCount('tray-connect')).toBe(1));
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
    ['succeeds', undefined, 'Отключено'],
    ['fails', () => Promise.reject('denied'), 'Подключено'],
  ])('tray-disconnect whose stop %s shows %s', async (_, stop, expected) => {
    serviceReplies();
    quietConsole();
    const host = await connect(await startInShell({ answers: stop && { stop_connection: stop } }));
    await waitFor(() => expect(host.listenerCount('tray-disconnect')).toBe(1));
    act(() => host.emit('tray-disconnect'));
    await waitFor(() => expect(host.commands()).toContain('stop_connection'));
    await waitFor(() => expect(statusText()).toBe(expected));
  });

  it('renews the subscription on changes and removes it on unmount', async () => {
    serviceReplies();
    const host = await startInShell();
    const subscriptionsBefore = host.host.listen.mock.calls.length;
    await connect(host);
    await waitFor(() => expect(host.listenerCount('tray-disconnect')).toBe(1));
    expect(host.host.listen.mock.calls.length).toBeGreaterThan(subscriptionsBefore);
    expect(host.listenerCount('tray-connect')).toBe(1);
    cleanup();
    expect(host.listenerCount('tray-connect')).toBe(0);
    expect(host.listenerCount('tray-disconnect')).toBe(0);
  });
});

describe('account', () => {
  it('sign-out while connected shows the sign-in screen at once and keeps the other settings', async () => {
    serviceReplies();
    let finishStop;
    const host = await connect(
      await startInShell({ record: { mode: 'full', selectedServices: ['roblox'] } }),
    );
    host.host.invoke.mockImplementationOnce(
      (command) => new Promise((resolve) => (finishStop = () => resolve(command))),
    );
    fireEvent.click(screen.getByTitle('Настройки'));
    fireEvent.click(screen.getByText('Выйти из аккаунта'));
    expect(await screen.findByPlaceholderText('XXXX XXXX XXXX XXXX')).toBeTruthy();
    expect(host.state.storedKey).toBe('');
    expect(storedRecord()).toMatchObject({ key: '', mode: 'full', selectedServices: ['roblox'] });
    finishStop();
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
