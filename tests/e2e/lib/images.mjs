// Image files for the hostile sweep, written byte by byte so that each one is exactly the trick it
// names: a PNG or JPEG header announcing any size, a progressive JPEG whose scans repeat, and small
// valid files of the formats the built-ins do not document.
import { randomBytes } from 'node:crypto';
import zlib from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const typed = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const sum = Buffer.alloc(4);
  sum.writeUInt32BE(crc32(typed));
  return Buffer.concat([len, typed, sum]);
}

// An RGBA PNG of `width` x `height` pixels of one colour. `announce` puts another size in the header
// than the pixel data holds (the data is then that of the real size).
export function png(width, height, { rgba = [0, 0, 0, 0], announce } = {}) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(announce?.width ?? width, 0);
  ihdr.writeUInt32BE(announce?.height ?? height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 4);
  for (let i = 0; i < width; i++) row.set(rgba, 1 + i * 4);
  const raw = Buffer.alloc(row.length * height);
  for (let y = 0; y < height; y++) row.copy(raw, y * row.length);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw, { level: 9 })), pngChunk('IEND', Buffer.alloc(0))]);
}

// An RGBA PNG of `size` x `size` pixels of noise, stored without compression: every icon file
// written from it is as large as the picture.
export function noisePng(size) {
  const row = 1 + size * 4;
  const raw = randomBytes(row * size);
  for (let y = 0; y < size; y++) raw[y * row] = 0; // no filter
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', ihdr),
    pngChunk('IDAT', zlib.deflateSync(raw, { level: 0 })), pngChunk('IEND', Buffer.alloc(0))]);
}

// Entropy-coded bits with JPEG's byte stuffing (a 0x00 after each 0xFF).
class Bits {
  constructor() {
    this.bytes = [];
    this.acc = 0;
    this.n = 0;
  }

  put(value, count) {
    for (let i = count - 1; i >= 0; i--) {
      this.acc = (this.acc << 1) | ((value >>> i) & 1);
      if (++this.n === 8) this.flush();
    }
  }

  // Zero bits in bulk (a run of blocks whose codes are all '0').
  zeros(count) {
    while (count > 0 && this.n !== 0) {
      this.put(0, 1);
      count--;
    }
    const whole = Math.floor(count / 8);
    for (let i = 0; i < whole; i++) this.bytes.push(0);
    this.put(0, count - whole * 8);
  }

  flush() {
    this.bytes.push(this.acc);
    if (this.acc === 0xff) this.bytes.push(0);
    this.acc = 0;
    this.n = 0;
  }

  end() {
    if (this.n) this.put((1 << (8 - this.n)) - 1, 8 - this.n); // padded with ones
    return Buffer.from(this.bytes);
  }
}

const marker = (code, body) => {
  const head = Buffer.alloc(4);
  head.writeUInt16BE(0xff00 | code, 0);
  head.writeUInt16BE(body.length + 2, 2);
  return Buffer.concat([head, body]);
};

// Huffman table `id` of `klass` (0 DC, 1 AC) with `symbols` given as [[code length, symbol], ...]
// in code order.
function dht(klass, id, symbols) {
  const counts = Buffer.alloc(16);
  for (const [length] of symbols) counts[length - 1]++;
  return marker(0xc4, Buffer.concat([Buffer.from([(klass << 4) | id]), counts, Buffer.from(symbols.map(([, s]) => s))]));
}

function sof(code, width, height) {
  const body = Buffer.alloc(9);
  body[0] = 8;
  body.writeUInt16BE(height, 1);
  body.writeUInt16BE(width, 3);
  body[5] = 1; // one component: grey
  body.set([1, 0x11, 0], 6);
  return marker(code, body);
}

const sos = (ss, se, ah, al) => marker(0xda, Buffer.from([1, 1, 0x00, ss, se, (ah << 4) | al]));
const DQT = marker(0xdb, Buffer.concat([Buffer.from([0]), Buffer.alloc(64, 1)]));
const SOI = Buffer.from([0xff, 0xd8]);
const EOI = Buffer.from([0xff, 0xd9]);

// A grey JPEG of width x height (every coefficient zero). `announce` writes another size into the
// frame header than the scan data covers.
export function jpeg(width, height, { announce } = {}) {
  const blocks = Math.ceil(width / 8) * Math.ceil(height / 8);
  const bits = new Bits();
  bits.zeros(blocks * 2); // per block: DC difference 0 ('0'), then end of block ('0')
  return Buffer.concat([SOI, DQT, sof(0xc0, announce?.width ?? width, announce?.height ?? height),
    dht(0, 0, [[1, 0]]), dht(1, 0, [[1, 0x00]]), sos(0, 63, 0, 0), bits.end(), EOI]);
}

