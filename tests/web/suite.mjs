// What every page test file shares: one browser and one file server per file, a program per
// test, and the locators the tests use.

import fs from "node:fs";
import path from "node:path";
import { after, before } from "node:test";

import { FileServer, Program, launchBrowser, openPage, until } from "./harness.mjs";

export const DICTS = Object.fromEntries(
  ["en", "fr", "ar"].map((code) => [
    code,
    JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, `../../web/i18n/${code}.json`), "utf8")),
  ]),
);
export const en = DICTS.en;

let browser;
export let files;

before(async () => {
  browser = await launchBrowser();
  files = await FileServer.start();
});

after(async () => {
  await browser?.close();
  await files?.stop();
});

// Starts a program for one test and disposes of it at the end.
export async function withProgram(t, options = {}) {
  const program = await Program.start(options);
  t.after(() => program.dispose());
  return program;
}

export async function pageOf(t, program, options) {
  const page = await openPage(browser, program, options);
  t.after(() => page.context().close());
  return page;
}

export const rowOf = (page, name) => page.locator("#rows .row", { has: page.locator(".name-main", { hasText: name }) });
export const pillOf = (page, name) => rowOf(page, name).locator(".pill");
// The titles of every notification shown since the page loaded.
export const toastTitles = (page) => page.evaluate(() => window.seenToasts.map((x) => x.title));

export async function fileOf(program, name) {
  const item = (await program.items()).find((it) => it.name === name);
  return fs.readFileSync(path.join(item.folder, item.name));
}

export async function waitCompleted(program, count) {
  return until(async () => {
    const items = await program.items();
    return items.filter((it) => it.state === "completed").length >= count && items;
  }, `${count} completed downloads`);
}
