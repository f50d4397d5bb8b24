/*
 * Runs a blocking address lookup on a detached thread and waits for its answer no longer than a
 * given time. The caller and the thread share one LookupState through a shared_ptr, so whichever
 * finishes last frees it. The thread stores its answer and sets the flag under the mutex, then
 * signals; the caller waits on that flag with a deadline. lookUpHost plugs Asio's resolver into
 * lookUpWithin.
 */
#include "toolkit/io/host_lookup.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace ostrel {

namespace {

using tcp = boost::asio::ip::tcp;

// Shared by the waiting caller and the lookup's thread, which may finish
// after the caller has given up.
struct LookupState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    HostLookup answer;
};

} // namespace

HostLookup lookUpWithin(std::function<std::vector<tcp::endpoint>()> lookUp, std::chrono::nanoseconds wait)
{
    // Shared ownership lets a thread that outlives the wait still write its answer into live
    // memory.
    auto state = std::make_shared<LookupState>();
    try {
        // Starting a thread can throw std::system_error, which the catch below turns into an error
        // answer.
        std::thread([state, lookUp = std::move(lookUp)] {
            HostLookup answer;
            try {
                answer.endpoints = lookUp();
                // A lookup that answers nothing is reported as an error, with the endpoint list
                // left empty.
                if (answer.endpoints.empty()) {
                    answer.error = "no address";
                }
            } catch (const boost::system::system_error& e) {
                // The code's message: what() carries the library's source position.
                answer.error = e.code().message();
            } catch (const std::exception& e) {
                answer.error = e.what();
            } catch (...) {
                answer.error = "unknown error";
            }
            // The answer is stored and signalled under the lock, so the caller cannot miss the
            // wakeup between checking the flag and starting to wait.
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->answer = std::move(answer);
            state->finished = true;
            state->done.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        HostLookup answer;
        answer.error = e.what();
        return answer;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    // With a predicate, wait_for returns false only when the flag is still unset at the deadline,
    // and spurious wakeups are waited out.
    if (!state->done.wait_for(lock, wait, [&] { return state->finished; })) {
        HostLookup answer;
        answer.error = "no answer in time";
        answer.timedOut = true;
        return answer;
    }
    // The thread set the flag under the mutex held here and touches the state no more, so the
    // answer can be moved out.
    return std::move(state->answer);
}

HostLookup lookUpHost(const std::string& host, uint16_t port, std::chrono::nanoseconds wait)
{
    return lookUpWithin(
        [host, port] {
            // Each lookup gets its own io_context; the port goes to the resolver as a decimal
            // service string, e.g. 502 becomes "502".
            boost::asio::io_context context;
            tcp::resolver resolver(context);
            std::vector<tcp::endpoint> endpoints;
            for (const auto& entry : resolver.resolve(host, std::to_string(port))) {
                endpoints.push_back(entry.endpoint());
            }
            return endpoints;
        },
        wait);
}

} // namespace ostrel
