// The written budget of what a page can make the shell hold or start (docs/page-budget.md), as the
// end-to-end sweep checks it: the whole process's ceilings, then each limit's value and error text.
//
// A limit whose value or text is not settled yet holds UNSETTLED: its rows check what is certain
// (the call is refused with some text of its own, the shell's footprint stays within the ceilings)
// and print the text they met, so that the constant can be filled in here, in one place.
import assert from 'node:assert/strict';
import { LINK_RECORDER_NAME } from './harness.mjs';

export const UNSETTLED = Symbol('unsettled');

const KIB = 1024;
const MIB = 1024 * KIB;
const GIB = 1024 * MIB;

// Whole-process ceilings, held at every moment of every row of the sweep (sampled every 100 ms;
// memory as the kernel's high-water mark, reset before each row).
export const CEILINGS = {
  // The shell's own resident memory: a terminal has 4 to 8 GB and the shell is its one program.
  rss: 1 * GIB,
  // Processes the shell started and that still run, wherever they were re-parented. At rest: the
  // network process and one web process per window (main, customer, menu: 4). At most, besides: one
  // identification overlay per monitor (4 on a large terminal; one identification at a time), the
  // PDF helper (one at a time: documents are drawn one after another), two image decoders per page (6
  // with the three windows' pages), the 5 link handlers the opener starts in 10 s, GStreamer's
  // plugin scanner and a child between fork and exec: 22. 24 leaves room for the engine's spare
  // process and still stops a flood long before it matters (a web process holds 50 to 100 MB).
  processes: 24,
  // X clients of the shell and what it started: the shell's own connection and one per web process
  // that draws (the windows and the overlays: 8 at most). The X server has 256 slots for the whole
  // desktop; 16 keeps nearly all of them for everyone else.
  clients: 16,
  // X windows those clients hold: the main window with its menu bar and one pop-up menu, the role
  // windows, the overlays, and two for each of the 16 tray icons a page may hold come to under a
  // hundred (the sweep sees 5 at rest and under 20 at most).
  windows: 256,
  // Threads of the shell: the main loop, GLib's and the engine's helpers (about 15), the runtime's
  // workers (8, or one per processor on a machine with more), the threads for devices (8, started as
  // devices have calls) and the name lookups that outlive their call (4), the identification's
  // closer and the watch over the web processes' memory.
  threads: 64,
  // Open files of the shell: the X connection, its sockets to the engine's processes (a few per web
  // process), one socket or helper pipe per device being served (8 at a time) and per name lookup (4),
  // three per image decoding (two per page). The sweep sees about 25 at rest and 40 at most.
  fds: 128,
};

// The programs the shell may start: the engine's helper processes (with GStreamer's plugin scanner,
// which a web process runs once when a page first meets media), the PDF rasteriser, the image
// decoder and the desktop's handler for links (the tests' recorder), which GLib starts through its
// launcher; and, for a moment, a copy of the shell itself (a child between fork and exec).
export const PROGRAMS = ['WebKitWebProcess', 'WebKitNetworkProcess', 'gst-plugin-scanner', 'kurlo-pdf-raster',
  'kurlo-image-decoder', LINK_RECORDER_NAME, 'gio-launch-desktop', 'kurlo-pos-terminal'];

