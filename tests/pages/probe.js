// A page of the tests' own: it reports what the web view let it do on
// standard output, and carries out calls that arrive as events.
(async function () {
  'use strict';
  const send = (line) => hostBridge.invoke('send_command', { line: line });
  const color = (id) => getComputedStyle(document.getElementById(id)).color;
  await send('probe: bridge=' + typeof hostBridge + ' inline=' + (window.inlineRan === true) +
    ' nonce-style=' + color('styled') + ' plain-style=' + color('unnonced'));
  await hostBridge.listen('morvo://event', (message) => {
    let event = null;
    try { event = JSON.parse(message.payload); } catch (err) { send('unparseable: ' + err); return; }
    if (event.cmd !== undefined) {
      hostBridge.invoke(event.cmd, event.args).then(
        (reply) => send('ok: ' + JSON.stringify(reply)),
        (err) => send('err: ' + err));
    } else {
      send('event: ' + message.payload);
    }
  });
  await send('ready');
})();
