import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import { installFocusWrap } from './focusWrap.js';
import KeyUnavailableScreen from '../features/start-up/KeyUnavailableScreen.jsx';
import { readStartUpState } from '../features/start-up/startUp.js';

// The key and the connection state are read before the first render, so App can choose between
// the sign-in and the main screen at once; a key that could not be read is reported instead of
// either.
installFocusWrap();

readStartUpState().then(({ store, connection }) => {
  const failure = store.keyReadFailure();
  createRoot(document.getElementById('root')).render(
    failure ? <KeyUnavailableScreen message={failure} /> : <App initialConnection={connection} store={store} />,
  );
});
