// The page across the program's life and in a right-to-left language.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { screenshot, until } from "./harness.mjs";
import { DICTS, en, files, withProgram, pageOf, rowOf, waitCompleted } from "./suite.mjs";

describe("page life", () => {
  test("the page goes offline within one poll when the program stops, and recovers when it returns", async (t) => {
    const program = await withProgram(t);
    await program.api("add", { urls: [files.url("stays.bin", 100)], start: false });
    const page = await pageOf(t, program);
    await until(async () => (await page.locator("#rows .row").count()) === 1, "the row");
    await page.evaluate(() => (window.sameDocument = true));
    await program.stop();
    const stopped = Date.now();
    await until(async () => (await page.textContent("#status-left")) === en["status.offline"], "the offline status", 3000);
    assert.ok(Date.now() - stopped < 1600, `offline shown after ${Date.now() - stopped} ms`);
    assert.equal(await page.locator("#rows .row").count(), 1, "the list stays as it was");

    await program.launch();
    await until(async () => (await page.textContent("#status-left")) === en["status.list"].replace("{0}", "1").replace("{1}", "0"), "recovery");
    assert.equal(await page.evaluate(() => window.sameDocument), true, "no reload");
  });

  test("Arabic lays out right to left with numbers left to right", async (t) => {
    const program = await withProgram(t, { lang: "ar_EG.UTF-8" });
    await program.api("add", { urls: [files.url("arabic.bin", 1536)], start: true });
    await waitCompleted(program, 1);
    const page = await pageOf(t, program);
    assert.equal(await page.getAttribute("html", "dir"), "rtl");
    assert.equal(await page.getAttribute("html", "lang"), "ar");
    const side = await page.locator(".sidebar").boundingBox();
    const list = await page.locator("#list-wrap").boundingBox();
    assert.ok(side.x > list.x, "the side bar is on the right");
    const row = rowOf(page, "arabic.bin");
    await until(async () => (await row.locator(".c-size").textContent()) === "\u20661.50 KB\u2069", "an isolated size");
    assert.equal(await row.locator(".pct").textContent(), "\u2066100 %\u2069");
    assert.equal(await row.locator(".progress").evaluate((el) => getComputedStyle(el).direction), "ltr");
    assert.equal(await page.textContent("#tool-pause span"), DICTS.ar["tool.pause"]);
    await row.dblclick(); // a finished item opens instead of showing details
    await until(() => fs.existsSync(path.join(program.home, "desktop-calls.txt")), "the file opened");
    assert.match(fs.readFileSync(path.join(program.home, "desktop-calls.txt"), "utf8"), /^xdg-open .*arabic\.bin$/m);
    await screenshot(page, "arabic");
    assert.deepEqual(page.consoleErrors, []);
  });
});
