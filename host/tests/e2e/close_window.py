#!/usr/bin/python3
"""Asks a window to close the way a window manager's close button does (WM_DELETE_WINDOW)."""
import sys

from Xlib import X, display, protocol

dpy = display.Display()
window = dpy.create_resource_object("window", int(sys.argv[1]))
protocols = dpy.intern_atom("WM_PROTOCOLS")
delete = dpy.intern_atom("WM_DELETE_WINDOW")
event = protocol.event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
window.send_event(event, event_mask=X.NoEventMask)
dpy.flush()
