import TitleBar from '../../components/TitleBar.jsx';
import { openTelegram } from '../../bridge/index.js';

// Shown instead of the sign-in screen when a stored key may exist but could not be read (a
// keyring that refused): signing in again would hide the real fault from the user. It has the
// title bar of every screen, so the contact is one click away.
export default function KeyUnavailableScreen({ message }) {
  return (
    <div className="app">
      <div className="app-backdrop" aria-hidden="true" />
      <TitleBar onTelegram={() => openTelegram().catch((error) => console.error(error))} />
      <main className="content">
        <div className="screen key-unavailable">
          <h2 className="screen-title">Ключ недоступен</h2>
          <p className="key-unavailable-text" role="alert">
            {message}
          </p>
          <div className="footer-btns">
            <button type="button" className="btn-primary" onClick={() => window.location.reload()}>
              Повторить
            </button>
          </div>
        </div>
      </main>
    </div>
  );
}
