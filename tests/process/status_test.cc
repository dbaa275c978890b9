// The status page from outside: status.json and /metrics read with a real HTTP client, the
// page rendered by a real browser, hostile status clients beside a relay burst, and the
// console key c.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "fixture.h"
#include "net_client.h"

namespace {

using nlohmann::json;

ServerOptions WithStatusPage() {
  ServerOptions options;
  options.statusPage = true;
  options.aprsIsPort = true;
  return options;
}

// Sends the lines from the TNC, each with CR, and waits until every client has the last one
// (a plain client gets a zero after each line, an APRS-IS client none).
void SendFromTnc(ServerProcess& server, const std::vector<std::string>& lines,
                 const std::vector<int>& clients) {
  std::string bytes;
  for (const std::string& l : lines) bytes += l + "\r";
  SendAll(server.tnc(), bytes);
  for (int fd : clients) {
    std::string got = Receive(fd, lines.back() + "\r\n");
    ASSERT_NE(std::string::npos, got.find(lines.back() + "\r\n")) << Printable(got);
  }
}

// An APRS-IS client of the APRS-IS port (or of port) that logged in with the login line, after
// its connect notice; -1 with a test failure.
int LogIn(ServerProcess& server, const std::string& login, int port = 0) {
  int fd = ConnectClient(port != 0 ? port : server.aprsIsPort());
  if (fd < 0) return -1;
  SendAll(fd, login + "\r\n");
  std::string got;
  if (!ReadUntil(fd, "users online.\r\n", &got, 10000)) {
    ADD_FAILURE() << "no connect notice after the login; got " << Printable(got);
    close(fd);
    return -1;
  }
  return fd;
}

httplib::Result Get(ServerProcess& server, const std::string& path) {
  httplib::Client client("127.0.0.1", server.statusPort());
  client.set_read_timeout(10, 0);
  return client.Get(path.c_str());
}

json StatusJson(ServerProcess& server) {
  httplib::Result r = Get(server, "/status.json");
  if (!r) {
    ADD_FAILURE() << "no answer from the status page: " << httplib::to_string(r.error());
    return json();
  }
  EXPECT_EQ(200, r->status);
  EXPECT_EQ("application/json", r->get_header_value("Content-Type"));
  return json::parse(r->body);
}

const json* ClientOnPort(const json& j, int port) {
  for (const json& c : j["clients"]) {
    if (c["port"] == port) return &c;
  }
  return nullptr;
}

// One line of the Prometheus text format, as the strict parser below reads it.
struct MetricsLine {
  enum Kind { kHelp, kType, kSample } kind = kSample;
  std::string name;    // the metric's name
  std::string type;    // kType: counter or gauge
  std::string labels;  // kSample: "{label=\"value\"}" or empty
  double value = 0;
};

bool Lower(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// A name of ours at line[*at]: "vantorel_" and lower-case letters and "_".
bool ReadName(const std::string& line, size_t* at, std::string* name) {
  if (line.compare(*at, 9, "vantorel_") != 0) return false;
  size_t end = *at + 9;
  while (end < line.size() && Lower(line[end])) ++end;
  if (end == *at + 9) return false;
  *name = line.substr(*at, end - *at);
  *at = end;
  return true;
}

// TRUE when line is a HELP line, a TYPE line of a counter or gauge, or a sample: the name,
// at most one label whose value is a snake_case word, one blank and a number, nothing else.
bool ParseMetricsLine(const std::string& line, MetricsLine* m) {
  size_t at = 0;
  if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
    bool help = line[2] == 'H';
    m->kind = help ? MetricsLine::kHelp : MetricsLine::kType;
    at = 7;
    if (!ReadName(line, &at, &m->name) || at >= line.size() || line[at] != ' ') return false;
    std::string rest = line.substr(at + 1);
    if (help) return !rest.empty() && rest.find('\\') == std::string::npos;
    m->type = rest;
    return rest == "counter" || rest == "gauge";
  }
  m->kind = MetricsLine::kSample;
  if (!ReadName(line, &at, &m->name)) return false;
  if (at < line.size() && line[at] == '{') {
    size_t begin = at++;
    size_t label = at;
    while (at < line.size() && Lower(line[at])) ++at;
    if (at == label || line.compare(at, 2, "=\"") != 0) return false;
    at += 2;
    size_t word = at;
    while (at < line.size() && (Lower(line[at]) || Digit(line[at]))) ++at;
    std::string value = line.substr(word, at - word);
    if (value.empty() || value.front() == '_' || value.back() == '_' ||
        value.find("__") != std::string::npos || line.compare(at, 2, "\"}") != 0) {
      return false;
    }
    at += 2;
    m->labels = line.substr(begin, at - begin);
  }
  if (at >= line.size() || line[at] != ' ') return false;
  std::string number = line.substr(at + 1);
  if (number.empty() || !(Digit(number[0]) || number[0] == '-')) return false;
  char* end = nullptr;
  m->value = strtod(number.c_str(), &end);
  return *end == 0;
}

}  // namespace

