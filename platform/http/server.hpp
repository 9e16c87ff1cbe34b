// The connections of an application: listening, reading requests, writing
// answers, and the stop. Made by App::Listen; see app.hpp for the contract.
#pragma once

#include "platform/core/error.hpp"
#include "platform/core/runtime.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::http {

class App;

class Server {
public:
    // A server for `app` on the runtime's workers; nothing is bound yet.
    static std::unique_ptr<Server> Make(App& app, Runtime& runtime);
    virtual ~Server() = default;

    // Binds the address (host:port, IPv4) and starts accepting on every worker.
    virtual Err Listen(std::string_view address) = 0;
    virtual uint16_t Port() const = 0;
    // The bound address, "ip:port"; empty before listening.
    virtual std::string Address() const = 0;
    // Stops accepting, closes idle connections, gives requests still arriving
    // a grace, and returns once every connection is closed.
    virtual void Shutdown() = 0;
};

}  // namespace platform::http
