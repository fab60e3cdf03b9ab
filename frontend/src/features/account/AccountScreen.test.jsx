import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/react';
import AccountScreen, { AUTOSTART_OPTIONS, keyText } from './AccountScreen.jsx';
import { DEFAULT_SETTINGS } from '../../lib/settings.js';
import { installFakeHost } from '../../../tests/fakes.js';

describe('keyText', () => {
  it.each([
    ['1234 5678 9012 3456', '1234 5678 9012 3456'],
    ['1234567890123456', '1234 5678 9012 3456'],
    ['', '—'],
  ])('%j → %j', (key, text) => {
    expect(keyText(key)).toBe(text);
  });
});

function renderAccount(settings = {}) {
  const handlers = { onChange: vi.fn(), onLogout: vi.fn(), onBack: vi.fn(), onSave: vi.fn() };
  render(<AccountScreen settings={{ ...DEFAULT_SETTINGS, ...settings }} {...handlers} />);
  return handlers;
}

describe('account screen', () => {
  it('copies the key exactly as stored', async () => {
    const host = installFakeHost();
    renderAccount({ key: '1234 5678 9012 3456' });
    expect(screen.getByText('1234 5678 9012 3456').className).toBe('account-value key-value');
    fireEvent.click(screen.getByRole('button', { name: 'Копировать ключ' }));
    await vi.waitFor(() =>
      expect(host.callsOf('copy_to_clipboard')).toEqual([{ text: '1234 5678 9012 3456' }]),
    );
  });

  it('with no key shows a dash and no copy button', () => {
    renderAccount({ key: '' });
    expect(screen.getByText('—')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Копировать ключ' })).toBeNull();
  });

  it('shows the working copy and reports every edit', () => {
    const { onChange, onLogout, onBack, onSave } = renderAccount({ autostart: 'last', minimizeOnStart: true, minimizeOnClose: false });
    // The radios are one group named by its legend.
    const group = screen.getByRole('group', { name: 'Автозапуск и подключение' });
    expect(screen.getByRole('group', { name: 'Поведение окна' })).toBeTruthy();
    const radios = within(group).getAllByRole('radio');
    expect(radios.map((radio) => radio.value)).toEqual(AUTOSTART_OPTIONS.map((option) => option.value));
    expect(radios.filter((radio) => radio.checked).map((radio) => radio.value)).toEqual(['last']);
    expect(radios.every((radio) => radio.name === 'autostart')).toBe(true);
    expect(screen.getByRole('checkbox', { name: 'Сворачивать в трей при запуске' }).checked).toBe(true);

    fireEvent.click(screen.getByRole('radio', { name: 'Только запустить приложение (без подключения)' }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Сворачивать в трей при закрытии окна' }));
    fireEvent.click(screen.getByRole('checkbox', { name: 'Сворачивать в трей при запуске' }));
    expect(onChange.mock.calls).toEqual([
      [{ autostart: 'app_only' }],
      [{ minimizeOnClose: true }],
      [{ minimizeOnStart: false }],
    ]);

    fireEvent.click(screen.getByRole('button', { name: 'Выйти из аккаунта' }));
    fireEvent.click(screen.getByRole('button', { name: 'Отмена' }));
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить изменения' }));
    expect([onLogout, onBack, onSave].map((handler) => handler.mock.calls.length)).toEqual([1, 1, 1]);
  });
});
