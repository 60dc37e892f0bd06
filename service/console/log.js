// The log of recent runs and events (newest first), of every camera or of
// the camera whose view is open. A live region: what arrives is read out.

import { el } from './dom.js';
import { clock, log, subscribeLog } from './store.js';

export function openLog(list, title) {
  let only = null;  // a camera id, or null for all

  const item = (e) => el('li', { class: `log-${e.kind}`, dataset: { cam: String(e.cam) } },
    e.time ? el('time', { datetime: e.time.toISOString() }, clock(e.time)) : el('span', { class: 'muted' }, 'time not known'), ' ',
    el('span', { class: 'log-cam' }, e.cam ? `camera ${e.cam}` : ''), ' ', e.text);

  function render() {
    list.replaceChildren(...log.filter((e) => only === null || e.cam === only).slice(0, 100).map(item));
    title.textContent = only === null ? 'Recent runs and events' : `Recent runs and events of camera ${only}`;
  }

  subscribeLog((e) => {
    if (e === null) {  // emptied
      render();
      return;
    }
    if (only !== null && e.cam !== only) return;
    list.prepend(item(e));
    while (list.children.length > 100) list.lastChild.remove();
  });

  render();
  return {
    show(camId) {
      only = camId;
      render();
    },
  };
}
