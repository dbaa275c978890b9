// The filters of APRS-IS sessions, the table of last positions and the message routes, on
// packet lines read by the decoder.
#include "filter/filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "aprs/aprs.h"

namespace {

struct Decoded {
  std::string line;
  AprsPacket packet;
  explicit Decoded(const std::string& text) : line(text) {
    DecodeAprs(line.data(), line.size(), &packet);
  }
};

// Lines of the tables.
const char kNear[] = "N0CALL-7>APDW16,WIDE1-1,WIDE2-1*,qAR,K1IGT:!4216.00N/07106.00W-Test";
const char kLower[] = "n0call-7>apdw16:!4216.00N/07106.00W-";
const char kCorner[] = "K1ABC>APRS:!4200.00N/07100.00W-";
const char kObject[] = "K1ABC>APRS,TCPIP*,qAC,T2TEST:;LEADER   *092345z4903.50N/07201.75W>088/036";
const char kItem[] = "K1ABC>APRS:)AID2!4903.50N/07201.75WA";
const char kMessage[] = "W1XYZ>APRS,TCPIP*,qAC,T2TEST::N0CALL-7 :hello{001";
const char kAck[] = "W1XYZ>APRS::N0CALL-7 :ack001";
const char kNws[] = "K1ABC>APRS::NWS-TOR  :Tornado warning";
const char kStatus[] = "K1ABC>APRS,DIGI1*,WIDE2-1:>status text";
const char kUnused[] = "K1ABC>APRS,WIDE1-1:>status text";
const char kWeather[] = "K1WX>APRS:_10090556c220s004g005t077r000p000P000h50b09900wRSW";
const char kTelemetry[] = "K1ABC>APRS:T#005,199,000,255,073,123,01101001";
const char kQuery[] = "K1ABC>APRS:?APRS?";
const char kUser[] = "K1ABC>APRS:{Q1qwerty";
const char kThirdParty[] = "K1IGT>APRS,qAR,K1IGT:}W2INNER>APDW16,TCPIP,K1IGT*:!4216.00N/07106.00W-";
const char kQr[] = "K1ABC>APRS,WIDE1-1,qAr,K1IGT:!4216.00N/07106.00W-";
const char kCommaI[] = "K1ABC>APRS,K1IGT,I:!4216.00N/07106.00W-";
const char kPrimaryHash[] = "K1ABC>APRS:!4216.00N/07106.00W#";
const char kAlternateHash[] = "K1ABC>APRS:!4216.00N\\07106.00W#";
const char kOverlayHash[] = "K1ABC>APRS:!4216.00NT07106.00W#";

// The stations whose last position the tables know: the session's own call K1OWN at kNear's
// position, W1AW about 145 km west-south-west of it.
const char kOwnCall[] = "K1OWN";
void NoteKnown(PositionTable* positions) {
  for (const char* line :
       {"K1OWN>APRS:!4216.00N/07106.00W-", "W1AW>APRS:!4142.50N/07243.50W-", kObject}) {
    Decoded d(line);
    ASSERT_TRUE(d.packet.hasPosition) << line;
    positions->Note(d.line.data(), d.packet);
  }
}

bool Passes(const std::string& text, const Decoded& d, const PositionTable& positions) {
  Filter f;
  std::string bad;
  EXPECT_TRUE(f.Compile(text.data(), text.size(), &bad)) << text << ": " << bad;
  return f.Matches(d.line.data(), d.packet, positions, kOwnCall);
}

}  // namespace

