#!/usr/bin/env python3
"""Tries to take the pointer and the keyboard of the X server that DISPLAY names, as any other
client would, and lets them go again. Prints "pointer keyboard" with each result: 0 is taken,
1 means another client holds it (AlreadyGrabbed), 3 the server refused (GrabFrozen). Exits 0 when
both were taken.
"""

import ctypes
import sys

x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_int,
                           ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                            ctypes.c_ulong]
x.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]

GRAB_MODE_ASYNC = 1
CURRENT_TIME = 0

display = x.XOpenDisplay(None)
if not display:
    print("cannot open the display")
    sys.exit(2)
root = x.XDefaultRootWindow(display)
pointer = x.XGrabPointer(display, root, 0, 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC, 0, 0, CURRENT_TIME)
keyboard = x.XGrabKeyboard(display, root, 0, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC, CURRENT_TIME)
x.XUngrabPointer(display, CURRENT_TIME)
x.XUngrabKeyboard(display, CURRENT_TIME)
x.XCloseDisplay(display)
print(pointer, keyboard)
sys.exit(0 if pointer == 0 and keyboard == 0 else 1)
