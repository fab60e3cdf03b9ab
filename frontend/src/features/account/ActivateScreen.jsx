import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { validateKey } from '../../lib/api.js';
import { CONTACT_URL } from '../../lib/config.js';
import {
  KEY_DIGITS,
  deleteAcrossSpace,
  droppedByEdit,
  formatKeyEdit,
  formatKeyInput,
  formatKeyPaste,
  groupKeyDigits,
} from './keyFormat.js';
import { failureText } from '../../lib/failureText.js';

export const KEY_FORM_MESSAGE = 'Введите 16-значный ключ из Telegram-бота';
/** Said when typed characters do not go in, so that nothing vanishes without a word. */
export const DROPPED_TEXTS = Object.freeze({
  letters: 'В ключе только цифры.',
  full: 'В ключе 16 цифр — больше не вводится.',
});

const digitCount = (text) => text.replace(/[^0-9]/g, '').length;

export { formatKeyInput };

export default function ActivateScreen({ apiUrl, onActivated }) {
  // The text with the caret that goes with it: every edit yields a new object, so the caret is
  // put back even when grouping gives the same text again.
  const [field, setField] = useState({ text: '', caret: 0 });
  const keyText = field.text;
  const input = useRef(null);
  const [error, setError] = useState('');
  // Why the last edit took less than was typed; cleared by the next edit that takes it all.
  const [dropped, setDropped] = useState(null);
  const [checking, setChecking] = useState(false);
  // One check at a time, whatever the Enter key repeats before the next render; and none goes
  // on after the screen is gone.
  const checkingRef = useRef(false);
  const abortRef = useRef(null);
  useEffect(() => () => abortRef.current?.abort(), []);

  useLayoutEffect(() => {
    const element = input.current;
    if (element && document.activeElement === element) {
      element.setSelectionRange(field.caret, field.caret);
    }
  }, [field]);

  // A complete key leaves nothing to correct: an error of an earlier try goes with the edit.
  const show = (next) => {
    setField(next);
    if (digitCount(next.text) === KEY_DIGITS) setError('');
  };

  // Typing (and dropping text in): anything but digits is dropped, with a word; so is a digit
  // past the sixteenth, and into a full field none goes in at all (it would push the last out).
  const onInput = (event) => {
    const raw = event.target.value;
    const why = droppedByEdit(raw);
    setDropped(why);
    if (why === 'full' && digitCount(keyText) === KEY_DIGITS) {
      setField({ text: keyText, caret: Math.max(0, (event.target.selectionStart ?? raw.length) - 1) });
      return;
    }
    show(formatKeyEdit(raw, event.target.selectionStart ?? raw.length));
  };

  // A paste is cleaned before anything is cut: the bot's whole message gives the whole key.
  const onPaste = (event) => {
    const pasted = event.clipboardData?.getData('text');
    if (typeof pasted !== 'string') return;
    event.preventDefault();
    const { selectionStart, selectionEnd } = event.target;
    setDropped(null);
    show(formatKeyPaste(keyText, selectionStart ?? keyText.length, selectionEnd ?? keyText.length, pasted));
  };

  const onKeyDown = (event) => {
    const { selectionStart, selectionEnd } = event.target;
    if (selectionStart !== selectionEnd) return;
    const edit = deleteAcrossSpace(keyText, selectionStart, event.key);
    if (edit) {
      event.preventDefault();
      setDropped(null);
      show(edit);
    }
  };

  const submit = async (event) => {
    event?.preventDefault();
    if (checkingRef.current) return;
    setError('');
    const digits = keyText.replace(/\s/g, '');
    if (!/^[0-9]{16}$/.test(digits)) {
      setError(KEY_FORM_MESSAGE);
      return;
    }
    checkingRef.current = true;
    setChecking(true);
    const controller = new AbortController();
    abortRef.current = controller;
    const groupedKey = groupKeyDigits(digits);
    try {
      await validateKey(groupedKey, apiUrl, { signal: controller.signal });
      await onActivated(groupedKey);
    } catch (failure) {
      if (!controller.signal.aborted) setError(failureText(failure, 'Ошибка активации'));
    } finally {
      checkingRef.current = false;
      if (!controller.signal.aborted) setChecking(false);
    }
  };

  return (
    <form className="activate-form" noValidate onSubmit={submit}>
      <div className="activate-card">
        <img className="brand-logo" src="/logo.png" alt="Corvane" />
        <h2 className="brand-title">Corvane</h2>
        <p className="brand-sub">By Halvorn</p>
        <p>
          Введите ключ активации из Telegram-бота.
          <br />
          {/* No word alone on the last line. */}
          Каждый пользователь получает свой уникальный&nbsp;ключ.
        </p>
        <label htmlFor="key-input" className="visually-hidden">
          Ключ активации
        </label>
        <input
          id="key-input"
          className="key-input"
          type="text"
          inputMode="numeric"
          autoComplete="off"
          spellCheck="false"
          placeholder="XXXX XXXX XXXX XXXX"
          autoFocus
          ref={input}
          value={keyText}
          onChange={onInput}
          onPaste={onPaste}
          onKeyDown={onKeyDown}
          aria-invalid={error ? true : undefined}
          aria-describedby={error ? 'key-error' : dropped ? 'key-dropped' : undefined}
        />
        {dropped && !error && (
          <p className="key-dropped" id="key-dropped" role="status">
            {DROPPED_TEXTS[dropped]}
          </p>
        )}
        {error && (
          <p className="error-text" id="key-error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" className="btn-primary" aria-disabled={checking}>
          {checking ? 'Проверка…' : 'Активировать'}
        </button>
      </div>
      <p className="footer-hint">
        Получить ключ:{' '}
        <a href={CONTACT_URL} target="_blank" rel="noopener noreferrer">
          Telegram-бот
        </a>
      </p>
    </form>
  );
}
