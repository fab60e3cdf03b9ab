/**
 * Inserts one space after each group of four digits that a further digit follows, and trims:
 * "1234567890" → "1234 5678 90"; a key already grouped stays as it is.
 */
export function groupKeyDigits(text) {
  return text.replace(/(\d{4})(?=\d)/g, '$1 ').trim();
}

/** What the user may type or paste into the key field, before formatting. */
export const KEY_INPUT_LIMIT = 19;

/** Keeps the first 16 digits of a text, in groups of four separated by single spaces. */
export function formatKeyInput(text) {
  return groupKeyDigits(text.replace(/[^0-9]/g, '').slice(0, 16));
}

const isDigit = (character) => character >= '0' && character <= '9';

/**
 * The key field after an edit: `raw` is the field's text as the edit left it and `caret` where
 * the edit left the caret. The text is cut to 19 characters and grouped; the caret stays after
 * the same digit, and after a group's space when it stood after a space.
 */
export function formatKeyEdit(raw, caret) {
  const cut = raw.slice(0, KEY_INPUT_LIMIT);
  const before = cut.slice(0, Math.min(caret, cut.length));
  const digitsBefore = Math.min([...before].filter(isDigit).length, 16);
  const text = formatKeyInput(cut);

  let position = 0;
  for (let seen = 0; position < text.length && seen < digitsBefore; position += 1) {
    if (isDigit(text[position])) seen += 1;
  }
  if (digitsBefore > 0 && /\s$/.test(before) && text[position] === ' ') position += 1;
  return { text, caret: position };
}

/**
 * Backspace just after a group's space (or Delete just before one) removes the digit beyond
 * the space; the browser alone would remove only the space, which grouping puts straight back.
 * Answers the edit as formatKeyEdit does, or null when the browser's own edit is right.
 */
export function deleteAcrossSpace(text, caret, key) {
  if (key === 'Backspace' && caret >= 2 && text[caret - 1] === ' ') {
    return formatKeyEdit(text.slice(0, caret - 2) + text.slice(caret), caret - 2);
  }
  if (key === 'Delete' && text[caret] === ' ' && caret + 1 < text.length) {
    return formatKeyEdit(text.slice(0, caret) + text.slice(caret + 2), caret);
  }
  return null;
}
