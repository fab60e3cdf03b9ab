import { ChevronLeftIcon, SettingsIcon, TelegramIcon } from './icons.jsx';

export default function TitleBar({ onSettings, onTelegram, showBack, onBack }) {
  return (
    <header className="titlebar">
      <div className="titlebar-actions">
        {showBack && onBack && (
          <button type="button" className="icon-btn back-btn" title="Назад" onClick={onBack}>
            <ChevronLeftIcon />
          </button>
        )}
        {onSettings && (
          <button type="button" className="icon-btn" title="Настройки" onClick={onSettings}>
            <SettingsIcon />
          </button>
        )}
        <span className="titlebar-title">Corvane Beta v1.0.0 (By Halvorn)</span>
      </div>
      {onTelegram && (
        <div className="titlebar-actions">
          <button type="button" className="icon-btn" title="Telegram" onClick={onTelegram}>
            <TelegramIcon />
          </button>
        </div>
      )}
    </header>
  );
}
