import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import AccountScreen, { AUTOSTART_OPTIONS, keyText } from './AccountScreen.jsx';
import { DEFAULT_SETTINGS } from '../settings.js';
import { installFakeHost } from '../../tests/fakes.js';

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
    expect(document.querySelector('.key-value').textContent).toBe('1234 5678 9012 3456');
    fireEvent.click(screen.getByTitle('Копировать'));
    await vi.waitFor(() =>
      expect(host.callsOf('copy_to_clipboard')).toEqual([{ text: '1234 5678 9012 3456' }]),
    );
  });

  it('with no key shows a dash and no copy button', () => {
    renderAccount({ key: '' });
    expect(document.querySelector('.key-value').textContent).toBe('—');
    expect(screen.queryByTitle('Копировать')).toBeNull();
  });

  it('shows the working copy and reports every edit', () => {
    const { onChange, onLogout, onBack, onSave } = renderAccount({ autostart: 'last', minimizeOnStart: true, minimizeOnClose: false });
    const radios = [...document.querySelectorAll('.radio-item input')];
    expect(radios.map((radio) => radio.value)).toEqual(AUTOSTART_OPTIONS.map((option) => option.value));
    expect(radios.filter((radio) => radio.checked).map((radio) => radio.value)).toEqual(['last']);
    expect(radios.every((radio) => radio.name === 'autostart')).toBe(true);
    expect(screen.getByLabelText('Сворачивать в трей при запуске').checked).toBe(true);

    fireEvent.click(screen.getByLabelText('Только запустить приложение (без подключения)'));
    fireEvent.click(screen.getByLabelText('Сворачивать в трей при закрытии окна'));
    fireEvent.click(screen.getByLabelText('Сворачивать в трей при запуске'));
    expect(onChange.mock.calls).toEqual([
      [{ autostart: 'app_only' }],
      [{ minimizeOnClose: true }],
      [{ minimizeOnStart: false }],
    ]);

    fireEvent.click(screen.getByText('Выйти из аккаунта'));
    fireEvent.click(screen.getByText('Отмена'));
    fireEvent.click(screen.getByText('Сохранить изменения'));
    expect([onLogout, onBack, onSave].map((handler) => handler.mock.calls.length)).toEqual([1, 1, 1]);
  });
});
