/*
 * Runs the simulated device on a background thread that accepts one host connection at a time and
 * speaks protocol V1 or V2 over it. Each received command goes through handle, which counts armed
 * faults, runs the Device model or a fault's result, stores a CommandRecord and returns an
 * Exchange telling the serving loop what to send, delay, corrupt or drop. The mutex guards the
 * device, the records, the faults and the trace; the public setters take it, and waiters on
 * `changed` are woken whenever a record or a connection is added. Starting twice throws; stop,
 * which the destructor also calls, joins the thread.
 */
#include "sim/simulator.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sim/device.hpp"
#include "sim/framing.hpp"
#include "sim/link.hpp"

namespace kktsim {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- records and faults -------------------------------------------------------

std::optional<std::uint64_t> CommandRecord::number(const std::string& name) const {
  // An absent field gives nullopt rather than 0, so a test such as number("table") == 2u is false
  // when the field was never recorded.
  auto it = numbers.find(name);
  if (it == numbers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> CommandRecord::text(const std::string& name) const {
  auto it = texts.find(name);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

namespace {
// Fills the fields every kind shares; the named constructors below add the kind's value, delay or
// bytes.
Fault make(Fault::Kind kind, std::uint16_t code, unsigned occurrence) {
  Fault f;
  f.kind = kind;
  f.code = code;
  f.occurrence = occurrence;
  return f;
}
}  // namespace

// value is the result byte answered in place of running the command.
Fault Fault::result(std::uint16_t code, int result, unsigned occurrence) {
  Fault f = make(Kind::Result, code, occurrence);
  f.value = result;
  return f;
}
Fault Fault::late(std::uint16_t code, std::chrono::milliseconds delay, unsigned occurrence) {
  Fault f = make(Kind::Delay, code, occurrence);
  f.delay = delay;
  return f;
}
Fault Fault::slowAnswer(std::uint16_t code, std::chrono::milliseconds delay, unsigned occurrence) {
  Fault f = make(Kind::SlowAnswer, code, occurrence);
  f.delay = delay;
  return f;
}
// keepBytes is how much of the answer body is kept; handle clamps it to at least 1.
Fault Fault::shortReply(std::uint16_t code, int keepBytes, unsigned occurrence) {
  Fault f = make(Kind::ShortReply, code, occurrence);
  f.value = keepBytes;
  return f;
}
// keepWireBytes counts bytes of what is actually written, stray bytes and a V1 ACK included, not
// bytes of the body.
Fault Fault::cutFrame(std::uint16_t code, int keepWireBytes, unsigned occurrence) {
  Fault f = make(Kind::CutFrame, code, occurrence);
  f.value = keepWireBytes;
  return f;
}
Fault Fault::badChecksum(std::uint16_t code, unsigned occurrence) { return make(Kind::BadChecksum, code, occurrence); }
Fault Fault::nakInsteadOfAck(std::uint16_t code, unsigned occurrence) {
  return make(Kind::NakInsteadOfAck, code, occurrence);
}
Fault Fault::strayBytes(std::uint16_t code, Bytes bytes, unsigned occurrence) {
  Fault f = make(Kind::StrayBytes, code, occurrence);
  f.bytes = std::move(bytes);
  return f;
}
Fault Fault::wrongCode(std::uint16_t code, unsigned occurrence) { return make(Kind::WrongCode, code, occurrence); }
Fault Fault::staleAnswer(std::uint16_t code, unsigned occurrence) { return make(Kind::StaleAnswer, code, occurrence); }
Fault Fault::dropBeforeExecute(std::uint16_t code, unsigned occurrence) {
  return make(Kind::DropBeforeExecute, code, occurrence);
}
Fault Fault::dropAfterExecute(std::uint16_t code, unsigned occurrence) {
  return make(Kind::DropAfterExecute, code, occurrence);
}
// A hold of 0 keeps the device silent until the host closes; see playDead.
Fault Fault::goSilent(std::uint16_t code, std::chrono::milliseconds hold, unsigned occurrence) {
  Fault f = make(Kind::GoSilent, code, occurrence);
  f.delay = hold;
  return f;
}
// value carries the submode and delay how long the device stays stuck in it.
Fault Fault::stuckSubmode(std::uint16_t code, std::uint8_t submode, std::chrono::milliseconds hold,
                          unsigned occurrence) {
  Fault f = make(Kind::StuckSubmode, code, occurrence);
  f.value = submode;
  f.delay = hold;
  return f;
}
Fault Fault::paperOut(std::uint16_t code, unsigned occurrence) { return make(Kind::PaperOut, code, occurrence); }

// One fault of each kind except GoSilent, with fixed sample parameters. shortReply keeps 3 bytes
// for codes above 0xFF and 2 otherwise, which is just the code and the result byte of the answer.
std::vector<Fault> Fault::everyKind(std::uint16_t code) {
  return {result(code, 80),
          late(code, 200ms),
          slowAnswer(code, 200ms),
          shortReply(code, code > 0xFF ? 3 : 2),
          cutFrame(code, 3),
          badChecksum(code),
          nakInsteadOfAck(code),
          strayBytes(code, {0x00, 0x11}),
          wrongCode(code),
          staleAnswer(code),
          dropBeforeExecute(code),
          dropAfterExecute(code),
          stuckSubmode(code, 5, 300ms),
          paperOut(code)};
}

// These names end up in CommandRecord::faults and in the trace; "?" is only reached for a value
// outside the enum.
const char* Fault::name(Kind kind) {
  switch (kind) {
    case Kind::Result: return "result";
    case Kind::Delay: return "late";
    case Kind::SlowAnswer: return "slow-answer";
    case Kind::ShortReply: return "short-reply";
    case Kind::CutFrame: return "cut-frame";
    case Kind::BadChecksum: return "bad-checksum";
    case Kind::NakInsteadOfAck: return "nak-instead-of-ack";
    case Kind::StrayBytes: return "stray-bytes";
    case Kind::WrongCode: return "wrong-code";
    case Kind::StaleAnswer: return "stale-answer";
    case Kind::DropBeforeExecute: return "drop-before-execute";
    case Kind::DropAfterExecute: return "drop-after-execute";
    case Kind::GoSilent: return "go-silent";
    case Kind::StuckSubmode: return "stuck-submode";
    case Kind::PaperOut: return "paper-out";
  }
  return "?";
}

// ---- the simulator ------------------------------------------------------------

// A named namespace rather than an anonymous one: Simulator::Impl, which has
// external linkage, holds these types (its lambdas capture a Reader), which GCC
// reports when this file is compiled inside a larger unit.
namespace serving {

// Buffered byte source over a link that gives up when the simulator stops.
class Reader {
 public:
  Reader(Link& link, const std::atomic<bool>& stop) : link_(link), stop_(stop) {}

  // get returns a byte 0..255 or one of these negative markers, so a caller can test b < 0 for
  // either failure.
  static constexpr int kTimeout = -1;
  static constexpr int kGone = -2;

  // Buffered bytes are served first; otherwise the link is read in slices of at most 50 ms so stop
  // is noticed quickly while the whole wait stays within `timeout`. Example: 120 ms gives reads of
  // 50, 50 and about 20 ms. A timeout below 1 ms returns kTimeout at once without reading.
  int get(std::chrono::milliseconds timeout) {
    if (pos_ < len_) return buf_[pos_++];
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (stop_) return kGone;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return kTimeout;
      int n = link_.read(buf_, sizeof buf_, std::min<std::chrono::milliseconds>(left, 50ms));
      if (n < 0) return kGone;
      if (n > 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return buf_[pos_++];
      }
    }
  }
  // Only the byte last returned by get can be pushed back, since get leaves pos_ just past it; at
  // pos_ 0 nothing happens.
  void unget() {
    if (pos_ > 0) --pos_;
  }

 private:
  Link& link_;
  const std::atomic<bool>& stop_;
  std::uint8_t buf_[512];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// What the protocol layer is to do with one received command.
struct Exchange {
  // Answer sends reply; Nak sends a V1 NAK; Silent ignores the command; Drop closes the link; Dead
  // swallows input for deadFor.
  enum class Action { Answer, Nak, Silent, Drop, Dead } action = Action::Answer;
  std::chrono::milliseconds deadFor{0};  // Dead: 0 until the host closes
  Bytes reply;        // the answer body to send
  Bytes trueReply;    // the device's own answer (before faults), when it executed
  bool executed = false;
  bool stale = false; // V2: send the previous answer packet instead
  // How long to wait before the answer leaves.
  std::chrono::milliseconds delay{0};
  bool ackFirst = false;  // V1: the ACK goes before the delay
  Bytes stray;
  bool badChecksum = false;
  // When set, what is written for this answer is cut to this many bytes, stray bytes included.
  std::optional<std::size_t> cut;
};

}  // namespace serving

// State shared between the serving thread and the public Simulator methods.
struct Simulator::Impl {
  using Reader = serving::Reader;
  using Exchange = serving::Exchange;

  explicit Impl(DeviceConfig config) : device(std::move(config)) {}

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Device device;
  std::vector<CommandRecord> records;
  // seen counts matching commands since the fault was added: a fault with occurrence n fires on
  // its nth match and is then removed, while occurrence 0 fires on every match and stays armed.
  struct ArmedFault {
    Fault fault;
    unsigned seen = 0;
  };
  std::vector<ArmedFault> faults;
  std::uint64_t sequence = 0;
  std::size_t connections = 0;
  // The last untampered answer body, handed out by a StaleAnswer fault.
  Bytes previousReply;
  std::function<void(const std::string&)> trace;

  Protocol protocol = Protocol::V1;
  std::unique_ptr<Endpoint> endpoint;
  std::thread thread;
  // Atomic because the serving thread reads them while public methods write them.
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  // V1 only: how long to wait for the host's ACK, NAK or ENQ after an answer.
  std::chrono::milliseconds ackWait{1000};
  // Longest gap allowed between bytes inside one frame or packet.
  std::chrono::milliseconds byteTimeout{500};
  // Per-byte wire time for a paced pseudo-terminal; 0 leaves the line unpaced.
  std::chrono::nanoseconds lineByteTime{0};
  // A slow device: each output leaves no sooner than this after the one
  // before it, and what arrives meanwhile waits its turn.
  std::atomic<std::int64_t> outputPaceMs{0};
  // Only the serving thread touches it, inside output.
  Clock::time_point lastOutput{};
  std::atomic<std::uint64_t> bytesReceived{0};
  std::atomic<std::uint64_t> bytesSent{0};

  // Counts what passes through a connection.
  class CountedLink : public Link {
   public:
    CountedLink(std::unique_ptr<Link> inner, Impl& impl) : inner_(std::move(inner)), impl_(impl) {}
    int read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) override {
      const int n = inner_->read(buffer, size, timeout);
      // Only positive counts are added, so a quiet read (0) or a gone host (-1) leaves the counter
      // alone.
      if (n > 0) impl_.bytesReceived += static_cast<std::uint64_t>(n);
      return n;
    }
    bool write(const std::uint8_t* data, std::size_t size) override {
      const bool ok = inner_->write(data, size);
      if (ok) impl_.bytesSent += size;
      return ok;
    }
    void close() override { inner_->close(); }
    bool dropsConnection() const override { return inner_->dropsConnection(); }

   private:
    std::unique_ptr<Link> inner_;
    Impl& impl_;
  };

  // Does nothing when no trace callback is set.
  void say(const std::string& line) {
    if (trace) trace(line);
  }

  // stop is cleared before the thread starts, so a Simulator can be started again after halt.
  void start(std::unique_ptr<Endpoint> ep, Protocol p) {
    endpoint = std::move(ep);
    protocol = p;
    stop = false;
    running = true;
    thread = std::thread([this] { run(); });
  }

  // The thread is joined before the endpoint is released because run uses it until it sees stop;
  // safe to call when never started, as the thread is then not joinable.
  void halt() {
    stop = true;
    if (thread.joinable()) thread.join();
    endpoint.reset();
    running = false;
  }

  // Connections are served strictly one after another: no accept happens while a host is being
  // served. Each accepted link is wrapped for byte counting and numbered from 1, and waiters on
  // `changed` see the new count.
  void run() {
    while (!stop) {
      auto accepted = endpoint->accept(100ms);
      if (!accepted) continue;
      auto link = std::make_unique<CountedLink>(std::move(accepted), *this);
      std::size_t id;
      {
        std::lock_guard lock(mutex);
        id = ++connections;
      }
      changed.notify_all();
      if (!reachable) {
        refuse(*link, id);
        continue;
      }
      if (link->dropsConnection()) say("connection " + std::to_string(id) + " accepted");
      if (protocol == Protocol::V1) serveV1(*link, id);
      else serveV2(*link, id);
      // The link is closed even when the serve loop ended because of stop; on a pseudo-terminal
      // this only flushes pending bytes.
      link->close();
      {
        std::lock_guard lock(mutex);
        device.connectionClosed();
      }
      // Only TCP connections are announced, since a pseudo-terminal hands out the same line again
      // and again.
      if (link->dropsConnection()) say("connection " + std::to_string(id) + " closed");
    }
  }

  // Whether new connections reach the device (Simulator::setReachable).
  std::atomic<bool> reachable{true};

  // A connection while the device is unreachable: a TCP bridge whose device is
  // off closes it at once; a serial line stays silent until the device is back.
  void refuse(Link& link, std::size_t id) {
    // On a serial line, input is read and thrown away in 50 ms slices until the device is
    // reachable again, stop is set or the host has gone; the line is then closed and run accepts
    // again.
    say("connection " + std::to_string(id) + " refused: the device is unreachable");
    if (link.dropsConnection()) {
      link.close();
      return;
    }
    std::uint8_t discard[64];
    while (!stop && !reachable && link.read(discard, sizeof discard, 50ms) >= 0) {
    }
    link.close();
  }

  // A dead peer: whatever arrives is swallowed, nothing is answered and the
  // connection is not closed, until the host closes it or `hold` passes (0:
  // until the host closes). Returns false when the link is gone.
  bool playDead(Reader& r, std::chrono::milliseconds hold) {
    // With hold 0 the deadline is never checked, so only a gone link or stop ends the wait; stop
    // also returns false, which ends the serve loop. Timeouts of the 50 ms reads just loop.
    auto until = Clock::now() + hold;
    while (!stop) {
      if (hold.count() > 0 && Clock::now() >= until) return true;
      if (r.get(50ms) == Reader::kGone) return false;
    }
    return false;
  }

  // Writes one output of the device, paced.
  bool output(Link& link, const Bytes& b) {
    // Example: pace 200 ms, last output at t=0 and a new answer ready at t=50 sleep 151 ms, the
    // extra millisecond covering truncation, before writing. lastOutput moves only while pacing is
    // on, so pacing switched on later measures from an old time and does not wait the first time.
    const std::chrono::milliseconds pace{outputPaceMs.load()};
    if (pace.count() > 0) {
      const auto due = lastOutput + pace;
      const auto now = Clock::now();
      if (now < due) sleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + 1ms);
      lastOutput = Clock::now();
    }
    return link.write(b.data(), b.size());
  }

  // Sleeps in slices of at most 10 ms so stop cuts a long fault delay short; callers check stop
  // afterwards. A zero or negative d returns at once.
  void sleepFor(std::chrono::milliseconds d) {
    auto until = Clock::now() + d;
    while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 10ms));
  }

