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

function renderMain(props = {}) {
  const handlers = { onModeChange: vi.fn(), onToggleConnection: vi.fn(), onSelectServices: vi.fn() };
  const all = { mode: 'combined', connected: false, connecting: false, userKey: '1234 5678 9012 3456', ...handlers, ...props };
  const view = render(<MainScreen {...all} />);
  return { ...handlers, rerender: (next) => view.rerender(<MainScreen {...all} {...next} />) };
}

const power = () => document.querySelector('.power-btn');
const status = () => document.querySelector('.status-text').textContent;
const pill = () => document.querySelector('.status-pill');

describe('states', () => {
  it.each([
    ['disconnected, idle', false, false, 'power-btn', 'Отключено', 'Подключить'],
    ['connecting', false, true, 'power-btn connecting', 'Подключение...', 'Подключить'],
    ['connected, idle', true, false, 'power-btn connected', 'Подключено', 'Отключить'],
    ['disconnecting', true, true, 'power-btn connected connecting', 'Подключение...', 'Отключить'],
  ])('%s', (_, connected, connecting, classes, text, tooltip) => {
    renderMain({ connected, connecting, since: Date.now() });
    expect(power().className).toBe(classes);
    expect(power().title).toBe(tooltip);
    // A start or a stop under way: a press would only race it.
    expect(power().disabled).toBe(connecting);
    expect(power().getAttribute('aria-busy')).toBe(String(connecting));
    expect(status()).toBe(text);
    expect(Boolean(pill())).toBe(connected);
    expect(Boolean(document.querySelector('.power-timer'))).toBe(connected);
  });

  it('the pill shows the latency and the first 8 digits of the key without spaces', () => {
    renderMain({ connected: true, since: Date.now(), latencyMs: 28 });
    expect(pill().textContent).toBe('📶28 msID: 12345678…');
    expect(pill().querySelector('.ping').textContent).toBe('28 ms');
  });
});

describe('latencyText', () => {
  it.each([
    [null, '— ms'],
    [undefined, '— ms'],
    [0, '0 ms'],
    [28, '28 ms'],
    [1534, '1534 ms'],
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
    const active = document.querySelectorAll('.mode-option.active');
    expect([...active].map((option) => option.textContent)).toEqual(activeLabel ? [activeLabel] : []);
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
    renderMain({ connected: true, since: START - 59_000 });
    expect(timer()).toBe('00:00:59');
    act(() => vi.advanceTimersByTime(1_000));
    expect(timer()).toBe('00:01:00');
    act(() => vi.advanceTimersByTime(3_540_000));
    expect(timer()).toBe('01:00:00');
  });

  it('stays right after the thread was blocked: time passes without a tick, the next redraw shows it', () => {
    renderMain({ connected: true, since: START });
    act(() => vi.advanceTimersByTime(2_200));
    expect(timer()).toBe('00:00:02');
    // An alert held the thread for 4 s: no timer ran meanwhile.
    vi.setSystemTime(START + 6_200);
    act(() => vi.advanceTimersByTime(900));
    expect(timer()).toBe('00:00:07');
  });

  it('stays right when a hidden window\'s timers are throttled, and redraws as it shows again', () => {
    renderMain({ connected: true, since: START });
    vi.setSystemTime(START + 95_500);
    act(() => document.dispatchEvent(new Event('visibilitychange')));
    expect(timer()).toBe('00:01:35');
  });

  it('keeps counting from the connection\'s start after a screen change', () => {
    const since = START - 10_000;
    const { unmount } = render(<MainScreen mode="full" connected connecting={false} since={since} userKey="1" />);
    act(() => vi.advanceTimersByTime(5_000));
    unmount();
    vi.setSystemTime(START + 65_000);
    renderMain({ connected: true, since });
    expect(timer()).toBe('00:01:15');
  });

  it('keeps counting during a disconnect and is gone once disconnected', () => {
    const { rerender } = renderMain({ connected: true, since: START });
    act(() => vi.advanceTimersByTime(61_000));
    expect(timer()).toBe('00:01:01');
    rerender({ connected: true, connecting: true, since: START });
    act(() => vi.advanceTimersByTime(2_000));
    expect(timer()).toBe('00:01:03');
    rerender({ connected: false, connecting: false, since: null });
    expect(document.querySelector('.power-timer')).toBeNull();
  });
});