TEST(Filter, TermsOnDecodedPackets) {
  struct Case {
    const char* filter;
    const char* line;
    bool passes;
  } cases[] = {
      // r/: kNear is 3.7 km south of 42.3/-71.1; integers and decimals.
      {"r/42.3/-71.1/3.8", kNear, true},
      {"r/42.3/-71.1/3.6", kNear, false},
      {"r/42/-71/50", kNear, true},
      {"r/-33.9/151.2/100", kNear, false},
      {"r/42.3/-71.1/5000", kStatus, false},
      // a/: edges belong to the box.
      {"a/43/-72/42/-71", kNear, true},
      {"a/43/-72/42/-71", kCorner, true},
      {"a/43/-72/42.01/-71", kCorner, false},
      {"a/43/-72/42/-71.01", kCorner, false},
      {"a/41.99/-72/41/-71", kCorner, false},
      {"a/90/-180/-90/180", kStatus, false},
      // m/ (the own call's position) and f/.
      {"m/10", kNear, true},
      {"m/10", kObject, false},
      {"f/W1AW/200", kNear, true},
      {"f/w1aw/100", kNear, false},
      {"f/NOBODY/20000", kNear, false},
      {"f/LEADER/1", kObject, true},
      // p/ and b/ on the source (the inner one of a third-party packet), any case.
      {"p/N0", kNear, true},
      {"p/K1/N0", kNear, true},
      {"p/K1", kNear, false},
      {"p/n0c", kNear, true},
      {"p/N0", kLower, true},
      {"b/N0CALL-7", kNear, true},
      {"b/N0CALL", kNear, false},
      {"b/N0CALL*", kNear, true},
      {"b/n0call-7", kNear, true},
      {"b/N0CALL-7", kLower, true},
      {"b/K1/N0CALL-7*", kNear, true},
      {"b/W2INNER", kThirdParty, true},
      {"b/K1IGT", kThirdParty, false},
      {"p/W2", kThirdParty, true},
      // o/ on object and item names.
      {"o/LEADER", kObject, true},
      {"o/lead*", kObject, true},
      {"o/LEAD", kObject, false},
      {"o/AID2", kItem, true},
      {"o/K1ABC", kItem, false},
      {"o/N0CALL*", kNear, false},
      // u/ on the destination.
      {"u/APDW*", kNear, true},
      {"u/APDW16", kNear, true},
      {"u/APRS", kNear, false},
      {"u/APDW16", kLower, true},
      // d/: digipeaters up to the last one marked "*", before the q construct.
      {"d/WIDE1-1", kNear, true},
      {"d/WIDE2-1", kNear, true},
      {"d/WIDE2*", kNear, true},
      {"d/K1IGT", kNear, false},
      {"d/DIGI1", kStatus, true},
      {"d/WIDE2-1", kStatus, false},
      {"d/WIDE1-1", kUnused, false},
      {"d/TCPIP", kObject, true},
      // e/: the call after the q construct.
      {"e/K1IGT", kNear, true},
      {"e/k1*", kNear, true},
      {"e/T2TEST", kNear, false},
      {"e/T2TEST", kObject, true},
      {"e/K1IGT", kCommaI, false},
      // g/: a message's addressee.
      {"g/N0CALL-7", kMessage, true},
      {"g/N0CALL*", kAck, true},
      {"g/W1XYZ", kMessage, false},
      {"g/NWS-*", kNws, true},
      {"g/N0CALL*", kNear, false},
      // q/: the q construct's letter, its case kept; "/I" for a path holding ",I".
      {"q/R", kNear, true},
      {"q/C", kNear, false},
      {"q/C", kObject, true},
      {"q/rR", kQr, true},
      {"q/R", kQr, false},
      {"q/R", kStatus, false},
      {"q/X/I", kCommaI, true},
      {"q/X", kCommaI, false},
      {"q/X/I", kNear, false},
      // s/: primary codes, alternate codes, overlays (which belong to the alternate table).
      {"s/-", kNear, true},
      {"s/>", kNear, false},
      {"s/#", kPrimaryHash, true},
      {"s/#", kAlternateHash, false},
      {"s//#", kAlternateHash, true},
      {"s//#", kPrimaryHash, false},
      {"s//#", kOverlayHash, true},
      {"s//#/T", kOverlayHash, true},
      {"s//#/t", kOverlayHash, true},
      {"s//#/S", kOverlayHash, false},
      {"s//#/T", kAlternateHash, false},
      {"s///T", kOverlayHash, true},
      {"s/->/#", kAlternateHash, true},
      {"s/#", kStatus, false},
      // t/: every kind, any case; with a station, only near its position.
      {"t/p", kNear, true},
      {"T/P", kNear, true},
      {"t/o", kObject, true},
      {"t/i", kItem, true},
      {"t/m", kMessage, true},
      {"t/m", kAck, true},
      {"t/q", kQuery, true},
      {"t/s", kStatus, true},
      {"t/t", kTelemetry, true},
      {"t/u", kUser, true},
      {"t/n", kNws, true},
      {"t/w", kWeather, true},
      {"t/w", kNear, false},
      {"t/oimqstunw", kNear, false},
      {"t/p/W1AW/200", kNear, true},
      {"t/p/w1aw/100", kNear, false},
      {"t/s/W1AW/20000", kStatus, false},
      {"t/p/NOBODY/20000", kNear, false},
      // Several terms: one positive term suffices, one "-" term leaves the packet out.
      {"b/N0CALL* -t/w", kNear, true},
      {"t/pw -b/K1WX", kWeather, false},
      {"t/w b/K1WX -p/N0", kWeather, true},
      {"r/42.3/-71.1/100 -d/WIDE2*", kNear, false},
      {"-t/s", kNear, false},
      {"-b/K1ABC", kStatus, false},
      {"  b/XX   t/s\t", kStatus, true},
      {"", kNear, false},
  };
  PositionTable positions(64);
  NoteKnown(&positions);
  for (const Case& c : cases) {
    Decoded d(c.line);
    ASSERT_TRUE(d.packet.header) << c.line;
    EXPECT_EQ(c.passes, Passes(c.filter, d, positions)) << c.filter << " on " << c.line;
  }
}

