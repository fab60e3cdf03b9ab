import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import ActivateScreen, { formatKeyInput } from './ActivateScreen.jsx';
import { CONTACT_URL } from '../../lib/config.js';
import { jsonResponse, stubFetch } from '../../../tests/fakes.js';

describe('formatKeyInput', () => {
  it.each([
    ['', ''],
    ['12ab-34', '1234'],
    ['1234567890', '1234 5678 90'],
    ['12345678', '1234 5678'],
    ['1234567890123456', '1234 5678 9012 3456'],
    ['12345678901234567', '1234 5678 9012 3456'],
    ['1234-5678-9012-3456', '1234 5678 9012 3456'],
    [' 1234 ', '1234'],
    ['١٢٣٤', ''],
  ])('%j → %j', (typed, shown) => {
    expect(formatKeyInput(typed)).toBe(shown);
  });
});

function renderScreen(onActivated = vi.fn(async () => {})) {
  render(<ActivateScreen apiUrl="https://vpn.example.org" onActivated={onActivated} />);
  return { field: screen.getByPlaceholderText('XXXX XXXX XXXX XXXX'), onActivated };
}

describe('the key field', () => {
  it.each([
    ['letters and dashes never appear', 'ab12-cd34', '1234'],
    ['a 16-digit number shows in four groups', '1234567890123456', '1234 5678 9012 3456'],
    ['a dashed key of 19 characters is taken whole', '1234-5678-9012-3456', '1234 5678 9012 3456'],
    ['a key with blanks around the dashes is taken whole', '1234 - 5678 - 9012 - 3456', '1234 5678 9012 3456'],
    ['only the first 16 digits are kept', '12345678901234567890123', '1234 5678 9012 3456'],
  ])('%s', (_, typed, shown) => {
    const { field } = renderScreen();
    fireEvent.change(field, { target: { value: typed } });
    expect(field.value).toBe(shown);
  });

  it('is focused, has no length limit of its own, and the hint links to the contact', () => {
    const { field } = renderScreen();
    expect(document.activeElement).toBe(field);
    // A browser's maxLength would cut a paste before the page could clean it.
    expect(field.maxLength).toBe(-1);
    const link = screen.getByText('Telegram-бот');
    expect(link.getAttribute('href')).toBe(CONTACT_URL);
    expect(link.getAttribute('target')).toBe('_blank');
    expect(link.getAttribute('rel')).toContain('noreferrer');
  });
});

describe('pasting into the key field', () => {
  const paste = (field, text) => fireEvent.paste(field, { clipboardData: { getData: () => text } });

  it.each([
    ['the bot\'s whole message', 'Ваш ключ: 1234 5678 9012 3456', '1234 5678 9012 3456'],
    ['groups joined by " - "', '1234 - 5678 - 9012 - 3456', '1234 5678 9012 3456'],
    ['groups joined by dashes', '1234-5678-9012-3456', '1234 5678 9012 3456'],
    ['the message with a line after it', 'Ваш ключ:\n1234 5678 9012 3456\nДействует 30 дней.', '1234 5678 9012 3456'],
    ['a number before the key', 'Заказ №7. Ключ: 1234–5678–9012–3456.', '1234 5678 9012 3456'],
    ['a key in a sentence with blanks around it', '  1234567890123456  ', '1234 5678 9012 3456'],
    ['a part of a key', 'ключ 1234 56', '1234 56'],
    ['more than 16 digits in a row', '12345678901234567890', '1234 5678 9012 3456'],
    ['no digits at all', 'ключ', ''],
  ])('%s: %j → %j', (_, pasted, shown) => {
    const { field } = renderScreen();
    paste(field, pasted);
    expect(field.value).toBe(shown);
  });

  it('a whole key replaces what the field held; a part goes in at the caret', () => {
    const { field } = renderScreen();
    fireEvent.change(field, { target: { value: '9999 99' } });
    field.setSelectionRange(7, 7);
    paste(field, 'Ваш ключ: 1234 5678 9012 3456');
    expect(field.value).toBe('1234 5678 9012 3456');
    fireEvent.change(field, { target: { value: '1234' } });
    field.setSelectionRange(2, 2);
    paste(field, '-56-');
    expect(field.value).toBe('1256 34');
    expect(field.selectionStart).toBe(4);
  });

  it('a valid paste clears the form message of the last try', () => {
    stubFetch(() => jsonResponse(200, {}));
    const { field } = renderScreen();
    fireEvent.change(field, { target: { value: '1234' } });
    fireEvent.click(screen.getByText('Активировать'));
    expect(screen.getByText('Введите 16-значный ключ из Telegram-бота')).toBeTruthy();
    paste(field, 'Ваш ключ: 1234 5678 9012 3456');
    expect(screen.queryByText('Введите 16-значный ключ из Telegram-бота')).toBeNull();
    expect(field.getAttribute('aria-invalid')).toBeNull();
  });

  it('a part of a key leaves the message in place', () => {
    const { field } = renderScreen();
    fireEvent.change(field, { target: { value: '1234' } });
    fireEvent.click(screen.getByText('Активировать'));
    paste(field, '5678');
    expect(screen.getByText('Введите 16-значный ключ из Telegram-бота')).toBeTruthy();
  });
});

