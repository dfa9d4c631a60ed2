// The connection states 101 to 106, driven on their own: NextState 101 and
// an AfterConnectState of 0 (or an unknown state) on an attached channel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "driver/driver.h"
#include "fixtures/library_fixture.h"
#include "fixtures/script_server.h"
#include "net/ring.h"
#include "net/socket.h"

namespace {

uint32_t FakeNow;
uint32_t FakeTick() { return FakeNow; }

int ResolverCalls;
int FakeResolver(const char *name, uint32_t *address) {
  ResolverCalls++;
  if (strcmp(name, "mail.test") == 0) {
    *address = 0x7F000001;
    return 1;
  }
  if (strcmp(name, "empty.test") == 0) return 0;
  return -11001;
}

class Connect : public AttachedTest {
 protected:
  void SetUp() override {
    AttachedTest::SetUp();
    FakeNow = 5000;
    PlatformSetTickSource(FakeTick);
    ResolverCalls = 0;
    PlatformSetResolver(FakeResolver);
    GetLocalHostName(host_, sizeof host_);
  }
  std::string BareLog() {
    std::string path = dir_ + "/connect.log";
    Ch().LogHandle = PlatformFileCreate(path.c_str());
    EXPECT_GT(Ch().LogHandle, 0);
    return path;
  }
  void Begin(const char *server, uint16_t port, int afterConnect = 0) {
    strcpy(Ch().Server, server);
    Ch().Port = port;
    Ch().AfterConnectState = afterConnect;
    Ch().NextState = 101;
  }
  // Steps while the channel waits in state; the clock stands still meanwhile.
  int StepWhile(int state) {
    int rc = kelDriver(0);
    for (int i = 0; i < 5000 && rc == state; i++) {
      PlatformSleep(1);
      rc = kelDriver(0);
    }
    return rc;
  }
  // Steps until the sequence ends (0) or fails, moving the clock past each pause.
  int StepUntilDone() {
    int rc = kelDriver(0);
    for (int i = 0; i < 5000 && rc > 0; i++) {
      if (rc == KEL_WAITING) {
        FakeNow += 25;
        PlatformSleep(1);
      }
      rc = kelDriver(0);
    }
    return rc;
  }
  std::string Host() const { return host_; }
  char host_[256] = {};
};

TEST_F(Connect, DottedServerNeedsNoLookup) {
  std::string log = BareLog();
  Begin("10.1.2.3", 25);
  EXPECT_EQ(kelDriver(0), 104);
  EXPECT_EQ(kelDriver(0), 105);
  EXPECT_EQ(Ch().ServerAddr, 0x0A010203u);
  EXPECT_EQ(ResolverCalls, 0);
  Ch().NextState = 0;  // no connection to anything but loopback
  EXPECT_EQ(ReadFileText(log), "<101:5000>\r\nLocalHost = '" + Host() +
                                   "'\r\n<104:5000>\r\nServer = '10.1.2.3'\r\nServerIP = 10.1.2.3\r\n");
}

TEST_F(Connect, NamesGoToTheResolver) {
  Begin("mail.test", 25);
  Ch().NextState = 104;
  EXPECT_EQ(kelDriver(0), 105);
  EXPECT_EQ(Ch().ServerAddr, 0x7F000001u);
  EXPECT_EQ(ResolverCalls, 1);
  Ch().NextState = 0;
}

TEST_F(Connect, UnknownNameFails) {
  std::string log = BareLog();
  Begin("nowhere.test", 25);
  Ch().NextState = 104;
  EXPECT_EQ(kelDriver(0), -46);
  EXPECT_EQ(Ch().SockCode, -11001);
  EXPECT_EQ(Ch().NextState, 0);
  EXPECT_EQ(ReadFileText(log),
            "<104:5000>\r\nServer = 'nowhere.test'\r\n"
            "ERROR(5000): SockCode=-11001 KelCode=-46 PrevState=-2 ThisState=104 NextState=104\r\n"
            "Cannot find SMTP/POP3 server.Host does not exist.Closing socket\r\n");
}

TEST_F(Connect, NameWithoutAddressFails) {
  Begin("empty.test", 25);
  Ch().NextState = 104;
  EXPECT_EQ(kelDriver(0), -46);
  EXPECT_EQ(Ch().SockCode, 0);
}

TEST_F(Connect, FullSequenceLog) {
  ScriptServer server;
  server.Stall();
  server.Start();
  std::string log = BareLog();
  Begin("127.0.0.1", server.Port());
  EXPECT_EQ(kelDriver(0), 104);
  EXPECT_EQ(kelDriver(0), 105);
  EXPECT_EQ(kelDriver(0), 106);
  const PlatformSocket s = Ch().Socket;
  EXPECT_GT(s, 0);
  EXPECT_EQ(ChannelTable[0].Socket, s);
  EXPECT_EQ(Ch().NotBefore, 5025u);
  EXPECT_EQ(Ch().Deadline, 65000u);
  EXPECT_EQ(kelDriver(0), KEL_WAITING);
  FakeNow = 5025;
  EXPECT_EQ(StepWhile(106), 0);  // AfterConnectState 0: the sequence is complete
  EXPECT_EQ(Ch().NotBefore, 5050u);
  EXPECT_EQ(Ch().Deadline, 30025u);
  // The session runs on a blocking socket from here on.
  EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(Ch().NonBlockArg, 0u);
  EXPECT_EQ(kelStatistics(0, KEL_STAT_SOCKET_STATE), 1);
  EXPECT_EQ(kelStatistics(0, KEL_STAT_SOCKET), s);
  char expect[512];
  snprintf(expect, sizeof expect,
           "<101:5000>\r\nLocalHost = '%s'\r\n<104:5000>\r\nServer = '127.0.0.1'\r\nServerIP = 127.0.0.1\r\n"
           "<105:5000>\r\nSocket=%d, RemoteAddr=7f000001, RemotePort=%d\r\n<106:5025>\r\n",
           host_, s, static_cast<int>(static_cast<int16_t>(server.Port())));
  EXPECT_EQ(ReadFileText(log), expect);
}

TEST_F(Connect, BlockingConnectIsMadeInBeginConnect) {
  ScriptServer server;
  server.Stall();
  server.Start();
  Ch().NonBlockConnect = 0;
  Begin("127.0.0.1", server.Port(), 0);
  Ch().NextState = 105;
  EXPECT_EQ(kelDriver(0), 106);
  EXPECT_EQ(fcntl(Ch().Socket, F_GETFL) & O_NONBLOCK, 0);
  FakeNow += 25;
  const uint32_t steps = Ch().StepCount;
  EXPECT_EQ(kelDriver(0), 0);  // writable at the first poll
  EXPECT_EQ(Ch().StepCount, steps + 1);
}

TEST_F(Connect, RefusedNonBlockingConnectFailsInAwaitConnect) {
  std::string log = BareLog();
  Begin("127.0.0.1", ClosedLoopbackPort());
  Ch().NextState = 105;
  EXPECT_EQ(kelDriver(0), 106);  // the connect is under way
  FakeNow += 25;
  EXPECT_EQ(StepWhile(106), -36);
  EXPECT_EQ(Ch().SockCode, 0);
  EXPECT_EQ(Ch().Socket, NoSocket);
  const std::string text = ReadFileText(log);
  EXPECT_NE(text.find("<106:5025>\r\nERROR(5025): SockCode=0 KelCode=-36 PrevState=105 ThisState=106 "
                      "NextState=106\r\nError attempting to connect. Closing socket\r\n"),
            std::string::npos)
      << text;
}

TEST_F(Connect, RefusedBlockingConnectFailsInBeginConnect) {
  std::string log = BareLog();
  Ch().NonBlockConnect = 0;
  Begin("127.0.0.1", ClosedLoopbackPort());
  Ch().NextState = 105;
  EXPECT_EQ(kelDriver(0), -36);
  EXPECT_EQ(Ch().SockCode, -10061);
  EXPECT_NE(ReadFileText(log).find("KelCode=-36 PrevState=-2 ThisState=105 NextState=105\r\n"
                                   "Error attempting to connect. Connection refused by remote host.Closing socket\r\n"),
            std::string::npos);
}

TEST_F(Connect, SilentServerTimesOutCountedFromTheConnection) {
  ScriptServer server;
  server.Stall();
  server.Start();
  Settings.ConnectTimeout = 100000;
  Settings.ResponseTimeout = 2000;
  std::string log = BareLog();
  Begin("127.0.0.1", server.Port(), 99);  // 99: a state that waits for ever
  Ch().NextState = 105;
  EXPECT_EQ(kelDriver(0), 106);
  FakeNow = 9000;  // the connection stands late, well inside the connect time-out
  EXPECT_EQ(StepWhile(106), 99);
  EXPECT_EQ(Ch().Deadline, 11000u);
  FakeNow = 11000;
  EXPECT_EQ(kelDriver(0), 99);
  FakeNow = 11001;
  EXPECT_EQ(kelDriver(0), -8);
  EXPECT_EQ(Ch().Socket, NoSocket);
  const std::string text = ReadFileText(log);
  EXPECT_NE(text.find("ERROR(11001): SockCode=0 KelCode=-8 PrevState=99 ThisState=-1 NextState=99\r\n"
                      "Socket timed out.Closing socket\r\n"),
            std::string::npos)
      << text;
}

TEST_F(Connect, ConnectionNotMadeInTime) {
  // A listener whose queue is full leaves the connect under way.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  PlatformSleep(50);
  Settings.ConnectTimeout = 1000;
  Begin("127.0.0.1", ntohs(sa.sin_port));
  Ch().NextState = 105;
  EXPECT_EQ(kelDriver(0), 106);
  FakeNow = 6000;  // deadline reached, not passed
  Ch().IdleWait = 0;
  EXPECT_EQ(kelDriver(0), 106);
  EXPECT_EQ(Ch().IdleWait, ReadyWritable);  // the blocking loop waits on the socket
  FakeNow = 6001;
  EXPECT_EQ(kelDriver(0), -8);
  EXPECT_EQ(Ch().Socket, NoSocket);
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST_F(Connect, NoSocketLeftToCreate) {
  std::string log = BareLog();
  Begin("127.0.0.1", ClosedLoopbackPort());
  Ch().NextState = 105;
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);  // every descriptor below it is in use
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  int rc = kelDriver(0);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(rc, -7);
  // Not an error exit: nothing but the trace line, and the state stays for a later try.
  EXPECT_EQ(Ch().NextState, 105);
  EXPECT_EQ(Ch().ThisState, -1);
  EXPECT_EQ(Ch().Socket, NoSocket);
  EXPECT_EQ(ReadFileText(log), "<105:5000>\r\n");
  EXPECT_EQ(kelDriver(0), 106);
}

}  // namespace

