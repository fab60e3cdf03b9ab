/**
 * Inserts one space after each group of four digits that a further digit follows, and trims:
 * "1234567890" → "1234 5678 90"; a key already grouped stays as it is.
 */
export function groupKeyDigits(text) {
  return text.replace(/(\d{4})(?=\d)/g, '$1 ').trim();
}
