// The script the Windows program injects into every document (host/shell_windows/
// first_screen_script.h), run as WebView2 would run it: first in each frame's document. Only the
// app's own top document gets window.corvaneFirstScreen; a child frame, another origin and a
// document with no data get nothing, and the page may take the value and delete it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));
const header = fs.readFileSync(
  path.join(here, '../../shell_windows/first_screen_script.h'),
  'utf8',
);
const script = header.match(/R"js\(([\s\S]*?)\)js"/)[1];
const placeholder = '/* first screen */ null';

// A window object as the script sees it; `top` is itself for a top document.
function run({ origin, child = false, data }) {
  const window = {};
  window.top = child ? {} : window;
  window.location = { origin };
  const context = vm.createContext(window);
  window.window = context;
  if (!child) window.top = context;
  const filled = script.replace(placeholder, data === undefined ? 'null' : JSON.stringify(data));
  vm.runInContext(filled, context);
  return context;
}

test('the script holds its placeholder exactly once', () => {
  assert.equal(script.split(placeholder).length, 2);
});

test('only the app origin top document gets the first screen', () => {
  const data = { accountKey: 'Ключ', connection: { state: 'connected' } };
  const cases = [
    [{ origin: 'http://corvane.localhost', data }, data],
    [{ origin: 'http://corvane.localhost', child: true, data }, undefined],
    [{ origin: 'https://corvane.localhost', data }, undefined],
    [{ origin: 'http://corvane.localhost:8080', data }, undefined],
    [{ origin: 'http://evil.example', data }, undefined],
    [{ origin: 'http://corvane.localhost' }, undefined],
  ];
  for (const [where, expected] of cases) {
    const window = run(where);
    // Objects of another realm: compared by their JSON.
    assert.equal(JSON.stringify(window.corvaneFirstScreen), JSON.stringify(expected), JSON.stringify(where));
  }
});

test('the page can take the first screen once and delete it', () => {
  const window = run({ origin: 'http://corvane.localhost', data: { accountKey: '' } });
  assert.equal(Object.keys(window).includes('corvaneFirstScreen'), false, 'not enumerable');
  assert.equal(JSON.stringify(window.corvaneFirstScreen), '{"accountKey":""}');
  assert.equal(delete window.corvaneFirstScreen, true);
  assert.equal(window.corvaneFirstScreen, undefined);
});
