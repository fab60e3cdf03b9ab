import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import KeyUnavailableScreen from './screens/KeyUnavailableScreen.jsx';
import { keyReadFailure, loadProtectedKey } from './settings.js';

// The key is read before the first render, so App can choose between the sign-in and the main
// screen at once; a key that could not be read is reported instead of either.
loadProtectedKey().then(() => {
  const failure = keyReadFailure();
  createRoot(document.getElementById('root')).render(
    failure ? <KeyUnavailableScreen message={failure} /> : <App />,
  );
});
