// The one place the pages insert markup they did not write: the SVG of `render_qr`. The
// answer is still parsed as SVG and cut down to the few elements and attributes a
// QR drawing needs, so a script or an event attribute in it can never reach the page.
import * as T from './frame.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const ELEMENTS = new Set(['svg', 'g', 'path', 'rect', 'title', 'desc']);
const ATTRIBUTES = new Set([
  'xmlns',
  'version',
  'width',
  'height',
  'viewBox',
  'shape-rendering',
  'x',
  'y',
  'd',
  'fill',
  'fill-rule',
  'stroke',
  'stroke-width',
  'transform',
]);
// Colours and numbers only: no url(...) that could fetch or reference anything.
const SAFE_VALUE = /^[#0-9A-Za-z.,\s+-]*$/;
const MAX_SVG = 512 * 1024;

function clean(el) {
  for (const child of Array.from(el.children)) {
    if (child.namespaceURI !== SVG_NS || !ELEMENTS.has(child.localName)) child.remove();
    else clean(child);
  }
  for (const attr of Array.from(el.attributes)) {
    if (!ATTRIBUTES.has(attr.name) || !SAFE_VALUE.test(attr.value)) el.removeAttribute(attr.name);
  }
}

// The cleaned <svg> element of the text, or null when it is not an SVG drawing.
function parse(text) {
  if (typeof text !== 'string' || text.length > MAX_SVG) return null;
  const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
  const root = doc.documentElement;
  if (!root || root.namespaceURI !== SVG_NS || root.localName !== 'svg') return null;
  if (doc.getElementsByTagNameNS('*', 'parsererror').length > 0) return null;
  clean(root);
  return document.importNode(root, true);
}

// Draws `text` as `text`'s QR code into `box`; false (and an empty box) when it cannot.
async function draw(box, text) {
  const svgText = await T.invoke('render_qr', { text });
  const svg = parse(svgText);
  if (!svg) {
    box.replaceChildren();
    return false;
  }
  svg.setAttribute('aria-hidden', 'true');
  box.replaceChildren(svg);
  return true;
}

export { parse, draw };
