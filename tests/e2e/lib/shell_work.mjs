// What a row costs the shell beyond the footprint: the processor time of its main thread, the bytes
// it wrote to files (as the kernel counts them for it), and how long get_system_info waited while a
// flood of calls was being answered.
import { readFileSync } from 'node:fs';
import { LIMITS } from './page_budget.mjs';
import { X11 } from './x11.mjs';

// Calls a flood keeps in flight: under the page's bound, with room for the questions beside them.
const AT_ONCE = LIMITS.callsInFlight.value - 24;

// Clock ticks per second of /proc's times (USER_HZ, 100 on every Linux that matters here).
const TICKS = 100;

// Processor time of the shell's main thread (its task id is its process id), in milliseconds.
export function mainThreadMs(pid) {
  const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / TICKS;
}

// Bytes the process sent towards storage (write_bytes) and those it took back before they got there
// (cancelled_write_bytes: files removed before the kernel wrote them out).
export function diskWrites(pid) {
  const io = readFileSync(`/proc/${pid}/io`, 'utf8');
  const field = (name) => Number(io.match(new RegExp(`^${name}: (\\d+)$`, 'm'))[1]);
  return { written: field('write_bytes'), cancelled: field('cancelled_write_bytes') };
}

// The cost of `body` to the shell: {mainMs, written, cancelled, net} beside what body answered.
export async function measured(pid, body) {
  const cpu = mainThreadMs(pid);
  const io = diskWrites(pid);
  const result = await body();
  const after = diskWrites(pid);
  const written = after.written - io.written;
  const cancelled = after.cancelled - io.cancelled;
  return { result, mainMs: mainThreadMs(pid) - cpu, written, cancelled, net: written - cancelled };
}

// What `body` answers, as {result, delays, references}: how long the main loop of the shell's
// window `window` (an X window id) on `display` took to answer each ping (X11.ping) sent every 200 ms
// while body ran, and how long the client of `reference`, another program's window, took to answer
// the ping sent beside it; -1 for one not answered within 5 s. Unlike a call from the page, a ping
// asks nothing of the page's own threads, which a busy page may starve; the reference shows what a
// busy machine and X server cost any program at that moment.
export async function mainLoopDelays(display, window, reference, body) {
  const x = await X11.connect(display);
  const delays = [];
  const references = [];
  let running = true;
  const ping = async (w) => {
    let timer;
    const late = new Promise((r) => (timer = setTimeout(() => r(-1), 5000)));
    const ms = Math.round(await Promise.race([x.ping(w), late]));
    clearTimeout(timer);
    return ms;
  };
  const pinging = (async () => {
    while (running) {
      const [d, r] = await Promise.all([ping(window), ping(reference)]);
      delays.push(d);
      references.push(r);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  })();
  try {
    return { result: await body(), delays, references };
  } finally {
    running = false;
    await pinging;
    x.close();
  }
}

// `count` calls of `command` from the page (arguments as Sweep.flood takes them), as many at once as
// the page's bound on calls in flight lets it keep while it still asks (past that the shell refuses
// calls, the questions included), while the page asks get_system_info every 200 ms until the last
// call is answered; with `workers`, that many Web Workers keep the page's processors busy meanwhile.
// Answers {answers: {text: count}, waits: [ms of each get_system_info, -1 for one not answered
// within `askTimeout` ms], ms}.
export function floodWhileAsking(s, command, argsList, count, { workers = 0, timeout = 300000, askTimeout = 5000 } = {}) {
  return s.whileAlive(s.run(`const [command, argsList, count, workers, atOnce, askTimeout] = arguments;
    const done = arguments[arguments.length - 1];
    const api = window.__KURLO_DESKTOP__.core;
    const decode = (v) => (v && v.$base64 ? Uint8Array.from(atob(v.$base64), (c) => c.charCodeAt(0)) : v);
    const busy = URL.createObjectURL(new Blob(['for (;;) {}'], { type: 'text/javascript' }));
    const started = Array.from({ length: workers }, () => new Worker(busy));
    const answers = {};
    let settled = 0;
    const t0 = performance.now();
    // Decoded once: the page's own work before the first question is counted in its wait.
    const decoded = argsList.map(decode);
    let next = 0;
    const one = () => {
      if (next >= count) return Promise.resolve();
      const args = decoded[next++ % decoded.length];
      return api.invoke(command, args)
        .then(() => 'ok', (e) => String(e))
        .then((text) => { answers[text] = (answers[text] ?? 0) + 1; settled++; })
        .then(one);
    };
    const calls = Array.from({ length: Math.min(count, atOnce) }, one);
    const waits = [];
    const asking = (async () => {
      while (settled < count) {
        const asked = performance.now();
        const answered = await Promise.race([api.invoke('get_system_info').then(() => true, () => false),
          new Promise((r) => setTimeout(() => r(false), askTimeout))]);
        waits.push(answered ? Math.round(performance.now() - asked) : -1);
        await new Promise((r) => setTimeout(r, 200));
      }
    })();
    Promise.all([Promise.all(calls), asking]).then(() => {
      for (const w of started) w.terminate();
      done({ answers, waits, ms: Math.round(performance.now() - t0) });
    }, (e) => done({ pageError: String(e) }));`, [command, argsList, count, workers, AT_ONCE, askTimeout]),
  { timeout, what: `${count} calls of ${command}` });
}
