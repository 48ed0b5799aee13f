// The panel's page: the live stream from /api/events, commands to /api/*, the chart on a canvas.
"use strict";

const token = new URLSearchParams(location.search).get("token");
const query = token ? "?token=" + encodeURIComponent(token) : "";
// No event (a ping comes every second) for this long: the panel is taken as lost.
const SILENCE_MS = 3000;
const UNITS = { mOHM: 1e-3, OHM: 1, kOHM: 1e3 };

const $ = (id) => document.getElementById(id);
let state = null;
let history = [];
let lastEvent = 0;
let panelLost = "connecting to the panel";
let stream = null;
// HOLD: what the display showed when it was pressed; the readings go on underneath.
let held = null;

function connect() {
  if (stream) stream.close();
  stream = new EventSource("/api/events" + query);
  stream.addEventListener("state", (event) => {
    heard();
    state = JSON.parse(event.data);
    history = state.history || [];
    render();
  });
  stream.addEventListener("reading", (event) => {
    heard();
    const data = JSON.parse(event.data);
    if (!state) return;
    state.last = data.reading;
    state.counts = data.counts;
    state.statistics = data.statistics;
    // A reading taken while the stream opened may be in the first state already.
    const newest = history[history.length - 1];
    if (newest && newest.iso === data.reading.iso) return render();
    history.push(data.reading);
    if (history.length > 300) history.shift();
    render();
  });
  stream.addEventListener("ping", heard);
  stream.onerror = () => loseStream("the connection to the panel was lost");
}

function heard() {
  lastEvent = Date.now();
  if (panelLost) {
    panelLost = null;
    render();
  }
}

function loseStream(reason) {
  if (panelLost) return;
  panelLost = reason;
  render();
}

setInterval(() => {
  if (Date.now() - lastEvent > SILENCE_MS) loseStream("the panel has not been heard from");
  // The browser gives up on a stream the server refused or closed for good: start it again.
  if (stream && stream.readyState === EventSource.CLOSED) connect();
}, 500);

async function command(name, body) {
  try {
    const reply = await fetch("/api/" + name + query, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body || {}),
    });
    const data = await reply.json();
    if (!reply.ok) throw new Error(data.error || reply.statusText);
    if (data.state) {
      state = data.state;
      history = state.history || history;
      render();
    }
    return data;
  } catch (error) {
    showProblem(name, String(error.message || error));
    throw error;
  }
}

function showProblem(name, text) {
  const target = name === "limits" ? $("limitsproblem") : $("scpianswer");
  if (name === "limits" || name === "scpi") {
    target.textContent = text;
    target.hidden = false;
  } else {
    addLocalError(name, text);
  }
}

const localErrors = [];
function addLocalError(action, text) {
  localErrors.push({ time: new Date().toLocaleTimeString(), action, text });
  if (localErrors.length > 5) localErrors.shift();
  render();
}

function decimals(text) {
  const point = text.indexOf(".");
  return point < 0 || /e/i.test(text) ? 0 : text.length - point - 1;
}

// The meter's digits as it sent them; with REL the reading less the reference, to as many
// decimals as the two of them have in the reading's unit.
function formatValue(reading) {
  if (!reading) return "\u2013\u2013\u2013\u2013";
  if (reading.status === 303) return "OVERRANGE";
  if (reading.value === null) return "FAILED";
  const sent = String(reading.value);
  if (reading.relative === null || reading.relative === undefined || !UNITS[reading.unit]) {
    return sent;
  }
  const reference = String(Number(((reading.ohm - reading.relative) / UNITS[reading.unit])
    .toPrecision(10)));
  const places = Math.min(12, Math.max(decimals(sent), decimals(reference)));
  const text = (reading.relative / UNITS[reading.unit]).toFixed(places);
  return /^-0\.?0*$/.test(text) ? text.slice(1) : text;
}

function renderRel() {
  const on = state.reference !== null && state.reference !== undefined;
  const button = $("rel");
  button.setAttribute("aria-pressed", String(on));
  if (on) button.setAttribute("data-ohm", String(state.reference));
  else button.removeAttribute("data-ohm");
  $("relnote").hidden = !on;
  $("relnote").textContent = on ? "REL \u2212" + inUnit(state.reference) : "";
}

