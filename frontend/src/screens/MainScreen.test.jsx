import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import MainScreen, { MODE_DESCRIPTIONS, formatDuration } from './MainScreen.jsx';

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
    renderMain({ connected, connecting });
    expect(power().className).toBe(classes);
    expect(power().title).toBe(tooltip);
    expect(power().disabled).toBe(false);
    expect(status()).toBe(text);
    expect(Boolean(pill())).toBe(connected);
    expect(Boolean(document.querySelector('.power-timer'))).toBe(connected);
  });

  it('the pill shows the first 8 digits of the key without spaces', () => {
    renderMain({ connected: true });
    expect(pill().textContent).toBe('📶28 msID: 12345678…');
    expect(pill().querySelector('.ping').textContent).toBe('28 ms');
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
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const timer = () => document.querySelector('.power-timer').textContent;

  it('counts while connected, keeps counting during a disconnect, and restarts when shown anew', () => {
    const { rerender } = renderMain({ connected: true });
    act(() => vi.advanceTimersByTime(61_000));
    expect(timer()).toBe('00:01:01');
    rerender({ connected: true, connecting: true });
    act(() => vi.advanceTimersByTime(2_000));
    expect(timer()).toBe('00:01:03');
    rerender({ connected: false, connecting: false });
    rerender({ connected: true });
    expect(timer()).toBe('00:00:00');
  });
});
