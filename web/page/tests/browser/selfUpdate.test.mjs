// The self-update banner on the main screen against a scripted shell: the banner for a newer
// launcher, the download on its channel, source by source, the restart, the failure toast with the
// release kept for another press, the button held while a game job runs, and nothing outside the
// shell. Shots in English and Arabic go to the shot folder.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { DEFAULT_DIRS, DEFAULT_SETTINGS, notInstalled, openPage, deferred, until } from "./harness.mjs";

const texts = (code) =>
  JSON.parse(readFileSync(new URL(`../../src/locales/${code}.json`, import.meta.url), "utf8"));
const EN = texts("en");
const fill = (text, params) => text.replace(/\{(\w+)\}/g, (_, name) => String(params[name]));

const MIB = 2 ** 20;
const RELEASE = { version: "0.1.27", notes: "Faster downloads" };

function shell({ locale = "en", status = notInstalled("glimmerdale"), extra = {} } = {}) {
  return {
    settings_get: () => [{ ...structuredClone(DEFAULT_SETTINGS), locale }, structuredClone(DEFAULT_DIRS)],
    game_status: ({ game }) => (game === "glimmerdale" ? status : notInstalled(game)),
    self_update_check: () => RELEASE,
    ...extra,
  };
}

const banner = (app) => app.page.locator('[data-test="self-update"]');
const button = (app) => banner(app).getByRole("button", { name: EN.self.install });
// The banner's one button, in any language.
const bannerButton = (app) => banner(app).getByRole("button");
const bannerText = async (app) => (await banner(app).textContent()).replace(/\s+/g, " ").trim();

