// Unit tests of accept_from: the address and prefix matching (IPv4, IPv6, IPv4-mapped IPv6
// counting as IPv4), and the key of the configuration file with its FILE:LINE for a bad entry.
#include "net/accept_from.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config_file.h"

namespace {

// Checks how address prefixes are parsed and matched, then how the same entries are read from a
// configuration file. Prefixes turns texts into the list that AddressInPrefixes searches; its
// check is non-fatal, so a text that does not parse is reported by name and the test carries on.
// The configuration test writes small files into a temporary directory of its own and compares the
// strings that arrive in CommandLine, or the start of the error text.
std::vector<AddressPrefix> Prefixes(const std::vector<std::string>& texts) {
  std::vector<AddressPrefix> out;
  for (const std::string& t : texts) {
    AddressPrefix p;
    EXPECT_TRUE(ParseAddressPrefix(t, &p)) << t;
    out.push_back(p);
  }
  return out;
}

TEST(AcceptFrom, AddressesMatchTheirPrefixes) {
  std::vector<AddressPrefix> list =
      Prefixes({"127.0.0.1", "192.168.0.0/16", "2001:db8::/32", "10.1.2.128/25", "::1"});
  struct Case {
    const char* address;
    bool accepted;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"192.168.0.1", true},
      {"192.168.255.255", true},
      {"192.169.0.1", false},
      {"10.1.2.128", true},  // a prefix that is no whole byte
      {"10.1.2.255", true},
      {"10.1.2.127", false},
      {"2001:db8::1", true},
      {"2001:db8:ffff::5", true},
      {"2001:db9::1", false},
      {"::1", true},
      {"::2", false},
      {"::ffff:192.168.4.4", true},  // IPv4-mapped: the IPv4 address counts
      {"::ffff:127.0.0.2", false},
      {"::ffff:7f00:1", true},
      {"", false},  // an address that could not be read
      {"not an address", false},
  };
  // Comparing with TRUE itself means that any other non-zero result would count as not accepted.
  for (const Case& c : cases)
    EXPECT_EQ(c.accepted, AddressInPrefixes(list, c.address) == TRUE) << c.address;

  // The empty list lets everyone send, and /0 of either family all of that family.
  EXPECT_TRUE(AddressInPrefixes({}, "203.0.113.9"));
  // With no list even an unreadable address passes, while the list above refuses the same empty
  // text.
  EXPECT_TRUE(AddressInPrefixes({}, ""));
  std::vector<AddressPrefix> v4 = Prefixes({"0.0.0.0/0"});
  EXPECT_TRUE(AddressInPrefixes(v4, "203.0.113.9"));
  EXPECT_TRUE(AddressInPrefixes(v4, "::ffff:203.0.113.9"));
  // A /0 compares no bits, so only the address family can keep this one out.
  EXPECT_FALSE(AddressInPrefixes(v4, "2001:db8::1"));
  std::vector<AddressPrefix> v6 = Prefixes({"::/0"});
  EXPECT_TRUE(AddressInPrefixes(v6, "2001:db8::1"));
  EXPECT_FALSE(AddressInPrefixes(v6, "203.0.113.9"));
  // A mapped entry is its IPv4 prefix.
  std::vector<AddressPrefix> mapped = Prefixes({"::ffff:192.168.0.0/112"});
  EXPECT_TRUE(AddressInPrefixes(mapped, "192.168.9.9"));
  EXPECT_FALSE(AddressInPrefixes(mapped, "192.169.0.1"));
}

TEST(AcceptFrom, BadEntriesAreRefused) {
  // The lengths just past the end are 33 for IPv4 and 129 for IPv6; a mapped entry with /95 would
  // cut into the 96 bits that mark it as IPv4.
  for (const char* text :
       {"", "localhost", "192.168.0.0/", "192.168.0.0/33", "192.168.0.0/-1", "192.168.0.0/1x",
        "2001:db8::/129", "::ffff:1.2.3.4/95", "1.2.3/8", "192.168.0.0/16/8", "/16", "1.2.3.4 "}) {
    AddressPrefix p;
    EXPECT_FALSE(ParseAddressPrefix(text, &p)) << "'" << text << "'";
  }
}

TEST(AcceptFrom, ConfigurationKeyAndItsFaults) {
  // A writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/vantorel-accept-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string path = std::string(dir) + "/vantorel.toml";
  auto load = [&](const std::string& text, CommandLine* line, std::string* error) {
    // Mode "w" empties the file, so each load sees only its own text.
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_NE(nullptr, f);
    if (f == nullptr) return FALSE;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    BOOL secret = FALSE;
    return LoadConfigFile(path.c_str(), line, &secret, error);
  };
  CommandLine line;
  std::string error;
  ASSERT_TRUE(
      load("[clients]\naccept_from = [\"127.0.0.1\", \"192.168.0.0/16\", "
           "\"2001:db8::/32\"]\n",
           &line, &error))
      << error;
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "192.168.0.0/16", "2001:db8::/32"}),
            line.acceptFrom);
  CommandLine plain;
  ASSERT_TRUE(load("[clients]\nmax = 5\n", &plain, &error)) << error;
  EXPECT_TRUE(plain.acceptFrom.empty());

  CommandLine bad;
  EXPECT_FALSE(load("[clients]\n\naccept_from = [\"127.0.0.1\", \"10.0.0.0/40\"]\n", &bad, &error));
  EXPECT_EQ(0u, error.find(path + ":3: clients.accept_from '10.0.0.0/40' is no IPv4 or IPv6"))
      << error;
  EXPECT_FALSE(load("[clients]\naccept_from = [1]\n", &bad, &error));
  EXPECT_EQ(0u, error.find(path + ":2: clients.accept_from must be a string")) << error;
  // The file goes first, since rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