// Two clients (one a plain client, one an APRS-IS login) and N lines from the TNC: the JSON's
// counts are what the test did, the login shows its call and software and never its passcode.
TEST(StatusPage, JsonCountsWhatTheTestDid) {
  ServerOptions options = WithStatusPage();
  options.flags = {"--server-id", "T2TEST"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  ASSERT_TRUE(server.WaitOut(
      "Status page on http://127.0.0.1:" + std::to_string(server.statusPort()) + "/\n", 5000));
  int plain = Join(server.port(), 1);
  ASSERT_GE(plain, 0);
  int aprsIs = LogIn(server, "user N0CALL-7 pass 13579 vers TestApp 1.2");
  ASSERT_GE(aprsIs, 0);
  const std::vector<std::string> lines = {"N1ABC>APRS:>one", "N1ABC>APRS:>two",
                                          "N2DEF>APRS:>three"};
  SendFromTnc(server, lines, {plain, aprsIs});

  // The walk adds to a client's counts right after its send: the client may read the last
  // line a moment before they show.
  json j;
  EXPECT_TRUE(WaitFor(
      [&] {
        j = StatusJson(server);
        if (!j.is_object() || !j.contains("clients")) return false;
        for (int port : {server.port(), server.aprsIsPort()}) {
          const json* c = ClientOnPort(j, port);
          if (c == nullptr || (*c)["pkts_tx"].get<size_t>() < lines.size()) return false;
        }
        return true;
      },
      10000))
      << j.dump();
  EXPECT_EQ("vantorel", j["server"]["software"]);
  EXPECT_EQ("T2TEST", j["server"]["server_id"]);  // no igate call: the name given
  EXPECT_EQ(2, j["totals"]["clients"]);
  EXPECT_EQ(30, j["totals"]["clients_max"]);
  EXPECT_EQ(2, j["totals"]["clients_peak"]);
  EXPECT_EQ(2, j["totals"]["connects"]);
  EXPECT_EQ(lines.size(), j["totals"]["pkts_rx"]);
  EXPECT_EQ(lines.size(), j["link"]["lines"]);
  EXPECT_EQ("up", j["link"]["state"]);
  EXPECT_EQ(lines.size(), j["history"]["entries"]);
  ASSERT_EQ(lines.size(), j["packets"].size());
  for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k], j["packets"][k]["text"]);
  ASSERT_EQ(2u, j["clients"].size());
  const json* p = ClientOnPort(j, server.port());
  const json* a = ClientOnPort(j, server.aprsIsPort());
  ASSERT_TRUE(p != nullptr && a != nullptr) << j.dump();
  EXPECT_EQ("", (*p)["username"]);
  EXPECT_EQ("N0CALL-7", (*a)["username"]);
  EXPECT_EQ("TestApp", (*a)["app_name"]);
  EXPECT_EQ("1.2", (*a)["app_version"]);
  for (const json* c : {p, a}) {
    EXPECT_EQ("127.0.0.1", (*c)["addr_rem"]);
    EXPECT_EQ("off", (*c)["remote_control"]);
    EXPECT_GE((*c)["pkts_tx"].get<int>(), static_cast<int>(lines.size()));
    EXPECT_GT((*c)["bytes_tx"].get<int>(), 0);
  }
  std::string body = Get(server, "/status.json")->body;
  EXPECT_EQ(std::string::npos, body.find("13579")) << "the passcode shows";

  // HEAD gets the headers only; other methods and paths are refused; nothing changes.
  httplib::Client client("127.0.0.1", server.statusPort());
  httplib::Result head = client.Head("/status.json");
  ASSERT_TRUE(head);
  EXPECT_EQ(200, head->status);
  EXPECT_EQ("", head->body);
  httplib::Result post = client.Post("/status.json", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(405, post->status);
  EXPECT_EQ(404, Get(server, "/nothing")->status);
  EXPECT_EQ(2, StatusJson(server)["totals"]["clients"]);

  // The console's key c lists both.
  server.Key('c');
  EXPECT_TRUE(server.WaitOut("2 clients connected\n", 5000));
  std::string port = std::to_string(server.port());
  std::string aprsIsPort = std::to_string(server.aprsIsPort());
  EXPECT_TRUE(WaitFor([&] { return server.Out().find(" N0CALL-7\n") != std::string::npos; }, 5000));
  std::string out = server.Out();
  for (const std::string& row :
       {"  127.0.0.1 port " + port + " since ", "  127.0.0.1 port " + aprsIsPort + " since "}) {
    size_t at = out.find(row);
    ASSERT_NE(std::string::npos, at) << out;
    std::string when = out.substr(at + row.size(), 9);  // HH:MM:SS and a blank
    EXPECT_TRUE(Digit(when[0]) && Digit(when[1]) && when[2] == ':' && when[5] == ':' &&
                when[8] == ' ')
        << out;
  }
  close(plain);
  close(aprsIs);
}

