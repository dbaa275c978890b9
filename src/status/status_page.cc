// The page at "/": the station at a glance. One document with its style and script inside,
// so that it works on a station without Internet; it fetches /status.json every few seconds
// and puts every text from it into the page as text (textContent), never as markup.
#include "status/status.h"

const char kStatusPageHtml[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vantorel status</title>
<style>
body { font-family: sans-serif; margin: 0.6em; color: #222; background: #fafafa; }
h1 { font-size: 1.2em; margin: 0.2em 0; }
h2 { font-size: 1em; margin: 1em 0 0.3em; }
.boxes { display: flex; flex-wrap: wrap; gap: 0.5em; }
.box { border: 1px solid #ccc; border-radius: 6px; padding: 0.4em 0.7em; background: #fff; }
.up { color: #fff; background: #2e7d32; padding: 0 0.4em; border-radius: 4px; }
.down { color: #fff; background: #c62828; padding: 0 0.4em; border-radius: 4px; }
.off { color: #fff; background: #757575; padding: 0 0.4em; border-radius: 4px; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; font-size: 0.9em; }
th, td { border-bottom: 1px solid #ddd; padding: 0.2em 0.5em; text-align: left; white-space: nowrap; }
td.packet { font-family: monospace; white-space: pre; }
#error { color: #c62828; }
.why { color: #555; }
#chart { width: 100%; max-width: 40em; height: 8em; background: #fff; border: 1px solid #ccc; }
.in { color: #1565c0; }
.out { color: #ef6c00; }
</style>
</head>
<body>
<h1 id="server">vantorel</h1>
<div id="error"></div>
<div class="boxes">
<div class="box">TNC link <span id="link" class="off">?</span> <span id="linkinfo"></span>
<div class="why" id="linkwhy"></div></div>
<div class="box">Igate <span id="igate" class="off">?</span> <span id="igateinfo"></span>
<div class="why" id="igatewhy"></div></div>
<div class="box" id="counts"></div>
</div>
<h2>Packets per minute, last hour</h2>
<svg id="chart" viewBox="0 0 600 120" preserveAspectRatio="none" role="img"
 aria-label="packets in and out per minute"></svg>
<div><span class="in">&#9632; in</span> <span class="out">&#9632; out</span>
<span id="chartinfo"></span></div>
<h2>Clients (<span id="nclients">0</span>)</h2>
<div class="scroll"><table>
<thead><tr><th>Address</th><th>Port</th><th>Connected</th><th>Login</th><th>Verified</th>
<th>Software</th><th>Filter</th><th>Remote</th><th>Sent us</th><th>Got</th><th>Bytes</th>
<th>Queued</th></tr>
</thead>
<tbody id="clients"></tbody></table></div>
<h2>Stations heard (<span id="nstations">0</span>)</h2>
<div class="scroll"><table>
<thead><tr><th>Call</th><th>Last heard</th><th>Packets</th><th>Via</th><th>Symbol</th>
<th>Position</th><th>Distance</th><th>Bearing</th></tr></thead>
<tbody id="stations"></tbody></table></div>
<h2>Last packets heard</h2>
<div class="scroll"><table><tbody id="packets"></tbody></table></div>
<script>
"use strict";
function duration(s) {
  if (s < 0) return "-";
  var d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  return (d ? d + "d " : "") + (d || h ? h + "h " : "") + m + "m " + (s % 60) + "s";
}
function el(id) { return document.getElementById(id); }
function state(id, word, good) {
  var e = el(id);
  e.textContent = word;
  e.className = good ? "up" : (word === "none" ? "off" : "down");
}
// How long it is in its state, the next try and the last error of the link or the igate.
function why(x, now) {
  var parts = [];
  if (x.t_state_since) {
    parts.push("for " + duration(Math.max(0, now - x.t_state_since)) + " (since " +
        new Date(x.t_state_since * 1000).toLocaleTimeString() + ")");
  }
  if (x.next_try_in >= 0) parts.push("next try in " + duration(x.next_try_in));
  if (x.last_error) parts.push("last error: " + x.last_error);
  return parts.join(", ");
}
// The chart of the last hour: a line of the packets in and one of the packets out, each
// minute a point, oldest at the left, scaled to the busiest minute.
function chart(c) {
  var svg = el("chart"), ns = "http://www.w3.org/2000/svg", w = 600, h = 120;
  var n = c.in.length, top = Math.max(1, Math.max.apply(null, c.in.concat(c.out)));
  svg.replaceChildren();
  [["in", "#1565c0"], ["out", "#ef6c00"]].forEach(function (s) {
    var points = c[s[0]].map(function (v, i) {
      return (n > 1 ? i * w / (n - 1) : 0).toFixed(1) + "," + (h - 2 - v * (h - 4) / top).toFixed(1);
    });
    var line = document.createElementNS(ns, "polyline");
    line.setAttribute("id", "chart-" + s[0]);
    line.setAttribute("points", points.join(" "));
    line.setAttribute("fill", "none");
    line.setAttribute("stroke", s[1]);
    line.setAttribute("stroke-width", "2");
    line.setAttribute("vector-effect", "non-scaling-stroke");
    svg.appendChild(line);
  });
  var minute = c.minute_seconds === 60 ? "minute" : c.minute_seconds + " s";
  el("chartinfo").textContent = "per " + minute + ", the last " + n + " of them; busiest " + top;
}
function row(cells, cls) {
  var tr = document.createElement("tr");
  cells.forEach(function (c) {
    var td = document.createElement("td");
    td.textContent = String(c);
    if (cls) td.className = cls;
    tr.appendChild(td);
  });
  return tr;
}
function show(j) {
  var sv = j.server, t = j.totals, l = j.link, g = j.igate;
  el("server").textContent = sv.server_id + " \u2014 " + sv.software + " " +
      sv.software_version + ", up " + duration(sv.uptime);
  state("link", l.state, l.state === "up");
  el("linkinfo").textContent = l.kind + " " + l.device + ", " + l.lines + " lines";
  el("linkwhy").textContent = why(l, sv.t_now);
  state("igate", g.state, g.state === "verified" || g.state === "unverified");
  el("igateinfo").textContent = g.configured ?
      (g.server.addr || "-") + " " + (g.server.name ? "(" + g.server.name + ") " : "") +
      g.pkts_tx + " gated" + (j.rf.transmit ? ", " + j.rf.pkts_tx + " sent on RF (" +
      j.rf.heard_on_rf + " stations heard on RF, " + j.rf.dropped.rate_limit +
      " over the limit)" : "") : "";
  el("igatewhy").textContent = g.configured ? why(g, sv.t_now) : "";
  el("counts").textContent = "clients " + t.clients + "/" + t.clients_max +
      (t.clients_max_asked !== t.clients_max ? " (" + t.clients_max_asked +
       " asked, the open-file limit serves " + t.clients_max + ")" : "") + " (peak " +
      t.clients_peak + "), connects " + t.connects + ", packets in " + t.pkts_rx +
      ", out " + t.pkts_tx + ", history " + j.history.entries + ", duplicates dropped " +
      j.dupecheck.dupes_dropped;
  el("nclients").textContent = String(j.clients.length);
  var body = el("clients");
  body.replaceChildren();
  j.clients.forEach(function (c) {
    body.appendChild(row([c.addr_rem, c.port, duration(c.since_connect), c.username || "-",
        c.username ? (c.verified ? "yes" : "no") : "-",
        (c.app_name + " " + c.app_version).trim() || "-", c.filter || "-", c.remote_control,
        c.pkts_rx, c.pkts_tx, c.bytes_tx, c.obuf_q]));
  });
  chart(j.chart);
  el("nstations").textContent = String(j.stations.length);
  var stations = el("stations");
  stations.replaceChildren();
  j.stations.forEach(function (s) {
    var pos = s.lat === undefined ? "-" : s.lat.toFixed(4) + " " + s.lon.toFixed(4);
    stations.appendChild(row([s.call, duration(Math.max(0, j.server.t_now - s.last_heard)) +
        " ago", s.packets,
        s.via || "direct", s.symbol || "-", pos,
        s.distance_km === undefined ? "-" : s.distance_km.toFixed(1) + " km",
        s.bearing === undefined ? "-" : Math.round(s.bearing) + "\u00b0"]));
  });
  var packets = el("packets");
  packets.replaceChildren();
  j.packets.slice().reverse().forEach(function (p) {
    packets.appendChild(row([new Date(p.t * 1000).toLocaleTimeString(), p.text], "packet"));
  });
}
function refresh() {
  fetch("status.json", {cache: "no-store"}).then(function (r) { return r.json(); })
    .then(function (j) { el("error").textContent = ""; show(j); })
    .catch(function (e) { el("error").textContent = "no answer from the server: " + e; });
}
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)PAGE";