// A progressive grey JPEG of `scans` scans in all: one DC scan, then AC scans of coefficients 1..63
// that each end every block with end-of-band runs. Repeating a first scan with the same bits is allowed by the
// format (libjpeg warns of nothing), and a decoder that shows progress draws the image once per scan.
// With `refine`, the AC scans are refinement scans, each of which visits every coefficient of every
// block (a decoder spends about a second on 4096 × 4096 in 99 scans); `end: false` leaves out the
// end-of-image marker, so that the data ends too early once the decoder has done all that work.
export function progressiveJpeg(width, height, scans, { refine = false, end = true } = {}) {
  const blocks = Math.ceil(width / 8) * Math.ceil(height / 8);
  const dc = new Bits();
  dc.zeros(blocks);
  const ac = new Bits();
  let left = blocks;
  while (left > 0) {
    // EOBr: a run of 2^r + (r extra bits) blocks; codes: r = 14 → '0', smaller runs → '1' + 4 bits.
    const r = Math.min(14, Math.floor(Math.log2(left)));
    const run = r === 14 ? Math.min(left, 32767) : 1 << r;
    if (r === 14) ac.put(0, 1);
    else ac.put(0b10000 | r, 5);
    ac.put(run - (1 << r), r);
    left -= run;
  }
  const acData = ac.end();
  // Run lengths below 14 get 5-bit codes '1rrrr': sixteen codes of length 5 would overfill the
  // tree with the 1-bit one, so r 0..13 take 5 bits and r 14 takes 1.
  const acTable = dht(1, 0, [[1, 0xe0], ...Array.from({ length: 14 }, (_, r) => [5, r << 4])]);
  const parts = [SOI, DQT, sof(0xc2, width, height), dht(0, 0, [[1, 0]]), acTable, sos(0, 0, 0, 0), dc.end()];
  for (let i = 1; i < scans; i++) parts.push(refine ? sos(1, 63, 1, 0) : sos(1, 63, 0, 0), acData);
  if (end) parts.push(EOI);
  return Buffer.concat(parts);
}

// An ICO holding one 32-bit BMP image of `size` x `size` pixels.
export function ico(size) {
  const pixels = size * size * 4;
  const mask = Math.ceil(size / 32) * 4 * size;
  const bmp = Buffer.alloc(40 + pixels + mask);
  bmp.writeUInt32LE(40, 0);
  bmp.writeInt32LE(size, 4);
  bmp.writeInt32LE(size * 2, 8);
  bmp.writeUInt16LE(1, 12);
  bmp.writeUInt16LE(32, 14);
  bmp.writeUInt32LE(pixels + mask, 20);
  const dir = Buffer.alloc(22);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(1, 4);
  dir[6] = size % 256;
  dir[7] = size % 256;
  dir.writeUInt16LE(1, 10);
  dir.writeUInt16LE(32, 12);
  dir.writeUInt32LE(bmp.length, 14);
  dir.writeUInt32LE(22, 18);
  return Buffer.concat([dir, bmp]);
}

// An ICO whose one entry is a PNG (as ICO allows) announcing `width` x `height`.
export function icoWithPng(pngBytes) {
  const dir = Buffer.alloc(22);
  dir.writeUInt16LE(1, 2);
  dir.writeUInt16LE(1, 4);
  dir.writeUInt16LE(1, 10);
  dir.writeUInt16LE(32, 12);
  dir.writeUInt32LE(pngBytes.length, 14);
  dir.writeUInt32LE(22, 18);
  return Buffer.concat([dir, pngBytes]);
}

// Ten blurred rectangles over 4096 x 4096: a few hundred bytes that take a vector renderer seconds.
export function svgBomb() {
  const rects = Array.from({ length: 10 }, (_, i) =>
    `<rect x="${i}" width="4096" height="4096" fill="#${(i * 111111).toString(16).padStart(6, '0').slice(0, 6)}" filter="url(#b)"/>`);
  return Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="4096" height="4096">`
    + `<filter id="b"><feGaussianBlur stdDeviation="300"/></filter>${rects.join('')}</svg>`);
}

// Small valid files of formats that an image library may read but the built-ins do not document.
export function otherFormats() {
  const bmp = Buffer.alloc(58);
  bmp.write('BM', 0, 'latin1');
  bmp.writeUInt32LE(58, 2);
  bmp.writeUInt32LE(54, 10);
  bmp.writeUInt32LE(40, 14);
  bmp.writeInt32LE(1, 18);
  bmp.writeInt32LE(1, 22);
  bmp.writeUInt16LE(1, 26);
  bmp.writeUInt16LE(24, 28);
  bmp.writeUInt32LE(4, 34);
  const hugeBmp = Buffer.from(bmp);
  hugeBmp.writeInt32LE(60000, 18);
  hugeBmp.writeInt32LE(60000, 22);
  const gif = Buffer.from('474946383961010001008000000000ffffff21f90401000000002c00000000010001000002024401003b', 'hex');
  const tiff = Buffer.concat([Buffer.from('49492a0008000000', 'hex'), (() => {
    const entries = [[256, 3, 1, 1], [257, 3, 1, 1], [258, 3, 1, 8], [259, 3, 1, 1], [262, 3, 1, 1],
      [273, 4, 1, 8 + 2 + 9 * 12 + 4], [277, 3, 1, 1], [278, 3, 1, 1], [279, 4, 1, 1]];
    const ifd = Buffer.alloc(2 + entries.length * 12 + 4 + 1);
    ifd.writeUInt16LE(entries.length, 0);
    entries.forEach(([tag, type, count, value], i) => {
      ifd.writeUInt16LE(tag, 2 + i * 12);
      ifd.writeUInt16LE(type, 4 + i * 12);
      ifd.writeUInt32LE(count, 6 + i * 12);
      if (type === 3) ifd.writeUInt16LE(value, 10 + i * 12);
      else ifd.writeUInt32LE(value, 10 + i * 12);
    });
    ifd[ifd.length - 1] = 0x80;
    return ifd;
  })()]);
  const tga = Buffer.concat([Buffer.from([0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0]), Buffer.from([1, 2, 3])]);
  return [
    ['SVG', svgBomb()],
    ['GIF', gif],
    ['BMP', bmp],
    ['BMP announcing 60000 x 60000', hugeBmp],
    ['TIFF', tiff],
    ['TGA', tga],
    ['PNM', Buffer.concat([Buffer.from('P6\n1 1\n255\n'), Buffer.from([1, 2, 3])])],
    ['XPM', Buffer.from('/* XPM */\nstatic char *x[] = {"1 1 1 1", "a c #ff0000", "a"};\n')],
  ];
}
