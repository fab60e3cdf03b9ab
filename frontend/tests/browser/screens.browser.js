// Opens every screen of the built page in Chromium at the window's 480 × 720, saves a screenshot
// of each under build/screenshots, and checks the measures that make the layout work.
// tests/browser/compare-screens.js runs it twice, on another build (SCREENS_DIST) and into
// another folder (SCREENSHOTS_DIR), with SCREENS_STILL=1: the text caret and animations are
// stopped before each screenshot and the connection timer does not tick, so that two runs of the
// same page give the same pixels.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { serveBuiltPage, serveFakeConfigService } from './servers.js';

const FRONTEND = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const DIST = process.env.SCREENS_DIST ? resolve(process.env.SCREENS_DIST) : join(FRONTEND, 'dist');
const SCREENSHOTS = resolve(process.env.SCREENSHOTS_DIR ?? join(FRONTEND, 'build', 'screenshots'));
const STILL = process.env.SCREENS_STILL === '1';
const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const KEY = '1234 5678 9012 3456';

// Stands in for the desktop shell's host object; installed before the page's scripts run.
function installFakeHost(key) {
  const listeners = {};
  let running = true;
  const answers = {
    get_account_key: () => key,
    set_account_key: () => null,
    get_connection_status: () => running,
    start_connection: () => ((running = true), 'Connected'),
    stop_connection: () => ((running = false), 'Disconnected'),
    set_minimize_on_close: () => null,
    copy_to_clipboard: ({ text }) => ((window.__copied = text), null),
    open_telegram: () => null,
  };
  window.corvaneHost = {
    invoke: async (command, args) => answers[command](args),
    listen: async (event, handler) => {
      (listeners[event] ??= new Set()).add(handler);
      return () => listeners[event].delete(handler);
    },
  };
}

const results = [];
async function check(name, body) {
  await body();
  results.push(name);
  console.log(`ok - ${name}`);
}

async function screenshot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  // Only for the screenshot: the checks after it see the page as it is.
  const still = STILL
    ? await page.addStyleTag({
        content:
          '*, *::before, *::after { caret-color: transparent !important; animation: none !important; transition: none !important; }',
      })
    : null;
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
  await still?.evaluate((element) => element.remove());
}

async function pageNeverScrolls(page, screenName) {
  const size = await page.evaluate(() => ({
    height: document.scrollingElement.scrollHeight,
    width: document.scrollingElement.scrollWidth,
  }));
  assert.deepEqual(size, { height: 720, width: 480 }, `the page scrolls on ${screenName}`);
}

async function clickText(page, selector, text) {
  await page.$$eval(
    selector,
    (elements, wanted) => elements.find((element) => element.textContent.includes(wanted)).click(),
    text,
  );
}

