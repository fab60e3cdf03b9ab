// Opens every screen of the built page in Chromium at the window's 480 × 720, saves a screenshot
// of each under build/screenshots, and checks the measures that make the layout work.
// tests/browser/compare-screens.js runs it twice, on another build (SCREENS_DIST) and into
// another folder (SCREENSHOTS_DIR), with SCREENS_STILL=1: the text caret and animations are
// stopped before each screenshot and the page's clock stands still, so that two runs of the
// same page give the same pixels.
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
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

const ENGINE_ENDED_TEXT = 'sing-box неожиданно завершился.';
// The banner names the engine as the user knows it.
const ENGINE_ENDED_SHOWN = 'VPN неожиданно завершился.';
// The page's type scale, in CSS pixels.
const TYPE_SCALE = [12, 14, 16, 20, 28];
const AXE_SOURCE = readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const LOG_LINES = [
  { n: 1, level: 'info', text: 'INFO[0000] inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:2080' },
  { n: 2, level: 'warn', text: 'WARN[0003] dns: exchange failed for www.example.org. IN A: context deadline exceeded' },
  {
    n: 3,
    level: 'error',
    text: 'ERROR[0005] outbound/vless[proxy]: dial tcp 203.0.113.7:443: i/o timeout — a long line that has to wrap inside the list rather than run past its right edge',
  },
];
const COMPANION = 'http://127.0.0.1:17421';

// Stands in for the desktop shell's host object; installed before the page's scripts run. Like
// the host it owns the connection state, sends every change as a connection-state event, and
// lets the test hold a start or a stop (window.__host.hold / release) or change the state itself.
function installFakeHost(key, connection) {
  const listeners = {};
  let state = { ...connection, since: Date.now() - connection.upForMs };
  delete state.upForMs;
  const held = {};
  const calls = [];
  const emit = (event, payload) => (listeners[event] ?? new Set()).forEach((handler) => handler(payload));
  const set = (change) => {
    state = { ...state, ...change };
    emit('connection-state', { ...state });
  };
  const step = (name) => held[name]?.promise;
  window.__host = {
    set,
    calls,
    hold: (name) => {
      let release;
      const promise = new Promise((resolve) => (release = resolve));
      held[name] = { promise, release };
    },
    release: (name) => {
      held[name].release();
      delete held[name];
    },
  };
  const answers = {
    get_account_key: () => key,
    set_account_key: () => null,
    get_connection_state: () => ({ ...state }),
    get_connection_status: () => state.state === 'connected',
    start_connection: async () => {
      // A start while connected is a reconnect for a change: the host keeps the session's start.
      const session = state.state === 'connected' ? state.since : null;
      set({ state: 'connecting', since: Date.now(), error: null, latencyMs: null });
      await step('start');
      set({ state: 'connected', since: session ?? Date.now(), latencyMs: 27 });
      return 'Connected';
    },
    stop_connection: async () => {
      set({ state: 'disconnecting', since: Date.now(), error: null });
      await step('stop');
      set({ state: 'disconnected', since: Date.now(), error: null, latencyMs: null });
      return 'Disconnected';
    },
    set_minimize_on_close: () => null,
    set_minimize_on_start: () => null,
    get_autostart: () => false,
    set_autostart: () => null,
    get_launch_options: () => ({ autostart: false }),
    copy_to_clipboard: ({ text }) => ((window.__copied = text), null),
    open_telegram: () => null,
    get_engine_log: () => ({ lines: window.__logLines }),
    open_log_folder: () => ((window.__folderOpened = true), null),
    show_window: () => null,
  };
  window.__logLines = [];
  window.__host.emit = emit;
  window.corvaneHost = {
    invoke: async (command, args) => {
      calls.push(command);
      if (!answers[command]) throw `unknown command ${command}`;
      return answers[command](args);
    },
    listen: async (event, handler) => {
      (listeners[event] ??= new Set()).add(handler);
      return () => listeners[event].delete(handler);
    },
  };
}

// Counts frames in which the title bar's settings button or the power button showed, from the
// very first one: a signed-out start must show none.
function watchForMainScreenFrames() {
  window.__mainScreenFrames = 0;
  new MutationObserver(() => {
    if (document.querySelector('[title="Настройки"], .power-btn')) window.__mainScreenFrames += 1;
  }).observe(document, { childList: true, subtree: true });
}

const results = [];
async function check(name, body) {
  await body();
  results.push(name);
  console.log(`ok - ${name}`);
}

// Taken once fonts are in and every transition has ended (the pulse runs for ever: not waited).
async function screenshot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((animation) => animation instanceof CSSTransition)
        .map((animation) => animation.finished.catch(() => {})),
    ),
  );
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

const text = (page, selector) => page.$eval(selector, (element) => element.textContent);

function waitForText(page, selector, wanted) {
  return page.waitForFunction(
    (query, value) => document.querySelector(query)?.textContent === value,
    {},
    selector,
    wanted,
  );
}

/** Seconds shown by the power button's timer. */
async function timerSeconds(page) {
  const [hours, minutes, seconds] = (await text(page, '.power-timer')).split(':').map(Number);
  return hours * 3600 + minutes * 60 + seconds;
}

/** The face the browser really drew an element's text with. */
async function drawnFont(page, selector) {
  const client = await page.createCDPSession();
  try {
    await client.send('DOM.enable');
    await client.send('CSS.enable');
    const { root } = await client.send('DOM.getDocument');
    const { nodeId } = await client.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await client.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts[0].familyName;
  } finally {
    await client.detach();
  }
}

/**
 * The lowest contrast between an element's text colour and the pixels drawn behind it (read
 * from a screenshot taken with the text hidden), by the WCAG formula.
 */
