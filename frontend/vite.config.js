import { readFileSync } from 'node:fs';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import preloadShellModules from './scripts/preload-shell-modules.js';

// The service address and the contact link are fixed when the page is built: the desktop build
// passes the real ones, development and test builds may point them at fakes.
const PLACEHOLDER_API_URL = 'https://api.corvane.example';

// The contact link is one build setting of the whole program, checked once by CMake
// (cmake/contact_link.cmake), which hands the checked value to this build. Built on its own, the
// page takes the same default the program does.
function contactLink() {
  const given = (process.env.CORVANE_CONTACT_URL ?? '').trim();
  if (given) return given;
  return readFileSync(new URL('../packaging/contact_link.txt', import.meta.url), 'utf8').trim();
}

function buildSetting(name, fallback) {
  const value = (process.env[name] ?? '').trim() || fallback;
  let parsed;
  try {
    parsed = new URL(value);
  } catch {
    throw new Error(`${name} must be an absolute http(s) address, got "${value}"`);
  }
  if (parsed.protocol !== 'https:' && parsed.protocol !== 'http:') {
    throw new Error(`${name} must be an absolute http(s) address, got "${value}"`);
  }
  // Paths are appended to the service address, so a trailing slash would double up.
  return value.replace(/\/+$/, '');
}

export default defineConfig({
  plugins: [react(), preloadShellModules()],
  define: {
    __CORVANE_API_URL__: JSON.stringify(buildSetting('CORVANE_API_URL', PLACEHOLDER_API_URL)),
    __CORVANE_CONTACT_URL__: JSON.stringify(contactLink()),
  },
  // Root-absolute asset paths: the desktop shell serves dist/ as the root of corvane://app/.
  base: '/',
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  preview: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The desktop shell embeds Chromium 102.
    target: 'chrome102',
    // The shell cannot fetch() its own files; native modulepreload links are enough there.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}', 'eslint/**/*.test.js'],
    setupFiles: ['./tests/setup.js'],
    restoreMocks: true,
    unstubGlobals: true,
  },
});
