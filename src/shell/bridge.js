// The host bridge: defines `hostBridge` before the page's own first script.
// Page -> host goes through the "morvo" script message handler, whose reply
// is {"ok": value} or {"err": text}; host -> page comes as calls of
// window.__MORVO_BRIDGE__.deliver(message), written by the host's JSON writer.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__MORVO_BRIDGE__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.morvo;
  if (!channel) return;

  var listeners = new Map();
  var nextId = 1;

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function call(cmd, args) {
    var message;
    try {
      if (isBytes(args)) {
        var view = args instanceof ArrayBuffer ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = JSON.stringify({ cmd: String(cmd), bytes: Array.from(view) });
      } else {
        message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      }
    } catch (err) {
      return Promise.reject(String(err && err.message ? err.message : err));
    }
    return channel.postMessage(message).then(function (reply) {
      if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
      return reply ? reply.ok : null;
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var id = nextId++;
    listeners.set(id, { event: String(event), handler: handler });
    return call('plugin:event|listen', { event: String(event), handler: id }).then(function () {
      return function unlisten() {
        listeners.delete(id);
        return call('plugin:event|unlisten', { event: String(event), eventId: id });
      };
    }, function (err) {
      listeners.delete(id);
      throw err;
    });
  }

  var DROP_KINDS = [
    ['morvo-shell://drag-enter', 'enter'],
    ['morvo-shell://drag-over', 'over'],
    ['morvo-shell://drag-drop', 'drop'],
    ['morvo-shell://drag-leave', 'leave'],
  ];

  function onFileDrop(handler) {
    if (typeof handler !== 'function') return Promise.reject('onFileDrop needs a handler function');
    return Promise.all(DROP_KINDS.map(function (kind) {
      return listen(kind[0], function (message) {
        var p = message.payload || {};
        handler({
          event: message.event,
          id: message.id,
          payload: { type: kind[1], paths: p.paths || [], position: p.position || { x: 0, y: 0 } },
        });
      });
    })).then(function (unlistens) {
      return function unlisten() {
        return Promise.all(unlistens.map(function (u) { return u(); }));
      };
    });
  }

  function deliver(message) {
    // Ids start again in every document: a delivery chosen for the one
    // before must not reach a listener of another channel that took its id.
    var listener = listeners.get(message.id);
    if (!listener || listener.event !== message.event) return;
    try {
      listener.handler(message);
    } catch (err) {
      console.error(err);
    }
  }

  Object.defineProperty(window, '__MORVO_BRIDGE__', {
    value: Object.freeze({ deliver: deliver }),
  });
  Object.defineProperty(window, 'hostBridge', {
    value: Object.freeze({
      invoke: function (cmd, args) { return call(cmd, args); },
      listen: listen,
      emit: function (event, payload) {
        return call('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
      },
      beginWindowDrag: function () { return call('plugin:window|start_dragging', {}); },
      onFileDrop: onFileDrop,
    }),
    enumerable: true,
  });
})();
