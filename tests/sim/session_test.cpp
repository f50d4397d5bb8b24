// The simulator over real byte streams: a raw TCP client on 127.0.0.1 (and a
// pseudo-terminal on POSIX) speaking the wire protocols by hand; no driver code.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

#include "sim/framing.hpp"
#include "sim/simulator.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace kktsim {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// ASCII control codes of the V1 line: ENQ asks for a pending answer, STX starts a frame, and ACK
// and NAK accept or reject one.
constexpr std::uint8_t ENQ = 0x05, STX = 0x02, ACK = 0x06, NAK = 0x15;

Bytes hex(const char* text) { return fromHex(text); }

// A blocking TCP client whose every read is bounded.
class RawClient {
 public:
  // Connects synchronously, so a refused connection throws from the constructor.
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  // Blocks until every byte is written.
  void send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Up to `n` bytes: fewer when the timeout passes or the peer closes.
  Bytes read(std::size_t n, std::chrono::milliseconds timeout = 2000ms) {
    Bytes out(n);
    std::size_t got = 0;
    bool done = false;
    // async_read completes only when all n bytes arrive or the read fails. The handler records how
    // many bytes came and whether the peer ended the connection; success, a timeout and other
    // errors all leave eof_ false.
    asio::async_read(socket_, asio::buffer(out), [&](const boost::system::error_code& ec, std::size_t count) {
      got = count;
      done = true;
      eof_ = ec == asio::error::eof || ec == asio::error::connection_reset;
    });
    // restart() is required because the context stopped when the previous run returned.
    io_.restart();
    io_.run_for(timeout);
    // On timeout the read is cancelled, and run() drains the context so the handler fires before
    // out, got and done go out of scope; got then holds the partial count.
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    out.resize(got);
    return out;
  }

  // Reads one byte; data arriving or a timeout both yield false.
  bool closedByPeer(std::chrono::milliseconds timeout = 2000ms) {
    read(1, timeout);
    return eof_;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  bool eof_ = false;
};

// Frames are built here by hand, independently of the simulator's framing.
Bytes v1(const Bytes& body) {
  // The LRC starts from LEN and XORs each body byte. For 10 1E 00 00 00 that is 05^10^1E = 0B,
  // giving 02 05 10 1E 00 00 00 0B.
  Bytes f{STX, static_cast<std::uint8_t>(body.size())};
  std::uint8_t lrc = static_cast<std::uint8_t>(body.size());
  for (auto b : body) {
    f.push_back(b);
    lrc ^= b;
  }
  f.push_back(lrc);
  return f;
}

// 0xFF then the low byte for two-byte codes, then the password as four little-endian bytes, then
// the fields.
Bytes cmd(std::uint16_t code, std::uint32_t password, const Bytes& fields = {}) {
  Bytes b;
  if (code > 0xFF) b.push_back(0xFF);
  b.push_back(static_cast<std::uint8_t>(code));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(password >> (8 * i)));
  b.insert(b.end(), fields.begin(), fields.end());
  return b;
}

// Low byte first, so le(30, 2) is 1E 00.
Bytes le(std::uint64_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads ACK STX LEN body LRC; empty when something else came.
Bytes readV1Answer(RawClient& c, Bytes* wire = nullptr) {
  // The device sends ACK before its frame, so the first three bytes are ACK, STX and LEN.
  Bytes head = c.read(3);
  if (wire) *wire = head;
  if (head.size() != 3 || head[0] != ACK || head[1] != STX) return {};
  // LEN body bytes plus the LRC.
  Bytes rest = c.read(head[2] + 1u);
  if (wire) wire->insert(wire->end(), rest.begin(), rest.end());
  // A cut frame yields an empty body, but `wire` still holds whatever arrived, for LRC and
  // equality checks.
  if (rest.size() != head[2] + 1u) return {};
  return Bytes(rest.begin(), rest.end() - 1);
}

bool lrcOk(const Bytes& wire) {
  // The buffer starts with ACK and STX, so the LRC is LEN (index 2) XORed with the body and
  // compared with the last byte. Five bytes is the least that holds a one-byte body.
  if (wire.size() < 5) return false;
  std::uint8_t lrc = wire[2];
  for (std::size_t i = 3; i + 1 < wire.size(); ++i) lrc ^= wire[i];
  return lrc == wire.back();
}

// One V1 exchange with the host's ACK; answers the reply body.
Bytes exchangeV1(RawClient& c, const Bytes& body) {
  c.send(v1(body));
  Bytes wire;
  Bytes reply = readV1Answer(c, &wire);
  EXPECT_TRUE(lrcOk(wire)) << toHex(wire);
  // The ACK goes out even when the reply did not parse, so the device is never left waiting for a
  // verdict.
  c.send({ACK});
  return reply;
}

// The same layout as the device tests' position() with operation 1; 2000000 × 4550 / 1000000 gives
// the 9100 amount.
Bytes position(std::uint64_t qty, std::uint64_t price, std::uint64_t amount) {
  std::string name = "Хлеб";
  std::string cp = utf8ToCp1251(name);
  return cat({{1}, le(qty, 6), le(price, 5), le(amount, 5), le(0, 5), {0x08, 0, 4, 1}, Bytes(cp.begin(), cp.end())});
}

// Cash and fifteen zero sums (sixteen in all), a zero byte, six more zero sums and a final 0x01:
// the 0xFF45 close.
Bytes closeFields(std::uint64_t cash) {
  Bytes f = le(cash, 5);
  for (int i = 1; i < 16; ++i) f = cat({f, le(0, 5)});
  f.push_back(0);
  for (int i = 0; i < 6; ++i) f = cat({f, le(0, 5)});
  f.push_back(0x01);
  return f;
}

// The top byte is widened before shifting, so bit 31 never lands in an int's sign bit.
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | std::uint32_t{b.at(at + 3)} << 24;
}

