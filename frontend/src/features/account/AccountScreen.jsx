import { useEffect, useRef, useState } from 'react';
import { CheckIcon, CopyIcon } from '../../components/icons.jsx';
import { copyToClipboard } from '../../bridge/index.js';
import { failureText } from '../../lib/failureText.js';
import { groupKeyDigits } from './keyFormat.js';
import { BLOCK_TEXTS, BLOCK_UNAVAILABLE } from '../../lib/blocking.js';

export const KEY_COPIED_TEXT = 'Ключ скопирован.';
export const SIGN_OUT_QUESTION = 'Выйти из аккаунта? Подключение будет разорвано, а для входа снова понадобится ключ.';

// How long the copy button shows its check mark.
const COPIED_SHOWN_MS = 2000;

export const AUTOSTART_OPTIONS = Object.freeze([
  { value: 'none', label: 'Не запускать приложение автоматически' },
  { value: 'app_only', label: 'Только запустить приложение (без подключения)' },
  { value: 'combined', label: 'Запустить и подключиться в комбинированном режиме' },
  { value: 'full', label: 'Запустить и подключиться в полном режиме' },
  { value: 'last', label: 'Запустить и подключиться в последнем использованном режиме' },
]);

const WINDOW_SWITCHES = [
  { field: 'minimizeOnStart', label: 'Сворачивать в трей при запуске' },
  { field: 'minimizeOnClose', label: 'Сворачивать в трей при закрытии окна' },
];

export function keyText(key) {
  return key ? groupKeyDigits(key) : '—';
}

/** The key's copy button: a check mark and a spoken word once copied, the failure if not. */
function CopyKeyButton({ keyValue, disabled }) {
  const [result, setResult] = useState(null);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () =>
    copyToClipboard(keyValue).then(
      () => {
        setResult({ copied: true, text: KEY_COPIED_TEXT });
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setResult(null), COPIED_SHOWN_MS);
      },
      (error) => {
        console.error(error);
        setResult({ copied: false, text: failureText(error, 'Не удалось скопировать ключ.') });
      },
    );
  return (
    <>
      <button
        type="button"
        className={result?.copied ? 'icon-btn copy-btn copied' : 'icon-btn copy-btn'}
        title={result?.copied ? 'Скопировано' : 'Копировать'}
        aria-label="Копировать ключ"
        disabled={disabled}
        onClick={copy}
      >
        {result?.copied ? <CheckIcon /> : <CopyIcon />}
      </button>
      <span className={result?.copied === false ? 'copy-status failed' : 'visually-hidden'} role="status">
        {result?.text ?? ''}
      </span>
    </>
  );
}

/**
 * Sign-out asks first: it ends the connection and the key must be entered again. The question
 * stands where the link stood, its safe answer focused, and Escape answers it the same way.
 */
function SignOut({ busy, onLogout }) {
  const [asking, setAsking] = useState(false);
  const stay = useRef(null);
  const link = useRef(null);
  const wasAsking = useRef(false);
  useEffect(() => {
    if (asking) stay.current?.focus();
    else if (wasAsking.current) link.current?.focus();
    wasAsking.current = asking;
  }, [asking]);

  if (!asking) {
    return (
      <button ref={link} type="button" className="link-btn sign-out-link" disabled={busy} onClick={() => setAsking(true)}>
        Выйти из аккаунта
      </button>
    );
  }
  return (
    <div
      className="sign-out-confirm"
      role="group"
      aria-labelledby="sign-out-question"
      onKeyDown={(event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        setAsking(false);
      }}
    >
      <p id="sign-out-question">{SIGN_OUT_QUESTION}</p>
      <div className="sign-out-actions">
        <button ref={stay} type="button" className="btn-secondary" disabled={busy} onClick={() => setAsking(false)}>
          Остаться
        </button>
        <button type="button" className="danger-btn" disabled={busy} aria-busy={busy} onClick={onLogout}>
          Выйти
        </button>
      </div>
    </div>
  );
}

