// Runs first in the real page inside the real web view (the test build adds it to the page's
// HTML shell) and reports what the test cannot see from outside: blocked scripts, console
// errors, uncaught failures, and the page's state once it is shown. Each line goes out through the
// bridge's "report" command; the test program reads them on standard output.
(() => {
  const invoke = (cmd, args) => window.__QX_SHELL__.invoke(cmd, args);
  const report = (line) => invoke("report", { line }).catch(() => {});
  const text = (v) => (v && v.message ? v.message : String(v));

  document.addEventListener("securitypolicyviolation", (e) =>
    report(`PROBLEM blocked ${e.violatedDirective} ${e.blockedURI || "inline"} ${e.sourceFile}:${e.lineNumber}`));
  const consoleError = console.error;
  console.error = (...args) => {
    report("PROBLEM console " + args.map(text).join(" "));
    consoleError.apply(console, args);
  };
  window.addEventListener("error", (e) => report("PROBLEM error " + text(e.error || e.message)));
  window.addEventListener("unhandledrejection", (e) => report("PROBLEM rejection " + text(e.reason)));

  const started = Date.now();
  const shown = () => document.querySelector("#app > *") && document.documentElement.lang === "de";
  const timer = setInterval(async () => {
    if (!shown()) {
      if (Date.now() - started > 90000) {
        clearInterval(timer);
        await report("PROBLEM the page did not show within 90 s");
        invoke("done", {});
      }
      return;
    }
    clearInterval(timer);
    await document.fonts.ready;
    const root = document.documentElement;
    await report(`STATE lang=${root.lang} dir=${root.dir} mode=${root.classList.contains("dark") ? "dark" : "none"}` +
      ` config=${typeof window.__PAGE_CONFIG__ === "object"} font=${document.fonts.check("16px 'Public Sans'")}`);
    // Late failures (lazily loaded screens, first status answers) still count.
    setTimeout(() => invoke("done", {}), 1500);
  }, 50);
})();
