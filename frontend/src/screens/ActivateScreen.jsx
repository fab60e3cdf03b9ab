import { useState } from 'react';
import { validateKey } from '../api.js';
import { CONTACT_URL } from '../config.js';
import { groupKeyDigits } from '../keyFormat.js';
import { failureText } from '../failureText.js';

export const KEY_FORM_MESSAGE = 'Введите 16-значный ключ из Telegram-бота';
const KEY_INPUT_LIMIT = 19;

/** Keeps the first 16 digits of a text, in groups of four separated by single spaces. */
export function formatKeyInput(text) {
  return groupKeyDigits(text.replace(/[^0-9]/g, '').slice(0, 16));
}

export default function ActivateScreen({ apiUrl, onActivated }) {
  const [keyText, setKeyText] = useState('');
  const [error, setError] = useState('');
  const [checking, setChecking] = useState(false);

  // The 19-character limit applies to what is typed or pasted, before formatting; the field's
  // own maxLength enforces it for typing, this cut covers a paste that replaces the text.
  const onInput = (event) => setKeyText(formatKeyInput(event.target.value.slice(0, KEY_INPUT_LIMIT)));

  const submit = async () => {
    setError('');
    const digits = keyText.replace(/\s/g, '');
    if (!/^[0-9]{16}$/.test(digits)) {
      setError(KEY_FORM_MESSAGE);
      return;
    }
    setChecking(true);
    const groupedKey = groupKeyDigits(digits);
    try {
      await validateKey(groupedKey, apiUrl);
      await onActivated(groupedKey);
    } catch (failure) {
      setError(failureText(failure, 'Ошибка активации'));
    } finally {
      setChecking(false);
    }
  };

  return (
    <div className="activate-form">
      <div className="activate-card">
        <img className="brand-logo" src="/logo.png" alt="Corvane" />
        <h1 className="brand-title">Corvane</h1>
        <p className="brand-sub">By Halvorn</p>
        <p>
          Введите ключ активации из Telegram-бота.
          <br />
          Каждый пользователь получает свой уникальный ключ.
        </p>
        <input
          className="key-input"
          type="text"
          inputMode="numeric"
          autoComplete="off"
          spellCheck="false"
          placeholder="XXXX XXXX XXXX XXXX"
          maxLength={KEY_INPUT_LIMIT}
          autoFocus
          value={keyText}
          onChange={onInput}
          onKeyDown={(event) => {
            if (event.key === 'Enter') submit();
          }}
        />
        {error && <p className="error-text">{error}</p>}
        <button type="button" className="btn-primary" disabled={checking} onClick={submit}>
          {checking ? 'Проверка...' : 'Активировать'}
        </button>
      </div>
      <p className="footer-hint">
        Получить ключ:{' '}
        <a href={CONTACT_URL} target="_blank" rel="noopener noreferrer">
          Telegram-бот
        </a>
      </p>
    </div>
  );
}
