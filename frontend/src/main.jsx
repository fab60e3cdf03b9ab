import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import { loadProtectedKey } from './settings.js';

// The key is read before the first render, so App can choose between the sign-in and the main
// screen at once.
loadProtectedKey().then(() => {
  createRoot(document.getElementById('root')).render(<App />);
});
