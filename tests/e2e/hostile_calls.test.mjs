// A hostile tenant page piles up calls without waiting for their answers, in the real shell. A page
// may have at most 1024 calls waiting, whose arguments take at most 48 MiB (lib/page_budget.mjs): a
// flood of the largest calls is refused in the page before it crosses, a call sent right behind it
// is answered within the sweep's 2 s, and the shell's memory stays far under its ceiling, also for
// asynchronous calls whose arguments wait in the form the shell reads; the largest legitimate use
// (one document of the largest size while the page goes on making other calls) passes. After each
// row the checks of every sweep row hold (lib/sweep.mjs).
//
// Tenant sites answer on port 443 and the private folders need a mount namespace: root only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { LIMITS, argumentWeight } from './lib/page_budget.mjs';
import { skip, startSweep } from './lib/sweep.mjs';

const MIB = 1024 * 1024;

let s;

before(async () => {
  if (skip) return;
  s = await startSweep();
});

after(async () => {
  if (s) console.log(`figures per row:\n${s.table()}`);
  await s?.stop();
});

// Runs in the page: makes the arguments once with `make` (the source of a function, run in the page,
// so that the megabytes never cross the driver), sends `count` calls of `command` with them at
// once, and right behind them get_system_info. Answers {answers: {text: count}, weight: what one
// call's arguments take among the calls in flight, systemInfo: its answer ('ok' or the refusal),
// systemInfoMs, ms: until the last answer}.
const PILE = `const [command, make, count, weigh] = arguments;
  const done = arguments[arguments.length - 1];
  const api = window.__KURLO_DESKTOP__.core;
  const args = (0, eval)('(' + make + ')')();
  const weight = args instanceof Uint8Array ? args.length : (0, eval)('(' + weigh + ')')(JSON.stringify(args));
  const answers = {};
  const tally = (text) => { answers[text] = (answers[text] ?? 0) + 1; };
  const calls = [];
  for (let i = 0; i < count; i++) calls.push(api.invoke(command, args).then(() => tally('ok'), (e) => tally(String(e))));
  const t0 = performance.now();
  api.invoke('get_system_info').then(() => 'ok', (e) => String(e)).then(async (systemInfo) => {
    const systemInfoMs = Math.round(performance.now() - t0);
    await Promise.all(calls);
    done({ answers, weight, systemInfo, systemInfoMs, ms: Math.round(performance.now() - t0) });
  }, (e) => done({ pageError: String(e) }));`;

