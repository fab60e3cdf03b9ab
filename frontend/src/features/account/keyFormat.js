/**
 * Inserts one space after each group of four digits that a further digit follows, and trims:
 * "1234567890" → "1234 5678 90"; a key already grouped stays as it is.
 */
export function groupKeyDigits(text) {
  return text.replace(/(\d{4})(?=\d)/g, '$1 ').trim();
}

/** The digits of an account key. */
export const KEY_DIGITS = 16;

/** Keeps the first 16 digits of a text, in groups of four separated by single spaces. */
export function formatKeyInput(text) {
  return groupKeyDigits(text.replace(/[^0-9]/g, '').slice(0, KEY_DIGITS));
}

// Sixteen digits with nothing but blanks, dashes or dots between them, standing apart from
// further digits: a key as people write it, wherever it stands in a message.
const WRITTEN_KEY = /(?<![0-9])[0-9](?:[\s\-‐‑–—.]*[0-9]){15}(?![0-9])/;

/**
 * The digits a paste brings: the key written inside it when it holds one (the bot's whole
 * message "Ваш ключ: 1234 5678 9012 3456", or groups joined by " - "), else all of its digits.
 * The text is cleaned before anything is cut, so nothing around the key costs it a digit.
 */
export function pastedKeyDigits(pasted) {
  const written = WRITTEN_KEY.exec(pasted);
  return (written ? written[0] : pasted).replace(/[^0-9]/g, '');
}

const isDigit = (character) => character >= '0' && character <= '9';

/**
 * The key field after an edit: `raw` is the field's text as the edit left it and `caret` where
 * the edit left the caret. Only the first 16 digits stay, grouped; the caret stays after the
 * same digit, and after a group's space when it stood after a space.
 */
export function formatKeyEdit(raw, caret) {
  const before = raw.slice(0, Math.min(caret, raw.length));
  const digitsBefore = Math.min([...before].filter(isDigit).length, KEY_DIGITS);
  const text = formatKeyInput(raw);

  let position = 0;
  for (let seen = 0; position < text.length && seen < digitsBefore; position += 1) {
    if (isDigit(text[position])) seen += 1;
  }
  if (digitsBefore > 0 && /\s$/.test(before) && text[position] === ' ') position += 1;
  return { text, caret: position };
}

/**
 * The key field after pasting `pasted` over the selection `start`..`end` of `text`. A paste that
 * holds a whole key replaces the field, whatever was in it or selected; a part of a key goes in
 * at the selection.
 */
export function formatKeyPaste(text, start, end, pasted) {
  const digits = pastedKeyDigits(pasted);
  if (digits.length >= KEY_DIGITS) {
    const whole = formatKeyInput(digits);
    return { text: whole, caret: whole.length };
  }
  return formatKeyEdit(text.slice(0, start) + digits + text.slice(end), start + digits.length);
}

/**
 * What an edit of the field dropped, for a word to the user: `letters` when it brought anything
 * but digits and the group spaces, `full` when it brought digits past the sixteenth; else null.
 */
export function droppedByEdit(raw) {
  if (/[^0-9\s]/.test(raw)) return 'letters';
  if (raw.replace(/[^0-9]/g, '').length > KEY_DIGITS) return 'full';
  return null;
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
