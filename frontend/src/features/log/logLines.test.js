import { describe, expect, it } from 'vitest';
import { filterLogLines, mergeLogLines } from './logLines.js';

const line = (n, level = 'info') => ({ n, level, text: `line ${n}` });

describe('mergeLogLines', () => {
  it.each([
    ['new lines after the kept ones', [1, 2], [3, 4], [1, 2, 3, 4]],
    ['an event that overlaps the read', [1, 2, 3], [3, 4], [1, 2, 3, 4]],
    ['a read that answers after a later event', [5, 6], [3, 4, 5], [3, 4, 5, 6]],
    ['lines out of order', [], [3, 1, 2], [1, 2, 3]],
    ['nothing new', [1], [], [1]],
  ])('%s', (_, kept, incoming, numbers) => {
    expect(mergeLogLines(kept.map((n) => line(n)), incoming.map((n) => line(n))).map((l) => l.n)).toEqual(numbers);
  });

  it('keeps the last lines past its limit', () => {
    expect(mergeLogLines([line(1), line(2)], [line(3)], 2).map((l) => l.n)).toEqual([2, 3]);
  });
});

describe('filterLogLines', () => {
  const lines = ['error', 'warn', 'info', 'debug', 'trace'].map((level, n) => line(n, level));
  it.each([
    ['error', ['error']],
    ['warn', ['error', 'warn']],
    ['all', ['error', 'warn', 'info', 'debug', 'trace']],
  ])('%s shows %j', (filter, levels) => {
    expect(filterLogLines(lines, filter).map((l) => l.level)).toEqual(levels);
  });
});
