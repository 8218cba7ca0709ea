// A small X11 protocol client for what the footprint of the shell needs and no X tool prints: which
// clients of the X server belong to which process and how many windows each holds (the X-Resource
// extension), and whether another client can still grab the pointer and the keyboard.
import { spawn } from 'node:child_process';

const pad4 = (n) => (4 - (n % 4)) % 4;

export class X11 {
  // `display` as in DISPLAY (":N"). The server is reached at its socket in the abstract namespace,
  // as X clients on Linux reach it: the socket file under /tmp/.X11-unix may belong to a server of
  // another network namespace. Node cannot name an abstract socket, so socat carries the bytes.
  static connect(display) {
    const number = /^:(\d+)/.exec(display)?.[1];
    if (number === undefined) throw new Error(`not a local display: ${display}`);
    const bridge = spawn('socat', ['STDIO', `ABSTRACT-CONNECT:/tmp/.X11-unix/X${number}`], { stdio: ['pipe', 'pipe', 'pipe'] });
    let errors = '';
    bridge.stderr.on('data', (d) => (errors += d));
    const x = new X11({ write: (b) => bridge.stdin.write(b), destroy: () => bridge.kill(), stream: bridge.stdout, exited: bridge });
    return new Promise((resolve, reject) => {
      bridge.on('exit', () => reject(new Error(`no connection to the X server ${display}: ${errors.trim()}`)));
      const setup = Buffer.alloc(12);
      setup.write('l', 0, 'latin1');
      setup.writeUInt16LE(11, 2);
      bridge.stdin.write(setup);
      x.setupDone = (err) => (err ? reject(err) : resolve(x));
    });
  }

  constructor(connection) {
    this.connection = connection;
    this.buffer = Buffer.alloc(0);
    this.sequence = 0;
    this.pending = new Map();
    this.setup = null;
    connection.stream.on('data', (d) => this.receive(d));
    connection.exited.on('exit', () => {
      for (const { reject } of this.pending.values()) reject(new Error('the X connection closed'));
      this.pending.clear();
    });
  }

  receive(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    if (!this.setup) {
      if (this.buffer.length < 8) return;
      const total = 8 + this.buffer.readUInt16LE(6) * 4;
      if (this.buffer.length < total) return;
      const block = this.buffer.subarray(0, total);
      this.buffer = this.buffer.subarray(total);
      if (block[0] !== 1) {
        this.setupDone(new Error(`the X server refused the connection: ${block.subarray(8, 8 + block[1]).toString()}`));
        return;
      }
      const vendorLength = block.readUInt16LE(24);
      const formats = block[29];
      const screens = 40 + vendorLength + pad4(vendorLength) + formats * 8;
      this.setup = { root: block.readUInt32LE(screens) };
      this.setupDone(null);
    }
    while (this.buffer.length >= 32) {
      const kind = this.buffer[0];
      const total = kind === 1 ? 32 + this.buffer.readUInt32LE(4) * 4 : 32;
      if (this.buffer.length < total) return;
      const packet = this.buffer.subarray(0, total);
      this.buffer = this.buffer.subarray(total);
      if (kind > 1) {
        // Events: only the answers to pings are looked at; grabs and the root's children send others.
        if ((kind & 0x7f) === 33 && this.pings && packet.readUInt32LE(12) === this.pingAtom) {
          this.pings.get(packet.readUInt32LE(16))?.();
          this.pings.delete(packet.readUInt32LE(16));
        }
        continue;
      }
      const waiter = this.pending.get(packet.readUInt16LE(2));
      if (!waiter) continue;
      this.pending.delete(packet.readUInt16LE(2));
      if (kind === 0) waiter.reject(new Error(`X error ${packet[1]} on request ${packet[10]}.${packet.readUInt16LE(8)}`));
      else waiter.resolve(packet);
    }
  }

  // Sends one request (its header's length is filled in); answers its reply, or nothing.
  request(body, { reply = true } = {}) {
    body.writeUInt16LE(body.length / 4, 2);
    this.sequence = (this.sequence + 1) & 0xffff;
    const sequence = this.sequence;
    this.connection.write(body);
    if (!reply) return Promise.resolve(null);
    return new Promise((resolve, reject) => this.pending.set(sequence, { resolve, reject }));
  }

  async queryExtension(name) {
    const n = Buffer.byteLength(name);
    const body = Buffer.alloc(8 + n + pad4(n));
    body[0] = 98;
    body.writeUInt16LE(n, 4);
    body.write(name, 8, 'latin1');
    const r = await this.request(body);
    return r[8] ? r[9] : null;
  }

  async internAtom(name) {
    const n = Buffer.byteLength(name);
    const body = Buffer.alloc(8 + n + pad4(n));
    body[0] = 16;
    body[1] = 1; // only if it exists
    body.writeUInt16LE(n, 4);
    body.write(name, 8, 'latin1');
    return (await this.request(body)).readUInt32LE(8);
  }

