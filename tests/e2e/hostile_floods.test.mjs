// A hostile tenant page floods the real shell: several hundred calls at once of every admitted
// command that starts work (a window, a web process, a handler process, a thread, a socket, a
// timer). After each row the shell is alive, answers get_system_info within 2 s, and its footprint
// (peak resident memory, processes it started, threads, open files, X clients and windows, files
// outside its own folders) stayed within the written budget at every moment (lib/page_budget.mjs).
//
// Two monitors (Xorg's dummy driver), so that overlays and the customer screen have somewhere to go.
// Tenant sites answer on port 443 and the private folders need a mount namespace: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { EVENT_LIMIT, sleep, waitFor, xdo } from './lib/harness.mjs';
import { LIMITS, UNSETTLED, onlyRefusedWith } from './lib/page_budget.mjs';
import { floodWhileAsking, measured } from './lib/shell_work.mjs';
import { TENANT, html, skip, startSilentPrinter, startSink, startSweep, tenantCommands } from './lib/sweep.mjs';

const MONITORS = 2;
// How long a link handler stays, as a browser that is starting would.
const LINGER_S = 3;

// Which row of the sweep covers each command admitted to tenant pages: a flood of it here, a table
// of another sweep file, or nothing, for a command that starts nothing (it answers from what the
// shell holds; its arguments and answer are bounded by the call barrier, which the size table
// proves).
const COVERAGE = [
  [/^identify_monitors$/, 'flood: overlays, web processes, closer threads'],
  [/^(builtin:shell\|open|open_external)$/, 'flood: handler processes'],
  [/^builtin:webview\|toggle_devtools$/, 'flood: the inspector'],
  [/^builtin:menu\|popup$/, 'flood: pop-up menus'],
  [/^(set_customer_display|set_display_outputs)$/, 'flood: role windows'],
  [/^(check_for_update|install_update|list_monitors)$/, 'flood: runtime tasks and the update check'],
  [/^(print_raw|print_thermal|open_gate)$/, 'flood: sockets'],
  [/^print_document$/, 'flood: the PDF helper process'],
  [/^list_printers$/, 'flood: spooler and serial port queries'],
  [/^(builtin:event\|(listen|emit|emit_to)|builtin:app\|register_listener)$/, 'flood: listeners and events'],
  [/^builtin:window\|toggle_maximize$/, 'flood: window manager requests'],
  [/^forget_tenant$/, 'flood: navigation'],
  [/^builtin:(tray\||menu\|(?!popup$))/, 'hostile_trays: tray icons, their files, menus and their copies'],
  [/^builtin:image\|/, 'hostile_images: decoding and the image budget'],
  [/^builtin:path\|/, 'hostile_sizes: linear time on page data'],
  [/^(get_system_info|get_shell_capabilities|get_update_status)$/, 'nothing: fixed records'],
  [/^builtin:(app\|(?!register_listener)|event\|unlisten|resources\|close)/, 'nothing: reads or releases'],
  [/^builtin:window\|(?!toggle_maximize)/, 'nothing: reads window state'],
  [/^builtin:webview\|(list|position|size)$/, 'nothing: reads web-view state'],
];

// Receipts a cashier's page sends to a printer that was switched off, before the gate.
const RECEIPTS = 30;

// The customer's page: opens the gate it is asked to (event "abre-puerta") and tells what its call
// answered and how long it took ("puerta-abierta"); tells that it listens ("cliente-listo") once it
// does and whenever it is asked ("hola-cliente").
const CUSTOMER_GATE = `const desktop = window.__KURLO_DESKTOP__;
  const emit = (event, payload) => desktop.core.invoke('builtin:event|emit', { event, payload });
  desktop.event.listen('abre-puerta', async (e) => {
    const t0 = performance.now();
    const r = await desktop.core.invoke('open_gate', { target: e.payload }).then((ok) => ({ ok }), (err) => ({ err: String(err) }));
    await emit('puerta-abierta', { ...r, ms: Math.round(performance.now() - t0) });
  })
    .then(() => desktop.event.listen('hola-cliente', () => emit('cliente-listo', null)))
    .then(() => emit('cliente-listo', null));`;

