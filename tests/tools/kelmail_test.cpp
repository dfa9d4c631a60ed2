// The kelmail program, run as a user would run it: every subcommand
// against the demo mail drop (in this process) or a scripted server, the
// files it writes, what it prints, argument errors and exit codes.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/script_server.h"
#include "kelmail_run.h"
#include "maildrop.h"

namespace {

using Strings = std::vector<std::string>;

Strings operator+(Strings a, const Strings &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string Binary(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = char(seed >> 16);
  }
  return s;
}

// Every test gets a fresh drop, a scratch directory, and short pauses.
class KelmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(drop.Start(error)) << error;
    dir = TestDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
    smtp = "127.0.0.1:" + std::to_string(drop.SmtpPort());
    pop3 = "127.0.0.1:" + std::to_string(drop.Pop3Port());
  }
  Strings Fast() const { return {"--step-delay", "0", "--timeout", "5000"}; }
  Strings Send(const Strings &more) const {
    return Strings{"send", "--server", smtp, "--from", "me@kelmail.test"} + Fast() + more;
  }
  Strings Pop(const char *command, const Strings &more, const std::string &password = "demo") const {
    return Strings{command, "--server", pop3, "--user", "demo", "--password", password, "--step-delay", "0"} + more;
  }
  std::string File(const std::string &name, const std::string &content) const {
    std::string path = dir + "/" + name;
    WriteFileText(path, content);
    return path;
  }
  kelmail::MailDrop drop;
  std::string dir, smtp, pop3;
};

