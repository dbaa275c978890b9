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
</style>
</head>
<body>
<h1 id="server">vantorel</h1>
<div id="error"></div>
<div class="boxes">
<div class="box">TNC link <span id="link" class="off">?</span> <span id="linkinfo"></span></div>
<div class="box">Igate <span id="igate" class="off">?</span> <span id="igateinfo"></span></div>
<div class="box" id="counts"></div>
</div>
<h2>Clients (<span id="nclients">0</span>)</h2>
<div class="scroll"><table>
<thead><tr><th>Address</th><th>Port</th><th>Connected</th><th>Login</th><th>Verified</th>
<th>Software</th><th>Filter</th><th>Remote</th><th>Packets</th><th>Bytes</th><th>Queued</th></tr>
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
  state("igate", g.state, g.state === "verified" || g.state === "unverified");
  el("igateinfo").textContent = g.configured ?
      (g.server.addr || "-") + " " + (g.server.name ? "(" + g.server.name + ") " : "") +
      g.pkts_tx + " gated" + (j.rf.transmit ? ", " + j.rf.pkts_tx + " sent on RF (" +
      j.rf.heard_on_rf + " stations heard on RF, " + j.rf.dropped.rate_limit +
      " over the limit)" : "") : "";
  el("counts").textContent = "clients " + t.clients + "/" + t.clients_max + " (peak " +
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
        c.pkts_tx,
        c.bytes_tx, c.obuf_q]));
  });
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
