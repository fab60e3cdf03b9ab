// Loads the shell's command and event modules on first use and keeps them. A failed load is
// not kept, so the next call tries again.
let commandModule = null;
let eventModule = null;

export function loadCommandModule() {
  if (!commandModule) {
    commandModule = import('./core.js').catch((error) => {
      commandModule = null;
      throw error;
    });
  }
  return commandModule;
}

export function loadEventModule() {
  if (!eventModule) {
    eventModule = import('./event.js').catch((error) => {
      eventModule = null;
      throw error;
    });
  }
  return eventModule;
}
