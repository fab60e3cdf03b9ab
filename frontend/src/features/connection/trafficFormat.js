// The tunnel's figures in Russian units with a decimal comma: "↑ 1,2 Мбит/с ↓ 8,4 Мбит/с · 356 МБ".
// Decimal thousands; the smallest unit is whole, the others carry one decimal below ten.

const SPEED_UNITS = ['бит/с', 'Кбит/с', 'Мбит/с', 'Гбит/с'];
const SIZE_UNITS = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];

function scaled(value, units) {
  let unit = 0;
  while (value >= 999.5 && unit + 1 < units.length) {
    value /= 1000;
    unit += 1;
  }
  const text = unit > 0 && value < 9.95 ? (Math.round(value * 10) / 10).toFixed(1).replace('.', ',') : String(Math.round(value));
  return `${text} ${units[unit]}`;
}

/** Bytes per second as bits per second. */
export const speedText = (bytesPerSecond) => scaled(bytesPerSecond * 8, SPEED_UNITS);
export const sizeText = (bytes) => scaled(bytes, SIZE_UNITS);

/** The quiet line under the power button: both speeds and the session's total through the tunnel. */
export function trafficText({ up, down, sent, received }) {
  return `↑ ${speedText(up)} ↓ ${speedText(down)} · ${sizeText(sent + received)}`;
}

const count = (value) => (Number.isFinite(value) && value >= 0 ? Math.floor(value) : null);

/** {up, down, sent, received} with every figure checked; null for anything else. */
export function normalizeTraffic(value) {
  if (!value || typeof value !== 'object') return null;
  const figures = {
    up: count(value.up),
    down: count(value.down),
    sent: count(value.sent),
    received: count(value.received),
  };
  return Object.values(figures).includes(null) ? null : figures;
}
