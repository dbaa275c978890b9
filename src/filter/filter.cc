// The filter of an APRS-IS session: Compile reads a filter text into terms once, Matches tries
// them on each decoded packet without allocating. Pure; each filter is used by one thread at a
// time.
#include "filter/filter.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr uint8_t kWildcard = 1;  // the word ended in "*": it matches what begins with it
constexpr size_t kMaxWord = 255;
constexpr double kKmPerDegree = 6371.0 * 3.14159265358979323846 / 180.0;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The pieces of body (after its "x/") split at "/". On the heap: a filter is read on the
// stack of a session thread, which is kept small.
struct Pieces {
  static constexpr int kMax = 256;
  std::vector<std::string_view> piece;
  int count = 0;
};

// FALSE when there are more than Pieces::kMax of them.
bool Split(std::string_view body, Pieces* out) {
  out->count = 0;
  out->piece.clear();
  size_t start = 0;
  for (;;) {
    size_t slash = body.find('/', start);
    if (out->count == Pieces::kMax) return false;
    out->piece.push_back(body.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    ++out->count;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A decimal number: an optional sign, digits, and an optional "." with more digits.
bool ReadNumber(std::string_view s, double* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0, dots = 0;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] >= '0' && s[j] <= '9') {
      ++digits;
    } else if (s[j] == '.' && dots == 0) {
      ++dots;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  double value = 0;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), value, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  *out = s[0] == '-' ? -value : value;
  return true;
}

bool ReadLatitude(std::string_view s, double* out) {
  return ReadNumber(s, out) && *out >= -90 && *out <= 90;
}
bool ReadLongitude(std::string_view s, double* out) {
  return ReadNumber(s, out) && *out >= -180 && *out <= 180;
}
bool ReadKm(std::string_view s, double* out) { return ReadNumber(s, out) && *out >= 0; }

// The AprsKind bit of a t/ letter, 0 for none.
uint16_t KindOf(char c) {
  switch (Upper(c)) {
    case 'P':
      return kAprsPosition;
    case 'O':
      return kAprsObject;
    case 'I':
      return kAprsItem;
    case 'M':
      return kAprsMessage;
    case 'Q':
      return kAprsQuery;
    case 'S':
      return kAprsStatus;
    case 'T':
      return kAprsTelemetry;
    case 'U':
      return kAprsUserDefined;
    case 'N':
      return kAprsNws;
    case 'W':
      return kAprsWeather;
    default:
      return 0;
  }
}

// The order in which positive terms are tried: the cheap ones first, those that measure a
// distance last.
int CostOf(char type, uint16_t wordCount) {
  switch (type) {
    case 't':
      return wordCount > 0 ? 2 : 0;
    case 'q':
    case 's':
      return 0;
    case 'r':
    case 'm':
    case 'f':
      return 2;
    default:
      return 1;
  }
}

// TRUE when the span s of line equals word (upper case) in any case, or begins with it for a
// wildcard word.
bool SpanMatches(const char* line, AprsSpan s, const char* word, size_t length, bool wildcard) {
  if (wildcard ? s.length < length : s.length != length) return false;
  const char* p = line + s.offset;
  for (size_t i = 0; i < length; ++i) {
    if (Upper(p[i]) != word[i]) return false;
  }
  return true;
}

// The source the filter judges: the inner one for a third-party packet.
AprsSpan SourceOf(const AprsPacket& packet) {
  if ((packet.kinds & kAprsThirdParty) != 0 && packet.innerSource.length > 0) {
    return packet.innerSource;
  }
  return packet.source;
}

bool Within(const AprsPacket& packet, double latitude, double longitude, double km) {
  return packet.hasPosition &&
         AprsDistanceKm(latitude, longitude, packet.latitude, packet.longitude) <= km;
}

// Appends word to words: upper-cased when upper; a trailing "*" makes it a wildcard word when
// wildcards are allowed. FALSE when it is too long.
bool AddWord(std::string_view word, bool upper, bool wildcards, std::string* words) {
  uint8_t flags = 0;
  if (wildcards && !word.empty() && word.back() == '*') {
    flags = kWildcard;
    word.remove_suffix(1);
  }
  if (word.size() > kMaxWord) return false;
  words->push_back(static_cast<char>(word.size()));
  words->push_back(static_cast<char>(flags));
  for (char c : word) words->push_back(upper ? Upper(c) : c);
  return true;
}

// The words of a term, one after the other.
struct Word {
  const char* text;
  size_t length;
  bool wildcard;
};

Word WordAt(const char* at) {
  return {at + 2, static_cast<uint8_t>(at[0]), (at[1] & kWildcard) != 0};
}

const char* NextWord(const char* at) { return at + 2 + static_cast<uint8_t>(at[0]); }

// TRUE when the span s of line matches one of the term's words.
bool AnyWordMatches(const char* at, uint16_t count, const char* line, AprsSpan s) {
  for (uint16_t k = 0; k < count; ++k, at = NextWord(at)) {
    Word w = WordAt(at);
    if (SpanMatches(line, s, w.text, w.length, w.wildcard)) return true;
  }
  return false;
}

bool Holds(Word w, char c) { return memchr(w.text, c, w.length) != nullptr; }

AprsSpan WithoutStar(const char* line, AprsSpan s) {
  if (s.length > 0 && line[s.offset + s.length - 1] == '*') --s.length;
  return s;
}

// TRUE when the packet has a position within km of the last known position of call.
bool NearStation(const AprsPacket& packet, const PositionTable& positions, const char* call,
                 size_t n, double km) {
  double latitude = 0, longitude = 0;
  return packet.hasPosition && positions.Find(call, n, &latitude, &longitude) &&
         Within(packet, latitude, longitude, km);
}

bool SymbolMatches(const char* at, const AprsPacket& packet) {
  if (packet.symbolTable == 0) return false;
  Word primary = WordAt(at);
  at = NextWord(at);
  Word alternate = WordAt(at);
  Word overlays = WordAt(NextWord(at));
  if (packet.symbolTable == '/') return Holds(primary, packet.symbolCode);
  // The alternate table, plain ("\") or with an overlay character in place of the table.
  if (overlays.length > 0 && !Holds(overlays, Upper(packet.symbolTable))) return false;
  if (alternate.length == 0) return overlays.length > 0;
  return Holds(alternate, packet.symbolCode);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool Filter::ReadTerm(const char* text, size_t n, Term* term, std::string* words) {
  // The body, after the "-".
  auto readBody = [](std::string_view text, Term* term, std::string* words) -> bool {
    if (text.size() < 2 || text[1] != '/') return false;
    char letter = text[0];
    term->type = letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
    Pieces p;
    if (!Split(text.substr(2), &p)) return false;
    term->words = static_cast<uint32_t>(words->size());
    double* number = term->number;
    switch (term->type) {
      case 'r':
        if (p.count != 3 || !ReadLatitude(p.piece[0], &number[0]) ||
            !ReadLongitude(p.piece[1], &number[1]) || !ReadKm(p.piece[2], &number[2])) {
          return false;
        }
        term->bandDegrees = number[2] / kKmPerDegree;
        return true;
      case 'a':
        // The north edge must not be south of the south edge, nor the west edge east of the east.
        return p.count == 4 && ReadLatitude(p.piece[0], &number[0]) &&
               ReadLongitude(p.piece[1], &number[1]) && ReadLatitude(p.piece[2], &number[2]) &&
               ReadLongitude(p.piece[3], &number[3]) && number[0] >= number[2] &&
               number[1] <= number[3];
      case 'm':
        return p.count == 1 && ReadKm(p.piece[0], &number[2]);
      case 'f':
        if (p.count != 2 || p.piece[0].empty() || !ReadKm(p.piece[1], &number[2])) return false;
        term->wordCount = 1;
        return AddWord(p.piece[0], true, false, words);
      case 'p':
      case 'b':
      case 'o':
      case 'u':
      case 'd':
      case 'e':
      case 'g':
        for (int i = 0; i < p.count; ++i) {
          if (p.piece[i].empty()) return false;
          size_t at = words->size();
          if (!AddWord(p.piece[i], true, true, words)) return false;
          // A prefix matches whatever begins with it, as a wildcard word does.
          if (term->type == 'p') (*words)[at + 1] = static_cast<char>(kWildcard);
        }
        term->wordCount = static_cast<uint16_t>(p.count);
        return true;
      case 'q':
        if (p.count > 2 || (p.count == 1 && p.piece[0].empty())) return false;
        if (p.count == 2) {
          if (p.piece[1] != "I" && p.piece[1] != "i") return false;
          term->withI = true;
        }
        for (char c : p.piece[0]) {
          if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
        }
        // The letters keep their case: qAr and qAR are different constructs.
        term->wordCount = 1;
        return AddWord(p.piece[0], false, false, words);
      case 's':
        // Symbol codes keep their case ("k" and "K" are different symbols); overlays are letters
        // and digits, kept upper case.
        if (p.count > 3) return false;
        for (int i = 0; i < 3; ++i) {
          if (!AddWord(i < p.count ? p.piece[i] : std::string_view(), i == 2, false, words)) {
            return false;
          }
        }
        term->wordCount = 3;
        return p.count >= 1 && !(p.piece[0].empty() && (p.count < 2 || p.piece[1].empty()) &&
                                 (p.count < 3 || p.piece[2].empty()));
      case 't':
        if ((p.count != 1 && p.count != 3) || p.piece[0].empty()) return false;
        for (char c : p.piece[0]) {
          uint16_t kind = KindOf(c);
          if (kind == 0) return false;
          term->kinds = static_cast<uint16_t>(term->kinds | kind);
        }
        if (p.count == 3) {
          if (p.piece[1].empty() || !ReadKm(p.piece[2], &number[2])) return false;
          term->wordCount = 1;
          return AddWord(p.piece[1], true, false, words);
        }
        return true;
      default:
        return false;
    }
  };
  std::string_view all(text, n);
  size_t before = words->size();
  if (!all.empty() && all[0] == '-') {
    term->negative = true;
    all.remove_prefix(1);
  }
  if (readBody(all, term, words)) return true;
  words->resize(before);
  return false;
}

bool Filter::TermMatches(const Term& t, const char* words, const char* line,
                         const AprsPacket& packet, const PositionTable& positions,
                         const char* ownCall) {
  const double* number = t.number;
  const char* first = words + t.words;
  switch (t.type) {
    case 'r':
      // No point is nearer than its difference in latitude; most packets fail on that alone.
      if (!packet.hasPosition ||
          std::abs(packet.latitude - number[0]) > t.bandDegrees * (1 + 1e-9) + 1e-9) {
        return false;
      }
      return Within(packet, number[0], number[1], number[2]);
    case 'a':
      return packet.hasPosition && packet.latitude <= number[0] && packet.latitude >= number[2] &&
             packet.longitude >= number[1] && packet.longitude <= number[3];
    case 'm':
      return ownCall != nullptr &&
             NearStation(packet, positions, ownCall, strlen(ownCall), number[2]);
    case 'f': {
      Word w = WordAt(first);
      return NearStation(packet, positions, w.text, w.length, number[2]);
    }
    case 'p':
    case 'b':
      return AnyWordMatches(first, t.wordCount, line, SourceOf(packet));
    case 'o':
      return (packet.kinds & (kAprsObject | kAprsItem)) != 0 && packet.name.length > 0 &&
             AnyWordMatches(first, t.wordCount, line, packet.name);
    case 'u':
      return AnyWordMatches(first, t.wordCount, line, packet.destination);
    case 'd': {
      // The digipeaters are the elements before the q construct; those up to the last one
      // marked "*" have repeated the packet.
      int end = packet.qConstruct >= 0 ? packet.qConstruct : packet.pathCount;
      if (end > packet.pathCount) end = packet.pathCount;
      for (int i = 0; i < end; ++i) {
        AprsSpan s = packet.path[i];
        AprsSpan bare = WithoutStar(line, s);
        if ((i <= packet.lastUsed || bare.length != s.length) &&
            AnyWordMatches(first, t.wordCount, line, bare)) {
          return true;
        }
      }
      return false;
    }
    case 'e': {
      int after = packet.qConstruct + 1;
      return packet.qConstruct >= 0 && after < packet.pathCount &&
             AnyWordMatches(first, t.wordCount, line, WithoutStar(line, packet.path[after]));
    }
    case 'g': {
      if (packet.message == AprsMessageKind::kNone) return false;
      AprsSpan s = packet.addressee;
      while (s.length > 0 && line[s.offset + s.length - 1] == ' ') --s.length;
      return s.length > 0 && AnyWordMatches(first, t.wordCount, line, s);
    }
    case 'q': {
      if (packet.qConstruct >= 0 && packet.qConstruct < packet.pathCount) {
        AprsSpan q = packet.path[packet.qConstruct];
        if (q.length >= 3 && Holds(WordAt(first), line[q.offset + 2])) return true;
      }
      if (t.withI) {
        for (int i = 0; i < packet.pathCount; ++i) {
          AprsSpan s = packet.path[i];
          if (s.length == 1 && Upper(line[s.offset]) == 'I') return true;
        }
      }
      return false;
    }
    case 's':
      return SymbolMatches(first, packet);
    case 't': {
      if ((packet.kinds & t.kinds) == 0) return false;
      if (t.wordCount == 0) return true;
      Word w = WordAt(first);
      return NearStation(packet, positions, w.text, w.length, number[2]);
    }
    default:
      return false;
  }
}

bool Filter::Compile(const char* text, size_t n, std::string* badTerm) {
  text_.assign(text, n);
  terms_.clear();
  words_.clear();
  bool good = true;
  std::vector<Term> negatives;
  std::string_view all(text_);
  for (size_t i = 0; i < all.size();) {
    while (i < all.size() && IsBlank(all[i])) ++i;
    size_t start = i;
    while (i < all.size() && !IsBlank(all[i])) ++i;
    if (i == start) break;
    std::string_view word = all.substr(start, i - start);
    Term term;
    if (!ReadTerm(word.data(), word.size(), &term, &words_)) {
      if (good && badTerm != nullptr) badTerm->assign(word);
      good = false;
    } else if (term.negative) {
      negatives.push_back(term);
    } else {
      // The positive terms in the order of their cost; among equals, as written.
      size_t at = terms_.size();
      int cost = CostOf(term.type, term.wordCount);
      while (at > 0 && CostOf(terms_[at - 1].type, terms_[at - 1].wordCount) > cost) --at;
      terms_.insert(terms_.begin() + static_cast<ptrdiff_t>(at), term);
    }
  }
  positives_ = terms_.size();
  terms_.insert(terms_.end(), negatives.begin(), negatives.end());
  return good;
}

bool Filter::Matches(const char* line, const AprsPacket& packet, const PositionTable& positions,
                     const char* ownCall) const {
  if (!packet.header) return false;
  const char* words = words_.data();
  size_t i = 0;
  while (i < positives_ && !TermMatches(terms_[i], words, line, packet, positions, ownCall)) ++i;
  if (i == positives_) return false;
  for (i = positives_; i < terms_.size(); ++i) {
    if (TermMatches(terms_[i], words, line, packet, positions, ownCall)) return false;
  }
  return true;
}
