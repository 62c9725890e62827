// The download list of the page: adding, watching, details, pausing, removing, and its number rules.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { content, screenshot, sha256, until } from "./harness.mjs";
import { en, files, withProgram, pageOf, rowOf, pillOf, toastTitles, fileOf, waitCompleted } from "./suite.mjs";

describe("download list", () => {
  test("adding two links: both rows complete with one notification each, none for older events", async (t) => {
    const program = await withProgram(t);
    // An event recorded before the page opens is never shown.
    await program.api("add", { urls: [files.url("earlier.bin", 2000)], start: true });
    await waitCompleted(program, 1);
    const page = await pageOf(t, program);
    await sleep(1600); // two polls
    assert.deepEqual(await toastTitles(page), []);

    await page.click("#btn-add");
    await page.locator("#dlg-add").waitFor({ state: "visible" });
    const a = files.url("first.bin", 300_000);
    const b = files.url("second.bin", 1536);
    // Blank lines and spaces around the links are dropped: exactly two links are sent.
    await page.fill("#add-urls", `  ${a}  \n\n\n   ${b}\n  `);
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/add"));
    await page.click("#add-start");
    assert.deepEqual(JSON.parse((await sent).postData()).urls, [a, b]);
    await page.locator("#dlg-add").waitFor({ state: "hidden" });

    await until(async () => (await pillOf(page, "first.bin").textContent()) === en["st.completed"], "first row finished");
    await until(async () => (await pillOf(page, "second.bin").textContent()) === en["st.completed"], "second row finished");
    await until(async () => (await toastTitles(page)).filter((x) => x === en["ev.done"]).length >= 2, "two notifications");
    await sleep(1500);
    const titles = await toastTitles(page);
    assert.equal(titles.filter((x) => x === en["ev.done"]).length, 2, titles.join(" | "));
    assert.ok(titles.includes(en["toast.added.many"].replace("{0}", "2")), titles.join(" | "));

    // Sizes as the rules state them, and the files as served.
    assert.equal(await rowOf(page, "second.bin").locator(".c-size").textContent(), "1.50 KB");
    assert.equal(await rowOf(page, "first.bin").locator(".pct").textContent(), "100 %");
    assert.equal(sha256(await fileOf(program, "first.bin")), sha256(content("first.bin", 300_000)));
    assert.equal(await page.textContent("#status-left"), en["status.list"].replace("{0}", "3").replace("{1}", "3"));
    assert.equal(await page.textContent('[data-count="done"]'), "3");
    await screenshot(page, "list");
    assert.deepEqual(page.consoleErrors, []);
  });

  test("a running download: details panel with segment map, pause and resume from the toolbar", async (t) => {
    const program = await withProgram(t);
    const size = 6 * 1024 * 1024;
    const page = await pageOf(t, program);
    await program.api("add", { urls: [files.url("slow.iso", size, 384 * 1024)], connections: 4, start: true });
    const row = rowOf(page, "slow.iso");
    await until(async () => /%/.test(await row.locator(".pct").textContent()) && (await row.locator(".pill").textContent()).startsWith(en["st.conns"].split("{")[0]), "the row downloading");

    // A double click across a poll that rebuilt the row under the pointer still opens the details.
    const box = await row.locator(".c-progress").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const progress = await row.locator(".pct").textContent();
    await page.mouse.down({ clickCount: 1 });
    await page.mouse.up({ clickCount: 1 });
    await page.mouse.down({ clickCount: 2 });
    await until(async () => (await row.locator(".pct").textContent()) !== progress, "the row redrawn");
    await page.mouse.up({ clickCount: 2 });
    await page.locator("#details").waitFor({ state: "visible" });
    const id = (await program.items())[0].id;
    assert.equal(await page.evaluate(() => location.hash), "#details/" + id);
    await until(async () => (await page.locator("#d-map .seg").count()) >= 2, "segments in the map");
    await until(async () => /^\d+\.\d %$/.test(await page.textContent("#d-pct")), "a percentage with one decimal");
    assert.match(await page.textContent("#d-seginfo"), /^Segments: \d+ · dynamic splitting$/);
    assert.equal(await page.textContent("#d-size"), "6.00 MB");
    assert.equal(await page.textContent("#d-url"), files.url("slow.iso", size, 384 * 1024));
    await sleep(1500); // a few speeds in the chart
    await screenshot(page, "details");
    await page.keyboard.press("Escape");
    await page.locator("#details").waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => location.hash), "");

    await row.click();
    assert.equal(await page.isEnabled("#tool-pause"), true);
    assert.equal(await page.isEnabled("#tool-folder"), true);
    await page.click("#tool-pause");
    await until(async () => (await row.locator(".pill").textContent()) === en["st.paused"], "paused");
    assert.equal(await page.isEnabled("#tool-resume"), true);
    assert.equal(await page.isEnabled("#tool-pause"), false);
    await page.click("#tool-resume");
    await until(async () => (await row.locator(".pill").textContent()) === en["st.completed"], "finished after resuming", 30000);
    assert.equal(sha256(await fileOf(program, "slow.iso")), sha256(content("slow.iso", size)));
    // The selection survived every poll.
    assert.equal(await row.getAttribute("aria-selected"), "true");
    assert.deepEqual(page.consoleErrors, []);
  });

  test("deleting asks first, and declining keeps the rows", async (t) => {
    const program = await withProgram(t);
    await program.api("add", { urls: [files.url("keep.bin", 100), files.url("gone.bin", 100)], start: false });
    const page = await pageOf(t, program);
    await until(async () => (await page.locator("#rows .row").count()) === 2, "two rows");

    await page.locator("#list-wrap").focus();
    await page.keyboard.press("Control+a");
    const questions = [];
    page.once("dialog", (d) => {
      questions.push(d.message());
      d.dismiss();
    });
    await page.keyboard.press("Delete");
    await until(() => questions.length === 1, "the question");
    assert.equal(questions[0], en["confirm.remove"].replace("{0}", "2"));
    await sleep(900);
    assert.equal(await page.locator("#rows .row").count(), 2);

    await rowOf(page, "gone.bin").click();
    page.once("dialog", (d) => {
      questions.push(d.message());
      d.accept();
    });
    await page.click("#tool-remove");
    await until(async () => (await page.locator("#rows .row").count()) === 1, "one row left");
    assert.equal(questions[1], en["confirm.remove"].replace("{0}", "1"));
    assert.deepEqual((await program.items()).map((it) => it.name), ["keep.bin"]);
    assert.equal(await page.isEnabled("#tool-remove"), false); // the removed row left the selection
    assert.deepEqual(page.consoleErrors, []);
  });

  test("number and time rules", async (t) => {
    const program = await withProgram(t);
    const page = await pageOf(t, program);
    const cases = [
      ["sizeText(1536)", "1.50 KB"],
      ["sizeText(0)", "0 B"],
      ["sizeText(-1)", "—"],
      ["sizeText(1023)", "1023 B"],
      ["sizeText(150 * 1024 * 1024)", "150 MB"],
      ["sizeText(25.5 * 1024 ** 3)", "25.5 GB"],
      ["speedText(0)", "—"],
      ["speedText(2048)", "2.00 KB/s"],
      ["eta(3725)", "1 h 02 min"],
      ["eta(65)", "1 min 05 s"],
      ["eta(9)", "9 s"],
      ["eta(0)", "—"],
      ["eta(Infinity)", "—"],
      ["eta(30 * 24 * 3600 + 1)", "—"],
      ["pctOf({state: 'completed', size: -1, downloaded: 0})", 1],
      ["pctOf({state: 'downloading', size: 100, downloaded: 150})", 1],
      ["pctOf({state: 'downloading', size: -1, downloaded: 50})", 0],
      ["statusOf({state: 'downloading', size: -1, downloaded: 0}).text", "Connecting…"],
      ["statusOf({state: 'downloading', size: 10, downloaded: 1, active: 0, note: 'x'}).text", "Connections: 1"],
      ["statusOf({state: 'downloading', size: 10, downloaded: 1, host: 'BitTorrent', note: 'Looking'}).text", "Looking"],
      ["statusOf({state: 'paused', wait_until: '2026-01-01T10:05:00Z'}).cls", "wait"],
      ["statusOf({state: 'whatever'}).text", "Error"],
      // Arguments go in one after the other, as they stand.
      ["t('seg.info', 3, '{0}')", "Segments: 3 · {0}"],
      ["t('no.such.key', 1)", "no.such.key"],
    ];
    for (const [expr, expected] of cases)
      assert.deepEqual(await page.evaluate(`quillax.${expr}`), expected, expr);
  });

  test("filters, search and categories narrow the list; the side bar counts ignore the search", async (t) => {
    const program = await withProgram(t);
    await program.api("add", { urls: [files.url("Holiday.mkv", 500), files.url("report.pdf", 400)], start: true });
    await waitCompleted(program, 2);
    await program.api("add", { urls: [files.url("archive.zip", 300), files.url("song.mp3", 200)], start: false });
    const page = await pageOf(t, program, { hash: "#options/network" });
    // A hash link opens its dialog and tab; Escape closes it and clears the hash.
    await page.locator("#dlg-options").waitFor({ state: "visible" });
    assert.equal(await page.isVisible("#pane-network"), true);
    await page.keyboard.press("Escape");
    await page.locator("#dlg-options").waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => location.hash), "");

    const names = async () => (await page.locator("#rows .name-main").allTextContents()).sort();
    await until(async () => (await names()).length === 4, "four rows");
    const counts = async () =>
      Object.fromEntries(
        await Promise.all(["all", "active", "queue", "done", "error"].map(async (f) => [f, await page.textContent(`[data-count="${f}"]`)])),
      );
    assert.deepEqual(await counts(), { all: "4", active: "", queue: "2", done: "2", error: "" });
    assert.deepEqual(await page.locator("#categories .nav-label").allTextContents(), ["Videos", "Music", "Documents", "Archives"]);

    await page.click('[data-filter="done"]');
    assert.deepEqual(await names(), ["Holiday.mkv", "report.pdf"]);
    assert.equal(await page.getAttribute('[data-filter="done"]', "aria-current"), "true");
    await page.fill("#search", "  HOLI ");
    assert.deepEqual(await names(), ["Holiday.mkv"]);
    assert.deepEqual(await counts(), { all: "4", active: "", queue: "2", done: "2", error: "" });
    await page.fill("#search", "nothing-like-this");
    assert.equal(await page.isVisible("#empty"), true);
    assert.equal(await page.textContent("#empty-title"), en["empty.none"]);
    await page.fill("#search", "");
    await page.click('[data-filter="cat:Compressés"]');
    assert.deepEqual(await names(), ["archive.zip"]);
    await page.fill("#search", "127.0.0.1"); // the link counts too
    assert.deepEqual(await names(), ["archive.zip"]);
    assert.deepEqual(page.consoleErrors, []);
  });

  test("a refused link keeps the add dialog and what was typed", async (t) => {
    const program = await withProgram(t);
    const page = await pageOf(t, program, { hash: "#add" });
    await page.locator("#dlg-add").waitFor({ state: "visible" });
    await page.fill("#add-urls", "ftp://example.invalid/file.bin");
    await page.fill("#add-name", "mine.bin");
    await page.click("#add-later");
    await until(async () => (await toastTitles(page)).includes(en["toast.refused"]), "the refusal");
    const refusal = await page.evaluate(() => window.seenToasts.find((x) => x.kind === "error"));
    assert.equal(refusal.text, en["err.badurl"].replace("{0}", "ftp://example.invalid/file.bin"));
    assert.equal(await page.isVisible("#dlg-add"), true);
    assert.equal(await page.inputValue("#add-name"), "mine.bin");
    // An empty box sends nothing and keeps the focus there.
    await page.fill("#add-urls", " \n  ");
    await page.click("#add-start");
    assert.equal(await page.evaluate(() => document.activeElement.id), "add-urls");
    assert.deepEqual(await program.items(), []);
  });
});
