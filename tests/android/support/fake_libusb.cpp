/*
 * Defines libusb's entry points over one process-wide State guarded by a mutex. reset installs a
 * Device description and clears all history; each libusb_ call records a text line (and, for
 * transfers, its timeout) and answers the Device's failure field before doing any work. Bulk OUT
 * bytes go to a TCP peer connected at wrap time, or else into outgoing. Bulk IN takes bytes from
 * the incoming queue, which feed or the peer fills, in packets of the endpoint's size. Counters of
 * inits, exits and descriptors not yet freed let tests check that calls come in pairs.
 */
#include "tests/android/support/fake_libusb.hpp"

#include <libusb.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace fakeusb {
namespace {

// peer is -1 while no socket is open. wrapped is true from a successful wrap until close, and
// transfers require it.
struct State {
    std::mutex mutex;
    Device device;
    std::vector<std::string> calls;
    std::vector<unsigned> timeouts;
    int inits = 0;
    int exits = 0;
    int configs = 0;
    int controls = 0;
    std::deque<uint8_t> incoming;
    std::vector<uint8_t> outgoing;
    int peer = -1;
    bool wrapped = false;
};

State& state()
{
    // A function-local static is built on first use, whatever order the test program's other
    // statics start in.
    static State instance;
    return instance;
}

// Stand-ins for libusb's opaque objects: only their addresses matter.
char handleObject;
char deviceObject;

libusb_device_handle* theHandle() { return reinterpret_cast<libusb_device_handle*>(&handleObject); }
libusb_device* theDevice() { return reinterpret_cast<libusb_device*>(&deviceObject); }

void record(State& s, std::string call) { s.calls.push_back(std::move(call)); }

void closePeer(State& s)
{
    // peer is reset to -1 in every case, so this may be called when no socket is open.
    if (s.peer >= 0)
        ::close(s.peer);
    s.peer = -1;
}

// Answers a loopback TCP socket to port, or -1 when socket or connect fails; on a failed connect
// the socket is closed.
int connectPeer(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY sends small writes at once instead of holding them back to be combined.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Moves what the peer sent into the queue, waiting until `until` for the first
// bytes when the queue is empty.
void pullFromPeer(State& s, std::chrono::steady_clock::time_point until)
{
    if (s.peer < 0)
        return;
    // Only the first bytes are waited for. Once the queue holds data, poll gets a wait of 0 and
    // the loop ends as soon as nothing more is already waiting. Example: with 300 ms left and an
    // empty queue, the first poll waits up to 300 ms, and later polls do not wait.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{s.peer, POLLIN, 0};
        // left is negative once the deadline has passed; the clamp turns that into a poll that
        // returns at once.
        const int wait = s.incoming.empty() ? static_cast<int>(std::max<long long>(left.count(), 0)) : 0;
        if (::poll(&p, 1, wait) <= 0)
            return;
        uint8_t buffer[4096];
        const ssize_t n = ::recv(s.peer, buffer, sizeof buffer, 0);
        // 0 means the peer closed, and a negative value is an error. Either way the socket is
        // dropped, so later calls return at once.
        if (n <= 0) {
            closePeer(s);
            return;
        }
        s.incoming.insert(s.incoming.end(), buffer, buffer + n);
    }
}

// The wMaxPacketSize of an endpoint of configuration 0; 0 when none has that
// address.
unsigned packetSizeOf(const Device& device, unsigned char address)
{
    // Every alternate setting of every interface is searched, and the first endpoint with that
    // address wins.
    for (const auto& alternates : device.interfaces)
        for (const auto& setting : alternates)
            for (const auto& endpoint : setting.endpoints)
                if (endpoint.address == address)
                    return endpoint.maxPacket;
    return 0;
}

// Example: the bytes {0x00, 0xC2} give "00 C2", and zero bytes give "-", as in "control 21 22 3 0
// -".
std::string hex(const unsigned char* data, std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
        text += fmt::format("{}{:02X}", i == 0 ? "" : " ", data[i]);
    return text.empty() ? "-" : text;
}

} // namespace

