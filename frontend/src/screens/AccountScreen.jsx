import { CopyIcon } from '../components/icons.jsx';
import { copyToClipboard } from '../bridge/index.js';
import { groupKeyDigits } from '../keyFormat.js';
import { BLOCK_TEXTS, BLOCK_UNAVAILABLE } from '../blocking.js';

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
      <button type="button" className="danger-btn" disabled={busy} aria-busy={busy} onClick={onLogout}>
        Выйти из аккаунта
      </button>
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
