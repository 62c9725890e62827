// What the page tests start: the real program in a home of its own, a file server on loopback,
// and Debian's chromium driven by playwright-core. Each is stopped by its process id at the end.

import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

export const BINARY = process.env.QX_BINARY || path.resolve(import.meta.dirname, "../../build/src/quillax");
export const SCREENSHOTS = process.env.QX_SCREENSHOTS || path.resolve(import.meta.dirname, "../../build/web-screenshots");
const CHROMIUM = process.env.QX_CHROMIUM || "/usr/bin/chromium";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls check() until it gives a truthy value; fails with what it says after the limit.
export async function until(check, what, limitMs = 15000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

// The resident program with its own home, data folders and a PATH whose first folder holds
// recorders for the desktop programs it may start (so no real browser or file manager opens).
export class Program {
  constructor(home, port) {
    this.home = home;
    this.port = port;
    this.child = null;
    this.output = "";
  }

  static async start({ lang = "en_US.UTF-8", home, port } = {}) {
    home ??= fs.mkdtempSync(path.join(os.tmpdir(), "quillax-web-"));
    port ??= await freePort();
    const p = new Program(home, port);
    await p.launch(lang);
    return p;
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }


  async launch(lang = "en_US.UTF-8") {
    const bin = path.join(this.home, "bin");
    fs.mkdirSync(bin, { recursive: true });
    for (const name of ["xdg-open", "chromium", "zenity", "kdialog", "dbus-send"]) {
      const file = path.join(bin, name);
      fs.writeFileSync(file, `#!/bin/sh\necho "${name} $*" >> "${path.join(this.home, "desktop-calls.txt")}"\n`);
      fs.chmodSync(file, 0o755);
    }
    const env = {};
    for (const [k, v] of Object.entries(process.env))
      if (!/^(HOME|PATH|DISPLAY|WAYLAND_DISPLAY|LANG|LANGUAGE|LC_.*|XDG_.*|QUILLAX_.*)$/.test(k)) env[k] = v;
    Object.assign(env, {
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, "cfg"),
      XDG_DATA_HOME: path.join(this.home, "share"),
      PATH: bin + ":" + (process.env.PATH || "/usr/bin:/bin"),
      LANG: lang,
    });
    this.output = "";
    const child = spawn(BINARY, ["--port", String(this.port), "--no-browser"], { env, stdio: ["ignore", "pipe", "pipe"] });
    this.child = child;
    child.stdout.on("data", (d) => (this.output += d));
    child.stderr.on("data", (d) => (this.output += d));
    this.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    await until(async () => {
      if (child.exitCode !== null) throw new Error("the program ended at start:\n" + this.output);
      return this.output.includes("Ctrl+C : quit");
    }, "the program to start");
  }

  // A call to the API as the page makes it.
  async api(pathAndQuery, body) {
    const init = { method: body === undefined ? "GET" : "POST", headers: { "X-Quillax": "1", "Content-Type": "application/json" } };
    if (body !== undefined) init.body = JSON.stringify(body);
    const answer = await fetch(this.origin + "/api/" + pathAndQuery, init);
    if (!answer.ok) throw new Error(`${pathAndQuery}: HTTP ${answer.status}`);
    return answer.json();
  }

  async items() {
    return (await this.api("state?since=0")).items;
  }

  // Ends the process by its id: SIGTERM, then SIGKILL if it lingers.
  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    process.kill(this.child.pid, "SIGTERM");
    const ended = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (!ended) {
      process.kill(this.child.pid, "SIGKILL");
      await this.exited;
    }
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// Deterministic content: a file named N repeats a pattern made from N, whose length (a prime)
// keeps the pieces of one file from looking alike, so any range of a large file is cheap to make.
const PATTERN = 65521;
const patterns = new Map();

function patternOf(name) {
  if (!patterns.has(name)) {
    const seed = createHash("sha256").update(name).digest();
    const p = Buffer.alloc(PATTERN);
    for (let i = 0; i < PATTERN; i++) p[i] = (seed[i % 32] + i * 31 + (i >> 10)) & 255;
    patterns.set(name, p);
  }
  return patterns.get(name);
}

function piece(name, from, length) {
  const p = patternOf(name);
  const out = Buffer.alloc(length);
  for (let done = 0; done < length; ) {
    const at = (from + done) % PATTERN;
    done += p.copy(out, done, at, Math.min(PATTERN, at + length - done));
  }
  return out;
}

export function content(name, size) {
  return piece(name, 0, size);
}

export const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// A file server on loopback: GET /NAME?size=N&rate=BYTES_PER_SECOND serves N bytes of content(NAME)
// with ranges; a rate slows every answer down to that many bytes per second.
export class FileServer {
  static async start() {
    const s = new FileServer();
    s.sockets = new Set();
    s.server = http.createServer((req, res) => s.serve(req, res));
    s.server.on("connection", (socket) => {
      s.sockets.add(socket);
      socket.on("close", () => s.sockets.delete(socket));
    });
    await new Promise((resolve) => s.server.listen(0, "127.0.0.1", resolve));
    s.port = s.server.address().port;
    return s;
  }

  url(name, size, rate = 0) {
    return `http://127.0.0.1:${this.port}/${encodeURIComponent(name)}?size=${size}${rate ? "&rate=" + rate : ""}`;
  }

  serve(req, res) {
    const u = new URL(req.url, "http://x");
    const name = decodeURIComponent(u.pathname.slice(1));
    const size = Number(u.searchParams.get("size") || 0);
    const rate = Number(u.searchParams.get("rate") || 0);
    let from = 0;
    let to = size - 1;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || "");
    const headers = { "Accept-Ranges": "bytes", "Content-Type": "application/octet-stream" };
    if (range && size > 0) {
      from = Number(range[1]);
      if (range[2]) to = Math.min(size - 1, Number(range[2]));
      if (from >= size) {
        res.writeHead(416, { "Content-Range": `bytes */${size}` });
        res.end();
        return;
      }
      res.writeHead(206, { ...headers, "Content-Range": `bytes ${from}-${to}/${size}`, "Content-Length": to - from + 1 });
    } else res.writeHead(200, { ...headers, "Content-Length": size });
    if (req.method === "HEAD") {
      res.end();
      return;
    }
    const length = size > 0 ? to - from + 1 : 0;
    if (!rate) {
      res.end(piece(name, from, length));
      return;
    }
    // Slowed down: a slice every 50 ms.
    const slice = Math.max(1, Math.round(rate / 20));
    let at = 0;
    const timer = setInterval(() => {
      if (res.destroyed) {
        clearInterval(timer);
        return;
      }
      const next = piece(name, from + at, Math.min(slice, length - at));
      at += next.length;
      if (at >= length) {
        clearInterval(timer);
        res.end(next);
      } else res.write(next);
    }, 50);
    res.on("close", () => clearInterval(timer));
  }

  async stop() {
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// Debian's chromium, headless, with a fresh profile and no traffic of its own.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A page of the program with its console watched: any error there fails the test that checks it.
// beforeLoad(page) runs before the first load, for instance to set routes.
export async function openPage(browser, program, { width = 1280, height = 820, hash = "", query = "", colorScheme = "light", beforeLoad } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  // Every notification the page shows, kept after it fades (window.seenToasts).
  await context.addInitScript(() => {
    window.seenToasts = [];
    document.addEventListener("DOMContentLoaded", () => {
      const box = document.getElementById("toasts");
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes)
            window.seenToasts.push({ kind: n.dataset.kind, title: n.querySelector(".toast-title").textContent, text: n.querySelector(".toast-body").textContent });
      }).observe(box, { childList: true });
    });
  });
  const page = await context.newPage();
  page.consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error") page.consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => page.consoleErrors.push(String(e)));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(program.origin + "/" + query + hash);
  await page.waitForFunction(() => document.querySelector("#status-left")?.textContent !== "");
  return page;
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name + ".png") });
}