TEST_F(KelmailTest, SendListFetchDeleteRoundTrip) {
  const std::string data = Binary(10000, 7), image = Binary(300, 9);
  std::string a = File("data.bin", data);
  std::string b = File("picture.gif", image);
  KelmailResult r = RunKelmail(Send({"--to", "you@kelmail.test, Other <other@kelmail.test>", "--cc", "cc@kelmail.test",
                                     "--bcc", "hidden@kelmail.test", "--subject", "round trip", "--header",
                                     "X-Kelmail-Test: yes", "--body", "line one\r\nline two\r\n", "--attach",
                                     a + "=shown name.bin", "--attach", b}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "sent message with 2 attachment(s)")) << r.out;
  ASSERT_EQ(drop.Messages().size(), 1u);
  const std::string sent = drop.Messages()[0];
  EXPECT_TRUE(Contains(sent, "To: <you@kelmail.test>,Other <other@kelmail.test>\r\n")) << sent;
  EXPECT_TRUE(Contains(sent, "CC: <cc@kelmail.test>\r\n"));
  EXPECT_FALSE(Contains(sent, "hidden@"));
  EXPECT_TRUE(Contains(sent, "Subject: round trip\r\nX-Kelmail-Test: yes\r\n"));
  EXPECT_TRUE(Contains(sent, "filename=\"shown name.bin\""));
  EXPECT_TRUE(Contains(sent, "Content-Disposition: inline; filename=\"picture.gif\""));

  r = RunKelmail(Pop("list", {}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The line of message 1: number, size, unique id.
  std::istringstream lines(r.out);
  std::string line;
  long size = -1;
  char uid[128] = "";
  int number = 0;
  while (std::getline(lines, line))
    if (std::sscanf(line.c_str(), "%d %ld %127s", &number, &size, uid) == 3 && number == 1) break;
  EXPECT_EQ(size, static_cast<long>(sent.size())) << r.out;
  EXPECT_GT(std::string(uid).size(), 1u) << r.out;
  EXPECT_TRUE(Contains(r.out, "1 message(s), " + std::to_string(sent.size()) + " bytes"));

  std::string attachDir = dir + "/att";
  ASSERT_EQ(mkdir(attachDir.c_str(), 0755), 0);
  r = RunKelmail(Pop("fetch", {"1", "--dir", dir, "--attach-dir", attachDir}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "saved email file: " + dir + "/message-1.eml")) << r.out;
  EXPECT_TRUE(Contains(r.out, "attachment 1: " + attachDir + "/shown name.bin (10000 bytes)")) << r.out;
  EXPECT_TRUE(Contains(r.out, "attachment 2: " + attachDir + "/picture.gif (300 bytes)")) << r.out;
  EXPECT_EQ(ReadFileText(attachDir + "/shown name.bin"), data);
  EXPECT_EQ(ReadFileText(attachDir + "/picture.gif"), image);
  std::string email = ReadFileText(dir + "/message-1.eml");
  EXPECT_TRUE(Contains(email, "Subject: round trip\r\n"));
  EXPECT_TRUE(Contains(email, "line one\r\nline two\r\n"));
  EXPECT_EQ(drop.Messages().size(), 1u);  // fetch without --delete keeps it

  r = RunKelmail(Pop("delete", {"1"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "1 message(s) deleted, 0 left")) << r.out;
  EXPECT_TRUE(drop.Messages().empty());
  r = RunKelmail(Pop("list", {}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Contains(r.out, "0 message(s), 0 bytes")) << r.out;
}

TEST_F(KelmailTest, AttachmentNamesWithSeparatorCharacters) {
  // Commas and bars are the library's default list separators; an existing
  // file whose name holds "=" is taken whole, not as FILE=NAME.
  std::string a = File("a,b|c.txt", "comma and bar\n");
  std::string b = File("x=y.txt", "equals\n");
  KelmailResult r = RunKelmail(Send({"--to", "you@kelmail.test", "--body", "x", "--attach", a, "--attach", b,
                                     "--attach", b + "=renamed, too.txt"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string sent = drop.Messages().at(0);
  EXPECT_TRUE(Contains(sent, "filename=\"a,b|c.txt\"")) << sent;
  EXPECT_TRUE(Contains(sent, "filename=\"x=y.txt\"")) << sent;
  EXPECT_TRUE(Contains(sent, "filename=\"renamed, too.txt\"")) << sent;
  r = RunKelmail(Send({"--to", "you@kelmail.test", "--body", "x", "--attach", dir + "/missing.bin"}));
  EXPECT_EQ(r.exitCode, 66);
  EXPECT_TRUE(Contains(r.err, "cannot read attachment " + dir + "/missing.bin")) << r.err;
  EXPECT_EQ(drop.Messages().size(), 1u);  // nothing sent
}

TEST_F(KelmailTest, FetchAllWithDeleteEmptiesTheMailbox) {
  drop.Deposit("Subject: one\r\n\r\nfirst\r\n");
  drop.Deposit("Subject: two\r\n\r\nsecond\r\n");
  KelmailResult r = RunKelmail(Pop("fetch", {"--all", "--delete", "--dir", dir}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "message 2: deleted from the server")) << r.out;
  EXPECT_EQ(ReadFileText(dir + "/message-1.eml"), "Subject: one\r\n\r\nfirst\r\n");
  EXPECT_EQ(ReadFileText(dir + "/message-2.eml"), "Subject: two\r\n\r\nsecond\r\n");
  EXPECT_TRUE(drop.Messages().empty());
}

TEST_F(KelmailTest, FetchOptionsForAttachmentFiles) {
  // Two parts of the same name, written by hand (not by the library).
  const std::string part = "--b\r\nContent-Type: application/octet-stream; name=\"same.txt\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n"
                           "Content-Disposition: attachment; filename=\"same.txt\"\r\n\r\n";
  drop.Deposit("Subject: twins\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
               "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n" +
               part + "Zmlyc3Q=\r\n" + part + "c2Vjb25k\r\n--b--\r\n");
  KelmailResult r = RunKelmail(Pop("fetch", {"1", "--number-files", "--no-note", "--dir", dir}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "attachment 1: " + dir + "/1-same.txt (5 bytes)")) << r.out;
  EXPECT_TRUE(Contains(r.out, "attachment 2: " + dir + "/2-same.txt (6 bytes)")) << r.out;
  EXPECT_EQ(ReadFileText(dir + "/1-same.txt"), "first");
  EXPECT_EQ(ReadFileText(dir + "/2-same.txt"), "second");
  std::string email = ReadFileText(dir + "/message-1.eml");
  EXPECT_TRUE(Contains(email, "body\r\n")) << email;
  EXPECT_FALSE(Contains(email, "Attachment saved")) << email;
}

TEST_F(KelmailTest, FetchRawIsTheMessageAsStored) {
  // No status line, dots unstuffed, ended by the end line (no wait for silence).
  const std::string stored = "Subject: raw\r\n\r\n.dot\r\n..\r\n.\r\nend\r\n";
  drop.Deposit(stored);
  KelmailResult r = RunKelmail(Pop("fetch", {"1", "--raw", "--dir", dir}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFileText(dir + "/message-1.eml"), stored);
  // A second fetch keeps the first file and takes the next free name.
  r = RunKelmail(Pop("fetch", {"1", "--raw", "--dir", dir}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "saved raw: " + dir + "/message-1 (1).eml")) << r.out;
  EXPECT_EQ(ReadFileText(dir + "/message-1 (1).eml"), stored);
}

TEST_F(KelmailTest, BodyFormatsAndBodySources) {
  struct Case {
    Strings args;
    std::string expected;
  } cases[] = {
      {{"--format", "quoted-printable", "--body", "a=b\r\n"}, "Content-Transfer-Encoding: quoted-printable"},
      {{"--format", "quoted-printable", "--body", "a=b\r\n"}, "a=3Db"},
      {{"--format", "html", "--body", "<p>hi</p>\r\n"}, "Content-Type: text/html"},
      {{"--format", "enriched", "--body", "x\r\n"}, "Content-Type: text/enriched"},
      {{"--format", "iso-8859-1", "--body", "x\r\n"}, "Content-Type: text/plain; charset=iso-8859-1"},
      {{"--content-type", "text/x-kelmail", "--body", "x\r\n"}, "Content-Type: text/x-kelmail"},
      // A body text that begins with "@" is sent as text, not read as a file name.
      {{"--body", "@home is where the mail is\r\n"}, "\r\n\r\n@home is where the mail is\r\n"},
      {{"--body-file", "BODYFILE"}, "from a file\r\n"},
  };
  std::string bodyFile = File("body.txt", "from a file\r\n");
  for (Case &c : cases) {
    for (std::string &a : c.args)
      if (a == "BODYFILE") a = bodyFile;
    KelmailResult r = RunKelmail(Send(Strings{"--to", "you@kelmail.test", "--subject", "format"} + c.args));
    ASSERT_EQ(r.exitCode, 0) << c.args[1] << ": " << r.err;
    ASSERT_FALSE(drop.Messages().empty());
    EXPECT_TRUE(Contains(drop.Messages().back(), c.expected)) << c.args[1] << ":\n" << drop.Messages().back();
  }
}

TEST_F(KelmailTest, PasswordsFromTheEnvironment) {
  drop.Deposit("x\r\n");
  Strings base = {"list", "--server", pop3, "--user", "demo", "--step-delay", "0"};
  EXPECT_EQ(RunKelmail(base, {"KELMAIL_PASSWORD=demo"}).exitCode, 0);
  EXPECT_EQ(RunKelmail(base + Strings{"--password-env", "MY_SECRET"}, {"MY_SECRET=demo"}).exitCode, 0);
  KelmailResult r = RunKelmail(base + Strings{"--password-env", "UNSET_SECRET_VARIABLE"});
  EXPECT_EQ(r.exitCode, 64);
  EXPECT_TRUE(Contains(r.err, "no password")) << r.err;
  EXPECT_EQ(RunKelmail(base + Strings{"--apop"}, {"KELMAIL_PASSWORD=demo"}).exitCode, 0);
}

TEST_F(KelmailTest, AuthenticatedSend) {
  KelmailResult r = RunKelmail(Send({"--to", "you@kelmail.test", "--user", "demo", "--body", "x"}),
                               {"KELMAIL_PASSWORD=demo"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Contains(r.err, "not authenticated")) << r.err;
  r = RunKelmail(Send({"--to", "you@kelmail.test", "--user", "demo", "--password", "wrong", "--body", "x"}));
  EXPECT_EQ(r.exitCode, 77);
  EXPECT_TRUE(Contains(r.err, "connecting to SMTP server")) << r.err;
  EXPECT_TRUE(Contains(r.err, "SMTP returned error. 535 5.7.8 Authentication failed")) << r.err;
  EXPECT_EQ(drop.Messages().size(), 1u);
}

TEST_F(KelmailTest, ServerErrorsCarryTheServersReply) {
  KelmailResult r = RunKelmail(Pop("list", {}, "wrong"));
  EXPECT_EQ(r.exitCode, 77);
  EXPECT_TRUE(Contains(r.err, "POP3 returned error. -ERR [AUTH] invalid user name or password")) << r.err;

  // A recipient refused by a scripted server.
  ScriptServer server;
  server.Send("220 scripted\r\n").ReadUntil("\r\n").Send("250 ok\r\n");  // HELO
  server.ReadUntil("\r\n").Send("250 ok\r\n");                           // MAIL FROM
  server.ReadUntil("\r\n").Send("550 5.1.1 <nobody@kelmail.test>: User unknown\r\n").Close();
  server.Start();
  r = RunKelmail({"send", "--server", "127.0.0.1:" + std::to_string(server.Port()), "--from", "me@kelmail.test",
                  "--to", "nobody@kelmail.test", "--body", "x", "--step-delay", "0"});
  EXPECT_TRUE(server.Finish()) << server.Failures();
  EXPECT_EQ(r.exitCode, 67);
  EXPECT_TRUE(Contains(r.err, "sending the message: SMTP returned error. 550 5.1.1 <nobody@kelmail.test>: User unknown"))
      << r.err;
  EXPECT_TRUE(Contains(server.Received(), "RCPT TO:<nobody@kelmail.test>\r\n")) << server.Received();
}

TEST_F(KelmailTest, RefusedRecipientsArePrintedAndTheExitTellsTheirKind) {
  // A 450 is skipped as the library does; --skip-refused also skips the 550.
  for (bool skip : {false, true}) {
    ScriptServer server;
    server.Send("220 scripted\r\n").ReadUntil("\r\n").Send("250 ok\r\n");  // HELO
    server.ReadUntil("\r\n").Send("250 ok\r\n");                           // MAIL FROM
    server.ExpectLine("RCPT TO:<a@kelmail.test>\r\n").Send("250 ok\r\n");
    server.ExpectLine("RCPT TO:<b@kelmail.test>\r\n").Send("450 4.2.0 <b@kelmail.test>: greylisted\r\n");
    if (skip) server.ExpectLine("RCPT TO:<c@kelmail.test>\r\n").Send("550 5.1.1 <c@kelmail.test>: unknown\r\n");
    server.ExpectLine("DATA\r\n").Send("354 go\r\n").ReadData().Send("250 queued\r\n");
    server.ExpectLine("QUIT\r\n").Send("221 bye\r\n").Close();
    server.Start();
    Strings args = {"send", "--server", "127.0.0.1:" + std::to_string(server.Port()), "--from", "me@kelmail.test",
                    "--to", skip ? "a@kelmail.test,b@kelmail.test,c@kelmail.test" : "a@kelmail.test,b@kelmail.test",
                    "--body", "x", "--step-delay", "0"};
    if (skip) args.push_back("--skip-refused");
    KelmailResult r = RunKelmail(args);
    EXPECT_TRUE(server.Finish()) << server.Failures();
    EXPECT_EQ(r.exitCode, skip ? 67 : 75) << r.err;  // 5xx: for good; 4xx only: later
    EXPECT_TRUE(Contains(r.err, std::string("kelmail: ") + (skip ? "2" : "1") + " recipient(s) refused:\n"
                                "  <b@kelmail.test> 450 4.2.0 <b@kelmail.test>: greylisted\n"))
        << r.err;
    EXPECT_EQ(Contains(r.err, "  <c@kelmail.test> 550 5.1.1 <c@kelmail.test>: unknown\n"), skip) << r.err;
    EXPECT_TRUE(Contains(r.out, "not to every recipient")) << r.out;
  }
}

TEST_F(KelmailTest, MechanismAndTokenOptions) {
  // A forced mechanism against the drop (it offers CRAM-MD5 LOGIN PLAIN).
  KelmailResult r = RunKelmail(Send({"--to", "you@kelmail.test", "--user", "demo", "--auth", "plain", "--body", "x",
                                     "--log", dir + "/plain.log"}),
                               {"KELMAIL_PASSWORD=demo"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(dir + "/plain.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_TRUE(Contains(log.str(), "S: AUTH PLAIN ********\r\n")) << log.str();
  EXPECT_FALSE(Contains(log.str(), "demo\r\n"));
  // A token from the environment logs in by XOAUTH2 and needs no password.
  ScriptServer server;
  server.Send("220 scripted\r\n").ExpectLine("EHLO kelmail.test\r\n").Send("250-hi\r\n250 AUTH PLAIN XOAUTH2\r\n");
  server.ExpectLine("AUTH XOAUTH2 dXNlcj1tZUBrZWxtYWlsLnRlc3QBYXV0aD1CZWFyZXIgdG9rLTEyMwEB\r\n").Send("235 ok\r\n");
  server.ExpectLine("MAIL FROM:<me@kelmail.test>\r\n").Send("250 ok\r\n");
  server.ExpectLine("RCPT TO:<you@kelmail.test>\r\n").Send("250 ok\r\n");
  server.ExpectLine("DATA\r\n").Send("354 go\r\n").ReadData().Send("250 queued\r\n");
  server.ExpectLine("QUIT\r\n").Send("221 bye\r\n").Close();
  server.Start();
  r = RunKelmail({"send", "--server", "127.0.0.1:" + std::to_string(server.Port()), "--from", "me@kelmail.test",
                  "--to", "you@kelmail.test", "--user", "me@kelmail.test", "--token-env", "MY_TOKEN", "--body", "x",
                  "--step-delay", "0"},
                 {"MY_TOKEN=tok-123"});
  EXPECT_TRUE(server.Finish()) << server.Failures();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Contains(r.err, "not authenticated")) << r.err;
  // Argument errors.
  r = RunKelmail(Send({"--to", "you@kelmail.test", "--auth", "xoauth2", "--body", "x"}));
  EXPECT_EQ(r.exitCode, 64);
  EXPECT_TRUE(Contains(r.err, "needs a token")) << r.err;
  r = RunKelmail(Send({"--to", "you@kelmail.test", "--auth", "digest-md5", "--body", "x"}));
  EXPECT_EQ(r.exitCode, 64);
  r = RunKelmail(Pop("list", {"--auth", "cram-md5"}));
  EXPECT_EQ(r.exitCode, 64);
  EXPECT_TRUE(Contains(r.err, "is for SMTP")) << r.err;
}

TEST_F(KelmailTest, RefusedConnectionAndMissingMessages) {
  KelmailResult r = RunKelmail({"list", "--server", "127.0.0.1:" + std::to_string(ClosedLoopbackPort()), "--user",
                                "demo", "--password", "demo"});
  EXPECT_EQ(r.exitCode, 75);
  EXPECT_TRUE(Contains(r.err, "logging in to POP3 server 127.0.0.1:")) << r.err;
  EXPECT_TRUE(Contains(r.err, "(error -")) << r.err;

  drop.Deposit("only\r\n");
  r = RunKelmail(Pop("fetch", {"2", "--dir", dir}));
  EXPECT_EQ(r.exitCode, 66);
  EXPECT_TRUE(Contains(r.err, "no message 2: the mailbox holds 1 message(s)")) << r.err;
  r = RunKelmail(Pop("delete", {"1", "3"}));
  EXPECT_EQ(r.exitCode, 66);
  EXPECT_EQ(drop.Messages().size(), 1u);  // nothing deleted when one number is wrong
}

TEST_F(KelmailTest, Verify) {
  KelmailResult r = RunKelmail(Strings{"verify", "--server", smtp, "demo@kelmail.demo"} + Fast());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "demo@kelmail.demo: verified (250")) << r.out;
  r = RunKelmail(Strings{"verify", "--server", smtp, "demo", "stranger@kelmail.demo"} + Fast());
  EXPECT_EQ(r.exitCode, 67);
  EXPECT_TRUE(Contains(r.out, "demo: verified")) << r.out;
  EXPECT_TRUE(Contains(r.out, "stranger@kelmail.demo: not verified (550")) << r.out;

  // 252: the server will not say but takes mail for the address.
  ScriptServer server;
  server.Send("220 scripted\r\n").ReadUntil("\r\n").Send("250 ok\r\n");
  server.ReadUntil("\r\n").Send("252 2.0.0 somebody@kelmail.test\r\n");
  server.ReadUntil("\r\n").Send("221 bye\r\n").Close();
  server.Start();
  r = RunKelmail({"verify", "--server", "127.0.0.1:" + std::to_string(server.Port()), "somebody@kelmail.test",
                  "--step-delay", "0"});
  EXPECT_TRUE(server.Finish()) << server.Failures();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "somebody@kelmail.test: accepted, not verified (252 2.0.0")) << r.out;
  EXPECT_TRUE(Contains(server.Received(), "VRFY somebody@kelmail.test\r\nQUIT\r\n")) << server.Received();
}

TEST_F(KelmailTest, ProgressCountsUpToTheTotal) {
  std::string a = File("big.bin", Binary(57 * 100 + 1, 3));
  KelmailResult r = RunKelmail(Send({"--to", "you@kelmail.test", "--body", "x", "--attach", a, "--progress"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // 100 full lines of 76 characters and one of 4, each with CR LF.
  EXPECT_TRUE(Contains(r.err, "sending attachments: 7806 of 7806 bytes (100%)\n")) << r.err;
  r = RunKelmail(Pop("fetch", {"1", "--progress", "--dir", dir}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  size_t last = r.err.rfind("receiving message 1: ");
  ASSERT_NE(last, std::string::npos) << r.err;
  long done = -1, total = -1, percent = -1;
  EXPECT_EQ(std::sscanf(r.err.c_str() + last, "receiving message 1: %ld of %ld bytes (%ld%%)", &done, &total, &percent), 3);
  EXPECT_GT(done, 7806);  // the attachment's Base64 text at least
  EXPECT_EQ(total, static_cast<long>(drop.Messages()[0].size()));
  EXPECT_EQ(ReadFileText(dir + "/big.bin"), Binary(57 * 100 + 1, 3));
}

TEST(KelmailArguments, UsageErrorsExit64) {
  const std::string s = "127.0.0.1:1";
  struct Case {
    Strings args;
    std::string message;
  } cases[] = {
      {{}, "usage: kelmail COMMAND"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"send", "--from", "a@b", "--to", "c@d"}, "missing --server"},
      {{"send", "--server", s, "--to", "c@d"}, "missing --from"},
      {{"send", "--server", s, "--from", "a@b"}, "missing --to"},
      {{"send", "--server", s, "--from", "a@b", "--to", "c@d", "--bogus"}, "unknown option --bogus"},
      {{"send", "--server", s, "--from", "a@b", "--to"}, "option --to needs a value"},
      {{"send", "--server", s, "--from", "a@b", "--from", "x@y", "--to", "c@d"}, "option --from given twice"},
      {{"send", "--server", s, "--from", "a@b", "--to", "c@d", "--esmtp=1"}, "option --esmtp takes no value"},
      {{"send", "--server", "127.0.0.1:99999", "--from", "a@b", "--to", "c@d"}, "bad port '99999'"},
      {{"send", "--server", ":25", "--from", "a@b", "--to", "c@d"}, "no server name"},
      {{"send", "--server", s, "--from", "a@b", "--to", "c@d", "--body", "x", "--body-file", "y"}, "not both"},
      {{"send", "--server", s, "--from", "a@b", "--to", "c@d", "--header", "X: y"}, "--header needs --subject"},
      {{"send", "--server", s, "--from", "a@b", "--to", "c@d", "--subject", "s", "--header", "nocolon"}, "bad --header"},
      {{"send", "--server", s, "--from", "a@b", "--to", "c@d", "--format", "rtf"}, "unknown --format 'rtf'"},
      {{"send", "--server", s, "--from", "a@b", "--to", "c@d", "--format", "custom"}, "needs --content-type"},
      {{"send", "--server", s, "--from", "a@b", "--to", "c@d", "--user", "u"}, "--user needs a password"},
      {{"send", "--server", s, "--from", "a@b", "--to", "c@d", "--timeout", "soon"}, "bad --timeout 'soon'"},
      {{"list", "--server", s, "--password", "p"}, "missing --user"},
      // The IMAP choices: over IMAP only, and one protocol at a time.
      {{"list", "--server", s, "--user", "u", "--password", "p", "--mailbox", "Sent"}, "--mailbox goes with --imap"},
      {{"fetch", "--server", s, "--user", "u", "--password", "p", "--all", "--search", "UNSEEN"}, "--search goes with --imap"},
      {{"fetch", "--server", s, "--user", "u", "--password", "p", "--all", "--mark-seen"}, "--mark-seen goes with --imap"},
      {{"list", "--server", s, "--user", "u", "--password", "p", "--mark-seen", "--imap"}, "unknown option --mark-seen"},
      {{"delete", "--server", s, "--user", "u", "--password", "p", "--imap", "--apop", "1"}, "--apop is for POP3"},
      {{"list", "--server", s, "--user", "u", "--password", "p", "--imap", "--mailbox", "a\nb"}, "--mailbox: too long or holds a line break"},
      {{"list", "--server", s, "--user", "u", "--password", "p", "--imap", "--search", std::string(1100, 'A')}, "--search: too long"},
      {{"list", "--server", "pop3://127.0.0.1", "--imap", "--user", "u", "--password", "p"}, "contradict each other"},
      {{"send", "--server", "imap://127.0.0.1", "--from", "a@b", "--to", "c@d"}, "does not fit"},
      {{"folders", "--server", "pop3://127.0.0.1", "--user", "u", "--password", "p"}, "does not fit"},
      {{"serverinfo", "--server", s, "--pop3", "--imap"}, "--pop3 and --imap exclude each other"},
      {{"serverinfo", "--server", "smtp://127.0.0.1", "--imap"}, "contradict each other"},
      {{"folders", "--server", s, "--user", "u", "--password", "p", "INBOX"}, "unexpected argument 'INBOX'"},
      {{"list", "--server", s, "--user", "u", "--password", "p", "--imap", "--auth", "cram-md5"}, "POP3 and IMAP take plain"},
      {{"list", "--server", s, "--user", "u", "--password", "p", "7"}, "unexpected argument '7'"},
      {{"fetch", "--server", s, "--user", "u", "--password", "p"}, "or give --all"},
      {{"fetch", "--server", s, "--user", "u", "--password", "p", "0"}, "bad message number '0'"},
      {{"fetch", "--server", s, "--user", "u", "--password", "p", "--all", "1"}, "not both"},
      {{"fetch", "--server", s, "--user", "u", "--password", "p", "1", "--dir", "/no/such/dir"}, "no such directory"},
      {{"delete", "--server", s, "--user", "u", "--password", "p", "x1"}, "bad message number 'x1'"},
      {{"verify", "--server", s}, "no address to verify"},
      {{"demo", "--smtp-port", "2525"}, "the ports go with --serve"},
      {{"list", "--server", s, "--user", "u", "--password", "p", "--tls", "--starttls"}, "exclude each other"},
      {{"list", "--server", s, "--user", "u", "--password", "p", "--insecure"}, "need --tls or --starttls"},
      {{"send", "--server", s, "--from", "a@b", "--to", "c@d", "--cacert", "ca.pem"}, "need --tls or --starttls"},
  };
  for (const Case &c : cases) {
    // "NAME" without "=" removes the variable: no password from the environment.
    KelmailResult r = RunKelmail(c.args, {"KELMAIL_PASSWORD"});
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    EXPECT_EQ(r.exitCode, 64) << shown << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(KelmailArguments, HelpForEveryCommand) {
  for (const char *command : {"send", "list", "fetch", "delete", "folders", "verify", "demo", "serverinfo", "config"}) {
    KelmailResult r = RunKelmail({command, "--help"});
    EXPECT_EQ(r.exitCode, 0) << command;
    EXPECT_EQ(r.out.rfind(std::string("usage: kelmail ") + command, 0), 0u) << r.out;
    EXPECT_TRUE(Contains(r.out, "-h, --help")) << command;
    EXPECT_TRUE(Contains(r.out, "Exit codes:")) << command;
  }
  KelmailResult r = RunKelmail({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  for (const char *command : {"send", "list", "fetch", "delete", "folders", "verify", "demo", "serverinfo", "config"})
    EXPECT_TRUE(Contains(r.out, std::string("  ") + command + " ")) << r.out;
  r = RunKelmail({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Contains(r.out, "KEL32 library 3.4.1 build 17")) << r.out;
}

// The drop in its TLS mode: --starttls with --cacert checks its
// certificate; without the authority the certificate is refused, and
// --insecure accepts it.
TEST(KelmailTls, StartTlsBothWaysWithTheDropsCertificate) {
  const std::string dir = TestDirectory("kelmail-tls");
  kelmail::MailDropOptions options;
  options.tlsCaFile = dir + "/ca.pem";
  kelmail::MailDrop drop(options);
  std::string error;
  ASSERT_TRUE(drop.Start(error)) << error;
  const std::string smtp = "127.0.0.1:" + std::to_string(drop.SmtpPort());
  const std::string pop3 = "127.0.0.1:" + std::to_string(drop.Pop3Port());
  const Strings tls = {"--starttls", "--cacert", options.tlsCaFile, "--step-delay", "0", "--timeout", "5000"};
  KelmailResult r = RunKelmail(Strings{"send", "--server", smtp, "--from", "me@kelmail.test", "--to", "demo@kelmail.demo",
                                       "--user", "demo", "--password", "demo", "--body", "over TLS"} + tls);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_EQ(drop.Messages().size(), 1u);
  r = RunKelmail(Strings{"list", "--server", pop3, "--user", "demo", "--password", "demo"} + tls);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The system's roots do not know the drop's authority.
  r = RunKelmail({"list", "--server", pop3, "--user", "demo", "--password", "demo", "--starttls", "--step-delay", "0"});
  EXPECT_EQ(r.exitCode, 76);
  EXPECT_TRUE(Contains(r.err, "(error -91)")) << r.err;
  r = RunKelmail({"list", "--server", pop3, "--user", "demo", "--password", "demo", "--starttls", "--insecure"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // serverinfo: STARTTLS offered in the clear; after it, the session's protocol and certificate.
  r = RunKelmail({"serverinfo", "--server", "smtp://" + smtp, "--step-delay", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "\n  STARTTLS\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "STARTTLS is offered (try --starttls)")) << r.out;
  r = RunKelmail(Strings{"serverinfo", "--server", smtp} + tls);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "AUTH:        CRAM-MD5 LOGIN PLAIN\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "TLS:         TLSv1.")) << r.out;
  EXPECT_TRUE(Contains(r.out, "certificate: ")) << r.out;
  EXPECT_TRUE(Contains(r.out, "verified:    yes, by " + options.tlsCaFile)) << r.out;
  r = RunKelmail({"serverinfo", "--server", smtp, "--starttls", "--step-delay", "0"});
  EXPECT_EQ(r.exitCode, 76) << r.err;
  // POP3: in the clear the drop offers STLS; after it, the CAPA read over TLS no longer does.
  r = RunKelmail({"serverinfo", "--pop3", "--server", pop3, "--user", "demo", "--password", "demo", "--step-delay", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "  STLS\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "STLS is offered (try --starttls)")) << r.out;
  r = RunKelmail(Strings{"serverinfo", "--pop3", "--server", pop3, "--user", "demo", "--password", "demo"} + tls);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "capabilities:\n  USER\n  TOP\n  UIDL\nAUTH:")) << r.out;
  EXPECT_TRUE(Contains(r.out, "login:       USER/PASS as demo\nTLS:         TLSv1.")) << r.out;
  EXPECT_TRUE(Contains(r.out, options.tlsCaFile)) << r.out;
}

TEST(KelmailDemo, RunsOverTls) {
  std::string dir = TestDirectory("demo-tls");
  KelmailResult r = RunKelmail({"demo", "--dir", dir, "--tls"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "SMTP: connected and authenticated as demo over TLS (TLSv1.")) << r.out;
  EXPECT_TRUE(Contains(r.out, "POP3: logged in as demo over TLS (")) << r.out;
  EXPECT_TRUE(Contains(r.out, "demo passed")) << r.out;
  const std::string log = ReadFileText(dir + "/kelmail-demo.log");
  EXPECT_TRUE(Contains(log, "S: STARTTLS\r\n")) << log;
  EXPECT_TRUE(Contains(log, "S: STLS\r\n")) << log;
  EXPECT_TRUE(Contains(log, "[TLS verify ok]")) << log;
}

TEST(KelmailDemo, RunsInAGivenDirectory) {
  std::string dir = TestDirectory("demo");
  KelmailResult r = RunKelmail({"demo", "--dir", dir});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  int smtpPort = 0, pop3Port = 0;
  size_t at = r.out.find("mail drop listening: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(std::sscanf(r.out.c_str() + at, "mail drop listening: SMTP 127.0.0.1:%d, POP3 127.0.0.1:%d", &smtpPort,
                        &pop3Port), 2)
      << r.out;
  EXPECT_GT(smtpPort, 0);
  EXPECT_NE(smtpPort, pop3Port);
  EXPECT_TRUE(Contains(r.out, "sent message with 2 attachments (")) << r.out;
  EXPECT_TRUE(Contains(r.out, "saved email file: " + dir + "/inbox/message-1.eml")) << r.out;
  EXPECT_TRUE(Contains(r.out, "attachment 1: " + dir + "/attachments/report.dat (20000 bytes, identical)")) << r.out;
  EXPECT_TRUE(Contains(r.out, "attachment 2: " + dir + "/attachments/logo.gif (43 bytes, identical)")) << r.out;
  EXPECT_EQ(ReadFileText(dir + "/attachments/report.dat"), ReadFileText(dir + "/outbox/report.dat"));
  std::string email = ReadFileText(dir + "/inbox/message-1.eml");
  EXPECT_TRUE(Contains(email, "[Attachment saved to \"" + dir + "/attachments/logo.gif\"]")) << email;
  EXPECT_TRUE(Contains(email, "\r\n...and this line begins with dots")) << email;
}

}  // namespace

namespace {

TEST(KelmailDemo, ServeRunsTheDropUntilStopped) {
  KelmailChild serve({"demo", "--serve"});
  int smtpPort = 0, pop3Port = 0;
  std::string first = serve.Line();
  ASSERT_EQ(std::sscanf(first.c_str(), "mail drop listening: SMTP 127.0.0.1:%d, POP3 127.0.0.1:%d", &smtpPort,
                        &pop3Port), 2)
      << first;
  EXPECT_TRUE(Contains(serve.Line(), "not a mail server"));
  KelmailResult r = RunKelmail({"send", "--server", "127.0.0.1:" + std::to_string(smtpPort), "--from", "a@kelmail.test",
                                "--to", "b@kelmail.test", "--body", "x", "--step-delay", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(serve.Line(), "SMTP: message ")) << "the drop notes each stored message";
  r = RunKelmail({"list", "--server", "127.0.0.1:" + std::to_string(pop3Port), "--user", "demo", "--password", "demo",
                  "--step-delay", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "1 message(s)")) << r.out;
  EXPECT_EQ(serve.Stop(), 0);
}

}  // namespace

// ---- Exit codes, accounts, secrets, fetching only new mail ----------------------

namespace {

std::string Base64(const std::string &in) {
  static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

std::vector<std::string> FilesIn(const std::string &dir, bool hidden = false) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' || (hidden && std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// One test per exit code: the smallest situation that gives it.
TEST(KelmailExitCodes, EachCodeFromItsSituation) {
  const std::string dir = TestDirectory("exit-codes");
  struct Case {
    int code;
    const char *script;  // what a scripted SMTP server does, or null for none
    Strings args;        // "SERVER" stands for the scripted server
    std::string message;
  } cases[] = {
      {64, nullptr, {"send", "--server", "127.0.0.1:1", "--from", "a@kelmail.test"}, "missing --to"},
      {65, nullptr, {"send", "--server", "127.0.0.1:1", "--from", "a@kelmail.test", "--to", "b@kelmail.test\r\nBcc: c@x", "--body", "x"}, "malformed address"},
      {66, nullptr, {"send", "--server", "127.0.0.1:1", "--from", "a@kelmail.test", "--to", "b@kelmail.test", "--body", "x", "--attach", dir + "/none.bin"}, "cannot read attachment"},
      {67, "rcpt550", {"send", "--server", "SERVER", "--from", "a@kelmail.test", "--to", "b@kelmail.test", "--body", "x"}, "550 5.1.1"},
      // A name the library refuses before any look-up (no query leaves the machine).
      {68, nullptr, {"send", "--server", "no<host", "--from", "a@kelmail.test", "--to", "b@kelmail.test", "--body", "x"}, "server name"},
      {69, "greet554", {"send", "--server", "SERVER", "--from", "a@kelmail.test", "--to", "b@kelmail.test", "--body", "x"}, "554 no service"},
      {73, nullptr, {"send", "--server", "127.0.0.1:1", "--from", "a@kelmail.test", "--to", "b@kelmail.test", "--body", "x", "--log", dir + "/no/such/dir/trace.log"}, "cannot create log file"},
      {75, nullptr, {"send", "--server", "127.0.0.1:" + std::to_string(ClosedLoopbackPort()), "--from", "a@kelmail.test", "--to", "b@kelmail.test", "--body", "x"}, "connecting to SMTP server"},
      {75, "greet421", {"send", "--server", "SERVER", "--from", "a@kelmail.test", "--to", "b@kelmail.test", "--body", "x"}, "421"},
      {76, "garbage", {"send", "--server", "SERVER", "--from", "a@kelmail.test", "--to", "b@kelmail.test", "--body", "x"}, "SMTP reply not understood"},
      {77, "auth535", {"send", "--server", "SERVER", "--from", "a@kelmail.test", "--to", "b@kelmail.test", "--body", "x", "--user", "a@kelmail.test", "--password-cmd", "echo wrong"}, "535"},
      {78, nullptr, {"send", "--server", "127.0.0.1:1", "--from", "a@kelmail.test", "--to", "b@kelmail.test", "--body", "x", "--user", "u", "--password-cmd", "echo oops >&2; exit 3"}, "the password command failed: it exited with status 3"},
  };
  for (Case &c : cases) {
    ScriptServer server;
    const std::string kind = c.script ? c.script : "";
    if (kind == "rcpt550") {
      server.Send("220 scripted\r\n").ReadUntil("\r\n").Send("250 ok\r\n").ReadUntil("\r\n").Send("250 ok\r\n");
      server.ReadUntil("\r\n").Send("550 5.1.1 <b@kelmail.test>: User unknown\r\n").Close();
    } else if (kind == "greet554") {
      server.Send("554 no service\r\n").Close();
    } else if (kind == "greet421") {
      server.Send("421 4.3.2 busy, try later\r\n").Close();
    } else if (kind == "garbage") {
      server.Send("hello, I am no mail server\r\n").Close();
    } else if (kind == "auth535") {
      server.Send("220 scripted\r\n").ReadUntil("\r\n").Send("250-hi\r\n250 AUTH PLAIN\r\n");
      server.ReadUntil("\r\n").Send("535 5.7.8 Authentication failed\r\n").Close();
    } else {
      server.Close();
    }
    server.Start();
    for (std::string &a : c.args)
      if (a == "SERVER") a = "127.0.0.1:" + std::to_string(server.Port());
    KelmailResult r = RunKelmail(c.args + Strings{"--step-delay", "0", "--timeout", "5000"}, {"KELMAIL_PASSWORD"});
    EXPECT_EQ(r.exitCode, c.code) << kind << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << c.code << ": " << r.err;
    if (c.script) {
      EXPECT_TRUE(server.Finish()) << server.Failures();
    }
  }
}

class KelmailAccountTest : public KelmailTest {
 protected:
  // Writes the configuration file under dir/xdg and returns its path.
  std::string Config(const std::string &text, mode_t mode = 0600) {
    std::string base = dir + "/xdg";
    mkdir(base.c_str(), 0700);
    mkdir((base + "/kelmail").c_str(), 0700);
    std::string path = base + "/kelmail/config";
    WriteFileText(path, text);
    chmod(path.c_str(), mode);
    return path;
  }
  Strings Env() const {
    return {"XDG_CONFIG_HOME=" + dir + "/xdg", "XDG_STATE_HOME=" + dir + "/state", "KELMAIL_PASSWORD", "KELMAIL_TOKEN",
            "NETRC=" + dir + "/netrc"};
  }
  std::string Accounts() const {
    return "# shared settings\n"
           "defaults\n"
           "host 127.0.0.1\n"
           "port " + std::to_string(drop.SmtpPort()) + "\n"
           "from \"Kel Mail <kel@kelmail.test>\"\n"
           "\n"
           "account base\n"
           "user demo\n"
           "passwordeval \"printf 'demo\\\\nsecond line\\\\n'\"\n"
           "pop3_port " + std::to_string(drop.Pop3Port()) + "\n"
           "\n"
           "account closed : base\n"
           "pop3_port " + std::to_string(ClosedLoopbackPort()) + "\n"
           "from other@kelmail.test\n"
           "\n"
           "account default : base\n";
  }
};

TEST_F(KelmailAccountTest, InheritanceAndPrecedence) {
  Config(Accounts());
  drop.Deposit("Subject: waiting\r\n\r\nx\r\n");
  const Strings fast = {"--step-delay", "0"};
  // No --server: the default account, its POP3 port from the parent, the password from passwordeval.
  KelmailResult r = RunKelmail(Strings{"list"} + fast, Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "127.0.0.1:" + std::to_string(drop.Pop3Port()) + ": 1 message(s)")) << r.out;
  // The account overrides its parent (a closed port) ...
  r = RunKelmail(Strings{"list", "--account", "closed"} + fast, Env());
  EXPECT_EQ(r.exitCode, 75) << r.err;
  // ... and an option overrides the account.
  r = RunKelmail(Strings{"list", "--account", "closed", "--port", std::to_string(drop.Pop3Port())} + fast, Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // SMTP: host and port from the defaults, the From address from them or from the account.
  r = RunKelmail(Strings{"send", "--to", "you@kelmail.test", "--body", "x"} + fast, Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(drop.Messages().back(), "From: Kel Mail <kel@kelmail.test>\r\n")) << drop.Messages().back();
  r = RunKelmail(Strings{"send", "--account", "closed", "--to", "you@kelmail.test", "--body", "x"} + fast, Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(drop.Messages().back(), "From: <other@kelmail.test>\r\n")) << drop.Messages().back();
  r = RunKelmail(Strings{"send", "--from", "flag@kelmail.test", "--to", "you@kelmail.test", "--body", "x"} + fast, Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(drop.Messages().back(), "From: <flag@kelmail.test>\r\n")) << drop.Messages().back();
  // --server without --account uses no account: no user, so no login.
  r = RunKelmail({"list", "--server", pop3, "--step-delay", "0"}, Env());
  EXPECT_EQ(r.exitCode, 64) << r.err;
  // kelmail config shows the merged settings.
  r = RunKelmail({"config", "--account", "closed"}, Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "account: closed\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "from         other@kelmail.test\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "host         127.0.0.1\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "user         demo\n")) << r.out;
}

TEST_F(KelmailAccountTest, FileErrorsAndPermissions) {
  drop.Deposit("x\r\n");
  const std::string withPassword = "account default\nhost 127.0.0.1\npop3_port " + std::to_string(drop.Pop3Port()) +
                                   "\nuser demo\npassword demo\n";
  Config(withPassword, 0644);
  KelmailResult r = RunKelmail({"list", "--step-delay", "0"}, Env());
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_TRUE(Contains(r.err, "may be read by other users")) << r.err;
  EXPECT_EQ(r.out, "");
  Config(withPassword, 0600);
  r = RunKelmail({"list", "--step-delay", "0"}, Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = RunKelmail({"config"}, Env());
  EXPECT_TRUE(Contains(r.out, "password     ********\n")) << r.out;
  EXPECT_FALSE(Contains(r.out, "password     demo")) << r.out;

  struct Case {
    std::string text;
    Strings args;
    std::string message;
  } cases[] = {
      {"defaults\nhots 127.0.0.1\n", {"list"}, "config:2: unknown key 'hots'"},
      {"account a\ntls maybe\n", {"list", "--account", "a"}, "config:2: bad value for tls"},
      {"account a\nport 0\n", {"list", "--account", "a"}, "bad value for port"},
      {"account a : nobody\n", {"list", "--account", "a"}, "inherits from unknown account 'nobody'"},
      {"account a : b\naccount b : a\n", {"list", "--account", "a"}, "inherits from itself"},
      {"account a\nfrom \"open quote\n", {"list", "--account", "a"}, "unterminated"},
      {"account a\n", {"list", "--account", "b"}, "no account 'b'"},
      {"account a\n", {"list", "--account", "a", "--config", dir + "/missing"}, "cannot read configuration file"},
      {"account a\npasswordeval exit 1\nuser demo\nhost 127.0.0.1\n", {"list", "--account", "a"}, "the password command failed"},
  };
  for (const Case &c : cases) {
    Config(c.text);
    r = RunKelmail(c.args, Env());
    EXPECT_EQ(r.exitCode, 78) << c.text << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << c.text << r.err;
  }
}

TEST_F(KelmailAccountTest, NetrcUrlsAndPlaintextRefusal) {
  drop.Deposit("x\r\n");
  WriteFileText(dir + "/netrc", "machine elsewhere login x password y\nmachine 127.0.0.1 login demo password demo\n");
  chmod((dir + "/netrc").c_str(), 0600);
  // User and password from the netrc entry of the host.
  KelmailResult r = RunKelmail({"list", "--server", pop3, "--step-delay", "0"}, Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A URL: scheme, user and port in one.
  r = RunKelmail({"list", "--server", "pop3://demo@127.0.0.1:" + std::to_string(drop.Pop3Port()), "--step-delay", "0"},
                 Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  chmod((dir + "/netrc").c_str(), 0644);
  r = RunKelmail({"list", "--server", pop3, "--step-delay", "0"}, Env());
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_TRUE(Contains(r.err, "netrc holds passwords and may be read by other users")) << r.err;

  struct Case {
    Strings args;
    int code;
    std::string message;
  } cases[] = {
      // Refused before any connection: a secret in the clear to a server off loopback.
      {{"list", "--server", "192.0.2.1", "--user", "u", "--password-cmd", "echo p"}, 78, "add --starttls (or --tls"},
      {{"send", "--server", "smtp://u@192.0.2.1", "--from", "a@b", "--to", "c@d", "--body", "x", "--password-cmd", "echo p"}, 78, "unencrypted connection"},
      {{"send", "--server", "pop3://127.0.0.1", "--from", "a@b", "--to", "c@d", "--body", "x"}, 64, "does not fit"},
      {{"list", "--server", "ftp://127.0.0.1", "--user", "u"}, 64, "unknown URL scheme"},
      {{"list", "--server", "pop3://u:secret@127.0.0.1"}, 64, "no password in a URL"},
      {{"list", "--server", "pop3s://u@127.0.0.1", "--starttls"}, 64, "implicit TLS"},
  };
  for (const Case &c : cases) {
    r = RunKelmail(c.args, Env());
    EXPECT_EQ(r.exitCode, c.code) << c.args[2] << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << c.args[2] << r.err;
  }
}

TEST_F(KelmailAccountTest, TokenCommandRunsBeforeEachConnect) {
  // The command prints a new token each time, as an OAuth helper refreshing it would.
  const std::string counter = dir + "/count";
  const std::string command = "n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + counter +
                              "'; echo tok-$n";
  for (int run = 1; run <= 2; ++run) {
    const std::string token = "tok-" + std::to_string(run);
    ScriptServer server;
    server.Send("220 scripted\r\n").ExpectLine("EHLO kelmail.test\r\n").Send("250-hi\r\n250 AUTH XOAUTH2\r\n");
    server.ExpectLine("AUTH XOAUTH2 " + Base64("user=me@kelmail.test\x01" "auth=Bearer " + token + "\x01\x01") + "\r\n")
        .Send("235 ok\r\n");
    server.ExpectLine("MAIL FROM:<me@kelmail.test>\r\n").Send("250 ok\r\n");
    server.ExpectLine("RCPT TO:<you@kelmail.test>\r\n").Send("250 ok\r\n");
    server.ExpectLine("DATA\r\n").Send("354 go\r\n").ReadData().Send("250 queued\r\n");
    server.ExpectLine("QUIT\r\n").Send("221 bye\r\n").Close();
    server.Start();
    KelmailResult r = RunKelmail({"send", "--server", "127.0.0.1:" + std::to_string(server.Port()), "--from",
                                  "me@kelmail.test", "--to", "you@kelmail.test", "--user", "me@kelmail.test",
                                  "--token-cmd", command, "--body", "x", "--step-delay", "0"},
                                 Env());
    EXPECT_TRUE(server.Finish()) << server.Failures();
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  KelmailResult r = RunKelmail({"send", "--server", "127.0.0.1:1", "--from", "me@kelmail.test", "--to", "you@kelmail.test",
                                "--user", "me@kelmail.test", "--token-cmd", "true", "--body", "x"},
                               Env());
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_TRUE(Contains(r.err, "the token command failed: it printed nothing")) << r.err;
}

TEST_F(KelmailTest, BodyFromStandardInput) {
  const std::string text = "piped line one\nand two\n";
  KelmailResult r = RunKelmail(Send({"--to", "you@kelmail.test", "--subject", "piped"}), {}, &text);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(drop.Messages().size(), 1u);
  EXPECT_TRUE(Contains(drop.Messages()[0], "piped line one")) << drop.Messages()[0];
  // Nothing on standard input and no --body: nothing is sent.
  const std::string empty;
  r = RunKelmail(Send({"--to", "you@kelmail.test", "--subject", "empty"}), {}, &empty);
  EXPECT_EQ(r.exitCode, 64);
  EXPECT_TRUE(Contains(r.err, "standard input is empty")) << r.err;
  r = RunKelmail(Send({"--to", "you@kelmail.test", "--subject", "none"}));  // /dev/null
  EXPECT_EQ(r.exitCode, 64);
  EXPECT_EQ(drop.Messages().size(), 1u);
  // --body '' is an empty message on purpose.
  r = RunKelmail(Send({"--to", "you@kelmail.test", "--subject", "empty on purpose", "--body", ""}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(drop.Messages().size(), 2u);
}

TEST_F(KelmailTest, DecodedFilesNeverReplaceTheUsers) {
  drop.Deposit("Subject: one\r\n\r\nfirst\r\n");
  File("message-1.eml", "the user's own file");
  KelmailResult r = RunKelmail(Pop("fetch", {"1", "--dir", dir}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFileText(dir + "/message-1.eml"), "the user's own file");
  EXPECT_EQ(ReadFileText(dir + "/message-1 (1).eml"), "Subject: one\r\n\r\nfirst\r\n");
  // --new into decoded files: once, then never again.
  r = RunKelmail(Pop("fetch", {"--new", "--state", dir + "/state", "--dir", dir}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "saved email file: " + dir + "/message-1 (2).eml")) << r.out;
  r = RunKelmail(Pop("fetch", {"--new", "--state", dir + "/state", "--dir", dir}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "no new messages")) << r.out;
  EXPECT_EQ(FilesIn(dir, true).size(), 4u);  // three email files and the state file; no part file left
}

TEST_F(KelmailTest, FetchNewIntoMaildirAndMboxAcrossRuns) {
  const Strings env = {"XDG_STATE_HOME=" + dir + "/state"};
  drop.Deposit("Return-Path: <sender@kelmail.test>\r\nSubject: one\r\n\r\nFrom the start\r\n>From quoted\r\n.dot\r\n");
  drop.Deposit("Subject: two\r\n\r\nsecond\r\n");
  // Maildir, with the state file in the XDG state directory.
  const Strings maildir = {"--new", "--maildir", dir + "/Maildir"};
  KelmailResult r = RunKelmail(Pop("fetch", maildir), env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "2 new message(s) fetched")) << r.out;
  EXPECT_EQ(FilesIn(dir + "/state/kelmail").size(), 1u);
  r = RunKelmail(Pop("fetch", maildir), env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "no new messages (2 on the server)")) << r.out;
  drop.Deposit("Subject: three\r\n\r\nthird\r\n");
  r = RunKelmail(Pop("fetch", maildir), env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "message 3: delivered to Maildir: " + dir + "/Maildir/new/")) << r.out;
  EXPECT_TRUE(Contains(r.out, "1 new message(s) fetched")) << r.out;
  EXPECT_EQ(FilesIn(dir + "/Maildir/new").size(), 3u);
  EXPECT_EQ(FilesIn(dir + "/Maildir/tmp").size(), 0u);
  EXPECT_EQ(FilesIn(dir + "/Maildir/cur").size(), 0u);

  // mbox, with a state file of its own: everything is new to it once.
  const Strings mbox = {"--new", "--mbox", dir + "/inbox", "--state", dir + "/mbox.state"};
  r = RunKelmail(Pop("fetch", mbox), env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "3 new message(s) fetched")) << r.out;
  drop.Deposit("Subject: four\r\n\r\nfourth\r\n");
  r = RunKelmail(Pop("fetch", mbox), env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "1 new message(s) fetched")) << r.out;
  const std::string text = ReadFileText(dir + "/inbox");
  EXPECT_EQ(text.rfind("From sender@kelmail.test ", 0), 0u) << text;
  EXPECT_TRUE(Contains(text, "\n>From the start\n>>From quoted\n.dot\n\nFrom MAILER-DAEMON ")) << text;
  EXPECT_TRUE(Contains(text, "\nthird\n\nFrom MAILER-DAEMON ")) << text;
  EXPECT_EQ(text.substr(text.size() - 9), "\nfourth\n\n") << text;
}

TEST_F(KelmailTest, FetchDeletesOnlyWhatWasDelivered) {
  drop.Deposit("Subject: one\r\n\r\nfirst\r\n");
  drop.Deposit("Subject: two\r\n\r\nsecond\r\n");
  const std::string state = dir + "/state";
  // The program refuses the first message: nothing is deleted, nothing recorded.
  KelmailResult r = RunKelmail(Pop("fetch", {"--new", "--state", state, "--delete", "--mda", "cat >/dev/null; exit 75"}));
  EXPECT_EQ(r.exitCode, 75);
  EXPECT_TRUE(Contains(r.err, "message 1 not delivered: the delivery program exited with status 75")) << r.err;
  EXPECT_EQ(drop.Messages().size(), 2u);
  r = RunKelmail(Pop("fetch", {"--new", "--state", state, "--delete", "--mda", "cat >> '" + dir + "/delivered'"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFileText(dir + "/delivered"), "Subject: one\n\nfirst\nSubject: two\n\nsecond\n");
  EXPECT_TRUE(drop.Messages().empty());
  // A state file that cannot be written fails before anything is fetched.
  drop.Deposit("Subject: three\r\n\r\nthird\r\n");
  r = RunKelmail(Pop("fetch", {"--new", "--state", dir + "/no/such/dir/state", "--maildir", dir + "/md"}));
  EXPECT_EQ(r.exitCode, 73);
  EXPECT_TRUE(Contains(r.err, "cannot write the state file")) << r.err;
  EXPECT_TRUE(FilesIn(dir + "/md").empty());
  // Usage errors of the new options.
  for (const Strings &bad : {Strings{"--new", "1"}, Strings{"--all", "--state", state},
                             Strings{"--all", "--maildir", dir, "--mbox", dir + "/m"}, Strings{"--all", "--mbox", dir + "/m", "--no-note"}}) {
    r = RunKelmail(Pop("fetch", bad));
    EXPECT_EQ(r.exitCode, 64) << bad[0] << r.err;
  }
}

// Starts kelmail with its output discarded; the caller kills and reaps it.
pid_t SpawnKelmail(const Strings &args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) dup2(null, 0), dup2(null, 1), dup2(null, 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(KELMAIL_PROGRAM));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Killed at random points, fetch --new neither loses a message nor saves
// one twice, except the one in flight at each kill; nothing saved is torn.
TEST_F(KelmailTest, FetchNewSurvivesSigkillAtAnyPoint) {
  const int total = 8;
  std::vector<std::string> bodies;
  for (int i = 1; i <= total; ++i) {
    std::string body;
    for (int line = 0; line < 200; ++line) body += "message " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    bodies.push_back("Subject: m" + std::to_string(i) + "\n\n" + body);
    std::string crlf;
    for (char c : bodies.back()) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    drop.Deposit(crlf);
  }
  unsigned seed = 12345;
  for (const char *target : {"--maildir", "--mbox", "--raw"}) {
    const bool maildir = std::string(target) == "--maildir", raw = std::string(target) == "--raw";
    const std::string where = dir + (maildir ? "/killed-maildir" : raw ? "/killed-raw" : "/killed.mbox");
    if (raw) mkdir(where.c_str(), 0700);
    Strings args = {"fetch", "--server", pop3, "--user", "demo", "--password", "demo", "--step-delay", "1",
                    "--new", "--state", where + ".state", target};
    if (raw) args.insert(args.end(), {"--dir", where});
    else args.push_back(where);
    int kills = 0;
    for (int round = 0; round < 12; ++round) {
      pid_t pid = SpawnKelmail(args);
      ASSERT_GT(pid, 0);
      seed = seed * 1103515245u + 12345u;
      // The login takes most of the first 200 ms; each message some 20 ms more.
      usleep(static_cast<useconds_t>(150 + (seed >> 16) % 200) * 1000);
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      if (WIFSIGNALED(status)) ++kills;
    }
    KelmailResult r = RunKelmail(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GT(kills, 0) << target;
    // What was saved, one text per message.
    std::vector<std::string> saved;
    if (maildir) {
      for (const std::string &name : FilesIn(where + "/new")) saved.push_back(ReadFileText(where + "/new/" + name));
    } else if (raw) {
      // As stored (CR LF); a hidden part file of a killed run is no saved message.
      for (const std::string &name : FilesIn(where)) {
        std::string text = ReadFileText(where + "/" + name), lf;
        for (size_t i = 0; i < text.size(); ++i)
          if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
        saved.push_back(lf);
      }
    } else {
      const std::string text = ReadFileText(where);
      size_t pos = 0;
      while (pos < text.size()) {
        ASSERT_EQ(text.compare(pos, 5, "From "), 0) << "a message does not start at " << pos;
        size_t start = text.find('\n', pos) + 1;
        size_t next = text.find("\n\nFrom ", start);
        size_t end = next == std::string::npos ? text.size() - 1 : next + 1;
        saved.push_back(text.substr(start, end - start));
        pos = next == std::string::npos ? text.size() : next + 2;
      }
    }
    std::vector<int> copies(total, 0);
    for (const std::string &m : saved) {
      bool known = false;
      for (int i = 0; i < total; ++i)
        if (m == bodies[static_cast<size_t>(i)]) ++copies[static_cast<size_t>(i)], known = true;
      EXPECT_TRUE(known) << target << ": a torn or unknown message:\n" << m.substr(0, 200);
    }
    int extra = 0;
    for (int i = 0; i < total; ++i) {
      EXPECT_GE(copies[static_cast<size_t>(i)], 1) << target << ": message " << i + 1 << " lost";
      extra += copies[static_cast<size_t>(i)] - 1;
    }
    EXPECT_LE(extra, kills) << target;
  }
}

TEST(KelmailSendmail, ArgumentsAndMessageChecks) {
  const std::string message = "To: a@kelmail.test\nSubject: s\n\nbody\n";
  const std::string empty, noHeader = "just a line of text\n";
  struct Case {
    Strings args;
    const std::string *input;
    int code;
    std::string text;
  } cases[] = {
      {{"sendmail", "--server", "127.0.0.1:1"}, &message, 64, "no recipients (name them, or give -t)"},
      {{"sendmail", "-t", "--server", "127.0.0.1:1"}, &noHeader, 65, "holds no message"},
      {{"sendmail", "-t", "--server", "127.0.0.1:1"}, &empty, 65, "holds no message"},
      {{"sendmail", "-q", "x@kelmail.test"}, &message, 64, "unsupported option -q"},
      {{"sendmail", "-f"}, &message, 64, "option -f needs an address"},
      {{"sendmail", "--config", "/no/such/config", "x@kelmail.test"}, &message, 78, "cannot read configuration file"},
  };
  for (const Case &c : cases) {
    KelmailResult r = RunKelmail(c.args, {"XDG_CONFIG_HOME=/nonexistent"}, c.input);
    EXPECT_EQ(r.exitCode, c.code) << c.args[1] << r.err;
    EXPECT_TRUE(Contains(r.err, c.text)) << c.args[1] << r.err;
  }
  KelmailResult r = RunKelmail({"sendmail", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Contains(r.out, "usage: kelmail sendmail [-t]")) << r.out;
}

// Submission needs the library's KEL_RAW_SUBMIT; a library without it is
// refused with exit 69 and nothing is sent, and the rest is skipped.
TEST(KelmailSendmail, SubmitsTheMessageWithBccRemoved) {
  const std::string dir = TestDirectory("sendmail");
  std::vector<std::string> notes;
  std::mutex lock;
  kelmail::MailDropOptions options;
  options.note = [&](const std::string &line) {
    std::lock_guard<std::mutex> hold(lock);
    notes.push_back(line);
  };
  kelmail::MailDrop drop(options);
  std::string error;
  ASSERT_TRUE(drop.Start(error)) << error;
  mkdir((dir + "/kelmail").c_str(), 0700);
  WriteFileText(dir + "/kelmail/config", "account default\nhost 127.0.0.1\nport " + std::to_string(drop.SmtpPort()) +
                                             "\nfrom robot@kelmail.test\n");
  const std::string message = "To: Ann <ann@kelmail.test>, bob@kelmail.test\nCc: \"Carl, C.\" <carl@kelmail.test>\n"
                              "Bcc: hidden@kelmail.test\nSubject: from cron\n\nline one\n.leading dot\n";
  KelmailResult r = RunKelmail({"sendmail", "-t", "-i"}, {"XDG_CONFIG_HOME=" + dir}, &message);
  if (r.exitCode == 69 && Contains(r.err, "KEL_RAW_SUBMIT")) {
    EXPECT_TRUE(drop.Messages().empty());
    GTEST_SKIP() << "the library does not offer KEL_RAW_SUBMIT yet";
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(drop.Messages().size(), 1u);
  const std::string stored = drop.Messages()[0];
  EXPECT_FALSE(Contains(stored, "hidden@")) << stored;
  EXPECT_TRUE(Contains(stored, "\r\nSubject: from cron\r\n")) << stored;
  EXPECT_TRUE(Contains(stored, "Date: ")) << stored;
  EXPECT_TRUE(Contains(stored, "Message-ID: <")) << stored;
  EXPECT_TRUE(Contains(stored, "From: <robot@kelmail.test>\r\n")) << stored;
  EXPECT_TRUE(Contains(stored, "\r\n\r\nline one\r\n.leading dot\r\n")) << stored;
  std::lock_guard<std::mutex> hold(lock);
  bool envelope = false;
  for (const std::string &n : notes) envelope = envelope || Contains(n, "4 recipient(s), from <robot@kelmail.test>");
  EXPECT_TRUE(envelope) << "the envelope: To, Cc and Bcc";
}

// ---- IMAP (scripted server) -----------------------------------------------------------

// The server's side of kelmail's IMAP login: the greeting with the
// capabilities, LOGIN (A1), SELECT (A2), UID SEARCH (A3) finding the UIDs.
const char *const ImapGreeting = "* OK [CAPABILITY IMAP4rev1 UIDPLUS AUTH=PLAIN] ready\r\n";

ScriptServer &ImapOpen(ScriptServer &server, const std::string &found = " 7 9", const std::string &search = "ALL",
                       const std::string &mailbox = "\"INBOX\"", const std::string &login = "\"demo\" \"demo\"") {
  return server.Send(ImapGreeting)
      .ExpectLine("A1 LOGIN " + login + "\r\n")
      .Send("A1 OK [CAPABILITY IMAP4rev1 UIDPLUS IDLE] Logged in\r\n")
      .ExpectLine("A2 SELECT " + mailbox + "\r\n")
      .Send("* 4 EXISTS\r\n* OK [UIDVALIDITY 3857529045] UIDs valid\r\nA2 OK [READ-WRITE] Select completed\r\n")
      .ExpectLine("A3 UID SEARCH " + search + "\r\n")
      .Send("* SEARCH" + found + "\r\nA3 OK Search completed\r\n");
}

std::string ImapMessage(unsigned uid) { return "Subject: uid " + std::to_string(uid) + "\r\n\r\nbody\r\n"; }

// The size (tag n) and then the whole message (tag n + 1) of one UID.
ScriptServer &ImapFetch(ScriptServer &server, int tag, unsigned uid, bool seen = false) {
  const std::string m = ImapMessage(uid), u = std::to_string(uid);
  const std::string t = "A" + std::to_string(tag), t2 = "A" + std::to_string(tag + 1);
  return server.ExpectLine(t + " UID FETCH " + u + " (RFC822.SIZE)\r\n")
      .Send("* 1 FETCH (UID " + u + " RFC822.SIZE " + std::to_string(m.size()) + ")\r\n" + t + " OK done\r\n")
      .ExpectLine(t2 + " UID FETCH " + u + (seen ? " BODY[]\r\n" : " BODY.PEEK[]\r\n"))
      .Send("* 1 FETCH (UID " + u + " BODY[] {" + std::to_string(m.size()) + "}\r\n" + m + ")\r\n" + t2 + " OK done\r\n");
}

ScriptServer &ImapLogout(ScriptServer &server, int tag) {
  const std::string t = "A" + std::to_string(tag);
  return server.ExpectLine(t + " LOGOUT\r\n").Send("* BYE bye\r\n" + t + " OK done\r\n");
}

// list, fetch (decoded and undecoded, marked seen), delete and folders
// through an imap:// URL or --imap, each byte of the dialogue checked.
TEST_F(KelmailTest, ImapListFetchDeleteAndFolders) {
  ScriptServer server;
  ImapOpen(server).ExpectLine("A4 UID FETCH 7 (RFC822.SIZE)\r\n").Send("* 1 FETCH (UID 7 RFC822.SIZE 120)\r\nA4 OK\r\n");
  server.ExpectLine("A5 UID FETCH 9 (RFC822.SIZE)\r\n").Send("* 2 FETCH (RFC822.SIZE 80 UID 9)\r\nA5 OK\r\n");
  ImapLogout(server, 6);
  // fetch 2 with --mark-seen into a decoded file: the library's BODY[] marks it.
  ImapOpen(server.Accept(), " 7 9", "UNSEEN", "\"Archive/2026\"");
  ImapFetch(server, 4, 9, true);
  ImapLogout(server, 6);
  // fetch --all --mark-seen into an mbox: peeked, then marked once delivered.
  ImapOpen(server.Accept(), " 7");
  const std::string m = ImapMessage(7);
  server.ExpectLine("A4 UID FETCH 7 (RFC822.SIZE)\r\n").Send("* 1 FETCH (UID 7 RFC822.SIZE 29)\r\nA4 OK\r\n");
  server.ExpectLine("A5 UID FETCH 7 BODY.PEEK[]<0." + std::to_string(29 * 2 + 65536) + ">\r\n")
      .Send("* 1 FETCH (UID 7 BODY[]<0> {" + std::to_string(m.size()) + "}\r\n" + m + ")\r\nA5 OK\r\n");
  server.ExpectLine("A6 UID STORE 7 +FLAGS.SILENT (\\Seen)\r\n").Send("A6 OK Store completed\r\n");
  ImapLogout(server, 7);
  // delete 1: flagged, then expunged by UID before the logout.
  ImapOpen(server.Accept());
  server.ExpectLine("A4 UID STORE 7 +FLAGS.SILENT (\\Deleted)\r\n").Send("A4 OK\r\n");
  server.ExpectLine("A5 UID EXPUNGE 7\r\n").Send("* 1 EXPUNGE\r\nA5 OK\r\n");
  ImapLogout(server, 6);
  // folders: UTF-8 names, one line each with the attributes.
  ImapOpen(server.Accept()).ExpectLine("A4 LIST \"\" \"*\"\r\n");
  server.Send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Sent) \"/\" \"&AMQ-rger\"\r\nA4 OK\r\n");
  ImapLogout(server, 5).Close();
  server.Start();
  const std::string port = std::to_string(server.Port());

  KelmailResult r = RunKelmail({"list", "--server", "imap://demo@127.0.0.1:" + port, "--password", "demo", "--step-delay", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "127.0.0.1:" + port + " INBOX: 2 message(s), 200 bytes\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "     1        120  3857529045.7\n     2         80  3857529045.9\n")) << r.out;

  const Strings imap = {"--server", "127.0.0.1:" + port, "--imap", "--user", "demo", "--password", "demo", "--step-delay", "0"};
  r = RunKelmail(Strings{"fetch", "2", "--dir", dir, "--mailbox", "Archive/2026", "--search", "UNSEEN", "--mark-seen"} + imap);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFileText(dir + "/message-2.eml"), ImapMessage(9));
  r = RunKelmail(Strings{"fetch", "--all", "--mbox", dir + "/box", "--mark-seen"} + imap);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(ReadFileText(dir + "/box"), "\nSubject: uid 7\n\nbody\n")) << ReadFileText(dir + "/box");
  r = RunKelmail(Strings{"delete", "1"} + imap);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "1 message(s) deleted, 1 left")) << r.out;
  r = RunKelmail(Strings{"folders"} + imap);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "INBOX\t\\HasNoChildren\n\xc3\x84rger\t\\HasNoChildren \\Sent\n");
  EXPECT_TRUE(server.Finish()) << server.Failures();
}

class KelmailImapAccountTest : public KelmailTest {
 protected:
  Strings Env() const {
    return {"XDG_CONFIG_HOME=" + dir + "/xdg", "XDG_STATE_HOME=" + dir + "/state", "KELMAIL_PASSWORD", "KELMAIL_TOKEN",
            "NETRC=" + dir + "/netrc"};
  }
  void Config(const std::string &text) {
    mkdir((dir + "/xdg").c_str(), 0700);
    mkdir((dir + "/xdg/kelmail").c_str(), 0700);
    WriteFileText(dir + "/xdg/kelmail/config", text);
    chmod((dir + "/xdg/kelmail/config").c_str(), 0600);
  }
};

// Where an IMAP session goes: a flag or URL over the account, the
// account's imap_host over its host, imap_port for IMAP only, and the
// default ports 143 and 993 (the connection fails, and says where it went).
TEST_F(KelmailImapAccountTest, ImapHostAndPortPrecedence) {
  const std::string closed = std::to_string(ClosedLoopbackPort());
  Config("defaults\nhost localhost\nport 1\nuser demo\npasswordeval \"echo demo\"\n"
         "account own\nimap_host 127.0.0.1\nimap_port " + closed + "\npop3_port " + closed + "\n"
         "account plain\nimap_port " + closed + "\n"
         "account pop\npop3_host 127.0.0.2\n");
  struct Case {
    Strings args;
    std::string where;
  } cases[] = {
      {{"list", "--imap", "--account", "own"}, "IMAP server 127.0.0.1:" + closed},
      {{"list", "--account", "own"}, "POP3 server localhost:" + closed},
      {{"folders", "--account", "own"}, "IMAP server 127.0.0.1:" + closed},
      {{"serverinfo", "--imap", "--account", "own"}, "IMAP server 127.0.0.1:" + closed},
      {{"list", "--imap", "--account", "plain"}, "IMAP server localhost:" + closed},
      {{"list", "--imap", "--account", "own", "--server", "localhost:" + closed}, "IMAP server localhost:" + closed},
      {{"list", "--imap", "--account", "own", "--port", "1"}, "IMAP server 127.0.0.1:1"},
      {{"list", "--server", "imap://127.0.0.1:" + closed, "--account", "pop"}, "IMAP server 127.0.0.1:" + closed},
      // pop3_host is POP3's alone; the defaults' port is SMTP's.
      {{"list", "--imap", "--account", "pop", "--connect-timeout", "2000"}, "IMAP server localhost:143"},
      {{"list", "--server", "imaps://127.0.0.1", "--account", "pop", "--connect-timeout", "2000"}, "IMAP server 127.0.0.1:993"},
      {{"list", "--imap", "--tls", "--account", "own", "--server", "127.0.0.1"}, "IMAP server 127.0.0.1:993"},
  };
  for (const Case &c : cases) {
    KelmailResult r = RunKelmail(c.args + Strings{"--step-delay", "0", "--timeout", "2000"}, Env());
    std::string shown;
    for (const std::string &a : c.args) shown += a + " ";
    EXPECT_NE(r.exitCode, 0) << shown;
    EXPECT_TRUE(Contains(r.err, "logging in to " + c.where + ":") || Contains(r.err, "(CAPA)"))
        << shown << "\n" << r.err;
  }
}

// fetch --new over IMAP keys its state on UIDVALIDITY.UID, in a file of
// its own per account and mailbox, apart from the POP3 state of the same
// account; a narrowing search keeps the ids it did not list.
TEST_F(KelmailImapAccountTest, FetchNewStateFilesByProtocolAndMailbox) {
  ScriptServer server;
  ImapOpen(server);
  ImapFetch(server, 4, 7);
  ImapFetch(server, 6, 9);
  ImapLogout(server, 8);
  ImapOpen(server.Accept(), " 7 9 12");
  ImapFetch(server, 4, 12);
  ImapLogout(server, 6);
  ImapOpen(server.Accept(), " 12 14", "UNSEEN");
  ImapFetch(server, 4, 14);
  ImapLogout(server, 6);
  ImapOpen(server.Accept(), " 3", "ALL", "\"Sent\"");
  ImapFetch(server, 4, 3);
  ImapLogout(server, 6).Close();
  server.Start();
  Config("account both\nhost 127.0.0.1\nuser demo\npasswordeval \"echo demo\"\npop3_port " +
         std::to_string(drop.Pop3Port()) + "\nimap_port " + std::to_string(server.Port()) + "\n");
  drop.Deposit("Subject: over POP3\r\n\r\nx\r\n");
  const Strings fetch = {"fetch", "--new", "--account", "both", "--dir", dir, "--step-delay", "0"};
  struct Run {
    Strings more;
    std::string said;
  } runs[] = {
      {{}, "1 new message(s) fetched"},  // POP3
      {{"--imap"}, "127.0.0.1:" + std::to_string(server.Port()) + " INBOX: 2 new message(s) fetched"},
      {{"--imap"}, "INBOX: 1 new message(s) fetched"},
      {{"--imap", "--search", "UNSEEN"}, "INBOX (UNSEEN): 1 new message(s) fetched"},
      {{"--imap", "--mailbox", "Sent"}, "Sent: 1 new message(s) fetched"},
      {{}, "no new messages (1 on the server)"},  // POP3 again: its own state
  };
  for (const Run &run : runs) {
    KelmailResult r = RunKelmail(fetch + run.more, Env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, run.said)) << r.out;
  }
  EXPECT_TRUE(server.Finish()) << server.Failures();
  const std::string state = dir + "/state/kelmail/";
  std::vector<std::string> files = FilesIn(state);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (Strings{"imap-uids-both,INBOX", "imap-uids-both,Sent", "uids-both"}));
  const std::string inbox = ReadFileText(state + "imap-uids-both,INBOX");
  for (const char *uid : {"3857529045.7\n", "3857529045.9\n", "3857529045.12\n", "3857529045.14\n"})
    EXPECT_TRUE(Contains(inbox, uid)) << inbox;
  EXPECT_EQ(ReadFileText(state + "imap-uids-both,Sent"),
            "# kelmail: unique ids of the messages already fetched\n3857529045.3\n");
  EXPECT_FALSE(Contains(ReadFileText(state + "uids-both"), "3857529045")) << ReadFileText(state + "uids-both");
}

// IMAP refusals exit as scripts can act on them: RFC 5530 response codes,
// BYE, BAD, and a response that is no IMAP.
TEST(KelmailImapExitCodes, FromTheServersResponse) {
  struct Case {
    int code;
    std::string kind;
    Strings more;
    std::string message;
  } cases[] = {
      {77, "login", {}, "[AUTHENTICATIONFAILED]"},
      {75, "bye", {}, "too busy"},
      {75, "unavailable", {}, "[UNAVAILABLE]"},
      {66, "nonexistent", {"--mailbox", "Nowhere"}, "[NONEXISTENT]"},
      {66, "no code", {"--mailbox", "Nowhere"}, "no mailbox 'Nowhere'"},
      {77, "login refused", {"--mailbox", "Nowhere"}, "LOGIN failed"},
      {64, "bad search", {"--search", "FROMM x"}, "did not take the search 'FROMM x'"},
      {76, "garbage", {}, "IMAP response not understood"},
  };
  for (const Case &c : cases) {
    ScriptServer server;
    if (c.kind == "login") {
      server.Send(ImapGreeting).ExpectLine("A1 LOGIN \"demo\" \"demo\"\r\n");
      server.Send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n").Close();
    } else if (c.kind == "bye") {
      server.Send("* BYE too busy, try later\r\n").Close();
    } else if (c.kind == "unavailable") {
      server.Send(ImapGreeting).ExpectLine("A1 LOGIN \"demo\" \"demo\"\r\n");
      server.Send("A1 NO [UNAVAILABLE] Back end down\r\n").Close();
    } else if (c.kind == "nonexistent") {
      server.Send(ImapGreeting).ExpectLine("A1 LOGIN \"demo\" \"demo\"\r\n").Send("A1 OK [CAPABILITY IMAP4rev1] in\r\n");
      server.ExpectLine("A2 SELECT \"Nowhere\"\r\n").Send("A2 NO [NONEXISTENT] Mailbox doesn't exist\r\n").Close();
    } else if (c.kind == "no code") {
      server.Send(ImapGreeting).ExpectLine("A1 LOGIN \"demo\" \"demo\"\r\n").Send("A1 OK [CAPABILITY IMAP4rev1] in\r\n");
      server.ExpectLine("A2 SELECT \"Nowhere\"\r\n").Send("A2 NO Mailbox doesn't exist: Nowhere\r\n").Close();
    } else if (c.kind == "login refused") {
      server.Send(ImapGreeting).ExpectLine("A1 LOGIN \"demo\" \"demo\"\r\n").Send("A1 NO LOGIN failed.\r\n").Close();
    } else if (c.kind == "bad search") {
      server.Send(ImapGreeting).ExpectLine("A1 LOGIN \"demo\" \"demo\"\r\n").Send("A1 OK [CAPABILITY IMAP4rev1] in\r\n");
      server.ExpectLine("A2 SELECT \"INBOX\"\r\n").Send("A2 OK\r\n").ExpectLine("A3 UID SEARCH FROMM x\r\n");
      server.Send("A3 BAD Error in IMAP command UID SEARCH: Unknown argument FROMM\r\n").Close();
    } else {
      server.Send("+OK I am POP3\r\n").Close();
    }
    server.Start();
    KelmailResult r = RunKelmail(Strings{"list", "--imap", "--server", "127.0.0.1:" + std::to_string(server.Port()),
                                         "--user", "demo", "--password", "demo", "--step-delay", "0", "--timeout", "3000"} +
                                 c.more);
    EXPECT_EQ(r.exitCode, c.code) << c.kind << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << c.kind << "\n" << r.err;
    EXPECT_TRUE(server.Finish()) << c.kind << ": " << server.Failures();
  }
}

// serverinfo over IMAP (the capabilities after the login) and POP3 (the
// CAPA lines, asked on a connection of their own before a USER/PASS login).
TEST_F(KelmailTest, ServerInfoForImapAndPop3) {
  ScriptServer server;
  ImapLogout(ImapOpen(server), 4).Close();
  server.Start();
  KelmailResult r = RunKelmail({"serverinfo", "--server", "imap://demo@127.0.0.1:" + std::to_string(server.Port()),
                                "--password", "demo", "--step-delay", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "IMAP server 127.0.0.1:" + std::to_string(server.Port()) + "\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "capabilities:\n  IMAP4rev1\n  UIDPLUS\n  IDLE\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "login:       LOGIN as demo\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "TLS:         none on this connection; STARTTLS is not offered\n")) << r.out;
  EXPECT_TRUE(server.Finish()) << server.Failures();

  r = RunKelmail({"serverinfo", "--pop3", "--server", pop3, "--user", "demo", "--password", "demo", "--step-delay", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "POP3 server " + pop3 + "\ncapabilities:\n  USER\n  TOP\n  UIDL\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "login:       USER/PASS as demo\n")) << r.out;
  r = RunKelmail({"serverinfo", "--server", "pop3://demo@" + pop3, "--password", "wrong", "--step-delay", "0"});
  EXPECT_EQ(r.exitCode, 77) << r.err;
}

// With a terminal and no other source, the password is asked for without
// echo (script(1) gives kelmail a terminal; the answer is typed repeatedly
// because input typed before the prompt is discarded, as it should be).
TEST_F(KelmailTest, PasswordPromptOnATerminalWithoutEcho) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  drop.Deposit("x\r\n");
  const std::string out = dir + "/terminal.txt";
  const std::string command =
      "(for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do sleep 0.3; printf 'demo\\n'; done) | "
      "env -u KELMAIL_PASSWORD NETRC=/nonexistent HOME='" + dir + "' script -qec \"'" KELMAIL_PROGRAM
      "' list --server " + pop3 + " --user demo --step-delay 0\" /dev/null > '" + out + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFileText(out);
  const std::string text = ReadFileText(out);
  EXPECT_TRUE(Contains(text, "Password for demo@127.0.0.1: ")) << text;
  EXPECT_TRUE(Contains(text, "1 message(s)")) << text;
  EXPECT_FALSE(Contains(text, "demo\r\n1")) << "the password was echoed:\n" << text;
  EXPECT_EQ(text.find("Password for demo@127.0.0.1: demo"), std::string::npos) << text;
}

}  // namespace
