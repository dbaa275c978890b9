// Remote TNC control from outside: the login dialogue against "password.txt" or the fallback
// pair, lines to the TNC end of the pseudo-terminal, Ctrl-Q, and the user counts on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "net_client.h"

namespace {

const char kPasswords[] =
    "# operators of this gateway\n"
    "alice s3cret third-word\r\n"
    "  carol pw2\n"
    "#frank pw\n"
    "ABCDEFGHIJKLMNOPQRST pw20\n";

// Refused passwords are answered without the pauses that guards against guessing (those
// have tests of their own).
ServerOptions WithPasswords() {
  ServerOptions options;
  options.files["password.txt"] = kPasswords;
  options.env = {"VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS=0"};
  return options;
}

TEST(RemoteControl, LoggedInLinesGoToTheTncAndCtrlQReturnsToTheRelay) {
  ServerProcess server(WithPasswords());
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  int op = Join(server.port(), 2);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(op, 0);
  Receive(watcher, ConnectNotice(2));

  Login(op, "alice", "s3cret", kAccepted);
  SendAll(op, "MYCALL N0CALL\r\r");
  std::string atTnc;
  EXPECT_TRUE(ReadUntil(server.tnc(), "MYCALL N0CALL\r\r", &atTnc, 5000));
  EXPECT_EQ("MYCALL N0CALL\r\r", atTnc);  // the characters and CR; a lone CR as it is

  // Nothing of it went to the clients; the logged-in client gets the relayed traffic.
  SendAll(watcher, "seen\r");
  EXPECT_EQ(Relayed("seen"), Receive(watcher, Relayed("seen")));
  EXPECT_EQ(Relayed("seen"), Receive(op, Relayed("seen")));

  Expect(op, "\x11", kCtrlQReply);
  SendAll(op, "back\r");
  EXPECT_EQ(Relayed("back"), Receive(watcher, Relayed("back")));
  EXPECT_EQ(Relayed("back"), Receive(op, Relayed("back")));
  EXPECT_EQ("", ReadFor(server.tnc(), 100));

  // Neither the name nor the password shows anywhere.
  for (const std::string& where : {server.Out(), server.Err(), server.ReadFile("Vantorel.log")}) {
    EXPECT_EQ(std::string::npos, where.find("s3cret"));
    EXPECT_EQ(std::string::npos, where.find("alice"));
  }
  close(watcher);
  close(op);
}

TEST(RemoteControl, OnlyExactPairsOfNonCommentLinesLogIn) {
  ServerProcess server(WithPasswords());
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  ASSERT_GE(watcher, 0);
  struct Case {
    const char* user;
    const char* pass;
    const char* reply;
  } cases[] = {
      {"ali", "s3cret", kRefused},  // the first letters of a user name
      {"alice", "s3c", kRefused},   // a prefix of the password
      {"alice", "s3cret-", kRefused},
      {"Alice", "s3cret", kRefused},  // the wrong case
      {"alice", "S3CRET", kRefused},
      {"#frank", "pw", kRefused},  // a pair only inside a comment line
      {"frank", "pw", kRefused},
      {"ABCDEFGHIJKLMNOPQRST", "pw20", kRefused},  // cut to 15 characters
      {"alice", "s3cret third-word", kRefused},
      {"alice", "s3cret", kAccepted},  // a third word on the line still matches
      {"carol", "pw2", kAccepted},     // a line that starts with blanks still counts
  };
  // A session of its own for each case: a session ends after five refusals.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.pass);
    int op = Join(server.port(), 2);
    ASSERT_GE(op, 0);
    Receive(watcher, ConnectNotice(2));
    Login(op, c.user, c.pass, c.reply);
    close(op);
    Receive(watcher, DisconnectNotice(1));
  }
  close(watcher);
}

TEST(RemoteControl, WrongPasswordKeepsTheUserAndPutsTheClientBackInTheRelay) {
  ServerProcess server(WithPasswords());
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  int op = Join(server.port(), 2);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(op, 0);
  Receive(watcher, ConnectNotice(2));

  Expect(op, "\x12", kCtrlRReply);
  // Out of the relay during the dialogue: a line relayed now does not reach it.
  SendAll(watcher, "missed\r");
  EXPECT_EQ(Relayed("missed"), Receive(watcher, Relayed("missed")));
  Expect(op, "\ralice\r", kPassPrompt);  // the empty line got no reply
  Expect(op, "\rwrong\r", kRefused);
  // After the first check it receives the relayed lines again (it is put back right after
  // the reply, so the first of these may still miss it).
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    SendAll(watcher, "again\r");
    std::string got;
    back = ReadUntil(op, Relayed("again"), &got, 100);
  }
  EXPECT_TRUE(back);
  SendAll(watcher, "end\r");
  Receive(op, Relayed("end"));
  Expect(op, "s3cret\r", kAccepted);  // a password for the same user, no new prompt
  SendAll(op, "to tnc\r");
  std::string atTnc;
  EXPECT_TRUE(ReadUntil(server.tnc(), "to tnc\r", &atTnc, 5000));
  EXPECT_EQ("to tnc\r", atTnc);

  // Ctrl-R while logged in: the next line is a user name again, not a line for the TNC.
  Expect(op, "\x12", kCtrlRReply);
  Expect(op, "not for tnc\r", kPassPrompt);
  EXPECT_EQ("", ReadFor(server.tnc(), 100));
  close(watcher);
  close(op);
}