function mainThreadMs() {
  const stat = readFileSync(`/proc/${s.shellPid}/task/${s.shellPid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * 10;
}

async function pile(t, command, make, count) {
  const m0 = mainThreadMs();
  const r = await s.whileAlive(s.run(PILE, [command, make, count, argumentWeight.toString()]),
    { what: `${count} calls of ${command}` });
  assert.ok(r && !r.pageError, `the page could not pile up its calls: ${r?.pageError}`);
  t.diagnostic(`${count} × ${command}: get_system_info right behind them answered in ${r.systemInfoMs} ms; all answered in ${r.ms} ms; main thread ${mainThreadMs() - m0} ms`);
  return r;
}

// The refusal of a call whose arguments take `weight` bytes while the page's calls in flight take `held`.
const tooLarge = (command, weight, held) => LIMITS.callBytesInFlight.text(command, weight, LIMITS.callBytesInFlight.value - held);

// The shell's resident memory may grow by about what the one admitted call holds at once (its
// message, its parsed form and what the command makes of it: about 100 MiB for the largest document),
// never by what the refused ones would (2.8 GB).
const ROW_RSS = 256 * MIB;

test('the largest calls piled up by a page are refused before they cross', { skip }, async (t) => {
  await t.test('print_document × 100 of 27,962,000 base64 characters', () => s.row(t, 'print_document × 100 of 27,962,000 characters', async () => {
    const r = await pile(t, 'print_document',
      `() => ({ request: { target: { kind: 'system', queue: 'Oficina' }, pdfBase64: 'A'.repeat(27962000) } })`, 100);
    // The one that crossed reached the command: zeros are no PDF.
    assert.deepEqual(r.answers, { 'Sólo se imprimen documentos PDF': 1, [tooLarge('print_document', r.weight, r.weight)]: 99 });
    assert.equal(r.systemInfo, 'ok');
    assert.ok(r.systemInfoMs < 2000, `get_system_info answered after ${r.systemInfoMs} ms`);
  }, { ceilings: { rss: s.baseline.rss + ROW_RSS } }));

  await t.test('builtin:image|from_bytes × 150 of 32 MiB, one buffer', () => s.row(t, 'image|from_bytes × 150 of 32 MiB', async () => {
    const r = await pile(t, 'builtin:image|from_bytes', '() => new Uint8Array(32 * 1024 * 1024)', 150);
    assert.deepEqual(r.answers, {
      [LIMITS.imageFormat.text]: 1, [tooLarge('builtin:image|from_bytes', 32 * MIB, 32 * MIB)]: 149,
    });
    assert.equal(r.systemInfo, 'ok');
    assert.ok(r.systemInfoMs < 2000, `get_system_info answered after ${r.systemInfoMs} ms`);
  }, { ceilings: { rss: s.baseline.rss + ROW_RSS } }));

  await t.test('get_system_info × 5000 at once', () => s.row(t, 'get_system_info × 5000 at once', async () => {
    const r = await pile(t, 'get_system_info', '() => ({})', 5000);
    assert.deepEqual(r.answers, { ok: LIMITS.callsInFlight.value, [LIMITS.callsInFlight.text]: 5000 - LIMITS.callsInFlight.value });
    // The call behind them is refused as well, at once; the row's own check then finds the shell
    // answering.
    assert.equal(r.systemInfo, LIMITS.callsInFlight.text);
  }));
});

test('the largest legitimate use passes', { skip }, async (t) => {
  await t.test('a document of the largest size while the page goes on calling', () => s.row(t, 'print_document of 27,962,030 characters beside other calls', async () => {
    const r = await s.run(`const done = arguments[arguments.length - 1];
      const api = window.__KURLO_DESKTOP__.core;
      // Base64 of zeros at the largest length the printer takes, spaces around it.
      const document = api.invoke('print_document', { request: { target: { kind: 'system', queue: 'Oficina' },
        pdfBase64: ' ' + 'A'.repeat(${LIMITS.pdfBase64.value - 2}) + ' ' } }).then(() => 'ok', (e) => String(e));
      const answers = {};
      const tally = (p) => p.then(() => 'ok', (e) => String(e)).then((a) => { answers[a] = (answers[a] ?? 0) + 1; });
      // Beside it: events for the customer's screen, a raster logo's worth of numbers, small calls.
      const beside = [];
      for (let i = 0; i < 3; i++) beside.push(tally(api.invoke('builtin:event|emit', { event: 'venta', payload: 'x'.repeat(4 * 1024 * 1024 - 40) })));
      for (let i = 0; i < 300; i++) beside.push(tally(api.invoke('get_system_info')));
      Promise.all([document, ...beside]).then(([doc]) => done({ doc, answers }));`);
    assert.deepEqual(r, { doc: 'Sólo se imprimen documentos PDF', answers: { ok: 303 } });
  }));
});

test('asynchronous calls piled up with arguments they do not read', { skip }, async (t) => {
  // What the shell reads from such arguments (8 MiB for 1 MiB of numbers) waits with the call for a
  // worker, and reading it holds the main thread: both count.
  for (const command of ['identify_monitors', 'check_for_update']) {
    await t.test(`${command} × 60 with 1 MiB of numbers each`, () => s.row(t, `${command} × 60 with 1 MiB of numbers`, async () => {
      const r = await pile(t, command, `() => ({ relleno: new Array(${(1 << 19) - 8}).fill(0) })`, 60);
      const admitted = Math.floor(LIMITS.callBytesInFlight.value / r.weight);
      const refused = tooLarge(command, r.weight, admitted * r.weight);
      assert.equal(r.answers[refused], 60 - admitted, JSON.stringify(r.answers).slice(0, 400));
      assert.equal(Object.values(r.answers).reduce((a, b) => a + b), 60);
      assert.equal(r.systemInfo, 'ok');
      assert.ok(r.systemInfoMs < 2000, `get_system_info answered after ${r.systemInfoMs} ms`);
    }, { ceilings: { rss: s.baseline.rss + ROW_RSS }, cleanup: () => s.settled() }));
  }
});
