// Shown instead of the sign-in screen when a stored key may exist but could not be read (a
// keyring that refused): signing in again would hide the real fault from the user.
export default function KeyUnavailableScreen({ message }) {
  return (
    <div className="app">
      <div className="app-backdrop" aria-hidden="true" />
      <div className="screen key-unavailable">
        <h1 className="screen-title">Ключ недоступен</h1>
        <p role="alert">{message}</p>
        <button type="button" className="btn-primary" onClick={() => window.location.reload()}>
          Повторить
        </button>
      </div>
    </div>
  );
}