TEST(SimSessionV1, IdleDeviceAnswersEnqWithNak) {
  Simulator sim;
  RawClient c(sim.startTcp(Protocol::V1));
  c.send({ENQ});
  // With no answer pending, each ENQ gets NAK and no command is recorded.
  EXPECT_EQ(c.read(1), Bytes{NAK});
  c.send({ENQ});
  EXPECT_EQ(c.read(1), Bytes{NAK});
  EXPECT_TRUE(sim.commands().empty());
}

TEST(SimSessionV1, ReceiptSessionAdvancesTheDocumentCounter) {
  Simulator sim;
  RawClient c(sim.startTcp(Protocol::V1));
  // Index 5 is field 3, the mode: one code byte and the result byte come first.
  EXPECT_EQ(exchangeV1(c, cmd(0x10, 30)).at(5), 4);  // mode: shift closed
  std::uint32_t before = sim.state().fsDocumentNumber;

  EXPECT_EQ(exchangeV1(c, cmd(0xE0, 30)), hex("E0 00 1E"));
  EXPECT_EQ(exchangeV1(c, cmd(0x8D, 30, {0x00})), hex("8D 00 1E"));
  EXPECT_EQ(exchangeV1(c, cmd(0xFF46, 30, position(2000000, 4550, 9100))), hex("FF 46 00"));
  Bytes closed = exchangeV1(c, cmd(0xFF45, 30, closeFields(10000)));
  // Code FF 45 and the result take 3 bytes, then 5 of change, so the document number starts at 8
  // and the fiscal sign at 12.
  ASSERT_EQ(closed.size(), 3u + 13u);
  EXPECT_EQ(Bytes(closed.begin(), closed.begin() + 3), hex("FF 45 00"));

  DeviceState s = sim.state();
  EXPECT_EQ(s.fsDocumentNumber, before + 2);  // the shift opening, then the receipt
  EXPECT_EQ(u32(closed, 8), s.fsDocumentNumber);
  ASSERT_EQ(s.closedReceipts.size(), 1u);
  EXPECT_EQ(s.closedReceipts[0].total, 9100u);
  // 10000 cash against 9100 leaves 900.
  EXPECT_EQ(s.closedReceipts[0].change, 900u);
  EXPECT_EQ(s.closedReceipts[0].positions.at(0).text, "Хлеб");
  EXPECT_EQ(s.closedReceipts[0].fiscalSign, u32(closed, 12));

  auto records = sim.commands();
  // One record per command, in order: 0x10, 0xE0, 0x8D, 0xFF46, 0xFF45. Each keeps the exact frame
  // that arrived.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3].code, 0xFF46);
  EXPECT_EQ(records[3].password, 30u);
  EXPECT_EQ(records[3].number("amount"), 9100u);
  EXPECT_EQ(records[3].wire, v1(cmd(0xFF46, 30, position(2000000, 4550, 9100))));
  EXPECT_EQ(records[4].result, 0);
}

TEST(SimSessionV1, AnswerIsSentAgainAfterNakAndOnEnq) {
  DeviceConfig cfg;
  // Shortened so that the 250 ms pause below outlasts the device's wait for a verdict.
  cfg.ackWait = 100ms;
  Simulator sim(cfg);
  RawClient c(sim.startTcp(Protocol::V1));
  c.send(v1(cmd(0x10, 30)));
  Bytes first;
  ASSERT_FALSE(readV1Answer(c, &first).empty());
  // NAK asks for the same frame again, byte for byte.
  c.send({NAK});
  Bytes second;
  readV1Answer(c, &second);
  EXPECT_EQ(second, first);
  // No verdict at all: the device keeps the answer for the next ENQ.
  std::this_thread::sleep_for(250ms);
  c.send({ENQ});
  Bytes third;
  readV1Answer(c, &third);
  EXPECT_EQ(third, first);
  // Once ACKed, the answer is gone and ENQ gets NAK; the command ran once although its answer was
  // sent three times.
  c.send({ACK});
  c.send({ENQ});
  EXPECT_EQ(c.read(1), Bytes{NAK});
  EXPECT_EQ(sim.commands(0x10).size(), 1u);  // executed once
}

