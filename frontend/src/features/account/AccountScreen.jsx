import { CopyIcon } from '../../components/icons.jsx';
import { copyToClipboard } from '../../bridge/index.js';
import { groupKeyDigits } from './keyFormat.js';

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

/**
 * `settings`: the stored record with the draft's edits over it. `busy`: a sign-out runs; every
 * control waits for it, so nothing can undo it halfway.
 */
export default function AccountScreen({ settings, busy = false, onChange, onLogout, onBack, onSave, onOpenLog }) {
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
            {key && (
              <button
                type="button"
                className="icon-btn copy-btn"
                title="Копировать"
                aria-label="Копировать ключ"
                disabled={busy}
                onClick={() => copyToClipboard(key).catch((error) => console.error(error))}
              >
                <CopyIcon />
              </button>
            )}
          </dd>
        </div>
      </dl>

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
      <button type="button" className="danger-btn" disabled={busy} aria-busy={busy} onClick={onLogout}>
        Выйти из аккаунта
      </button>
    </div>
  );
}
