// The program's windows as the X server sees them, and the user's mouse on them.

import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sleep, waitFor } from './harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const run = (program, args) => execFileSync(program, args, { encoding: 'utf8' });

// xwininfo walks the tree a window at a time, and one that goes away meanwhile (the program
// replacing its image, a menu closing) fails the whole walk: it is taken again.
function windowTree() {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return run('xwininfo', ['-root', '-tree']);
    } catch (error) {
      if (attempt >= 5) throw error;
    }
  }
}

// Every window of class "corvane": id, title, size, absolute position, and whether it is mapped.
export function corvaneWindows() {
  return windowTree()
    .split('\n')
    .map((line) =>
      line.match(/^\s*(0x[0-9a-f]+) "([^"]*)": \("corvane" "Corvane"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/),
    )
    .filter(Boolean)
    .map(([, id, title, width, height, x, y]) => ({
      id: parseInt(id, 16),
      title,
      width: +width,
      height: +height,
      x: +x,
      y: +y,
      viewable: isViewable(id),
    }));
}

// A window can go away between the tree's listing and this look at it: it is then not shown.
function isViewable(id) {
  try {
    return run('xwininfo', ['-id', id]).includes('IsViewable');
  } catch {
    return false;
  }
}

export const mainWindow = () => corvaneWindows().find((w) => w.title === 'Corvane Beta v1.0.0');
export const mainWindowShown = () => Boolean(mainWindow()?.viewable);

// The tray icon lives inside the tray's panel, so it is small and placed within it.
export const trayIcon = () =>
  corvaneWindows().find((w) => w.title === 'Corvane' && w.width <= 64 && w.height <= 64 && w.viewable);

const trayMenu = () =>
  corvaneWindows().find((w) => w.title === 'Corvane' && w.viewable && w.height > 64);

export async function clickTrayIcon(button) {
  const icon = await waitFor(trayIcon, { what: 'the tray icon' });
  run('xdotool', ['mousemove', String(icon.x + 8), String(icon.y + 8), 'click', String(button)]);
}

// Opens the tray menu with a right click; its items are rows of equal height.
// A tray that has just embedded the icon may miss the first click, so it is tried again.
export async function openTrayMenu() {
  for (let attempt = 1; ; attempt += 1) {
    await clickTrayIcon(3);
    try {
      return await waitFor(trayMenu, { what: 'the tray menu', timeout: 3000 });
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
}

// The tray menu's rows, top to bottom.
export const TrayItem = Object.freeze({ SHOW: 0, CONNECT: 1, DISCONNECT: 2, QUIT: 3 });

// Clicks one row of an open tray menu; a disabled row leaves the menu open.
export function clickTrayRow(menu, index, itemCount = 4) {
  const rowHeight = menu.height / itemCount;
  run('xdotool', [
    'mousemove',
    String(menu.x + 30),
    String(Math.round(menu.y + rowHeight * index + rowHeight / 2)),
    'click',
    '1',
  ]);
}

export async function pickTrayItem(index, itemCount = 4) {
  clickTrayRow(await openTrayMenu(), index, itemCount);
  await waitFor(() => !trayMenu(), { what: 'the tray menu to close' });
}

export async function closeMainWindow() {
  run('/usr/bin/python3', [path.join(here, 'close_window.py'), String(mainWindow().id)]);
  await sleep(500);
}

// The page's alert is the web engine's own dialog window; the user reads it and presses Enter.
const alertWindow = () =>
  corvaneWindows().find((w) => w.title.startsWith('Javascript Alert') && w.viewable);

export async function dismissAlert() {
  const dialog = await waitFor(alertWindow, { what: 'the alert window' });
  run('xdotool', ['windowfocus', '--sync', String(dialog.id), 'key', 'Return']);
  await waitFor(() => !alertWindow(), { what: 'the alert window to close' });
}

/** Presses keys (xdotool's names, e.g. "ctrl+plus") in the main window, as the user would. */
export async function pressKeysInMainWindow(...keys) {
  const window = await waitFor(mainWindow, { what: 'the main window' });
  // No window manager here: the keyboard focus is set directly, and the keys are typed to it.
  run('xdotool', ['windowfocus', '--sync', String(window.id), 'key', '--delay', '100', ...keys]);
  await sleep(300);
}
