// Command module: loaded on first use, and only inside the desktop shell, where the host
// object exists. Kept tiny so it costs nothing on the page's first load.

export function hostObject() {
  const host = window.corvaneHost;
  if (!host) throw new Error('The desktop shell host object is not available');
  return host;
}

/** Calls a host command; resolves with its result or rejects with the host's error text. */
export function invoke(command, args = {}) {
  return hostObject().invoke(command, args);
}
