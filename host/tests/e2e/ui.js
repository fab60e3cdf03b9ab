// The user's hands and eyes on the page: what a screen shows, typing, clicking by visible text,
// and the alerts the page raises.

import { waitFor } from './harness.js';
import { dismissAlert } from './x11.js';

export const KEY_FORM_MESSAGE = 'Введите 16-значный ключ из Telegram-бота';
export const NO_CONNECTION_MESSAGE = 'Нет связи с сервером. Проверьте интернет и попробуйте снова.';
export const INVALID_KEY_MESSAGE = 'Неверный или просроченный ключ';
export const CONFIG_FAILED_MESSAGE = 'Не удалось получить конфигурацию';
export const ENGINE_ENDED_MESSAGE = 'sing-box неожиданно завершился.';
/** The same in the banner, which names the engine as the user knows it. */
export const ENGINE_ENDED_SHOWN = 'VPN неожиданно завершился.';

/** The text of the first element matching `selector`, or null when there is none. */
export const textOf = (page, selector) =>
  page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);

export async function waitForText(page, selector, expected) {
  await waitFor(async () => (await textOf(page, selector)) === expected, {
    what: `${selector} to read "${expected}" (it reads "${await textOf(page, selector)}")`,
  });
}

export const status = (page) => textOf(page, '.status-text');

/** Seconds the power button's timer shows (hh:mm:ss). */
export async function timerSeconds(page) {
  const [hours, minutes, seconds] = (await textOf(page, '.power-timer')).split(':').map(Number);
  return hours * 3600 + minutes * 60 + seconds;
}
export const waitForStatus = (page, expected) => waitForText(page, '.status-text', expected);
export const onSignIn = async (page) => (await page.$('.activate-form')) !== null;

/** Clicks the element matching `selector` whose visible text is `text`. */
// Screens change after asynchronous steps (a keyring write, a request), so clicks wait for
// their element to appear.
export async function clickText(page, selector, text) {
  try {
    await page.waitForFunction(
      (s, t) => [...document.querySelectorAll(s)].some((e) => e.textContent.trim() === t),
      { timeout: 10000 },
      selector,
      text,
    );
  } catch {
    throw new Error(`no ${selector} reading "${text}"`);
  }
  await page.evaluate(
    (s, t) => [...document.querySelectorAll(s)].find((e) => e.textContent.trim() === t).click(),
    selector,
    text,
  );
}

async function clickWhenThere(page, selector) {
  await page.waitForSelector(selector, { timeout: 10000 });
  await page.click(selector);
}

export const clickPower = (page) => clickWhenThere(page, '.power-btn');
export const clickTitled = (page, title) => clickWhenThere(page, `button[title="${title}"]`);

/** Replaces the key field's text by typing, as a user would, and submits with the button. */
export async function submitKey(page, key) {
  await page.waitForSelector('.key-input');
  await page.click('.key-input', { clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.type('.key-input', key);
  await page.click('.activate-card button[type=submit]');
}

/** Submits a key and waits for the check to end; returns the error line (null when none). */
export async function signInWith(page, key) {
  await submitKey(page, key);
  await waitFor(
    async () =>
      page.evaluate(() => {
        // The submit clears the error line at once, so a line means this check's failure.
        if (!document.querySelector('.activate-form')) return true;
        const button = document.querySelector('.activate-card button[type=submit]');
        return button.getAttribute('aria-disabled') !== 'true' && document.querySelector('.error-text') !== null;
      }),
    { what: 'the key check to end' },
  );
  return textOf(page, '.error-text');
}

/**
 * Records every failure the page reports and closes it as the user would: the banner inside the
 * page, and the native alert that a window hidden in the tray raises (the web engine shows its
 * own dialog, which the remote-debugging protocol cannot answer).
 */
export function recordAlerts(page) {
  const messages = [];
  page.on('dialog', (dialog) => {
    messages.push(dialog.message());
    dismissAlert().catch((error) => messages.push(`could not close the alert: ${error.message}`));
  });
  const takeBanner = async () => {
    const text = await page
      .evaluate(() => {
        const banner = document.querySelector('[role=alert] .banner-text');
        if (!banner) return null;
        document.querySelector('[role=alert] .banner-close').click();
        return banner.textContent;
      })
      .catch(() => null);
    if (text !== null) messages.push(text);
  };
  return {
    messages,
    async next(what = 'a failure shown') {
      await waitFor(
        async () => {
          if (messages.length === 0) await takeBanner();
          return messages.length > 0;
        },
        { what },
      );
      return messages.shift();
    },
    /** Whatever is still shown or recorded. */
    async rest() {
      await takeBanner();
      return messages.splice(0);
    },
  };
}
