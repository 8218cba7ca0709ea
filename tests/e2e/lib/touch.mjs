// A finger on the touch screen of scripts/xorg-dummy: the X server's inputtest driver reads its
// binary event protocol (inputtestdrv(4)) from a Unix socket and posts the touches as a real
// XInput2 touch device would.
import net from 'node:net';

const PROTOCOL = { major: 1, minor: 1 };
const EVENT = { clientVersion: 0, waitForSync: 1, touch: 6 };
const RESPONSE = { serverVersion: 0, syncFinished: 1 };
// XI_TouchBegin, XI_TouchUpdate, XI_TouchEnd.
const PHASE = { begin: 18, update: 19, end: 20 };
const MAX_VALUATORS = 64;
// header (length, type), touch id, touch type, then the valuator block: a flag, the mask bits,
// padding to 8 bytes, the values and the unaccelerated values.
const VALUATORS_AT = 16;
const VALUES_AT = VALUATORS_AT + 16;
const TOUCH_SIZE = VALUES_AT + 2 * 8 * MAX_VALUATORS;
// The driver's absolute axes span the whole desktop.
const AXIS_MAX = 0xffff;

function header(size, type) {
  const b = Buffer.alloc(size);
  b.writeUInt32LE(size, 0);
  b.writeUInt32LE(type, 4);
  return b;
}

export class TouchScreen {
  // socketPath: the driver's socket; width and height: the desktop in pixels.
  static async connect(socketPath, { width, height }) {
    const socket = net.createConnection(socketPath);
    await new Promise((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('error', reject);
    });
    const screen = new TouchScreen(socket, width, height);
    const hello = header(12, EVENT.clientVersion);
    hello.writeUInt16LE(PROTOCOL.major, 8);
    hello.writeUInt16LE(PROTOCOL.minor, 10);
    socket.write(hello);
    const reply = await screen.response();
    if (reply.type !== RESPONSE.serverVersion || reply.body.readUInt16LE(0) !== PROTOCOL.major) {
      throw new Error(`inputtest driver answered ${JSON.stringify(reply)}`);
    }
    return screen;
  }

  constructor(socket, width, height) {
    this.socket = socket;
    this.width = width;
    this.height = height;
    this.buffer = Buffer.alloc(0);
    this.waiting = [];
    this.nextId = 1;
    socket.on('data', (d) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      this.drain();
    });
    socket.on('close', () => {
      for (const w of this.waiting.splice(0)) w.reject(new Error('the touch screen socket closed'));
    });
  }

  drain() {
    while (this.buffer.length >= 8 && this.buffer.length >= this.buffer.readUInt32LE(0)) {
      const length = this.buffer.readUInt32LE(0);
      const reply = { type: this.buffer.readUInt32LE(4), body: this.buffer.subarray(8, length) };
      this.buffer = this.buffer.subarray(length);
      this.waiting.shift()?.resolve(reply);
    }
  }

  response() {
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.drain();
    });
  }

  // Answers once the X server has handled every event sent so far.
  async sync() {
    this.socket.write(header(8, EVENT.waitForSync));
    const reply = await this.response();
    if (reply.type !== RESPONSE.syncFinished) throw new Error(`unexpected answer ${reply.type} to a sync`);
  }

  send(id, phase, x, y) {
    const b = header(TOUCH_SIZE, EVENT.touch);
    b.writeUInt32LE(id, 8);
    b.writeUInt32LE(phase, 12);
    b.writeUInt32LE(0, VALUATORS_AT); // no unaccelerated values
    b.writeUInt8(0b11, VALUATORS_AT + 4); // axes 0 and 1: x and y
    b.writeDoubleLE((x * AXIS_MAX) / (this.width - 1), VALUES_AT);
    b.writeDoubleLE((y * AXIS_MAX) / (this.height - 1), VALUES_AT + 8);
    this.socket.write(b);
  }

  // A finger down at a desktop point; answers { move, up } for that finger.
  async down(x, y) {
    const id = this.nextId++;
    this.send(id, PHASE.begin, x, y);
    await this.sync();
    return {
      move: async (mx, my) => {
        this.send(id, PHASE.update, mx, my);
        await this.sync();
      },
      up: async (ux = x, uy = y) => {
        this.send(id, PHASE.end, ux, uy);
        await this.sync();
      },
    };
  }

  async tap(x, y) {
    const finger = await this.down(x, y);
    await finger.up();
  }

  close() {
    this.socket.destroy();
  }
}