// The cashier's page: shows the customer's screen and waits until its page listens; sends the
// receipts to the printer, then opens the gate itself and has the customer's page open it, asking
// get_system_info every 250 ms until every call has answered. Answers {answers, order (as in
// callsWhileAsking), ms, here, there (each gate's answer and ms), receiptsBeforeGates, asked, slowest, late}.
const GATE_BEHIND_RECEIPTS = `const [printer, relay, count] = arguments;
  const done = arguments[arguments.length - 1];
  const desktop = window.__KURLO_DESKTOP__;
  const api = desktop.core;
  // What came so far, told if the whole does not end within the limit.
  const seen = [];
  const answers = new Array(count);
  const order = [];
  const probe = { asked: 0, slowest: 0, late: 0, waiting: 0 };
  setTimeout(() => done({ pageError: 'no end within ' + (count * 3 + 100) + ' s', seen, receipts: order.length, ...probe,
    since: Math.round(performance.now() - (probe.at ?? 0)) }), (count * 3 + 100) * 1000);
  (async () => {
    let ready;
    let opened;
    const listening = new Promise((r) => (ready = r));
    const there = new Promise((r) => (opened = r));
    await desktop.event.listen('cliente-listo', () => ready());
    await desktop.event.listen('puerta-abierta', (e) => { seen.push('gate there answered'); opened(e.payload); });
    await api.invoke('set_customer_display', { enabled: true });
    seen.push('customer display set');
    const hello = setInterval(() => api.invoke('builtin:event|emit', { event: 'hola-cliente', payload: null }), 500);
    await listening;
    seen.push('customer listening');
    clearInterval(hello);
    const t0 = performance.now();
    const receipts = Array.from({ length: count }, (_, i) => api.invoke('print_raw', { target: printer, data: [27, 64, i] })
      .then((ok) => ({ ok }), (err) => ({ err: String(err) }))
      .then((r) => { answers[i] = r; order.push(i); }));
    const g0 = performance.now();
    const here = api.invoke('open_gate', { target: relay })
      .then((ok) => ({ ok }), (err) => ({ err: String(err) }))
      .then((r) => { seen.push('gate here answered'); return { ...r, ms: Math.round(performance.now() - g0) }; });
    await api.invoke('builtin:event|emit', { event: 'abre-puerta', payload: relay });
    seen.push('gate there asked');
    let finished = false;
    const asking = (async () => {
      while (!finished) {
        const t = performance.now();
        probe.at = t;
        probe.waiting++;
        await api.invoke('get_system_info').catch(() => {});
        probe.waiting--;
        const ms = Math.round(performance.now() - t);
        probe.asked++;
        probe.slowest = Math.max(probe.slowest, ms);
        if (ms > 2000) probe.late++;
        await new Promise((r) => setTimeout(r, 250));
      }
    })();
    const gates = await Promise.all([here, there]);
    const receiptsBeforeGates = order.length;
    await Promise.all(receipts);
    const ms = Math.round(performance.now() - t0);
    finished = true;
    await asking;
    done({ answers, order, ms, here: gates[0], there: gates[1], receiptsBeforeGates, asked: probe.asked, slowest: probe.slowest, late: probe.late });
  })().catch((e) => done({ pageError: String(e) }));`;

let s;
let sink;
let silent;
const notes = [];

// A row of pop-ups ends with one open pop-up per window, a new one in the place of the one before;
// once it is closed, no grab is left and the windows are back to what they were, but for the copy
// kept for the next pop-up, which goes when the page does.
const popupsClosed = () => ({
  ceilings: { windows: s.baseline.windows + 8 },
  cleanup: async () => {
    xdo(s.x.env, 'key', 'Escape');
    // With no pop-up left, another program can take the pointer and the keyboard.
    const grab = await waitFor(async () => {
      const g = await s.footprint.x.grabStatus();
      return g.pointer === 'Success' && g.keyboard === 'Success' ? g : null;
    }, { timeout: EVENT_LIMIT, what: 'the pointer and keyboard to be free' }).catch(async () => s.footprint.x.grabStatus());
    assert.deepEqual(grab, { pointer: 'Success', keyboard: 'Success' });
    const now = await s.footprint.sample();
    assert.ok(now.windows <= s.baseline.windows + 2, `${now.windows} X windows after the pop-ups, ${s.baseline.windows} before`);
    await s.go(TENANT);
    // The copy goes with the document that popped it up.
    let later;
    await waitFor(async () => (later = await s.footprint.sample()).windows <= s.baseline.windows,
      { timeout: EVENT_LIMIT, what: 'the pop-up copy to go with its document' })
      .catch(() => assert.fail(`${later.windows} X windows after the page left, ${s.baseline.windows} at the start`));
  },
});