// m/, f/ and t/.../call/km match nothing until the station's position is known.
TEST(Filter, DistanceToAStationNeedsItsPosition) {
  Decoded near(kNear);
  PositionTable positions(8);
  for (const char* text : {"m/10", "f/W1AW/200", "t/p/W1AW/200"}) {
    EXPECT_FALSE(Passes(text, near, positions)) << text;
  }
  NoteKnown(&positions);
  for (const char* text : {"m/10", "f/W1AW/200", "t/p/W1AW/200"}) {
    EXPECT_TRUE(Passes(text, near, positions)) << text;
  }
  Filter f;
  ASSERT_TRUE(f.Compile("m/10", 4, nullptr));
  EXPECT_FALSE(f.Matches(near.line.data(), near.packet, positions, nullptr));
  EXPECT_FALSE(f.Matches(near.line.data(), near.packet, positions, "W1AW"));
}

// A text with a bad term: the first bad one is reported, the good ones still work.
TEST(Filter, BadTermsAreReportedAndTheOthersKept) {
  struct Case {
    const char* text;
    const char* bad;
  } cases[] = {
      {"r/91/0/10 b/N0CALL-7", "r/91/0/10"},
      {"b/N0CALL-7 r/42/-181/10", "r/42/-181/10"},
      {"r/42/-71 b/N0CALL-7", "r/42/-71"},
      {"r/42/-71/abc b/N0CALL-7", "r/42/-71/abc"},
      {"r/4e1/-71/10 b/N0CALL-7", "r/4e1/-71/10"},
      {"r/42/-71/-5 b/N0CALL-7", "r/42/-71/-5"},
      {"r/42/-71/10/1 b/N0CALL-7", "r/42/-71/10/1"},
      {"r/42..1/-71/10 b/N0CALL-7", "r/42..1/-71/10"},
      {"r/-/-71/10 b/N0CALL-7", "r/-/-71/10"},
      {"a/41/-72/42/-71 b/N0CALL-7", "a/41/-72/42/-71"},
      {"a/43/-71/42/-72 b/N0CALL-7", "a/43/-71/42/-72"},
      {"a/43/-72/42 b/N0CALL-7", "a/43/-72/42"},
      {"m/ b/N0CALL-7", "m/"},
      {"f/W1AW b/N0CALL-7", "f/W1AW"},
      {"f//10 b/N0CALL-7", "f//10"},
      {"b/ p/N0", "b/"},
      {"b/A//B p/N0", "b/A//B"},
      {"t/z b/N0CALL-7", "t/z"},
      {"t/ b/N0CALL-7", "t/"},
      {"t/p/W1AW b/N0CALL-7", "t/p/W1AW"},
      {"q/ b/N0CALL-7", "q/"},
      {"q/C/X b/N0CALL-7", "q/C/X"},
      {"q/1 b/N0CALL-7", "q/1"},
      {"s/ b/N0CALL-7", "s/"},
      {"s/// b/N0CALL-7", "s///"},
      {"s/a/b/c/d b/N0CALL-7", "s/a/b/c/d"},
      {"zz b/N0CALL-7", "zz"},
      {"- b/N0CALL-7", "-"},
      {"x/1 b/N0CALL-7", "x/1"},
      {"b/N0CALL-7 -k/1 h/2", "-k/1"},
  };
  PositionTable positions(8);
  Decoded near(kNear);
  for (const Case& c : cases) {
    Filter f;
    std::string bad = "untouched";
    EXPECT_FALSE(f.Compile(c.text, strlen(c.text), &bad)) << c.text;
    EXPECT_EQ(c.bad, bad) << c.text;
    EXPECT_EQ(c.text, f.Text());
    EXPECT_FALSE(f.Empty()) << c.text;
    EXPECT_TRUE(f.Matches(near.line.data(), near.packet, positions, kOwnCall)) << c.text;
    EXPECT_FALSE(f.Compile(c.text, strlen(c.text), nullptr)) << c.text;
  }
}