// /metrics in the Prometheus text format, read by a strict parser of it: every family has its
// HELP and TYPE before its samples and only once, counters end in _total, names and labels
// are well formed, label values are snake_case words, every value is a number.
TEST(StatusPage, MetricsPassAStrictTextFormatParser) {
  ServerProcess server(WithStatusPage());
  ASSERT_TRUE(server.Start()) << server.Err();
  int fd = Join(server.port(), 1);
  ASSERT_GE(fd, 0);
  SendFromTnc(server, {"N1ABC>APRS:>one", "N1ABC>APRS:>two"}, {fd});
  httplib::Result r = Get(server, "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(200, r->status);
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", r->get_header_value("Content-Type"));
  const std::string& text = r->body;
  ASSERT_FALSE(text.empty());
  ASSERT_EQ('\n', text.back());

  std::map<std::string, std::string> types;  // family -> type
  std::set<std::string> helped, samples;
  std::string family;  // the family whose samples may follow
  std::map<std::string, double> values;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    std::string line = text.substr(from, end - from);
    from = end + 1;
    MetricsLine m;
    ASSERT_TRUE(ParseMetricsLine(line, &m)) << "not a line of the text format: " << Printable(line);
    if (m.kind == MetricsLine::kHelp) {
      EXPECT_TRUE(helped.insert(m.name).second) << "HELP twice: " << line;
      family = "";
    } else if (m.kind == MetricsLine::kType) {
      EXPECT_TRUE(helped.count(m.name)) << "TYPE before HELP: " << line;
      EXPECT_TRUE(types.emplace(m.name, m.type).second) << "TYPE twice: " << line;
      if (m.type == "counter") {
        EXPECT_EQ("_total", m.name.substr(m.name.size() - std::min<size_t>(6, m.name.size())))
            << line;
      }
      family = m.name;
    } else {
      EXPECT_EQ(family, m.name) << "a sample outside its family: " << line;
      EXPECT_TRUE(samples.insert(m.name + m.labels).second) << "sample twice: " << line;
      values[m.name + m.labels] = m.value;
    }
  }
  for (const char* name :
       {"vantorel_clients", "vantorel_connects_total", "vantorel_link_up", "vantorel_igate_up",
        "vantorel_history_entries", "vantorel_packets_out_total", "vantorel_uptime_seconds"}) {
    EXPECT_TRUE(values.count(name)) << name;
  }
  EXPECT_EQ(1, values["vantorel_clients"]);
  EXPECT_EQ(1, values["vantorel_connects_total"]);
  EXPECT_EQ(1, values["vantorel_link_up"]);
  EXPECT_EQ(2, values["vantorel_packets_in_total{origin=\"tnc2_line\"}"]);
  EXPECT_EQ(2, values["vantorel_history_entries"]);
  close(fd);
}

