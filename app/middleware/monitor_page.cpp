// The monitoring page: plain HTML, CSS and SVG drawn by a little script of
// its own. It asks the same route for JSON every 3 seconds and loads nothing
// from anywhere else.
#include "app/middleware/monitor.hpp"

namespace app::middleware {

namespace {

// Ends in the middle of a statement, const initial =, so that the JSON appended next becomes an
// object literal in the script and the semicolon that opens kTail closes it. The script finds the
// ids status and charts and sets data-state on the body, so these names must change in both halves
// together. The charts grid is empty because the script builds the cards. The SVGs stretch to the
// width of their card without keeping proportions, and non-scaling-stroke stops that from
// distorting the thickness of the lines.
constexpr std::string_view kHead = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Monitor</title>
<style>
  body { margin: 0; padding: 24px; background: #f4f5f7; color: #1f2933; font: 14px/1.4 system-ui, sans-serif; }
  h1 { margin: 0 0 16px; font-size: 20px; font-weight: 600; }
  #status { font-weight: normal; font-size: 13px; color: #616e7c; margin-left: 8px; }
  .grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(320px, 1fr)); gap: 16px; }
  .card { background: #fff; border-radius: 6px; padding: 16px; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
  .card h2 { margin: 0; font-size: 15px; font-weight: 600; }
  .values { margin: 4px 0 8px; font-size: 13px; color: #3e4c59; min-height: 18px; }
  .values span { margin-right: 14px; white-space: nowrap; }
  .values i { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin-right: 4px; }
  svg { display: block; width: 100%; height: 140px; background: #fbfbfc; border: 1px solid #e4e7eb; }
  svg line { stroke: #e4e7eb; stroke-width: 1; vector-effect: non-scaling-stroke; }
  svg polyline { fill: none; stroke-width: 2; vector-effect: non-scaling-stroke; stroke-linejoin: round; }
  .scale { font-size: 11px; color: #7b8794; text-align: right; }
</style>
</head>
<body data-state="loading">
<h1>Monitor<span id="status">waiting for figures</span></h1>
<div class="grid" id="charts"></div>
<script>
"use strict";
const initial = )HTML";

// A series keeps its last 60 samples, about three minutes at 3 seconds apart. The series of one
// chart share a scale: the larger of the chart's floor and its highest sample, plus 10 percent.
// With CPU samples 2 and 5 and floor 10 the scale ends at 11, and 5 is drawn at y = 140 - 5 / 11 *
// 140 = 76.4. The floor keeps small changes from filling the chart. add(initial) has to follow the
// loop that builds the cards, whose elements it fills. A failed poll changes only the state and
// the status text; the timer goes on, and the next good answer sets live again.
constexpr std::string_view kTail = R"HTML(;
const PERIOD = 3000, KEEP = 60, W = 600, H = 140;
const SVGNS = "http://www.w3.org/2000/svg";
const bytes = v => {
  const u = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (v >= 1024 && i < u.length - 1) { v /= 1024; i++; }
  return v.toFixed(i ? 1 : 0) + " " + u[i];
};
const pct = v => v.toFixed(1) + " %";
const num = v => String(Math.round(v * 100) / 100);
const charts = [
  { id: "cpu", title: "CPU", fmt: pct, floor: 10, series: [
    { name: "process", color: "#3b82f6", get: s => s.pid.cpu },
    { name: "system", color: "#f59e0b", get: s => s.os.cpu } ] },
  { id: "ram", title: "Memory", fmt: bytes, floor: 1024 * 1024, series: [
    { name: "process", color: "#3b82f6", get: s => s.pid.ram },
    { name: "system used", color: "#f59e0b", get: s => s.os.ram } ],
    note: s => "total " + bytes(s.os.total_ram) },
  { id: "load", title: "Load average", fmt: num, floor: 1, series: [
    { name: "1 min", color: "#10b981", get: s => s.os.load_avg } ] },
  { id: "conns", title: "Connections", fmt: num, floor: 5, series: [
    { name: "process", color: "#3b82f6", get: s => s.pid.conns },
    { name: "system", color: "#f59e0b", get: s => s.os.conns } ] },
];

function el(name, attrs, ns) {
  const e = ns ? document.createElementNS(SVGNS, name) : document.createElement(name);
  for (const k in attrs || {}) e.setAttribute(k, attrs[k]);
  return e;
}

for (const c of charts) {
  const card = el("div", { class: "card", id: "card-" + c.id });
  c.heading = el("h2"); c.heading.textContent = c.title; card.appendChild(c.heading);
  c.values = el("div", { class: "values" }); card.appendChild(c.values);
  c.svg = el("svg", { id: "chart-" + c.id, viewBox: "0 0 " + W + " " + H, preserveAspectRatio: "none",
                      "data-samples": "0" }, true);
  for (let k = 1; k < 4; k++) c.svg.appendChild(el("line", { x1: 0, x2: W, y1: H * k / 4, y2: H * k / 4 }, true));
  for (const s of c.series) {
    s.data = [];
    s.line = el("polyline", { stroke: s.color, points: "", "data-series": s.name }, true);
    c.svg.appendChild(s.line);
  }
  card.appendChild(c.svg);
  c.scale = el("div", { class: "scale" }); card.appendChild(c.scale);
  document.getElementById("charts").appendChild(card);
}

function draw(c) {
  let max = c.floor;
  for (const s of c.series) for (const v of s.data) max = Math.max(max, v);
  max *= 1.1;
  for (const s of c.series) {
    // The samples kept so far spread over the whole width; a single one is a flat line.
    const data = s.data.length === 1 ? [s.data[0], s.data[0]] : s.data;
    const step = W / (data.length - 1);
    const pts = data.map((v, i) => (i * step).toFixed(1) + "," + (H - (Math.max(0, v) / max) * H).toFixed(1));
    s.line.setAttribute("points", pts.join(" "));
  }
  c.svg.setAttribute("data-samples", String(c.series[0].data.length));
  c.scale.textContent = "scale 0 \u2013 " + c.fmt(max);
}

function add(stats) {
  for (const c of charts) {
    c.values.textContent = "";
    for (const s of c.series) {
      const v = Number(s.get(stats)) || 0;
      s.data.push(v);
      if (s.data.length > KEEP) s.data.shift();
      const span = el("span"), box = el("i");
      box.style.background = s.color;
      span.appendChild(box);
      span.appendChild(document.createTextNode(s.name + " " + c.fmt(v)));
      c.values.appendChild(span);
    }
    if (c.note) c.heading.textContent = c.title + " (" + c.note(stats) + ")";
    draw(c);
  }
  document.body.setAttribute("data-state", "live");
  document.getElementById("status").textContent = "updated " + new Date().toLocaleTimeString();
}

async function poll() {
  try {
    const r = await fetch(location.pathname + location.search,
                          { headers: { "Accept": "application/json" }, cache: "no-store" });
    if (!r.ok) throw new Error("status " + r.status);
    add(await r.json());
  } catch (e) {
    document.body.setAttribute("data-state", "error");
    document.getElementById("status").textContent = "no figures: " + e.message;
  }
}

add(initial);
setInterval(poll, PERIOD);
</script>
</body>
</html>
)HTML";

}  // namespace

// Puts the sample straight into the script, so the charts have a first point before the first
// poll. The text is inserted without escaping: it has to be a valid JavaScript expression and must
// not contain a closing script tag. MonitorJson meets this, as it writes only fixed keys and
// numbers. The caller must also keep the shape with pid and os objects, because the same add
// function reads this value and the later JSON answers.
std::string MonitorPage(std::string_view initial_json) {
    std::string page;
    // The three sizes add up to the exact length, so the appends below do not reallocate.
    page.reserve(kHead.size() + initial_json.size() + kTail.size());
    page.append(kHead);
    page.append(initial_json);
    page.append(kTail);
    return page;
}

}  // namespace app::middleware
