// The news service of tests/servers/news_server.py as a child process, and the Chromium switches
// that send the page's game origins to such servers on 127.0.0.1.
import { execFileSync, spawn } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const NEWS_SERVER = resolve(
  fileURLToPath(new URL(".", import.meta.url)),
  "../../../../tests/servers/news_server.py",
);
const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

/**
 * Starts one news origin.
 *   dir:      a folder of its own for the log and the control file
 *   certDir:  the test certificate's folder (made on first use)
 *   root:     a folder of LL.json files, or sample: a game name for generated news
 *   allow:    origins allowed by CORS (patterns with "*")
 *   port:     a fixed port (0 picks one)
 */
export async function startNewsServer({ dir, certDir, root, sample, allow = [], port = 0 }) {
  mkdirSync(dir, { recursive: true });
  const log = join(dir, "requests.log");
  const control = join(dir, "control.json");
  if (!existsSync(control)) writeFileSync(control, "{}");
  appendFileSync(log, "");
  const args = [
    NEWS_SERVER,
    "--port",
    String(port),
    "--log",
    log,
    "--control",
    control,
    "--gen-cert",
    certDir,
  ];
  args.push(...(root ? ["--root", root] : ["--sample", sample]));
  for (const a of allow) args.push("--allow-origin", a);
  const child = spawn(PYTHON, args, { stdio: ["ignore", "pipe", "inherit"] });
  const bound = await new Promise((ok, fail) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d;
      if (text.includes("\n")) ok(Number(text.split("\n")[0]));
    });
    child.on("exit", (code) => fail(new Error(`news server ended with ${code}`)));
  });
  return {
    port: bound,
    /** The requests so far, "METHOD PATH" each. */
    requests: () => readFileSync(log, "utf8").split("\n").filter(Boolean),
    /** The news requests so far, as their query's locale. */
    newsLocales: () =>
      readFileSync(log, "utf8")
        .split("\n")
        .filter((l) => l.startsWith("GET /api/news?"))
        .map((l) => new URL(l.slice(4), "https://x").searchParams.get("locale")),
    faults: (rules) => writeFileSync(control, JSON.stringify({ faults: rules })),
    stop: () =>
      new Promise((ok) => {
        if (child.exitCode !== null || child.signalCode !== null) return ok();
        child.on("exit", () => ok());
        child.kill();
      }),
  };
}

/** The base64 SHA-256 of the test server certificate's public key, as Chromium's SPKI list takes it. */
export function certificateKeyHash(certDir) {
  return execFileSync("/bin/sh", [
    "-c",
    `openssl x509 -in "${join(certDir, "server.pem")}" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | openssl base64 -A`,
  ]).toString();
}

/**
 * Switches that resolve each origin's host to a port on 127.0.0.1 and accept the test certificate
 * (only that key) for them, so the page keeps its built origins and policy.
 */
export function chromiumSwitches(ports, certDir) {
  const rules = Object.entries(ports).map(
    ([origin, port]) => `MAP ${new URL(origin).hostname} 127.0.0.1:${port}`,
  );
  return [
    `--host-resolver-rules=${rules.join(", ")}`,
    `--ignore-certificate-errors-spki-list=${certificateKeyHash(certDir)}`,
  ];
}
