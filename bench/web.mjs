// How long the page takes to redraw after one poll with a long list, in Debian's chromium.
//
//   node bench/web.mjs                 # 1,000 items, 10 of them downloading, 30 s of polls
//   ITEMS=2000 RUNNING=10 SECONDS=30 node bench/web.mjs
//
// The page records each poll's redraw (side bar, list, status, charts) as the Performance API
// measure "quillax.redraw"; this script collects them with a PerformanceObserver. It also times a
// full rebuild of the list (switching filters back and forth) including style and layout, and
// reads Chromium's counters of script, style and layout time over the run.
// The program, a throttled file server and the browser run on 127.0.0.1 and are stopped here.

import { FileServer, Program, launchBrowser } from "../tests/web/harness.mjs";

const ITEMS = Number(process.env.ITEMS || 1000);
const RUNNING = Number(process.env.RUNNING || 10);
const SECONDS = Number(process.env.SECONDS || 30);

const stats = (values) => {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return { n: v.length, median: at(0.5), p95: at(0.95), max: v[v.length - 1] };
};
const ms = (x) => x.toFixed(2) + " ms";

const files = await FileServer.start();
const program = await Program.start();
const browser = await launchBrowser();
try {
  const settings = await program.api("settings");
  await program.api("settings", { ...settings, max_parallel: Math.min(10, Math.max(1, RUNNING)) });
  // Downloads that keep moving for the whole run, so their rows change at every poll.
  const running = Array.from({ length: RUNNING }, (_, i) => files.url(`running-${i}.bin`, 512 * 1024 * 1024, 256 * 1024));
  await program.api("add", { urls: running, connections: 1, start: true });
  const waiting = Array.from({ length: ITEMS - RUNNING }, (_, i) =>
    files.url(`waiting-${i}.${["mkv", "zip", "pdf", "iso", "mp3", "exe", "png", "txt"][i % 8]}`, 1000 + i),
  );
  for (let i = 0; i < waiting.length; i += 200) await program.api("add", { urls: waiting.slice(i, i + 200), start: false });

  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const page = await context.newPage();
  await page.goto(program.origin + "/");
  await page.waitForFunction((n) => document.querySelectorAll("#rows .row").length === n, ITEMS, { timeout: 30000 });
  await page.evaluate(() => {
    window.redraws = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name === "quillax.redraw") window.redraws.push(e.duration);
    }).observe({ entryTypes: ["measure"] });
  });
  // Style and layout happen after the script, at the next frame: Chromium's own counters add them.
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const counters = async () =>
    Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const before = await counters();
  await page.waitForTimeout(SECONDS * 1000);
  const afterRun = await counters();
  const redraws = await page.evaluate(() => window.redraws);
  const perPoll = (name) => ((afterRun[name] - before[name]) * 1000) / Math.max(1, redraws.length);

  // Full rebuilds: every row's markup is made again and laid out.
  const rebuilds = await page.evaluate(() => {
    const out = [];
    for (let i = 0; i < 20; i++) {
      const filter = i % 2 ? "all" : "queue";
      const started = performance.now();
      document.querySelector(`.nav-item[data-filter="${filter}"]`).click();
      void document.body.offsetHeight; // style and layout now, inside the timing
      out.push(performance.now() - started);
    }
    return out;
  });

  const r = stats(redraws);
  const b = stats(rebuilds);
  console.log(`items: ${ITEMS} (${RUNNING} downloading), ${SECONDS} s of polls every 700 ms`);
  console.log(`redraw after one poll:   ${r.n} polls, median ${ms(r.median)}, p95 ${ms(r.p95)}, max ${ms(r.max)}`);
  console.log(
    `browser work per poll:   script ${ms(perPoll("ScriptDuration"))}, style ${ms(perPoll("RecalcStyleDuration"))}, ` +
      `layout ${ms(perPoll("LayoutDuration"))} (averages over the run, fetch and JSON included)`,
  );
  console.log(`full rebuild + layout:   ${b.n} times, median ${ms(b.median)}, p95 ${ms(b.p95)}, max ${ms(b.max)}`);
  await context.close();
} finally {
  await browser.close();
  await program.dispose();
  await files.stop();
}