/**
 * `settings`: the stored record with the draft's edits over it. `busy`: a sign-out runs; every
 * control waits for it, so nothing can undo it halfway. `blockSupport`: whether the host can keep
 * the block outside the tunnel ({available, reason}).
 */
export default function AccountScreen({
  settings,
  busy = false,
  blockSupport = BLOCK_UNAVAILABLE,
  onChange,
  onLogout,
  onBack,
  onSave,
  onOpenLog,
}) {
  const { key } = settings;

  return (
    <div className="screen account-screen">
      <h2 className="screen-title" tabIndex={-1} data-screen-start>
        Аккаунт
      </h2>

      <dl className="account-section">
        <div className="account-row">
          <dt className="account-label">Тариф:</dt>
          <dd className="account-value pro">Бесплатный</dd>
        </div>
        <div className="account-row">
          <dt className="account-label">Ключ:</dt>
          <dd className="key-row">
            <span className="account-value key-value">{keyText(key)}</span>
            {key && <CopyKeyButton keyValue={key} disabled={busy} />}
          </dd>
        </div>
      </dl>
      <div className="sign-out">
        <SignOut busy={busy} onLogout={onLogout} />
      </div>

      <div className="account-prefs">
        <fieldset className="radio-group" disabled={busy}>
          <legend className="section-title">Автозапуск и подключение</legend>
          {AUTOSTART_OPTIONS.map((option) => (
            <label key={option.value} className="radio-item">
              <input
                type="radio"
                name="autostart"
                value={option.value}
                checked={settings.autostart === option.value}
                disabled={busy}
                onChange={() => onChange({ autostart: option.value })}
              />
              <span>{option.label}</span>
            </label>
          ))}
        </fieldset>

        <fieldset className="checkbox-group" disabled={busy}>
          <legend className="section-title">Поведение окна</legend>
          {WINDOW_SWITCHES.map(({ field, label }) => (
            <label key={field} className="checkbox-item">
              <input
                type="checkbox"
                checked={Boolean(settings[field])}
                disabled={busy}
                onChange={(event) => onChange({ [field]: event.target.checked })}
              />
              <span>{label}</span>
            </label>
          ))}
        </fieldset>

        <BlockSwitches settings={settings} busy={busy} support={blockSupport} onChange={onChange} />

        {onOpenLog && (
          <button type="button" className="link-btn" disabled={busy} onClick={onOpenLog}>
            Журнал sing-box
          </button>
        )}
      </div>

      <div className="footer-btns">
        <button type="button" className="btn-secondary" disabled={busy} onClick={onBack}>
          Отмена
        </button>
        <button type="button" className="btn-primary" disabled={busy} onClick={onSave}>
          Сохранить изменения
        </button>
      </div>
    </div>
  );
}

/** The block outside the tunnel and, under it, the local network's exception. */
function BlockSwitches({ settings, busy, support, onChange }) {
  const available = support.available;
  const blocking = available && settings.blockWithoutVpn === true;
  return (
    <fieldset className="checkbox-group block-group" disabled={busy || !available} aria-label={BLOCK_TEXTS.title}>
      <label className="checkbox-item">
        <input
          type="checkbox"
          name="blockWithoutVpn"
          checked={blocking}
          disabled={busy || !available}
          aria-describedby="block-hint"
          onChange={(event) => onChange({ blockWithoutVpn: event.target.checked })}
        />
        <span>{BLOCK_TEXTS.title}</span>
      </label>
      <p id="block-hint" className={available ? 'pref-hint' : 'pref-hint unavailable'}>
        {available ? BLOCK_TEXTS.explanation : support.reason}
      </p>
      <label className="checkbox-item nested">
        <input
          type="checkbox"
          name="allowLan"
          checked={settings.allowLan !== false}
          disabled={busy || !blocking}
          onChange={(event) => onChange({ allowLan: event.target.checked })}
        />
        <span>{BLOCK_TEXTS.allowLan}</span>
      </label>
    </fieldset>
  );
}
