'use strict';
// A tiny GTK window on the test display that offers files by drag and drop,
// so that a real XDND drag, driven by xdotool, can be dropped on Morvo.
const { spawn, spawnSync } = require('node:child_process');

const TITLE = 'pet-host drag source';

// Offers the URIs given as arguments as "text/uri-list" from the whole window.
const SOURCE = `
import sys
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gtk, Gdk
uris = sys.argv[1:]
win = Gtk.Window(title=${JSON.stringify(TITLE)})
win.set_default_size(160, 100)
win.move(20, 20)
box = Gtk.EventBox()
box.add(Gtk.Label(label='drag me'))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect('drag-data-get', lambda w, ctx, data, info, time: data.set_uris(uris))
win.add(box)
win.connect('destroy', Gtk.main_quit)
win.show_all()
Gtk.main()
`;

/** Whether python3 with GTK 3's introspection bindings is there to run the source. */
function available() {
  const r = spawnSync('/usr/bin/python3', ['-c', "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"], {
    stdio: 'ignore',
  });
  return r.status === 0;
}

/** Starts the drag source on `screen`, offering `uris`; `stop()` ends it. */
function startDragSource(screen, uris) {
  const child = spawn('/usr/bin/python3', ['-c', SOURCE, ...uris], { env: screen.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  return {
    title: TITLE,
    get stderr() {
      return stderr;
    },
    stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    },
  };
}

module.exports = { available, startDragSource };
