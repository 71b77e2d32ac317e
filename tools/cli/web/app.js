// tovrel web's page: takes the server's updates (server-sent events from
// /events, about ten a second, each what changed since the one before) and
// redraws at most once an animation frame. The counts are the server's
// totals, so an update the page misses loses no frame from them.
"use strict";

const kPoints = 3000;        // plot points kept: five minutes at ten a second
const kEvents = 200;         // events listed
const kHighlightMs = 1000;   // how long a changed byte stays marked

const $ = (id) => document.getElementById(id);
const rows = new Map();      // "ext:id" -> {row, at, tr}
const chosen = new Set();    // keys whose rate is plotted
let sortKey = "id", sortDir = 1;
let source = null, adapter = null, dirty = false;
const load = [[], []];       // times, load %
let rateData = [[]];         // times, then one series per chosen key
let loadPlot = null, ratePlot = null;
// What a test or a person can read off: how many updates came and redraws ran.
window.tovrel = { updates: 0, redraws: 0 };

function keyOf(r) { return r.ext + ":" + r.id; }

function connect() {
  if (source) source.close();
  const filter = $("filter").value.trim();
  source = new EventSource("/events" + (filter ? "?filter=" + encodeURIComponent(filter) : ""));
  setBadge($("connection"), "connecting", "");
  source.addEventListener("open", () => setBadge($("connection"), "connected", "ok"));
  source.addEventListener("adapter", (e) => showAdapter(JSON.parse(e.data)));
  source.addEventListener("update", (e) => take(JSON.parse(e.data)));
  source.addEventListener("refused", (e) => {
    $("filter-note").textContent = JSON.parse(e.data);
    source.close();
    setBadge($("connection"), "filter refused", "warn");
  });
  source.addEventListener("error", () => {
    if (source.readyState === EventSource.CLOSED) setBadge($("connection"), "server stopped", "bad");
    else setBadge($("connection"), "reconnecting", "warn");
  });
}

function setBadge(el, text, kind) {
  el.textContent = text;
  el.className = "badge " + kind;
}

function showAdapter(a) {
  adapter = a;
  $("line-name").textContent = a.line;
  $("bitrate").textContent = a.bitrate;
  const dl = $("adapter");
  dl.textContent = "";
  const add = (k, v) => {
    const dt = document.createElement("dt"), dd = document.createElement("dd");
    dt.textContent = k;
    dd.textContent = v;
    dl.append(dt, dd);
  };
  add("line", a.line);
  add("version", a.version);
  for (const line of a.config) {
    const at = line.indexOf(": ");
    add(line.slice(0, at), line.slice(at + 2));
  }
  a.states.forEach((s, i) => add("state " + i, s < 0 ? "neither 0 nor 1" : s));
  $("send-box").hidden = !a.send;
}

function push(series, value) {
  series.push(value);
  if (series.length > kPoints) series.shift();
}

function take(u) {
  window.tovrel.updates++;
  const now = performance.now();
  if (u.history) {   // a stream's first update: it holds everything
    rows.clear();
    $("rows").textContent = "";
  }
  for (const r of u.rows) {
    const key = keyOf(r);
    const known = rows.get(key);
    if (known) {
      known.row = r;
      known.at = now;
    } else {
      rows.set(key, { row: r, at: now, tr: null });
    }
  }
  for (const e of u.events) addEvent(e);
  $("frames").textContent = u.frames;
  $("fps").textContent = u.fps.toFixed(1);
  $("load").textContent = u.load.toFixed(2) + " %";
  $("identifiers").textContent = u.identifiers;
  $("statuses").textContent = u.statuses;
  const lost = u.dropped + u.untracked;
  $("lost-box").hidden = lost === 0;
  $("lost").textContent = u.dropped + " dropped in the tool, " + u.untracked + " of identifiers beyond the table's bound";
  $("untracked").hidden = u.untracked === 0;
  $("untracked").textContent = "more identifiers than the table keeps: " + u.untracked + " frames counted above, not listed";
  showRecording(u.recording);

  if (u.history) {
    load[0].length = 0;
    load[1].length = 0;
    for (const [t, l] of u.history) {
      push(load[0], t);
      push(load[1], l);
    }
  } else {
    push(load[0], u.time);
    push(load[1], u.load);
  }
  push(rateData[0], u.time);
  let i = 1;
  for (const key of chosen) {
    const known = rows.get(key);
    push(rateData[i++], known ? known.row.rate : 0);
  }
  if (!dirty) {
    dirty = true;
    requestAnimationFrame(redraw);
  }
}

function addEvent(e) {
  const li = document.createElement("li");
  li.className = e.kind;
  li.textContent = new Date(e.time * 1000).toLocaleTimeString() + "  " + e.text;
  $("events").prepend(li);
  while ($("events").childElementCount > kEvents) $("events").lastElementChild.remove();
  if (e.kind === "line") {
    const state = e.text.split(":")[0];
    $("line-state").textContent = "line " + e.text;
    $("line-state").className = "badge " + (state === "back" ? "ok" : state === "lost" ? "bad" : "warn");
  }
}

function compare(a, b) {
  const x = a.row, y = b.row;
  if (sortKey === "id") return sortDir * (x.ext - y.ext || parseInt(x.id, 16) - parseInt(y.id, 16));
  return sortDir * (x[sortKey] - y[sortKey]) || x.ext - y.ext || parseInt(x.id, 16) - parseInt(y.id, 16);
}