// ---- Every address of a name, IPv6 and IPv4 ----------------------------------

namespace {

PlatformAddress Address(const char *text) {
  PlatformAddress a{};
  EXPECT_EQ(PlatformParseAddress(text, &a), 1) << text;
  return a;
}

// mail6.test: ::1 first, then 127.0.0.1, as a resolver gives AAAA before A.
int DualResolver(const char *name, PlatformAddress *out, int max) {
  ResolverCalls++;
  if (strcmp(name, "mail6.test") != 0 || max < 2) return -11001;
  out[0] = Address("::1");
  out[1] = Address("127.0.0.1");
  return 2;
}

// A listening socket on ::1 at port whose queue is full: a connect to it
// gets no answer (its SYN is dropped) until the test ends.
struct SilentIpv6Port {
  explicit SilentIpv6Port(uint16_t port) {
    listener = socket(AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    ok = bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(listener, 0) == 0;
    for (int &f : fillers) {
      f = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(f, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    usleep(50000);
  }
  ~SilentIpv6Port() {
    for (int f : fillers) close(f);
    close(listener);
  }
  int listener = -1;
  int fillers[3] = {-1, -1, -1};
  bool ok = false;
};

}  // namespace

TEST_F(Connect, AddressesOfANameAreTriedInTurn) {
  PlatformSetAddressResolver(DualResolver);
  for (int nonBlocking : {1, 0}) {
    SCOPED_TRACE(nonBlocking);
    ScriptServer server;  // 127.0.0.1 only: ::1 at the same port refuses
    server.Stall();
    server.Start();
    std::string log = BareLog();
    Ch().NonBlockConnect = static_cast<int32_t>(nonBlocking);
    Ch().NotBefore = Ch().Deadline = 0;
    Begin("mail6.test", server.Port());
    EXPECT_EQ(kelDriver(0), 104);
    EXPECT_EQ(kelDriver(0), 105);
    EXPECT_EQ(Ch().Addresses.Count, 2);
    EXPECT_EQ(StepUntilDone(), 0);
    EXPECT_EQ(Ch().Addresses.Index, 1);
    EXPECT_EQ(Ch().ServerAddr, 0x7F000001u);
    EXPECT_EQ(kelStatistics(0, KEL_STAT_SOCKET_STATE), 1);
    // The session runs on a blocking socket, whichever address it took.
    EXPECT_EQ(fcntl(Ch().Socket, F_GETFL) & O_NONBLOCK, 0);
    const std::string text = ReadFileText(log);
    EXPECT_NE(text.find("ServerIP = ::1\r\nServerIP 2 = 127.0.0.1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[::1: connect failed"), std::string::npos) << text;
    EXPECT_NE(text.find(", trying 127.0.0.1]\r\n"), std::string::npos) << text;
    char ip[64];
    EXPECT_EQ(kelDebug(0, KEL_DEBUG_SERVER_IP, ip, sizeof ip), 9);
    EXPECT_STREQ(ip, "127.0.0.1");
    CloseChannelSocket(Ch());
    PlatformFileClose(Ch().LogHandle);
    Ch().LogHandle = 0;
  }
}

TEST_F(Connect, AnAddressThatDoesNotAnswerGivesWayAfterItsShare) {
  PlatformSetAddressResolver(DualResolver);
  ScriptServer server;
  server.Stall();
  server.Start();
  SilentIpv6Port silent(server.Port());
  if (!silent.ok) GTEST_SKIP() << "no IPv6 loopback";
  Begin("mail6.test", server.Port());
  EXPECT_EQ(kelDriver(0), 104);
  EXPECT_EQ(kelDriver(0), 105);
  EXPECT_EQ(kelDriver(0), 106);
  // Two addresses: the first gets half of the 60 s connect time-out.
  EXPECT_EQ(Ch().Deadline, 5000u + 30000u);
  FakeNow = 5025;
  EXPECT_EQ(kelDriver(0), 106);  // no answer yet
  FakeNow = 35001;                // its share is over: not -8, the next address
  EXPECT_EQ(kelDriver(0), 105);
  EXPECT_EQ(Ch().Addresses.Index, 1);
  EXPECT_EQ(kelDriver(0), 106);
  EXPECT_EQ(Ch().Deadline, 35001u + 60000u);  // the last address has the whole time-out
  EXPECT_EQ(StepUntilDone(), 0);
  EXPECT_EQ(Ch().ServerAddr, 0x7F000001u);
}

TEST_F(Connect, Ipv6LiteralsConnectAndReportTheirAddresses) {
  SilentIpv6Port unused(0);  // only to learn whether ::1 is there
  if (!unused.ok) GTEST_SKIP() << "no IPv6 loopback";
  // A listener on ::1 that completes the handshake (its queue has room).
  int listener = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof sa;
  getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);
  for (const char *server : {"::1", "[::1]"}) {
    SCOPED_TRACE(server);
    std::string log = BareLog();
    Ch().NotBefore = Ch().Deadline = 0;
    Begin(server, ntohs(sa.sin6_port));
    EXPECT_EQ(kelDriver(0), 104);
    EXPECT_EQ(kelDriver(0), 105);
    EXPECT_EQ(ResolverCalls, 0);  // a literal needs no lookup
    EXPECT_EQ(StepUntilDone(), 0);
    char ip[64];
    EXPECT_EQ(kelDebug(0, KEL_DEBUG_SERVER_IP, ip, sizeof ip), 3);
    EXPECT_STREQ(ip, "::1");
    EXPECT_EQ(kelDebug(0, KEL_DEBUG_LOCAL_IP, ip, sizeof ip), 3);
    EXPECT_STREQ(ip, "::1");
    EXPECT_NE(ReadFileText(log).find("ServerIP = ::1\r\n"), std::string::npos);
    EXPECT_NE(ReadFileText(log).find("RemoteAddr=[::1], RemotePort="), std::string::npos);
    CloseChannelSocket(Ch());
    PlatformFileClose(Ch().LogHandle);
    Ch().LogHandle = 0;
  }
  close(listener);
}

TEST(Addresses, LiteralsParseAndFormat) {
  struct {
    const char *Text;
    int Family;
    const char *Formatted;
  } cases[] = {
      {"127.0.0.1", 4, "127.0.0.1"}, {"::1", 6, "::1"}, {"[::1]", 6, "::1"},
      {"[2001:DB8:0:0::1]", 6, "2001:db8::1"}, {"::ffff:10.0.0.1", 6, "::ffff:10.0.0.1"},
      {"mail.example", 0, ""}, {"[127.0.0.1]", 0, ""}, {"[::1", 0, ""}, {"1.2.3", 0, ""}, {"", 0, ""},
  };
  for (const auto &c : cases) {
    PlatformAddress a{};
    const int parsed = PlatformParseAddress(c.Text, &a);
    EXPECT_EQ(parsed, c.Family ? 1 : 0) << c.Text;
    if (!parsed) continue;
    EXPECT_EQ(a.Family, c.Family) << c.Text;
    char text[64];
    EXPECT_EQ(PlatformFormatAddress(a, text, sizeof text), static_cast<int>(strlen(c.Formatted)));
    EXPECT_STREQ(text, c.Formatted);
    EXPECT_EQ(PlatformFormatAddress(a, text, 3), 0);  // never cut
  }
}

// ---- Through a proxy: SOCKS5 and HTTP CONNECT ----------------------------------

namespace {

using namespace std::string_literals;

struct ProxyCase {
  const char *Name;
  const char *Url;        // PORT: the scripted proxy's port
  std::string Request1;   // what the proxy must receive, in turns
  std::string Reply1;
  std::string Request2;
  std::string Reply2;
  std::string Request3;
  std::string Reply3;
  int Result;             // of the sequence: 0, or the error code
};

const std::string SocksConnectMailTest = "\x05\x01\x00\x03\x09mail.test\x00\x19"s;
const std::string SocksBound = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;
const std::string HttpConnectMailTest = "CONNECT mail.test:25 HTTP/1.1\r\nHost: mail.test:25\r\n"s;

const ProxyCase ProxyCases[] = {
    {"socks, no login", "socks5://127.0.0.1:PORT", "\x05\x01\x00"s, "\x05\x00"s, SocksConnectMailTest,
     SocksBound + "220 mail.test ESMTP\r\n", "", "", 0},
    {"socks, login", "socks5://us%40er:p%3Ass@127.0.0.1:PORT", "\x05\x02\x00\x02"s, "\x05\x02"s,
     "\x01\x05us@er\x04p:ss"s, "\x01\x00"s, SocksConnectMailTest, SocksBound + "220 mail.test ESMTP\r\n", 0},
    {"socks, login refused", "socks5://user:bad@127.0.0.1:PORT", "\x05\x02\x00\x02"s, "\x05\x02"s,
     "\x01\x04user\x03" "bad"s, "\x01\x01"s, "", "", -21},
    {"socks, no method acceptable", "socks5://127.0.0.1:PORT", "\x05\x01\x00"s, "\x05\xff"s, "", "", "", "", -21},
    {"socks, target unreachable", "socks5://127.0.0.1:PORT", "\x05\x01\x00"s, "\x05\x00"s, SocksConnectMailTest,
     "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00"s, "", "", -20},
    {"socks, not a socks reply", "socks5://127.0.0.1:PORT", "\x05\x01\x00"s, "HT"s, "", "", "", "", -22},
    {"socks, closed mid-exchange", "socks5://127.0.0.1:PORT", "\x05\x01\x00"s, "\x05\x00"s, SocksConnectMailTest,
     "\x05\x00\x00"s, "", "", -24},
    {"http", "http://127.0.0.1:PORT", HttpConnectMailTest + "\r\n", "HTTP/1.1 200 Connection established\r\n\r\n220 hi\r\n",
     "", "", "", "", 0},
    {"http, login", "http://user:pass@127.0.0.1:PORT",
     HttpConnectMailTest + "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
     "HTTP/1.0 200 OK\r\nVia: test\r\n\r\n", "", "", "", "", 0},
    {"http, login refused", "http://127.0.0.1:PORT", HttpConnectMailTest + "\r\n",
     "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "", "", "", "", -21},
    {"http, login refused (401)", "http://127.0.0.1:PORT", HttpConnectMailTest + "\r\n", "HTTP/1.0 401 Unauthorized\r\n\r\n", "",
     "", "", "", -21},
    {"http, target refused", "http://127.0.0.1:PORT", HttpConnectMailTest + "\r\n", "HTTP/1.1 502 Bad Gateway\r\n\r\n",
     "", "", "", "", -20},
    {"http, not http", "http://127.0.0.1:PORT", HttpConnectMailTest + "\r\n", "220 mail.test ESMTP\r\n", "", "", "", "", -22},
};

}  // namespace

TEST_F(Connect, ProxyExchangesByteForByte) {
  for (const ProxyCase &c : ProxyCases) {
    SCOPED_TRACE(c.Name);
    ScriptServer proxy;
    proxy.SetReadTimeout(3000);
    proxy.ReadUntil(c.Request1).Send(c.Reply1);
    if (!c.Request2.empty()) proxy.ReadUntil(c.Request2).Send(c.Reply2);
    if (!c.Request3.empty()) proxy.ReadUntil(c.Request3).Send(c.Reply3);
    if (c.Result == -24) proxy.Close();
    else proxy.Stall();
    proxy.Start();
    std::string url = c.Url;
    url.replace(url.find("PORT"), 4, std::to_string(proxy.Port()));
    ASSERT_EQ(kelStringParam(0, KEL_PROXY, url.c_str()), 0) << url;
    std::string log = BareLog();
    Ch().NotBefore = Ch().Deadline = 0;
    Begin("mail.test", 25);
    EXPECT_EQ(StepUntilDone(), c.Result) << ReadFileText(log);
    EXPECT_EQ(ResolverCalls, 0);  // the mail server's name is the proxy's to resolve
    EXPECT_EQ(proxy.Received(), c.Request1 + c.Request2 + c.Request3);
    const std::string text = ReadFileText(log);
    if (c.Result == 0) {
      // Exactly the proxy's bytes were taken: the greeting behind them stays.
      const std::string last = c.Reply3.empty() ? (c.Reply2.empty() ? c.Reply1 : c.Reply2) : c.Reply3;
      const size_t greeting = last.find("220 ");
      const int expected = greeting == std::string::npos ? 0 : static_cast<int>(last.size() - greeting);
      EXPECT_EQ(RingFill(Ch()) + PendingInput(Ch()), expected);
      EXPECT_NE(text.find("[Proxy tunnel to mail.test:25]\r\n"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("p:ss"), std::string::npos) << "a proxy password in the log";
    EXPECT_EQ(text.find("dXNlcjpwYXNz"), std::string::npos) << "proxy credentials in the log";
    CloseChannelSocket(Ch());
    PlatformFileClose(Ch().LogHandle);
    Ch().LogHandle = 0;
  }
}

TEST_F(Connect, ProxyTextsAreReadOrRefusedWhole) {
  struct {
    const char *Url;
    int Result, Kind, Port;
    const char *Host, *User, *Password;
  } cases[] = {
      {"socks5://proxy.example:1081", 0, 1, 1081, "proxy.example", "", ""},
      {"socks5h://proxy.example", 0, 1, 1080, "proxy.example", "", ""},
      {"SOCKS5://u:p@[::1]:9050", 0, 1, 9050, "[::1]", "u", "p"},
      {"http://a%20b:c%0Ad@proxy:3128", -1, 0, 0, "", "", ""},  // no line break in a header
      {"http://proxy.example", 0, 2, 8080, "proxy.example", "", ""},
      {"http://user@proxy:3128/", 0, 2, 3128, "proxy", "user", ""},
      {"https://proxy:443", -1, 0, 0, "", "", ""},
      {"socks4://proxy:1080", -1, 0, 0, "", "", ""},
      {"socks5://proxy:0", -1, 0, 0, "", "", ""},
      {"socks5://proxy:65536", -1, 0, 0, "", "", ""},
      {"socks5://:1080", -1, 0, 0, "", "", ""},
      {"socks5://[::1", -1, 0, 0, "", "", ""},
      {"", 0, 0, 0, "", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Url);
    kelStringParam(0, KEL_PROXY, "socks5://before:secret@old:1");
    EXPECT_EQ(kelStringParam(0, KEL_PROXY, c.Url), c.Result);
    EXPECT_EQ(Ch().Proxy.Kind, c.Kind);
    EXPECT_EQ(Ch().Proxy.Port, c.Port);
    EXPECT_STREQ(Ch().Proxy.Host, c.Host);
    EXPECT_STREQ(Ch().Proxy.User, c.User);
    EXPECT_STREQ(Ch().Proxy.Password, c.Password);
  }
}
