// The dialogs of the page: options, links from the browser, the update dialog and quitting.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { screenshot, until } from "./harness.mjs";
import { DICTS, en, files, withProgram, pageOf, toastTitles, waitCompleted } from "./suite.mjs";

describe("dialogs", () => {
  test("options saved in another language reload the page in it, keeping the stored keys", async (t) => {
    const program = await withProgram(t);
    const settings = await program.api("settings");
    await program.api("settings", { ...settings, onefichier_key: "stored-key" });
    const page = await pageOf(t, program);

    await page.click("#btn-options");
    await page.locator("#dlg-options").waitFor({ state: "visible" });
    await page.click("#tab-hosts");
    assert.equal(await page.textContent("#of-state"), en["key.api"]);
    assert.equal(await page.getAttribute("#of-key", "placeholder"), en["key.keep"]);
    await screenshot(page, "options");
    await page.click("#tab-general");
    await page.selectOption("#opt-lang", "fr");
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/settings") && r.method() === "POST");
    const reloaded = page.waitForEvent("load");
    await page.click("#opt-save");
    const body = JSON.parse((await sent).postData());
    assert.equal(body.language, "fr");
    assert.ok(!("onefichier_key" in body) && !("sendnow_key" in body), JSON.stringify(body));
    await reloaded;
    await page.waitForFunction(() => document.querySelector("#status-left")?.textContent !== "");
    assert.equal(await page.getAttribute("html", "lang"), "fr");
    assert.equal(await page.textContent("#tool-resume-all span"), DICTS.fr["tool.resume_all"]);
    assert.equal((await program.api("settings")).onefichier_set, true);

    // The number rules of the page in French.
    const fr = await page.evaluate(() => [quillax.sizeText(1536), quillax.sizeText(0), quillax.sizeText(-1)]);
    assert.deepEqual(fr, ["1,50 Ko", "0 o", "—"]);
    assert.deepEqual(page.consoleErrors, []);
  });

  test("links from the browser wait in the add dialog; Cancel dismisses each for good", async (t) => {
    const program = await withProgram(t);
    const settings = await program.api("settings");
    await program.api("settings", { ...settings, confirm_browser: true });
    const links = ["one.zip", "two.zip", "three.zip"].map((n) => files.url(n, 1000));
    for (const [i, url] of links.entries()) {
      const answer = await fetch(program.origin + "/add", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ url, filename: `named-${i}.zip` }),
      });
      assert.equal(answer.status, 200);
    }
    const page = await pageOf(t, program);
    const dismissed = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/dismiss")) dismissed.push(JSON.parse(r.postData()).id);
    });
    const dialog = page.locator("#dlg-add");
    await dialog.waitFor({ state: "visible" });
    await sleep(1600); // several polls still list the link: it is shown once
    assert.equal(await page.locator("dialog[open]").count(), 1);
    assert.equal(await page.inputValue("#add-urls"), links[0]);
    assert.equal(await page.inputValue("#add-name"), "named-0.zip");
    assert.equal(await page.isVisible("#add-banner"), true);
    assert.equal(await page.textContent("#add-queue-text"), en["add.queue"].replace("{0}", "3"));
    await screenshot(page, "add-from-browser");

    for (let i = 0; i < 3; i++) {
      await until(async () => (await page.inputValue("#add-urls")) === links[i] && (await dialog.isVisible()), `link ${i} shown`);
      assert.equal(await page.isVisible("#add-queue"), i < 2, `queue bar with ${3 - i} links`);
      await page.click('#dlg-add .dlg-foot [data-close]');
      // The next poll may show the next link at once: wait for that, or for the closed dialog.
      await until(async () => !(await dialog.isVisible()) || (await page.inputValue("#add-urls")) === links[i + 1], `link ${i} gone`);
    }
    await dialog.waitFor({ state: "hidden" });
    await sleep(1600);
    assert.equal(await dialog.isVisible(), false);
    assert.equal(dismissed.length, 3);
    const state = await program.api("state?since=0");
    assert.deepEqual(state.pending, []);
    assert.deepEqual(state.items, []);
    assert.deepEqual(page.consoleErrors, []);
  });

  test("Cancel all and Download all handle every waiting link at once", async (t) => {
    const program = await withProgram(t);
    const settings = await program.api("settings");
    await program.api("settings", { ...settings, confirm_browser: true });
    const post = (url) =>
      fetch(program.origin + "/add", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ url }) });
    for (const n of ["a.bin", "b.bin"]) await post(files.url(n, 500));
    const page = await pageOf(t, program);
    await page.locator("#add-queue").waitFor({ state: "visible" });
    const questions = [];
    page.once("dialog", (d) => {
      questions.push(d.message());
      d.accept();
    });
    await page.click("#add-all-cancel");
    await page.locator("#dlg-add").waitFor({ state: "hidden" });
    assert.deepEqual(questions, [en["confirm.pending.cancel"].replace("{0}", "2")]);
    await until(async () => (await toastTitles(page)).includes(en["toast.pending.cancelled"].replace("{0}", "2")), "the cancel notice");
    assert.deepEqual((await program.api("state?since=0")).pending, []);

    for (const n of ["c.bin", "d.bin", "e.bin"]) await post(files.url(n, 700));
    await until(async () => (await page.textContent("#add-queue-text")) === en["add.queue"].replace("{0}", "3"), "three waiting");
    await page.fill("#add-folder", program.home + "/picked");
    await page.click("#add-all-start");
    await until(async () => (await toastTitles(page)).includes(en["toast.added.many"].replace("{0}", "3")), "the added notice");
    const items = await waitCompleted(program, 3);
    assert.deepEqual(items.map((it) => it.name).sort(), ["c.bin", "d.bin", "e.bin"]);
    assert.ok(items.every((it) => it.folder === program.home + "/picked"), JSON.stringify(items.map((it) => it.folder)));
    await sleep(800);
    assert.equal(await page.isVisible("#dlg-add"), false);
    assert.deepEqual(page.consoleErrors, []);
  });

  test("views for people to look at: dark theme, a narrow window, the update dialog", async (t) => {
    const program = await withProgram(t);
    await program.api("add", { urls: [files.url("movie.mkv", 4000), files.url("notes.pdf", 2000)], start: true });
    await program.api("add", { urls: [files.url("later.tar.gz", 5000)], start: false });
    await waitCompleted(program, 2);
    const dark = await pageOf(t, program, { query: "?theme=dark" });
    assert.equal(await dark.getAttribute("html", "data-theme"), "dark");
    assert.equal(await dark.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(18, 21, 25)");
    // Forced light wins over a dark system.
    const light = await pageOf(t, program, { query: "?theme=light", colorScheme: "dark" });
    assert.equal(await light.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(245, 246, 248)");
    await until(async () => (await dark.locator("#rows .row").count()) === 3, "three rows");
    await screenshot(dark, "dark");

    const narrow = await pageOf(t, program, { width: 600 });
    await until(async () => (await narrow.locator("#rows .row").count()) === 3, "three rows");
    assert.equal(await narrow.isVisible(".sidebar"), false);
    assert.equal(await narrow.isVisible("#btn-add .btn-text"), false);
    assert.equal(await narrow.isVisible("#btn-add svg"), true);
    await screenshot(narrow, "narrow-600");

    // Without an update service the dialog says the program does not answer.
    const page = await pageOf(t, program, { hash: "#update" });
    await page.locator("#dlg-update").waitFor({ state: "visible" });
    await until(async () => (await page.textContent("#upd-title")) === en["upd.noresp"], "the no-answer look");
    await screenshot(page, "update");
    await page.mouse.click(5, 5); // the dim backdrop closes it and clears the hash
    await page.locator("#dlg-update").waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => location.hash), "");
  });

  test("an update is followed to the restart, then the page reloads once and says so once", async (t) => {
    const program = await withProgram(t);
    // The program's update answers, as the updater gives them during one update.
    const base = { current: "2.7.0", latest: "2.8.0", available: true, notes: ["Faster starts"], page: "https://example.invalid/news", size: 5_000_000, done: 0, total: 0, phase: "" };
    const statuses = [
      { ...base, phase: "download", done: 3_000_000, total: 5_000_000 },
      { ...base, phase: "install", done: 5_000_000, total: 5_000_000 },
      { ...base, phase: "restart", done: 5_000_000, total: 5_000_000 },
    ];
    let installing = false;
    let restarted = false;
    const json = (route, body) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
    const routes = async (page) => {
      await page.route("**/api/update?force=1", (route) => json(route, base));
      await page.route("**/api/update", (route) => {
        installing = true;
        return json(route, { ...base, phase: "download", done: 0, total: 5_000_000 });
      });
      await page.route("**/api/update?status=1", (route) => {
        if (!installing) return json(route, base);
        const next = statuses.length > 1 ? statuses.shift() : statuses[0];
        if (next.phase === "restart") restarted = true;
        return json(route, next);
      });
      // Once restarted, the program answers with its new version.
      await page.route("**/api/state*", async (route) => {
        try {
          const state = await (await route.fetch()).json();
          await json(route, restarted ? { ...state, version: "2.8.0" } : state);
        } catch {
          await route.abort().catch(() => {}); // the program has already been stopped
        }
      });
    };
    const page = await pageOf(t, program, { beforeLoad: routes });
    await page.click("#btn-update");
    await until(async () => (await page.textContent("#upd-title")) === en["upd.avail"].replace("{0}", "2.8.0"), "the release");
    assert.equal(await page.textContent("#upd-notes"), "Faster starts");
    assert.equal(await page.getAttribute("#upd-news", "href"), "https://example.invalid/news");
    assert.equal(await page.isVisible("#upd-install"), true);
    assert.equal(await page.textContent("#update-label"), en["btn.update.avail"].replace("{0}", "2.8.0"));
    await sleep(800); // a poll whose own "update" is still empty does not take it back
    assert.equal(await page.textContent("#update-label"), en["btn.update.avail"].replace("{0}", "2.8.0"));
    await screenshot(page, "update-available");

    const reloaded = page.waitForEvent("load");
    await page.click("#upd-install");
    await until(async () => (await page.textContent("#upd-close")) === en["upd.bg"] || restarted, "the busy look");
    await reloaded;
    await until(async () => (await toastTitles(page)).includes(en["upd.uptodate"]), "the installed notice");
    await sleep(1500);
    const notices = (await toastTitles(page)).filter((x) => x === en["upd.uptodate"]);
    assert.equal(notices.length, 1);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("quillax-updated")), null);
    const notice = await page.evaluate(() => window.seenToasts.find((x) => x.kind === "done"));
    assert.equal(notice.text, en["upd.done.text"].replace("{0}", "2.8.0"));
  });

  test("Quit shows the closed screen and the program exits", async (t) => {
    const program = await withProgram(t);
    const page = await pageOf(t, program, { hash: "#options/browser" });
    await page.locator("#dlg-options").waitFor({ state: "visible" });
    assert.equal(await page.isVisible("#pane-browser"), true);
    assert.match(await page.innerHTML("#pane-browser .steps li:first-child"), /<code>chrome:\/\/extensions<\/code>/);
    page.once("dialog", (d) => d.accept());
    await page.click("#opt-quit");
    await page.locator("#closed").waitFor({ state: "visible" });
    assert.equal(await page.textContent("#closed h1"), en["closed.title"]);
    assert.equal(await page.locator("#app").count(), 0);
    const ended = await Promise.race([program.exited, sleep(10000).then(() => null)]);
    assert.deepEqual(ended, { code: 0, signal: null });
    assert.deepEqual(page.consoleErrors, []);
  });
});