describe('what typing drops is said', () => {
  it.each([
    ['a letter', '1234a', '1234', 'В ключе только цифры.'],
    ['a dash', '12-', '12', 'В ключе только цифры.'],
  ])('%s', (_, typed, shown, word) => {
    const { field } = renderScreen();
    fireEvent.change(field, { target: { value: typed } });
    expect(field.value).toBe(shown);
    expect(screen.getByRole('status').textContent).toBe(word);
    expect(field.getAttribute('aria-describedby')).toBe('key-dropped');
    fireEvent.change(field, { target: { value: shown + '5' } });
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('a 17th digit is not taken, and the field says why', () => {
    const { field } = renderScreen();
    fireEvent.change(field, { target: { value: '1234 5678 9012 3456' } });
    fireEvent.change(field, { target: { value: '1234 5678 9012 34567', selectionStart: 20, selectionEnd: 20 } });
    expect(field.value).toBe('1234 5678 9012 3456');
    expect(screen.getByRole('status').textContent).toBe('В ключе 16 цифр — больше не вводится.');
  });
});

describe('editing in the middle of the key field', () => {
  // What the browser does on an edit: it changes the text and leaves the caret after the edit.
  function browserEdit(field, text, caret) {
    fireEvent.change(field, { target: { value: text, selectionStart: caret, selectionEnd: caret } });
  }
  function placeCaret(field, caret) {
    field.focus();
    field.setSelectionRange(caret, caret);
  }

  it('a digit typed in the middle keeps the caret after it', () => {
    const { field } = renderScreen();
    browserEdit(field, '1234 5678', 9);
    placeCaret(field, 2);
    browserEdit(field, '129' + '34 5678', 3);
    expect(field.value).toBe('1293 4567 8');
    expect([field.selectionStart, field.selectionEnd]).toEqual([3, 3]);
  });

  it('Backspace right after a group space deletes the digit before it', () => {
    const { field } = renderScreen();
    browserEdit(field, '1234 5678', 9);
    placeCaret(field, 5);
    const allowed = fireEvent.keyDown(field, { key: 'Backspace' });
    expect(allowed).toBe(false);
    expect(field.value).toBe('1235 678');
    expect(field.selectionStart).toBe(3);
  });

  it('a letter typed in the middle changes nothing and leaves the caret where it was', () => {
    const { field } = renderScreen();
    browserEdit(field, '1234 5678', 9);
    placeCaret(field, 2);
    browserEdit(field, '12x34 5678', 3);
    expect(field.value).toBe('1234 5678');
    expect(field.selectionStart).toBe(2);
  });
});

describe('submit', () => {
  it.each([['15 digits', '123456789012345'], ['nothing', '']])(
    '%s gives the form message and no request',
    (_, typed) => {
      const fetchMock = stubFetch(() => jsonResponse(200, {}));
      const { field } = renderScreen();
      fireEvent.change(field, { target: { value: typed } });
      fireEvent.click(screen.getByText('Активировать'));
      expect(screen.getByText('Введите 16-значный ключ из Telegram-бота').className).toBe('error-text');
      // The field is marked invalid and described by the message.
      const keyField = screen.getByRole('textbox', { name: 'Ключ активации' });
      expect(keyField.getAttribute('aria-invalid')).toBe('true');
      expect(keyField.getAttribute('aria-describedby')).toBe('key-error');
      expect(fetchMock).not.toHaveBeenCalled();
    },
  );

  it('shows the checking state, then hands over the grouped key', async () => {
    let answer;
    stubFetch(() => new Promise((resolve) => (answer = resolve)));
    const { field, onActivated } = renderScreen();
    fireEvent.change(field, { target: { value: '1234567890123456' } });
    fireEvent.submit(field.form);
    // Enter again while the check runs: still one check.
    fireEvent.submit(field.form);
    const button = screen.getByRole('button', { name: 'Проверка…' });
    expect(button.getAttribute('aria-disabled')).toBe('true');
    await act(async () => answer(jsonResponse(200, {})));
    expect(onActivated).toHaveBeenCalledWith('1234 5678 9012 3456');
    expect(onActivated).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a refused key', () => jsonResponse(401, {}), 'Неверный или просроченный ключ'],
    ['no connection', () => { throw new TypeError('Failed to fetch'); }, 'Нет связи с сервером. Проверьте интернет и попробуйте снова.'],
  ])('%s shows its message until the next submit', async (_, reply, message) => {
    stubFetch(reply);
    const { field } = renderScreen();
    fireEvent.change(field, { target: { value: '1234567890123456' } });
    fireEvent.click(screen.getByText('Активировать'));
    expect(await screen.findByText(message)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Активировать' }).getAttribute('aria-disabled')).toBe('false');
    expect(field.value).toBe('1234 5678 9012 3456');
  });

  it('a failure that is no error object and no text reads "Ошибка активации"', async () => {
    stubFetch(() => jsonResponse(200, {}));
    const { field } = renderScreen(() => Promise.reject({ code: 1 }));
    fireEvent.change(field, { target: { value: '1234567890123456' } });
    fireEvent.click(screen.getByText('Активировать'));
    await waitFor(() => expect(screen.getByText('Ошибка активации')).toBeTruthy());
  });
});
