// A few helpers to build the page's elements without HTML strings (nothing a
// camera or the database says is ever parsed as HTML).

// el('button', {class: 'x', onclick: fn}, 'Run', child...)
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k === 'class') e.className = v;
    else if (k === 'dataset') Object.assign(e.dataset, v);
    else if (k in e && typeof v !== 'string') e[k] = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  e.append(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
  return e;
}

// Text only screen readers read, e.g. the camera a "Run" button is of.
export const hidden = (text) => el('span', { class: 'visually-hidden' }, text);

let uid = 0;
export const newId = (prefix) => `${prefix}-${++uid}`;

// Shows a request's failure (or success) in a status element for a while.
export function say(target, text, isError = false) {
  target.textContent = text;
  target.classList.toggle('error', isError);
  clearTimeout(target.sayTimer);
  target.sayTimer = setTimeout(() => { target.textContent = ''; }, isError ? 15000 : 6000);
}
