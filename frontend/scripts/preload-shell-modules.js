// A Vite plugin: the entry document starts fetching the shell's command and event modules
// (src/bridge/core.js, event.js) while the main bundle loads, but only inside the desktop shell.
// The page needs the command module before its first render (the account key is read through
// it), so loading it on first use put one more request to the host between the bundle and the
// first frame. In an ordinary browser the modules are never used, so nothing is fetched there.
const SHELL_MODULES = ['/src/bridge/core.js', '/src/bridge/event.js'];

function preloadScript(hrefs) {
  // The host object (Qt) or WebView2's message port exists from the document's creation on
  // inside the shell, so this runs before the main bundle does.
  return (
    `if ('corvaneHost' in window || (window.chrome && window.chrome.webview)) for (const href of ${JSON.stringify(hrefs)}) {` +
    ` const link = document.createElement('link'); link.rel = 'modulepreload'; link.href = href;` +
    ` document.head.appendChild(link); }`
  );
}

export default function preloadShellModules() {
  return {
    name: 'corvane-preload-shell-modules',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        const hrefs = Object.values(bundle ?? {})
          .filter((chunk) => chunk.type === 'chunk' && SHELL_MODULES.some((m) => chunk.facadeModuleId?.endsWith(m)))
          .map((chunk) => `/${chunk.fileName}`)
          .sort();
        if (hrefs.length !== SHELL_MODULES.length) {
          throw new Error(`expected the shell modules ${SHELL_MODULES.join(', ')} as chunks, found ${hrefs.join(', ')}`);
        }
        return [{ tag: 'script', children: preloadScript(hrefs), injectTo: 'head-prepend' }];
      },
    },
  };
}