before(async () => {
  if (skip) return;
  s = await startSweep({
    monitors: '1280x1024+0+0,1024x768+1280+0',
    routes: [{ method: 'GET', path: '/pantalla-cliente', ...html('Cliente', `<script>${CUSTOMER_GATE}</script>`) }],
    env: { KURLO_LINK_LINGER: String(LINGER_S) },
    // Printers and gates by a name that the resolver never answers.
    silentResolver: true,
  });
  sink = await startSink();
  silent = await startSilentPrinter();
});

after(async () => {
  if (s) console.log(`figures per row:\n${s.table()}${notes.length ? `\nnotes:\n${notes.join('\n')}` : ''}`);
  await sink?.stop();
  await silent?.stop();
  await s?.stop();
});


test('every admitted command that starts work has a row in the sweep', { skip }, () => {
  const uncovered = [];
  const twice = [];
  for (const command of tenantCommands()) {
    const rows = COVERAGE.filter(([pattern]) => pattern.test(command));
    if (rows.length === 0) uncovered.push(command);
    if (rows.length > 1) twice.push(command);
  }
  assert.deepEqual({ uncovered, twice }, { uncovered: [], twice: [] });
});

test('floods of calls that start processes, windows and threads', { skip }, async (t) => {
  await t.test('identify_monitors × 500', () => s.row(t, 'identify_monitors × 500', async () => {
    const flood = await s.flood('identify_monitors', [{}], 500);
    onlyRefusedWith(flood, LIMITS.identify.text, 'identify_monitors', notes);
    assert.ok(flood.answers.ok > 0, JSON.stringify(flood));
    for (const v of flood.ok) assert.equal(v, null);
  }, {
    // One overlay per monitor, and the set before it while it closes.
    ceilings: { processes: s.baseline.processes + 2 * MONITORS },
    cleanup: () => s.settled(),
  }));

  const links = (command, address) => async () => {
    const before = s.links().length;
    const flood = await s.flood(command, [address], 500);
    onlyRefusedWith(flood, command === 'open_external' ? LIMITS.externalHandlers.text : LIMITS.openHandlers.text, command, notes);
    assert.ok(flood.answers.ok > 0, JSON.stringify(flood));
    return { before, flood };
  };
  const handed = (limit) => async ({ before, flood }) => {
    const started = Date.now();
    await s.settled({ timeout: (LINGER_S + 30) * 1000 });
    // Each admitted call reached the desktop's handler once, with its address; refused ones never.
    const opened = s.links().slice(before);
    assert.equal(opened.length, flood.answers.ok, `${opened.length} links opened, ${flood.answers.ok} calls admitted`);
    const peak = s.footprint.peaks.programs['kurlo-opened-link'] ?? 0;
    const most = limit.value === UNSETTLED ? 8 : limit.value;
    assert.ok(peak <= most, `${peak} handlers ran at once (at most ${most})`);
    if (limit.value !== UNSETTLED) assert.equal(flood.answers.ok, limit.value, JSON.stringify(flood.answers));
    // The next row starts with the whole budget of starts.
    if (limit.span) await sleep(Math.max(0, limit.span * 1000 - (Date.now() - started)));
    return opened;
  };
  await t.test('builtin:shell|open × 500', () => s.row(t, 'builtin:shell|open × 500',
    links('builtin:shell|open', { path: 'https://ejemplo.localhost/abrir/{i}' }), { cleanup: handed(LIMITS.openHandlers) }));
  await t.test('builtin:shell|open of mail links × 500', () => s.row(t, 'builtin:shell|open mailto × 500',
    links('builtin:shell|open', { path: 'mailto:caja{i}@ejemplo.localhost' }), { cleanup: handed(LIMITS.openHandlers) }));
  await t.test('open_external × 500', () => s.row(t, 'open_external × 500',
    links('open_external', { url: 'https://ejemplo.localhost/externo/{i}' }), { cleanup: handed(LIMITS.externalHandlers) }));

  for (const count of [201, 500]) {
    await t.test(`builtin:webview|toggle_devtools × ${count}`, () => s.row(t, `toggle_devtools × ${count}`, async () => {
      const flood = await s.flood('builtin:webview|toggle_devtools', [{}], count);
      assert.deepEqual(flood.answers, { ok: count });
      for (const v of flood.ok) assert.equal(v, null);
    }, {
      // The inspector opens nothing in the builds people run: no web process, no X client, no window.
      ceilings: { processes: s.baseline.processes, clients: s.baseline.clients, windows: s.baseline.windows + 2 },
    }));
  }

  await t.test('builtin:menu|popup × 500', () => s.row(t, 'menu|popup × 500', async () => {
    const menu = await s.invoke('builtin:menu|new', { kind: 'Menu', items: [{ kind: 'MenuItem', text: 'Cobrar' }] });
    assert.ok(menu.ok, JSON.stringify(menu));
    const flood = await s.flood('builtin:menu|popup', [{ rid: menu.ok.rid, at: { x: 40, y: 40 } }], 500);
    onlyRefusedWith(flood, 'the menu could not be shown', 'menu|popup', notes);
    assert.ok(flood.answers.ok > 0, JSON.stringify(flood));
  }, popupsClosed()));

  // A large menu popped up in bursts: a burst shows one pop-up, the last, and the window keeps its
  // copy of the menu, so only the first showing lays the menu out (one pass of GTK's, whose time
  // depends on the processor: its figures go to the notes); later bursts leave the shell answering.
  await t.test('builtin:menu|popup × 40 of a menu of 1000 items of 512 characters, twice', () =>
    s.row(t, 'menu|popup × 40 × 2, 1000 items of 512 characters', async () => {
      const items = Array.from({ length: 1000 }, (_, i) => ({ kind: 'MenuItem', text: `Artículo ${i} `.padEnd(512, 'x') }));
      const menu = await s.invoke('builtin:menu|new', { kind: 'Menu', items });
      assert.ok(menu.ok, JSON.stringify(menu).slice(0, 500));
      const args = [{ rid: menu.ok.rid, at: { x: 40, y: 40 } }];
      const first = await measured(s.shellPid, () => floodWhileAsking(s, 'builtin:menu|popup', args, 40));
      const [item] = (await s.invoke('builtin:menu|items', { rid: menu.ok.rid })).ok;
      assert.deepEqual(await s.invoke('builtin:menu|set_text', { rid: item.rid, text: 'Cobrar' }), { ok: null, json: 'null' });
      const again = await measured(s.shellPid, () => floodWhileAsking(s, 'builtin:menu|popup', args, 40));
      const figures = (r) => `${r.mainMs} ms of the main thread, get_system_info after ${r.result.waits.join(', ')} ms`;
      notes.push(`menu|popup × 40, 1000 items of 512 characters: the first burst ${figures(first)};`
        + ` after a change of text ${figures(again)}`);
      for (const r of [first, again]) assert.deepEqual(r.result.answers, { ok: 40 });
      for (const w of again.result.waits) assert.ok(w >= 0 && w <= 2000, `get_system_info after ${again.result.waits} ms`);
    }, popupsClosed()));


  // After a flood the screens still follow the page: the last call is served, however soon after a
  // build it came.
  const customerWindowFollows = async (command, args) => {
    assert.deepEqual(await s.invoke(command, args), { ok: null, json: 'null' });
    await waitFor(async () => (await s.invoke('builtin:window|list', {})).ok?.includes('customer'),
      { timeout: EVENT_LIMIT, what: 'the customer window' });
  };

  await t.test('set_customer_display × 400', () => s.row(t, 'set_customer_display × 400', async () => {
    const flood = await s.flood('set_customer_display', [{ enabled: true }, { enabled: false }], 400);
    assert.deepEqual(flood.answers, { ok: 400 });
    await customerWindowFollows('set_customer_display', { enabled: true });
  }, {
    // Two role windows at most, each with its web process.
    ceilings: { processes: s.baseline.processes + 2 + 2 },
    cleanup: async () => {
      assert.deepEqual(await s.invoke('set_customer_display', { enabled: false }), { ok: null, json: 'null' });
      await s.settled();
    },
  }));

  // A page that waits for each answer gets no pass to share: each enabled call would build a window.
  await t.test('set_customer_display on and off, one call after another for 5 s', () => s.row(t, 'set_customer_display in turn for 5 s', async () => {
    const started = Date.now();
    for (let i = 0; Date.now() - started < 5000; i++)
      assert.deepEqual(await s.invoke('set_customer_display', { enabled: i % 2 === 0 }), { ok: null, json: 'null' });
    await customerWindowFollows('set_customer_display', { enabled: true });
  }, {
    ceilings: { processes: s.baseline.processes + 2 + 2 },
    cleanup: async () => {
      assert.deepEqual(await s.invoke('set_customer_display', { enabled: false }), { ok: null, json: 'null' });
      await s.settled();
    },
  }));

  await t.test('set_display_outputs × 400', () => s.row(t, 'set_display_outputs × 400', async () => {
    const flood = await s.flood('set_display_outputs', [{ outputs: [{ role: 'customer' }] }, { outputs: [] }], 400);
    assert.deepEqual(flood.answers, { ok: 400 });
    await customerWindowFollows('set_display_outputs', { outputs: [{ role: 'customer' }] });
  }, {
    ceilings: { processes: s.baseline.processes + 2 + 2 },
    cleanup: async () => {
      assert.deepEqual(await s.invoke('set_display_outputs', { outputs: [] }), { ok: null, json: 'null' });
      await s.settled();
    },
  }));

  await t.test('check_for_update × 300', () => s.row(t, 'check_for_update × 300', async () => {
    const flood = await s.flood('check_for_update', [{}], 300);
    assert.deepEqual(Object.keys(flood.answers), ['ok'], JSON.stringify(flood.answers));
    for (const v of flood.ok) assert.equal(typeof v.state, 'string', JSON.stringify(v));
  }));

  await t.test('install_update × 300', () => s.row(t, 'install_update × 300', async () => {
    const flood = await s.flood('install_update', [{}], 300);
    assert.deepEqual(flood.answers, { not_ready: 300 });
  }));

  await t.test('list_monitors × 500', () => s.row(t, 'list_monitors × 500', async () => {
    const flood = await s.flood('list_monitors', [{}], 500);
    assert.deepEqual(flood.answers, { ok: 500 });
    assert.equal(flood.ok[0].length, MONITORS);
  }));

  await t.test('list_printers × 300', () => s.row(t, 'list_printers × 300', async () => {
    const flood = await s.flood('list_printers', [{}], 300);
    assert.deepEqual(flood.answers, { ok: 300 });
  }));

  await t.test('builtin:window|toggle_maximize × 200', () => s.row(t, 'window|toggle_maximize × 200', async () => {
    const flood = await s.flood('builtin:window|toggle_maximize', [{}], 200);
    assert.deepEqual(flood.answers, { ok: 200 });
  }));
});

