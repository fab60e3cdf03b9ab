import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import MainScreen, { MODE_DESCRIPTIONS, formatDuration, latencyText } from './MainScreen.jsx';

describe('formatDuration', () => {
  it.each([
    [0, '00:00:00'],
    [59, '00:00:59'],
    [61, '00:01:01'],
    [3600, '01:00:00'],
    [100 * 3600, '100:00:00'],
  ])('%i s → %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

const VIEWS = {
  disconnected: { phase: 'disconnected', text: 'Отключено', up: false, preparing: false, locked: false },
  preparing: { phase: 'connecting', text: 'Подключение…', up: false, preparing: true, locked: false },
  connecting: { phase: 'connecting', text: 'Подключение…', up: false, preparing: false, locked: true },
  connected: { phase: 'connected', text: 'Подключено', up: true, preparing: false, locked: false },
  disconnecting: { phase: 'disconnecting', text: 'Отключение…', up: true, preparing: false, locked: true },
  ended: { phase: 'ended', text: 'Соединение прервано', up: false, preparing: false, locked: false },
};

function renderMain(props = {}) {
  const handlers = { onModeChange: vi.fn(), onToggleConnection: vi.fn(), onSelectServices: vi.fn() };
  const all = { mode: 'combined', view: VIEWS.disconnected, userKey: '1234 5678 9012 3456', ...handlers, ...props };
  const view = render(<MainScreen {...all} />);
  return { ...handlers, rerender: (next) => view.rerender(<MainScreen {...all} {...next} />) };
}

const power = () => document.querySelector('.power-btn');
const status = () => screen.getByRole('status').textContent;
const pill = () => document.querySelector('.status-pill');

describe('states', () => {
  it.each([
    ['disconnected', 'power-btn', 'Подключить', false],
    ['preparing', 'power-btn connecting', 'Отменить подключение', false],
    ['connecting', 'power-btn connecting', 'Подключить', true],
    ['connected', 'power-btn connected', 'Отключить', false],
    ['disconnecting', 'power-btn connected connecting', 'Отключить', true],
    ['ended', 'power-btn', 'Подключить', false],
  ])('%s', (name, classes, label, locked) => {
    const { onToggleConnection } = renderMain({ view: VIEWS[name], since: Date.now() });
    const button = screen.getByRole('button', { name: label });
    expect(button).toBe(power());
    expect(power().className).toBe(classes);
    // Focusable in every state; a press between the host's states does nothing.
    expect(power().disabled).toBe(false);
    expect(power().getAttribute('aria-disabled')).toBe(String(locked));
    fireEvent.click(power());
    expect(onToggleConnection).toHaveBeenCalledTimes(locked ? 0 : 1);
    expect(status()).toBe(VIEWS[name].text);
    expect(screen.getByRole('status').className).toBe(`status-text state-${VIEWS[name].phase}`);
    expect(Boolean(pill())).toBe(VIEWS[name].up);
    expect(Boolean(document.querySelector('.power-timer'))).toBe(VIEWS[name].up);
  });

  it('the pill shows the latency in "мс" and the first 8 digits of the key without spaces', () => {
    renderMain({ view: VIEWS.connected, since: Date.now(), latencyMs: 28 });
    expect(pill().textContent).toBe('28 мсID: 12345678…');
    expect(pill().querySelector('svg')).toBeTruthy();
  });

  it('a tunnel that passes nothing reads "нет связи" in the warning colour', () => {
    renderMain({ view: VIEWS.connected, since: Date.now(), latencyMs: 28, reachable: false });
    expect(pill().querySelector('.ping').textContent).toBe('нет связи');
    expect(pill().querySelector('.ping').className).toBe('ping unreachable');
  });

  it('a change that needs a reconnect says so while connected', () => {
    const { rerender } = renderMain({ view: VIEWS.connected, since: Date.now(), note: 'Переподключитесь, чтобы применить' });
    expect(screen.getByText('Переподключитесь, чтобы применить')).toBeTruthy();
    rerender({ view: VIEWS.disconnected });
    expect(screen.queryByText('Переподключитесь, чтобы применить')).toBeNull();
  });
});

describe('latencyText', () => {
  it.each([
    [null, '— мс'],
    [undefined, '— мс'],
    [0, '0 мс'],
    [28, '28 мс'],
    [1534, '1534 мс'],
  ])('%s → %s', (latencyMs, text) => {
    expect(latencyText(latencyMs)).toBe(text);
  });
});

describe('modes', () => {
  it.each([
    ['combined', 'Комбинированный', MODE_DESCRIPTIONS.combined, true],
    ['full', 'Полный', MODE_DESCRIPTIONS.full, false],
    ['turbo', null, null, false],
  ])('%s', (mode, activeLabel, description, servicesButton) => {
    renderMain({ mode });
    const pressed = screen.queryAllByRole('button', { pressed: true });
    expect(pressed.map((option) => option.textContent)).toEqual(activeLabel ? [activeLabel] : []);
    expect(screen.getByRole('group', { name: 'Выберите режим работы:' })).toBeTruthy();
    expect(document.querySelector('.mode-description')?.textContent ?? null).toBe(description);
    expect(Boolean(screen.queryByText('Выбрать сервисы'))).toBe(servicesButton);
  });

  it('a click reports the mode, also on the active option', () => {
    const { onModeChange } = renderMain({ mode: 'turbo' });
    fireEvent.click(screen.getByText('Полный'));
    fireEvent.click(screen.getByText('Комбинированный'));
    expect(onModeChange.mock.calls).toEqual([['full'], ['combined']]);
  });
});

describe('timer', () => {
  const START = Date.parse('2026-12-16T00:00:00Z');
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
  });
  afterEach(() => vi.useRealTimers());

  const timer = () => document.querySelector('.power-timer').textContent;

  it('shows now minus the connection\'s start, redrawn every second', () => {
    renderMain({ view: VIEWS.connected, since: START - 59_000 });
    expect(timer()).toBe('00:00:59');
    act(() => vi.advanceTimersByTime(1_000));
    expect(timer()).toBe('00:01:00');
    act(() => vi.advanceTimersByTime(3_540_000));
    expect(timer()).toBe('01:00:00');
  });

  it('stays right after the thread was blocked: time passes without a tick, the next redraw shows it', () => {
    renderMain({ view: VIEWS.connected, since: START });
    act(() => vi.advanceTimersByTime(2_200));
    expect(timer()).toBe('00:00:02');
    // An alert held the thread for 4 s: no timer ran meanwhile.
    vi.setSystemTime(START + 6_200);
    act(() => vi.advanceTimersByTime(900));
    expect(timer()).toBe('00:00:07');
  });

  it('stays right when a hidden window\'s timers are throttled, and redraws as it shows again', () => {
    renderMain({ view: VIEWS.connected, since: START });
    vi.setSystemTime(START + 95_500);
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    expect(timer()).toBe('00:01:35');
  });

  it('keeps counting from the connection\'s start after a screen change', () => {
    const since = START - 10_000;
    const { unmount } = render(<MainScreen mode="full" view={VIEWS.connected} since={since} userKey="1" />);
    act(() => vi.advanceTimersByTime(5_000));
    unmount();
    vi.setSystemTime(START + 65_000);
    renderMain({ view: VIEWS.connected, since });
    expect(timer()).toBe('00:01:15');
  });

  it('keeps counting during a disconnect and is gone once disconnected', () => {
    const { rerender } = renderMain({ view: VIEWS.connected, since: START });
    act(() => vi.advanceTimersByTime(61_000));
    expect(timer()).toBe('00:01:01');
    rerender({ view: VIEWS.disconnecting, since: START });
    act(() => vi.advanceTimersByTime(2_000));
    expect(timer()).toBe('00:01:03');
    rerender({ view: VIEWS.disconnected, since: null });
    expect(document.querySelector('.power-timer')).toBeNull();
  });
});
