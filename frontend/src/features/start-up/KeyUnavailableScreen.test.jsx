import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import KeyUnavailableScreen from './KeyUnavailableScreen.jsx';

describe('KeyUnavailableScreen', () => {
  it("shows the host's text and tries again on request", () => {
    const reload = vi.fn();
    vi.stubGlobal('location', { ...window.location, reload });
    render(<KeyUnavailableScreen message="Не удалось прочитать сохранённый ключ: refused" />);
    expect(screen.getByRole('alert').textContent).toBe(
      'Не удалось прочитать сохранённый ключ: refused',
    );
    expect(screen.queryByRole('textbox')).toBeNull();
    // The title bar of every screen, with the contact.
    expect(screen.getByRole('heading', { name: 'Ключ недоступен' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Написать в Telegram' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Повторить' }));
    expect(reload).toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});