TEST(SimSessionV1, BrokenCommandFrameIsNaked) {
  Simulator sim;
  RawClient c(sim.startTcp(Protocol::V1));
  Bytes f = v1(cmd(0x10, 30));
  // Flipping a bit of the LRC fails the check, so the device NAKs and executes nothing.
  f.back() ^= 0x01;
  c.send(f);
  EXPECT_EQ(c.read(1), Bytes{NAK});
  EXPECT_TRUE(sim.commands().empty());
}

TEST(SimSessionV1, CorrectionRoadFollowsTheFormatVersion) {
  DeviceConfig cfg;
  cfg.model = ModelConfig::family1();
  Simulator sim(cfg);
  RawClient c(sim.startTcp(Protocol::V1));
  exchangeV1(c, cmd(0xE0, 30));
  // At format version 2 the 0x80 flag gets 51 (0x33). Reading table 10, row 1 as two bytes, field
  // 29 answers 02. At version 4 the flag is accepted.
  sim.setFormatVersion(2);
  EXPECT_EQ(exchangeV1(c, cmd(0x8D, 30, {0x80})), hex("8D 33"));
  EXPECT_EQ(exchangeV1(c, cmd(0x1F, 30, {10, 1, 0, 29})), hex("1F 00 02"));
  sim.setFormatVersion(4);
  EXPECT_EQ(exchangeV1(c, cmd(0x8D, 30, {0x80})), hex("8D 00 1E"));
}

TEST(SimSessionV1, TraceNamesCommandsButNoPassword) {
  // The trace outlives the simulator's thread: declared first, destroyed last.
  std::mutex m;
  std::vector<std::string> lines;
  Simulator sim;
  // The callback runs on the simulator's thread, so `lines` is touched only under the mutex, both
  // here and when read below.
  sim.setTrace([&](const std::string& l) {
    std::lock_guard lock(m);
    lines.push_back(l);
  });
  RawClient c(sim.startTcp(Protocol::V1));
  // Writes 987654 into table 2 row 30 field 1; the trace must name the command and result but show
  // the value as ***.
  EXPECT_EQ(exchangeV1(c, cmd(0x1E, 30, cat({{2}, le(30, 2), {1}, le(987654, 4)}))), hex("1E 00"));
  EXPECT_EQ(sim.tableNumber(2, 30, 1), 987654u);
  std::lock_guard lock(m);
  ASSERT_FALSE(lines.empty());
  std::string all;
  for (auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("cmd 1E result 0"), std::string::npos) << all;
  EXPECT_NE(all.find("value=***"), std::string::npos) << all;
  EXPECT_EQ(all.find("987654"), std::string::npos) << all;
}

TEST(SimSessionV1, WrongPasswordIsRefused) {
  Simulator sim;
  // The first password lands in table 2 row 30 field 1, and the second opens the shift as operator
  // 1, while the default 30 now gets 79 (0x4F).
  sim.setPasswords(1111, 2222);
  RawClient c(sim.startTcp(Protocol::V1));
  EXPECT_EQ(exchangeV1(c, cmd(0xE0, 30)), hex("E0 4F"));
  EXPECT_EQ(exchangeV1(c, cmd(0xE0, 2222)), hex("E0 00 01"));
  EXPECT_EQ(sim.tableNumber(2, 30, 1), 1111u);
}

TEST(SimSessionV1, PlainTransfer) {
  Simulator sim;
  auto port = sim.startTcp(Protocol::V1);
  {
    RawClient c(port);
    // Sent inside an ordinary V1 frame, FE 05 00 00 00 00 turns plain transfer on and answers FE
    // 00.
    EXPECT_EQ(exchangeV1(c, hex("FE 05 00 00 00 00")), hex("FE 00"));
    // From here on, a command is a length byte and a body with no STX, LRC or ACK, and the answer
    // comes back the same way.
    c.send(hex("05 10 1E 00 00 00"));
    Bytes len = c.read(1);
    ASSERT_EQ(len.size(), 1u);
    Bytes body = c.read(len[0]);
    ASSERT_EQ(body.size(), len[0]);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 3), hex("10 00 1E"));
    EXPECT_TRUE(sim.state().plainTransfer);
  }
  // Plain transfer ends with the connection.
  ASSERT_TRUE(sim.waitForState([](const DeviceState& s) { return !s.plainTransfer; }, 2000ms));
  RawClient c(port);
  c.send({ENQ});
  EXPECT_EQ(c.read(1), Bytes{NAK});
}

