#pragma once

#include <cstdint>
#include <mutex>

#include "core/commands/native_fiscal_printer.hpp"

namespace quenor {

// Holds the device's command lock and puts `password` into every password
// command for the guard's lifetime; on leaving the scope (also by an
// exception) the previous password comes back before the lock is released, so
// no other thread ever sends a command with the borrowed password.
class PasswordGuard {
public:
    PasswordGuard(NativeFiscalPrinter& printer, int32_t password)
        : printer_(printer), lock_(printer.lock()), previous_(printer.password())
    {
        printer_.setPassword(password);
    }
    ~PasswordGuard()
    {
        printer_.setPassword(previous_);
        if (lock_.owns_lock()) {
            lock_.unlock();
        }
    }
    PasswordGuard(const PasswordGuard&) = delete;
    PasswordGuard& operator=(const PasswordGuard&) = delete;

private:
    NativeFiscalPrinter& printer_;
    std::unique_lock<std::recursive_mutex> lock_;
    int32_t previous_;
};

} // namespace quenor
