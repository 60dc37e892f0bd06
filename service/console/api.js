// The service's HTTP API v1: requests with the token when one is needed, the
// cameras' snapshots, and the event stream read with fetch() (EventSource
// cannot send an Authorization header).

const TOKEN_KEY = 'ptzpatrol.token';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// Kept for this tab only: sessionStorage, never a cookie.
export function token() {
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

let askToken = async () => { throw new ApiError(401, 'a token is needed'); };
let asking = null;

// fn(previousFailed) resolves with a token from the person at the page.
export function setTokenPrompt(fn) {
  askToken = fn;
}

// One prompt however many requests were refused at once.
async function newToken() {
  if (!asking) {
    asking = askToken(token() !== '').then((t) => {
      sessionStorage.setItem(TOKEN_KEY, t);
    }).finally(() => { asking = null; });
  }
  return asking;
}

function headers(extra) {
  const h = { ...extra };
  const t = token();
  if (t) h.Authorization = `Bearer ${t}`;
  return h;
}

// What a request that cannot reach the service says (fetch's own words are
// the browser's: "Failed to fetch").
export const UNREACHABLE = 'the service cannot be reached; the console is reconnecting';

// fetch() with the token; a 401 asks for a token and tries again, a 429 (a
// wrong token bars this address for a while) waits as told and tries again.
// No answer at all: an ApiError of status 0 that says so in plain words.
async function send(path, init = {}) {
  for (;;) {
    let res;
    try {
      res = await fetch(path, { ...init, headers: headers(init.headers), cache: 'no-store' });
    } catch (e) {
      if (init.signal && init.signal.aborted) throw e;
      throw new ApiError(0, UNREACHABLE);
    }
    if (res.status === 429) {
      const seconds = Math.min(Number(res.headers.get('Retry-After')) || 1, 10);
      await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
      continue;
    }
    if (res.status !== 401) return res;
    await newToken();
  }
}

async function failure(res) {
  let message = `${res.status} ${res.statusText}`;
  try {
    const body = await res.json();
    if (body && body.error) message = body.error;
  } catch { /* not JSON: the status says it */ }
  return new ApiError(res.status, message);
}

export async function request(method, path, body) {
  const init = { method };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  const res = await send(`/api/v1${path}`, init);
  if (!res.ok) throw await failure(res);
  return res.status === 204 ? null : res.json();
}

export const get = (path) => request('GET', path);

// The camera's current image as a Blob (the service fetches a camera at most
// once a second however many ask; the query keeps caches out of the way).
export async function snapshot(camId) {
  const res = await send(`/api/v1/cameras/${camId}/snapshot?t=${Date.now()}`);
  if (!res.ok) throw await failure(res);
  return res.blob();
}

// A response read as it comes (a camera's live view), with the token;
// `signal` ends it.
export async function stream(path, signal) {
  const res = await send(`/api/v1${path}`, { signal });
  if (!res.ok || !res.body) throw await failure(res);
  return res;
}

// Server-sent events, fed in chunks as they arrive: calls onEvent({id, event,
// data}) for each complete event. Lines end in CRLF, LF or CR; a chunk may
// end anywhere, a CRLF split between two chunks included.
export class SseParser {
  constructor(onEvent) {
    this.onEvent = onEvent;
    this.buffer = '';
    this.lastId = '';
    this.reset();
  }

  reset() {
    this.event = '';
    this.data = [];
  }

  push(chunk) {
    this.buffer += chunk;
    for (;;) {
      const m = /\r\n|\r|\n/.exec(this.buffer);
      // A lone CR at the end may be the first half of a CRLF.
      if (!m || (m[0] === '\r' && m.index === this.buffer.length - 1)) break;
      const line = this.buffer.slice(0, m.index);
      this.buffer = this.buffer.slice(m.index + m[0].length);
      this.line(line);
    }
  }

  line(line) {
    if (line === '') {
      if (this.data.length > 0) {
        this.onEvent({ id: this.lastId, event: this.event || 'message', data: this.data.join('\n') });
      }
      this.reset();
      return;
    }
    if (line.startsWith(':')) return;  // a comment: keep-alive
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') this.data.push(value);
    else if (field === 'event') this.event = value;
    else if (field === 'id' && !value.includes('\0')) this.lastId = value;
  }
}

// The event stream, reconnected after a failure with the id of the last
// event seen (Last-Event-ID), so nothing the service still holds is missed.
// The first connection asks for everything the service holds ("0" is never
// an id), which fills the log of recent runs and events.
// onEvent(type, payload, id); onState('connecting' | 'live' | 'reconnecting').
export class EventStream {
  constructor(onEvent, onState) {
    this.onEvent = onEvent;
    this.onState = onState;
    this.lastId = '0';
    this.controller = null;
    this.stopped = false;
  }

  start() {
    this.loop();
  }

  stop() {
    this.stopped = true;
    if (this.controller) this.controller.abort();
  }

  async loop() {
    let wait = 500;
    this.onState('connecting');
    while (!this.stopped) {
      try {
        await this.connect();
        wait = 500;  // it was up: come back quickly
      } catch (e) {
        if (this.stopped) return;
        if (e instanceof ApiError && e.status === 401) continue;  // a new token was given
      }
      if (this.stopped) return;
      this.onState('reconnecting');
      await new Promise((r) => setTimeout(r, wait));
      wait = Math.min(wait * 2, 5000);
    }
  }

  async connect() {
    this.controller = new AbortController();
    const res = await fetch('/api/v1/events', {
      headers: headers({ Accept: 'text/event-stream', 'Last-Event-ID': this.lastId }),
      cache: 'no-store',
      signal: this.controller.signal,
    });
    if (res.status === 401) {
      await newToken();
      throw new ApiError(401, 'token');
    }
    if (!res.ok || !res.body) throw await failure(res);
    this.onState('live');
    const parser = new SseParser((e) => {
      if (e.id) this.lastId = e.id;
      let payload = {};
      try {
        payload = JSON.parse(e.data);
      } catch {
        if (e.event !== 'resync') return;  // not ours to show
      }
      this.onEvent(e.event, payload, e.id);
    });
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      parser.push(value);
    }
  }
}
