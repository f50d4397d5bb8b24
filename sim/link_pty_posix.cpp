// Pseudo-terminal transport (POSIX). The simulator holds the master side and
// keeps a slave descriptor of its own open, so the master never sees a hang-up
// while the driver opens and closes the slave.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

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

 private:
  int master_;
};

class PtyEndpoint : public Endpoint {
 public:
  PtyEndpoint() {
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

};

// Hands the line out again once the session has finished with it.
class PtyEndpointWrapper : public Endpoint {
 public:
  PtyEndpointWrapper() : inner_(std::make_unique<PtyEndpoint>()) {}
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

std::unique_ptr<Endpoint> openPty(std::string& slavePath) {
  auto ep = std::make_unique<PtyEndpointWrapper>();
  slavePath = ep->path();
  return ep;
}

}  // namespace kktsim