std::vector<std::vector<AltSetting>> cdcAcmInterfaces(uint8_t in, uint8_t out, uint16_t packet)
{
    constexpr uint8_t bulk = LIBUSB_TRANSFER_TYPE_BULK;
    constexpr uint8_t interrupt = LIBUSB_TRANSFER_TYPE_INTERRUPT;
    // Each interface has a single alternate setting. Interface 0 holds one interrupt endpoint at
    // 0x85 (bit 7 set, so IN) with 16-byte packets; interface 1 holds the bulk IN and OUT
    // endpoints of packet bytes.
    return {{{0, {{0x85, interrupt, 16}}}}, {{1, {{in, bulk, packet}, {out, bulk, packet}}}}};
}

void reset(const Device& device)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Any socket from the previous device is closed before the new one is installed. wrapped is
    // cleared, so transfers fail until the next wrap.
    closePeer(s);
    s.device = device;
    s.calls.clear();
    s.timeouts.clear();
    s.inits = s.exits = s.configs = s.controls = 0;
    s.incoming.clear();
    s.outgoing.clear();
    s.wrapped = false;
}

// This is the live Device, so changes made through it apply to the next libusb_ call without a
// reset.
Device& device() { return state().device; }

std::vector<std::string> calls()
{
    std::lock_guard lock(state().mutex);
    return state().calls;
}

std::vector<unsigned> timeouts()
{
    std::lock_guard lock(state().mutex);
    return state().timeouts;
}

int initCount() { return state().inits; }
int exitCount() { return state().exits; }
// Goes up on each successful get_config_descriptor and down on each free of a non-null descriptor;
// 0 means every descriptor handed out was freed.
int configDescriptorsOutstanding() { return state().configs; }

// A bulk IN transfer with no peer sees these bytes on its next pass, within about 1 ms.
void feed(const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(state().mutex);
    state().incoming.insert(state().incoming.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> received()
{
    std::lock_guard lock(state().mutex);
    return state().outgoing;
}

} // namespace fakeusb

using fakeusb::state;

extern "C" {

// The variadic option value is never read; only the option number is recorded.
int libusb_set_option(libusb_context*, enum libusb_option option, ...)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, fmt::format("set_option {}", static_cast<int>(option)));
    return s.device.setOptionResult;
}

int libusb_init(libusb_context** context)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, context == nullptr ? "init" : "init own context");
    // A failing init is recorded in calls but not counted in inits, so initCount counts only
    // successful inits.
    if (s.device.initResult != 0)
        return s.device.initResult;
    ++s.inits;
    return 0;
}

void libusb_exit(libusb_context*)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, "exit");
    ++s.exits;
}

int libusb_wrap_sys_device(libusb_context*, intptr_t descriptor, libusb_device_handle** handle)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, fmt::format("wrap {}", descriptor));
    if (s.device.wrapResult != 0)
        return s.device.wrapResult;
    if (s.device.wrapGivesNoHandle) {
        *handle = nullptr;
        return 0;
    }
    // Any earlier socket is closed before a new connection is made. If the port cannot be reached,
    // the call answers LIBUSB_ERROR_NO_DEVICE and wrapped stays as it was.
    if (s.device.peerPort != 0) {
        fakeusb::closePeer(s);
        s.peer = fakeusb::connectPeer(s.device.peerPort);
        if (s.peer < 0)
            return LIBUSB_ERROR_NO_DEVICE;
    }
    s.wrapped = true;
    *handle = fakeusb::theHandle();
    return 0;
}

libusb_device* libusb_get_device(libusb_device_handle* handle)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, "get_device");
    // Only the handle that wrap hands out maps to a device.
    if (handle != fakeusb::theHandle() || s.device.handleHasNoDevice)
        return nullptr;
    return fakeusb::theDevice();
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int enable)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, fmt::format("auto_detach {}", enable));
    return s.device.autoDetachResult;
}

