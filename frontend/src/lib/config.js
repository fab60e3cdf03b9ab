// Values fixed at build time (see vite.config.js).

/** HTTPS base address of the remote configuration service. */
export const DEFAULT_API_URL = __CORVANE_API_URL__;

/** The maker's Telegram contact link; the host's open_telegram opens the same address. */
export const CONTACT_URL = __CORVANE_CONTACT_URL__;