// While status clients send one byte a second and one sends 1 MB of headers, a burst reaches
// all 30 clients whole and in order; afterwards the page answers again.
TEST(StatusPage, HostileStatusClientsNeverHoldTheRelay) {
  ServerOptions options = WithStatusPage();
  options.env = {"VANTOREL_TEST_EXPIRY_PERIOD_MS=86400000"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  std::vector<int> clients = JoinClients(server.port(), 30);
  ASSERT_EQ(30u, clients.size());
  for (size_t k = 0; k < clients.size(); ++k) {
    std::string rest;
    for (int n = static_cast<int>(k) + 2; n <= 30; ++n) rest += ConnectNotice(n);
    if (!rest.empty()) {
      ASSERT_EQ(rest, Receive(clients[k], rest)) << k;
    }
  }

  // Slow status clients, more than there are workers, and one that sends headers without end.
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> hostile;
  const std::string slowRequest = "GET /status.json HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  for (int k = 0; k < 4; ++k) {
    hostile.emplace_back([&] {
      int fd = ConnectClient(server.statusPort());
      if (fd < 0) return;
      ++started;
      for (size_t i = 0; !stop && i < slowRequest.size() * 100; ++i) {
        char c = slowRequest[i % slowRequest.size()];
        if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
        for (int t = 0; t < 10 && !stop; ++t) usleep(100000);
      }
      close(fd);
    });
  }
  hostile.emplace_back([&] {
    // From another address: 127.0.0.1 has the four connections one address may open.
    int fd = ConnectFrom(server.statusPort(), "127.0.0.2");
    if (fd < 0) return;
    ++started;
    std::string headers = "GET / HTTP/1.1\r\n";
    while (headers.size() < (1u << 20)) headers += "X-Filler: " + std::string(100, 'f') + "\r\n";
    // The server stops reading it early: sends that cannot go on wait a moment each, and the
    // thread ends at the test's stop or when the server closes the connection.
    struct timeval moment = {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &moment, sizeof moment);
    size_t sent = 0;
    while (!stop && sent < headers.size()) {
      ssize_t n = send(fd, headers.data() + sent, headers.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    while (!stop) usleep(100000);
    close(fd);
  });
  ASSERT_TRUE(WaitFor([&] { return started == 5; }, 10000));

  std::vector<std::string> burst;
  for (int i = 0; i < 200; ++i) burst.push_back("N1ABC>APRS:>burst " + std::to_string(i));
  std::string expected;
  for (const std::string& l : burst) expected += Relayed(l);
  std::string bytes;
  for (const std::string& l : burst) bytes += l + "\r";
  SendAll(server.tnc(), bytes);
  for (size_t k = 0; k < clients.size(); ++k) {
    EXPECT_EQ(expected, Receive(clients[k], expected, 20000)) << "client " << k;
  }
  stop = true;
  for (std::thread& t : hostile) t.join();

  json j = StatusJson(server);
  EXPECT_EQ(30, j["totals"]["clients"]);
  EXPECT_EQ(burst.size(), j["link"]["lines"]);
  for (int fd : clients) close(fd);
}

// The page in a real browser: headless chromium renders it, the page fetches status.json
// itself, and the DOM shows both clients, a call with '"', '<' and '&' and a packet with
// markup in it as text, never as markup; the chart of the last hour drawn by the page, and
// since when the link is up.
TEST(StatusPage, BrowserShowsBothClientsWithTheirTextsEscaped) {
  ServerProcess server(WithStatusPage());
  ASSERT_TRUE(server.Start()) << server.Err();
  int plain = Join(server.port(), 1);
  ASSERT_GE(plain, 0);
  // The APRS-IS port refuses such a call; the client port takes any login.
  int aprsIs = LogIn(server, "user A\"<&B pass -1 vers Odd<App> 9&9", server.port());
  ASSERT_GE(aprsIs, 0);
  SendFromTnc(server, {"N1ABC>APRS:><b id=\"injected\">bold</b>&amp;"}, {plain, aprsIs});

  // status.json escapes the quote; parsed, the texts are the bytes as they came.
  httplib::Result r = Get(server, "/status.json");
  ASSERT_TRUE(r);
  EXPECT_NE(std::string::npos, r->body.find("\"username\":\"A\\\"<&B\"")) << r->body;
  json j = json::parse(r->body);
  const json* a = nullptr;
  for (const json& c : j["clients"]) {
    if (c["username"] == "A\"<&B") a = &c;
  }
  ASSERT_TRUE(a != nullptr);
  EXPECT_EQ("A\"<&B", (*a)["username"]);
  EXPECT_EQ("Odd<App>", (*a)["app_name"]);

  std::string profile = server.dir() + "/chromium";
  std::string command =
      "timeout 90 chromium --headless --no-sandbox --disable-gpu "
      "--no-first-run --user-data-dir=" +
      profile + " --virtual-time-budget=10000 --dump-dom http://127.0.0.1:" +
      std::to_string(server.statusPort()) + "/ 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_TRUE(p != nullptr);
  std::string dom;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) dom.append(buf, n);
  int status = pclose(p);
  ASSERT_EQ(0, status) << "chromium failed: " << status << "\n" << dom;

  // Two rows of clients, both from 127.0.0.1; their texts as text.
  size_t rows = 0;
  for (size_t at = 0; (at = dom.find("<tr><td>127.0.0.1</td>", at)) != std::string::npos; ++at) {
    ++rows;
  }
  EXPECT_EQ(2u, rows) << dom;
  EXPECT_NE(std::string::npos, dom.find("<td>A\"&lt;&amp;B</td>")) << dom;
  EXPECT_NE(std::string::npos, dom.find("Odd&lt;App&gt; 9&amp;9")) << dom;
  EXPECT_NE(std::string::npos, dom.find("&lt;b id=\"injected\"&gt;bold&lt;/b&gt;&amp;amp;")) << dom;
  EXPECT_EQ(std::string::npos, dom.find("<b id=\"injected\">")) << dom;
  EXPECT_NE(std::string::npos, dom.find("<span id=\"link\" class=\"up\">up</span>")) << dom;
  EXPECT_NE(std::string::npos, dom.find("<div class=\"why\" id=\"linkwhy\">for ")) << dom;
  // Both lines of the chart, 60 minutes each; no minute has passed, so all at the bottom.
  for (const std::string line : {"in", "out"}) {
    size_t at = dom.find("<polyline id=\"chart-" + line + "\" points=\"");
    ASSERT_NE(std::string::npos, at) << dom;
    std::string points = dom.substr(at, dom.find('"', dom.find("points=\"", at) + 8) - at);
    EXPECT_EQ(60u, Count(points, ",118.0")) << points;
  }
  EXPECT_LT(dom.find("<svg id=\"chart\""), dom.find("<polyline id=\"chart-in\"")) << dom;
  close(plain);
  close(aprsIs);
}

// A port that is taken: the reason on the error stream, and the server runs on without it.
TEST(StatusPage, BindFailureIsReportedAndTheServerRunsOn) {
  ServerOptions options;
  options.statusPage = true;
  ServerProcess server(options);
  int holder = HoldPort(SOCK_STREAM, server.statusPort());
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(server.Start()) << server.Err();
  EXPECT_TRUE(server.WaitErr("Status page 127.0.0.1:" + std::to_string(server.statusPort()) +
                                 ": bind: Address already in use; the server runs on without it\n",
                             5000))
      << server.Err();
  EXPECT_EQ(std::string::npos, server.Out().find("Status page on"));
  int fd = Join(server.port(), 1);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  close(holder);
}

// The stations heard on the radio are on the page, newest first, with their distance and
// bearing from the station's own position ([station] position).
TEST(StatusPage, StationsHeardWithDistanceFromTheStation) {
  ServerOptions options = WithStatusPage();
  options.files["vantorel.toml"] = "[station]\nposition = \"42.3601 -71.0589\"\n";
  options.flags = {"--config", "vantorel.toml"};
  ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Err();
  int plain = Join(server.port(), 1);
  ASSERT_GE(plain, 0);
  SendFromTnc(server,
              {"N1ABC>APRS,WIDE1-1:!4237.14N/07120.83W-near Boston",
               "W2XYZ>APRS,DIGI1*,WIDE2-1:!4045.00N/07400.00W-New York"},
              {plain});
  json stations = json::parse(Get(server, "/status.json")->body)["stations"];
  ASSERT_EQ(2u, stations.size()) << stations.dump();
  for (const json& st : stations) {
    if (st["call"] == "W2XYZ") {
      EXPECT_EQ("DIGI1", st["via"]);
      EXPECT_NEAR(303.2, st["distance_km"].get<double>(), 0.5);
      EXPECT_NEAR(234.8, st["bearing"].get<double>(), 0.5);
    } else {
      EXPECT_EQ("N1ABC", st["call"]);
      EXPECT_EQ("", st["via"]);
      EXPECT_NEAR(37.25, st["distance_km"].get<double>(), 0.5);
      EXPECT_EQ("/-", st["symbol"]);
    }
  }
  close(plain);
  EXPECT_EQ(0, server.Stop());
}