// Each scripted fault as the host sees it on the wire.
TEST(SimSessionV1, ScriptedFaults) {
  Simulator sim;
  auto port = sim.startTcp(Protocol::V1);
  RawClient c(port);

  // The first 0x10 answer carries a wrong LRC; the resend after NAK is correct.
  sim.addFault(Fault::badChecksum(0x10));
  c.send(v1(cmd(0x10, 30)));
  Bytes bad;
  readV1Answer(c, &bad);
  EXPECT_FALSE(lrcOk(bad));
  c.send({NAK});
  Bytes good;
  readV1Answer(c, &good);
  EXPECT_TRUE(lrcOk(good));
  c.send({ACK});

  // The command frame itself is NAKed, so nothing ran.
  sim.addFault(Fault::nakInsteadOfAck(0xE0));
  c.send(v1(cmd(0xE0, 30)));
  EXPECT_EQ(c.read(1), Bytes{NAK});
  EXPECT_FALSE(sim.state().shiftOpen);

  // A forced result answers E0 50 (80), the shift stays closed, and lastResult shows 80.
  sim.addFault(Fault::result(0xE0, 80));
  EXPECT_EQ(exchangeV1(c, cmd(0xE0, 30)), hex("E0 50"));
  EXPECT_FALSE(sim.state().shiftOpen);
  EXPECT_EQ(sim.state().lastResult, 80);

  // Three stray bytes arrive before the ACK, and the frame follows as usual.
  sim.addFault(Fault::strayBytes(0x10, hex("FF FF 00")));
  c.send(v1(cmd(0x10, 30)));
  EXPECT_EQ(c.read(4), hex("FF FF 00 06"));
  Bytes frameHead = c.read(2);
  ASSERT_EQ(frameHead.size(), 2u);
  EXPECT_EQ(frameHead[0], STX);
  EXPECT_EQ(c.read(frameHead[1] + 1u).size(), frameHead[1] + 1u);
  c.send({ACK});

  // The answer echoes 0x11 instead of 0x10.
  sim.addFault(Fault::wrongCode(0x10));
  EXPECT_EQ(exchangeV1(c, cmd(0x10, 30)).at(0), 0x11);

  // Only the first two body bytes of the 0x11 answer are sent.
  sim.addFault(Fault::shortReply(0x11, 2));
  EXPECT_EQ(exchangeV1(c, cmd(0x11, 30)), hex("11 00"));

  Bytes status = exchangeV1(c, cmd(0x10, 30));
  // The previous answer, the 0x10 status, is replayed in place of the 0x11 answer.
  sim.addFault(Fault::staleAnswer(0x11));
  EXPECT_EQ(exchangeV1(c, cmd(0x11, 30)), status);

  // The second 0x10 from now on is late.
  sim.addFault(Fault::late(0x10, 600ms, 2));
  exchangeV1(c, cmd(0x10, 30));
  c.send(v1(cmd(0x10, 30)));
  // The 600 ms delay makes the ACK miss a 200 ms read but arrive inside two seconds; STX, LEN and
  // 18 more bytes finish the frame.
  EXPECT_TRUE(c.read(1, 200ms).empty());
  EXPECT_EQ(c.read(1, 2000ms), Bytes{ACK});
  c.read(2);
  c.read(18);
  c.send({ACK});

  // ACK at once, the answer later.
  sim.addFault(Fault::slowAnswer(0x10, 1500ms));
  c.send(v1(cmd(0x10, 30)));
  // ACK comes within a second but the frame only after about 1500 ms, hence the 3000 ms read.
  EXPECT_EQ(c.read(1, 1000ms), Bytes{ACK});
  EXPECT_TRUE(c.read(1, 200ms).empty());
  Bytes slowHead = c.read(2, 3000ms);
  ASSERT_EQ(slowHead.size(), 2u);
  EXPECT_EQ(slowHead[0], STX);
  EXPECT_EQ(c.read(slowHead[1] + 1u).size(), slowHead[1] + 1u);
  c.send({ACK});

  // A cut answer stays with the device; the next ENQ gets all of it.
  sim.addFault(Fault::cutFrame(0x10, 3));
  c.send(v1(cmd(0x10, 30)));
  // Only ACK, STX and LEN are sent.
  EXPECT_EQ(c.read(3).size(), 3u);
  EXPECT_TRUE(c.read(1, 200ms).empty());
  c.send({ENQ});
  EXPECT_FALSE(readV1Answer(c).empty());
  c.send({ACK});

  auto records = sim.commands();
  ASSERT_FALSE(records.empty());
  // The first record is the 0x10 armed with badChecksum; fault names are kept per command.
  EXPECT_EQ(records.front().faults, std::vector<std::string>{"bad-checksum"});
}