function toggleRel() {
  const on = state && state.reference !== null && state.reference !== undefined;
  command("rel", { rel: on ? "off" : "on" }).catch(() => {});
}

function toggleHold() {
  if (!state) return;
  held = held ? null : { last: state.last, statistics: state.statistics, history: history.slice() };
  render();
}

// Full screen: the page's own full-window view always (a kiosk may refuse the browser's), and
// the browser's full screen where it allows it.
function setFullscreen(on) {
  document.body.classList.toggle("fullscreen", on);
  $("fullscreen").setAttribute("aria-pressed", String(on));
  $("fullscreen").textContent = on ? "Leave full screen" : "Full screen";
  const root = document.documentElement;
  if (on && !document.fullscreenElement && root.requestFullscreen) {
    root.requestFullscreen().catch(() => {});
  } else if (!on && document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
  }
  drawChart();
}

function toggleFullscreen() {
  setFullscreen(!document.body.classList.contains("fullscreen"));
}

function toggleMeasuring() {
  if (!state || panelLost) return;
  command(state.state === "measuring" ? "stop" : "start").catch(() => {});
}

// A resistance in the driver's units, the unit chosen by its size (or the one given).
function unitFor(ohm) {
  const a = Math.abs(ohm);
  return a >= 1e3 ? "kOHM" : a >= 1 ? "OHM" : "mOHM";
}

function inUnit(ohm, unit) {
  unit = unit || unitFor(ohm);
  return Number((ohm / UNITS[unit]).toPrecision(6)) + " " + unit;
}

function showStat(id, text, ohm, value) {
  const el = $(id);
  el.textContent = text;
  if (ohm === undefined || ohm === null) el.removeAttribute("data-ohm");
  else el.setAttribute("data-ohm", String(ohm));
  if (value === undefined || value === null) el.removeAttribute("data-value");
  else el.setAttribute("data-value", String(value));
}

function renderStatistics(s) {
  const none = "\u2013";
  if (!s) return;
  const unit = s.mean !== null ? unitFor(s.mean) : null;
  showStat("stat-n", String(s.n), null, s.n);
  for (const key of ["min", "max", "mean", "sd"]) {
    const ohm = s[key];
    showStat("stat-" + key, ohm === null ? none : inUnit(ohm, unit), ohm);
  }
  showStat("stat-yield", s.yield === null ? none : (100 * s.yield).toFixed(1) + " %", null,
    s.yield);
  const cp = s.cp === null ? none : s.cp.toFixed(2);
  const cpk = s.cpk === null ? none : s.cpk.toFixed(2);
  showStat("stat-cpk", s.cpk === null && s.cp === null ? none : cp + " / " + cpk, null, s.cpk);
  if (s.cp !== null) $("stat-cpk").setAttribute("data-cp", String(s.cp));
  else $("stat-cpk").removeAttribute("data-cp");
}

