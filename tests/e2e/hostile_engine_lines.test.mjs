// What the engine's processes write on the shell's standard error, in the real shell: pages in its
// three windows (main, the menu screen, the customer's screen) make media elements in a loop, which
// has the engine's web processes and media framework write warnings by the hundred (without a
// session bus, "Unable to connect to D-Bus" for each). Every such line passes the shell's limiter,
// so standard error grows by a few KiB a second at most, and the shell keeps answering. After the
// row, the checks of every sweep row hold (lib/sweep.mjs).
//
// Three monitors (Xorg's dummy driver) for the three windows. Tenant sites answer on port 443 and
// the private folders need a mount namespace: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { EVENT_LIMIT, descendants, procName, sleep, waitFor } from './lib/harness.mjs';
import { LIMITS } from './lib/page_budget.mjs';
import { html, skip, startSweep } from './lib/sweep.mjs';

const MONITORS = '1280x1024+0+0,1024x768+1280+0,1024x768+2304+0';
// Long enough for each kind's window to close a few times, and for the budget of the other
// processes' lines to be spent and refilled.
const SECONDS = 30;

// Runs in a page: every 50 ms for `seconds`, an audio element played and a video element loaded,
// each a new media player in the engine; their addresses tell the window apart.
const MEDIA = `function media(seconds, who) {
  const end = performance.now() + seconds * 1000;
  let n = 0;
  const timer = setInterval(() => {
    if (performance.now() > end) {
      clearInterval(timer);
      return;
    }
    new Audio('/sonido.wav?' + who + '-' + n++).play().catch(() => {});
    const v = document.createElement('video');
    v.src = '/sonido.wav?' + who + '-' + n++;
    v.load();
  }, 50);
}`;

// The menu and customer screens start the loop as they load.
const ROLE_PAGE = html('Pantalla', `<script>${MEDIA}
  media(${SECONDS}, new URLSearchParams(location.search).get('output') || 'cliente');</script>`);

const ROUTES = [
  { method: 'GET', path: '/pantalla-cliente', ...ROLE_PAGE },
  // Bytes the media framework cannot play: each element still makes a player, and no sound card is
  // opened.
  { method: 'GET', path: '/sonido.wav', headers: { 'Content-Type': 'audio/wav' }, body: 'no es sonido '.repeat(64) },
];

let s;
const notes = [];

before(async () => {
  if (skip) return;
  s = await startSweep({ monitors: MONITORS, routes: ROUTES });
  // The media framework's first use lists its plugins once, in a process of its own, and loading
  // them writes beside the shell's folders (the sound servers' client files: a home folder "pulse",
  // "jack_db-<uid>" in /dev/shm). That is the framework's start, not this row's lines: it is done
  // before the row.
  await s.driver.execute(`new Audio('/sonido.wav?inicio').play().catch(() => {});`);
  const registry = path.join(s.home, 'cache', 'gstreamer-1.0');
  await waitFor(() => existsSync(registry) && readdirSync(registry).some((f) => f.startsWith('registry.'))
    && !descendants(s.shellPid).some((pid) => procName(pid) === 'gst-plugin-scanner'), { timeout: 60000, what: 'the media framework\'s plugin list' });
});

after(async () => {
  if (s) console.log(`figures per row:\n${s.table()}${notes.length ? `\nnotes:\n${notes.join('\n')}` : ''}`);
  await s?.stop();
});

test('media elements made in a loop in three windows cost standard error a few KiB a second', { skip }, async (t) => {
  const { window, summary, bytesPerSecond } = LIMITS.stderrLines;
  await s.row(t, 'standard error: the engine\'s lines from media in three windows', async () => {
    const fromBytes = s.driver.stderrBytes();
    const fromText = s.driver.stderr().length;
    const started = Date.now();

    const monitors = (await s.invoke('list_monitors', {})).ok;
    assert.ok(monitors?.length >= 3, JSON.stringify(monitors));
    assert.deepEqual(await s.invoke('set_display_outputs',
      { outputs: [{ role: 'menu', monitorId: monitors[1].id }, { role: 'customer', monitorId: monitors[2].id }] }),
    { ok: null, json: 'null' });
    await s.driver.execute(`${MEDIA}; media(arguments[0], 'caja');`, [SECONDS]);
    const made = (who) => s.site.requests().filter((r) => r.path === '/sonido.wav' && r.query.startsWith(`${who}-`)).length;
    await waitFor(() => made('menu') > 0 && made('cliente') > 0, { timeout: EVENT_LIMIT, what: 'media in the role windows' });

    // Each window makes its media, and the shell answers all along.
    const slowest = { ms: 0 };
    while (Date.now() - started < SECONDS * 1000) {
      const info = await s.systemInfoWithin(2000);
      assert.ok(info.ok, `get_system_info during the loop: ${JSON.stringify(info)}`);
      slowest.ms = Math.max(slowest.ms, info.ms);
      await sleep(1000);
    }
    const requests = { caja: made('caja'), menu: made('menu'), cliente: made('cliente') };

    // The windows the loop ended in are told when they close.
    await sleep((window + 2) * 1000);
    const seconds = (Date.now() - started) / 1000;
    const bytes = s.driver.stderrBytes() - fromBytes;
    const lines = s.driver.stderr().slice(fromText).split('\n').filter(Boolean);
    const told = lines.map((l) => l.match(summary)).filter(Boolean);
    const omitted = told.reduce((n, m) => n + Number(m[1]), 0);
    const kinds = [...new Set(told.map((m) => m[2]))];
    notes.push(`media in three windows: ${JSON.stringify(requests)} loads in ${SECONDS} s;`
      + ` ${lines.length} lines written and ${omitted} told in summaries of ${kinds.length} kinds`
      + ` (${JSON.stringify(kinds.slice(0, 4))}); ${bytes} bytes on standard error in ${seconds.toFixed(1)} s`
      + ` (${(bytes / seconds).toFixed(0)} B/s); get_system_info at most ${slowest.ms} ms during the loop`);
    for (const [who, n] of Object.entries(requests)) assert.ok(n >= 20, `${who}: only ${n} media loads`);
    assert.ok(lines.every((l) => Buffer.byteLength(l) <= LIMITS.stderrLines.lineBytes + 4), 'a line longer than the limit');
    assert.ok(bytes / seconds <= bytesPerSecond, `${(bytes / seconds).toFixed(0)} bytes a second on standard error`);
  }, {
    cleanup: async () => {
      await s.invoke('set_display_outputs', { outputs: [] });
      await waitFor(async () => (await s.invoke('builtin:window|list', {})).ok?.length === 1,
        { timeout: EVENT_LIMIT, what: 'the role windows to close' });
    },
  });
});