  // Runs one command through the faults and the device model.
  Exchange handle(const Bytes& body, const Bytes& wire, std::uint16_t packetNumber, std::size_t connection) {
    // Everything up to records.push_back happens under the mutex, so the device, the armed faults
    // and the records change together; the trace line is built inside but said only after
    // unlocking and notifying.
    Exchange ex;
    std::string line;
    {
      std::lock_guard lock(mutex);
      CommandRecord rec;
      rec.sequence = ++sequence;
      rec.connection = connection;
      rec.body = body;
      rec.wire = wire;
      rec.packetNumber = packetNumber;
      rec.code = Device::commandCode(body);

      std::vector<Fault> fired;
      // A fault without a code matches every command. Example: occurrence 2 on code 0x10 lets the
      // first 0x10 through, fires on the second and is gone before the third.
      for (auto it = faults.begin(); it != faults.end();) {
        if (!it->fault.code || *it->fault.code == rec.code) {
          ++it->seen;
          if (it->fault.occurrence == 0 || it->seen == it->fault.occurrence) {
            fired.push_back(it->fault);
            if (it->fault.occurrence != 0) {
              it = faults.erase(it);
              continue;
            }
          }
        }
        ++it;
      }
      // Returns the first fired fault of a kind, so when two of the same kind fire together only
      // the first one's parameters count.
      auto has = [&](Fault::Kind k) -> const Fault* {
        for (auto& f : fired)
          if (f.kind == k) return &f;
        return nullptr;
      };
      for (auto& f : fired) rec.faults.push_back(Fault::name(f.kind));

      // DropBeforeExecute outranks everything: the device is not touched and no reply is recorded.
      // NakInsteadOfAck comes next and becomes a NAK in V1 but no answer at all in V2.
      if (has(Fault::Kind::DropBeforeExecute)) {
        ex.action = Exchange::Action::Drop;
      } else if (has(Fault::Kind::NakInsteadOfAck)) {
        ex.action = protocol == Protocol::V1 ? Exchange::Action::Nak : Exchange::Action::Silent;
      } else {
        Bytes reply;
        if (protocol == Protocol::V2 && rec.code == 0xFE) {
          // Plain transfer belongs to protocol V1.
          reply = Device::resultReply(rec.code, 55);
          device.setLastResult(55);
        } else if (const Fault* f = has(Fault::Kind::Result)) {
          reply = Device::resultReply(rec.code, static_cast<std::uint8_t>(f->value));
          device.setLastResult(static_cast<std::uint8_t>(f->value));
          // The record still names the password the host sent.
          if (body.size() >= (rec.code > 0xFF ? 6u : 5u) && rec.code != 0xFC && rec.code != 0xF7 && rec.code != 0x6B &&
              rec.code != 0xFE) {
            // The password is the four bytes after the command code, little-endian: one code byte
            // for codes up to 0xFF, two above. Example: with a one-byte code, body bytes 1..4 = 1E
            // 00 00 00 give 30.
            std::size_t at = rec.code > 0xFF ? 2 : 1;
            rec.password = static_cast<std::uint32_t>(body[at] | (body[at + 1] << 8) | (body[at + 2] << 16) |
                                                      (std::uint32_t{body[at + 3]} << 24));
          }
        } else {
          // Only this branch runs the device model and marks the record executed.
          reply = device.execute(body, rec);
          rec.executed = true;
        }
        rec.reply = reply;
        // trueReply keeps the answer before any answer fault, so V2 can resend it for a repeated
        // request.
        ex.trueReply = reply;
        ex.executed = rec.executed;
        // StuckSubmode and PaperOut change the device after this reply was produced, so they show
        // in later commands, not in this answer.
        if (const Fault* f = has(Fault::Kind::StuckSubmode))
          device.setStuckSubmode(static_cast<std::uint8_t>(f->value), f->delay);
        if (has(Fault::Kind::PaperOut)) device.paperRunsOut();
        // These two act after the device ran: the command took effect but the host never receives
        // its answer.
        if (has(Fault::Kind::DropAfterExecute)) {
          ex.action = Exchange::Action::Drop;
        } else if (const Fault* f = has(Fault::Kind::GoSilent)) {
          ex.action = Exchange::Action::Dead;
          ex.deadFor = f->delay;
        } else {
          // Answer faults apply in order: truncate, flip the low bit of the code byte, then maybe
          // replace everything with the previous answer, so a stale answer discards the first two.
          // Example: a 5-byte reply with ShortReply 2 keeps 2 bytes; a value of 0 or less keeps 1.
          Bytes sent = reply;
          if (const Fault* f = has(Fault::Kind::ShortReply))
            sent.resize(std::min<std::size_t>(sent.size(), static_cast<std::size_t>(std::max(f->value, 1))));
          std::size_t codeAt = rec.code > 0xFF ? 1 : 0;
          if (has(Fault::Kind::WrongCode) && sent.size() > codeAt) sent[codeAt] ^= 0x01;
          if (has(Fault::Kind::StaleAnswer)) {
            ex.stale = true;
            if (!previousReply.empty()) sent = previousReply;
          }
          // Always the untampered reply, so the next StaleAnswer repeats this command's real
          // answer.
          previousReply = reply;
          ex.reply = sent;
          std::size_t resultAt = rec.code > 0xFF ? 2 : 1;
          // The byte after the code in what is actually sent, or -1 when the answer is too short
          // to hold one.
          rec.result = sent.size() > resultAt ? sent[resultAt] : -1;
          // SlowAnswer is checked after Delay, so when both fire its delay wins and the V1 ACK
          // also goes first.
          if (const Fault* f = has(Fault::Kind::Delay)) ex.delay = f->delay;
          if (const Fault* f = has(Fault::Kind::SlowAnswer)) {
            ex.delay = f->delay;
            ex.ackFirst = true;
          }
          if (const Fault* f = has(Fault::Kind::StrayBytes)) ex.stray = f->bytes;
          ex.badChecksum = has(Fault::Kind::BadChecksum) != nullptr;
          if (const Fault* f = has(Fault::Kind::CutFrame)) ex.cut = static_cast<std::size_t>(std::max(f->value, 0));
        }
      }
      if (trace) {
        char head[64];
        std::snprintf(head, sizeof head, "#%llu cmd %02X%s", static_cast<unsigned long long>(rec.sequence),
                      rec.code, rec.executed ? "" : " (not executed)");
        line = head;
        if (rec.result >= 0) line += " result " + std::to_string(rec.result);
        // A password written into table 2 stays out of the trace like the
        // password of each command.
        bool secret = rec.code == 0x1E && rec.number("table") == 2u && rec.number("field") == 1u;
        // Fields print in the maps' order; only the value field of that table write is masked.
        for (auto& [k, v] : rec.numbers)
          line += " " + k + "=" + (secret && k == "value" ? std::string("***") : std::to_string(v));
        for (auto& [k, v] : rec.texts) line += " " + k + "=\"" + v + "\"";
        for (auto& f : rec.faults) line += " [" + f + "]";
      }
      // Moved only after the trace line was built from it.
      records.push_back(std::move(rec));
    }
    // Notified after unlocking so woken waiters can take the mutex at once.
    changed.notify_all();
    if (!line.empty()) say(line);
    return ex;
  }

