// Page-side tests of the shell, run inside the real web view. Each check reports one line
// "ok NAME" or "FAIL NAME: detail" through the bridge; the test program reads them on stdout.
const internals = window.__QX_SHELL__;
const invoke = (cmd, args) => internals.invoke(cmd, args);
const report = (line) => invoke("report", { line });
const results = [];

async function check(name, body) {
  try {
    await body();
    results.push(report("ok " + name));
  } catch (e) {
    results.push(report("FAIL " + name + ": " + (e && e.message ? e.message : String(e))));
  }
}
function expect(cond, detail) { if (!cond) throw new Error(detail); }
async function rejects(promise) {
  try { await promise; } catch (e) { return String(e); }
  throw new Error("resolved, expected a refusal");
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("never: " + what);
    await sleep(20);
  }
}
// A refused navigation leaves no trace in the page; the shell notes it, so a check can wait for it.
const shellRefused = (url) =>
  until("the shell refused " + url, async () => (await invoke("refused_navigations", {})).includes(url));
// The page's policy reports what it blocks.
const policyBlocked = (test) => {
  let seen = false;
  const note = (e) => { if (test(e)) seen = true; };
  document.addEventListener("securitypolicyviolation", note);
  return async () => {
    await until("the policy's report", () => seen);
    document.removeEventListener("securitypolicyviolation", note);
  };
};
// Whether deliveries for callback `id` still reach a handler: only a handler reads the probe's index.
const registered = (id) => {
  let read = false;
  window.__TARVESSIN_DELIVER__(id, { get index() { read = true; return -1; } });
  return read;
};