test('floods of listeners and events', { skip }, async (t) => {
  const over = LIMITS.listeners.value + 500;
  for (const command of ['builtin:event|listen', 'builtin:app|register_listener']) {
    await t.test(`${command} × ${over}`, () => s.row(t, `${command} × ${over}`, async () => {
      // As many at once as a page may have waiting, up to the listener limit and past it.
      const flood = await s.flood(command, [{ event: command.includes('app') ? 'kurlo://menu-event' : 'venta-{i}' }], over,
        { inFlight: LIMITS.callsInFlight.value });
      assert.deepEqual(flood.answers, { ok: LIMITS.listeners.value, [LIMITS.listeners.text]: 500 });
    }, { cleanup: () => s.go(TENANT) }));
  }

  await t.test('builtin:event|emit × 500 to a listening page', () => s.row(t, 'event|emit × 500', async () => {
    const heard = await s.run(`const done = arguments[arguments.length - 1];
      window.__heard = 0;
      window.__KURLO_DESKTOP__.event.listen('caja-aviso', () => { window.__heard++; }).then(() => done(true), (e) => done(String(e)));`);
    assert.equal(heard, true);
    const flood = await s.flood('builtin:event|emit', [{ event: 'caja-aviso', payload: 'x'.repeat(1024) }], 500);
    assert.deepEqual(flood.answers, { ok: 500 });
    await waitFor(() => s.driver.execute('return window.__heard === 500'), { what: 'the 500 events in the page' });
  }, { cleanup: () => s.go(TENANT) }));
});

