// The page's road to the host in the real program: commands through the bridge, the origin
// lock, links handed to the system.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { launch, makeUser, sleep, waitFor } from './harness.js';

describe('bridge', () => {
  let app;
  let user;
  let server;
  let hits = 0;
  let serverUrl;

  before(async () => {
    server = http.createServer((req, res) => {
      hits += 1;
      res.end('<p>a stranger</p>');
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    serverUrl = `http://127.0.0.1:${server.address().port}/`;
    user = makeUser();
    app = await launch(user);
  });

  after(async () => {
    await app?.quit();
    server?.close();
  });

  test('commands answer through the host object', async () => {
    assert.deepEqual(await app.invoke('get_connection_status'), { ok: true, value: false });
    assert.deepEqual(await app.invoke('stop_connection'), { ok: true, value: 'Disconnected' });
    assert.deepEqual(await app.invoke('set_minimize_on_close', { enabled: true }), {
      ok: true,
      value: null,
    });
  });

  test('bad calls reject with the text itself', async () => {
    assert.deepEqual(await app.invoke('hide_window', {}), {
      ok: false,
      error: 'unknown command hide_window',
    });
    assert.deepEqual(await app.invoke('start_connection', { config_json: '{}' }), {
      ok: false,
      error: 'invalid args for command start_connection: missing key configJson',
    });
  });

  test('the account key round-trips through the system keyring', async () => {
    assert.deepEqual(await app.invoke('set_account_key', { key: '1234 5678 9012 3456' }), {
      ok: true,
      value: null,
    });
    assert.deepEqual(await app.invoke('get_account_key'), {
      ok: true,
      value: '1234 5678 9012 3456',
    });
    assert.deepEqual(await app.invoke('set_account_key', { key: '' }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('get_account_key'), { ok: true, value: '' });
  });

  test('copied text reaches the system clipboard unchanged', async () => {
    const text = 'Ключ: 1234 5678 9012 3456 ‘ok’';
    assert.deepEqual(await app.invoke('copy_to_clipboard', { text }), { ok: true, value: null });
    const pasted = execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' });
    assert.equal(pasted, text);
  });

  test('the page cannot leave the app origin, and strangers get no bridge', async () => {
    await app.page.evaluate((url) => {
      const frame = document.createElement('iframe');
      frame.src = url;
      document.body.appendChild(frame);
      location.href = url;
    }, serverUrl);
    await sleep(1000);
    assert.equal(hits, 0);
    assert.ok(app.page.url().startsWith('corvane://app/'));
    assert.equal(await app.page.evaluate(() => 'corvaneHost' in window), true);
  });

  test('blank-target web links go to the system, others are dropped', async () => {
    await app.page.evaluate((url) => {
      for (const href of [url + 'contact', 'javascript:alert(1)', 'file:///etc/passwd']) {
        const link = document.createElement('a');
        link.href = href;
        link.target = '_blank';
        document.body.appendChild(link);
        link.click();
      }
    }, serverUrl);
    await waitFor(() => fs.existsSync(user.opened), { what: 'xdg-open' });
    await sleep(300);
    assert.equal(fs.readFileSync(user.opened, 'utf8'), `${serverUrl}contact\n`);
    assert.equal(hits, 0);
    assert.equal((await app.browser.pages()).length, 1);
  });

  test('the telegram command opens the contact link', async () => {
    fs.rmSync(user.opened, { force: true });
    assert.deepEqual(await app.invoke('open_telegram'), { ok: true, value: null });
    // The opener starts detached and is never waited on: the answer may come before it ran.
    const opened = () => (fs.existsSync(user.opened) ? fs.readFileSync(user.opened, 'utf8') : '');
    await waitFor(() => opened().endsWith('\n'), { what: 'xdg-open' });
    assert.match(opened(), /^https:\/\/t\.me\/\w+/);
  });
});