async function suite() {
  await check("in shell", async () => {
    expect(typeof internals.invoke === "function" && typeof internals.addCallback === "function", "no internals");
    expect(internals.windowLabel === "main", "label");
  });
  await check("inline script admitted by hash", async () => expect(window.inlineScriptRan === true, "inline script blocked"));
  await check("inline script of a CR LF file admitted by hash", async () => expect(window.crlfScriptRan === true, "inline script blocked"));
  await check("unknown inline script blocked", async () => {
    const blocked = policyBlocked((e) => e.effectiveDirective.startsWith("script-src"));
    const s = document.createElement("script");
    s.textContent = "window.injectedRan = true;";
    document.head.appendChild(s);
    await blocked();
    expect(window.injectedRan !== true, "an inline script without a hash ran");
  });
  await check("invoke reply", async () => {
    const value = { a: 1, b: "x", c: [true, null], d: "п" };
    const got = await invoke("echo", { value });
    expect(same(got, value), JSON.stringify(got));
  });
  await check("invoke error text", async () => {
    const e = await rejects(invoke("fail", { text: "boom: inner cause" }));
    expect(e === "boom: inner cause", e);
  });
  await check("argument messages carry no position", async () => {
    const e = await rejects(invoke("read_string", { value: null }));
    expect(e === "invalid type: null, expected a string", e);
  });
  await check("unknown command", async () => {
    const e = await rejects(invoke("no_such_command", {}));
    expect(e === "Command no_such_command not found", e);
  });
  await check("event", async () => {
    let got;
    const arrived = new Promise((resolve) => {
      const handler = internals.addCallback((e) => { got = e; resolve(); });
      invoke("plugin:event|listen", { event: "test://ping", target: { kind: "Any" }, handler }).then((id) => { got = { listener: id }; });
    });
    const listener = await invoke("plugin:event|listen", { event: "test://other", target: { kind: "Any" },
      handler: internals.addCallback(() => { throw new Error("wrong event delivered"); }) });
    expect(typeof listener === "number", "listener id");
    await sleep(20);
    const id = got.listener;
    await invoke("emit", { event: "test://ping", payload: { n: 7 } });
    await Promise.race([arrived, sleep(5000)]);
    expect(got && got.event === "test://ping" && got.id === id && same(got.payload, { n: 7 }), JSON.stringify(got));
  });
  await check("channel transport: 100 messages in order, then the end", async () => {
    const seen = [];
    let end = null;
    const closed = new Promise((resolve) => {
      const id = internals.addCallback((raw) => {
        if ("end" in raw) { end = raw.index; resolve(); } else seen.push([raw.index, raw.message.n]);
      });
      invoke("stream", { channel: "__QX_CHANNEL__:" + id, count: 100 });
    });
    await Promise.race([closed, sleep(5000)]);
    expect(seen.length === 100, "got " + seen.length);
    expect(seen.every(([i, n], k) => i === k && n === k), "out of order");
    expect(end === 100, "end " + end);
  });
  await check("channel object: ordered handling and release", async () => {
    const got = [];
    const ch = new internals.Channel((m) => got.push(m.n));
    await invoke("stream", { channel: ch, count: 100 });
    // The messages travel apart from the answer; the channel lets its callback go once the end
    // has come after the last of them.
    await until("the channel's end", () => !registered(ch.id));
    expect(got.length === 100 && got.every((n, k) => n === k), "handled " + got.length);
    // Early messages wait for their predecessors.
    const late = [];
    const ch2 = new internals.Channel((m) => late.push(m));
    window.__TARVESSIN_DELIVER__(ch2.id, { index: 1, message: "b" });
    window.__TARVESSIN_DELIVER__(ch2.id, { index: 2, end: true });
    expect(late.length === 0, "handled before its predecessor");
    window.__TARVESSIN_DELIVER__(ch2.id, { index: 0, message: "a" });
    expect(same(late, ["a", "b"]), JSON.stringify(late));
    window.__TARVESSIN_DELIVER__(ch2.id, { index: 3, message: "c" });
    expect(late.length === 2, "a released channel still handles messages");
  });
  for (const op of ["plugin:dialog|save", "plugin:process|exit", "plugin:window|set_size", "plugin:window|toggle_maximize", "plugin:fs|read_file"]) {
    await check("refused " + op, async () => {
      const e = await rejects(invoke(op, { label: "main", width: 100, height: 100 }));
      expect(e === op + " not allowed", e);
    });
  }
  await check("window operation on another label refused", async () => {
    const e = await rejects(invoke("plugin:window|minimize", { label: "other" }));
    expect(e === "window not found", e);
  });
  await check("open_url with a named program refused", async () => {
    const o = await invoke("origins", {});
    const e = await rejects(invoke("plugin:opener|open_url", { url: o.site, with: "/bin/sh" }));
    expect(e.includes("not allowed"), e);
  });
  const o = await invoke("origins", {});
  const admitted = [o.site, o.site + "/account", o.site + "/register", o.orvaldeSite + "/de/news/first-snow"];
  for (const url of admitted) {
    await check("opener admits " + url, async () => {
      const r = await invoke("plugin:opener|open_url", { url });
      expect(r === null, JSON.stringify(r));
    });
  }
  const refused = [o.mirror, o.mirror + "/account", o.orvaldeMirror + "/news/x", o.site.replace("https:", "http:") + "/account",
    o.site + ".evil.test/", o.site + "evil.test", o.orvaldeSite + ".attacker.test/news"];
  for (const url of refused) {
    await check("opener refuses " + url, async () => {
      const e = await rejects(invoke("plugin:opener|open_url", { url }));
      expect(e === "Not allowed to open url " + url, e);
    });
  }
  await check("links for a new window open in the browser within the scope", async () => {
    for (const href of [o.site + "/news/from-link", o.mirror + "/news/from-link"]) {
      const a = document.createElement("a");
      a.href = href;
      a.target = "_blank";
      a.textContent = "link";
      document.body.appendChild(a);
      a.click();
      a.remove();
    }
    await sleep(300);
  });
  await check("serving: every route answers the HTML shell with the policy", async () => {
    const index = await fetch("/index.html");
    const text = await index.text();
    const csp = index.headers.get("content-security-policy");
    expect(csp && csp.includes("script-src 'self' 'sha256-"), "policy " + csp);
    for (const path of ["/", "/200.html", "/404.html", "/no/such/route"]) {
      const r = await fetch(path);
      expect((await r.text()) === text, path + " body");
      expect(r.headers.get("content-security-policy") === csp, path + " policy");
      expect(r.headers.get("content-type").startsWith("text/html"), path + " type");
    }
    const js = await fetch("/test.js");
    expect(js.headers.get("content-type").startsWith("text/javascript"), "script type " + js.headers.get("content-type"));
    expect(js.headers.get("content-security-policy") === null, "policy on a script");
  });
  await check("navigation away from the own origin refused", async () => {
    const here = location.href;
    for (const url of ["https://tarvessin.example/", "data:text/html,<p>x</p>"]) {
      location.href = url;
      await shellRefused(url);
      expect(location.href === here, "navigated to " + location.href);
    }
    // A file address the web view refuses itself, without asking the shell. Its load starts once
    // the script has let go (before the timer below); a navigation started after it is asked
    // about only once that one is over.
    location.href = "file:///etc/hostname";
    await sleep(0);
    const after = "https://tarvessin.example/?after-file";
    location.href = after;
    await shellRefused(after);
    expect(location.href === here, "navigated to " + location.href);
    expect(window.open("https://tarvessin.example/") === null, "a new window opened");
  });
  await check("frames cannot load another origin", async () => {
    const url = "https://tarvessin.example/?frame";
    // The page's policy keeps frames to its own origin; were it to let one through, the shell
    // would refuse the frame's navigation. Either says so.
    const blocked = policyBlocked((e) => e.blockedURI.startsWith("https://tarvessin.example"));
    const frame = document.createElement("iframe");
    frame.src = url;
    document.body.appendChild(frame);
    await Promise.race([blocked(), shellRefused(url)]);
    // Still the empty document of our own origin, so readable, and without the bridge.
    expect(frame.contentWindow.location.href === "about:blank", frame.contentWindow.location.href);
    expect(frame.contentWindow.__QX_SHELL__ === undefined, "bridge injected into a frame");
    frame.remove();
  });
  await Promise.all(results);
}