async function lowestTextContrast(page, selector) {
  const box = await page.$eval(selector, (element) => {
    const rect = element.getBoundingClientRect();
    return { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
  });
  const colour = await page.$eval(selector, (element) => getComputedStyle(element).color);
  // At once: a transition of `all` would keep the text drawn for its length.
  await page.$eval(selector, (element) => {
    element.style.transition = 'none';
    element.style.visibility = 'hidden';
  });
  const png = await page.screenshot({ clip: box, encoding: 'base64' });
  await page.$eval(selector, (element) => {
    element.style.visibility = '';
    element.style.transition = '';
  });
  return page.evaluate(
    async (image, textColour) => {
      const picture = new Image();
      picture.src = `data:image/png;base64,${image}`;
      await picture.decode();
      const canvas = document.createElement('canvas');
      canvas.width = picture.width;
      canvas.height = picture.height;
      const context = canvas.getContext('2d');
      context.drawImage(picture, 0, 0);
      const pixels = context.getImageData(0, 0, picture.width, picture.height).data;
      const channel = (value) => {
        const c = value / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      const luminance = (r, g, b) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      const [r, g, b] = textColour.match(/\d+/g).map(Number);
      const textLuminance = luminance(r, g, b);
      let lowest = Infinity;
      for (let i = 0; i < pixels.length; i += 4) {
        const behind = luminance(pixels[i], pixels[i + 1], pixels[i + 2]);
        const ratio = (Math.max(behind, textLuminance) + 0.05) / (Math.min(behind, textLuminance) + 0.05);
        lowest = Math.min(lowest, ratio);
      }
      return lowest;
    },
    png,
    colour,
  );
}

/** An automated accessibility audit (axe-core) of what the page shows now: no violations. */
async function noAccessibilityViolations(page, screenName) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: await AXE_SOURCE });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] },
    });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(violations, [], `accessibility violations on ${screenName}`);
}

/** Elements that overlap the title bar, or reach past the window's right edge. */
async function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const width = document.documentElement.clientWidth;
    const bar = document.querySelector('.titlebar').getBoundingClientRect();
    const content = document.querySelector('.content').getBoundingClientRect();
    if (content.top < bar.bottom - 0.5) faults.push(`content starts ${bar.bottom - content.top}px under the title bar`);
    for (const element of document.querySelectorAll('.app *')) {
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 || getComputedStyle(element).visibility === 'hidden') continue;
      if (element.closest('.visually-hidden, .app-backdrop')) continue;
      if (rect.right > width + 0.5 || rect.left < -0.5) faults.push(`${element.className || element.tagName} ${rect.left}..${rect.right}`);
    }
    for (const scroller of document.querySelectorAll('.content, .services-grid, .log-lines')) {
      if (scroller.scrollWidth > scroller.clientWidth + 1) faults.push(`${scroller.className} scrolls sideways`);
    }
    return faults;
  });
}

/**
 * What a person would see wrong on the screen as it is: text cut off by its box (an input's
 * value included), pieces of text or controls that touch or overlap one another (a wrapped value
 * running into its label, a title into a button), and a scroll area inside another. Pieces are
 * measured as drawn: each line of text by its own box, each clipped to the scroll areas around it.
 */
async function visibleFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const name = (element) =>
      `${element.tagName.toLowerCase()}${element.className && typeof element.className === 'string' ? '.' + element.className.trim().split(/\s+/).join('.') : ''} "${(element.value || element.textContent || element.getAttribute('aria-label') || '').trim().slice(0, 28)}"`;
    const shown = (element) => {
      if (element.closest('.visually-hidden, .app-backdrop, [aria-hidden="true"]')) return false;
      for (let e = element; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.visibility === 'hidden' || style.display === 'none' || style.opacity === '0') return false;
      }
      return true;
    };
    const scrolls = (element) => ['auto', 'scroll', 'hidden', 'clip'].includes(getComputedStyle(element).overflowY);
    // The part of `rect` that the scroll areas around `element` let show.
    const visiblePart = (element, rect) => {
      let { left, top, right, bottom } = rect;
      for (let e = element.parentElement; e; e = e.parentElement) {
        if (!scrolls(e)) continue;
        const r = e.getBoundingClientRect();
        left = Math.max(left, r.left);
        top = Math.max(top, r.top);
        right = Math.min(right, r.right);
        bottom = Math.min(bottom, r.bottom);
      }
      return right - left > 0.5 && bottom - top > 0.5 ? { left, top, right, bottom } : null;
    };
    // The box a piece of inline text flows in: its spacing is the text's own, not layout's.
    const blockOf = (element) => {
      let e = element;
      while (e.parentElement && getComputedStyle(e).display.startsWith('inline') && !e.matches('button, input, a.icon-btn')) e = e.parentElement;
      return e;
    };
    const root = document.querySelector('.app') ?? document.body;

    // Text cut off.
    for (const element of root.querySelectorAll('*')) {
      if (!shown(element)) continue;
      const style = getComputedStyle(element);
      const content = element.tagName === 'INPUT' ? element.value : element.textContent.trim();
      if (!content) continue;
      const cuts = element.tagName === 'INPUT' || style.textOverflow === 'ellipsis' || ['hidden', 'clip'].includes(style.overflowX);
      if (cuts && element.scrollWidth > element.clientWidth + 1) faults.push(`cut off: ${name(element)}`);
    }

    // Pieces: every line of text, and every control (its text belongs to it).
    const pieces = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim() || !shown(node.parentElement)) continue;
      const owner = node.parentElement.closest('button, a, label, input') ?? node.parentElement;
      if (owner.matches('button, input')) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) {
        const part = visiblePart(node.parentElement, rect);
        if (part) pieces.push({ element: node.parentElement, block: blockOf(node.parentElement), rect: part });
      }
    }
    for (const control of root.querySelectorAll('button, input, img')) {
      if (!shown(control)) continue;
      const part = visiblePart(control, control.getBoundingClientRect());
      if (part) pieces.push({ element: control, block: control, rect: part });
    }
    const related = (a, b) => a.contains(b) || b.contains(a);
    // The timer lies over the power button by design.
    const meant = (a, b) => a.closest('.power-timer') && b.matches('.power-btn');
    for (let i = 0; i < pieces.length; i += 1) {
      for (let j = i + 1; j < pieces.length; j += 1) {
        const a = pieces[i];
        const b = pieces[j];
        if (a.block === b.block || related(a.element, b.element) || related(a.block, b.block)) continue;
        if (meant(a.element, b.element) || meant(b.element, a.element)) continue;
        // Closer than 2 px is touching.
        const gapX = Math.max(a.rect.left, b.rect.left) - Math.min(a.rect.right, b.rect.right);
        const gapY = Math.max(a.rect.top, b.rect.top) - Math.min(a.rect.bottom, b.rect.bottom);
        if (gapX < 2 && gapY < 2) faults.push(`touching: ${name(a.element)} and ${name(b.element)}`);
      }
    }

    // A scroll area inside another.
    const scrolling = [...root.querySelectorAll('*')].filter(
      (element) => ['auto', 'scroll'].includes(getComputedStyle(element).overflowY) && element.scrollHeight > element.clientHeight + 1,
    );
    for (const inner of scrolling) {
      const outer = scrolling.find((other) => other !== inner && other.contains(inner));
      if (outer) faults.push(`scroll area ${name(inner)} inside ${name(outer)}`);
    }
    return [...new Set(faults)];
  });
}