TEST(Filter, CompileStartsOverAndKeepsTheText) {
  Filter f;
  std::string bad;
  EXPECT_TRUE(f.Compile("", 0, &bad));
  EXPECT_TRUE(f.Empty());
  EXPECT_TRUE(f.Compile("   ", 3, &bad));
  EXPECT_TRUE(f.Empty());
  ASSERT_TRUE(f.Compile("B/n0call-7  t/S", 15, &bad));
  EXPECT_EQ("B/n0call-7  t/S", f.Text());
  EXPECT_TRUE(bad.empty());
  PositionTable positions(8);
  Decoded near(kNear), status(kStatus);
  EXPECT_TRUE(f.Matches(near.line.data(), near.packet, positions, kOwnCall));
  ASSERT_TRUE(f.Compile("t/s", 3, &bad));
  EXPECT_FALSE(f.Matches(near.line.data(), near.packet, positions, kOwnCall));
  EXPECT_TRUE(f.Matches(status.line.data(), status.packet, positions, kOwnCall));
  // A line without a header passes no filter.
  Decoded none("no header here");
  ASSERT_TRUE(f.Compile("-t/s", 4, &bad));
  EXPECT_FALSE(f.Matches(none.line.data(), none.packet, positions, kOwnCall));
}

TEST(PositionTable, KeysAnyCaseAndObjectsUnderTheirName) {
  PositionTable positions(8);
  for (const char* line :
       {kNear, kObject, kThirdParty, kStatus, "VERYLONGCALLSIGN1>APRS:!4903.50N/07201.75W-"}) {
    Decoded d(line);
    positions.Note(d.line.data(), d.packet);
  }
  EXPECT_EQ(4u, positions.Size());
  double lat = 0, lon = 0;
  EXPECT_TRUE(positions.Find("n0call-7", 8, &lat, &lon));
  EXPECT_NEAR(42.2667, lat, 1e-4);
  EXPECT_NEAR(-71.1, lon, 1e-4);
  EXPECT_TRUE(positions.Find("LEADER", 6, &lat, &lon));
  EXPECT_NEAR(49.0583, lat, 1e-4);
  EXPECT_FALSE(positions.Find("K1ABC", 5, &lat, &lon));  // the object's sender; the status
  EXPECT_TRUE(positions.Find("W2INNER", 7, &lat, &lon));
  EXPECT_FALSE(positions.Find("K1IGT", 5, &lat, &lon));
  // Keys are cut to 15 bytes.
  EXPECT_TRUE(positions.Find("VERYLONGCALLSIGN2", 17, &lat, &lon));
  EXPECT_FALSE(positions.Find("", 0, &lat, &lon));
  // A new position replaces the old.
  Decoded moved("N0CALL-7>APRS:!4903.50N/07201.75W-");
  positions.Note(moved.line.data(), moved.packet);
  EXPECT_EQ(4u, positions.Size());
  EXPECT_TRUE(positions.Find("N0CALL-7", 8, &lat, &lon));
  EXPECT_NEAR(49.0583, lat, 1e-4);
}

