// Unit tests of how the console shows text from outside: escaped control bytes and the line
// end of a datagram.
#include "core/console_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/globals.h"

namespace {

TEST(ConsoleText, ControlAndHighBytesAreShownAsHexAndTheRestAsTheyAre) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"N0CALL>APRS:!4903.50N/07201.75W-", "N0CALL>APRS:!4903.50N/07201.75W-"},
      {" ~", " ~"},                                // the first and last bytes shown as is
      {"\\ \\x1b", "\\ \\x1b"},                    // a backslash stays as it is
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},  // a window title
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},        // clear the screen, cursor home
      {std::string("a\0b", 3), "a\\x00b"},         // a zero byte does not end the text
      {"\t\r\n\x1f", "\\x09\\x0d\\x0a\\x1f"},      // every byte below the blank
      {"\x7f\x80\x9b\xc8\xff", "\\x7f\\x80\\x9b\\xc8\\xff"},  // DEL and everything above
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown, EscapeConsoleText(c.text.data(), c.text.size())) << c.shown;
  }
  EXPECT_EQ("ab\\x1bc", EscapeConsoleText("ab\x1b"
                                          "c"));
  // Escaping what is escaped already changes nothing, so a log line may pass twice.
  std::string once = EscapeConsoleText("\x1b[2J\xff");
  EXPECT_EQ(once, EscapeConsoleText(once.c_str()));
}

TEST(ConsoleText, DatagramLineEndIsOneCrLfLfOrCrAtTheVeryEnd) {
  struct Case {
    std::string datagram;
    size_t shown;
  } cases[] = {
      {"HELLO\r\n", 5}, {"HELLO\n", 5}, {"HELLO\r", 5},    {"HELLO", 5},      {"A\r\n\r\n", 3},
      {"A\n\n", 2},     {"A\r\r", 2},   {"A\n\r", 2},      {"\r\n", 0},       {"\n", 0},
      {"\r", 0},        {"", 0},        {"one\r\ntwo", 8}, {"x\r\ny\r\n", 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown, DatagramTextLength(c.datagram.data(), c.datagram.size()))
        << EscapeConsoleText(c.datagram.data(), c.datagram.size());
  }
}

}  // namespace