async function main() {
  const mode = await invoke("mode", {});
  if (mode === "idle") {
    await report("ready");
    return;
  }
  if (mode === "sizes") {
    // Every size the page is laid out at, once the window's change has come all the way through.
    window.addEventListener("resize", () => report("size " + innerWidth + "x" + innerHeight));
    await report("ready");
    return;
  }
  if (mode === "hide") {
    await invoke("hide", {});
    await report("hidden");
    return;
  }
  if (mode === "dialogs") {
    const folder = await invoke("folder", {});
    const args = { message: "Remove the game?", title: "Tarvessin", kind: "warning", buttons: "YesNo" };
    await report("yes-no " + JSON.stringify(await invoke("plugin:dialog|message", args)));
    await report("yes-no " + JSON.stringify(await invoke("plugin:dialog|message", args)));
    const options = { directory: true, defaultPath: folder, title: "Install folder" };
    await report("folder " + JSON.stringify(await invoke("plugin:dialog|open", { options })));
    await report("folder " + JSON.stringify(await invoke("plugin:dialog|open", { options })));
    await report("confirm " + confirm("Install now?"));
    await report("confirm " + confirm("Install now?"));
    alert("Installed.");
    await report("alert closed");
    await invoke("done", {});
    return;
  }
  if (mode === "picker") {
    const options = { directory: true, defaultPath: await invoke("folder", {}), title: "Install folder" };
    try {
      await report("folder " + JSON.stringify(await invoke("plugin:dialog|open", { options })));
    } catch (e) {
      await report("folder failed " + e);
    }
    await invoke("done", {});
    return;
  }
  if (mode === "covered") {
    const handler = internals.addCallback((e) => report("covered " + JSON.stringify(e.payload)));
    await invoke("plugin:event|listen", { event: "window://covered", target: { kind: "Any" }, handler });
    await report("listening");
    return;
  }
  if (mode === "slow-exit") {
    await invoke("plugin:window|close", { label: "main" });
    return;
  }
  if (mode === "minimize" || mode === "close") {
    await invoke("plugin:window|" + mode, { label: "main" });
    await report(mode + " answered");
    return;
  }
  const kept = localStorage.getItem("tarvessin-test");
  if (kept) {
    await report("storage " + kept);
    await invoke("done", {});
    return;
  }
  await suite();
  localStorage.setItem("tarvessin-test", "kept-" + Date.now());
  await report("restarting");
  await invoke("plugin:process|restart", {});
}

main().catch((e) => report("FAIL main: " + e));
