// The page's catalogue against the host's sources: a name the host does not know would fail only
// at run time, as "unknown command".
import { readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { COMMANDS, EVENTS } from './catalogue.js';

// Tests run from the front end's folder; the host's sources sit beside it.
const HOST = resolve(process.cwd(), '../host');

function sources(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return entry.name === 'tests' ? [] : sources(path);
    return /\.(cpp|h)$/.test(entry.name) ? [readFileSync(path, 'utf8')] : [];
  });
}

describe('the catalogue of commands and events', () => {
  const host = sources(HOST).join('\n');

  it.each(Object.entries(COMMANDS))('%s calls a command the host has: %s', (_, command) => {
    expect(host).toContain(`"${command}"`);
  });

  it.each(Object.entries(EVENTS))('%s hears an event the host sends: %s', (_, event) => {
    expect(host).toContain(`"${event}"`);
  });
});
