import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import { readStartUpState } from './startUp.js';

readStartUpState().then(({ connection }) => {
  createRoot(document.getElementById('root')).render(<App initialConnection={connection} />);
});