  async xres() {
    if (this.xresOpcode === undefined) {
      this.xresOpcode = await this.queryExtension('X-Resource');
      if (this.xresOpcode === null) throw new Error('the X server has no X-Resource extension');
      const version = Buffer.alloc(8);
      version[0] = this.xresOpcode;
      version[1] = 0;
      version[4] = 1;
      version[5] = 2;
      await this.request(version);
      this.windowAtom = await this.internAtom('WINDOW');
    }
    return this.xresOpcode;
  }

  // Every client of the server: [{base, pid}] (pid null where the server does not know it).
  async clients() {
    const opcode = await this.xres();
    const all = Buffer.alloc(4);
    all[0] = opcode;
    all[1] = 1;
    const list = await this.request(all);
    const count = list.readUInt32LE(8);
    const clients = new Map();
    for (let i = 0; i < count; i++) clients.set(list.readUInt32LE(32 + i * 8), null);

    const ids = Buffer.alloc(16);
    ids[0] = opcode;
    ids[1] = 4;
    ids.writeUInt32LE(1, 4);
    ids.writeUInt32LE(0, 8); // every client
    ids.writeUInt32LE(2, 12); // its local process id
    const r = await this.request(ids);
    let at = 32;
    for (let i = r.readUInt32LE(8); i > 0; i--) {
      const client = r.readUInt32LE(at);
      const mask = r.readUInt32LE(at + 4);
      const length = r.readUInt32LE(at + 8);
      if (mask & 2 && length >= 4) clients.set(client, r.readUInt32LE(at + 12));
      at += 12 + length;
    }
    return [...clients].map(([base, pid]) => ({ base, pid }));
  }

  // The windows that one client (by its resource base) holds.
  async windowsOf(base) {
    const opcode = await this.xres();
    const body = Buffer.alloc(8);
    body[0] = opcode;
    body[1] = 2;
    body.writeUInt32LE(base, 4);
    let r;
    try {
      r = await this.request(body);
    } catch {
      return 0; // the client went away meanwhile
    }
    for (let i = 0, n = r.readUInt32LE(8); i < n; i++)
      if (r.readUInt32LE(32 + i * 8) === this.windowAtom) return r.readUInt32LE(36 + i * 8);
    return 0;
  }

  // Whether this client can take the pointer and the keyboard now (status 0 is success); both are
  // given back at once.
  async grabStatus() {
    const pointer = Buffer.alloc(24);
    pointer[0] = 26;
    pointer.writeUInt32LE(this.setup.root, 4);
    pointer[10] = 1; // asynchronous pointer
    pointer[11] = 1; // asynchronous keyboard
    const keyboard = Buffer.alloc(16);
    keyboard[0] = 31;
    keyboard.writeUInt32LE(this.setup.root, 4);
    keyboard[12] = 1;
    keyboard[13] = 1;
    const p = (await this.request(pointer))[1];
    const k = (await this.request(keyboard))[1];
    const ungrabPointer = Buffer.alloc(8);
    ungrabPointer[0] = 27;
    const ungrabKeyboard = Buffer.alloc(8);
    ungrabKeyboard[0] = 32;
    await this.request(ungrabPointer, { reply: false });
    await this.request(ungrabKeyboard, { reply: false });
    const names = ['Success', 'AlreadyGrabbed', 'InvalidTime', 'NotViewable', 'Frozen'];
    return { pointer: names[p] ?? p, keyboard: names[k] ?? k };
  }

  // Sends a _NET_WM_PING to the client that owns `window` and answers how long it took to answer,
  // in ms: the time its event loop needs to get to the X events, whatever its other threads or
  // processes do (window managers ask it to tell a hung program). Never answers if it does not.
  async ping(window) {
    this.pingSetup ??= (async () => {
      this.pingAtom = await this.internAtom('_NET_WM_PING');
      this.protocolsAtom = await this.internAtom('WM_PROTOCOLS');
      // The answer goes to the root window, to the clients that watch its children.
      const select = Buffer.alloc(16);
      select[0] = 2; // ChangeWindowAttributes
      select.writeUInt32LE(this.setup.root, 4);
      select.writeUInt32LE(0x800, 8); // event mask
      select.writeUInt32LE(0x80000, 12); // SubstructureNotify
      await this.request(select, { reply: false });
      this.stamp = 0;
      this.pings = new Map();
    })();
    await this.pingSetup;
    this.stamp = (this.stamp % 0xfffffffe) + 1; // 0 would be CurrentTime
    const stamp = this.stamp;
    const send = Buffer.alloc(44);
    send[0] = 25; // SendEvent, with no mask: to the window's owner
    send.writeUInt32LE(window, 4);
    const event = send.subarray(12);
    event[0] = 33; // ClientMessage
    event[1] = 32;
    event.writeUInt32LE(window, 4);
    event.writeUInt32LE(this.protocolsAtom, 8);
    event.writeUInt32LE(this.pingAtom, 12);
    event.writeUInt32LE(stamp, 16);
    event.writeUInt32LE(window, 20);
    const answered = new Promise((resolve) => this.pings.set(stamp, resolve));
    const sent = performance.now();
    await this.request(send, { reply: false });
    await answered;
    return performance.now() - sent;
  }

  close() {
    this.connection.destroy();
  }
}