function render() {
  const word = panelLost ? "lost" : state ? state.state : "lost";
  const stateEl = $("state");
  stateEl.textContent = word;
  stateEl.className = "state " + word;
  const reason = panelLost || (state && state.lost) || "";
  $("statedetail").textContent =
    reason || (word === "measuring" ? "every " + state.interval + " s" : "");
  $("lostbanner").hidden = !reason;
  $("lostbanner").textContent = reason ? "LOST: " + reason : "";
  document.body.classList.toggle("stale", word !== "measuring");
  $("start").disabled = !state || panelLost !== null || state.state === "measuring";
  $("stop").disabled = !state || panelLost !== null || state.state !== "measuring";
  if (!state) return;

  $("idn").textContent = state.meter.idn || "(not answering)";
  $("where").textContent = state.meter.where;
  $("line").textContent = state.meter.line;
  const replayed = state.meter.source.startsWith("replay:");
  $("simulated").hidden = !state.meter.simulated && !replayed;
  $("simulated").textContent = replayed
    ? "REPLAY OF A RECORDING \u2014 these readings were not taken now" +
      (state.meter.simulated ? ", and came from the simulated meter" : "")
    : "SIMULATED METER \u2014 these readings do not come from a real part";
  $("version").textContent = "tavrin " + state.version;

  const shown = held || { last: state.last, statistics: state.statistics, history };
  const last = shown.last;
  $("value").textContent = formatValue(last);
  // The verdict on the digits themselves, readable across the room.
  $("value").className = state.limits && last && last.verdict ? last.verdict : "";
  $("unit").textContent = last && last.status === 0 ? last.unit : "";
  $("time").textContent = last ? last.time : "\u2013";
  renderRel();
  $("holdnote").hidden = !held;
  $("hold").setAttribute("aria-pressed", String(Boolean(held)));

  const verdict = $("verdict");
  const v = state.limits && last ? last.verdict : "";
  verdict.textContent = v;
  verdict.className = "verdict " + v;
  const counts = $("counts");
  counts.replaceChildren();
  if (state.limits) {
    const pass = document.createElement("span");
    pass.className = "pass";
    pass.textContent = "PASS " + state.counts.pass;
    const fail = document.createElement("span");
    fail.className = "fail";
    fail.textContent = "FAIL " + state.counts.fail;
    counts.append(pass, " \u00b7 ", fail);
  }
  $("band").textContent = state.limits ? state.limits.text + " = " + state.limits.band : "none";

  renderStatistics(shown.statistics);
  renderWindow(shown.statistics);
  renderRange();
  renderErrors();
  $("csvfile").textContent = state.csv ? "also written to " + state.csv : "";
  $("scpi").hidden = !state.allow_scpi;
  drawChart();
}

function renderWindow(s) {
  if (!s || s.window === undefined) return;
  const select = $("statwindow");
  const wanted = String(s.window);
  if (![...select.options].some((o) => o.value === wanted)) {
    select.add(new Option("the last " + wanted, wanted));  // a window set through the API
  }
  if (document.activeElement !== select) select.value = wanted;
  $("statcaption").textContent = s.window === "run" ? "statistics of the run"
    : "statistics of the run's last " + s.window + " readings";
}

function renderRange() {
  const select = $("range");
  if (select.options.length === 1) {
    for (const name of state.ranges) select.add(new Option(rangeLabel(name), name));
  }
  if (document.activeElement !== select) {
    const wanted = state.range.setting || (state.range.auto === false ? state.range.meter : "AUTO");
    if ([...select.options].some((o) => o.value === wanted)) select.value = wanted;
  }
  const now = state.range.meter;
  $("rangenow").textContent = now ? "meter: " + rangeLabel(now) + (state.range.auto ? " (auto)" : "") : "";
}

// A range in the driver's units: 20MOHM (the meter's word, M for milli) is 20 mOHM.
function rangeLabel(name) {
  const match = /^([0-9.]+)(MOHM|KOHM|OHM)$/i.exec(name);
  if (!match) return name;
  const unit = { MOHM: "mOHM", KOHM: "kOHM", OHM: "OHM" }[match[2].toUpperCase()];
  return match[1] + " " + unit;
}

function renderErrors() {
  const list = $("error");
  list.replaceChildren();
  const entries = (state.errors || []).slice().reverse();
  for (const e of entries) {
    const item = document.createElement("li");
    const code = document.createElement("span");
    code.className = "code";
    code.textContent = e.code + (e.name ? " " + e.name : "");
    const times = e.repeated > 1 ? " (" + e.repeated + "\u00d7, last " + e.time + ")" : " (" + e.time + ")";
    item.append(code, ": " + e.text + " \u2014 " + e.action + times);
    list.append(item);
  }
  for (const e of localErrors.slice().reverse()) {
    const item = document.createElement("li");
    item.textContent = e.action + ": " + e.text + " (" + e.time + ")";
    list.append(item);
  }
}

// What a reading is on the chart: with REL on, every reading less the present reference (those
// taken before it too, so that the chart has one scale), or null for a mark.
function judgedOhm(r) {
  if (r.ohm === null || !isFinite(r.ohm)) return null;
  const reference = state && state.reference;
  return reference !== null && reference !== undefined ? r.ohm - reference : r.ohm;
}

function markKind(r) {
  if (judgedOhm(r) !== null) return null;
  // The meter's overload value in a reading without a status is an overrange too.
  return r.status === 303 || r.status === 0 ? "overrange" : "failed";
}