TEST(SimSessionV1, DropBeforeAndAfterExecuting) {
  Simulator sim;
  auto port = sim.startTcp(Protocol::V1);
  {
    RawClient c(port);
    // Dropped before executing, so the shift stays closed.
    sim.addFault(Fault::dropBeforeExecute(0xE0));
    c.send(v1(cmd(0xE0, 30)));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_FALSE(sim.state().shiftOpen);
  }
  {
    RawClient c(port);
    // Dropped after executing: the shift opens, and the record is marked executed with result -1.
    sim.addFault(Fault::dropAfterExecute(0xE0));
    c.send(v1(cmd(0xE0, 30)));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(sim.state().shiftOpen);  // done, but the host never heard of it
    auto e0 = sim.commands(0xE0);
    ASSERT_EQ(e0.size(), 2u);
    EXPECT_FALSE(e0[0].executed);
    EXPECT_TRUE(e0[1].executed);
    EXPECT_EQ(e0[1].result, -1);
  }
  RawClient c(port);
  // A third connection is served normally and gets 60, since the earlier drop came after the shift
  // opened.
  EXPECT_EQ(exchangeV1(c, cmd(0xE0, 30)), hex("E0 3C"));  // 60: already open
  EXPECT_EQ(sim.connectionCount(), 3u);
}

// A peer that dies without closing: the command runs, then nothing comes back,
// not even to an ENQ, and the connection is not closed; once the host closes
// it the next connection is served.
TEST(SimSessionV1, SilentPeerExecutesAndNeverAnswersNorCloses) {
  Simulator sim;
  auto port = sim.startTcp(Protocol::V1);
  {
    RawClient c(port);
    // 0xE0 runs, then nothing comes back, not even to ENQ, and the socket stays open, so
    // closedByPeer times out and returns false.
    sim.addFault(Fault::goSilent(0xE0));
    c.send(v1(cmd(0xE0, 30)));
    EXPECT_TRUE(c.read(1, 300ms).empty());
    c.send({ENQ});
    EXPECT_TRUE(c.read(1, 300ms).empty());
    EXPECT_FALSE(c.closedByPeer(300ms));
    EXPECT_TRUE(sim.state().shiftOpen);  // done, but the host never heard of it
    auto e0 = sim.commands(0xE0);
    ASSERT_EQ(e0.size(), 1u);
    EXPECT_TRUE(e0[0].executed);
    EXPECT_EQ(e0[0].faults, std::vector<std::string>{"go-silent"});
  }
  // Only after the client side closes is the next connection served.
  RawClient c(port);
  EXPECT_EQ(exchangeV1(c, cmd(0xE0, 30)), hex("E0 3C"));  // 60: already open
}

TEST(SimSessionV1, UnreachableDeviceRefusesNewConnectionsOnly) {
  Simulator sim;
  auto port = sim.startTcp(Protocol::V1);
  RawClient served(port);
  EXPECT_EQ(exchangeV1(served, cmd(0xE0, 30)), hex("E0 00 1E"));
  sim.setReachable(false);
  // The connection being served carries on until it is dropped ...
  sim.addFault(Fault::dropAfterExecute(0x10));
  EXPECT_EQ(exchangeV1(served, cmd(0x11, 30)).at(0), 0x11);
  served.send(v1(cmd(0x10, 30)));
  EXPECT_TRUE(served.closedByPeer());
  // ... and none after it gets an answer, while the device keeps its state.
  {
    // A new connection is closed without answering ENQ.
    RawClient refused(port);
    refused.send({ENQ});
    EXPECT_TRUE(refused.closedByPeer());
  }
  EXPECT_TRUE(sim.state().shiftOpen);
  sim.setReachable(true);
  RawClient back(port);
  EXPECT_EQ(exchangeV1(back, cmd(0xE0, 30)), hex("E0 3C"));  // 60: still open
}

TEST(SimSessionV1, PaperOutAndStuckSubmodeFaults) {
  Simulator sim;
  RawClient c(sim.startTcp(Protocol::V1));
  // Paper runs out while the shift opening prints. Byte 6 of the 0x10 body (field 4) is the
  // submode: 2 here, 3 once paper is back, and 0 after 0xB0 resumes.
  sim.addFault(Fault::paperOut(0xE0));
  exchangeV1(c, cmd(0xE0, 30));
  EXPECT_EQ(exchangeV1(c, cmd(0x10, 30)).at(6), 2);
  sim.setPaperOut(false);
  EXPECT_EQ(exchangeV1(c, cmd(0x10, 30)).at(6), 3);
  EXPECT_EQ(exchangeV1(c, cmd(0xB0, 30)), hex("B0 00 1E"));
  EXPECT_EQ(exchangeV1(c, cmd(0x10, 30)).at(6), 0);

  // Submode 5 sticks after the 0x40 document, and further printing gets 80 (0x50) until
  // setStuckSubmode(nullopt) clears it.
  sim.addFault(Fault::stuckSubmode(0x40, 5, 0ms));
  exchangeV1(c, cmd(0x40, 30));
  EXPECT_EQ(exchangeV1(c, cmd(0x10, 30)).at(6), 5);
  EXPECT_EQ(exchangeV1(c, cmd(0x40, 30)), hex("40 50"));
  sim.setStuckSubmode(std::nullopt);
  EXPECT_EQ(exchangeV1(c, cmd(0x10, 30)).at(6), 0);
}

// ---- V2 ----

class V2Client {
 public:
  explicit V2Client(std::uint16_t port) : c(port) {}

