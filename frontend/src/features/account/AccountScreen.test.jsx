import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/react';
import AccountScreen, { AUTOSTART_OPTIONS, KEY_COPIED_TEXT, SIGN_OUT_QUESTION, keyText } from './AccountScreen.jsx';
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
    // It says so: a check mark and a word for screen readers.
    await vi.waitFor(() => expect(screen.getByRole('status').textContent).toBe(KEY_COPIED_TEXT));
    expect(screen.getByRole('button', { name: 'Копировать ключ' }).className).toContain('copied');
  });

  it('a copy that fails says why', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    installFakeHost({ answers: { copy_to_clipboard: () => Promise.reject('Буфер обмена недоступен.') } });
    renderAccount({ key: '1234 5678 9012 3456' });
    fireEvent.click(screen.getByRole('button', { name: 'Копировать ключ' }));
    await vi.waitFor(() => expect(screen.getByRole('status').textContent).toBe('Буфер обмена недоступен.'));
    expect(screen.getByRole('button', { name: 'Копировать ключ' }).className).not.toContain('copied');
  });

  it.each([
    ['"Остаться"', () => fireEvent.click(screen.getByRole('button', { name: 'Остаться' }))],
    ['Escape', () => fireEvent.keyDown(screen.getByRole('button', { name: 'Остаться' }), { key: 'Escape' })],
  ])('sign-out asks first; %s keeps the user signed in', (_, answer) => {
    const { onLogout, onBack } = renderAccount({ key: '1234 5678 9012 3456' });
    fireEvent.click(screen.getByRole('button', { name: 'Выйти из аккаунта' }));
    expect(screen.getByRole('group', { name: SIGN_OUT_QUESTION })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Остаться' }));
    answer();
    expect(onLogout).not.toHaveBeenCalled();
    expect(onBack).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Выйти из аккаунта' }));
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
    fireEvent.click(screen.getByRole('button', { name: 'Выйти' }));
    fireEvent.click(screen.getByRole('button', { name: 'Отмена' }));
    fireEvent.click(screen.getByRole('button', { name: 'Сохранить изменения' }));
    expect([onLogout, onBack, onSave].map((handler) => handler.mock.calls.length)).toEqual([1, 1, 1]);
  });
});
