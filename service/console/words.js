// What the console says, in an operator's words, as pure functions (no page,
// no requests): what a camera is doing, a run's progress with the preset's
// position and name, and every time as the service's clock shows it, its
// zone named ("20:51:48 CET").

// The service's time zone (GET /api/v1/clock): its name (IANA, or the TZ
// text), the offset now, and the abbreviation of each offset it uses.
let zone = { timeZone: '', utcOffset: '+00:00', abbreviations: { '+00:00': 'UTC' } };

export function setZone(z) {
  if (z && typeof z.utcOffset === 'string') {
    zone = { timeZone: String(z.timeZone || ''), utcOffset: z.utcOffset, abbreviations: z.abbreviations || {} };
  }
}

// "Europe/Berlin, CET": the zone for a person.
export function zoneName(z = zone) {
  const abbreviation = z.abbreviations[z.utcOffset] || `UTC${z.utcOffset}`;
  return z.timeZone && z.timeZone !== abbreviation ? `${z.timeZone}, ${abbreviation}` : abbreviation;
}

const pad = (n) => String(n).padStart(2, '0');

// "+01:00" -> minutes east of UTC; null for another text.
function offsetMinutes(text) {
  const m = /^([+-])(\d\d):(\d\d)$/.exec(text);
  return m ? (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 60 + Number(m[3])) : null;
}

// Hours, minutes, seconds and offset ("+01:00") of `d` in the service's zone:
// by its IANA name when the browser knows it, else by the offset it told.
function wallClock(d, z) {
  if (z.timeZone) {
    try {
      const parts = new Intl.DateTimeFormat('en-GB', {
        timeZone: z.timeZone, hourCycle: 'h23', hour: '2-digit', minute: '2-digit', second: '2-digit',
        timeZoneName: 'longOffset',
      }).formatToParts(d);
      const part = (type) => (parts.find((p) => p.type === type) || {}).value || '';
      const gmt = part('timeZoneName').replace(/^GMT/, '');
      return { hms: `${part('hour')}:${part('minute')}:${part('second')}`, offset: gmt || '+00:00' };
    } catch (e) {
      // not a zone the browser knows (a POSIX TZ text): the offset below
    }
  }
  const shifted = new Date(d.getTime() + (offsetMinutes(z.utcOffset) || 0) * 60000);
  return {
    hms: `${pad(shifted.getUTCHours())}:${pad(shifted.getUTCMinutes())}:${pad(shifted.getUTCSeconds())}`,
    offset: z.utcOffset,
  };
}

// "20:51:48 CET": a time (ISO 8601 text or Date) on the service's clock, its
// zone named by the abbreviation of its offset, else as "UTC+02:00".
export function clockText(time, z = zone) {
  const d = time instanceof Date ? time : new Date(time);
  if (Number.isNaN(d.getTime())) return String(time);
  const { hms, offset } = wallClock(d, z);
  return `${hms} ${z.abbreviations[offset] || `UTC${offset}`}`;
}

// "1:58" or "1:02:03": what is left of a countdown.
export function countdown(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`;
}

// "position 5 Gate" (or "position 5" without a name).
export function presetText(position, name) {
  return `position ${position}${name ? ` ${name}` : ''}`;
}

// A run's progress: "preset 2 of 3: position 5 Gate"; the tour's return
// move (index 0 after every preset) "back to the first preset (position 1 Home)".
export function progressText(run) {
  if (!run || !run.running) return 'no run';
  if (run.index < 0) return `starting · ${run.count} presets`;
  const at = presetText(run.position, run.presetName);
  if (run.index === 0 && run.runMoves > run.count) return `back to the first preset (${at})`;
  return `preset ${run.index + 1} of ${run.count}: ${at}`;
}

// How a run ended (a run outcome's name), in words.
const OUTCOME_WORDS = {
  ended: 'finished', stopped: 'stopped', 'load-failed': 'not run: the patrol did not load',
  'camera-login': 'failed: the camera refused the login', 'camera-unreachable': 'failed: the camera did not answer',
  'camera-refused': 'failed: the camera refused a move', 'move-failed': 'failed: a move failed',
};
export const outcomeText = (name) => OUTCOME_WORDS[name] || name;

// Who holds a camera, as the hold's record names them; a sender written as
// a process ("api host:1234", "ptzpatrol host:1234") is named by its kind.
export function holderText(by) {
  const m = /^(\S+) \S+:\d+$/.exec(by || '');
  if (!m) return by || '';
  return { api: 'the API', ptzpatrol: 'the ptzpatrol tool' }[m[1]] || m[1];
}

// The guard's state (the service's name of it) in words.
const GUARD_WORDS = {
  none: 'not guarded (no schedule entries)', stopped: 'not guarding now', idle: 'waiting for its start',
  running: 'running its patrol', interval: 'pausing between runs', holdoff: 'waiting after a run or a stop',
};
export const guardText = (state) => GUARD_WORDS[state] || state;

// Guard states in which an entry is in force and the guard works.
const GUARDING = ['idle', 'running', 'interval', 'holdoff'];

// What the camera is doing, for its badge: {state, text}, state one of
// offline, stuck, held, patrolling, guarding, idle. `patrolName(id)` names a
// patrol. `cam.head` is the camera head's state when the service tells it
// ("stuck": it does not reach its presets).
export function doingText(cam, patrolName, now = Date.now(), z = zone) {
  if (!cam.owner) return { state: 'offline', text: 'offline' };
  if (cam.head === 'stuck' || (cam.head && cam.head.state === 'stuck')) return { state: 'stuck', text: 'stuck' };
  if (cam.hold) {
    const who = holderText(cam.hold.by);
    const left = countdown((new Date(cam.hold.until).getTime() - now) / 1000);
    return { state: 'held', text: `held${who ? ` by ${who}` : ''} until ${clockText(cam.hold.until, z)} (${left} left)` };
  }
  const run = cam.run;
  if (run && run.running) return { state: 'patrolling', text: `patrolling ${patrolName(run.patrol)}` };
  if (cam.entry && GUARDING.includes(cam.guard)) return { state: 'guarding', text: 'guarding' };
  if (run && run.position > 0) return { state: 'idle', text: `idle at ${presetText(run.position, run.presetName)}` };
  return { state: 'idle', text: 'idle' };
}
