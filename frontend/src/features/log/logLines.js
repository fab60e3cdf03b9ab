// The engine's log as the page keeps it: lines numbered by the host, merged by number so that a
// line heard twice (a read and an event that overlap) shows once and a late read cannot reorder.
import { LOG_LEVELS } from '../../lib/engineLog.js';

// The page keeps at most this many lines: the host keeps the file, the screen shows the end.
export const LOG_LINES_KEPT = 2000;

/** `kept` and `incoming` merged in line order, each number once, the last `limit` kept. */
export function mergeLogLines(kept, incoming, limit = LOG_LINES_KEPT) {
  if (incoming.length === 0) return kept;
  const byNumber = new Map(kept.map((line) => [line.n, line]));
  for (const line of incoming) byNumber.set(line.n, line);
  const merged = [...byNumber.values()].sort((a, b) => a.n - b.n);
  return merged.length > limit ? merged.slice(merged.length - limit) : merged;
}

export const LOG_FILTERS = Object.freeze([
  { value: 'error', label: 'ошибки', levels: ['error'] },
  { value: 'warn', label: 'предупреждения', levels: ['error', 'warn'] },
  { value: 'all', label: 'всё', levels: LOG_LEVELS },
]);

export function filterLogLines(lines, filter) {
  const { levels } = LOG_FILTERS.find((entry) => entry.value === filter) ?? LOG_FILTERS[2];
  return lines.filter((line) => levels.includes(line.level));
}
