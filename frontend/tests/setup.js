import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { forgetBridgeChoice } from '../src/bridge/index.js';

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  window.sessionStorage.clear();
  delete window.corvaneHost;
  delete window.corvaneFirstScreen;
  forgetBridgeChoice();
});
