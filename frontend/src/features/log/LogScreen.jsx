import { useLayoutEffect, useRef, useState } from 'react';
import { copyToClipboard, openLogFolder } from '../../bridge/index.js';
import { LOG_FILTERS, filterLogLines } from './logLines.js';
import { failureText } from '../../lib/failureText.js';
import { useEngineLog } from './useEngineLog.js';

export const EMPTY_LOG_TEXT = 'Журнал пуст: sing-box ещё ничего не записал.';
export const NOTHING_AT_LEVEL_TEXT = 'Нет строк этого уровня.';

// Within this many pixels of the end the list counts as at the end (rounding at zoom levels).
const AT_END_SLACK = 4;

/**
 * Keeps a scrolled list at its end while new lines come, unless the user has scrolled up; back
 * at the end, it follows again.
 */
function useFollowEnd(dependency) {
  const list = useRef(null);
  const following = useRef(true);
  const [paused, setPaused] = useState(false);

  useLayoutEffect(() => {
    const element = list.current;
    if (element && following.current) element.scrollTop = element.scrollHeight;
  }, [dependency]);

  const onScroll = () => {
    const element = list.current;
    if (!element) return;
    const atEnd = element.scrollHeight - element.scrollTop - element.clientHeight <= AT_END_SLACK;
    following.current = atEnd;
    setPaused(!atEnd);
  };
  return { list, paused, onScroll };
}

export default function LogScreen() {
  const { lines, failure, loaded } = useEngineLog();
  const [filter, setFilter] = useState('all');
  const [message, setMessage] = useState(null);
  const shown = filterLogLines(lines, filter);
  const { list, paused, onScroll } = useFollowEnd(shown);

  const act = (work, done) =>
    work().then(
      () => setMessage(done),
      (error) => setMessage(failureText(error, 'Не получилось')),
    );

  let empty = null;
  if (failure) empty = `Журнал недоступен: ${failure}`;
  else if (loaded && lines.length === 0) empty = EMPTY_LOG_TEXT;
  else if (loaded && shown.length === 0) empty = NOTHING_AT_LEVEL_TEXT;

  return (
    <div className="screen log-screen">
      <h2 className="screen-title" tabIndex={-1} data-screen-start>
        Журнал sing-box
      </h2>
      <fieldset className="log-filter">
        <legend className="visually-hidden">Показывать</legend>
        {LOG_FILTERS.map((entry) => (
          <label key={entry.value} className={filter === entry.value ? 'log-filter-item active' : 'log-filter-item'}>
            <input
              type="radio"
              name="log-filter"
              value={entry.value}
              checked={filter === entry.value}
              onChange={() => setFilter(entry.value)}
            />
            <span>{entry.label}</span>
          </label>
        ))}
      </fieldset>
      {empty ? (
        <p className="log-empty">{empty}</p>
      ) : (
        // Focusable so the keyboard can scroll it; named for what it holds.
        <ol className="log-lines" ref={list} onScroll={onScroll} tabIndex={0} aria-label="Строки журнала">
          {shown.map((line) => (
            <li key={line.n} className={`log-line level-${line.level}`}>
              {line.text}
            </li>
          ))}
        </ol>
      )}
      <p className="log-status" role="status">
        {message ?? (paused ? 'Прокрутка остановлена: вернитесь в конец, чтобы следить дальше.' : '')}
      </p>
      <div className="footer-btns">
        <button
          type="button"
          className="btn-secondary"
          aria-disabled={shown.length === 0}
          onClick={() =>
            shown.length > 0 &&
            act(() => copyToClipboard(shown.map((line) => line.text).join('\n')), 'Строки скопированы.')
          }
        >
          Копировать
        </button>
        <button type="button" className="btn-secondary" onClick={() => act(openLogFolder, 'Папка открыта.')}>
          Открыть папку
        </button>
      </div>
    </div>
  );
}