namespace {

// A packet with a header, source call and a position, as the decoder gives it.
struct Made {
  std::string line;
  AprsPacket packet;
  Made(const std::string& call, double latitude) : line(call + ">APRS:!") {
    packet.header = true;
    packet.source.length = static_cast<uint16_t>(call.size());
    packet.hasPosition = true;
    packet.latitude = latitude;
  }
};

// A call of a letter and a number.
std::string Call(const char* letter, unsigned number) {
  char text[16];
  snprintf(text, sizeof text, "%s%u", letter, number);
  return text;
}

}  // namespace

// At capacity the station noted longest ago goes; noting a station again makes it the newest.
TEST(PositionTable, OldestNoteGoesAtCapacity) {
  PositionTable positions(3);
  double lat = 0, lon = 0;
  auto note = [&](const char* call, double latitude) {
    Made m(call, latitude);
    positions.Note(m.line.data(), m.packet);
  };
  note("A", 1);
  note("B", 2);
  note("C", 3);
  EXPECT_EQ(3u, positions.Size());
  note("D", 4);
  EXPECT_EQ(3u, positions.Size());
  EXPECT_FALSE(positions.Find("A", 1, &lat, &lon));
  note("B", 5);
  note("E", 6);
  EXPECT_FALSE(positions.Find("C", 1, &lat, &lon));
  for (auto [call, latitude] : {std::pair{"B", 5.0}, {"D", 4.0}, {"E", 6.0}}) {
    EXPECT_TRUE(positions.Find(call, 1, &lat, &lon)) << call;
    EXPECT_EQ(latitude, lat) << call;
  }
}

// Many notes of few stations into a small table, against the last notes themselves: a station
// is known while one of the last kCapacity notes is its, with the position of its newest note.
// The index stays right through every overwrite and removal.
TEST(PositionTable, IndexStaysRightThroughManyOverwrites) {
  constexpr size_t kCapacity = 37;
  constexpr int kStations = 120;
  PositionTable positions(kCapacity);
  std::vector<std::pair<std::string, double>> notes;
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string call = Call("s", random() % kStations);
    Made m(call, i % 90);
    positions.Note(m.line.data(), m.packet);
    notes.emplace_back(call, i % 90);
    if (i % 89 != 0) continue;
    std::map<std::string, double> expected;
    for (size_t k = notes.size() > kCapacity ? notes.size() - kCapacity : 0; k < notes.size();
         ++k) {
      expected[notes[k].first] = notes[k].second;
    }
    ASSERT_EQ(expected.size(), positions.Size()) << i;
    for (int s = 0; s < kStations; ++s) {
      std::string c = Call("S", s);
      std::string lower = Call("s", s);
      double lat = -1, lon = 0;
      auto it = expected.find(lower);
      ASSERT_EQ(it != expected.end(), positions.Find(c.data(), c.size(), &lat, &lon)) << c << i;
      if (it != expected.end()) {
        ASSERT_EQ(it->second, lat) << c;
      }
    }
  }
}

