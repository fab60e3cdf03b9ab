// The whole program as a user meets it: the real corvane against our configuration service on
// loopback and the stand-in engine, whose proxy really carries traffic.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { DEMO_KEY, engineConfiguration, startConfigService } from './config-service.js';
import {
  alive,
  enginePid,
  enginesOf,
  freePort,
  launch,
  makeUser,
  signOutAndQuit,
  sleep,
  waitFor,
  withoutControlLine,
} from './harness.js';
import { getThroughSocks, portOpen, startTargetServer } from './socks.js';
import {
  CONFIG_FAILED_MESSAGE,
  ENGINE_ENDED_SHOWN,
  INVALID_KEY_MESSAGE,
  KEY_FORM_MESSAGE,
  NO_CONNECTION_MESSAGE,
  clickPower,
  clickText,
  clickTitled,
  onSignIn,
  recordAlerts,
  signInWith,
  status,
  textOf,
  timerSeconds,
  waitForStatus,
  waitForText,
} from './ui.js';
import { TrayItem, closeMainWindow, mainWindowShown, pickTrayItem } from './x11.js';

const { SHOW, CONNECT, DISCONNECT, QUIT } = TrayItem;

// The service address built into the page under test. It must be a loopback address other than
// 127.0.0.1 (which the page would replace by its built-in one): nothing may leave the machine.
const SERVICE = new URL(process.env.CORVANE_SERVICE_URL ?? 'http://127.0.0.2:18080');
assert.match(SERVICE.hostname, /^127\.(?!0\.0\.1$)/, `${SERVICE} is not a usable loopback address`);

const DIGITS = DEMO_KEY.replace(/\s/g, '');

