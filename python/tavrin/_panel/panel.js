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
  renderRange();
  renderErrors();
  $("csvfile").textContent = state.csv ? "also written to " + state.csv : "";
  $("scpi").hidden = !state.allow_scpi;
  drawChart();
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

function drawChart() {
  const series = held ? held.history : history;
  const canvas = $("chart");
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || 800;
  const height = canvas.clientHeight || 260;
  if (canvas.width !== Math.round(width * ratio)) canvas.width = Math.round(width * ratio);
  if (canvas.height !== Math.round(height * ratio)) canvas.height = Math.round(height * ratio);
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  const points = series.filter((r) => r.ohm !== null && isFinite(r.ohm));
  const left = 78, right = 10, top = 10, bottom = 22;
  g.strokeStyle = "#2b3640";
  g.strokeRect(left, top, width - left - right, height - top - bottom);
  g.fillStyle = "#8b98a5";
  g.font = "12px sans-serif";
  if (points.length === 0) {
    g.fillText("no readings yet", left + 10, top + 20);
    return;
  }
  let lo = Math.min(...points.map((r) => r.ohm));
  let hi = Math.max(...points.map((r) => r.ohm));
  const limits = state.limits ? parseBand(state.limits.band) : [];
  if (lo === hi) { lo -= Math.abs(lo) * 0.01 || 1e-6; hi += Math.abs(hi) * 0.01 || 1e-6; }
  const pad = (hi - lo) * 0.1;
  lo -= pad; hi += pad;
  const n = series.length;
  const x = (i) => left + ((width - left - right) * i) / Math.max(1, n - 1);
  const y = (ohm) => top + (height - top - bottom) * (1 - (ohm - lo) / (hi - lo));
  const tickUnit = unitFor(Math.max(Math.abs(lo), Math.abs(hi)));
  for (let k = 0; k <= 4; k++) {
    const value = lo + ((hi - lo) * k) / 4;
    g.fillText(Number((value / UNITS[tickUnit]).toPrecision(4)) + " " + tickUnit, 4, y(value) + 4);
  }
  for (const bound of limits) {
    if (bound < lo || bound > hi) continue;
    g.strokeStyle = "#d29922";
    g.setLineDash([5, 4]);
    g.beginPath(); g.moveTo(left, y(bound)); g.lineTo(width - right, y(bound)); g.stroke();
    g.setLineDash([]);
  }
  g.strokeStyle = "#4493f8";
  g.lineWidth = 2;
  g.beginPath();
  let drawing = false;
  series.forEach((r, i) => {
    if (r.ohm === null || !isFinite(r.ohm)) { drawing = false; return; }
    if (drawing) g.lineTo(x(i), y(r.ohm)); else g.moveTo(x(i), y(r.ohm));
    drawing = true;
  });
  g.stroke();
  g.lineWidth = 1;
  series.forEach((r, i) => {
    if (r.verdict === "FAIL" || r.ohm === null) {
      g.fillStyle = "#e5534b";
      g.fillRect(x(i) - 2, r.ohm === null ? top : y(r.ohm) - 2, 4, 4);
    }
  });
  g.fillStyle = "#8b98a5";
  g.fillText("last " + n + " readings", left + 6, height - 6);
}

// The band's bounds in ohms, from the server's text ("0.01 OHM to 0.02 OHM", "up to 5 OHM").
function parseBand(band) {
  return (band.match(/[-+0-9.eE]+(?= OHM)/g) || []).map(Number);
}

$("start").addEventListener("click", () => command("start").catch(() => {}));
$("stop").addEventListener("click", () => command("stop").catch(() => {}));
$("reset").addEventListener("click", () => command("reset").catch(() => {}));
$("rel").addEventListener("click", toggleRel);
$("hold").addEventListener("click", toggleHold);
// Keys as on a bench meter, except while typing into a box or on a control that has its own.
document.addEventListener("keydown", (event) => {
  const target = event.target;
  if (event.ctrlKey || event.altKey || event.metaKey) return;
  if (target.closest && target.closest("input, select, textarea")) return;
  if (event.key === " " && target.closest && target.closest("button, a")) return;
  const action = { " ": toggleMeasuring, r: toggleRel, h: toggleHold }[event.key];
  if (!action) return;
  event.preventDefault();
  action();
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