  // Reads one packet; nothing when none completes in time.
  std::optional<wire::V2Packet> receive(std::chrono::milliseconds timeout = 2000ms,
                                        wire::V2Decoder::Event* event = nullptr) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // One-byte reads limited to 50 ms let the deadline be checked between bytes; Invalid events
      // are skipped so reading continues into the next packet.
      Bytes b = c.read(1, 50ms);
      if (b.empty()) continue;
      auto e = decoder.feed(b[0]);
      if (e == wire::V2Decoder::Event::None) continue;
      if (event) *event = e;
      if (e == wire::V2Decoder::Event::Packet) return decoder.packet();
      // A BadCrc ends the wait with nothing, and the event is still reported through `event`.
      if (e == wire::V2Decoder::Event::BadCrc) return std::nullopt;
    }
    return std::nullopt;
  }

  // Keeps partial packet state across receive() calls.
  RawClient c;
  wire::V2Decoder decoder;
};

TEST(SimSessionV2, HandShakeAndPacketNumbers) {
  Simulator sim;
  V2Client h(sim.startTcp(Protocol::V2));
  // The handshake is an empty packet with LEN 0 and CRC 0x1D0F, sent low byte first.
  h.c.send(hex("8F 00 00 0F 1D"));
  auto hs = h.receive();
  ASSERT_TRUE(hs);
  EXPECT_FALSE(hs->handshake);  // the answer carries the device's packet number
  EXPECT_TRUE(hs->body.empty());
  // Requests use the device's number plus one, wrapping at 16 bits.
  std::uint16_t next = static_cast<std::uint16_t>(hs->number + 1);

  h.c.send(wire::v2Packet(next, cmd(0x10, 30)));
  auto a = h.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->number, next);
  EXPECT_EQ(Bytes(a->body.begin(), a->body.begin() + 3), hex("10 00 1E"));

  // The same request again: the same answer, not executed twice.
  h.c.send(wire::v2Packet(next, cmd(0x10, 30)));
  auto again = h.receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->wire, a->wire);
  // A repeated packet number gets the stored answer without running the command; a new number runs
  // it.
  EXPECT_EQ(sim.commands().size(), 1u);

  h.c.send(wire::v2Packet(static_cast<std::uint16_t>(next + 1), cmd(0x10, 30)));
  ASSERT_TRUE(h.receive());
  EXPECT_EQ(sim.commands().size(), 2u);

  // Plain transfer is V1's.
  h.c.send(wire::v2Packet(static_cast<std::uint16_t>(next + 2), hex("FE 05 00 00 00 00")));
  auto fe = h.receive();
  ASSERT_TRUE(fe);
  // 0xFE over V2 gets 55 (0x37), and plain transfer stays off, yet the request is still recorded.
  EXPECT_EQ(fe->body, hex("FE 37"));
  EXPECT_FALSE(sim.state().plainTransfer);
  // With next advanced, next + 2 is the original next + 3, a number not used yet, so the broken
  // packet cannot count as a repeat.
  next = static_cast<std::uint16_t>(next + 1);

  // A request with a broken CRC gets no answer.
  Bytes broken = wire::v2Packet(static_cast<std::uint16_t>(next + 2), cmd(0x10, 30));
  // A packet whose CRC fails gets no answer and adds no record.
  broken.back() ^= 0x01;
  h.c.send(broken);
  EXPECT_FALSE(h.receive(300ms));
  EXPECT_EQ(sim.commands().size(), 3u);
}

TEST(SimSessionV2, ReceiptSessionAndRepeatedCloseAfterBadCrc) {
  Simulator sim;
  V2Client h(sim.startTcp(Protocol::V2));
  std::uint16_t n = 1;
  // Numbers start at 1 and rise by one per exchange, and each answer must carry its request's
  // number.
  auto exchange = [&](const Bytes& body) {
    h.c.send(wire::v2Packet(n, body));
    auto a = h.receive();
    EXPECT_TRUE(a);
    EXPECT_EQ(a ? a->number : 0, n);
    ++n;
    return a ? a->body : Bytes{};
  };
  std::uint32_t before = sim.state().fsDocumentNumber;
  EXPECT_EQ(exchange(cmd(0xE0, 30)), hex("E0 00 1E"));
  EXPECT_EQ(exchange(cmd(0x8D, 30, {0x00})), hex("8D 00 1E"));
  EXPECT_EQ(exchange(cmd(0xFF46, 30, position(1000000, 9100, 9100))), hex("FF 46 00"));

  // The close answer arrives broken; the host repeats the request with the
  // same packet number and gets the answer of the one receipt closed.
  sim.addFault(Fault::badChecksum(0xFF45));
  h.c.send(wire::v2Packet(n, cmd(0xFF45, 30, closeFields(9100))));
  wire::V2Decoder::Event e = wire::V2Decoder::Event::None;
  // The corrupted close answer is reported as BadCrc; the host then resends with the same n.
  EXPECT_FALSE(h.receive(2000ms, &e));
  EXPECT_EQ(e, wire::V2Decoder::Event::BadCrc);
  h.c.send(wire::v2Packet(n, cmd(0xFF45, 30, closeFields(9100))));
  auto a = h.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(Bytes(a->body.begin(), a->body.begin() + 3), hex("FF 45 00"));
  DeviceState s = sim.state();
  // The count rises by 2, for the shift opening and the single receipt; the repeated 0xFF45 was
  // answered from the stored reply.
  EXPECT_EQ(s.fsDocumentNumber, before + 2);
  EXPECT_EQ(s.closedReceipts.size(), 1u);
  EXPECT_EQ(sim.commands(0xFF45).size(), 1u);
}