// A message to the own call, or to a station the session sent lines from in the last 30
// minutes, reaches the session; its sender's next position does too, once, within 30 minutes.
TEST(MessageRoutes, MessagesToTheSessionAndCourtesyPositions) {
  constexpr int64_t kWindow = MessageRoutes::kWindowMs;
  Decoded message(kMessage), ack(kAck), nws(kNws), near(kNear);
  Decoded bulletin("W1XYZ>APRS::BLN1     :bulletin");
  Decoded senderPosition("W1XYZ>APRS:!4216.00N/07106.00W-");
  Decoded senderObject("W1XYZ>APRS:;LEADER   *092345z4903.50N/07201.75W>088/036");
  Decoded toRf("W1XYZ>APRS::W2RF     :hello{7");
  Decoded rfPosition("W2RF>APRS:!4216.00N/07106.00W-");
  Decoded rfThirdParty("K1IGT>APRS:}W2RF>APRS,TCPIP,K1IGT*:!4216.00N/07106.00W-");
  auto takes = [](MessageRoutes* r, const Decoded& d, const char* own, int64_t nowMs) {
    return r->Takes(d.line.data(), d.packet, own, nowMs);
  };
  {
    // To the own call, in any case; not bulletins, nor messages to others.
    MessageRoutes r;
    EXPECT_FALSE(takes(&r, message, "N0CALL", 0));
    EXPECT_FALSE(takes(&r, bulletin, "BLN1", 0));
    EXPECT_FALSE(takes(&r, nws, "N0CALL-7", 0));
    EXPECT_FALSE(takes(&r, senderPosition, "N0CALL-7", 0));
    EXPECT_TRUE(takes(&r, message, "n0call-7", 1000));
    EXPECT_TRUE(takes(&r, ack, "N0CALL-7", 2000));
    // The courtesy position: once, and not for an object the sender sends.
    EXPECT_FALSE(takes(&r, senderObject, "N0CALL-7", 3000));
    EXPECT_FALSE(takes(&r, near, "N0CALL-7", 3000));
    EXPECT_TRUE(takes(&r, senderPosition, "N0CALL-7", 2000 + kWindow - 1));
    EXPECT_FALSE(takes(&r, senderPosition, "N0CALL-7", 2000 + kWindow));
  }
  {
    // A courtesy position is due for 30 minutes only.
    MessageRoutes r;
    EXPECT_TRUE(takes(&r, message, "N0CALL-7", 0));
    EXPECT_FALSE(takes(&r, senderPosition, "N0CALL-7", kWindow));
    EXPECT_FALSE(takes(&r, senderPosition, "N0CALL-7", kWindow + 1));
  }
  {
    // To a station the session sent from (a third-party line counts for its inner source):
    // within 30 minutes of its last line.
    MessageRoutes r;
    EXPECT_FALSE(takes(&r, toRf, "K1IGT", 0));
    r.NoteSentFrom(rfThirdParty.line.data(), rfThirdParty.packet, 1000);
    EXPECT_TRUE(takes(&r, toRf, "K1IGT", 1000 + kWindow - 1));
    EXPECT_FALSE(takes(&r, toRf, "K1IGT", 1000 + kWindow));
    r.NoteSentFrom(rfPosition.line.data(), rfPosition.packet, 1000 + kWindow);
    EXPECT_TRUE(takes(&r, toRf, "K1IGT", 1000 + 2 * kWindow - 1));
    EXPECT_TRUE(takes(&r, senderPosition, "K1IGT", 1000 + 2 * kWindow));
  }
  {
    // Bounded: the oldest of the stations sent from goes first.
    MessageRoutes r;
    r.NoteSentFrom(rfPosition.line.data(), rfPosition.packet, 0);
    for (int i = 0; i < 300; ++i) {
      Decoded other(Call("X", i) + ">APRS:>status");
      r.NoteSentFrom(other.line.data(), other.packet, 1);
    }
    EXPECT_FALSE(takes(&r, toRf, "K1IGT", 2));
    Decoded toRecent("W1XYZ>APRS::X299     :hello");
    EXPECT_TRUE(takes(&r, toRecent, "K1IGT", 2));
  }
}