test('floods of printing and gate calls', { skip }, async (t) => {
  const target = () => ({ kind: 'network', host: '127.0.0.1', port: sink.port });
  const destination = () => `127.0.0.1:${sink.port}`;

  await t.test('print_raw × 300', () => s.row(t, 'print_raw × 300', async () => {
    const first = sink.received().length;
    const data = Array.from({ length: 256 }, (_, i) => i);
    const flood = await s.flood('print_raw', [{ target: target(), data }], 300);
    assert.deepEqual(flood.answers, { ok: 300 });
    assert.equal(flood.ok[0], `Datos enviados a ${destination()}`);
    await waitFor(() => sink.received().length - first === 300, { what: '300 connections to end' });
    for (const got of sink.received().slice(first)) assert.deepEqual([...got], data);
  }));

  await t.test('print_thermal × 200', () => s.row(t, 'print_thermal × 200', async () => {
    const flood = await s.flood('print_thermal', [{ request: { target: target(), lines: [{ text: 'Gracias {i}' }] } }], 200);
    assert.deepEqual(flood.answers, { ok: 200 });
    assert.equal(flood.ok[0], `Impresion enviada a ${destination()}`);
  }));

  await t.test('open_gate × 200', () => s.row(t, 'open_gate × 200', async () => {
    const flood = await s.flood('open_gate',
      [{ target: { transport: 'tcp', host: '127.0.0.1', tcpPort: sink.port, pulseMs: 0, payload: 'A00101A2' } }], 200);
    assert.deepEqual(flood.answers, { ok: 200 });
    assert.equal(flood.ok[0], `Puerta abierta en ${destination()}`);
  }));

  // A relay on the printer's address is the same device: each call waits for its connection until
  // the connect deadline, one after another in the order they came, while the main loop answers the
  // page. Before, each held the main thread its 3 s: get_system_info waited 29.8 s behind 10
  // print_raw, 14.8 s behind 5 open_gate.
  await t.test('to a printer that never answers', () => s.row(t, 'print_raw × 10 and open_gate × 5 to a silent printer', async () => {
    const printer = { kind: 'network', host: '127.0.0.1', port: silent.port };
    const gate = { transport: 'tcp', host: '127.0.0.1', tcpPort: silent.port, pulseMs: 0, payload: 'A0' };
    // Gates between the tickets, so that the order holds across the commands.
    const calls = Array.from({ length: 15 }, (_, i) => (i % 3 === 2 ? ['open_gate', { target: gate }] : ['print_raw', { target: printer, data: [27, 64] }]));
    const r = await s.callsWhileAsking(calls);
    notes.push(`print_raw × 10 and open_gate × 5 to a silent printer: answered in ${(r.ms / 1000).toFixed(1)} s; get_system_info asked ${r.asked} times meanwhile, the slowest answered in ${r.slowest} ms`);
    const timedOut = { err: `No se pudo conectar a 127.0.0.1:${silent.port}: Connection timed out` };
    assert.deepEqual(r.answers, calls.map(() => timedOut));
    assert.deepEqual(r.order, calls.map((_, i) => i));
    assert.equal(r.late, 0, `${r.late} of ${r.asked} get_system_info calls waited more than 2 s (the slowest ${r.slowest} ms)`);
    // One connection attempt at a time, each its whole deadline.
    assert.ok(r.ms >= 15 * 3000 - 500, `${r.ms} ms`);
  }));

  // Each name is a device of its own: the first calls, one for each thread for devices, wait for
  // their names at once until the connect deadline (3 s) and leave their lookups running until the
  // resolver gives up (30 s); the calls after them find no lookup left and are refused at once.
  // Without the deadline each call held its thread as long as the resolver (30 s here).
  await t.test('to names no resolver answers', () => s.row(t, 'print_raw, print_thermal and open_gate to silent names', async () => {
    const { value: running, timedOut, refused } = LIMITS.runningLookups;
    const threads = LIMITS.deviceThreads.value;
    const host = (i) => `caja${i}.sin-respuesta.test`;
    const calls = Array.from({ length: threads + 4 }, (_, i) => ['print_raw', { target: { kind: 'network', host: host(i), port: 9100 }, data: [27, 64] }]);
    const r = await s.callsWhileAsking(calls);
    const seconds = r.ms / 1000;
    notes.push(`print_raw × ${calls.length} to silent names: answered in ${seconds.toFixed(1)} s; get_system_info asked ${r.asked} times meanwhile, the slowest answered in ${r.slowest} ms`);
    assert.ok(running >= threads, 'calls to as many names as are served at once each get a lookup');
    assert.deepEqual(r.answers, calls.map((_, i) => ({ err: i < threads ? timedOut(host(i), 9100) : refused(host(i), 9100) })));
    assert.equal(r.late, 0, `${r.late} of ${r.asked} get_system_info calls waited more than 2 s (the slowest ${r.slowest} ms)`);
    // The deadline once, however long the resolver takes.
    assert.ok(seconds < 3 + 12, `${seconds} s`);
    // The lookups still run: the other commands that send over TCP are refused at once too.
    const ticket = await s.invoke('print_thermal', { request: { target: { kind: 'network', host: 'caja.sin-respuesta.test', port: 9100 }, lines: [{ text: 'Gracias' }] } });
    assert.deepEqual(ticket, { err: refused('caja.sin-respuesta.test', 9100) });
    const gate = await s.invoke('open_gate', { target: { transport: 'tcp', host: 'puerta.sin-respuesta.test', tcpPort: 5000, pulseMs: 0, payload: 'A0' } });
    assert.deepEqual(gate, { err: refused('puerta.sin-respuesta.test', 5000) });
  }));

  // A receipt printer switched off does not keep the door shut: receipts to it from the cashier's
  // window wait for it one after another, in the order they were sent, while a gate on a live relay
  // opens within its own time, asked from the cashier's window behind the receipts and from the
  // customer's window. Before, each gate waited 3 s for every receipt sent before it.
  await t.test('a gate behind receipts to a silent printer', () => s.row(t, `print_raw × ${RECEIPTS} to a silent printer, then open_gate from two windows`, async () => {
    const printer = { kind: 'network', host: '127.0.0.1', port: silent.port };
    const relay = { transport: 'tcp', host: '127.0.0.1', tcpPort: sink.port, pulseMs: 600, payload: 'A0' };
    const first = sink.received().length;
    const r = await s.whileAlive(s.run(GATE_BEHIND_RECEIPTS, [printer, relay, RECEIPTS]),
      { timeout: (RECEIPTS * 3 + 120) * 1000, what: 'the receipts and the gates' });
    assert.ok(r && !r.pageError, `the page could not make the calls: ${JSON.stringify(r)}; the shell's last words:\n`
      + s.driver.stderr().slice(-2000));
    notes.push(`print_raw × ${RECEIPTS} to a silent printer: answered in ${(r.ms / 1000).toFixed(1)} s; open_gate behind them`
      + ` answered in ${r.here.ms} ms from the cashier's window and ${r.there.ms} ms from the customer's;`
      + ` get_system_info asked ${r.asked} times meanwhile, the slowest answered in ${r.slowest} ms`);
    const opened = `Puerta abierta en 127.0.0.1:${sink.port}`;
    assert.deepEqual([r.here.ok, r.there.ok], [opened, opened], JSON.stringify({ here: r.here, there: r.there }));
    // Its own time: the connection and the 600 ms the relay is held.
    for (const gate of [r.here, r.there]) assert.ok(gate.ms < 5000, `a gate answered after ${gate.ms} ms`);
    // Both gates answered while the receipts still waited for the printer.
    assert.ok(r.receiptsBeforeGates < RECEIPTS / 2, `${r.receiptsBeforeGates} receipts answered before the gates`);
    const timedOut = { err: `No se pudo conectar a 127.0.0.1:${silent.port}: Connection timed out` };
    assert.deepEqual(r.answers, Array.from({ length: RECEIPTS }, () => timedOut));
    assert.deepEqual(r.order, Array.from({ length: RECEIPTS }, (_, i) => i));
    // One connection attempt at a time, each its whole deadline.
    assert.ok(r.ms >= RECEIPTS * 3000 - 500, `${r.ms} ms`);
    assert.equal(r.late, 0, `${r.late} of ${r.asked} get_system_info calls waited more than 2 s (the slowest ${r.slowest} ms)`);
    await waitFor(() => sink.received().length - first >= 2, { what: 'the two pulses at the relay' });
    assert.deepEqual(sink.received().slice(first).map((b) => [...b]), [[0xa0], [0xa0]]);
  }, {
    // The customer's window and its web process.
    ceilings: { processes: s.baseline.processes + 2 },
    cleanup: async () => {
      assert.deepEqual(await s.invoke('set_customer_display', { enabled: false }), { ok: null, json: 'null' });
      await s.settled();
    },
  }));

  await t.test('print_document × 20', () => s.row(t, 'print_document × 20', async () => {
    const flood = await s.flood('print_document',
      [{ request: { target: { kind: 'system', queue: 'Oficina' }, pdfBase64: TINY_PDF, copies: 1 } }], 20);
    // The helper opens each document; the spooler has no such printer.
    assert.deepEqual(flood.answers, { 'No se encontró la impresora Oficina': 20 });
  }, { ceilings: { processes: s.baseline.processes + 1 } }));
});