TEST(SimSessionV2, StaleAnswerCarriesTheOldPacketNumber) {
  Simulator sim;
  V2Client h(sim.startTcp(Protocol::V2));
  h.c.send(wire::v2Packet(1, cmd(0x10, 30)));
  auto first = h.receive();
  ASSERT_TRUE(first);
  sim.addFault(Fault::staleAnswer(0x11));
  h.c.send(wire::v2Packet(2, cmd(0x11, 30)));
  auto stale = h.receive();
  ASSERT_TRUE(stale);
  // The stale answer carries the first request's number 1 and its body; resending number 2 gets
  // the real 0x11 answer.
  EXPECT_EQ(stale->number, 1);
  EXPECT_EQ(stale->body, first->body);
  h.c.send(wire::v2Packet(2, cmd(0x11, 30)));
  auto real = h.receive();
  ASSERT_TRUE(real);
  EXPECT_EQ(real->number, 2);
  EXPECT_EQ(real->body.at(0), 0x11);
  EXPECT_EQ(sim.commands(0x11).size(), 1u);
}

TEST(SimSessionV2, RequestRepeatedAfterADropIsNotExecutedTwice) {
  Simulator sim;
  auto port = sim.startTcp(Protocol::V2);
  sim.addFault(Fault::dropAfterExecute(0xE0));
  {
    V2Client h(port);
    h.c.send(wire::v2Packet(7, cmd(0xE0, 30)));
    EXPECT_TRUE(h.c.closedByPeer());
  }
  EXPECT_TRUE(sim.state().shiftOpen);
  V2Client h(port);
  // Number 7 on a new connection still finds the stored answer, so the shift number stays 1.
  h.c.send(wire::v2Packet(7, cmd(0xE0, 30)));
  auto a = h.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, hex("E0 00 1E"));
  EXPECT_EQ(sim.state().shiftNumber, 1);
  EXPECT_EQ(sim.commands(0xE0).size(), 1u);
}

// A request the device refused is taken too: repeated with the same number
// (the host missed the refusal), it gets the refusal again and does not run.
TEST(SimSessionV2, RefusedRequestRepeatedGetsTheRefusalAgain) {
  Simulator sim;
  auto port = sim.startTcp(Protocol::V2);
  // Forces result 0x73; the refusal is stored under number 7 like any other answer.
  sim.addFault(Fault::result(0xE0, 0x73));
  V2Client h(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    h.c.send(wire::v2Packet(7, cmd(0xE0, 30)));
    auto a = h.receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->number, 7);
    EXPECT_EQ(a->body, hex("E0 73")) << attempt;
  }
  EXPECT_FALSE(sim.state().shiftOpen);
  EXPECT_EQ(sim.commands(0xE0).size(), 1u);
}

// A host that repeats its request with the same packet number until it gets
// an answer (reconnecting when dropped) never makes the device open a shift
// twice, whichever fault strikes.
TEST(SimSessionV2, EveryFaultLeavesAtMostOneShiftOpening) {
  // Each fault kind armed on 0xE0 gets a fresh simulator and connection.
  for (const Fault& fault : Fault::everyKind(0xE0)) {
    SCOPED_TRACE(Fault::name(fault.kind));
    Simulator sim;
    auto port = sim.startTcp(Protocol::V2);
    sim.addFault(fault);
    auto h = std::make_unique<V2Client>(port);
    std::optional<wire::V2Packet> answer;
    // Up to four sends of packet 1, stopping once an answer numbered 1 arrives, so a stale answer
    // with another number does not end the loop.
    for (int attempt = 0; attempt < 4 && !(answer && answer->number == 1); ++attempt) {
      h->c.send(wire::v2Packet(1, cmd(0xE0, 30)));
      answer = h->receive(500ms);
      auto sent = sim.commands(0xE0);
      // rfind("drop", 0) == 0 tests that the first fault name starts with "drop"; only then is the
      // closed connection replaced.
      bool dropped = !sent.empty() && !sent.back().faults.empty() && sent.back().faults[0].rfind("drop", 0) == 0;
      if (!answer && dropped) h = std::make_unique<V2Client>(port);
    }
    std::size_t executed = 0;
    for (auto& r : sim.commands(0xE0)) executed += r.executed;
    // At most one execution, and shiftNumber must equal the count, 0 or 1.
    EXPECT_LE(executed, 1u);
    EXPECT_EQ(sim.state().shiftNumber, executed);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->number, 1);
  }
}

