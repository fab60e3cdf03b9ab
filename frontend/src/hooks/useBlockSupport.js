// Whether the host can keep the block outside the tunnel, asked once at start.
import { useEffect, useState } from 'react';
import { getBlockSupport } from '../bridge/index.js';
import { BLOCK_UNAVAILABLE, normalizeBlockSupport } from '../lib/blocking.js';

export function useBlockSupport() {
  const [support, setSupport] = useState(BLOCK_UNAVAILABLE);
  useEffect(() => {
    let live = true;
    getBlockSupport()
      .then((answer) => live && setSupport(normalizeBlockSupport(answer)))
      .catch((error) => console.error(error));
    return () => {
      live = false;
    };
  }, []);
  return support;
}
