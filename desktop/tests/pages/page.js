// Test page helpers, reached by the tests through script evaluation in the top frame.
document.documentElement.dataset.module = "ran";

window.received = [];
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
});

window.t = {
  listen(name) {
    return window.__nvBridge.listen(name, (e) => window.received.push(e));
  },
  // Settles with {ok, value} or {ok:false, error} so that rejections can be compared as data.
  async call(cmd, args) {
    try {
      return { ok: true, value: await window.__nvBridge.invoke(cmd, args) };
    } catch (e) {
      return { ok: false, error: e, type: typeof e };
    }
  },
  // Resolves "open" or "error" for a WebSocket to url.
  socket(url) {
    return new Promise((resolve) => {
      let ws;
      try {
        ws = new WebSocket(url);
      } catch (e) {
        resolve("threw " + e.name);
        return;
      }
      ws.onopen = () => {
        ws.close();
        resolve("open");
      };
      ws.onerror = () => resolve("error");
    });
  },
  addFrame(src) {
    return new Promise((resolve) => {
      const f = document.createElement("iframe");
      f.id = "frame";
      f.onload = () => resolve("loaded");
      f.src = src;
      document.body.appendChild(f);
    });
  },
};