  // ---- V1 ----

  bool readExact(Reader& r, Bytes& out, std::size_t n) {
    // Stops at the first missing byte, after a gap longer than byteTimeout, a gone host or stop;
    // out may then hold a partial read, which callers discard.
    for (std::size_t i = 0; i < n; ++i) {
      int b = r.get(byteTimeout);
      if (b < 0) return false;
      out.push_back(static_cast<std::uint8_t>(b));
    }
    return true;
  }

  // Reads one V1 command per turn, either a length-prefixed plain transfer or an STX frame checked
  // by LRC, passes it to handle and carries out the Exchange. A lone ENQ is answered with the
  // pending answer, or with a NAK when there is none.
  void serveV1(Link& link, std::size_t id) {
    Reader r(link, stop);
    std::optional<Bytes> pending;  // ACK + answer frame, until the host acknowledges it
    auto write = [&](const Bytes& b) { return output(link, b); };

    // Waits for the host's verdict on an answer; answers NAK and ENQ with the
    // answer again. Returns false when the link is gone.
    auto awaitAck = [&]() -> bool {
      // At most 16 bytes are taken per answer; after that, or on a timeout, the answer stays
      // pending for the host's next ENQ. Bytes other than those handled here are skipped but still
      // use up a round.
      for (int rounds = 0; rounds < 16; ++rounds) {
        int b = r.get(ackWait);
        if (b == Reader::kGone) return false;
        if (b == Reader::kTimeout) return true;  // kept for the next ENQ
        if (b == wire::kAck) {
          pending.reset();
          return true;
        }
        if (b == wire::kNak || b == wire::kEnq) {
          if (!write(*pending)) return false;
          continue;
        }
        // The STX is pushed back so the main loop reads it as the start of the next frame.
        if (b == wire::kStx) {  // the host moved on to a new command
          pending.reset();
          r.unget();
          return true;
        }
      }
      return true;
    };

    while (!stop) {
      bool plain;
      {
        // Sampled before each command, so a command that switches the transfer mode takes effect
        // from the next one.
        std::lock_guard lock(mutex);
        plain = device.plainTransfer();
      }
      int b = r.get(100ms);
      if (b == Reader::kGone) return;
      if (b == Reader::kTimeout) continue;

      Bytes body, frame;
      if (plain) {
        frame.push_back(static_cast<std::uint8_t>(b));
        // Plain transfer: the first byte is the body length and a length of 0 is ignored; the
        // frame kept for the record is that length byte plus the body.
        if (b == 0 || !readExact(r, body, static_cast<std::size_t>(b))) continue;
        putBytes(frame, body);
      } else if (b == wire::kEnq) {
        if (pending) {
          if (!write(*pending) || !awaitAck()) return;
        } else if (!write({wire::kNak})) {
          return;
        }
        continue;
      } else if (b == wire::kStx) {
        frame.push_back(wire::kStx);
        // STX frame: a length byte, then that many body bytes and one LRC byte. Example: STX 02 AA
        // BB lrc reads 3 bytes into rest and the body is AA BB.
        int len = r.get(byteTimeout);
        if (len < 0) continue;
        frame.push_back(static_cast<std::uint8_t>(len));
        Bytes rest;
        if (len == 0 || !readExact(r, rest, static_cast<std::size_t>(len) + 1)) continue;
        body.assign(rest.begin(), rest.end() - 1);
        putBytes(frame, rest);
        // A bad LRC is answered with NAK and never reaches handle, so no record is made.
        if (wire::lrc(body) != rest.back()) {
          if (!write({wire::kNak})) return;
          continue;
        }
      } else {
        continue;  // stray ACK/NAK or noise
      }

      // A new command replaces any answer the host has not acknowledged.
      pending.reset();
      Exchange ex = handle(body, frame, 0, id);
      // On TCP a Drop ends the connection; on a pseudo-terminal close only flushes, and the same
      // line keeps being served.
      if (ex.action == Exchange::Action::Drop) {
        link.close();
        if (link.dropsConnection()) return;
        continue;
      }
      if (ex.action == Exchange::Action::Dead) {
        if (!playDead(r, ex.deadFor)) return;
        continue;
      }
      if (ex.action == Exchange::Action::Nak) {
        if (!write({wire::kNak})) return;
        continue;
      }
      if (ex.action == Exchange::Action::Silent) continue;
      Bytes out = ex.stray;
      // With ackFirst the ACK, behind any stray bytes, leaves before the delay and the answer
      // frame later without its ACK.
      if (ex.ackFirst && !plain) {
        out.push_back(wire::kAck);
        if (!write(out)) return;
        out.clear();
      }
      sleepFor(ex.delay);
      if (stop) return;

      // A plain answer is a length byte and the body, with no ACK and nothing pending, so an ENQ
      // cannot fetch it again.
      if (plain) {
        Bytes framed{static_cast<std::uint8_t>(ex.reply.size())};
        putBytes(framed, ex.reply);
        putBytes(out, framed);
        if (ex.cut && *ex.cut < out.size()) out.resize(*ex.cut);
        if (!write(out)) return;
        continue;
      }
      Bytes good{wire::kAck};
      putBytes(good, wire::v1Frame(ex.reply));
      Bytes first = good;
      // Only this first sending is corrupted; pending keeps the good copy, so a NAK or ENQ brings
      // the intact answer.
      if (ex.badChecksum) first.back() ^= 0xFF;
      if (ex.ackFirst) first.erase(first.begin());
      putBytes(out, first);
      pending = good;
      // A cut answer is not waited on; it stays pending so an ENQ from the host can fetch it
      // whole.
      if (ex.cut && *ex.cut < out.size()) {
        out.resize(*ex.cut);
        if (!write(out)) return;
        continue;
      }
      if (!write(out) || !awaitAck()) return;
    }
  }

