import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { copyToClipboard, openLogFolder } from '../../bridge/index.js';
import { LOG_FILTERS, filterLogLines } from './logLines.js';
import { failureText } from '../../lib/failureText.js';
import { useEngineLog } from './useEngineLog.js';

export const EMPTY_LOG_TEXT = 'Журнал пуст: sing-box ещё ничего не записал.';
export const NOTHING_AT_LEVEL_TEXT = 'Нет строк этого уровня.';

// Within this many pixels of the end the list counts as at the end (rounding at zoom levels).
const AT_END_SLACK = 4;

/**
 * What scrolls the lines: the box itself, or, where the box grows with its lines (enlarged text,
 * where the screen scrolls as a whole so that no scroll area sits inside another), the content.
 */
function scrollerOf(box) {
  if (!box) return null;
  const { overflowY } = getComputedStyle(box);
  return overflowY === 'auto' || overflowY === 'scroll' ? box : (box.closest('.content') ?? box);
}

/**
 * Keeps the lines at their end while new ones come, unless the user has scrolled up; back at the
 * end, it follows again.
 */
function useFollowEnd(dependency) {
  const box = useRef(null);
  const following = useRef(true);
  const [paused, setPaused] = useState(false);

  useLayoutEffect(() => {
    const scroller = scrollerOf(box.current);
    if (scroller && following.current) scroller.scrollTop = scroller.scrollHeight;
  }, [dependency]);

  useEffect(() => {
    const scroller = scrollerOf(box.current);
    if (!scroller) return undefined;
    const onScroll = () => {
      const atEnd = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight <= AT_END_SLACK;
      following.current = atEnd;
      setPaused(!atEnd);
    };
    scroller.addEventListener('scroll', onScroll);
    return () => scroller.removeEventListener('scroll', onScroll);
  }, []);
  return { box, paused };
}

export default function LogScreen() {
  const { lines, failure, loaded } = useEngineLog();
  const [filter, setFilter] = useState('all');
  const [message, setMessage] = useState(null);
  const shown = filterLogLines(lines, filter);
  const { box, paused } = useFollowEnd(shown);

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
      {/* The box stays whatever it holds, so a filter with no lines does not move the screen.
          Focusable so the keyboard can scroll it; named for what it holds. */}
      <div className="log-lines" ref={box} tabIndex={0} role="region" aria-label="Строки журнала">
        {empty ? (
          <p className="log-empty">{empty}</p>
        ) : (
          <ol className="log-list">
            {shown.map((line) => (
              <li key={line.n} className={`log-line level-${line.level}`}>
                {line.text}
              </li>
            ))}
          </ol>
        )}
      </div>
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
