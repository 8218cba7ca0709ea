#!/usr/bin/env python3
"""Reads the desktop as the screen shows it (DISPLAY names the server).

    x_pixels.py <x>,<y> [<x>,<y> ...]     one line per point, written the way ImageMagick writes
                                          pixels ("srgb(51,170,51)"); "none" off the desktop
    x_pixels.py --png <file> <W>x<H>+<X>+<Y>   that area as a PNG picture

Much faster than a screenshot of the root window: only the asked pixels leave the X server, so
it can run while other clients keep working.
"""

import ctypes
import struct
import sys
import zlib

ALL_PLANES = ctypes.c_ulong(-1).value
Z_PIXMAP = 2


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.c_void_p),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int),
        ("y", ctypes.c_int),
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("border_width", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p),
        ("root", ctypes.c_ulong),
        ("pad", ctypes.c_char * 256),
    ]


class Visual(ctypes.Structure):
    _fields_ = [
        ("ext_data", ctypes.c_void_p),
        ("visualid", ctypes.c_ulong),
        ("c_class", ctypes.c_int),
        ("red_mask", ctypes.c_ulong),
        ("green_mask", ctypes.c_ulong),
        ("blue_mask", ctypes.c_ulong),
    ]


def channel(pixel, mask):
    if not mask:
        return 0
    shift = (mask & -mask).bit_length() - 1
    value = (pixel & mask) >> shift
    top = mask >> shift
    return round(value * 255 / top)


def write_png(path, width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = width * 3
    rows = b"".join(b"\0" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 1)))
        f.write(chunk(b"IEND", b""))


def save_area(x, display, root, path, area):
    size, _, rest = area.partition("+")
    w, _, h = size.partition("x")
    left, _, top = rest.partition("+")
    width, height = int(w), int(h)
    image = x.XGetImage(display, root, int(left), int(top), width, height, ALL_PLANES, Z_PIXMAP)
    if not image:
        sys.exit("cannot read the area " + area)
    img = ctypes.cast(image, ctypes.POINTER(XImage)).contents
    if img.bits_per_pixel != 32 or img.byte_order != 0:
        sys.exit("unexpected pixel layout: %d bits, byte order %d" % (img.bits_per_pixel, img.byte_order))
    raw = ctypes.string_at(img.data, img.bytes_per_line * height)
    rgb = bytearray(width * height * 3)
    for y in range(height):
        row = raw[y * img.bytes_per_line:y * img.bytes_per_line + width * 4]
        at = y * width * 3
        # Little-endian 32-bit pixels hold blue, green, red, unused.
        rgb[at:at + width * 3:3] = row[2::4]
        rgb[at + 1:at + width * 3:3] = row[1::4]
        rgb[at + 2:at + width * 3:3] = row[0::4]
    x.XDestroyImage(image)
    write_png(path, width, height, bytes(rgb))


def main():
    png = None
    args = sys.argv[1:]
    if args[:1] == ["--png"]:
        if len(args) != 3:
            sys.exit("usage: x_pixels.py --png <file> <W>x<H>+<X>+<Y>")
        png = args[1:]
        args = []
    points = []
    for arg in args:
        x, _, y = arg.partition(",")
        points.append((int(x), int(y)))
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x.XGetImage.restype = ctypes.c_void_p
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XGetPixel.restype = ctypes.c_ulong
    x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x.XDestroyImage.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    root = x.XDefaultRootWindow(display)
    if png:
        save_area(x, display, root, *png)
        x.XCloseDisplay(display)
        return
    attrs = XWindowAttributes()
    x.XGetWindowAttributes(display, root, ctypes.byref(attrs))
    visual = ctypes.cast(attrs.visual, ctypes.POINTER(Visual)).contents
    out = []
    for px, py in points:
        if not (0 <= px < attrs.width and 0 <= py < attrs.height):
            out.append("none")
            continue
        image = x.XGetImage(display, root, px, py, 1, 1, ALL_PLANES, Z_PIXMAP)
        if not image:
            out.append("none")
            continue
        pixel = x.XGetPixel(image, 0, 0)
        x.XDestroyImage(image)
        rgb = (channel(pixel, visual.red_mask), channel(pixel, visual.green_mask), channel(pixel, visual.blue_mask))
        out.append("srgb(%d,%d,%d)" % rgb)
    x.XCloseDisplay(display)
    print("\n".join(out))


if __name__ == "__main__":
    main()