  // ---- V2 ----

  // V2 packet bookkeeping. It outlives a connection: the device does not know
  // that the host reconnected, and a request repeated after a reconnect must
  // not run twice.
  std::uint16_t lastNumber = 0;
  // Empty until the device first takes a request, so nothing counts as a repeat before that.
  std::optional<Bytes> lastBody;
  Bytes lastAnswer, previousAnswer;

  // Bytes go through the V2 decoder: inside a packet each byte may take up to byteTimeout, while
  // between packets the loop polls every 100 ms.
  void serveV2(Link& link, std::size_t id) {
    Reader r(link, stop);
    wire::V2Decoder decoder;
    auto write = [&](const Bytes& b) { return output(link, b); };

    while (!stop) {
      int b = r.get(decoder.inPacket() ? byteTimeout : 100ms);
      if (b == Reader::kGone) return;
      if (b == Reader::kTimeout) {
        decoder.reset();  // a packet that stops in the middle is dropped
        continue;
      }
      auto ev = decoder.feed(static_cast<std::uint8_t>(b));
      if (ev != wire::V2Decoder::Event::Packet) continue;
      wire::V2Packet pk = decoder.packet();
      // A handshake is answered with an empty packet carrying the last accepted packet number.
      if (pk.handshake) {
        if (!write(wire::v2Packet(lastNumber, {}))) return;
        continue;
      }
      // A repeat has the same number and body as the last accepted request. The most recent
      // matching record counts it, and the stored fault-free answer is written again, paced but
      // without this command's faults.
      if (lastBody && pk.number == lastNumber && pk.body == *lastBody) {
        // The host did not get the answer: send it again, do not execute twice.
        {
          std::lock_guard lock(mutex);
          for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->packetNumber == pk.number && it->body == pk.body) {
              ++it->repeats;
              break;
            }
          }
        }
        if (!write(lastAnswer)) return;
        continue;
      }
      Exchange ex = handle(pk.body, pk.wire, pk.number, id);
      // trueReply is empty after DropBeforeExecute or NakInsteadOfAck, so such requests leave the
      // bookkeeping alone and a repeat of them runs.
      if (!ex.trueReply.empty()) {
        // The device took the request (ran it, or refused it with a result):
        // a repeat gets this answer again, even when it never leaves.
        lastNumber = pk.number;
        lastBody = pk.body;
        previousAnswer = lastAnswer;
        lastAnswer = wire::v2Packet(pk.number, ex.trueReply);
      }
      if (ex.action == Exchange::Action::Drop) {
        link.close();
        if (link.dropsConnection()) return;
        continue;
      }
      if (ex.action == Exchange::Action::Dead) {
        if (!playDead(r, ex.deadFor)) return;
        // Reset so the next packet is decoded from a clean start after the swallowed input.
        decoder.reset();
        continue;
      }
      // Nak and Silent both send nothing here, since handle turns NakInsteadOfAck into Silent for
      // V2.
      if (ex.action != Exchange::Action::Answer) continue;
      Bytes toSend = wire::v2Packet(pk.number, ex.reply);
      // lastAnswer was just replaced by this command's answer, so previousAnswer is the one
      // before; on the first request it falls back to lastAnswer.
      if (ex.stale) toSend = previousAnswer.empty() ? lastAnswer : previousAnswer;
      // Rebuilds the packet by hand: length (body plus 2) and number, both little-endian, then the
      // body and the inverted CRC, stuffed behind the start byte. It is built from ex.reply, so it
      // overrides a stale answer.
      if (ex.badChecksum) {
        Bytes raw;
        putLe(raw, ex.reply.size() + 2, 2);
        putLe(raw, pk.number, 2);
        putBytes(raw, ex.reply);
        putLe(raw, static_cast<std::uint16_t>(wire::crc16(raw) ^ 0xFFFF), 2);
        toSend = Bytes{wire::kV2Start};
        putBytes(toSend, wire::stuff(raw));
      }
      sleepFor(ex.delay);
      if (stop) return;
      Bytes out = ex.stray;
      putBytes(out, toSend);
      // The cut counts the stray bytes too.
      if (ex.cut && *ex.cut < out.size()) out.resize(*ex.cut);
      if (!write(out)) return;
    }
  }
};

