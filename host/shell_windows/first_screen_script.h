#pragma once
// The script that runs first in every document of the page: in the app's own top document only,
// it leaves the first screen's data where the page's bridge reads them, window.corvaneFirstScreen
// (left unset when the host has none; the page then asks). The page's transport itself is the
// page's (docs/page-protocol.md).

namespace corvane {

inline constexpr const char* kFirstScreenScript = R"js((function () {
  'use strict';
  if (window !== window.top || location.origin !== 'http://corvane.localhost') return;
  const data = /* first screen */ null;
  if (data === null) return;
  Object.defineProperty(window, 'corvaneFirstScreen', {
    value: data,
    writable: true,
    configurable: true,
    enumerable: false,
  });
})();
)js";

}  // namespace corvane
