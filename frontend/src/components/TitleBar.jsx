import { AccountIcon, ChevronLeftIcon, TelegramIcon } from './icons.jsx';

/** Each icon button carries its name for screen readers and the same text as its tooltip. */
function IconButton({ label, className = 'icon-btn', onClick, children }) {
  return (
    <button type="button" className={className} title={label} aria-label={label} onClick={onClick}>
      {children}
    </button>
  );
}

export default function TitleBar({ onAccount, onTelegram, onBack }) {
  return (
    <header className="titlebar">
      <div className="titlebar-actions">
        {onBack && (
          <IconButton label="Назад" className="icon-btn back-btn" onClick={onBack}>
            <ChevronLeftIcon />
          </IconButton>
        )}
        {onAccount && (
          <IconButton label="Аккаунт" onClick={onAccount}>
            <AccountIcon />
          </IconButton>
        )}
        <h1 className="titlebar-title">Corvane Beta v1.0.0 (By Halvorn)</h1>
      </div>
      {onTelegram && (
        <div className="titlebar-actions">
          <IconButton label="Написать в Telegram" onClick={onTelegram}>
            <TelegramIcon />
          </IconButton>
        </div>
      )}
    </header>
  );
}