// lineBaud becomes a per-byte time at 10 bits per byte: 115200 baud gives 10^10 / 115200 = 86805
// ns. A lineBaud of 0 or less leaves the line unpaced.
Simulator::Simulator(DeviceConfig config) : impl_(std::make_unique<Impl>(config)) {
  impl_->outputPaceMs = config.outputPace.count();
  impl_->ackWait = config.ackWait;
  impl_->byteTimeout = config.byteTimeout;
  if (config.lineBaud > 0) {
    impl_->lineByteTime = std::chrono::nanoseconds(10'000'000'000LL / config.lineBaud);
  }
}

// Joins the serving thread before the state it uses is destroyed.
Simulator::~Simulator() { stop(); }

// Port 0 lets the system choose; the returned port is the one actually bound. The running check
// comes first, so a second start opens no listener.
std::uint16_t Simulator::startTcp(Protocol protocol, std::uint16_t port, const std::string& address) {
  if (impl_->running) throw std::runtime_error("the simulator is already running");
  std::uint16_t bound = 0;
  auto ep = listenTcp(address, port, bound);
  impl_->start(std::move(ep), protocol);
  return bound;
}

// The line is paced by the lineBaud given at construction; the returned path is the slave side for
// the host to open.
std::string Simulator::startPty(Protocol protocol) {
  if (impl_->running) throw std::runtime_error("the simulator is already running");
  std::string path;
  auto ep = openPty(path, impl_->lineByteTime);
  impl_->start(std::move(ep), protocol);
  return path;
}

void Simulator::stop() { impl_->halt(); }
bool Simulator::running() const { return impl_->running; }
Protocol Simulator::protocol() const { return impl_->protocol; }

std::size_t Simulator::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Runs one statement under the mutex that handle also holds, so setters never change the device in
// the middle of a command.
#define KKTSIM_LOCKED(expr)                    \
  do {                                         \
    std::lock_guard lock(impl_->mutex);        \
    expr;                                      \
  } while (false)

void Simulator::setModel(const ModelConfig& model) { KKTSIM_LOCKED(impl_->device.setModel(model)); }
void Simulator::setPasswords(std::uint32_t admin, std::uint32_t cashier) {
  KKTSIM_LOCKED(impl_->device.setPasswords(admin, cashier));
}
void Simulator::setUnsupported(std::uint16_t code, bool unsupported) {
  KKTSIM_LOCKED(impl_->device.setUnsupported(code, unsupported));
}
void Simulator::setPrintDuration(std::chrono::milliseconds d) { KKTSIM_LOCKED(impl_->device.setPrintDuration(d)); }
void Simulator::setPaperOut(bool out) { KKTSIM_LOCKED(impl_->device.setPaperOut(out)); }
void Simulator::setStuckSubmode(std::optional<std::uint8_t> submode) {
  KKTSIM_LOCKED(impl_->device.setStuckSubmode(submode));
}
void Simulator::setMarkingAnswer(const MarkingAnswer& a) { KKTSIM_LOCKED(impl_->device.setMarkingAnswer(a)); }
// All three cells change under one lock, so no command sees them half updated.
void Simulator::setFormatVersion(std::uint8_t version) {
  std::lock_guard lock(impl_->mutex);
  impl_->device.setTableNumber(17, 1, 17, version);
  impl_->device.setTableNumber(10, 1, 4, version);
  impl_->device.setTableNumber(10, 1, 29, version);
}
// Atomic, so no lock is taken; it is checked at each accept and by a refused serial line waiting
// for the device.
void Simulator::setReachable(bool reachable) { impl_->reachable = reachable; }
// Read at each output, so the new pace applies from the next answer.
void Simulator::setOutputPace(std::chrono::milliseconds pace) { impl_->outputPaceMs = pace.count(); }
void Simulator::setShiftExpired(bool expired) { KKTSIM_LOCKED(impl_->device.setShiftExpired(expired)); }
void Simulator::setFsFlags(std::uint8_t phase, std::uint8_t warnings) {
  KKTSIM_LOCKED(impl_->device.setFsFlags(phase, warnings));
}
void Simulator::setFsDocumentOpen(std::uint8_t byte1) { KKTSIM_LOCKED(impl_->device.setFsDocumentOpen(byte1)); }
void Simulator::setModeOverride(std::optional<std::uint8_t> mode) {
  KKTSIM_LOCKED(impl_->device.setModeOverride(mode));
}
void Simulator::queueOfdMessage(const Bytes& message, std::uint32_t documentNumber) {
  KKTSIM_LOCKED(impl_->device.queueOfdMessage(message, documentNumber));
}
void Simulator::clearOfdQueue() { KKTSIM_LOCKED(impl_->device.clearOfdQueue()); }
void Simulator::defineTable(const TableDef& t) { KKTSIM_LOCKED(impl_->device.defineTable(t)); }
void Simulator::setTableNumber(std::uint8_t t, std::uint16_t r, std::uint8_t f, std::uint64_t v) {
  KKTSIM_LOCKED(impl_->device.setTableNumber(t, r, f, v));
}
void Simulator::setTableText(std::uint8_t t, std::uint16_t r, std::uint8_t f, const std::string& s) {
  KKTSIM_LOCKED(impl_->device.setTableText(t, r, f, s));
}
std::uint64_t Simulator::tableNumber(std::uint8_t t, std::uint16_t r, std::uint8_t f) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device.tableNumber(t, r, f);
}
std::string Simulator::tableText(std::uint8_t t, std::uint16_t r, std::uint8_t f) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device.tableText(t, r, f);
}
// seen starts at 0, so occurrence counts from the next matching command.
void Simulator::addFault(const Fault& fault) { KKTSIM_LOCKED(impl_->faults.push_back({fault, 0})); }
void Simulator::clearFaults() { KKTSIM_LOCKED(impl_->faults.clear()); }

