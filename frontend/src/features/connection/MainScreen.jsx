import { useEffect, useState } from 'react';
import { PowerIcon, SignalIcon, SlidersIcon } from '../../components/icons.jsx';
import { BLOCK_TEXTS } from '../../lib/blocking.js';
import TrafficLine from './TrafficLine.jsx';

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
  return latencyMs === null || latencyMs === undefined ? '— мс' : `${latencyMs} мс`;
}

export const UNREACHABLE_TEXT = 'нет связи';

/** The power button's name: what a press does now. The timer is not part of it. */
export function powerLabel(view) {
  if (view.preparing) return 'Отменить подключение';
  return view.up ? 'Отключить' : 'Подключить';
}

/**
 * `view` comes from connectionView: the phase, its text, whether the engine is up, whether the
 * page still prepares a connect (a press cancels it) and whether the host is between states (a
 * press does nothing; the button stays focusable, so the focus is not lost).
 */
export default function MainScreen({
  mode,
  view,
  since = null,
  latencyMs = null,
  reachable = true,
  traffic = null,
  note = null,
  blocking = false,
  onLiftBlock,
  userKey,
  onModeChange,
  onToggleConnection,
  onSelectServices,
}) {
  const elapsed = useElapsedSeconds(view.up ? since : null);
  const shortId = userKey.replace(/\s/g, '').slice(0, 8);
  const busy = view.locked || view.preparing;
  const powerClasses = ['power-btn', view.up && 'connected', busy && 'connecting'].filter(Boolean).join(' ');
  const description = Object.hasOwn(MODE_DESCRIPTIONS, mode) ? MODE_DESCRIPTIONS[mode] : null;
  const label = powerLabel(view);

  return (
    <div className="screen main-screen">
      {/* The button, its state and the note stand together in the middle of the space the mode
          controls leave, so the button is what the eye finds first; nothing is empty below. */}
      <div className="main-hero">
        {/* The timer lies over the button, outside it: the button's name is what a press does. */}
        <div className="power-wrap">
          <button
            type="button"
            className={powerClasses}
            title={label}
            aria-label={label}
            aria-disabled={view.locked}
            data-screen-start
            onClick={view.locked ? undefined : onToggleConnection}
          >
            {!view.up && <PowerIcon />}
          </button>
          {view.up && (
            <span className="power-timer" aria-hidden="true">
              {formatDuration(elapsed)}
            </span>
          )}
        </div>
        <p className={`status-text state-${view.phase}`} role="status">
          {view.text}
        </p>
        {view.up && <TrafficLine figures={traffic} />}
        {/* Under the state, out of the flow: its coming does not move the button. */}
        {note && view.up && <p className="apply-note">{note}</p>}
        {blocking && !view.up && (
          <div className="block-note">
            <p>{BLOCK_TEXTS.blocked}</p>
            <button type="button" className="link-btn" disabled={view.locked} onClick={onLiftBlock}>
              {BLOCK_TEXTS.lift}
            </button>
          </div>
        )}
      </div>

      <div className="main-controls">
        <p className="mode-label" id="mode-label">
          Выберите режим работы:
        </p>
        <div className="mode-toggle" role="group" aria-labelledby="mode-label">
          {MODE_OPTIONS.map((option) => (
            <button
              key={option.mode}
              type="button"
              className={option.mode === mode ? 'mode-option active' : 'mode-option'}
              aria-pressed={option.mode === mode}
              onClick={() => onModeChange(option.mode)}
            >
              {option.label}
            </button>
          ))}
        </div>
        {description && <p className="mode-description">{description}</p>}

        {mode === 'combined' ? (
          <button type="button" className="action-btn" onClick={onSelectServices}>
            <SlidersIcon />
            <span>Выбрать сервисы</span>
          </button>
        ) : (
          <div className="action-slot" aria-hidden="true" />
        )}
      </div>

      {/* Its height is kept while disconnected, so connecting moves nothing. */}
      <div className="status-bar">
        {view.up && (
          <div className="status-pill">
            <SignalIcon />
            {reachable ? (
              <span className={latencyMs === null || latencyMs === undefined ? 'ping unknown' : 'ping'}>
                {latencyText(latencyMs)}
              </span>
            ) : (
              <span className="ping unreachable">{UNREACHABLE_TEXT}</span>
            )}
            <span>ID: {shortId}…</span>
          </div>
        )}
      </div>
    </div>
  );
}