// A session in the login dialogue keeps its slot: the counts in the notices that another
// client sees include it in every state, and stay right through disconnects in every state.
TEST(RemoteControl, UserCountsStayRightInEveryState) {
  ServerProcess server(WithPasswords());
  ASSERT_TRUE(server.Start()) << server.Err();
  int watcher = Join(server.port(), 1);
  int b = Join(server.port(), 2);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(b, 0);
  Receive(watcher, ConnectNotice(2));

  Expect(b, "\x12", kCtrlRReply);
  SendAll(b, "\x12");  // the dialogue is open: no reply, no change
  int c = Join(server.port(), 3);
  ASSERT_GE(c, 0);
  EXPECT_EQ(ConnectNotice(3), Receive(watcher, ConnectNotice(3)));
  Expect(b, "bob\r", kPassPrompt);  // the reply to the user name comes first
  Expect(b, "nope\r", kRefused);    // back in the relay
  Expect(b, "\x11", kCtrlQReply);
  SendAll(watcher, "once\r");
  for (int fd : {watcher, b, c}) EXPECT_EQ(Relayed("once"), Receive(fd, Relayed("once")));
  int d = Join(server.port(), 4);
  ASSERT_GE(d, 0);
  for (int fd : {watcher, b, c}) EXPECT_EQ(ConnectNotice(4), Receive(fd, ConnectNotice(4)));

  // Leaves in the user state (out of the relay).
  Expect(b, "\x12", kCtrlRReply);
  close(b);
  for (int fd : {watcher, c, d}) EXPECT_EQ(DisconnectNotice(3), Receive(fd, DisconnectNotice(3)));
  // Leaves logged in.
  Login(c, "carol", "pw2", kAccepted);
  close(c);
  for (int fd : {watcher, d}) EXPECT_EQ(DisconnectNotice(2), Receive(fd, DisconnectNotice(2)));
  // Leaves in the password state before any check.
  Expect(d, "\x12", kCtrlRReply);
  Expect(d, "carol\r", kPassPrompt);
  close(d);
  EXPECT_EQ(DisconnectNotice(1), Receive(watcher, DisconnectNotice(1)));
  int e = Join(server.port(), 2);
  EXPECT_GE(e, 0);
  if (e >= 0) close(e);
  close(watcher);
}

TEST(RemoteControl, FallbackPairOnlyWithoutPasswordFileAndOnlyWhenSet) {
  {
    ServerOptions options;
    options.env = {"VANTOREL_USER_DEFAULT=op", "VANTOREL_PASS_DEFAULT=pw12",
                   "VANTOREL_TEST_LOGIN_PAUSE_UNIT_MS=0"};
    ServerProcess server(options);
    ASSERT_TRUE(server.Start()) << server.Err();
    int op = Join(server.port(), 1);
    ASSERT_GE(op, 0);
    Login(op, "opx", "pw12", kRefused);  // merely contains the fallback name
    Login(op, "op", "pw1", kRefused);
    Login(op, "op", "pw12", kAccepted);
    EXPECT_EQ(std::string::npos, server.Err().find("pw12"));
    // With a password file the fallback pair no longer counts.
    server.WriteFile("password.txt", "someone else\n");
    Login(op, "op", "pw12", kRefused);
    close(op);
  }
  {
    ServerProcess server;  // no password file and no fallback pair: nobody logs in
    ASSERT_TRUE(server.Start()) << server.Err();
    int op = Join(server.port(), 1);
    ASSERT_GE(op, 0);
    Login(op, "op", "pw12", kRefused);
    close(op);
  }
}

TEST(RemoteControl, PasswordFileReadableByOthersIsWarnedAboutAtStart) {
  for (mode_t mode : {0644, 0600}) {
    ServerProcess server(WithPasswords());
    chmod((server.dir() + "/password.txt").c_str(), mode);
    ASSERT_TRUE(server.Start()) << server.Err();
    // The error stream is read whole once the server has stopped.
    EXPECT_EQ(0, server.Stop());
    bool warned = server.Err().find("password.txt can be read by other users") != std::string::npos;
    EXPECT_EQ(mode == 0644, warned) << std::oct << mode << "\n" << server.Err();
    EXPECT_EQ(std::string::npos, server.Err().find("s3cret"));
  }
}

}  // namespace
