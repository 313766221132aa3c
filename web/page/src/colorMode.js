// The colour-mode script of the HTML shell: runs before anything is shown. The stored preference
// (dark when none or when storage cannot be read); "system" follows the system's scheme, dark when
// it prefers neither; a mode forced on the root element wins. The build inlines this file.
(() => {
  const root = document.documentElement;
  let preference = "dark";
  try {
    preference = localStorage.getItem("tarvessin-color-mode") || "dark";
  } catch {
    // Storage blocked (a private window): keep the dark default.
  }
  let mode = preference;
  if (preference === "system")
    mode =
      ["dark", "light"].find((m) => window.matchMedia?.(`(prefers-color-scheme: ${m})`).matches) || "dark";
  const forced = root.getAttribute("data-color-mode-forced");
  if (forced) mode = forced;
  root.classList.add(mode);
  window.__COLOR_MODE__ = { preference, value: mode };
})();
