// Line icons on a 24-unit grid, drawn in the current text colour.

function LineIcon({ size, children }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export function ChevronLeftIcon({ size = 18 }) {
  return (
    <LineIcon size={size}>
      <path d="M15 18l-6-6 6-6" />
    </LineIcon>
  );
}

/** A small circle with eight short rays. */
export function SettingsIcon({ size = 18 }) {
  return (
    <LineIcon size={size}>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1" />
    </LineIcon>
  );
}

/** The Telegram logo: a paper plane cut out of a filled circle. */
export function TelegramIcon({ size = 18 }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path
        fill="currentColor"
        fillRule="evenodd"
        d="M12 1a11 11 0 1 0 0 22 11 11 0 0 0 0-22zm5.1 6.6l-1.8 8.6c-.13.6-.5.75-1 .47l-2.8-2.06-1.35 1.3c-.15.15-.28.28-.57.28l.2-2.85 5.2-4.7c.23-.2-.05-.31-.35-.11l-6.43 4.05-2.77-.87c-.6-.19-.61-.6.13-.89l10.83-4.18c.5-.18.94.12.78.88z"
      />
    </svg>
  );
}

/** An open ring with a vertical bar through its gap. */
export function PowerIcon({ size = 40 }) {
  return (
    <LineIcon size={size}>
      <path d="M18.36 6.64a9 9 0 1 1-12.73 0" />
      <path d="M12 2v10" />
    </LineIcon>
  );
}

/** Three vertical tracks, each with a handle. */
export function SlidersIcon({ size = 18 }) {
  return (
    <LineIcon size={size}>
      <path d="M5 3v18M12 3v18M19 3v18" />
      <path d="M3 14h4M10 8h4M17 16h4" />
    </LineIcon>
  );
}

export function SearchIcon({ size = 16 }) {
  return (
    <LineIcon size={size}>
      <circle cx="11" cy="11" r="7" />
      <path d="M21 21l-4.35-4.35" />
    </LineIcon>
  );
}

/** Two overlapping rounded squares. */
export function CopyIcon({ size = 14 }) {
  return (
    <LineIcon size={size}>
      <rect x="9" y="9" width="12" height="12" rx="2" />
      <path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" />
    </LineIcon>
  );
}

/** Four bars of rising height: the tunnel's signal. */
export function SignalIcon({ size = 14 }) {
  return (
    <LineIcon size={size}>
      <path d="M4 20v-3M9.33 20v-7M14.67 20v-11M20 20V5" />
    </LineIcon>
  );
}

/** A head and shoulders: the account. */
export function AccountIcon({ size = 18 }) {
  return (
    <LineIcon size={size}>
      <circle cx="12" cy="8" r="4" />
      <path d="M4 21a8 8 0 0 1 16 0" />
    </LineIcon>
  );
}

export function CloseIcon({ size = 16 }) {
  return (
    <LineIcon size={size}>
      <path d="M18 6L6 18M6 6l12 12" />
    </LineIcon>
  );
}

/** A triangle with an exclamation mark. */
export function WarningIcon({ size = 18 }) {
  return (
    <LineIcon size={size}>
      <path d="M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" />
      <path d="M12 9v4M12 17h.01" />
    </LineIcon>
  );
}

export function CheckIcon({ size = 14 }) {
  return (
    <LineIcon size={size}>
      <path d="M5 12.5l4.5 4.5L19 7.5" />
    </LineIcon>
  );
}
