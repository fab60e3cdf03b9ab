import { describe, expect, it } from 'vitest';
import { deleteAcrossSpace, droppedByEdit, formatKeyEdit, formatKeyPaste, pastedKeyDigits } from './keyFormat.js';

// "|" marks the caret: before the edit (in `raw`, where the browser left it) and after.
const split = (marked) => ({ text: marked.replace('|', ''), caret: marked.indexOf('|') });
const mark = ({ text, caret }) => text.slice(0, caret) + '|' + text.slice(caret);

describe('formatKeyEdit', () => {
  it.each([
    ['typing at the end', '1234 5|', '1234 5|'],
    ['typing the fifth digit', '12345|', '1234 5|'],
    ['typing in the middle', '129|34 5678', '129|3 4567 8'],
    ['typing at the end of a group', '12349| 5678', '1234 9|567 8'],
    ['typing right after a space', '1234 9|5678', '1234 9|567 8'],
    ['a letter typed in the middle', '12a|34', '12|34'],
    ['deleting a digit in the middle', '124| 5678', '124|5 678'],
    ['deleting the digit after a space', '1234 |678', '1234 |678'],
    ['pasting in the middle', '12ab-9999|34', '1299 99|34'],
    ['pasting over everything', '1234-5678-9012-3456|', '1234 5678 9012 3456|'],
    ['a long text keeps its first 16 digits', '12345678901234567890123|', '1234 5678 9012 3456|'],
    ['blanks around dashes are no reason to lose digits', '1234 - 5678 - 9012 - 3456|', '1234 5678 9012 3456|'],
    ['the caret at the start', '|1234', '|1234'],
    ['emptied', '|', '|'],
  ])('%s: %s → %s', (_, before, after) => {
    const { text, caret } = split(before);
    expect(mark(formatKeyEdit(text, caret))).toBe(after);
  });
});

describe('deleteAcrossSpace', () => {
  it.each([
    ['Backspace right after a space deletes the digit before it', 'Backspace', '1234 |5678', '123|5 678'],
    ['Backspace after the second space', 'Backspace', '1234 5678 |9012', '1234 567|9 012'],
    ['Delete right before a space deletes the digit after it', 'Delete', '1234| 5678', '1234| 678'],
    ['Backspace after a digit is the browser\'s own', 'Backspace', '1234 56|78', null],
    ['Delete at the end is the browser\'s own', 'Delete', '1234|', null],
    ['other keys are the browser\'s own', 'a', '1234 |5678', null],
  ])('%s', (_, key, before, after) => {
    const { text, caret } = split(before);
    const edit = deleteAcrossSpace(text, caret, key);
    expect(edit && mark(edit)).toBe(after);
  });
});

describe('formatKeyPaste', () => {
  it.each([
    ['into an empty field', '|', 'Ваш ключ: 1234 5678 9012 3456', '1234 5678 9012 3456|'],
    ['a whole key over a part', '99|99', '1234567890123456', '1234 5678 9012 3456|'],
    ['a part at the caret', '12|34', '5 6', '1256| 34'],
    ['a part at the end', '1234|', '5678', '1234 5678|'],
  ])('%s', (_, before, pasted, after) => {
    const { text, caret } = split(before);
    expect(mark(formatKeyPaste(text, caret, caret, pasted))).toBe(after);
  });

  it('replaces the selection', () => {
    expect(mark(formatKeyPaste('1234 5678', 0, 4, '00'))).toBe('00|56 78');
  });
});

describe('pastedKeyDigits', () => {
  it.each([
    ['Ваш ключ: 1234 5678 9012 3456', '1234567890123456'],
    ['1234 - 5678 - 9012 - 3456', '1234567890123456'],
    ['Ключ 2: 1234.5678.9012.3456', '1234567890123456'],
    ['ключ 12 34', '1234'],
    ['нет', ''],
  ])('%j → %j', (pasted, digits) => {
    expect(pastedKeyDigits(pasted)).toBe(digits);
  });
});

describe('droppedByEdit', () => {
  it.each([
    ['1234 5678', null],
    ['1234a', 'letters'],
    ['1234 5678 9012 3456', null],
    ['1234 5678 9012 34567', 'full'],
  ])('%j → %s', (raw, why) => {
    expect(droppedByEdit(raw)).toBe(why);
  });
});