describe("self-update banner", () => {
  it("downloads with progress per source, then restarts the launcher", async () => {
    const installing = deferred();
    let channel;
    const app = await openPage({
      handlers: shell({
        extra: {
          self_update_install: ({ progress }) => {
            channel = progress;
            return installing.promise;
          },
        },
      }),
    });
    try {
      await banner(app).waitFor();
      assert.equal(app.sent("self_update_check").length, 1);
      assert.ok((await bannerText(app)).includes(fill(EN.self.title, { v: "0.1.27" })));
      assert.ok((await bannerText(app)).includes(EN.self.lead));
      assert.ok(!(await bannerText(app)).includes(RELEASE.notes));
      await app.shot("self-update-en");

      await button(app).click();
      await until("install sent", () => channel);
      assert.match(channel, /^__QX_CHANNEL__:\d+$/);
      assert.equal(await button(app).isDisabled(), true);
      // [message, what the banner says afterwards]
      const steps = [
        [{ got: 4 * MIB, size: 40 * MIB }, fill(EN.self.progress, { got: "4 MB", size: "40 MB" })],
        [{ got: 10 * MIB, size: 40 * MIB }, fill(EN.self.progress, { got: "10 MB", size: "40 MB" })],
        [{ got: 0, size: null }, EN.self.lead],
        [{ got: 1.5 * MIB, size: 40 * MIB }, fill(EN.self.progress, { got: "1.5 MB", size: "40 MB" })],
      ];
      for (const [message, shown] of steps) {
        await app.channelSend(channel, message);
        await until(`banner says "${shown}"`, async () => (await bannerText(app)).includes(shown));
        if (message.got === 10 * MIB) await app.shot("self-update-progress-en");
      }
      assert.equal(app.sent("plugin:process|restart").length, 0);
      installing.resolve(null);
      await until("restart sent", () => app.sent("plugin:process|restart").length === 1);
      assert.deepEqual(app.sent("plugin:process|restart")[0].args, {});
    } finally {
      await app.close();
    }
  });

  it("shows a failed install as a generic error and keeps the same release for another press", async () => {
    const first = "error sending request for url (https://tarvessin.example/dl/setup.exe)";
    const failures = [first, "signature mismatch"];
    const app = await openPage({
      handlers: shell({
        extra: {
          self_update_install: () => {
            throw failures.shift();
          },
        },
      }),
    });
    try {
      await button(app).click();
      const slot = (name) => app.page.locator(`[data-slot=${name}]`).allInnerTexts();
      await until("error toast", async () => (await slot("title")).includes(EN.errors.generic));
      assert.ok((await slot("description")).includes(first));
      await until("button usable again", async () => !(await button(app).isDisabled()));
      assert.ok((await bannerText(app)).includes(fill(EN.self.title, { v: "0.1.27" })));
      await app.shot("self-update-failed-en");
      await button(app).click();
      await until("second install", () => app.sent("self_update_install").length === 2);
      assert.equal(app.sent("plugin:process|restart").length, 0);
    } finally {
      await app.close();
    }
  });

  for (const locale of ["en", "ar"]) {
    it(`a second press after a failed install does not show the last attempt's size, in ${locale}`, async () => {
      const TX = texts(locale);
      const attempts = [];
      const app = await openPage({
        handlers: shell({
          locale,
          extra: {
            self_update_install: ({ progress }) => {
              const attempt = deferred();
              attempts.push({ progress, attempt });
              return attempt.promise;
            },
          },
        }),
      });
      try {
        await banner(app).waitFor();
        await bannerButton(app).click();
        await until("first install", () => attempts.length === 1);
        await app.channelSend(attempts[0].progress, { got: 30 * MIB, size: 40 * MIB });
        await until("progress shown", async () => !(await bannerText(app)).includes(TX.self.lead));
        attempts[0].attempt.reject("connection reset");
        await until("button usable again", async () => !(await bannerButton(app).isDisabled()));
        await bannerButton(app).click();
        await until("second install", () => attempts.length === 2);
        await app.settled();
        assert.ok((await bannerText(app)).includes(TX.self.lead), await bannerText(app));
        await app.shot(`self-update-again-${locale}`);
      } finally {
        await app.close();
      }
    });
  }

  it("holds the button while a game job runs", async () => {
    const job = deferred();
    const older = { ...notInstalled("glimmerdale"), installed: "1.4.1", playable: true, download: 120 * MIB };
    const app = await openPage({
      handlers: shell({ status: older, extra: { game_update: () => job.promise } }),
    });
    try {
      await banner(app).waitFor();
      assert.equal(await button(app).isDisabled(), false);
      await app.page.locator('[data-test="main-button"][data-state="update"]').click();
      await until("button held", () => button(app).isDisabled());
      job.resolve(null);
      await until("button usable", async () => !(await button(app).isDisabled()));
    } finally {
      await app.close();
    }
  });

  it("in Arabic reads right to left", async () => {
    const app = await openPage({ handlers: shell({ locale: "ar" }) });
    try {
      await banner(app).waitFor();
      // Arabic texts in a banner that runs right to left: the title from the right edge, the
      // button at the left end.
      const AR = texts("ar");
      assert.equal(await banner(app).evaluate((e) => getComputedStyle(e).direction), "rtl");
      const title = banner(app).getByText(fill(AR.self.title, { v: RELEASE.version }));
      const install = banner(app).getByRole("button", { name: AR.self.install });
      const [box, titleBox, installBox] = await Promise.all(
        [banner(app), title, install].map((l) => l.boundingBox()),
      );
      assert.ok(installBox.x + installBox.width <= titleBox.x, "the button stands left of the title");
      assert.ok(
        box.x + box.width - (titleBox.x + titleBox.width) < titleBox.x - box.x,
        "the title keeps right",
      );
      await app.shot("self-update-ar");
    } finally {
      await app.close();
    }
  });

  it("outside the shell never looks and shows no banner", async () => {
    const app = await openPage({ shell: false });
    try {
      await app.page.locator('[data-test="news"]').waitFor();
      assert.equal(await banner(app).count(), 0);
      assert.deepEqual(app.calls, []);
    } finally {
      await app.close();
    }
  });
});
