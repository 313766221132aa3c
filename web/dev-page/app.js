// A small page of the shell's own that exercises the bridge until the launcher's page is built.
const internals = window.__QX_SHELL__;
const log = (line) => { document.getElementById("log").textContent += line + "\n"; };
const show = (label, p) => p.then((v) => log(`${label}: ${JSON.stringify(v)}`), (e) => log(`${label} failed: ${e}`));

document.getElementById("shell").textContent = internals ? "Running inside the launcher shell." : "Not inside the launcher shell.";
if (internals) {
  const invoke = internals.invoke;
  const onEvent = internals.addCallback((e) => log(`${e.event}: ${JSON.stringify(e.payload)}`));
  for (const event of ["game://progress", "game://closed"]) {
    invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: onEvent });
  }
  document.getElementById("minimize").onclick = () => invoke("plugin:window|minimize", { label: "main" });
  document.getElementById("close").onclick = () => invoke("plugin:window|close", { label: "main" });
  document.getElementById("settings").onclick = () => show("settings_get", invoke("settings_get"));
  document.getElementById("status").onclick = () => show("game_status", invoke("game_status", { game: "glimmerdale" }));
  document.getElementById("folder").onclick = () =>
    show("folder", invoke("plugin:dialog|open", { options: { directory: true, title: "Install folder" } }));
  document.getElementById("ask").onclick = () =>
    show("answer", invoke("plugin:dialog|message", { message: "Continue?", title: "Tarvessin", kind: "warning", buttons: "YesNo" }));
}
