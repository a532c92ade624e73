/* Console bridge: lets a Customer Console page inside the desktop UI's frame
 * ask the desktop UI (its parent window) to run a local capability.
 * window.sorviDesktop.invokeLocal(capabilityId, params) resolves with the
 * result message, or rejects with its error, "local cap failed" or, after
 * 120 s without an answer, "local cap timeout". */
(function () {
  'use strict';
  var w = window;
  if (w.__SORVI_BRIDGE__) return;
  w.__SORVI_BRIDGE__ = true;
  w.__SORVI_DESKTOP__ = true;

  var TIMEOUT_MS = 120000;
  var SHELL_HTTP_PORT = 18599;
  // A console page served beside a test shell whose HTTP port is moved names
  // that port on this script's element (data-ui-port="41001"); it then takes
  // the place of 18599. Only the including page can say so, never the page
  // that frames it. Anything but a number 1..65535 keeps 18599.
  var script = document.currentScript;
  var named = script && script.dataset ? script.dataset.uiPort : undefined;
  if (typeof named === 'string' && /^[0-9]{1,5}$/.test(named) && +named >= 1 && +named <= 65535) {
    SHELL_HTTP_PORT = +named;
  }
  // The origins the desktop UI is served from. Requests go to these only,
  // and only answers from the parent window at one of them count.
  var UI_ORIGINS = [
    'ondrik://localhost',
    'http://127.0.0.1:' + SHELL_HTTP_PORT,
    'http://localhost:' + SHELL_HTTP_PORT,
    'http://127.0.0.1:1425',
    'http://localhost:1425'
  ];

  function newRequestId() {
    return 'cap_' + Date.now() + '_' + Math.random().toString(36).slice(2, 8);
  }

  function askLocalCap(capabilityId, params) {
    return new Promise(function (resolve, reject) {
      var id = newRequestId();
      var timer = null;
      function onMessage(event) {
        if (event.source !== w.parent) return;
        if (UI_ORIGINS.indexOf(event.origin) < 0) return;
        var data = event.data || {};
        if (data.type !== 'sorvi:local-cap-result' || data.id !== id) return;
        w.removeEventListener('message', onMessage);
        clearTimeout(timer);
        if (data.ok === true) resolve(data);
        else reject(new Error(data.error || 'local cap failed'));
      }
      w.addEventListener('message', onMessage);
      var request = { type: 'sorvi:local-cap', id: id, capabilityId: capabilityId, params: params || {} };
      for (var i = 0; i < UI_ORIGINS.length; i++) {
        try {
          w.parent.postMessage(request, UI_ORIGINS[i]);
        } catch (e) {
          // this browser cannot name that origin; the others still go out
        }
      }
      timer = setTimeout(function () {
        w.removeEventListener('message', onMessage);
        reject(new Error('local cap timeout'));
      }, TIMEOUT_MS);
    });
  }

  w.sorviDesktop = { isDesktop: true, invokeLocal: askLocalCap };
  try {
    document.documentElement.dataset.sorviDesktop = '1';
  } catch (e) {
    // no document element yet
  }
})();