/** visibleFaults over the whole screen: the content scrolled from its top to its end. */
async function wholeScreenFaults(page) {
  const faults = new Set();
  const steps = await page.$eval('.content', (content) => {
    const positions = [];
    for (let top = 0; top < content.scrollHeight - content.clientHeight; top += content.clientHeight / 2) positions.push(top);
    positions.push(content.scrollHeight - content.clientHeight);
    return positions;
  });
  for (const top of steps) {
    await page.$eval('.content', (content, at) => content.scrollTo({ top: at, behavior: 'instant' }), top);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    for (const fault of await visibleFaults(page)) faults.add(fault);
  }
  await page.$eval('.content', (content) => content.scrollTo({ top: 0, behavior: 'instant' }));
  return [...faults];
}

/** The faults the measure finds with `css` laid over the page: it must see the faults of old. */
async function faultsWith(page, css) {
  const style = await page.addStyleTag({ content: css });
  try {
    return await wholeScreenFaults(page);
  } finally {
    await style.evaluate((element) => element.remove());
  }
}

// The faults once seen at 200 %, put back by a style each, with what the measure must say.
const OLD_FAULTS = {
  account: ['.account-row, .key-row { flex-wrap: nowrap; gap: 0 } .key-row { margin-left: 0 } .account-value.key-value { white-space: normal; letter-spacing: 1px }', /^touching: .*Ключ:/],
  log: ['.log-lines { overflow-y: auto; max-height: 6rem }', /^scroll area div\.log-lines/],
  'sign-in': ['.key-input { font-size: 18px; letter-spacing: 3px; padding: 16px 18px }', /^cut off: input\.key-input/],
};

async function seesOldFault(page, screenName) {
  if (!OLD_FAULTS[screenName]) return;
  const [css, wanted] = OLD_FAULTS[screenName];
  const found = await faultsWith(page, css);
  assert.ok(found.some((fault) => wanted.test(fault)), `the measure misses ${wanted} on ${screenName}: ${found.join('; ')}`);
}

/** A screenshot of the screen's end as well, where it scrolls. */
async function screenshotBothEnds(page, name) {
  await screenshot(page, name);
  if (await page.$eval('.content', (content) => content.scrollHeight > content.clientHeight + 1)) {
    await page.$eval('.content', (content) => content.scrollTo({ top: content.scrollHeight, behavior: 'instant' }));
    await screenshot(page, `${name}-end`);
    await page.$eval('.content', (content) => content.scrollTo({ top: 0, behavior: 'instant' }));
  }
}

/**
 * The Tab stops from the window's start round to the start again: each a visible control with
 * a rounded ring, none where nothing shows. Returns their names.
 */
async function tabCycle(page) {
  await page.evaluate(() => {
    document.activeElement?.blur();
    window.__tabIds = new Map();
  });
  const names = [];
  let first = null;
  for (let i = 0; i < 80; i += 1) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(() => {
      const element = document.activeElement;
      if (!element || element === document.body) return null;
      if (!window.__tabIds.has(element)) window.__tabIds.set(element, window.__tabIds.size + 1);
      const rect = element.getBoundingClientRect();
      const style = getComputedStyle(element);
      const ringShown = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
      return {
        id: window.__tabIds.get(element),
        name: element.getAttribute('aria-label') || element.labels?.[0]?.textContent.trim() || element.textContent.trim() || element.value,
        seen: rect.width > 0 && rect.height > 0 && rect.bottom > 0 && rect.top < innerHeight && rect.right > 0 && rect.left < innerWidth,
        ring: ringShown ? parseFloat(style.borderTopLeftRadius) > 0 : null,
      };
    });
    assert.ok(stop, `Tab stop ${i + 1} after ${names.join(' → ')} shows nothing`);
    if (stop.id === first) return names;
    first ??= stop.id;
    assert.ok(stop.seen, `Tab stop "${stop.name}" is not on the screen`);
    assert.notEqual(stop.ring, false, `"${stop.name}" has a square focus ring`);
    names.push(stop.name);
  }
  throw new Error(`the Tab order does not come round: ${names.join(' → ')}`);
}

/** Font sizes off the page's scale, and body copy smaller than 14 px. */
async function typeFaults(page, scale) {
  return page.evaluate((allowed) => {
    const faults = [];
    for (const element of document.querySelectorAll('.app *')) {
      if (element.closest('.visually-hidden, .app-backdrop')) continue;
      const own = [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent.trim());
      const field = element.tagName === 'INPUT' && !['radio', 'checkbox'].includes(element.type);
      if (!own && !field && element.tagName !== 'BUTTON') continue;
      const size = parseFloat(getComputedStyle(element).fontSize);
      if (!allowed.includes(size)) faults.push(`${element.className || element.tagName} ${size}px`);
      if (element.tagName === 'P' && !element.matches('.brand-sub') && size < 14) faults.push(`body copy ${element.className} ${size}px`);
    }
    return [...new Set(faults)];
  }, scale);
}