// The y range: the readings and the limits, whatever their distance, with a margin.
function valueRange(values, bounds) {
  const all = values.concat(bounds);
  if (all.length === 0) return { lo: 0, hi: 1e-3 };
  let lo = Math.min(...all);
  let hi = Math.max(...all);
  if (lo === hi) { lo -= Math.abs(lo) * 0.01 || 1e-6; hi += Math.abs(hi) * 0.01 || 1e-6; }
  const pad = (hi - lo) * 0.08;
  return { lo: lo - pad, hi: hi + pad };
}

function limitBounds() {
  if (!state || !state.limits) return [null, null];
  return [state.limits.low, state.limits.high];
}

function prepareCanvas(canvas, fallbackWidth, fallbackHeight) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || fallbackWidth;
  const height = canvas.clientHeight || fallbackHeight;
  if (canvas.width !== Math.round(width * ratio)) canvas.width = Math.round(width * ratio);
  if (canvas.height !== Math.round(height * ratio)) canvas.height = Math.round(height * ratio);
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  g.font = "12px sans-serif";
  return { g, width, height };
}

// Seconds since the epoch of a reading's ISO time, and the offset of its zone in seconds.
function readingTime(r) {
  return Date.parse(r.iso) / 1000;
}

function zoneOffset(iso) {
  const match = /([+-])(\d\d):?(\d\d)$/.exec(iso || "");
  if (!match) return 0;
  return (match[1] === "-" ? -1 : 1) * (Number(match[2]) * 3600 + Number(match[3]) * 60);
}

// Clock times on a round step, in the zone the readings were taken in (the panel's).
function timeTicks(t0, t1, offset) {
  const span = Math.max(t1 - t0, 1);
  const steps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600];
  const step = steps.find((s) => span / s <= 6) || 43200;
  const ticks = [];
  for (let t = Math.ceil((t0 + offset) / step) * step - offset; t <= t1 + 1e-9; t += step) {
    const clock = new Date((t + offset) * 1000).toISOString();
    ticks.push({ t, label: step < 60 ? clock.slice(11, 19) : clock.slice(11, 16) });
  }
  return ticks;
}

function drawLimitLines(g, bounds, y, x0, x1) {
  g.strokeStyle = COLOURS.limit;
  g.setLineDash([5, 4]);
  g.lineWidth = 1.5;
  for (const bound of bounds) {
    g.beginPath(); g.moveTo(x0, y(bound)); g.lineTo(x1, y(bound)); g.stroke();
  }
  g.setLineDash([]);
  g.lineWidth = 1;
}

const COLOURS = { frame: "#6e7b88", text: "#8b98a5", line: "#4493f8", limit: "#d29922",
                  fail: "#f47067", bar: "#4493f8" };

function drawChart() {
  const series = held ? held.history : history;
  const { g, width, height } = prepareCanvas($("chart"), 800, 260);
  const [low, high] = limitBounds();
  const bounds = [low, high].filter((b) => b !== null && b !== undefined);
  const values = series.map(judgedOhm).filter((ohm) => ohm !== null);
  const { lo, hi } = valueRange(values, bounds);
  const unit = unitFor(Math.max(Math.abs(lo), Math.abs(hi)));
  const yLabels = [0, 1, 2, 3, 4].map((k) => lo + ((hi - lo) * k) / 4)
    .map((value) => ({ value, text: Number((value / UNITS[unit]).toPrecision(4)) + " " + unit }));
  // As wide a margin as the longest tick label needs.
  const left = 12 + Math.max(...yLabels.map((l) => g.measureText(l.text).width));
  const right = 10, top = 12, bottom = 36;
  const plotWidth = width - left - right, plotHeight = height - top - bottom;
  g.strokeStyle = COLOURS.frame;
  g.strokeRect(left, top, plotWidth, plotHeight);
  g.fillStyle = COLOURS.text;
  const drawn = { points: 0, marks: [], xTicks: [], limits: [low, high], yMin: null,
                  yMax: null, unit: null };
  if (series.length === 0) {
    g.fillText("no readings yet", left + 10, top + 20);
    window.tavrinChartDrawn = drawn;
    drawHistogram([], null);
    return;
  }
  const times = series.map(readingTime);
  const t0 = times[0], t1 = Math.max(times[times.length - 1], t0 + 1);
  const x = (t) => left + (plotWidth * (t - t0)) / (t1 - t0);
  const y = (ohm) => top + plotHeight * (1 - (ohm - lo) / (hi - lo));
  Object.assign(drawn, { yMin: lo, yMax: hi, unit });
  g.textAlign = "right";
  for (const label of yLabels) g.fillText(label.text, left - 6, y(label.value) + 4);
  g.textAlign = "center";
  for (const tick of timeTicks(t0, t1, zoneOffset(series[0].iso))) {
    g.fillRect(x(tick.t), top + plotHeight, 1, 4);
    g.fillText(tick.label, x(tick.t), top + plotHeight + 16);
    drawn.xTicks.push(tick);
  }
  g.textAlign = "right";
  g.fillText("time of the reading", width - right, height - 4);
  g.textAlign = "left";
  g.fillText("last " + series.length + " readings", left, height - 4);
  drawLimitLines(g, bounds, y, left, left + plotWidth);
  drawSeries(g, series, times, x, y, drawn);
  drawMarks(g, series, times, x, top, top + plotHeight, drawn);
  window.tavrinChartDrawn = drawn;
  drawHistogram(values, { lo, hi, unit, bounds, low, high });
}

