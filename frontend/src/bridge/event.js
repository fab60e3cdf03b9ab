// Event module: subscribes to host events. It rests on the command module for the host object,
// so loading it loads that module too.
import { hostObject } from './core.js';

/** Resolves with a function that removes the subscription. */
export function listen(event, handler) {
  return hostObject().listen(event, (payload) => handler(payload));
}
