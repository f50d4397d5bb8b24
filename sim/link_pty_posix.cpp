// Pseudo-terminal transport (POSIX). The simulator holds the master side and
// keeps a slave descriptor of its own open, so the master never sees a hang-up
// while the driver opens and closes the slave.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>
#include <utility>

#include "sim/link.hpp"

namespace kktsim {

namespace {

class PtyLink : public Link {
 public:
  explicit PtyLink(int master) : master_(master) {}

  int read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) override {
    pollfd p{master_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc <= 0) return 0;
    ssize_t n = ::read(master_, buffer, size);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == EIO)) {
      // EIO: no slave open at the moment; wait as a quiet line would.
      if (errno == EIO) std::this_thread::sleep_for(timeout);
      return 0;
    }
    return 0;
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    std::size_t done = 0;
    int spins = 0;
    while (done < size) {
      ssize_t n = ::write(master_, data + done, size - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && ++spins < 1000) {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 10);
        continue;
      }
      return false;
    }
    return true;
  }

  void close() override { ::tcflush(master_, TCIOFLUSH); }
  bool dropsConnection() const override { return false; }

 protected:
  int master_;
};

// A pseudo-terminal that behaves like a serial line of a given speed. The
// host's bytes reach the device no sooner than the wire would bring them: a
// byte written at t, behind a line that is free, arrives at t + byteTime, and
// each byte after it byteTime later; a read hands over what has arrived when
// the last byte taken in so far arrives. The device's answers leave on the
// same schedule, written in small chunks at the absolute times their last
// bytes would arrive, so that late wake-ups do not add up over an answer.
class PacedPtyLink : public PtyLink {
 public:
  using Clock = std::chrono::steady_clock;

  PacedPtyLink(int master, std::chrono::nanoseconds byteTime) : PtyLink(master), byteTime_(byteTime) {
#if defined(__linux__)
    // Wake-ups as exact as the kernel allows: the schedule is in microseconds.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  }

  int read(std::uint8_t* buffer, std::size_t size, std::chrono::milliseconds timeout) override {
    if (inbound_.empty()) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
      if (!takeIn() && inbound_.empty()) {
        // No slave open at the moment; wait as a quiet line would.
        std::this_thread::sleep_for(timeout);
        return 0;
      }
    } else {
      takeIn();
    }
    if (inbound_.empty()) return 0;
    sleepUntil(inbound_.back().second);
    received_ = inbound_.back().second;
    const std::size_t n = std::min(size, inbound_.size());
    for (std::size_t i = 0; i < n; ++i) {
      buffer[i] = inbound_.front().first;
      inbound_.pop_front();
    }
    return static_cast<int>(n);
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    // The device answers at once: its first byte leaves when the request's
    // last one has arrived, whatever the simulator's own work and wake-up
    // took meanwhile. A longer pause is the device's (a late answer) and kept.
    const auto now = Clock::now();
    const auto ready = now - received_ <= answerAllowance ? received_ : now;
    const auto start = std::max(ready, outboundFree_);
    for (std::size_t done = 0; done < size;) {
      const std::size_t chunk = std::min(chunkBytes, size - done);
      sleepUntil(start + byteTime_ * static_cast<std::int64_t>(done + chunk));
      if (!PtyLink::write(data + done, chunk)) return false;
      done += chunk;
    }
    outboundFree_ = start + byteTime_ * static_cast<std::int64_t>(size);
    return true;
  }

  void close() override {
    PtyLink::close();
    inbound_.clear();
  }

 private:
  // A chunk of an answer: short against a frame's time on the wire (8 bytes
  // are 0.7 ms at 115200 baud), long against the cost of a write.
  static constexpr std::size_t chunkBytes = 8;
  static constexpr std::chrono::milliseconds answerAllowance{1};

  // Reads what the host has written so far and stamps each byte with its
  // arrival; false when the slave side is not open.
  bool takeIn() {
    std::uint8_t chunk[512];
    for (;;) {
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) return !(n < 0 && errno == EIO);
      const auto now = Clock::now();
      for (ssize_t i = 0; i < n; ++i) {
        inboundFree_ = std::max(inboundFree_, now) + byteTime_;
        inbound_.emplace_back(chunk[i], inboundFree_);
      }
    }
  }

  static void sleepUntil(Clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec at{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
    // The steady clock is CLOCK_MONOTONIC; an interrupted sleep is resumed.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }

  std::chrono::nanoseconds byteTime_;
  std::deque<std::pair<std::uint8_t, Clock::time_point>> inbound_;
  Clock::time_point inboundFree_{};
  // When the last byte handed to the device arrived.
  Clock::time_point received_{};
  Clock::time_point outboundFree_{};
};

class PtyEndpoint : public Endpoint {
 public:
  explicit PtyEndpoint(std::chrono::nanoseconds byteTime) : byteTime_(byteTime) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      ::close(master_);
      throw std::runtime_error("cannot unlock the pseudo-terminal");
    }
    const char* name = ::ptsname(master_);
    if (!name) {
      ::close(master_);
      throw std::runtime_error("ptsname failed");
    }
    path_ = name;
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ >= 0) {
      termios tio{};
      if (::tcgetattr(slave_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
      }
    }
    int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  }
  ~PtyEndpoint() override {
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
  }

  std::unique_ptr<Link> accept(std::chrono::milliseconds timeout) override {
    if (handedOut_) {
      std::this_thread::sleep_for(timeout);
      return nullptr;
    }
    handedOut_ = true;
    if (byteTime_.count() > 0) return std::make_unique<PacedPtyLink>(master_, byteTime_);
    return std::make_unique<PtyLink>(master_);
  }

  // The serial line lives as long as the simulator: after a scripted drop the
  // same line is served again.
  void lineReleased() { handedOut_ = false; }

  std::string describe() const override { return path_; }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  bool handedOut_ = false;
  std::chrono::nanoseconds byteTime_;

};

// Hands the line out again once the session has finished with it.
class PtyEndpointWrapper : public Endpoint {
 public:
  explicit PtyEndpointWrapper(std::chrono::nanoseconds byteTime)
      : inner_(std::make_unique<PtyEndpoint>(byteTime)) {}
  std::unique_ptr<Link> accept(std::chrono::milliseconds timeout) override {
    inner_->lineReleased();
    return inner_->accept(timeout);
  }
  std::string describe() const override { return inner_->describe(); }
  const std::string& path() const { return inner_->path(); }

 private:
  std::unique_ptr<PtyEndpoint> inner_;
};

}  // namespace

std::unique_ptr<Endpoint> openPty(std::string& slavePath, std::chrono::nanoseconds byteTime) {
  auto ep = std::make_unique<PtyEndpointWrapper>(byteTime);
  slavePath = ep->path();
  return ep;
}

}  // namespace kktsim
