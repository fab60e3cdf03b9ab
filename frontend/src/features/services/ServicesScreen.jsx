import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { CheckIcon, SearchIcon } from '../../components/icons.jsx';
import { CONTACT_URL } from '../../lib/config.js';
import { SERVICE_CATALOGUE } from './catalogue.js';

/** Catalogue entries whose display name contains the search text, ignoring case. */
export function filterServices(searchText) {
  const needle = searchText.toLowerCase();
  return SERVICE_CATALOGUE.filter((entry) => entry.name.toLowerCase().includes(needle));
}

export const NOTHING_FOUND_TEXT = 'Ничего не найдено';

// Whether cards lie below the grid's visible part (the grid then fades out at its foot).
function useCutBelow(shown) {
  const grid = useRef(null);
  const [cut, setCut] = useState(false);
  const measure = useCallback(() => {
    const element = grid.current;
    // A zoomed window scrolls by fractions of a pixel: the end is within a pixel or two.
    if (element) setCut(element.scrollHeight - Math.ceil(element.scrollTop + element.clientHeight) > 2);
  }, []);
  useLayoutEffect(measure, [shown, measure]);
  return { grid, cut, measure };
}

export default function ServicesScreen({ selected, onToggle, onBack }) {
  const [search, setSearch] = useState('');
  const shown = useMemo(() => filterServices(search), [search]);
  const { grid, cut, measure } = useCutBelow(shown);

  return (
    <div className="screen services-screen">
      <h2 className="screen-title" tabIndex={-1} data-screen-start>
        Выбор сервисов
      </h2>
      <label className="search-bar">
        <SearchIcon />
        <input
          type="search"
          aria-label="Поиск сервисов"
          placeholder="Поиск"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
      </label>
      <div ref={grid} className={cut ? 'services-grid cut' : 'services-grid'} onScroll={measure}>
        {shown.length === 0 && (
          <p className="services-empty" role="status">
            {NOTHING_FOUND_TEXT}
          </p>
        )}
        {shown.map((entry) => (
          <button
            key={entry.id}
            type="button"
            className={selected.includes(entry.id) ? 'service-card selected' : 'service-card'}
            aria-pressed={selected.includes(entry.id)}
            onClick={() => onToggle(entry.id)}
          >
            <span className={`service-icon icon-${entry.icon}`} aria-hidden="true">
              {entry.mark}
            </span>
            <span className="service-name">{entry.name}</span>
            {selected.includes(entry.id) && (
              <span className="service-check" aria-hidden="true">
                <CheckIcon size={12} />
              </span>
            )}
          </button>
        ))}
      </div>
      <p className="footer-hint">
        Не нашли нужный сервис?{' '}
        <a href={CONTACT_URL} target="_blank" rel="noopener noreferrer">
          Напишите нам
        </a>{' '}
        {/* No word alone on the last line. */}
        и мы добавим&nbsp;его!
      </p>
      <div className="footer-btns">
        <button type="button" className="btn-primary" onClick={onBack}>
          Готово ({selected.length})
        </button>
      </div>
    </div>
  );
}