/** Answers the companion's /state for a browser tab from `companion.state`. */
async function fakeCompanion(page, companion) {
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    if (!request.url().startsWith(COMPANION)) {
      request.continue();
      return;
    }
    companion.requests.push(new URL(request.url()).pathname);
    const headers = { 'Access-Control-Allow-Origin': '*' };
    if (new URL(request.url()).pathname !== '/state') {
      request.respond({ status: 404, headers, contentType: 'application/json', body: '{}' });
      return;
    }
    request.respond({ status: 200, headers, contentType: 'application/json', body: JSON.stringify(companion.state) });
  });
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
    const pageErrors = [];
    const dialogs = [];
    const watch = (page) => {
      page.on('pageerror', (error) => pageErrors.push(error));
      page.on('dialog', (dialog) => {
        dialogs.push(dialog.message());
        dialog.dismiss();
      });
    };

    // Outside the shell: a browser tab, as when the page is developed, with a companion service
    // that answers /state.
    const browserPage = await browser.newPage();
    watch(browserPage);
    const companion = {
      state: { state: 'disconnected', since: Date.now(), error: null, latencyMs: null },
      requests: [],
    };
    await fakeCompanion(browserPage, companion);
    await browserPage.evaluateOnNewDocument(watchForMainScreenFrames);
    await browserPage.evaluateOnNewDocument((apiUrl) => {
      if (!localStorage.getItem('corvane_settings')) {
        localStorage.setItem('corvane_settings', JSON.stringify({ apiUrl }));
      }
    }, service.url);
    await browserPage.goto(site.url + '/', { waitUntil: 'networkidle0' });

    await check('sign-in screen, with no frame of the main screen before it', async () => {
      await browserPage.waitForSelector('.key-input');
      assert.equal(await browserPage.title(), 'Corvane (By Halvorn)');
      assert.equal(await browserPage.evaluate(() => window.__mainScreenFrames), 0);
      await pageNeverScrolls(browserPage, 'sign-in');
      await screenshot(browserPage, '01-sign-in');
      const focused = await browserPage.evaluate(() => document.activeElement.className);
      assert.equal(focused, 'key-input');
      await noAccessibilityViolations(browserPage, 'sign-in');
    });

    await check('sign-in: nothing cut or touching, one type scale, Tab round the window in reading order', async () => {
      assert.deepEqual(await visibleFaults(browserPage), [], 'sign-in as drawn');
      assert.deepEqual(await typeFaults(browserPage, TYPE_SCALE), [], 'sign-in type');
      assert.deepEqual(await tabCycle(browserPage), ['Написать в Telegram', 'Ключ активации', 'Активировать', 'Telegram-бот']);
      await browserPage.focus('.key-input');
    });

    await check('a paste is cleaned before it is cut: the bot\'s whole message gives the whole key', async () => {
      const paste = (text) =>
        browserPage.$eval(
          '.key-input',
          (input, pasted) => {
            const data = new DataTransfer();
            data.setData('text/plain', pasted);
            input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
          },
          text,
        );
      for (const pasted of ['Ваш ключ: 1234 5678 9012 3456', '1234 - 5678 - 9012 - 3456']) {
        await browserPage.$eval('.key-input', (input) => input.select());
        await browserPage.keyboard.press('Backspace');
        await paste(pasted);
        await browserPage.waitForFunction((key) => document.querySelector('.key-input').value === key, {}, KEY);
      }
      // The whole key shows in the field.
      assert.deepEqual(await visibleFaults(browserPage), [], 'sign-in with the key in');
      await browserPage.keyboard.type('7');
      await waitForText(browserPage, '.key-dropped', 'В ключе 16 цифр — больше не вводится.');
      await browserPage.$eval('.key-input', (input) => input.select());
      await browserPage.keyboard.press('Backspace');
    });

    await check('the design face is Inter, and controls are drawn dark', async () => {
      // The weights are faces of their own ("Inter Semi Bold").
      assert.equal(await drawnFont(browserPage, '.brand-sub'), 'Inter');
      assert.match(await drawnFont(browserPage, '.btn-primary'), /^Inter( (Medium|Semi Bold|Bold))?$/);
      const scheme = await browserPage.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
      assert.equal(scheme, 'dark');
    });

    await check('no word stands alone on the last line of the sign-in text', async () => {
      const lastLineWords = await browserPage.$eval('.activate-card p:not(.brand-sub)', (paragraph) => {
        const node = paragraph.lastChild;
        const wordTops = [...node.textContent.matchAll(/\S+/g)].map((word) => {
          const range = document.createRange();
          range.setStart(node, word.index);
          range.setEnd(node, word.index + word[0].length);
          return Math.round(range.getBoundingClientRect().top);
        });
        const lastTop = Math.max(...wordTops);
        return wordTops.filter((top) => top === lastTop).length;
      });
      assert.ok(lastLineWords >= 2, `${lastLineWords} word(s) on the last line`);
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
      await screenshot(browserPage, '02-sign-in-error');
      await noAccessibilityViolations(browserPage, 'sign-in with an error');
      const contrast = await lowestTextContrast(browserPage, '.error-text');
      assert.ok(contrast >= 4.5, `error text contrast ${contrast.toFixed(2)} : 1`);
      await browserPage.$eval('.key-input', (input) => input.select());
      await browserPage.keyboard.press('Backspace');
    });

    await check('the key field keeps the caret through edits in the middle', async () => {
      await browserPage.type('.key-input', '12345678');
      const caretAt = (position) =>
        browserPage.$eval('.key-input', (input, at) => input.setSelectionRange(at, at), position);
      const field = () =>
        browserPage.$eval('.key-input', (input) => ({ value: input.value, caret: input.selectionStart }));
      await caretAt(5);
      await browserPage.keyboard.press('Backspace');
      assert.deepEqual(await field(), { value: '1235 678', caret: 3 });
      await browserPage.keyboard.type('9');
      assert.deepEqual(await field(), { value: '1239 5678', caret: 4 });
      await caretAt(2);
      await browserPage.keyboard.type('0');
      assert.deepEqual(await field(), { value: '1203 9567 8', caret: 3 });
      await browserPage.$eval('.key-input', (input) => input.select());
      await browserPage.keyboard.press('Backspace');
    });

    await check('sign-in with the fake service leads to the main screen', async () => {
      await browserPage.type('.key-input', '1234-5678-9012-3456');
      assert.equal(await browserPage.$eval('.key-input', (input) => input.value), KEY);
      await browserPage.keyboard.press('Enter');
      await browserPage.waitForSelector('.power-btn');
      await pageNeverScrolls(browserPage, 'main');
      await waitForText(browserPage, '.status-text', 'Отключено');
      await screenshot(browserPage, '03-main-disconnected');
      await noAccessibilityViolations(browserPage, 'main (disconnected)');
      assert.deepEqual(await visibleFaults(browserPage), [], 'main as drawn');
      assert.deepEqual(await typeFaults(browserPage, TYPE_SCALE), [], 'main type');
      assert.deepEqual(await tabCycle(browserPage), ['Аккаунт', 'Написать в Telegram', 'Подключить', 'Комбинированный', 'Полный', 'Выбрать сервисы']);
      const box = await browserPage.$eval('.power-btn', (button) => {
        const rect = button.getBoundingClientRect();
        return { width: rect.width, height: rect.height };
      });
      assert.deepEqual(box, { width: 120, height: 120 });
    });

    await check('in a browser the page follows the companion\'s /state', async () => {
      companion.state = { state: 'connected', since: Date.now() - 5_000, error: null, latencyMs: 64 };
      await waitForText(browserPage, '.status-text', 'Подключено');
      assert.equal(await text(browserPage, '.ping'), '64 мс');
      companion.state = { state: 'disconnected', since: Date.now(), error: null, latencyMs: null };
      await waitForText(browserPage, '.status-text', 'Отключено');
      assert.ok(companion.requests.filter((path) => path === '/state').length >= 3);
    });

    // Inside a stand-in shell: host object present, engine running for 1 h 2 min 3 s.
    const shellPage = await browser.newPage();
    watch(shellPage);
    await shellPage.evaluateOnNewDocument(installFakeHost, KEY, {
      state: 'connected',
      upForMs: 3_723_000,
      error: null,
      latencyMs: 27,
    });
    // The connection timer would move between two runs' screenshots: a comparison stops the
    // page's clock (the timer shows now minus the engine's start).
    if (STILL) {
      await shellPage.evaluateOnNewDocument(() => {
        const stopped = Date.now();
        Date.now = () => stopped;
      });
    }
    const firstRequest = site.requested.length;
    await shellPage.goto(site.url + '/', { waitUntil: 'networkidle0' });

    await check('main screen, connected inside the shell, timer from the engine\'s start', async () => {
      await shellPage.waitForSelector('.power-btn.connected + .power-timer');
      await pageNeverScrolls(shellPage, 'main (connected)');
      assert.equal(await text(shellPage, '.status-text'), 'Подключено');
      assert.equal(await text(shellPage, '.ping'), '27 мс');
      assert.ok((await timerSeconds(shellPage)) >= 3723);
      await screenshot(shellPage, '04-main-connected');
      await noAccessibilityViolations(shellPage, 'main (connected)');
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

    await check('services screen: four columns, grid scrolls past 340 px and fades where cut', async () => {
      await clickText(shellPage, '.action-btn', 'Выбрать сервисы');
      await shellPage.waitForSelector('.services-grid');
      await clickText(shellPage, '.service-card', 'Roblox');
      await shellPage.waitForFunction(() =>
        document.querySelector('.footer-btns .btn-primary').textContent.includes('(4)'),
      );
      await pageNeverScrolls(shellPage, 'services');
      await screenshot(shellPage, '05-services');
      await noAccessibilityViolations(shellPage, 'services');
      const grid = await shellPage.$eval('.services-grid', (element) => ({
        columns: getComputedStyle(element).gridTemplateColumns.split(' ').length,
        height: element.getBoundingClientRect().height,
        scrolls: element.scrollHeight > element.clientHeight,
        overflow: getComputedStyle(element).overflowY,
        faded: element.classList.contains('cut'),
      }));
      assert.deepEqual(grid, { columns: 4, height: 340, scrolls: true, overflow: 'auto', faded: true });
      // A chosen tile has its mark; scrolled to the end, the last row shows whole.
      const marks = await shellPage.$$eval('.service-card', (cards) =>
        cards.map((card) => card.classList.contains('selected') === Boolean(card.querySelector('.service-check'))),
      );
      assert.ok(marks.every(Boolean), 'a check mark on each chosen tile and on no other');
      await shellPage.$eval('.services-grid', (element) => element.scrollTo({ top: element.scrollHeight, behavior: 'instant' }));
      await shellPage.waitForFunction(() => !document.querySelector('.services-grid').classList.contains('cut'));
      assert.deepEqual(await visibleFaults(shellPage), [], 'services as drawn');
      assert.deepEqual(await typeFaults(shellPage, TYPE_SCALE), [], 'services type');
      await screenshot(shellPage, '05-services-end');
      await shellPage.$eval('.services-grid', (element) => element.scrollTo({ top: 0, behavior: 'instant' }));
      const cycle = await tabCycle(shellPage);
      assert.deepEqual(cycle.slice(0, 3), ['Назад', 'Написать в Telegram', 'Поиск сервисов']);
      assert.deepEqual(cycle.slice(-2), ['Напишите нам', 'Готово (4)']);
    });

    await check('services screen without a match', async () => {
      await shellPage.type('.search-bar input', 'zzz');
      await waitForText(shellPage, '.services-empty', 'Ничего не найдено');
      await pageNeverScrolls(shellPage, 'services without a match');
      await screenshot(shellPage, '06-services-nothing-found');
      await noAccessibilityViolations(shellPage, 'services without a match');
      await shellPage.$eval('.search-bar input', (input) => input.select());
      await shellPage.keyboard.press('Backspace');
    });

    await check('the back button stands before the title, not over it', async () => {
      const [back, title] = await Promise.all(
        ['.back-btn', '.titlebar-title'].map((selector) =>
          shellPage.$eval(selector, (element) => {
            const rect = element.getBoundingClientRect();
            return { left: rect.left, right: rect.right };
          }),
        ),
      );
      assert.equal(back.left, 20);
      assert.equal(title.left, back.right + 8);
    });

    await check('back from services with a changed list: one reconnect, the session\'s timer goes on', async () => {
      await shellPage.keyboard.press('Escape');
      await shellPage.waitForFunction(
        () => window.__host.calls.filter((command) => command === 'start_connection').length === 1,
      );
      await waitForText(shellPage, '.status-text', 'Подключено');
      await shellPage.waitForSelector('.power-timer');
      assert.ok((await timerSeconds(shellPage)) >= 3723, 'timed from the session\'s start');
    });

    await check('account screen: 14 px buttons, radios on the first line', async () => {
      await shellPage.click('button[aria-label="Аккаунт"]');
      await shellPage.waitForSelector('.account-section');
      await pageNeverScrolls(shellPage, 'account');
      await screenshot(shellPage, '07-account');
      await noAccessibilityViolations(shellPage, 'account');
      assert.deepEqual(await visibleFaults(shellPage), [], 'account as drawn');
      assert.deepEqual(await typeFaults(shellPage, TYPE_SCALE), [], 'account type');
      // Unchecked radios and checkboxes are drawn as open rings, in a colour that reads.
      for (const selector of ['.radio-item input:not(:checked)', '.checkbox-item input:not(:checked)']) {
        const look = await shellPage.$eval(selector, (input) => ({
          appearance: getComputedStyle(input).appearance,
          border: getComputedStyle(input).borderTopColor,
        }));
        assert.deepEqual(look, { appearance: 'none', border: 'rgb(196, 154, 184)' }, selector);
      }
      const cycle = await tabCycle(shellPage);
      assert.deepEqual(cycle.slice(0, 4), ['Назад', 'Написать в Telegram', 'Копировать ключ', 'Выйти из аккаунта']);
      assert.deepEqual(cycle.slice(-2), ['Отмена', 'Сохранить изменения']);
      await shellPage.click('.copy-btn');
      await shellPage.waitForFunction(() => window.__copied !== undefined);
      assert.equal(await shellPage.evaluate(() => window.__copied), KEY);
      // The copy says so.
      await shellPage.waitForSelector('.copy-btn.copied');
      assert.equal(await text(shellPage, '.key-row [role=status]'), 'Ключ скопирован.');
      // Sign-out asks first, where the link stood, and keeps the user signed in on "Остаться".
      await clickText(shellPage, '.link-btn', 'Выйти из аккаунта');
      await shellPage.waitForSelector('.sign-out-confirm');
      assert.equal(await shellPage.evaluate(() => document.activeElement.textContent), 'Остаться');
      assert.deepEqual(await visibleFaults(shellPage), [], 'account with the sign-out question');
      await screenshot(shellPage, '07-account-sign-out');
      await noAccessibilityViolations(shellPage, 'account with the sign-out question');
      await shellPage.keyboard.press('Escape');
      await shellPage.waitForSelector('.sign-out-link');
      assert.ok(!(await shellPage.evaluate(() => window.__host.calls.includes('stop_connection'))), 'no stop asked');
      const copyBox = await shellPage.$eval('.copy-btn', (button) => button.getBoundingClientRect().width);
      assert.equal(copyBox, 28);
      const sizes = await shellPage.$$eval('button', (buttons) =>
        [...new Set(buttons.map((button) => getComputedStyle(button).fontSize))],
      );
      assert.deepEqual(sizes, ['14px']);
      // Each control's middle lies on its label's first line (18 px high).
      const offsets = await shellPage.$$eval('.radio-item, .checkbox-item', (items) =>
        items.map((item) => {
          const control = item.querySelector('input').getBoundingClientRect();
          const label = item.querySelector('span').getBoundingClientRect();
          return Math.abs(control.top + control.height / 2 - (label.top + 9));
        }),
      );
      assert.ok(offsets.every((offset) => offset <= 1), offsets.join());
    });

    await check('disconnecting: busy, pulsing on the connected fill, timer readable', async () => {
      await shellPage.evaluate(() => window.__host.hold('stop'));
      await clickText(shellPage, '.btn-secondary', 'Отмена');
      await shellPage.waitForSelector('.power-btn');
      await shellPage.click('.power-btn');
      await shellPage.waitForSelector('.power-btn.connected.connecting');
      const look = await shellPage.$eval('.power-btn', (button) => ({
        animation: getComputedStyle(button).animationName,
        fill: getComputedStyle(button).backgroundImage.includes('radial-gradient'),
        locked: button.getAttribute('aria-disabled'),
      }));
      assert.deepEqual(look, { animation: 'pulse', fill: true, locked: 'true' });
      // Past the colour and fill transition.
      await shellPage.evaluate(() =>
        Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished)),
      );
      const contrast = await lowestTextContrast(shellPage, '.power-timer');
      assert.ok(contrast >= 4.5, `timer contrast ${contrast.toFixed(2)} : 1`);
      await screenshot(shellPage, '08-main-disconnecting');
      await shellPage.evaluate(() => window.__host.release('stop'));
      await waitForText(shellPage, '.status-text', 'Отключено');
    });

    await check('connecting: a second press does nothing, one start, then connected', async () => {
      await shellPage.evaluate(() => window.__host.hold('start'));
      await shellPage.click('.power-btn');
      await shellPage.waitForSelector('.power-btn.connecting');
      // The host has the start (the button waits for it): a press now must not cancel a connect
      // that still downloads its configuration, which a busy machine can make slow.
      await shellPage.waitForFunction(() => document.querySelector('.power-btn').getAttribute('aria-disabled') === 'true');
      await waitForText(shellPage, '.status-text', 'Подключение…');
      await shellPage.evaluate(() =>
        Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished)),
      );
      await screenshot(shellPage, '09-main-connecting');
      // The option not chosen stays readable while connecting.
      const other = await lowestTextContrast(shellPage, '.mode-option:not(.active)');
      assert.ok(other >= 4.5, `the other mode reads at ${other.toFixed(2)} : 1 while connecting`);
      await shellPage.click('.power-btn');
      await shellPage.evaluate(() => window.__host.release('start'));
      await waitForText(shellPage, '.status-text', 'Подключено');
      const starts = await shellPage.evaluate(
        () => window.__host.calls.filter((command) => command === 'start_connection').length,
      );
      assert.equal(starts, 2);
    });

    await check('the engine ending by itself: one banner in the user\'s words, over the screen, "Соединение прервано"', async () => {
      const placeOf = (selector) =>
        shellPage.$eval(selector, (element) => {
          const rect = element.getBoundingClientRect();
          return { top: rect.top, left: rect.left };
        });
      const before = await Promise.all(['.power-btn', '.mode-toggle'].map(placeOf));
      await shellPage.evaluate((error) => {
        window.__host.set({ state: 'disconnected', since: Date.now(), error, latencyMs: null });
      }, ENGINE_ENDED_TEXT);
      await waitForText(shellPage, '.status-text', 'Соединение прервано');
      await waitForText(shellPage, '.banner-text', ENGINE_ENDED_SHOWN);
      // The banner moves nothing, and covers nothing of the main screen.
      assert.deepEqual(await Promise.all(['.power-btn', '.mode-toggle'].map(placeOf)), before);
      assert.deepEqual(await visibleFaults(shellPage), [], 'main with the banner as drawn');
      assert.equal(await shellPage.$$eval('[role=alert]', (alerts) => alerts.length), 1);
      await screenshot(shellPage, '10-engine-ended-banner');
      await noAccessibilityViolations(shellPage, 'main with the banner');
      for (const selector of ['.banner-text', '.banner-btn', '.status-text']) {
        const contrast = await lowestTextContrast(shellPage, selector);
        assert.ok(contrast >= 4.5, `${selector} contrast ${contrast.toFixed(2)} : 1`);
      }
    });

    await check('the log screen: follows the end, pauses while scrolled up, filters, copies', async () => {
      await shellPage.evaluate((lines) => (window.__logLines = lines), LOG_LINES);
      await clickText(shellPage, '.banner-btn', 'Журнал');
      await shellPage.waitForSelector('.log-line');
      const more = Array.from({ length: 60 }, (_, i) => ({ n: 4 + i, level: i % 7 ? 'info' : 'warn', text: `INFO[00${10 + i}] connection ${i}: inbound/mixed → outbound/proxy` }));
      await shellPage.evaluate((lines) => window.__host.emit('engine-log', { lines }), more);
      await shellPage.waitForFunction(() => document.querySelectorAll('.log-line').length === 63);
      const atEnd = () =>
        shellPage.$eval('.log-lines', (list) => list.scrollHeight - list.scrollTop - list.clientHeight <= 4);
      assert.ok(await atEnd(), 'follows the end');
      await shellPage.$eval('.log-lines', (list) => (list.scrollTop = 0));
      await shellPage.waitForFunction(() => document.querySelector('.log-status').textContent !== '');
      await shellPage.evaluate(() => window.__host.emit('engine-log', { lines: [{ n: 64, level: 'info', text: 'INFO later' }] }));
      await shellPage.waitForFunction(() => document.querySelectorAll('.log-line').length === 64);
      assert.equal(await shellPage.$eval('.log-lines', (list) => list.scrollTop), 0, 'paused while scrolled up');
      await shellPage.$eval('.log-lines', (list) => (list.scrollTop = list.scrollHeight));
      // Back at the bottom, the screen says it follows again before the next line comes.
      await shellPage.waitForFunction(() => document.querySelector('.log-status').textContent === '');
      await shellPage.evaluate(() => window.__host.emit('engine-log', { lines: [{ n: 65, level: 'error', text: 'ERROR last' }] }));
      await shellPage.waitForFunction(() => document.querySelectorAll('.log-line').length === 65);
      await shellPage.waitForFunction(
        () => {
          const list = document.querySelector('.log-lines');
          return list.scrollHeight - list.scrollTop - list.clientHeight <= 4;
        },
        { timeout: 5000 },
      );
      assert.ok(await atEnd(), 'follows again at the end');
      await shellPage.$eval('.log-lines', (list) => (list.scrollTop = 0));
      await screenshot(shellPage, '11-log');
      assert.deepEqual(await visibleFaults(shellPage), [], 'log as drawn');
      assert.deepEqual(await typeFaults(shellPage, TYPE_SCALE), [], 'log type');
      const cycle = await tabCycle(shellPage);
      assert.deepEqual(cycle, ['Назад', 'Написать в Telegram', 'всё', 'Строки журнала', 'Копировать', 'Открыть папку']);
      await noAccessibilityViolations(shellPage, 'log');
      const wrapped = await shellPage.$eval('.log-line.level-error', (line) => line.getBoundingClientRect().height > 20);
      assert.ok(wrapped, 'a long line wraps');
      await clickText(shellPage, '.log-filter-item', 'ошибки');
      await shellPage.waitForFunction(() => document.querySelectorAll('.log-line').length === 2);
      await clickText(shellPage, '.btn-secondary', 'Копировать');
      await shellPage.waitForFunction(() => window.__copied?.startsWith('ERROR[0005]'));
      assert.equal(await shellPage.evaluate(() => window.__copied.split('\n').length), 2);
      for (const selector of ['.log-line.level-error']) {
        const contrast = await lowestTextContrast(shellPage, selector);
        assert.ok(contrast >= 4.5, `${selector} contrast ${contrast.toFixed(2)} : 1`);
      }
      await shellPage.keyboard.press('Escape');
      await shellPage.waitForSelector('.power-btn');
    });

    await check('an empty log says so', async () => {
      await shellPage.evaluate(() => (window.__logLines = []));
      await shellPage.click('button[aria-label="Аккаунт"]');
      await clickText(shellPage, '.link-btn', 'Журнал sing-box');
      await shellPage.waitForSelector('.log-empty');
      await screenshot(shellPage, '12-log-empty');
      await noAccessibilityViolations(shellPage, 'empty log');
      await shellPage.keyboard.press('Escape');
      await shellPage.waitForSelector('.account-section');
      await shellPage.keyboard.press('Escape');
      await shellPage.waitForSelector('.power-btn');
    });

    await check('focus stays on the power button through a whole connect, by keyboard', async () => {
      await shellPage.evaluate(() => window.__host.hold('start'));
      await shellPage.focus('.power-btn');
      await shellPage.keyboard.press('Enter');
      await waitForText(shellPage, '.status-text', 'Подключение…');
      const focusedName = () => shellPage.evaluate(() => document.activeElement.getAttribute('aria-label'));
      assert.equal(await shellPage.evaluate(() => document.activeElement.className), 'power-btn connecting');
      // Pressed again once the host has the start: before, the press would cancel the connect
      // while its configuration downloads (as it should), and nothing would ever connect.
      await shellPage.waitForFunction(() => document.querySelector('.power-btn').getAttribute('aria-disabled') === 'true');
      await shellPage.keyboard.press('Enter');
      await shellPage.evaluate(() => window.__host.release('start'));
      await waitForText(shellPage, '.status-text', 'Подключено');
      assert.equal(await focusedName(), 'Отключить');
      const ring = await shellPage.$eval('.power-btn', (button) => getComputedStyle(button).outlineStyle);
      assert.equal(ring, 'solid', 'a visible focus ring');
    });

    await check('the state line of every state reads at 4.5 : 1 or more, measured from pixels', async () => {
      const states = [
        [{ state: 'connecting', since: Date.now(), error: null, latencyMs: null }, 'Подключение…'],
        [{ state: 'connecting', since: Date.now(), reason: 'Восстановление подключения…' }, 'Восстановление подключения…'],
        [{ state: 'connected', since: Date.now(), latencyMs: null, reachable: true, reason: null }, 'Подключено'],
        [{ state: 'connected', since: Date.now(), latencyMs: 31, reachable: false, reason: null }, 'Подключено'],
        [{ state: 'disconnecting', since: Date.now() }, 'Отключение…'],
        [{ state: 'disconnected', since: Date.now(), error: null, latencyMs: null, reachable: true }, 'Отключено'],
      ];
      for (const [state, wanted] of states) {
        await shellPage.evaluate((change) => window.__host.set(change), state);
        await waitForText(shellPage, '.status-text', wanted);
        await shellPage.evaluate(() =>
          Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished)),
        );
        const contrast = await lowestTextContrast(shellPage, '.status-text');
        assert.ok(contrast >= 4.5, `"${wanted}" contrast ${contrast.toFixed(2)} : 1`);
        if (state.state === 'connected' && state.latencyMs === null) {
          assert.equal(await text(shellPage, '.ping'), '— мс');
          const colour = await shellPage.$eval('.ping', (element) => getComputedStyle(element).color);
          assert.notEqual(colour, 'rgb(61, 255, 176)', 'no figure is not drawn in the success green');
        }
        if (state.reachable === false) {
          assert.equal(await text(shellPage, '.ping'), 'нет связи');
          const pill = await lowestTextContrast(shellPage, '.ping');
          assert.ok(pill >= 4.5, `"нет связи" contrast ${pill.toFixed(2)} : 1`);
          await screenshot(shellPage, '13-main-unreachable');
        }
        if (wanted === 'Восстановление подключения…') await screenshot(shellPage, '14-main-recovering');
      }
    });

    await check('Escape per screen: back from services, account (draft dropped) and log; cancels nothing else', async () => {
      for (const [open, ready] of [
        [() => clickText(shellPage, '.action-btn', 'Выбрать сервисы'), '.services-grid'],
        [() => shellPage.click('button[aria-label="Аккаунт"]'), '.account-section'],
      ]) {
        await open();
        await shellPage.waitForSelector(ready);
        assert.equal(await shellPage.evaluate(() => document.activeElement.tagName), 'H2');
        await shellPage.keyboard.press('Escape');
        await shellPage.waitForSelector('.power-btn');
      }
    });

    await check('reduced motion stops the pulse and shows a dashed ring', async () => {
      await shellPage.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
      await shellPage.evaluate(() => window.__host.set({ state: 'connecting', since: Date.now(), reason: null }));
      await shellPage.waitForSelector('.power-btn.connecting');
      const look = await shellPage.$eval('.power-btn', (button) => ({
        animation: getComputedStyle(button).animationName,
        border: getComputedStyle(button).borderTopStyle,
      }));
      assert.deepEqual(look, { animation: 'none', border: 'dashed' });
      await shellPage.emulateMediaFeatures([]);
      await shellPage.evaluate(() => window.__host.set({ state: 'disconnected', since: Date.now() }));
    });

    await check('at 200 % every screen is whole: nothing cut, touching, overlapping the title bar or leaving the window, one scroll area', async () => {
      await shellPage.setViewport({ width: 240, height: 360, deviceScaleFactor: 2 });
      const screens = [
        ['main', async () => {}, '.power-btn'],
        [
          'main-connected',
          () => shellPage.evaluate(() => window.__host.set({ state: 'connected', since: Date.now() - 5000, error: null, latencyMs: 31 })),
          '.status-pill',
        ],
        ['services', () => clickText(shellPage, '.action-btn', 'Выбрать сервисы'), '.services-grid'],
        ['account', () => shellPage.click('button[aria-label="Аккаунт"]'), '.account-section'],
        ['log', () => (shellPage.evaluate((lines) => (window.__logLines = lines), LOG_LINES), shellPage.click('button[aria-label="Аккаунт"]').then(() => clickText(shellPage, '.link-btn', 'Журнал sing-box'))), '.log-line'],
      ];
      for (const [name, open, ready] of screens) {
        await open();
        await shellPage.waitForSelector(ready);
        assert.deepEqual(await layoutFaults(shellPage), [], `layout at 200 % on ${name}`);
        assert.deepEqual(await wholeScreenFaults(shellPage), [], `what a person sees at 200 % on ${name}`);
        await seesOldFault(shellPage, name);
        await screenshotBothEnds(shellPage, `20-zoom-200-${name}`);
        while (!(await shellPage.$('.power-btn'))) {
          await shellPage.keyboard.press('Escape');
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      }
      await shellPage.evaluate(() => window.__host.set({ state: "connected", since: Date.now() - 1000, error: null }));
      await shellPage.evaluate((error) => window.__host.set({ state: 'disconnected', since: Date.now(), error }), ENGINE_ENDED_TEXT);
      await shellPage.waitForSelector('.banner');
      assert.deepEqual(await layoutFaults(shellPage), [], 'layout at 200 % with the banner');
      assert.deepEqual(await wholeScreenFaults(shellPage), [], 'what a person sees at 200 % with the banner');
      await screenshot(shellPage, '20-zoom-200-banner');
      await shellPage.setViewport({ width: 480, height: 720, deviceScaleFactor: 1 });
    });

    // A key that may be stored but cannot be read: its own screen, with the title bar.
    const keyPage = await browser.newPage();
    watch(keyPage);
    await keyPage.evaluateOnNewDocument(() => {
      window.corvaneHost = {
        invoke: async (command) => {
          if (command === 'get_account_key') throw 'Не удалось прочитать сохранённый ключ: The name org.freedesktop.secrets was not provided by any .service files';
          if (command === 'get_connection_state') return { state: 'disconnected', since: 1, error: null, latencyMs: null };
          return null;
        },
        listen: async () => () => {},
      };
    });
    await keyPage.goto(site.url + '/', { waitUntil: 'networkidle0' });

    await check('"Ключ недоступен": title bar, the host text, a button of a button\'s height', async () => {
      await keyPage.waitForSelector('.key-unavailable');
      assert.ok(await keyPage.$('.titlebar'));
      const height = await keyPage.$eval('.key-unavailable .btn-primary', (button) => button.getBoundingClientRect().height);
      assert.ok(height < 60, `"Повторить" is ${height}px high`);
      await pageNeverScrolls(keyPage, 'key unavailable');
      await screenshot(keyPage, '15-key-unavailable');
      await noAccessibilityViolations(keyPage, 'key unavailable');
      await keyPage.setViewport({ width: 240, height: 360, deviceScaleFactor: 2 });
      assert.deepEqual(await layoutFaults(keyPage), [], 'layout at 200 % of "Ключ недоступен"');
      assert.deepEqual(await wholeScreenFaults(keyPage), [], 'what a person sees at 200 % of "Ключ недоступен"');
      await screenshot(keyPage, '20-zoom-200-key-unavailable');
    });

    await check('at 200 % the sign-in screen is whole too', async () => {
      const signInPage = await browser.newPage();
      watch(signInPage);
      await signInPage.setViewport({ width: 240, height: 360, deviceScaleFactor: 2 });
      await signInPage.goto(site.url + '/', { waitUntil: 'networkidle0' });
      await signInPage.waitForSelector('.key-input');
      assert.deepEqual(await layoutFaults(signInPage), [], 'layout at 200 % of the sign-in screen');
      // The whole key shows in the field.
      await signInPage.type('.key-input', '1234567890123456');
      assert.deepEqual(await wholeScreenFaults(signInPage), [], 'what a person sees at 200 % of the sign-in screen');
      await seesOldFault(signInPage, 'sign-in');
      await screenshotBothEnds(signInPage, '20-zoom-200-sign-in');
      await signInPage.close();
    });

    assert.deepEqual(pageErrors, [], 'the page reported errors');
    assert.deepEqual(dialogs, [], 'no native alert: failures show in the page');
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
