import { useEffect, useState } from 'react';
import { PowerIcon, SlidersIcon } from '../components/icons.jsx';

export const MODE_DESCRIPTIONS = Object.freeze({
  combined:
    'В комбинированном режиме Corvane работает только для выбранных сайтов или приложений, чтобы не замедлять остальные сервисы',
  full: 'В полном режиме весь интернет-трафик проходит через Corvane для максимальной защиты и стабильности',
});

const MODE_OPTIONS = [
  { mode: 'combined', label: 'Комбинированный' },
  { mode: 'full', label: 'Полный' },
];

const twoDigits = (value) => String(value).padStart(2, '0');

/** hh:mm:ss, hours taking as many digits as they need past 99. */
export function formatDuration(seconds) {
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return [hours, minutes, seconds % 60].map(twoDigits).join(':');
}

/**
 * Whole seconds since `since` (ms since the epoch), redrawn as each second passes. It measures
 * instead of counting ticks, so a blocked thread, a throttled or hidden window and a visit to
 * another screen cannot put it behind: the next redraw shows the true figure.
 */
export function useElapsedSeconds(since) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (since === null) return undefined;
    let timer = null;
    const redraw = () => {
      clearTimeout(timer);
      const current = Date.now();
      setNow(current);
      // Wake at the next whole second of the connection (timers never fire early), so the
      // figure steps evenly.
      const intoSecond = (((current - since) % 1000) + 1000) % 1000;
      timer = setTimeout(redraw, 1000 - intoSecond);
    };
    const onVisibility = () => {
      if (document.visibilityState !== 'hidden') redraw();
    };
    redraw();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [since]);
  if (since === null) return 0;
  return Math.max(0, Math.floor((now - since) / 1000));
}

export function latencyText(latencyMs) {
  return latencyMs === null || latencyMs === undefined ? '— ms' : `${latencyMs} ms`;
}

function statusText(connected, connecting, reason) {
  if (connecting) return reason ?? 'Подключение...';
  return connected ? 'Подключено' : 'Отключено';
}

export default function MainScreen({
  mode,
  connected,
  connecting,
  since = null,
  latencyMs = null,
  reason = null,
  userKey,
  onModeChange,
  onToggleConnection,
  onSelectServices,
}) {
  const elapsed = useElapsedSeconds(connected ? since : null);
  const shortId = userKey.replace(/\s/g, '').slice(0, 8);
  const powerClasses = ['power-btn', connected && 'connected', connecting && 'connecting']
    .filter(Boolean)
    .join(' ');
  const description = Object.hasOwn(MODE_DESCRIPTIONS, mode) ? MODE_DESCRIPTIONS[mode] : null;

  return (
    <div className="screen main-screen">
      <button
        type="button"
        className={powerClasses}
        title={connected ? 'Отключить' : 'Подключить'}
        disabled={connecting}
        aria-busy={connecting}
        onClick={onToggleConnection}
      >
        {connected ? <span className="power-timer">{formatDuration(elapsed)}</span> : <PowerIcon />}
      </button>

      <p className="mode-label">Выберите режим работы:</p>
      <div className="mode-toggle">
        {MODE_OPTIONS.map((option) => (
          <button
            key={option.mode}
            type="button"
            className={option.mode === mode ? 'mode-option active' : 'mode-option'}
            onClick={() => onModeChange(option.mode)}
          >
            {option.label}
          </button>
        ))}
      </div>
      {description && <p className="mode-description">{description}</p>}

      {mode === 'combined' && (
        <button type="button" className="action-btn" onClick={onSelectServices}>
          <SlidersIcon />
          <span>Выбрать сервисы</span>
        </button>
      )}

      <div className="status-bar">
        {connected && (
          <div className="status-pill">
            <span>📶</span>
            <span className="ping">{latencyText(latencyMs)}</span>
            <span>ID: {shortId}…</span>
          </div>
        )}
        <p className="status-text">{statusText(connected, connecting, reason)}</p>
      </div>
    </div>
  );
}