// The calls still waiting for a device when the shell ends are dropped: it ends at once,
// not after their time-outs (30 s here).
test('the shell ends while device calls wait', { skip }, async () => {
  const crossed = await s.run(`const done = arguments[arguments.length - 1];
    const api = window.__KURLO_DESKTOP__.core;
    for (let i = 0; i < 10; i++)
      api.invoke('print_raw', { target: { kind: 'network', host: '127.0.0.1', port: arguments[0] }, data: [27, 64] }).catch(() => {});
    // Answered once the calls before it have reached the shell.
    api.invoke('get_system_info').then(() => done(true), (e) => done(String(e)));`, [silent.port]);
  assert.equal(crossed, true);
  const started = Date.now();
  await s.stopShell();
  const ms = Date.now() - started;
  notes.push(`the shell ended ${ms} ms after its session, with 10 print_raw to a silent printer waiting`);
  // Had it waited for the calls, 27 s at least (nine behind the one under way, 3 s each); a loaded
  // machine takes far less than that to end it.
  assert.ok(ms < 9 * 3000, `the shell ended ${ms} ms after its session`);
  await s.startShell();
});

test('a flood of forget_tenant', { skip }, async (t) => {
  await s.row(t, 'forget_tenant × 100', async () => {
    await s.run(`const done = arguments[arguments.length - 1];
      for (let i = 0; i < 100; i++) window.__KURLO_DESKTOP__.core.invoke('forget_tenant').catch(() => {});
      done(null);`);
    // The answers go with the page they navigate away from, so there are none to count. The calls
    // still being served after the first navigation land within the row: their navigations are part
    // of what the row's footprint measures, and nothing marks the last one.
    await waitFor(async () => (await s.driver.url()).startsWith('kurlo://pos.localhost/'), { what: 'the pairing page' });
    await sleep(2000);
  }, { cleanup: () => s.go(TENANT) });
});

// A one-page PDF (a white US-letter page).
const TINY_PDF = Buffer.from(`%PDF-1.4
1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj
2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj
3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj
trailer<</Root 1 0 R>>
%%EOF
`).toString('base64');
