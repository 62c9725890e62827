// Quillax: the behaviour of the page. Plain script, no framework; it talks to the program
// only through the JSON API under /api/ and keeps its own state between polls.
"use strict";

(() => {
  const MARKER = "1"; // value of the X-Quillax header the API expects
  const POLL_MS = 700;
  const HISTORY = 90; // values kept per speed chart, one per poll
  const MAX_ETA = 30 * 24 * 3600;

  const DICT = window.QLX_DICT || {};
  const LANG = window.QLX_LANG || "fr";
  const RTL = LANG === "ar";
  const LOCALE = RTL ? "ar-u-nu-latn" : LANG;

  // Category name → style class and colour, in the order of the side bar.
  const CATEGORIES = [
    ["Vidéos", "cat-video", "#8b5cf6"],
    ["Musique", "cat-music", "#ec4899"],
    ["Documents", "cat-doc", "#3b82f6"],
    ["Compressés", "cat-zip", "#f59e0b"],
    ["Images disque", "cat-disk", "#ef4444"],
    ["Programmes", "cat-app", "#10b981"],
    ["Images", "cat-img", "#06b6d4"],
    ["Autres", "cat-other", "#94a3b8"],
  ];
  const CATEGORY_CLASS = new Map(CATEGORIES.map(([name, cls]) => [name, cls]));

  const LANGUAGES = [
    ["fr", "Français"], ["en", "English"], ["es", "Español"], ["pt", "Português"], ["de", "Deutsch"],
    ["it", "Italiano"], ["ru", "Русский"], ["zh", "中文"], ["ar", "العربية"],
  ];

  // Line icons on a 24-unit grid, stroked in the current text colour.
  const ICONS = {
    search: '<circle cx="11" cy="11" r="7"/><path d="m16.5 16.5 4 4"/>',
    plus: '<path d="M12 5v14M5 12h14"/>',
    settings: '<path d="M10 4.9 10.4 2.1h3.2l.4 2.8a7.4 7.4 0 0 1 1.6.6l2.3-1.6 2.2 2.2-1.6 2.3a7.4 7.4 0 0 1 .6 1.6l2.8.4v3.2l-2.8.4a7.4 7.4 0 0 1-.6 1.6l1.6 2.3-2.2 2.2-2.3-1.6a7.4 7.4 0 0 1-1.6.6l-.4 2.8h-3.2l-.4-2.8a7.4 7.4 0 0 1-1.6-.6l-2.3 1.6-2.2-2.2 1.6-2.3a7.4 7.4 0 0 1-.6-1.6l-2.8-.4v-3.2l2.8-.4a7.4 7.4 0 0 1 .6-1.6L3.9 6.1l2.2-2.2 2.3 1.6A7.4 7.4 0 0 1 10 4.9z"/><circle cx="12" cy="12" r="3"/>',
    layers: '<path d="M12 3 3 7.5l9 4.5 9-4.5z"/><path d="m3 12 9 4.5 9-4.5"/><path d="m3 16.5 9 4.5 9-4.5"/>',
    download: '<path d="M12 4v11"/><path d="m7 10 5 5 5-5"/><path d="M5 20h14"/>',
    clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
    check: '<path d="m5 12.5 4.5 4.5L19 7"/>',
    alert: '<circle cx="12" cy="12" r="9"/><path d="M12 7.5V13M12 16.5h.01"/>',
    play: '<path d="M7 5v14l12-7z"/>',
    "play-all": '<path d="M4 6v12l8-6z"/><path d="M13 6v12l8-6z"/>',
    pause: '<path d="M8 5v14M16 5v14"/>',
    stop: '<rect x="6" y="6" width="12" height="12" rx="1.5"/>',
    trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6"/>',
    folder: '<path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/>',
    x: '<path d="M6 6l12 12M18 6 6 18"/>',
    refresh: '<path d="M20 12a8 8 0 1 1-2.3-5.7L20 8.5"/><path d="M20 3.5v5h-5"/>',
    globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z"/>',
    info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5M12 7.5h.01"/>',
    power: '<path d="M12 3v8"/><path d="M6.3 6.3a8 8 0 1 0 11.4 0"/>',
    file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
  };

  // Client state, kept for the life of the page.
  const S = {
    items: [],
    settings: {},
    filter: "all",
    query: "",
    selected: new Set(),
    lastClick: null,
    seq: -1,
    pendingList: [],
    pendingDone: new Set(),
    pendingShown: null,
    detailsId: null,
    detailItem: null,
    offline: false,
    restarting: false,
    currentVersion: "",
    totalHistory: [],
    itemHistory: new Map(),
  };

  const $ = (id) => document.getElementById(id);
  let pollTimer = 0;
  let closed = false;

  // ---- Calls to the program ----

  // Every call carries the marker header; a body makes it a POST. Anything but 2xx fails.
  async function call(path, body, timeoutMs = 15000) {
    const init = {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Quillax": MARKER, "Content-Type": "application/json" },
      cache: "no-store",
      signal: AbortSignal.timeout(timeoutMs),
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    const answer = await fetch("/api/" + path, init);
    if (!answer.ok) throw new Error("HTTP " + answer.status);
    return answer.json();
  }

  // ---- Texts and numbers ----

  function t(key, ...args) {
    let text = Object.prototype.hasOwnProperty.call(DICT, key) ? String(DICT[key]) : key;
    args.forEach((arg, i) => {
      text = text.split("{" + i + "}").join(String(arg));
    });
    return text;
  }

  const UNITS = t("units").split(",");
  const DECIMAL = t("decimal");

  // Numbers with Latin units keep their order inside right-to-left text.
  const ltr = (text) => (RTL ? "\u2066" + text + "\u2069" : text);

  function sizeRaw(bytes) {
    let v = bytes;
    let unit = 0;
    while (v >= 1024 && unit < UNITS.length - 1) {
      v /= 1024;
      unit++;
    }
    const decimals = unit === 0 ? 0 : v < 10 ? 2 : v < 100 ? 1 : 0;
    return v.toFixed(decimals).replace(".", DECIMAL) + " " + UNITS[unit];
  }

  function sizeText(bytes) {
    if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "—";
    return ltr(sizeRaw(bytes));
  }

  function speedText(bps) {
    return bps > 0 ? ltr(sizeRaw(bps) + "/s") : "—";
  }

  const two = (n) => String(n).padStart(2, "0");

  function eta(seconds) {
    if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0 || seconds > MAX_ETA) return "—";
    const total = Math.round(seconds);
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const s = total % 60;
    if (h > 0) return t("time.h", h, two(m));
    if (m > 0) return t("time.m", m, two(s));
    return t("time.s", s);
  }

  function formatter(options) {
    try {
      return new Intl.DateTimeFormat(LOCALE, options);
    } catch {
      return new Intl.DateTimeFormat(undefined, options);
    }
  }
  const CLOCK = formatter({ hour: "2-digit", minute: "2-digit" });
  const FULL_DATE = formatter({ day: "numeric", month: "long", year: "numeric", hour: "2-digit", minute: "2-digit" });
  const clockTime = (text) => (text ? CLOCK.format(new Date(text)) : "");
  const fullDate = (text) => (text ? FULL_DATE.format(new Date(text)) : "—");

  function pctOf(item) {
    if (item.state === "completed") return 1;
    if (item.size > 0) return Math.min(1, item.downloaded / item.size);
    return 0;
  }

  function statusOf(item) {
    if (item.wait_until) return { cls: "wait", text: t("st.wait", clockTime(item.wait_until)) };
    switch (item.state) {
      case "downloading": {
        const starting = item.size < 0 && !(item.downloaded > 0);
        if (starting || (item.host === "BitTorrent" && item.note))
          return { cls: "downloading", text: item.note || t("st.connecting") };
        return { cls: "downloading", text: t("st.conns", item.active || 1) };
      }
      case "queued":
        return { cls: "", text: t("nav.queue") };
      case "paused":
        return { cls: "", text: t("st.paused") };
      case "completed":
        return { cls: "completed", text: t("st.completed") };
      default:
        return { cls: "error", text: t("st.error") };
    }
  }

  function itemEta(item) {
    if (item.state === "downloading" && item.speed > 1 && item.size >= 0)
      return eta((item.size - item.downloaded) / item.speed);
    return "—";
  }

  const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  const esc = (value) => String(value ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c]);

  function icon(name) {
    return '<svg class="icon" viewBox="0 0 24 24" aria-hidden="true" focusable="false">' + (ICONS[name] || "") + "</svg>";
  }

  function extensionOf(name) {
    const m = /\.([A-Za-z0-9]{1,5})$/.exec(name || "");
    return m ? m[1].toUpperCase().slice(0, 4) : "";
  }

  // A file tile: the category's colour, and the extension or else the file icon.
  function tileOf(item) {
    const ext = extensionOf(item.name);
    return { cls: "tile " + (CATEGORY_CLASS.get(item.category) || "cat-other"), content: ext ? esc(ext) : icon("file") };
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // ---- Notifications ----

  function toast(kind, title, text) {
    const card = document.createElement("div");
    card.className = "toast " + (kind === "error" ? "error" : kind === "info" ? "info" : "done");
    card.dataset.kind = kind || "";
    card.innerHTML =
      `<div class="toast-icon">${icon(kind === "error" ? "alert" : kind === "info" ? "info" : "check")}</div>` +
      '<div class="toast-text"><div class="toast-title"></div><div class="toast-body"></div></div>';
    card.querySelector(".toast-title").textContent = title || "";
    card.querySelector(".toast-body").textContent = text || "";
    $("toasts").appendChild(card);
    setTimeout(() => card.remove(), 6000);
  }

  // ---- The list ----

  function matchesFilter(item, filter) {
    switch (filter) {
      case "all":
        return true;
      case "active":
        return item.state === "downloading";
      case "queue":
        return item.state === "queued" || item.state === "paused";
      case "done":
        return item.state === "completed";
      case "error":
        return item.state === "error";
      default:
        return filter.startsWith("cat:") && item.category === filter.slice(4);
    }
  }

  function visibleItems() {
    const q = S.query;
    return S.items.filter(
      (it) =>
        matchesFilter(it, S.filter) &&
        (!q || (it.name || "").toLowerCase().includes(q) || (it.url || "").toLowerCase().includes(q)),
    );
  }

  // What a row shows, as plain values: rows are compared and patched field by field.
  function rowModel(it) {
    const st = statusOf(it);
    const pct = pctOf(it);
    const known = it.size >= 0;
    const tile = tileOf(it);
    let sub = it.host || "";
    if (it.state === "error") sub = it.error || "";
    else if (it.state === "downloading" && it.note) sub += " · " + it.note;
    let bar = "";
    if (it.state === "completed") bar = "completed";
    else if (it.state === "error") bar = "error";
    else if (it.state === "downloading") bar = known ? "downloading" : "indeterminate";
    return {
      tile: tile.cls,
      tileContent: tile.content,
      name: it.name || "",
      sub,
      subClass: it.state === "error" ? "name-sub err" : "name-sub",
      size: known ? sizeText(it.size) : it.downloaded > 0 ? sizeText(it.downloaded) : "—",
      bar: "bar " + bar,
      width: bar === "indeterminate" ? "" : (pct * 100).toFixed(2) + "%",
      pct: known || it.state === "completed" ? ltr(Math.floor(pct * 100) + " %") : "",
      speed: it.state === "downloading" ? speedText(it.speed) : "—",
      left: itemEta(it),
      pill: "pill " + st.cls,
      pillTitle: it.state === "error" && it.error ? it.error : st.text,
      pillText: st.text,
    };
  }

  function rowHTML(id, selected, m) {
    return (
      `<div role="row" data-id="${esc(id)}" class="row${selected ? " selected" : ""}" aria-selected="${selected}">` +
      `<div role="gridcell" class="c-name"><div class="cell-name"><div class="${m.tile}">${m.tileContent}</div>` +
      `<div class="name-text"><span class="name-main" title="${esc(m.name)}">${esc(m.name)}</span>` +
      `<span class="${m.subClass}">${esc(m.sub)}</span></div></div></div>` +
      `<div role="gridcell" class="c-size">${m.size}</div>` +
      `<div role="gridcell" class="c-progress"><div class="progress"><div class="${m.bar}">` +
      `<div class="bar-fill" style="width:${m.width}"></div></div><span class="pct">${m.pct}</span></div></div>` +
      `<div role="gridcell" class="c-speed">${m.speed}</div>` +
      `<div role="gridcell" class="c-left">${m.left}</div>` +
      `<div role="gridcell" class="c-status"><span class="${m.pill}" title="${esc(m.pillTitle)}">${esc(m.pillText)}</span></div></div>`
    );
  }

  // Where each value of a row lives: its field, the element and the property that shows it.
  const ROW_PARTS = [
    ["tile", ".tile", "className"],
    ["tileContent", ".tile", "innerHTML"],
    ["name", ".name-main", "textContent"],
    ["name", ".name-main", "title"],
    ["sub", ".name-sub", "textContent"],
    ["subClass", ".name-sub", "className"],
    ["size", ".c-size", "textContent"],
    ["bar", ".bar", "className"],
    ["width", ".bar-fill", "style.width"],
    ["pct", ".pct", "textContent"],
    ["speed", ".c-speed", "textContent"],
    ["left", ".c-left", "textContent"],
    ["pill", ".pill", "className"],
    ["pillTitle", ".pill", "title"],
    ["pillText", ".pill", "textContent"],
  ];

  // Changes a row where its values changed, leaving its elements in place: a click or a double
  // click under way on a row keeps its target while polls redraw it.
  function patchRow(el, old, m) {
    for (const [field, selector, property] of ROW_PARTS) {
      if (old[field] === m[field]) continue;
      const part = el.querySelector(selector);
      if (property === "style.width") part.style.width = m[field];
      else part[property] = m[field];
    }
  }

  // The rows on screen: id, selection and values, so unchanged rows are left alone.
  let shownRows = [];

  function renderList() {
    const view = visibleItems();
    const list = $("rows");
    const rows = view.map((it) => ({ id: it.id, selected: S.selected.has(it.id), model: rowModel(it) }));
    if (rows.length === shownRows.length) {
      rows.forEach((row, i) => {
        const old = shownRows[i];
        const el = list.children[i];
        patchRow(el, old.model, row.model);
        if (old.id !== row.id) el.dataset.id = row.id;
        if (old.selected !== row.selected) {
          el.classList.toggle("selected", row.selected);
          el.setAttribute("aria-selected", row.selected ? "true" : "false");
        }
      });
    } else {
      list.innerHTML = rows.map((row) => rowHTML(row.id, row.selected, row.model)).join("");
    }
    shownRows = rows;
    const empty = $("empty");
    empty.hidden = rows.length > 0;
    if (!rows.length) setText($("empty-title"), t(S.items.length ? "empty.none" : "empty.title"));
    renderToolbar();
  }

  let categoriesHTML = null;

  // Draws the side bar; gives the total speed it shows.
  function renderSidebar() {
    const counts = { all: 0, active: 0, queue: 0, done: 0, error: 0 };
    const perCategory = new Map();
    for (const it of S.items) {
      for (const f of ["all", "active", "queue", "done", "error"]) if (matchesFilter(it, f)) counts[f]++;
      perCategory.set(it.category, (perCategory.get(it.category) || 0) + 1);
    }
    for (const el of document.querySelectorAll("[data-count]")) {
      const n = counts[el.dataset.count];
      setText(el, n ? String(n) : "");
    }
    const known = CATEGORIES.filter(([name]) => perCategory.has(name));
    const unknown = [...perCategory.keys()]
      .filter((name) => !CATEGORY_CLASS.has(name))
      .sort()
      .map((name) => [name, "cat-other"]);
    const html = [...known, ...unknown]
      .map(
        ([name, cls]) =>
          `<li><button type="button" class="nav-item ${cls}" data-filter="cat:${esc(name)}">` +
          `<span class="cat-dot"></span><span class="nav-label">${esc(t("cat." + name))}</span>` +
          `<span class="nav-count">${perCategory.get(name)}</span></button></li>`,
      )
      .join("");
    if (html !== categoriesHTML) {
      $("categories").innerHTML = html;
      categoriesHTML = html;
    }
    for (const el of document.querySelectorAll(".sidebar .nav-item")) {
      const current = el.dataset.filter === S.filter;
      if (el.classList.contains("current") !== current) el.classList.toggle("current", current);
      if (current) el.setAttribute("aria-current", "true");
      else el.removeAttribute("aria-current");
    }

    let total = 0;
    let downloading = 0;
    let queued = 0;
    for (const it of S.items) {
      if (it.state === "downloading") {
        downloading++;
        total += it.speed || 0;
      } else if (it.state === "queued") queued++;
    }
    setText($("total-speed"), total > 0 ? speedText(total) : ltr("0 " + UNITS[0] + "/s"));
    setText($("total-counts"), t("status.counts", downloading, queued));
    return total;
  }

  function renderStatus() {
    const bar = document.querySelector(".statusbar");
    bar.classList.toggle("offline", S.offline);
    let left;
    if (S.offline) left = t(S.restarting ? "status.restart" : "status.offline");
    else left = t("status.list", S.items.length, S.items.filter((it) => it.state === "completed").length);
    setText($("status-left"), left);
    const limit = S.settings.speed_limit_kb;
    setText($("status-right"), limit > 0 ? t("status.limit", ltr(String(limit))) : t("status.nolimit"));
  }

  function selectedItems() {
    return S.items.filter((it) => S.selected.has(it.id));
  }

  function renderToolbar() {
    const sel = selectedItems();
    $("tool-resume").disabled = !sel.some((it) => it.state === "paused" || it.state === "error");
    $("tool-pause").disabled = !sel.some((it) => it.state === "downloading" || it.state === "queued");
    $("tool-remove").disabled = sel.length === 0;
    $("tool-folder").disabled = sel.length !== 1;
  }

  // ---- Charts ----

  // The charts never ask for layout or style while a poll redraws: their sizes come from a
  // ResizeObserver and their colours are read once per theme.
  const chartSizes = new WeakMap();
  let palette = null;

  function colours(canvas) {
    if (!palette) {
      const style = getComputedStyle(canvas);
      palette = { grid: style.outlineColor, accent: style.color };
    }
    return palette;
  }

  function redrawCharts() {
    drawChart($("total-chart"), S.totalHistory);
    if (S.detailItem) drawChart($("d-chart"), S.itemHistory.get(S.detailItem.id) || []);
  }

  const chartWatcher = new ResizeObserver((entries) => {
    for (const e of entries) chartSizes.set(e.target, { w: e.contentRect.width, h: e.contentRect.height });
    redrawCharts();
  });

  // A computed colour ("rgb(26, 115, 232)") at another opacity.
  function withAlpha(colour, alpha) {
    const m = /^rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(colour);
    return m ? `rgba(${m[1]},${m[2]},${m[3]},${alpha})` : colour;
  }

  function pushHistory(list, value) {
    list.push(value);
    if (list.length > HISTORY) list.splice(0, list.length - HISTORY);
  }

  function drawChart(canvas, values) {
    const size = chartSizes.get(canvas);
    if (!size || !size.w || !size.h) return;
    const { w, h } = size;
    const ratio = window.devicePixelRatio || 1;
    const pw = Math.round(w * ratio);
    const ph = Math.round(h * ratio);
    if (canvas.width !== pw || canvas.height !== ph) {
      canvas.width = pw;
      canvas.height = ph;
    }
    const ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const { grid, accent } = colours(canvas);
    ctx.strokeStyle = grid;
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let i = 1; i <= 3; i++) {
      const y = Math.round((h * i) / 4) + 0.5;
      ctx.moveTo(0, y);
      ctx.lineTo(w, y);
    }
    ctx.stroke();
    if (values.length < 2) return;
    const top = Math.max(1, ...values) * 1.15;
    const step = w / (HISTORY - 1);
    const x = (i) => w - (values.length - 1 - i) * step;
    const y = (v) => h - (v / top) * h;
    ctx.beginPath();
    values.forEach((v, i) => (i ? ctx.lineTo(x(i), y(v)) : ctx.moveTo(x(i), y(v))));
    ctx.lineTo(x(values.length - 1), h);
    ctx.lineTo(x(0), h);
    ctx.closePath();
    const fill = ctx.createLinearGradient(0, 0, 0, h);
    fill.addColorStop(0, withAlpha(accent, 1 / 3));
    fill.addColorStop(1, withAlpha(accent, 0));
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.beginPath();
    values.forEach((v, i) => (i ? ctx.lineTo(x(i), y(v)) : ctx.moveTo(x(i), y(v))));
    ctx.strokeStyle = accent;
    ctx.lineWidth = 2;
    ctx.lineJoin = "round";
    ctx.lineCap = "round";
    ctx.stroke();
  }

  // ---- Polling ----

  let polling = false;
  let pollAgain = false;

  // One state request at a time, so no event is ever shown twice; a poll asked for
  // while one runs follows it at once.
  async function poll() {
    if (closed) return;
    if (polling) {
      pollAgain = true;
      return;
    }
    polling = true;
    try {
      do {
        pollAgain = false;
        await pollOnce();
      } while (pollAgain && !closed);
    } finally {
      polling = false;
    }
  }

  async function pollOnce() {
    let st = null;
    try {
      st = await call("state?since=" + S.seq, undefined, 10000);
    } catch {
      st = null;
    }
    if (closed) return;
    const started = performance.now();
    if (st && typeof st === "object" && Array.isArray(st.items)) applyState(st);
    else S.offline = true;
    const total = renderSidebar();
    renderList();
    renderStatus();
    pushHistory(S.totalHistory, total);
    drawChart($("total-chart"), S.totalHistory);
    performance.clearMeasures("quillax.redraw");
    performance.measure("quillax.redraw", { start: started, end: performance.now() });
    if (S.detailsId) refreshDetails();
  }

  function applyState(st) {
    S.offline = false;
    S.items = st.items;
    S.settings = st.settings || {};
    S.currentVersion = st.version || "";
    stateAnnounces = st.update || "";
    showUpdateButton(stateAnnounces || statusAnnounces);
    const ids = new Set();
    for (const it of S.items) {
      ids.add(it.id);
      if (it.state === "downloading" && it.id !== S.detailsId) {
        let h = S.itemHistory.get(it.id);
        if (!h) S.itemHistory.set(it.id, (h = []));
        pushHistory(h, it.speed || 0);
      }
    }
    for (const id of S.itemHistory.keys()) if (!ids.has(id)) S.itemHistory.delete(id);
    if (S.seq >= 0) for (const e of st.events || []) toast(e.kind, e.title, e.text);
    if (st.notice) toast(st.notice.kind, st.notice.title, st.notice.text);
    S.seq = typeof st.seq === "number" ? st.seq : S.seq;
    for (const id of [...S.selected]) if (!ids.has(id)) S.selected.delete(id);
    if (S.lastClick && !ids.has(S.lastClick)) S.lastClick = null;
    const pending = Array.isArray(st.pending) ? st.pending : [];
    const listed = new Set(pending.map((p) => p.id));
    // A handled link no longer listed by the program can be forgotten: ids are never reused.
    for (const id of [...S.pendingDone]) if (!listed.has(id)) S.pendingDone.delete(id);
    S.pendingList = pending.filter((p) => !S.pendingDone.has(p.id));
    if (S.pendingList.length && !S.pendingShown && !$("dlg-add").open) openAdd(S.pendingList[0]);
    renderQueue();
  }

  // ---- Actions and selection ----

  async function act(action, ids) {
    try {
      await call("action", { action, ids });
    } catch {
      // The next poll shows the truth.
    }
    poll();
  }

  function removeSelection() {
    const ids = [...S.selected];
    if (!ids.length) return;
    let question = t("confirm.remove", ids.length);
    if (selectedItems().some((it) => it.state === "completed")) question += "\n" + t("confirm.remove.done");
    if (!window.confirm(question)) return;
    act("remove", ids);
  }

  function selectOnly(id) {
    S.selected = new Set([id]);
    S.lastClick = id;
    renderList();
  }

  function onRowClick(event) {
    const row = event.target.closest(".row[data-id]");
    if (!row) return;
    const id = row.dataset.id;
    // The second click of a double click. Not the dblclick event: a poll that rebuilds the row
    // between the two clicks makes the browser drop it, while the click keeps its count.
    if (event.detail === 2 && !event.shiftKey && !event.ctrlKey && !event.metaKey) {
      selectOnly(id);
      openRow(id);
      return;
    }
    if (event.shiftKey && S.lastClick) {
      const ids = visibleItems().map((it) => it.id);
      const a = ids.indexOf(S.lastClick);
      const b = ids.indexOf(id);
      if (a >= 0 && b >= 0) {
        for (let i = Math.min(a, b); i <= Math.max(a, b); i++) S.selected.add(ids[i]);
        renderList();
        return;
      }
    }
    if (event.ctrlKey || event.metaKey) {
      if (S.selected.has(id)) S.selected.delete(id);
      else S.selected.add(id);
      S.lastClick = id;
      renderList();
      return;
    }
    selectOnly(id);
  }

  // A finished download opens; any other shows its details.
  function openRow(id) {
    const item = S.items.find((it) => it.id === id);
    if (!item) return;
    if (item.state === "completed") act("open", [item.id]);
    else openDetails(item.id);
  }

  function moveSelection(delta) {
    const view = visibleItems();
    if (!view.length) return;
    let i = view.findIndex((it) => it.id === S.lastClick);
    i = i < 0 ? (delta > 0 ? 0 : view.length - 1) : Math.max(0, Math.min(view.length - 1, i + delta));
    selectOnly(view[i].id);
    const row = $("rows").children[i];
    if (row) row.scrollIntoView({ block: "nearest" });
  }

  function typingIn(target) {
    if (!target || !(target instanceof Element)) return false;
    return target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName);
  }

  const anyModalOpen = () => [...document.querySelectorAll("dialog.modal")].some((d) => d.open);

  function onKey(event) {
    if (closed) return;
    if (event.key === "Escape") {
      closeModals();
      closeDetails();
      return;
    }
    if (typingIn(event.target) || anyModalOpen()) return;
    const mod = event.ctrlKey || event.metaKey;
    if (event.key === "Delete") {
      event.preventDefault();
      removeSelection();
    } else if (mod && (event.key === "a" || event.key === "A")) {
      event.preventDefault();
      S.selected = new Set(visibleItems().map((it) => it.id));
      renderList();
    } else if (event.key === "Enter" && !mod && !event.target.closest?.("button, a")) {
      if (S.selected.size === 1) {
        event.preventDefault();
        openDetails([...S.selected][0]);
      }
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      if (event.target === $("list-wrap") || event.target === document.body) {
        event.preventDefault();
        moveSelection(event.key === "ArrowDown" ? 1 : -1);
      }
    }
  }

  function setFilter(filter) {
    S.filter = filter;
    pruneSelectionToView();
    renderSidebar();
    renderList();
  }

  // Changing what the list shows keeps only the selected rows still in view,
  // so the toolbar never acts on rows the user cannot see.
  function pruneSelectionToView() {
    const ids = new Set(visibleItems().map((it) => it.id));
    for (const id of [...S.selected]) if (!ids.has(id)) S.selected.delete(id);
  }

  // ---- Details panel ----

  let detailsRequest = 0;
  let segmentMapHTML = null;
  let tileMarkup = null;

  function clearHash() {
    if (location.hash) history.replaceState(null, "", location.pathname + location.search);
  }

  async function openDetails(id) {
    if (!id) return;
    const opening = S.detailsId !== id;
    S.detailsId = id;
    if (opening) {
      S.detailItem = null;
      segmentMapHTML = null;
      tileMarkup = null;
    }
    await refreshDetails();
  }

  // Whichever answer comes first shows the panel: the one asked by opening it or a poll's.
  function showDetailsPanel(id) {
    const panel = $("details");
    if (panel.hidden) {
      panel.hidden = false;
      $("d-close").focus({ preventScroll: true });
    }
    const hash = "#details/" + encodeURIComponent(id);
    if (location.hash !== hash) history.replaceState(null, "", location.pathname + location.search + hash);
  }

  function closeDetails() {
    detailsRequest++;
    S.detailsId = null;
    S.detailItem = null;
    segmentMapHTML = null;
    const panel = $("details");
    const hadFocus = panel.contains(document.activeElement);
    panel.hidden = true;
    if (hadFocus) $("list-wrap").focus({ preventScroll: true });
    if (location.hash.startsWith("#details/")) clearHash();
  }

  async function refreshDetails() {
    const id = S.detailsId;
    const request = ++detailsRequest;
    let item;
    try {
      item = await call("item?id=" + encodeURIComponent(id));
    } catch {
      if (request === detailsRequest && S.detailsId === id) closeDetails();
      return;
    }
    if (request !== detailsRequest || S.detailsId !== id || closed) return;
    S.detailItem = item;
    if (item.state === "downloading") {
      let h = S.itemHistory.get(id);
      if (!h) S.itemHistory.set(id, (h = []));
      pushHistory(h, item.speed || 0);
    }
    renderDetails(item);
    showDetailsPanel(id);
  }

  function segmentMap(item) {
    if (item.state === "completed") return '<div class="seg full"></div>';
    if (!(item.size > 0) || !Array.isArray(item.segments)) return "";
    let html = "";
    const at = (offset) => (offset / item.size) * 100;
    const pc = (value) => value.toFixed(3) + "%";
    for (const s of item.segments) {
      const done = Math.max(0, Math.min(s.done, s.end - s.start + 1));
      const from = at(s.start);
      const to = at(s.start + done);
      html += `<div class="seg" style="left:${pc(from)};width:${pc(to - from)}"></div>`;
      if (s.start !== 0) html += `<div class="sep" style="left:${pc(from)}"></div>`;
      if (item.state === "downloading" && s.start + s.done <= s.end)
        html += `<div class="mark" style="left:max(${pc(from)}, calc(${pc(to)} - 3px))"></div>`;
    }
    return html;
  }

  function renderDetails(item) {
    const st = statusOf(item);
    const { cls, content } = tileOf(item);
    const tile = `<div class="${cls} tile-lg">${content}</div>`;
    if (tileMarkup !== tile) {
      $("d-tile").innerHTML = tile;
      tileMarkup = tile;
    }
    setText($("d-name"), item.name || "");
    setText($("d-sub"), (item.host || "") + (item.note ? " · " + item.note : ""));
    const known = item.size >= 0 || item.state === "completed";
    const pct = (Math.floor(pctOf(item) * 1000) / 10).toFixed(1).replace(".", DECIMAL);
    setText($("d-pct"), known ? ltr(pct + " %") : sizeText(item.downloaded));
    const pill = $("d-pill");
    const pillClass = "pill " + st.cls;
    if (pill.className !== pillClass) pill.className = pillClass;
    setText(pill, item.state === "error" ? t("st.error") : st.text);

    const map = segmentMap(item);
    if (map !== segmentMapHTML) {
      $("d-map").innerHTML = map;
      segmentMapHTML = map;
    }
    const info = $("d-seginfo");
    info.classList.toggle("err", item.state === "error");
    const segments = Array.isArray(item.segments) ? item.segments.length : 0;
    setText(
      info,
      item.state === "error" ? item.error || "" : t("seg.info", segments, t(item.resumable ? "seg.dyn" : "seg.single")),
    );

    const downloading = item.state === "downloading";
    setText($("d-size"), item.size < 0 ? t("unknown") : sizeText(item.size));
    setText($("d-done"), sizeText(item.downloaded));
    setText($("d-speed"), downloading ? speedText(item.speed) : "—");
    let left = "—";
    if (downloading) left = itemEta(item);
    else if (item.wait_until) left = t("at", clockTime(item.wait_until));
    setText($("d-eta"), left);
    setText($("d-conn"), downloading ? `${item.active} / ${item.connections}` : t("max", item.connections));
    let resume = t("no");
    if (item.resumable) resume = t("yes");
    else if (item.size < 0 && !(item.downloaded > 0)) resume = "—";
    setText($("d-resume"), resume);
    setText($("d-url"), item.url || "");
    setText($("d-folder"), item.folder || t("auto"));
    setText($("d-added"), fullDate(item.added));

    const main = $("d-main");
    let label = "tool.resume";
    let action = "resume";
    if (item.state === "completed") [label, action] = ["d.open", "open"];
    else if (downloading || item.state === "queued") [label, action] = ["tool.pause", "pause"];
    main.dataset.action = action;
    setText(main, t(label));
    drawChart($("d-chart"), S.itemHistory.get(item.id) || []);
  }

  // ---- Dialogs ----

  // What closing a dialog does beyond hiding it: the add dialog lets go of its pending link.
  // mode: "dismiss" (the user closed it), "handled" (its link was used), "keep" (hidden by a new address).
  function closeDialog(dialog, mode = "dismiss") {
    if (!dialog.open) return;
    dialog.dataset.closeMode = mode;
    dialog.close();
    afterClose(dialog);
  }

  function afterClose(dialog) {
    if (dialog.dataset.closed === "1") return;
    dialog.dataset.closed = "1";
    const mode = dialog.dataset.closeMode || "dismiss";
    delete dialog.dataset.closeMode;
    if (dialog.id === "dlg-add" && S.pendingShown) {
      const shown = S.pendingShown;
      S.pendingShown = null;
      if (mode !== "keep") {
        S.pendingDone.add(shown.id);
        S.pendingList = S.pendingList.filter((p) => p.id !== shown.id);
        if (mode === "dismiss") call("dismiss", { id: shown.id }).catch(() => {});
      }
    }
    if (mode !== "keep" && /^#(add|update|options)(\/|$)/.test(location.hash)) clearHash();
  }

  function showDialog(dialog) {
    dialog.dataset.closed = "0";
    if (!dialog.open) dialog.showModal();
  }

  function closeModals(mode = "dismiss") {
    for (const d of document.querySelectorAll("dialog.modal")) closeDialog(d, mode);
  }

  function wireDialog(dialog) {
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      closeDialog(dialog);
    });
    // Closed by the browser itself (for instance a second Escape): same bookkeeping.
    dialog.addEventListener("close", () => afterClose(dialog));
    // A click on the dim backdrop closes it; a drag that merely ends there does not.
    let pressedOutside = false;
    dialog.addEventListener("mousedown", (event) => {
      pressedOutside = event.target === dialog;
    });
    dialog.addEventListener("click", (event) => {
      if (event.target === dialog && pressedOutside) closeDialog(dialog);
      pressedOutside = false;
    });
    for (const b of dialog.querySelectorAll("[data-close]")) b.addEventListener("click", () => closeDialog(dialog));
  }

  // ---- Add dialog ----

  const LINK = /^(https?:\/\/|magnet:\?)\S+$/i;

  function openAdd(pending) {
    const dialog = $("dlg-add");
    if (dialog.open) closeDialog(dialog, pending ? "keep" : "dismiss");
    S.pendingShown = pending || null;
    $("add-banner").hidden = !pending;
    $("add-urls").value = pending ? pending.url || "" : "";
    $("add-name").value = pending ? pending.filename || "" : "";
    $("add-folder").value = "";
    $("add-conn").value = String(S.settings.connections > 0 ? S.settings.connections : 8);
    showRangeValue("add-conn");
    setAddBusy(false);
    renderQueue();
    showDialog(dialog);
    $("add-urls").focus();
    if (!pending) pasteFromClipboard();
  }

  async function pasteFromClipboard() {
    try {
      if (!navigator.permissions || !navigator.clipboard) return;
      const permission = await navigator.permissions.query({ name: "clipboard-read" });
      if (permission.state === "denied") return;
      const text = (await navigator.clipboard.readText()).trim();
      const box = $("add-urls");
      if (LINK.test(text) && !box.value && $("dlg-add").open && !S.pendingShown) box.value = text;
    } catch {
      // No clipboard access: the box stays as it is.
    }
  }

  // A slider's value, shown beside its label.
  function showRangeValue(id) {
    setText($(id + "-value"), ltr($(id).value));
  }

  function renderQueue() {
    const n = S.pendingList.length;
    const show = !!S.pendingShown && n >= 2;
    $("add-queue").hidden = !show;
    if (show) setText($("add-queue-text"), t("add.queue", ltr(String(n))));
  }

  function setAddBusy(busy) {
    for (const id of ["add-start", "add-later", "add-torrent", "add-all-start", "add-all-cancel"]) $(id).disabled = busy;
  }

  // One call of the add dialog with its buttons disabled: the answer, or null when the call failed
  // or the program refused the link (the refusal is shown and the dialog keeps what was typed).
  async function addDialogCall(send) {
    setAddBusy(true);
    try {
      const answer = await send();
      if (answer.error) {
        toast("error", t("toast.refused"), answer.error);
        return null;
      }
      return answer;
    } catch {
      return null;
    } finally {
      setAddBusy(false);
    }
  }

  async function submitAdd(start) {
    const box = $("add-urls");
    const urls = box.value
      .split(/\r\n|\r|\n/)
      .map((line) => line.trim())
      .filter((line) => line);
    if (!urls.length) {
      box.focus();
      return;
    }
    const shown = S.pendingShown;
    const answer = await addDialogCall(() =>
      call("add", {
        urls,
        filename: $("add-name").value.trim(),
        folder: $("add-folder").value.trim(),
        connections: Number($("add-conn").value),
        start,
        pending_id: shown ? shown.id : "",
      }),
    );
    if (!answer) return;
    closeDialog($("dlg-add"), "handled");
    const count = answer.added || 0;
    toast("done", count > 1 ? t("toast.added.many", count) : t("toast.added.one"), t(start ? "toast.starts" : "toast.waits"));
    poll();
  }

  function chooseTorrent() {
    const input = $("add-torrent-file");
    input.value = "";
    input.click();
  }

  function readAsDataURL(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(file);
    });
  }

  async function sendTorrent(file) {
    if (!file) return;
    const answer = await addDialogCall(async () => {
      const url = await readAsDataURL(file);
      const data = url.slice(url.indexOf(",") + 1);
      return call("torrent-file", { data, folder: $("add-folder").value.trim(), start: true }, 60000);
    });
    if (!answer) return;
    closeDialog($("dlg-add"));
    toast("done", t("toast.added.one"), t("toast.starts"));
    poll();
  }

  async function pendingAll(action) {
    const waiting = S.pendingList.slice();
    if (action === "cancel" && !window.confirm(t("confirm.pending.cancel", waiting.length))) return;
    const answer = await addDialogCall(() =>
      call("pending", { action, folder: $("add-folder").value.trim(), connections: Number($("add-conn").value) }),
    );
    if (!answer) return;
    for (const p of waiting) S.pendingDone.add(p.id);
    S.pendingList = [];
    closeDialog($("dlg-add"), "handled");
    const count = answer.count || 0;
    if (action === "cancel") toast("info", t("toast.pending.cancelled", count));
    else toast("done", t("toast.added.many", count));
    poll();
  }

  // ---- Options dialog ----

  const HOSTS = [
    { host: "1fichier", name: "1fichier", key: "of-key", state: "of-state", check: "of-check", set: "onefichier_set", session: "onefichier_session", field: "onefichier_key" },
    { host: "sendnow", name: "send.now", key: "sn-key", state: "sn-state", check: "sn-check", set: "sendnow_set", session: "sendnow_session", field: "sendnow_key" },
  ];
  const TABS = ["general", "network", "hosts", "browser"];

  function showTab(name) {
    if (!TABS.includes(name)) name = "general";
    for (const tab of TABS) {
      const selected = tab === name;
      const button = $("tab-" + tab);
      button.setAttribute("aria-selected", selected ? "true" : "false");
      button.tabIndex = selected ? 0 : -1;
      $("pane-" + tab).hidden = !selected;
    }
  }

  function keyState(h, settings) {
    const pill = $(h.state);
    pill.removeAttribute("title");
    if (settings[h.set]) {
      pill.className = "pill ok";
      pill.textContent = t("key.api");
    } else if (settings[h.session]) {
      pill.className = "pill ok";
      pill.textContent = t("key.session");
      pill.title = t("key.session.title", fullDate(settings[h.session]));
    } else {
      pill.className = "pill";
      pill.textContent = t("key.none");
    }
    const field = $(h.key);
    field.value = "";
    field.placeholder = t(settings[h.set] ? "key.keep" : "key.ph");
  }

  function fillOptions(s) {
    $("opt-lang").value = s.language || "";
    $("opt-folder").value = s.folder || "";
    $("opt-cat").checked = !!s.category_folders;
    $("opt-open").checked = !!s.open_browser;
    $("opt-appwin").checked = !!s.app_window;
    $("opt-conn").value = String(s.connections || 8);
    $("opt-par").value = String(s.max_parallel || 3);
    showRangeValue("opt-conn");
    showRangeValue("opt-par");
    $("opt-limit").value = String(s.speed_limit_kb > 0 ? s.speed_limit_kb : 0);
    $("opt-confirm").checked = !!s.confirm_browser;
    for (const h of HOSTS) keyState(h, s);
  }

  let optionsRequest = 0;

  async function openOptions(tab) {
    const dialog = $("dlg-options");
    showTab(tab);
    fillOptions(S.settings);
    showDialog(dialog);
    const request = ++optionsRequest;
    try {
      const s = await call("settings");
      if (request === optionsRequest && dialog.open) fillOptions(s);
    } catch {
      // The fields keep the last known settings.
    }
  }

  async function saveOptions() {
    const limit = Math.floor(Number($("opt-limit").value));
    const body = {
      language: $("opt-lang").value,
      folder: $("opt-folder").value,
      category_folders: $("opt-cat").checked,
      open_browser: $("opt-open").checked,
      app_window: $("opt-appwin").checked,
      connections: Number($("opt-conn").value),
      max_parallel: Number($("opt-par").value),
      speed_limit_kb: Number.isFinite(limit) && limit > 0 ? limit : 0,
      confirm_browser: $("opt-confirm").checked,
    };
    for (const h of HOSTS) {
      const key = $(h.key).value.trim();
      if (key) body[h.field] = key;
    }
    const save = $("opt-save");
    save.disabled = true;
    let answer;
    try {
      answer = await call("settings", body);
    } catch {
      save.disabled = false;
      return;
    }
    save.disabled = false;
    S.settings = answer;
    closeDialog($("dlg-options"));
    if (answer.language_current !== LANG) {
      location.reload();
      return;
    }
    toast("done", t("toast.saved"), t("toast.saved.sub"));
    renderStatus();
  }

  async function checkKey(h) {
    const button = $(h.check);
    const label = button.textContent;
    button.disabled = true;
    button.textContent = "…";
    try {
      const answer = await call("checkkey", { host: h.host, key: $(h.key).value.trim() }, 60000);
      toast(answer.ok ? "done" : "error", h.name, answer.message || "");
    } catch {
      // Nothing to show: the next poll shows the truth.
    } finally {
      button.disabled = false;
      button.textContent = label;
    }
  }

  async function quit() {
    if (!window.confirm(t("confirm.quit"))) return;
    try {
      await call("quit", {});
    } catch {
      return;
    }
    showClosed();
  }

  function showClosed() {
    closed = true;
    clearInterval(pollTimer);
    closeModals("keep");
    const app = $("app");
    if (app) app.remove();
    $("closed").hidden = false;
  }

  // ---- Update button and dialog ----

  // The newer version announced by the last state answer and by the last update status: the
  // button shows either, so a poll does not take back what the update dialog has just found.
  let stateAnnounces = "";
  let statusAnnounces = "";

  function showUpdateButton(version) {
    const button = $("btn-update");
    const label = version ? t("btn.update.avail", version) : t("btn.update");
    setText($("update-label"), label);
    button.classList.toggle("ready", !!version);
    document.body.classList.toggle("update-ready", !!version);
    button.title = version ? t("upd.avail", version) : t("btn.update.title");
  }

  function updateHead(look, title, sub) {
    $("upd-tile").className = "upd-tile " + look;
    setText($("upd-title"), title);
    setText($("upd-sub"), sub);
  }

  function resetUpdateDialog() {
    for (const id of ["upd-notes", "upd-progress", "upd-message", "upd-news", "upd-install"]) $(id).hidden = true;
    setText($("upd-close"), t("close"));
  }

  function safePage(url) {
    try {
      const u = new URL(url);
      return u.protocol === "https:" || u.protocol === "http:" ? u.href : "";
    } catch {
      return "";
    }
  }

  function renderUpdate(u) {
    const phase = u.phase || "";
    const busy = phase === "download" || phase === "install" || phase === "restart";
    statusAnnounces = u.available && u.latest ? u.latest : "";
    showUpdateButton(stateAnnounces || statusAnnounces);
    const install = $("upd-install");
    install.hidden = !(u.available && !busy && !u.message);
    setText($("upd-close"), t(busy ? "upd.bg" : "close"));
    const page = u.page ? safePage(u.page) : "";
    const news = $("upd-news");
    news.hidden = !page;
    if (page) news.href = page;
    const notes = $("upd-notes");
    const list = u.available && Array.isArray(u.notes) ? u.notes : [];
    notes.hidden = list.length === 0;
    notes.replaceChildren(
      ...list.map((line) => {
        const li = document.createElement("li");
        li.textContent = String(line);
        return li;
      }),
    );
    $("upd-progress").hidden = !busy;
    if (busy) {
      const total = u.total > 0 ? u.total : u.size > 0 ? u.size : 0;
      let fraction = 1;
      let step;
      if (phase === "download") {
        fraction = total > 0 ? Math.min(1, (u.done || 0) / total) : 0;
        step = t("upd.downloading", sizeText(u.done || 0) + (total > 0 ? " / " + sizeText(total) : ""));
      } else step = t(phase === "install" ? "upd.installing" : "upd.restarting");
      $("upd-bar").style.width = (fraction * 100).toFixed(1) + "%";
      setText($("upd-step"), step);
    }
    const message = phase === "error" ? u.error || "" : u.message || "";
    $("upd-message").hidden = !message;
    setText($("upd-message"), message);
    const current = u.current || S.currentVersion;
    if (phase === "error") updateHead("error", t("upd.fail"), t("upd.installed", current));
    else if (u.available) {
      let sub = t("upd.have", current);
      if (u.size > 0) sub += " · " + t("upd.dlsize", sizeText(u.size));
      updateHead("neutral", t("upd.avail", u.latest || ""), sub);
    } else if (u.latest) updateHead("success", t("upd.uptodate"), t("upd.latest", current));
    else updateHead("neutral", t("btn.update"), t("upd.installed", current));
  }

  let updateRequest = 0;

  async function openUpdate() {
    const dialog = $("dlg-update");
    resetUpdateDialog();
    updateHead("neutral", t("upd.searching"), "");
    showDialog(dialog);
    const request = ++updateRequest;
    let u;
    try {
      u = await call("update?force=1", undefined, 60000);
    } catch {
      if (request === updateRequest) updateHead("error", t("upd.noresp"), "");
      return;
    }
    if (request !== updateRequest) return;
    renderUpdate(u);
    followUpdate();
  }

  async function install() {
    const button = $("upd-install");
    button.disabled = true;
    let answer;
    try {
      answer = await call("update", {}, 60000);
    } catch {
      button.disabled = false;
      return;
    }
    button.disabled = false;
    if (answer.error) {
      toast("error", t("btn.update"), answer.error);
      return;
    }
    renderUpdate(answer);
    followUpdate();
  }

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  let following = false;

  async function followUpdate() {
    if (following) return;
    following = true;
    const remembered = S.currentVersion;
    try {
      for (;;) {
        let u = null;
        try {
          u = await call("update?status=1");
        } catch {
          u = null;
        }
        if (!u || u.phase === "restart" || (u.current && u.current !== remembered)) {
          if (u) renderUpdate(u);
          await waitForRestart(remembered);
          return;
        }
        renderUpdate(u);
        if (u.phase !== "download" && u.phase !== "install") return;
        await pause(400);
      }
    } finally {
      following = false;
    }
  }

  async function waitForRestart(remembered) {
    S.restarting = true;
    renderStatus();
    for (let i = 0; i < 120; i++) {
      await pause(500);
      try {
        const st = await call("state", undefined, 5000);
        if (st.version && st.version !== remembered) {
          sessionStorage.setItem("quillax-updated", st.version);
          location.reload();
          return;
        }
      } catch {
        // Still restarting.
      }
    }
    S.restarting = false;
    renderStatus();
    resetUpdateDialog();
    updateHead("error", t("upd.norestart"), t("upd.norestart.sub"));
    showDialog($("dlg-update"));
  }

  // ---- Hash links ----

  function route(hash) {
    let h = hash.replace(/^#/, "");
    try {
      h = decodeURIComponent(h);
    } catch {
      return;
    }
    if (h === "add") openAdd(null);
    else if (h === "update") openUpdate();
    else if (h === "options") openOptions("general");
    else if (h.startsWith("options/")) openOptions(h.slice(8));
    else if (h.startsWith("details/")) openDetails(h.slice(8));
  }

  function onHashChange() {
    const hash = location.hash;
    closeModals("keep");
    if (!hash.startsWith("#details/")) closeDetails();
    route(hash);
  }

  // ---- Start ----

  function insertIcons() {
    for (const el of document.querySelectorAll("[data-icon]")) {
      el.insertAdjacentHTML("afterbegin", icon(el.dataset.icon));
    }
  }

  function applyTexts() {
    for (const el of document.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
    // Only the extension steps carry markup, and it comes from our own dictionaries.
    for (const el of document.querySelectorAll("[data-i18n-html]")) el.innerHTML = t(el.dataset.i18nHtml);
    for (const el of document.querySelectorAll("[data-i18n-ph]")) el.placeholder = t(el.dataset.i18nPh);
    for (const el of document.querySelectorAll("[data-i18n-title]")) el.title = t(el.dataset.i18nTitle);
    for (const el of document.querySelectorAll("[data-i18n-label]")) el.setAttribute("aria-label", t(el.dataset.i18nLabel));
    const menu = $("opt-lang");
    menu.replaceChildren(new Option(t("opt.lang.auto"), ""), ...LANGUAGES.map(([code, name]) => new Option(name, code)));
    for (const option of menu.options) if (option.value) option.lang = option.value;
  }

  function wire() {
    $("btn-add").addEventListener("click", () => openAdd(null));
    $("empty-add").addEventListener("click", () => openAdd(null));
    $("btn-update").addEventListener("click", openUpdate);
    $("btn-options").addEventListener("click", () => openOptions("general"));

    $("search").addEventListener("input", (event) => {
      S.query = event.target.value.trim().toLowerCase();
      pruneSelectionToView();
      renderList();
    });
    document.querySelector(".sidebar").addEventListener("click", (event) => {
      const entry = event.target.closest(".nav-item[data-filter]");
      if (entry) setFilter(entry.dataset.filter);
    });

    const rows = $("rows");
    rows.addEventListener("click", onRowClick);
    rows.addEventListener("mousedown", (event) => {
      if (event.shiftKey) event.preventDefault(); // no text selection on Shift click
    });

    $("tool-resume").addEventListener("click", () => act("resume", [...S.selected]));
    $("tool-pause").addEventListener("click", () => act("pause", [...S.selected]));
    $("tool-remove").addEventListener("click", removeSelection);
    $("tool-folder").addEventListener("click", () => {
      if (S.selected.size === 1) act("reveal", [...S.selected]);
    });
    $("tool-resume-all").addEventListener("click", () => act("resume_all", []));
    $("tool-pause-all").addEventListener("click", () => act("pause_all", []));

    $("d-close").addEventListener("click", closeDetails);
    $("d-main").addEventListener("click", (event) => {
      if (S.detailsId) act(event.currentTarget.dataset.action, [S.detailsId]);
    });
    $("d-reveal").addEventListener("click", () => S.detailsId && act("reveal", [S.detailsId]));
    $("d-restart").addEventListener("click", () => {
      if (S.detailsId && window.confirm(t("confirm.restart"))) act("restart", [S.detailsId]);
    });

    for (const d of document.querySelectorAll("dialog.modal")) wireDialog(d);
    $("add-start").addEventListener("click", () => submitAdd(true));
    $("add-later").addEventListener("click", () => submitAdd(false));
    $("add-urls").addEventListener("keydown", (event) => {
      if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        submitAdd(true);
      }
    });
    $("add-torrent").addEventListener("click", chooseTorrent);
    $("add-torrent-file").addEventListener("change", (event) => sendTorrent(event.target.files[0]));
    $("add-all-start").addEventListener("click", () => pendingAll("start"));
    $("add-all-cancel").addEventListener("click", () => pendingAll("cancel"));

    for (const tab of TABS) $("tab-" + tab).addEventListener("click", () => showTab(tab));
    document.querySelector("#dlg-options .tabs").addEventListener("keydown", (event) => {
      if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
      const current = TABS.findIndex((tab) => $("tab-" + tab).getAttribute("aria-selected") === "true");
      const forward = (event.key === "ArrowRight") !== RTL;
      const next = TABS[(current + (forward ? 1 : TABS.length - 1)) % TABS.length];
      showTab(next);
      $("tab-" + next).focus();
    });
    for (const id of ["add-conn", "opt-conn", "opt-par"]) $(id).addEventListener("input", () => showRangeValue(id));
    $("opt-save").addEventListener("click", saveOptions);
    $("opt-quit").addEventListener("click", quit);
    for (const h of HOSTS) $(h.check).addEventListener("click", () => checkKey(h));
    for (const form of document.querySelectorAll("dialog.modal form")) form.addEventListener("submit", (e) => e.preventDefault());

    $("upd-install").addEventListener("click", install);

    document.addEventListener("keydown", onKey);
    window.addEventListener("hashchange", onHashChange);
    for (const canvas of document.querySelectorAll("canvas.chart")) chartWatcher.observe(canvas);
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
      palette = null;
      redrawCharts();
    });
  }

  async function start() {
    insertIcons();
    applyTexts();
    wire();
    showUpdateButton("");
    renderSidebar();
    renderList();
    renderStatus();
    await poll();
    route(location.hash);
    pollTimer = setInterval(poll, POLL_MS);
    const updated = sessionStorage.getItem("quillax-updated");
    if (updated) {
      sessionStorage.removeItem("quillax-updated");
      toast("done", t("upd.uptodate"), t("upd.done.text", updated));
    }
  }

  // The formatting rules, reachable from the browser's console and from the page tests.
  window.quillax = Object.freeze({ t, sizeText, speedText, eta, statusOf, pctOf });

  start();
})();