function drawSeries(g, series, times, x, y, drawn) {
  g.strokeStyle = COLOURS.line;
  g.lineWidth = 2;
  g.beginPath();
  let drawing = false;
  series.forEach((r, i) => {
    const ohm = judgedOhm(r);
    if (ohm === null) { drawing = false; return; }
    if (drawing) g.lineTo(x(times[i]), y(ohm)); else g.moveTo(x(times[i]), y(ohm));
    drawing = true;
    drawn.points++;
  });
  g.stroke();
  g.lineWidth = 1;
  // A lone reading between gaps draws no line: a dot shows it.
  g.fillStyle = COLOURS.line;
  series.forEach((r, i) => {
    const ohm = judgedOhm(r);
    if (ohm === null) return;
    if (r.verdict === "FAIL") {
      g.fillStyle = COLOURS.fail;
      g.fillRect(x(times[i]) - 3, y(ohm) - 3, 6, 6);
      g.fillStyle = COLOURS.line;
    } else if (series.length < 60) {
      g.fillRect(x(times[i]) - 1.5, y(ohm) - 1.5, 3, 3);
    }
  });
}

// Overranges as triangles on the top edge, failed readings as crosses on the bottom one.
function drawMarks(g, series, times, x, top, bottom, drawn) {
  series.forEach((r, i) => {
    const kind = markKind(r);
    if (!kind) return;
    const at = x(times[i]);
    if (kind === "overrange") {
      g.fillStyle = COLOURS.limit;
      g.beginPath(); g.moveTo(at - 5, top + 9); g.lineTo(at + 5, top + 9); g.lineTo(at, top + 1);
      g.closePath(); g.fill();
    } else {
      g.strokeStyle = COLOURS.fail;
      g.lineWidth = 2;
      g.beginPath();
      g.moveTo(at - 4, bottom - 10); g.lineTo(at + 4, bottom - 2);
      g.moveTo(at + 4, bottom - 10); g.lineTo(at - 4, bottom - 2);
      g.stroke();
      g.lineWidth = 1;
    }
    drawn.marks.push({ kind, t: times[i], iso: r.iso });
  });
  const overranges = drawn.marks.filter((m) => m.kind === "overrange").length;
  const failed = drawn.marks.length - overranges;
  if (drawn.marks.length) {
    g.fillStyle = COLOURS.text;
    g.textAlign = "right";
    const parts = [];
    if (overranges) parts.push("\u25b2 overrange " + overranges);
    if (failed) parts.push("\u00d7 failed " + failed);
    g.fillText(parts.join("   "), x(times[times.length - 1]) - 4, top + 22);
    g.textAlign = "left";
  }
}

