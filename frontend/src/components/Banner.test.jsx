import { describe, expect, it } from 'vitest';
import { bannerWords } from './Banner.jsx';

describe('the banner\'s words', () => {
  it.each([
    ['sing-box неожиданно завершился.', 'VPN неожиданно завершился.'],
    ['sing-box завершился (код 1)', 'VPN завершился (код 1)'],
    ['Не удалось остановить sing-box.', 'Не удалось остановить VPN.'],
    ['Пользователь отменил запрос прав администратора.', 'Пользователь отменил запрос прав администратора.'],
  ])('%j → %j', (said, shown) => {
    expect(bannerWords(said)).toBe(shown);
  });
});
