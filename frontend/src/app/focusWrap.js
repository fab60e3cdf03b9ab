// Tab past the window's last control comes back to its first (and Shift+Tab past the first to
// the last). The page is the whole window: left alone, the web view would take one Tab stop of
// its own after the last control, where nothing shows the focus.

const CANDIDATES = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

function shown(element) {
  if (element.closest('[hidden], [inert], .visually-hidden')) return false;
  const style = getComputedStyle(element);
  return style.display !== 'none' && style.visibility !== 'hidden';
}

/** The page's Tab stops in order: a radio group is one stop, at its checked radio. */
export function tabStops(root = document) {
  const stops = [];
  const groupsSeen = new Set();
  for (const element of root.querySelectorAll(CANDIDATES)) {
    if (element.tabIndex < 0 || !shown(element)) continue;
    if (element.type === 'radio' && element.name) {
      const group = [...root.querySelectorAll('input[type=radio]')].filter((radio) => radio.name === element.name);
      if (groupsSeen.has(element.name)) continue;
      groupsSeen.add(element.name);
      stops.push(group.find((radio) => radio.checked) ?? element);
      continue;
    }
    stops.push(element);
  }
  return stops;
}

export function installFocusWrap(doc = document) {
  const onKeyDown = (event) => {
    if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented) return;
    const stops = tabStops(doc);
    if (stops.length === 0) return;
    const active = doc.activeElement;
    const at = stops.indexOf(active);
    const nowhere = active === null || active === doc.body;
    let target = null;
    if (event.shiftKey && (at === 0 || nowhere)) target = stops.at(-1);
    else if (!event.shiftKey && (at === stops.length - 1 || nowhere)) target = stops[0];
    if (!target) return;
    event.preventDefault();
    target.focus();
  };
  doc.addEventListener('keydown', onKeyDown);
  return () => doc.removeEventListener('keydown', onKeyDown);
}
