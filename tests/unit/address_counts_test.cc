// The sessions counted per address: the limit, the count back to nothing, and the texts that
// name one address.
#include "net/address_counts.h"

#include <gtest/gtest.h>

namespace {

TEST(AddressCounts, KeyCountsAMappedAddressAsItsIPv4One) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:207", "192.0.2.7"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::1", "::1"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, AddressKey(c.address)) << c.address;
}

TEST(AddressCounts, TheLimitHoldsPerAddressUntilOneLeaves) {
  AddressCounts counts;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(counts.Take("192.0.2.1", 3)) << i;
  EXPECT_FALSE(counts.Take("192.0.2.1", 3));
  EXPECT_FALSE(counts.Take("::ffff:192.0.2.1", 3));  // the same address by another name
  EXPECT_EQ(3, counts.Count("192.0.2.1"));
  EXPECT_TRUE(counts.Take("192.0.2.2", 3));  // another address has its own count
  counts.Give("::ffff:192.0.2.1");
  EXPECT_EQ(2, counts.Count("192.0.2.1"));
  EXPECT_TRUE(counts.Take("192.0.2.1", 3));
  // A lowered limit keeps the sessions there and refuses the next; 0 refuses none.
  EXPECT_FALSE(counts.Take("192.0.2.1", 2));
  EXPECT_EQ(3, counts.Count("192.0.2.1"));
  EXPECT_TRUE(counts.Take("192.0.2.1", 0));
  EXPECT_EQ(4, counts.Count("192.0.2.1"));
}

TEST(AddressCounts, AnAddressLeavesTheTableAtNoneAndNeverGoesBelow) {
  AddressCounts counts;
  counts.Give("192.0.2.1");  // none counted in: nothing to count out
  EXPECT_EQ(0, counts.Count("192.0.2.1"));
  EXPECT_EQ(0u, counts.Addresses());
  ASSERT_TRUE(counts.Take("192.0.2.1", 1));
  ASSERT_TRUE(counts.Take("2001:db8::1", 1));
  EXPECT_EQ(2u, counts.Addresses());
  counts.Give("192.0.2.1");
  counts.Give("192.0.2.1");
  EXPECT_EQ(0, counts.Count("192.0.2.1"));
  EXPECT_EQ(1u, counts.Addresses());
  EXPECT_TRUE(counts.Take("192.0.2.1", 1));
  EXPECT_FALSE(counts.Take("192.0.2.1", 1));
}

}  // namespace