async function main() {
  await mkdir(SCREENSHOTS, { recursive: true });
  const site = await serveBuiltPage(DIST);
  const service = await serveFakeConfigService();
  const profile = await mkdtemp(join(tmpdir(), 'corvane-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    defaultViewport: { width: 480, height: 720, deviceScaleFactor: 1 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--user-data-dir=${profile}`,
    ],
  });

  try {
    const browserPage = await browser.newPage();
    const pageErrors = [];
    browserPage.on('pageerror', (error) => pageErrors.push(error));
    browserPage.on('dialog', (dialog) => pageErrors.push(new Error(`alert: ${dialog.message()}`)) && dialog.dismiss());

    // Outside the shell: a browser tab, as when the page is developed.
    await browserPage.evaluateOnNewDocument((apiUrl) => {
      if (!localStorage.getItem('corvane_settings')) {
        localStorage.setItem('corvane_settings', JSON.stringify({ apiUrl }));
      }
    }, service.url);
    await browserPage.goto(site.url + '/', { waitUntil: 'networkidle0' });

    await check('sign-in screen', async () => {
      await browserPage.waitForSelector('.key-input');
      assert.equal(await browserPage.title(), 'Corvane (By Halvorn)');
      await pageNeverScrolls(browserPage, 'sign-in');
      await screenshot(browserPage, '1-sign-in');
      const focused = await browserPage.evaluate(() => document.activeElement.className);
      assert.equal(focused, 'key-input');
    });

    await check('no shell module is loaded outside the shell', async () => {
      assert.ok(!site.requested.some((path) => /\/assets\/(core|event)-/.test(path)), site.requested.join());
      assert.equal(await browserPage.$$eval('link[rel=modulepreload]', (links) => links.length), 0);
    });

    await check('sign-in form message', async () => {
      await browserPage.type('.key-input', '123');
      await browserPage.keyboard.press('Enter');
      await browserPage.waitForSelector('.error-text');
      await pageNeverScrolls(browserPage, 'sign-in with an error');
      await screenshot(browserPage, '1-sign-in-error');
      await browserPage.$eval('.key-input', (input) => input.select());
      await browserPage.keyboard.press('Backspace');
    });

    await check('sign-in with the fake service leads to the main screen', async () => {
      await browserPage.type('.key-input', '1234-5678-9012-3456');
      assert.equal(await browserPage.$eval('.key-input', (input) => input.value), KEY);
      await browserPage.keyboard.press('Enter');
      await browserPage.waitForSelector('.power-btn');
      await pageNeverScrolls(browserPage, 'main');
      await screenshot(browserPage, '2-main-disconnected');
      const box = await browserPage.$eval('.power-btn', (button) => {
        const rect = button.getBoundingClientRect();
        return { width: rect.width, height: rect.height };
      });
      assert.deepEqual(box, { width: 120, height: 120 });
    });

    // Inside a stand-in shell: host object present, engine running.
    const shellPage = await browser.newPage();
    shellPage.on('pageerror', (error) => pageErrors.push(error));
    await shellPage.evaluateOnNewDocument(installFakeHost, KEY);
    // The connection timer would tick between two runs' screenshots: a comparison keeps it at
    // 00:00:00.
    if (STILL) await shellPage.evaluateOnNewDocument(() => (window.setInterval = () => 0));
    const firstRequest = site.requested.length;
    await shellPage.goto(site.url + '/', { waitUntil: 'networkidle0' });

    await check('main screen, connected inside the shell', async () => {
      await shellPage.waitForSelector('.power-btn.connected .power-timer');
      await pageNeverScrolls(shellPage, 'main (connected)');
      const status = await shellPage.$eval('.status-text', (element) => element.textContent);
      assert.equal(status, 'Подключено');
      await screenshot(shellPage, '3-main-connected');
      const loaded = site.requested.slice(firstRequest);
      assert.ok(loaded.some((path) => /\/assets\/core-/.test(path)), 'command module loaded');
      assert.ok(loaded.some((path) => /\/assets\/event-/.test(path)), 'event module loaded');
      // Fetched with the main bundle, not when first used: the entry document asks for both
      // before the bundle's own script. (A comparison with an older build skips this check.)
      if (!STILL) {
        const preloaded = await shellPage.evaluate(() => {
          const bundle = document.querySelector('script[type=module]');
          return [...document.querySelectorAll('link[rel=modulepreload]')]
            .filter((link) => link.compareDocumentPosition(bundle) & Node.DOCUMENT_POSITION_FOLLOWING)
            .map((link) => new URL(link.href).pathname.replace(/^(\/assets\/[a-z]+)-.*$/, '$1'));
        });
        assert.deepEqual(preloaded, ['/assets/core', '/assets/event']);
      }
    });

    await check('services screen: four columns, grid scrolls past 340 px', async () => {
      await clickText(shellPage, '.action-btn', 'Выбрать сервисы');
      await shellPage.waitForSelector('.services-grid');
      await clickText(shellPage, '.service-card', 'Roblox');
      await shellPage.waitForFunction(() =>
        document.querySelector('.footer-btns .btn-primary').textContent.includes('(4)'),
      );
      await pageNeverScrolls(shellPage, 'services');
      await screenshot(shellPage, '4-services');
      const grid = await shellPage.$eval('.services-grid', (element) => ({
        columns: getComputedStyle(element).gridTemplateColumns.split(' ').length,
        height: element.getBoundingClientRect().height,
        scrolls: element.scrollHeight > element.clientHeight,
        overflow: getComputedStyle(element).overflowY,
      }));
      assert.deepEqual(grid, { columns: 4, height: 340, scrolls: true, overflow: 'auto' });
    });

    await check('back button sits over the start of the title text', async () => {
      const [back, title] = await Promise.all(
        ['.back-btn', '.titlebar-title'].map((selector) =>
          shellPage.$eval(selector, (element) => {
            const rect = element.getBoundingClientRect();
            return { left: rect.left, right: rect.right };
          }),
        ),
      );
      assert.equal(back.left, 20);
      assert.ok(title.left >= back.left && title.left < back.right);
    });

    await check('account screen', async () => {
      await shellPage.click('.back-btn');
      await shellPage.waitForSelector('.power-btn');
      await shellPage.click('.icon-btn[title="Настройки"]');
      await shellPage.waitForSelector('.account-section');
      await pageNeverScrolls(shellPage, 'account');
      await screenshot(shellPage, '5-account');
      await shellPage.click('.copy-btn');
      await shellPage.waitForFunction(() => window.__copied !== undefined);
      assert.equal(await shellPage.evaluate(() => window.__copied), KEY);
      const copyBox = await shellPage.$eval('.copy-btn', (button) => button.getBoundingClientRect().width);
      assert.equal(copyBox, 28);
    });

    await check('connecting state pulses on the connected fill', async () => {
      await shellPage.evaluate(() => {
        window.corvaneHost.invoke = ((invoke) => (command, args) =>
          command === 'stop_connection' ? new Promise(() => {}) : invoke(command, args))(
          window.corvaneHost.invoke,
        );
      });
      await clickText(shellPage, '.btn-secondary', 'Отмена');
      await shellPage.waitForSelector('.power-btn');
      await shellPage.click('.power-btn');
      await shellPage.waitForSelector('.power-btn.connected.connecting');
      const look = await shellPage.$eval('.power-btn', (button) => ({
        animation: getComputedStyle(button).animationName,
        fill: getComputedStyle(button).backgroundImage.includes('radial-gradient'),
      }));
      assert.deepEqual(look, { animation: 'pulse', fill: true });
      await screenshot(shellPage, '6-main-disconnecting');
    });

    assert.deepEqual(pageErrors, [], 'the page reported errors');
  } finally {
    await browser.close();
    site.close();
    service.close();
    await rm(profile, { recursive: true, force: true });
  }
  console.log(`${results.length} browser checks passed; screenshots in ${SCREENSHOTS}`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