describe('as a user', () => {
  let service;
  let target;
  let socksPort;
  let app;

  const startService = () =>
    startConfigService({ host: SERVICE.hostname, port: Number(SERVICE.port), socksPort });

  before(async () => {
    socksPort = await freePort();
    service = await startService();
    target = await startTargetServer();
  });

  after(async () => {
    await service?.close();
    await target?.close();
  });

  let user;
  afterEach(async () => {
    app = await signOutAndQuit(app, user);
    service.heal();
    service.requests.length = 0;
  });

  const newUser = () => (user = makeUser());

  // A user who has signed in with the demo key, on the main screen.
  async function signedIn() {
    newUser();
    app = await launch(user);
    assert.equal(await signInWith(app.page, DEMO_KEY), null);
    await waitForStatus(app.page, 'Отключено');
    return user;
  }

  const configRequests = () => service.requests.filter((r) => r.path.startsWith('/api/v1/config/'));

  async function assertTrafficPasses(marker) {
    const answer = await getThroughSocks(socksPort, target.port, `/${marker}`);
    assert.equal(answer, `reached /${marker}`);
    assert.ok(target.paths.includes(`/${marker}`), 'the request reached the server');
  }

  async function assertEngineGone(pid) {
    await waitFor(() => !alive(pid), { what: `engine ${pid} to end` });
    await waitFor(async () => !(await portOpen(socksPort)), { what: 'the proxy port to close' });
  }

  test('signing in: first start, malformed and refused keys, an unreachable and a failing service', async () => {
    newUser();
    await service.close();
    app = await launch(user);
    const { page } = app;

    assert.ok(await onSignIn(page), 'a first start shows the sign-in screen');
    assert.equal(await page.$('button[title="Аккаунт"]'), null);
    assert.equal(await page.$('button[title="Назад"]'), null);
    assert.notEqual(await page.$('button[title="Написать в Telegram"]'), null);

    assert.equal(await signInWith(page, '1234 5678 9012 345'), KEY_FORM_MESSAGE);
    assert.equal(await signInWith(page, DEMO_KEY), NO_CONNECTION_MESSAGE, 'service unreachable');

    service = await startService();
    assert.equal(await signInWith(page, '1111 2222 3333 4444'), INVALID_KEY_MESSAGE);
    const checks = service.requests.filter((r) => r.method === 'POST');
    assert.deepEqual(
      checks.map((r) => [r.path, r.body, r.headers.origin, r.headers['content-type']]),
      [
        [
          '/api/v1/keys/validate',
          '{"key":"1111 2222 3333 4444"}',
          'corvane://app',
          'application/json',
        ],
      ],
      'the short key made no request; the check sent the grouped key as JSON',
    );

    const failures = [
      ['401', INVALID_KEY_MESSAGE],
      ['500', INVALID_KEY_MESSAGE],
      ['drop', NO_CONNECTION_MESSAGE],
      ['not-json', /JSON/],
    ];
    for (const [failure, message] of failures) {
      service.fail('validate', failure);
      const shown = await signInWith(page, DEMO_KEY);
      if (message instanceof RegExp) {
        assert.match(shown, message, `validate ${failure}`);
      } else {
        assert.equal(shown, message, `validate ${failure}`);
      }
      assert.ok(await onSignIn(page), `validate ${failure} keeps the sign-in screen`);
    }
    service.heal();

    assert.equal(await signInWith(page, DEMO_KEY), null);
    await waitForStatus(page, 'Отключено');
    assert.deepEqual(await app.invoke('get_account_key'), { ok: true, value: DEMO_KEY });
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('corvane_settings')));
    assert.equal(stored.key, '', 'the key is in the keyring, not in localStorage');
    assert.equal(
      service.requests.some((r) => r.path.startsWith('/api/v1/config')),
      false,
    );
    assert.equal(enginePid(user), null, 'signing in starts no engine');
  });

  test('the power button connects through the engine and disconnects; failing requests alert', async () => {
    await signedIn();
    const { page } = app;
    const alerts = recordAlerts(page);
    assert.equal(await portOpen(socksPort), false);

    await clickPower(page);
    await waitForStatus(page, 'Подключено');
    assert.match(await textOf(page, '.power-timer'), /^\d\d:\d\d:\d\d$/);
    assert.match(await textOf(page, '.status-pill'), new RegExp(`ID: ${DIGITS.slice(0, 8)}…`));

    const [request] = configRequests();
    assert.equal(request.path, `/api/v1/config/${DIGITS}`);
    assert.equal(request.query, 'mode=combined&services=telegram%2Cdiscord%2Cyoutube');
    const written = fs.readFileSync(path.join(user.configDir, 'singbox.json'), 'utf8');
    const expected = engineConfiguration({
      mode: 'combined',
      services: ['telegram', 'discord', 'youtube'],
      socksPort,
    });
    // Its keys' order is not kept: the engine is given the configuration as the policy read it.
    assert.deepEqual(
      withoutControlLine(written),
      expected,
      "the service's singbox, re-serialised, with the engine's control line",
    );
    const engine = enginePid(user);
    assert.ok(alive(engine), 'the engine runs');
    await assertTrafficPasses('through-the-engine');

    await clickPower(page);
    await waitForStatus(page, 'Отключено');
    assert.equal(await page.$('.power-timer'), null);
    await assertEngineGone(engine);
    assert.equal(enginePid(user), null, 'the id file goes with the engine');

    // Each broken reply of the configuration request ends in an alert, and nothing starts.
    const failures = [
      ['500', CONFIG_FAILED_MESSAGE],
      ['401', CONFIG_FAILED_MESSAGE],
      ['not-json', /JSON/],
    ];
    for (const [failure, message] of failures) {
      service.fail('config', failure);
      await clickPower(page);
      const shown = await alerts.next(`the alert for ${failure}`);
      if (message instanceof RegExp) {
        assert.match(shown, message, `config ${failure}`);
      } else {
        assert.equal(shown, message, `config ${failure}`);
      }
      await waitForStatus(page, 'Отключено');
      assert.equal(enginePid(user), null, `config ${failure} launched no engine`);
    }
    // No answer at all is a service out of reach: the configuration that connected a moment ago
    // is kept, and the engine starts with it.
    service.fail('config', 'drop');
    await clickPower(page);
    assert.match(
      await alerts.next('the kept configuration notice'),
      /^Сервер Corvane недоступен — подключено с сохранённой конфигурацией от \d\d\.\d\d$/,
    );
    await waitForStatus(page, 'Подключено');
    const kept = enginePid(user);
    assert.notEqual(kept, engine, 'the kept configuration started an engine');
    await clickPower(page);
    await waitForStatus(page, 'Отключено');
    await assertEngineGone(kept);
    service.heal();

    // An engine killed from outside takes its proxy with it, and the page learns of it from the
    // host: "Соединение прервано" and one banner with the host's text.
    await clickPower(page);
    await waitForStatus(page, 'Подключено');
    const second = enginePid(user);
    assert.notEqual(second, engine);
    await waitFor(() => portOpen(socksPort), { what: 'the proxy port' });
    process.kill(second, 'SIGKILL');
    await assertEngineGone(second);
    assert.equal(await alerts.next('the engine-ended banner'), ENGINE_ENDED_SHOWN);
    await waitForStatus(page, 'Соединение прервано');
    assert.deepEqual(await app.invoke('get_connection_status'), { ok: true, value: false });
    await sleep(1500);
    assert.deepEqual(await alerts.rest(), [], 'no other failure was shown');
  });

  test('a double press while connecting cancels, a third connects: one engine, a true status', async () => {
    await signedIn();
    const { page } = app;
    const alerts = recordAlerts(page);

    // Two presses in one go (the second cancels the download), then a third that connects.
    await page.evaluate(() => {
      const button = document.querySelector('.power-btn');
      button.click();
      button.click();
    });
    await page.evaluate(() => document.querySelector('.power-btn').click());
    await waitForStatus(page, 'Подключено');
    await sleep(1500);
    await waitForStatus(page, 'Подключено');

    // The cancelled download may or may not have reached the service before it was dropped.
    assert.ok(configRequests().length <= 2, `${configRequests().length} configuration requests`);
    const engines = enginesOf(user);
    assert.deepEqual(engines, [enginePid(user)], 'exactly the recorded engine runs');
    assert.deepEqual(await app.invoke('get_connection_status'), { ok: true, value: true });
    const state = await app.invoke('get_connection_state');
    assert.equal(state.value.state, 'connected');
    assert.deepEqual(await alerts.rest(), [], 'no refusal reached the user');
    await assertTrafficPasses('after-a-double-press');
  });

  test('the timer counts from the connection\'s start, also after a visit to services', async () => {
    await signedIn();
    const { page } = app;
    await clickPower(page);
    await waitForStatus(page, 'Подключено');
    await waitFor(async () => (await timerSeconds(page)) >= 2, { what: 'the timer to reach 2 s' });

    await clickText(page, '.action-btn', 'Выбрать сервисы');
    await sleep(2000);
    await clickTitled(page, 'Назад');
    await page.waitForSelector('.power-timer');
    const { value: state } = await app.invoke('get_connection_state');
    const shown = await timerSeconds(page);
    const measured = Math.floor((Date.now() - state.since) / 1000);
    assert.ok(shown >= 4, `the timer went on (${shown} s), it did not start again`);
    assert.ok(Math.abs(shown - measured) <= 1, `${shown} s shown, ${measured} s since the engine started`);
  });

  test('the tray menu connects, disconnects and quits', async () => {
    await signedIn();
    const { page } = app;

    await pickTrayItem(CONNECT);
    await waitForStatus(page, 'Подключено');
    const engine = enginePid(user);
    assert.ok(alive(engine));
    await assertTrafficPasses('tray-connect');

    await pickTrayItem(DISCONNECT);
    await waitForStatus(page, 'Отключено');
    await assertEngineGone(engine);

    await pickTrayItem(CONNECT);
    await waitForStatus(page, 'Подключено');
    const second = enginePid(user);
    await pickTrayItem(QUIT);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    await assertEngineGone(second);
  });

  test('closing the window hides it to the tray; with that turned off, closing ends everything', async () => {
    await signedIn();
    const { page } = app;
    await clickPower(page);
    await waitForStatus(page, 'Подключено');
    const engine = enginePid(user);

    await closeMainWindow();
    assert.equal(mainWindowShown(), false);
    assert.equal(app.child.exitCode, null);
    await assertTrafficPasses('while-hidden');

    await pickTrayItem(SHOW);
    await waitFor(mainWindowShown, { what: 'the window to come back' });
    await clickTitled(page, 'Аккаунт');
    await clickText(page, '.checkbox-item', 'Сворачивать в трей при закрытии окна');
    await clickText(page, '.footer-btns .btn-primary', 'Сохранить изменения');
    await waitForStatus(page, 'Подключено');

    await closeMainWindow();
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    await assertEngineGone(engine);
  });

  test('a restart keeps mode, services, preferences and the key, never in localStorage', async () => {
    await signedIn();
    let { page } = app;

    await clickText(page, '.action-btn', 'Выбрать сервисы');
    await clickText(page, '.service-name', 'Roblox');
    await waitForText(page, '.footer-btns .btn-primary', 'Готово (4)');
    await clickText(page, '.service-name', 'Discord');
    await waitForText(page, '.footer-btns .btn-primary', 'Готово (3)');
    await clickText(page, '.footer-btns .btn-primary', 'Готово (3)');
    await clickText(page, '.mode-option', 'Полный');
    await waitForText(page, '.mode-option.active', 'Полный');
    await clickTitled(page, 'Аккаунт');
    await clickText(page, '.radio-item', 'Только запустить приложение (без подключения)');
    await clickText(page, '.checkbox-item', 'Сворачивать в трей при запуске');
    await clickText(page, '.footer-btns .btn-primary', 'Сохранить изменения');
    await clickPower(page);
    await waitForStatus(page, 'Подключено');
    assert.equal(configRequests().at(-1).query, 'mode=full&services=telegram%2Cyoutube%2Croblox');
    const engine = enginePid(user);

    assert.deepEqual(await app.quit('SIGTERM'), { code: 0, signal: null });
    await assertEngineGone(engine);

    app = await launch(user);
    page = app.page;
    await waitForStatus(page, 'Отключено');
    assert.equal(await textOf(page, '.mode-option.active'), 'Полный');
    const raw = await page.evaluate(() => localStorage.getItem('corvane_settings'));
    assert.equal(raw.includes(DIGITS.slice(0, 4)), false, `no part of the key in ${raw}`);
    const stored = JSON.parse(raw);
    assert.equal(stored.key, '');
    assert.deepEqual(stored.selectedServices, ['telegram', 'youtube', 'roblox']);
    assert.equal(stored.autostart, 'app_only');
    assert.equal(stored.minimizeOnStart, true);

    // Started in the tray, as the preference asks: the user opens the window from there.
    await pickTrayItem(SHOW);
    await waitFor(mainWindowShown, { what: 'the window opened from the tray' });
    await clickTitled(page, 'Аккаунт');
    assert.equal(await textOf(page, '.key-value'), DEMO_KEY);
    const checked = await page.evaluate(() =>
      [...document.querySelectorAll('input:checked')].map((i) => i.closest('label').textContent),
    );
    // The local network's exception to the block is on unless the user turned it off.
    assert.deepEqual(checked, [
      'Только запустить приложение (без подключения)',
      'Сворачивать в трей при запуске',
      'Сворачивать в трей при закрытии окна',
      // On by default, under the block (which stays off without the engine service).
      'Разрешить локальную сеть',
    ]);
  });

  test('signing out while connected stops the engine and keeps the other settings', async () => {
    await signedIn();
    const { page } = app;
    await clickText(page, '.mode-option', 'Полный');
    await waitForText(page, '.mode-option.active', 'Полный');
    await clickPower(page);
    await waitForStatus(page, 'Подключено');
    const engine = enginePid(user);

    await clickTitled(page, 'Аккаунт');
    // It asks first.
    await clickText(page, '.link-btn', 'Выйти из аккаунта');
    await page.waitForSelector('.sign-out-confirm');
    assert.equal(enginePid(user), engine, 'the question alone stops nothing');
    await clickText(page, '.danger-btn', 'Выйти');
    await waitFor(() => onSignIn(page), { what: 'the sign-in screen' });
    await assertEngineGone(engine);
    assert.deepEqual(await app.invoke('get_account_key'), { ok: true, value: '' });
    assert.deepEqual(await app.invoke('get_connection_status'), { ok: true, value: false });
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('corvane_settings')));
    assert.equal(stored.mode, 'full');

    // Signed out, the tray's connect leads back to the sign-in screen and asks nobody.
    const asked = service.requests.length;
    await pickTrayItem(CONNECT);
    await waitFor(mainWindowShown, { what: 'the window' });
    assert.ok(await onSignIn(page));
    assert.equal(service.requests.length, asked);
    assert.equal(await status(page), null);
  });
});