#if !defined(_WIN32)
// The slave side of the simulator's pseudo-terminal, raw, as a host opens it.
int openRawLine(const std::string& path) {
  // O_NOCTTY keeps the terminal from becoming the process's controlling terminal, and raw mode
  // turns off echo and line editing so bytes pass unchanged. The descriptor is returned even if
  // the mode could not be set; -1 means open failed.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  termios tio{};
  if (fd >= 0 && ::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
  }
  return fd;
}

// Up to `n` bytes, waiting at most two seconds for them.
Bytes readLine(int fd, std::size_t n) {
  Bytes out;
  auto until = std::chrono::steady_clock::now() + 2000ms;
  // Polls in 50 ms steps and never asks for more than is still wanted, so later bytes stay for the
  // next call.
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    std::uint8_t buf[64];
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got > 0) out.insert(out.end(), buf, buf + got);
  }
  return out;
}

TEST(SimSessionPty, V1OverAPseudoTerminal) {
  Simulator sim;
  std::string path = sim.startPty(Protocol::V1);
  int fd = openRawLine(path);
  ASSERT_GE(fd, 0) << path;
  std::uint8_t enq = ENQ;
  ASSERT_EQ(::write(fd, &enq, 1), 1);
  EXPECT_EQ(readLine(fd, 1), Bytes{NAK});
  Bytes f = v1(cmd(0xE0, 30));
  ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  // ACK, then STX, LEN 3, E0 00 1E and the LRC 03^E0^00^1E = FD.
  EXPECT_EQ(readLine(fd, 7), hex("06 02 03 E0 00 1E FD"));
  std::uint8_t ack = ACK;
  ASSERT_EQ(::write(fd, &ack, 1), 1);
  ::close(fd);
  EXPECT_TRUE(sim.state().shiftOpen);
}

// A paced line: at 1200 baud a byte takes 8.3 ms each way, so an answer comes
// no sooner than the request's and its own bytes could cross the wire. Every
// byte is counted, both ways.
TEST(SimSessionPty, PacedLineTakesTheWireTime) {
  DeviceConfig config;
  config.lineBaud = 1200;
  Simulator sim(config);
  std::string path = sim.startPty(Protocol::V1);
  int fd = openRawLine(path);
  ASSERT_GE(fd, 0) << path;
  // 1/120 s per byte, which is 1200 baud at ten bits per byte.
  const auto byteTime = std::chrono::microseconds(8333);
  auto start = std::chrono::steady_clock::now();
  std::uint8_t enq = ENQ;
  ASSERT_EQ(::write(fd, &enq, 1), 1);
  EXPECT_EQ(readLine(fd, 1), Bytes{NAK});
  // ENQ in and NAK out take two byte times.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * byteTime);

  Bytes f = v1(cmd(0x10, 30));
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  const Bytes answer = readLine(fd, 1);
  // The ACK cannot arrive before the f.size() request bytes and its own byte have crossed the
  // line.
  EXPECT_GE(std::chrono::steady_clock::now() - start, (f.size() + 1) * byteTime);
  ASSERT_EQ(answer, Bytes{ACK});
  const Bytes head = readLine(fd, 2);
  ASSERT_EQ(head.size(), 2u);
  const std::size_t length = head[1];
  EXPECT_EQ(readLine(fd, length + 1).size(), length + 1);
  // ACK, STX, LEN, the body of `length` bytes and the LRC add 4 + length byte times.
  EXPECT_GE(std::chrono::steady_clock::now() - start, (f.size() + 4 + length) * byteTime);
  std::uint8_t ack = ACK;
  ASSERT_EQ(::write(fd, &ack, 1), 1);
  // Gives the final ACK time to reach the simulator before traffic is read.
  std::this_thread::sleep_for(100ms);
  const LineTraffic traffic = sim.traffic();
  // Received: ENQ, the frame and the ACK. Sent: NAK, then ACK, STX, LEN, the body and the LRC.
  EXPECT_EQ(traffic.received, 1 + f.size() + 1);
  EXPECT_EQ(traffic.sent, 1 + 4 + length);
  ::close(fd);
}
#endif

TEST(SimLifecycle, StopIsCleanAndRepeatable) {
  Simulator sim;
  auto port = sim.startTcp(Protocol::V1);
  EXPECT_TRUE(sim.running());
  // A second start while running throws.
  EXPECT_THROW(sim.startTcp(Protocol::V1), std::runtime_error);
  RawClient c(port);
  sim.stop();
  EXPECT_FALSE(sim.running());
  // stop closes the open connection; a second stop changes nothing, and the simulator can start
  // again with another protocol on a nonzero port.
  EXPECT_TRUE(c.closedByPeer());
  sim.stop();
  auto again = sim.startTcp(Protocol::V2);
  EXPECT_NE(again, 0);
}

}  // namespace
}  // namespace kktsim