#undef KKTSIM_LOCKED

DeviceState Simulator::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->device.snapshot();
}

// Returns a copy taken under the lock, so the caller can keep it while the device goes on.
std::vector<CommandRecord> Simulator::commands() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<CommandRecord> Simulator::commands(std::uint16_t code) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<CommandRecord> out;
  for (auto& r : impl_->records)
    if (r.code == code) out.push_back(r);
  return out;
}

// sequence is not reset, so record numbers keep counting after a clear.
void Simulator::clearCommands() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

// Two separate atomic loads, so the pair may come from slightly different moments.
LineTraffic Simulator::traffic() const {
  return {impl_->bytesReceived.load(), impl_->bytesSent.load()};
}

// count is absolute: after clearCommands the records count again from zero. The predicate is
// checked before waiting, so an already reached count returns true at once.
bool Simulator::waitForCommands(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->records.size() >= count; });
}

// Polls state() every 10 ms, each a locked snapshot, and runs the predicate outside the lock; a
// timeout of 0 checks once.
bool Simulator::waitForState(const std::function<bool(const DeviceState&)>& predicate,
                             std::chrono::milliseconds timeout) const {
  auto until = Clock::now() + timeout;
  for (;;) {
    if (predicate(state())) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Stored under the mutex, so a new callback does not replace the old one in the middle of a
// command.
void Simulator::setTrace(std::function<void(const std::string&)> trace) {
  std::lock_guard lock(impl_->mutex);
  impl_->trace = std::move(trace);
}

}  // namespace kktsim
