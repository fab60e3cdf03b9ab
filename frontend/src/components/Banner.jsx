import { CloseIcon, WarningIcon } from './icons.jsx';

/**
 * A failure in the user's words: the engine's own name means nothing to a user, who knows it as
 * the VPN; everything else the host or the page said stays as it was said.
 */
export function bannerWords(text) {
  return text.replace(/sing-box/gi, 'VPN');
}

/**
 * A failure told inside the page. role="alert": a screen reader says it as it appears, without
 * the focus moving away from what the user was doing.
 */
export default function Banner({ text, onLog, onReconnect, onClose }) {
  return (
    <div className="banner" role="alert">
      <WarningIcon />
      <p className="banner-text">{bannerWords(text)}</p>
      <div className="banner-actions">
        {onLog && (
          <button type="button" className="banner-btn" onClick={onLog}>
            Журнал
          </button>
        )}
        {onReconnect && (
          <button type="button" className="banner-btn" onClick={onReconnect}>
            Переподключить
          </button>
        )}
        <button type="button" className="icon-btn banner-close" title="Закрыть" aria-label="Закрыть" onClick={onClose}>
          <CloseIcon />
        </button>
      </div>
    </div>
  );
}
