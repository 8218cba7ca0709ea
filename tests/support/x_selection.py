#!/usr/bin/env python3
"""Waits until a selection of the X server that DISPLAY names has an owner, as a tray host owns
_NET_SYSTEM_TRAY_S0 once it is ready to take icons. Exits 0 once it has one, 1 if it still has
none after the given seconds.
   x_selection.py <selection> <seconds>
"""

import ctypes
import sys
import time

x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XGetSelectionOwner.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]

display = x.XOpenDisplay(None)
if not display:
    print("cannot open the display")
    sys.exit(2)
selection = x.XInternAtom(display, sys.argv[1].encode(), 0)
deadline = time.monotonic() + float(sys.argv[2])
owned = False
while not owned and time.monotonic() < deadline:
    owned = x.XGetSelectionOwner(display, selection) != 0
    if not owned:
        time.sleep(0.02)
x.XCloseDisplay(display)
sys.exit(0 if owned else 1)
