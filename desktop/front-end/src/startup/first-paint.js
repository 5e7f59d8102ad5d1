(function () {
  var floors = { dark: "#141414", light: "#e8e8e8", "hc-dark": "#000000", "hc-light": "#ffffff" };
  var background = "#141414";
  var scheme = "dark";
  try {
    var raw = window.localStorage.getItem("qv-theme");
    if (raw) {
      var cached = JSON.parse(raw);
      var prefersDark = !window.matchMedia || window.matchMedia("(prefers-color-scheme: dark)").matches;
      var side = cached.mode === "light" || (cached.mode === "system" && !prefersDark) ? cached.light : cached.dark;
      var light = side.base === "light";
      var floor = side.tokens ? side.tokens["--color-surface-floor"] : undefined;
      var accepted = typeof floor === "string" && (!window.CSS || !CSS.supports || CSS.supports("color", floor));
      if (accepted) background = floor;
      else if (Object.prototype.hasOwnProperty.call(floors, side.preset)) background = floors[side.preset];
      else background = light ? "#e8e8e8" : "#141414";
      scheme = light ? "light" : "dark";
    }
  } catch (e) {
    background = "#141414";
    scheme = "dark";
  }
  var root = document.documentElement;
  root.style.setProperty("background-color", background);
  root.style.setProperty("color-scheme", scheme);
})();