// The chart's readings counted in bands of value, as bars beside it on the same scale.
function drawHistogram(values, scale) {
  const { g, width, height } = prepareCanvas($("histogram"), 200, 260);
  const top = 12, bottom = 36, left = 6, right = 8;
  const plotWidth = width - left - right, plotHeight = height - top - bottom;
  g.strokeStyle = COLOURS.frame;
  g.strokeRect(left, top, plotWidth, plotHeight);
  const drawn = { bins: [], limits: scale ? [scale.low, scale.high] : [null, null],
                  unit: scale ? scale.unit : null, yMin: scale ? scale.lo : null,
                  yMax: scale ? scale.hi : null, n: values.length };
  window.tavrinHistogramDrawn = drawn;
  if (!scale || values.length === 0) return;
  const { lo, hi, unit, bounds } = scale;
  const y = (ohm) => top + plotHeight * (1 - (ohm - lo) / (hi - lo));
  let min = Math.min(...values), max = Math.max(...values);
  let count = Math.max(1, Math.min(20, Math.ceil(Math.sqrt(values.length))));
  if (min === max) {
    // Constant readings: one bar a twentieth of the scale high, so that it shows.
    const half = (hi - lo) / 40;
    min -= half; max += half;
    count = 1;
  }
  const size = (max - min) / count;
  const counts = new Array(count).fill(0);
  for (const v of values) counts[Math.min(count - 1, Math.floor((v - min) / size))]++;
  const most = Math.max(...counts);
  g.fillStyle = COLOURS.bar;
  counts.forEach((n, k) => {
    const binLo = min + k * size, binHi = binLo + size;
    drawn.bins.push({ lo: binLo, hi: binHi, count: n });
    if (!n) return;
    const yTop = y(binHi), barHeight = Math.max(2, y(binLo) - yTop - 1);
    g.fillRect(left + 1, yTop, Math.max(2, ((plotWidth - 2) * n) / most), barHeight);
  });
  drawLimitLines(g, bounds, y, left, left + plotWidth);
  g.fillStyle = COLOURS.text;
  g.fillText("n " + values.length + ", most " + most, left, height - 20);
  g.fillText("bands of " + Number((size / UNITS[unit]).toPrecision(3)) + " " + unit, left,
    height - 4);
}

$("start").addEventListener("click", () => command("start").catch(() => {}));
$("stop").addEventListener("click", () => command("stop").catch(() => {}));
$("reset").addEventListener("click", () => command("reset").catch(() => {}));
$("rel").addEventListener("click", toggleRel);
$("hold").addEventListener("click", toggleHold);
$("fullscreen").addEventListener("click", toggleFullscreen);
// The browser's own way out of its full screen (Escape, F11) leaves the page's view too.
document.addEventListener("fullscreenchange", () => {
  if (!document.fullscreenElement && document.body.classList.contains("fullscreen")) {
    setFullscreen(false);
  }
});
// Keys as on a bench meter, except while typing into a box or on a control that has its own.
document.addEventListener("keydown", (event) => {
  const target = event.target;
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  if (target.closest && target.closest("input, select, textarea")) return;
  if (event.key === " " && target.closest && target.closest("button, a")) return;
  const fullscreen = document.body.classList.contains("fullscreen");
  const action = { " ": toggleMeasuring, r: toggleRel, h: toggleHold, f: toggleFullscreen,
                   Escape: fullscreen ? () => setFullscreen(false) : null }[event.key];
  if (!action) return;
  event.preventDefault();
  action();
});
$("statwindow").addEventListener("change", (event) => {
  command("window", { window: event.target.value }).catch(() => {});
});
$("range").addEventListener("change", (event) => {
  command("range", { range: event.target.value }).catch(() => {});
  event.target.blur();
});
$("limits").addEventListener("keydown", (event) => {
  if (event.key !== "Enter") return;
  event.preventDefault();
  $("limitsproblem").hidden = true;
  command("limits", { limits: event.target.value }).catch(() => {});
});
$("scpi").addEventListener("submit", (event) => {
  event.preventDefault();
  command("scpi", { text: $("scpitext").value })
    .then((data) => {
      $("scpianswer").hidden = false;
      $("scpianswer").textContent = data.answer === null ? "sent" : data.answer;
    })
    .catch(() => {});
});
window.addEventListener("resize", drawChart);
connect();
render();
