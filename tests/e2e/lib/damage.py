#!/usr/bin/env python3
"""Prints one line, the monotonic time in ms, each time a picture reaches the
X window given in hex or decimal, as the DAMAGE extension reports it. Ends
when its standard input closes or the display goes."""
import ctypes
import os
import select
import sys
import time

x11 = ctypes.CDLL('libX11.so.6')
damage = ctypes.CDLL('libXdamage.so.1')
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
x11.XPending.argtypes = [ctypes.c_void_p]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
damage.XDamageCreate.restype = ctypes.c_ulong
damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
damage.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]

REPORT_NON_EMPTY = 3  # one event each time the damage goes from empty to not

display = x11.XOpenDisplay(None)
if not display:
    sys.exit('damage: no display')
event_base, error_base = ctypes.c_int(), ctypes.c_int()
if not damage.XDamageQueryExtension(display, ctypes.byref(event_base), ctypes.byref(error_base)):
    sys.exit('damage: no DAMAGE extension')
handle = damage.XDamageCreate(display, int(sys.argv[1], 0), REPORT_NON_EMPTY)
x11.XSync(display, 0)
print('ready', flush=True)
event = ctypes.create_string_buffer(192)  # an XEvent
connection = x11.XConnectionNumber(display)
while True:
    # XPending reads what has come and flushes the subtractions; events that a
    # call took in stay in Xlib's queue, where select would not see them.
    while x11.XPending(display):
        x11.XNextEvent(display, event)
        if ctypes.c_int.from_buffer(event).value == event_base.value:
            # Emptied again, so the next picture is told too.
            damage.XDamageSubtract(display, handle, 0, 0)
            print(round(time.monotonic() * 1000), flush=True)
    ready, _, _ = select.select([connection, sys.stdin], [], [], 0.05)
    if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
        break