// One limit: its value, and the text a page receives when it is reached (a text, a function of
// what the text names, or UNSETTLED).
export const LIMITS = {
  // The call barrier: the size of one call's arguments as the page sent them (the JSON text, or a raw
  // body), the values they hold once parsed, and the size of one answer's JSON text. `value` is the
  // default; `of` the commands whose largest legitimate call or answer needs more.
  argumentBytes: {
    value: 1 * MIB,
    of: {
      'builtin:event|emit': 4 * MIB, 'builtin:event|emit_to': 4 * MIB, 'builtin:image|from_bytes': 32 * MIB,
      'builtin:image|new': 4 * MIB, print_document: 32 * MIB, print_raw: 4 * MIB, print_thermal: 4 * MIB,
    },
    text: (command, limit) => `argument size limit reached: the arguments of command \`${command}\` are larger than ${limit} bytes`,
  },
  argumentValues: {
    value: 1048576,
    text: (command) => `argument value limit reached: the arguments of command \`${command}\` hold more than 1048576 values`,
  },
  answerBytes: {
    value: 8 * MIB,
    // The longest answer of all: every value of the largest image's pixels, 255.
    of: { 'builtin:image|rgba': 4096 * 4096 * 4 * 4 + 1 },
    text: (command, limit) => `answer size limit reached: the answer of command \`${command}\` is larger than ${limit} bytes`,
  },
  commandName: { value: 256, text: 'command name limit reached: a command name is longer than 256 bytes' },
  // Calls a page has in flight (sent and not yet answered), and the bytes of their arguments: counted
  // by the web process before a call crosses, and by the shell per view until its reply is sent.
  // What arguments take: a raw body its bytes; JSON its text, 16 bytes for each value and 32 for each
  // text, member name, list and object (argumentWeight).
  callsInFlight: { value: 1024, text: 'call limit reached: this page already has 1024 calls waiting for an answer' },
  callBytesInFlight: {
    value: 48 * MIB,
    text: (command, weight, left) => `call memory limit reached: the arguments of command \`${command}\` take ${weight} bytes`
      + ` but only ${left} of the ${48 * MIB} bytes for this page's calls waiting for an answer are left`,
  },
  argumentDepth: { value: 64, text: (command, key) => (key
    ? `invalid args \`${key}\` for command \`${command}\`: nested deeper than 64 levels`
    : `invalid args for command \`${command}\`: nested deeper than 64 levels`) },
  // Events in the shell's own namespace are the shell's alone.
  shellEvent: { text: (name) => `event \`${name}\` is emitted by the shell only: pages may listen to it but not emit it` },
  listeners: { value: 10000, text: 'too many event listeners in this window' },

  // The per-page resource table.
  resources: { value: 4096, text: 'resource count limit reached: this page already holds 4096 resources' },
  resourceBytes: {
    value: 256 * MIB,
    text: (needed, left) => `resource memory limit reached: ${needed} bytes are needed but only ${left} of this page's ${256 * MIB} bytes are left`,
  },
  // What the pages of all windows hold together.
  pagesResourceBytes: {
    value: 384 * MIB,
    text: (needed, left) => `resource memory limit reached: ${needed} bytes are needed but only ${left} of the ${384 * MIB} bytes that the pages of all windows share are left`,
  },
  menuItems: { value: 1024, text: (rid) => `menu item ${rid} would make a menu of more than 1024 items` },
  // The text of a menu item, and a tray icon's tooltip and title, in characters: a line of a screen.
  menuText: { value: 512, text: 'menu text limit reached: a menu item\'s text may hold at most 512 characters' },
  trayText: { value: 512, text: 'tray text limit reached: a tray icon\'s tooltip or title may hold at most 512 characters' },
  // Menu items over every copy the shell builds (trays, window menus).
  menuCopies: {
    value: 4096,
    text: 'shown menu item limit reached: this page may show at most 4096 menu items in all its menu bars, tray icons and pop-ups',
  },
  trays: { value: 16, text: 'tray icon limit reached: this page already holds 16 tray icons' },
  // Tray icon files copied into a folder on another file system (a move within one is a rename).
  trayCopies: {
    value: 4,
    text: "tray icon copy limit reached: this page's tray icons already moved 4 times in the last second to a folder on another file system",
  },
  // A tray folder that does not exist, is not a folder, that the shell may not write, or whose path
  // is longer than the system takes (`reason`). An accepted folder is kept as its canonical path.
  trayFolder: {
    value: 4095,
    text: (command, key, dir, reason) => `invalid args \`${key}\` for command \`${command}\`: ${{
      missing: `folder \`${dir}\` does not exist`,
      notFolder: `\`${dir}\` is not a folder`,
      notWritable: `folder \`${dir}\` is not writable`,
      tooLong: 'the folder path is longer than 4095 bytes',
    }[reason]}`,
  },

  // Images.
  imagePixels: { value: 4096 * 4096, text: (w, h) => `image of ${w}x${h} pixels is larger than allowed` },
  encodedImage: { value: 32 * MIB, text: 'cannot decode the image: the data is larger than 32 MiB' },
  imageFileSize: { value: 32 * MIB, text: (p) => `cannot read the image ${p}: the file is larger than 32 MiB` },
  // Decoding happens in a helper process within a budget of work, two images of a page at once; the
  // others wait their turn, so many and so many bytes of them.
  jpegScans: { value: 100, text: 'image scan limit reached: this JPEG has more than 100 scans' },
  decodesAtOnce: { value: 2 },
  decodeQueue: { value: 64, text: 'image decoding queue limit reached: this page already has 64 images waiting to be decoded' },
  decodeQueueBytes: {
    value: 64 * MIB,
    text: 'image decoding queue limit reached: the images this page has waiting to be decoded would hold more than 67108864 bytes',
  },
  imageTime: { value: 10000, text: 'image decoding time limit reached: this image takes more than 10000 ms to decode' },
  imageProcessor: {
    value: 3000, text: 'image decoding time limit reached: this image takes more than 3000 ms of processor time to decode',
  },
  // A format the built-ins do not document (only PNG, JPEG and ICO are decoded).
  imageFormat: { text: 'cannot decode the image: not a PNG, JPEG or ICO image' },

  // Concurrent work. A call of identify_monitors during an identification joins it: none is refused.
  identify: { text: null },
  // Starts of the desktop's handler for links: one budget for builtin:shell|open and open_external,
  // `value` starts in any `span` seconds.
  openHandlers: { value: 5, span: 10, text: 'address opening limit reached: the shell already opened 5 addresses in the last 10 seconds' },
  externalHandlers: {
    value: 5, span: 10,
    text: 'No se pudo abrir el enlace: address opening limit reached: the shell already opened 5 addresses in the last 10 seconds',
  },
  openUrl: { value: 8192 },
  mailAttachment: { text: (url, parameter) => `\`${url}\` asks the mail program to attach a file (\`${parameter}\`): such mail links are not opened` },
  // The line on standard error for each refused download.
  downloadLine: { text: /^descarga rechazada: / },
  // Standard error: of each kind of line (one template, whatever it names) `burst` pass in any
  // `window` seconds, each cut at `lineBytes`; the rest are counted and told in one summary line
  // when the window closes. Each kind costs the log about 1 KiB/s at most.
  stderrLines: {
    burst: 10, window: 10, lineBytes: 1024,
    summary: /^… y (\d+) líneas? más como «(.*)» omitidas?$/,
    // The engine's processes and the helpers write on the shell's standard error too: their lines,
    // all together, at most `otherPerSecond` after a first `otherBurst`; the whole standard error at
    // most `bytesPerSecond` whatever a page does.
    otherPerSecond: 1024, otherBurst: 16 * 1024, bytesPerSecond: 4096,
  },

  // What the engine keeps for the pages (src/shell/engine_limits.hpp). Each origin's storage (IndexedDB,
  // Cache API, file system), the tenant's site included; an origin framed by a page gets a tenth; the
  // HTTP cache is the engine's size for documents on a disk with 16 GB free; the data and cache folders
  // hold at most `total` at each start (what framed origins stored goes first). Past a quota the page's
  // write fails with the engine's QuotaExceededError.
  siteData: {
    origin: 256 * MIB, framed: (256 * MIB) / 10, httpCache: 75 * MIB, total: 1024 * MIB, error: 'QuotaExceededError',
    // The line of a start that removed what `k` framed origins stored.
    trimmed: /^datos de sitios: (\d+) MiB, más de 1024 MiB; se borraron los de (\d+) orígenes enmarcados$/m,
  },
  // Each web process: killed by the engine past `memory` of its own memory, by the shell past
  // `ceiling` (watched every 250 ms); its window shows the address it showed again after `pauses`
  // (doubling while the page keeps dying, back to the first once it lived `settled` ms).
  webProcess: {
    memory: 2048 * MIB,
    ceiling: 2560 * MIB,
    pauses: [1000, 2000, 4000, 8000, 16000, 32000],
    settled: 60000,
    // The line on standard error for each web process that ends.
    text: (label, why, address, pause) => `el proceso web de la ventana ${label} ${why}: se abre de nuevo ${address} en ${pause} ms`,
    why: { killed: 'terminó de forma inesperada', memory: 'superó su límite de memoria' },
  },
  // Frames (src/shell/frame_rate.hpp), counted as the navigations of every frame the engine asks the
  // shell to decide: a page that makes more than `perMinute` in any minute loses its web process. While
  // the shell holds more than `guard`, its memory guard ends the web process whose page made the most
  // frames since that process started (at least `toBlame`), else the largest, then the others in turn.
  // `why` names the end in the line above: `memory` when frames were the blame, `largest` when size.
  frames: {
    perMinute: 12000,
    guard: 768 * MIB,
    toBlame: 1000,
    why: {
      budget: 'lo terminó el programa: su página hizo más de 12000 marcos en un minuto',
      memory: /^lo terminó el programa: el shell ocupaba \d+ MiB, más de 768 MiB, y su página había hecho \d+ marcos$/,
      largest: /^lo terminó el programa: el shell ocupaba \d+ MiB, más de 768 MiB, y su proceso web era el mayor, con \d+ MiB$/,
    },
  },

  // Devices.
  // Calls to different devices served at once, each on a thread of its own.
  deviceThreads: { value: 8 },
  // Name lookups of network printers and gates: within the 3 s connect deadline, and at most `value`
  // running, also past it (a resolver that does not answer), before a call that needs one is refused:
  // one for each device served at once.
  runningLookups: {
    value: 8,
    timedOut: (host, port) => `No se pudo resolver ${host}:${port}: Connection timed out`,
    refused: (host, port) => `No se pudo resolver ${host}:${port}: name lookup limit reached: 8 earlier lookups are still waiting for the resolver's answer`,
  },
  pdfBase64: { value: 27962030, text: 'El documento es demasiado grande para imprimirlo' },
  // Serial targets that are somebody's terminal: a virtual console, or the controlling terminal
  // of a running program.
  serialConsole: { text: (port, baud) => `No se pudo abrir el puerto ${port} a ${baud} baudios: es una consola virtual, no un puerto serie` },
  serialTerminal: {
    text: (port, baud) => `No se pudo abrir el puerto ${port} a ${baud} baudios: es la terminal interactiva de un programa en marcha, no un puerto serie`,
  },
};