function cell(tr, name) {
  const td = document.createElement("td");
  td.className = name;
  tr.append(td);
  return td;
}

function makeRow(key) {
  const tr = document.createElement("tr");
  tr.dataset.key = key;
  for (const name of ["id", "count", "rate", "mean", "jitter", "len", "data"]) cell(tr, name);
  const box = document.createElement("input");
  box.type = "checkbox";
  box.checked = chosen.has(key);
  box.addEventListener("change", () => choose(key, box.checked));
  cell(tr, "plot").append(box);
  return tr;
}

function fillRow(entry, now) {
  const r = entry.row, tr = entry.tr;
  const cells = tr.children;
  cells[0].textContent = r.id;
  cells[1].textContent = r.count;
  cells[2].textContent = r.rate.toFixed(1);
  cells[3].textContent = r.mean ? r.mean.toFixed(2) : "";
  cells[4].textContent = r.mean ? r.jitter.toFixed(2) : "";
  cells[5].textContent = r.len;
  const data = cells[6];
  data.textContent = "";
  if (r.remote) {
    data.textContent = "remote request";
    return;
  }
  const since = now - entry.at;
  for (let i = 0; i < r.data.length / 2; i++) {
    const span = document.createElement("span");
    span.textContent = r.data.substr(2 * i, 2);
    if (r.age[i] >= 0 && r.age[i] + since < kHighlightMs) span.className = "hot";
    data.append(span);
  }
}

function redraw() {
  dirty = false;
  window.tovrel.redraws++;
  const now = performance.now();
  const sorted = [...rows.values()].sort(compare);
  const body = $("rows");
  sorted.forEach((entry, i) => {
    if (!entry.tr) entry.tr = makeRow(keyOf(entry.row));
    fillRow(entry, now);
    if (body.children[i] !== entry.tr) body.insertBefore(entry.tr, body.children[i] || null);
  });
  drawPlots();
}

function plotWidth(el) { return Math.max(300, el.clientWidth - 16); }

function drawPlots() {
  if (typeof uPlot === "undefined") {
    for (const id of ["load-plot", "rate-plot"])
      $(id).textContent = "this build has no chart library: build the tool with npm installed";
    return;
  }
  if (!loadPlot) {
    const el = $("load-plot");
    loadPlot = new uPlot({
      width: plotWidth(el), height: 180,
      series: [{}, { label: "load %", stroke: "#1f6feb", fill: "rgba(31,111,235,0.1)", points: { show: false } }],
      scales: { y: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
      legend: { show: false },
    }, load, el);
  } else {
    loadPlot.setData(load);
  }
  if (ratePlot) ratePlot.setData(rateData);
}

const kColours = ["#d1242f", "#1a7f37", "#8250df", "#bf8700", "#0969da", "#cf222e", "#116329", "#953800"];

function choose(key, on) {
  const old = [...chosen];
  if (on) chosen.add(key); else chosen.delete(key);
  // The series keep their history; a new one starts empty.
  const keep = new Map(old.map((k, i) => [k, rateData[i + 1]]));
  rateData = [rateData[0]].concat([...chosen].map((k) => keep.get(k) || rateData[0].map(() => null)));
  if (ratePlot) ratePlot.destroy();
  ratePlot = null;
  const el = $("rate-plot");
  el.textContent = "";
  if (!chosen.size) el.textContent = "tick \"plot\" in a row of the table";
  if (!chosen.size || typeof uPlot === "undefined") return;
  ratePlot = new uPlot({
    width: plotWidth(el), height: 180,
    series: [{}].concat([...chosen].map((k, i) => ({
      label: k.split(":")[1], stroke: kColours[i % kColours.length], points: { show: false },
    }))),
    scales: { y: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
  }, rateData, el);
}

function showRecording(r) {
  if (!r) return;
  $("record").textContent = r.on ? "stop and download" : "record";
  $("record").dataset.on = r.on ? "1" : "";
  if (r.on) $("record-state").textContent = "recording: " + r.frames + " frames";
}

async function post(path, body) {
  const response = await fetch(path, { method: "POST", body: body || "" });
  return { ok: response.ok, text: await response.text() };
}

$("record").addEventListener("click", async () => {
  if (!$("record").dataset.on) {
    await post("/record/start");
    return;
  }
  const r = await post("/record/stop");
  const state = JSON.parse(r.text).recording;
  $("record-state").textContent = state.frames + " frames recorded";
  const a = document.createElement("a");
  a.href = "/record.log";
  a.download = "";
  document.body.append(a);
  a.click();
  a.remove();
});

$("send-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const r = await post("/send", $("send-frame").value.trim());
  $("send-result").textContent = r.text.trim();
});

$("filter-form").addEventListener("submit", (e) => {
  e.preventDefault();
  $("filter-note").textContent = "";
  connect();
});

for (const th of document.querySelectorAll("th[data-key]")) {
  th.addEventListener("click", () => {
    sortDir = sortKey === th.dataset.key ? -sortDir : th.dataset.key === "id" ? 1 : -1;
    sortKey = th.dataset.key;
    for (const other of document.querySelectorAll("th")) other.className = "";
    th.className = sortDir > 0 ? "asc" : "desc";
    dirty || requestAnimationFrame(redraw);
    dirty = true;
  });
}

window.addEventListener("resize", () => {
  if (loadPlot) loadPlot.setSize({ width: plotWidth($("load-plot")), height: 180 });
  if (ratePlot) ratePlot.setSize({ width: plotWidth($("rate-plot")), height: 180 });
});

choose(null, false);
connect();