int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, "get_device_descriptor");
    if (device != fakeusb::theDevice())
        return LIBUSB_ERROR_INVALID_PARAM;
    if (s.device.deviceDescriptorResult != 0)
        return s.device.deviceDescriptorResult;
    *descriptor = {};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bDeviceClass = s.device.deviceClass;
    descriptor->idVendor = s.device.vendorId;
    descriptor->idProduct = s.device.productId;
    descriptor->bNumConfigurations = s.device.configurations;
    return 0;
}

// Builds a heap tree that mirrors Device::interfaces. index is recorded but chooses nothing, so
// every index answers the same interfaces. Alternate settings are numbered by their position.
int libusb_get_config_descriptor(libusb_device* device, uint8_t index, libusb_config_descriptor** config)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, fmt::format("get_config_descriptor {}", index));
    if (device != fakeusb::theDevice())
        return LIBUSB_ERROR_INVALID_PARAM;
    if (s.device.configDescriptorResult != 0)
        return s.device.configDescriptorResult;
    // new with {} value-initialises, so every field not set below is zero.
    auto* c = new libusb_config_descriptor{};
    c->bNumInterfaces = static_cast<uint8_t>(s.device.interfaces.size());
    auto* interfaces = new libusb_interface[s.device.interfaces.size()]{};
    for (std::size_t i = 0; i < s.device.interfaces.size(); ++i) {
        const auto& alts = s.device.interfaces[i];
        auto* settings = new libusb_interface_descriptor[alts.size()]{};
        for (std::size_t a = 0; a < alts.size(); ++a) {
            settings[a].bInterfaceNumber = alts[a].interfaceNumber;
            settings[a].bAlternateSetting = static_cast<uint8_t>(a);
            settings[a].bNumEndpoints = static_cast<uint8_t>(alts[a].endpoints.size());
            auto* endpoints = new libusb_endpoint_descriptor[alts[a].endpoints.size()]{};
            for (std::size_t e = 0; e < alts[a].endpoints.size(); ++e) {
                endpoints[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
                endpoints[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
                endpoints[e].bEndpointAddress = alts[a].endpoints[e].address;
                endpoints[e].bmAttributes = alts[a].endpoints[e].attributes;
                endpoints[e].wMaxPacketSize = alts[a].endpoints[e].maxPacket;
            }
            settings[a].endpoint = endpoints;
        }
        interfaces[i].altsetting = settings;
        interfaces[i].num_altsetting = static_cast<int>(alts.size());
    }
    c->interface = interfaces;
    ++s.configs;
    *config = c;
    return 0;
}

// Frees in the same nested layout that get_config_descriptor allocates. A null pointer is recorded
// but leaves the outstanding count unchanged.
void libusb_free_config_descriptor(libusb_config_descriptor* config)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, "free_config_descriptor");
    if (config == nullptr)
        return;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        for (int a = 0; a < config->interface[i].num_altsetting; ++a)
            delete[] config->interface[i].altsetting[a].endpoint;
        delete[] config->interface[i].altsetting;
    }
    delete[] config->interface;
    delete config;
    --s.configs;
}

int libusb_claim_interface(libusb_device_handle*, int number)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, fmt::format("claim {}", number));
    // Only the interface whose number equals claimFailsOn receives claimResult; every other claim
    // succeeds.
    if (number == s.device.claimFailsOn)
        return s.device.claimResult;
    return 0;
}

int libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, fmt::format("control {:02X} {:02X} {} {} {}", requestType, request, value, index,
                                   fakeusb::hex(data, length)));
    // The timeout is recorded even when the call then fails on its handle.
    s.timeouts.push_back(timeout);
    if (handle != fakeusb::theHandle() || !s.wrapped)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Only transfers on a wrapped handle are counted, starting at 1, so the default controlFailsAt
    // of 0 never matches. Example: with controlFailsAt 2, the second such transfer answers
    // controlResult and the others answer length.
    if (++s.controls == s.device.controlFailsAt)
        return s.device.controlResult;
    return length;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int timeout)
{
    using Clock = std::chrono::steady_clock;
    auto& s = state();
    std::unique_lock lock(s.mutex);
    fakeusb::record(s, fmt::format("bulk {:02X} {}", endpoint, length));
    s.timeouts.push_back(timeout);
    *transferred = 0;
    if (handle != fakeusb::theHandle() || !s.wrapped)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (s.device.bulkResult != 0)
        return s.device.bulkResult;
    const unsigned maxPacket = fakeusb::packetSizeOf(s.device, endpoint);
    if (maxPacket == 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // A timeout of 0 is recorded as given but waits at most unlimitedWaitCap.
    const auto limit = timeout == 0 ? std::chrono::milliseconds(fakeusb::unlimitedWaitCap)
                                    : std::chrono::milliseconds(timeout);
    const auto until = Clock::now() + limit;

    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        int count = length;
        // Example: with length 10 and outAcceptsAtMost 4, four bytes are moved and transferred is
        // 4. The call then sleeps until the deadline with the lock released, so other calls can
        // proceed, and answers LIBUSB_ERROR_TIMEOUT.
        if (s.device.outAcceptsAtMost >= 0 && s.device.outAcceptsAtMost < length)
            count = s.device.outAcceptsAtMost;
        if (s.peer >= 0) {
            // A partial send fails the transfer. MSG_NOSIGNAL keeps a closed peer from raising
            // SIGPIPE.
            if (::send(s.peer, data, static_cast<std::size_t>(count), MSG_NOSIGNAL) != count)
                return LIBUSB_ERROR_IO;
        } else {
            s.outgoing.insert(s.outgoing.end(), data, data + count);
        }
        *transferred = count;
        if (count < length) {
            lock.unlock();
            std::this_thread::sleep_until(until);
            return LIBUSB_ERROR_TIMEOUT;
        }
        return 0;
    }

    // IN: packets of at most maxPacket bytes until a short packet, a full
    // buffer or the time limit; no zero-length packet follows a full one.
    int moved = 0;
    for (;;) {
        fakeusb::pullFromPeer(s, until);
        if (s.incoming.empty()) {
            // The deadline is checked only while the queue is empty, so bytes already queued are
            // still delivered after it has passed.
            if (Clock::now() >= until) {
                *transferred = moved;
                return LIBUSB_ERROR_TIMEOUT;
            }
            // With a peer, pullFromPeer already waited in poll. Without one, the lock is released
            // for 1 ms so that feed on another thread can add bytes.
            if (s.peer < 0) {
                // Nobody to wait on but the test's feed.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
            }
            continue;
        }
        // Example: with maxPacket 64, 100 bytes queued and length 512, the first packet is 64
        // bytes (full, so the loop goes on), and the next is 36, which is short, so the call
        // answers 0 with transferred 100.
        const std::size_t packet = std::min<std::size_t>(maxPacket, s.incoming.size());
        // Example: with length 50, maxPacket 64 and 64 bytes queued, the packet does not fit; its
        // 64 bytes are discarded and the call answers LIBUSB_ERROR_OVERFLOW with transferred 0.
        if (packet > static_cast<std::size_t>(length - moved)) {
            s.incoming.erase(s.incoming.begin(), s.incoming.begin() + static_cast<std::ptrdiff_t>(packet));
            *transferred = moved;
            return LIBUSB_ERROR_OVERFLOW;
        }
        std::copy_n(s.incoming.begin(), packet, data + moved);
        s.incoming.erase(s.incoming.begin(), s.incoming.begin() + static_cast<std::ptrdiff_t>(packet));
        moved += static_cast<int>(packet);
        // A packet counts as short by what is queued at that moment, so bytes fed in two pieces
        // can end a transfer after the first piece.
        if (packet < maxPacket || moved == length) {
            *transferred = moved;
            return 0;
        }
    }
}

void libusb_close(libusb_device_handle*)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    fakeusb::record(s, "close");
    // Clearing wrapped makes later transfers on this handle answer LIBUSB_ERROR_INVALID_PARAM
    // until the next wrap.
    s.wrapped = false;
    fakeusb::closePeer(s);
}

} // extern "C"