// What JSON arguments take among a page's calls in flight (the shell's limits::argument_weight), for
// JSON as the engine writes it; its source also runs in pages.
export function argumentWeight(json) {
  let values = 1;
  let objects = 0;
  for (let i = 0; i < json.length; i++) {
    const c = json[i];
    if (c === '"') {
      objects++;
      for (i++; i < json.length && json[i] !== '"'; i++) if (json[i] === '\\') i++;
    } else if (c === ',') {
      values++;
    } else if (c === '[' || c === '{') {
      objects++;
      if (i + 1 < json.length && json[i + 1] !== ']' && json[i + 1] !== '}') values++;
    }
  }
  return new TextEncoder().encode(json).length + 16 * values + 32 * objects;
}

// The limit `name` (argumentBytes, answerBytes) for `command`.
export function limitOf(name, command) {
  const limit = LIMITS[name];
  return limit.of?.[command] ?? limit.value;
}

// The refusal text of limit `name` for `command` (UNSETTLED while its text is).
export function textOf(name, command) {
  const { text } = LIMITS[name];
  if (text === UNSETTLED || typeof text !== 'function') return text;
  return text(command, limitOf(name, command));
}

// Checks that `answer` ({ok} or {err}, as Driver.invoke gives it, or a flood's answer text) is the
// refusal `expected` (a text, a RegExp or UNSETTLED); answers a note for the test's output when the
// text is not settled yet.
export function refusedWith(answer, expected, where) {
  const text = typeof answer === 'string' ? answer : answer?.err;
  assert.equal(typeof text, 'string', `${where}: expected a refusal, got ${JSON.stringify(answer)}`);
  assert.doesNotMatch(text, /failed with an internal error/, where);
  if (expected === UNSETTLED) {
    assert.ok(text.length > 0, `${where}: an empty text`);
    return `${where}: refused with "${text.slice(0, 300)}" (text not settled yet)`;
  }
  if (expected instanceof RegExp) assert.match(text, expected, where);
  else assert.equal(text, expected, where);
  return null;
}

// The texts of a flood's answers other than `ok`.
export const refusals = (flood) => Object.keys(flood.answers).filter((k) => k !== 'ok');

// Checks that every call of `flood` was answered, each with a value or the refusal `text`; notes on
// texts not settled yet go to `notes`.
export function onlyRefusedWith(flood, text, where, notes) {
  assert.equal(flood.unanswered, 0, `${where}: ${flood.unanswered} calls without an answer after ${flood.ms} ms`);
  for (const t of refusals(flood)) {
    const note = refusedWith(t, text, where);
    if (note) notes.push(note);
  }
}
