import { describe, expect, it } from 'vitest';
import { failureText } from './failureText.js';

describe('failureText', () => {
  it.each([
    ['the host\'s plain text', 'Пользователь отменил запрос прав администратора.', 'Пользователь отменил запрос прав администратора.'],
    ['an error object\'s message', new Error('Не удалось получить конфигурацию'), 'Не удалось получить конфигурацию'],
    ['Chromium\'s network failure', new TypeError('Failed to fetch'), 'Нет связи с сервером. Проверьте интернет и попробуйте снова.'],
    ['Firefox\'s', new TypeError('NetworkError when attempting to fetch resource.'), 'Нет связи с сервером. Проверьте интернет и попробуйте снова.'],
    ['WebKit\'s', new TypeError('Load failed'), 'Нет связи с сервером. Проверьте интернет и попробуйте снова.'],
    ['another TypeError, a fault of the page', new TypeError('x is not a function'), 'x is not a function'],
    ['anything else', { code: 7 }, 'запасной текст'],
  ])('%s', (_, failure, shown) => {
    expect(failureText(failure, 'запасной текст')).toBe(shown);
  });
});
