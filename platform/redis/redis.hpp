// Redis on Asio, for short commands on the request path.
//
// Each worker of the runtime has a connection of its own, made on its first
// command (over TCP, or TLS checked against the system's authorities and the
// host name; then AUTH and SELECT when the URL asks); the commands of one turn
// of the worker's loop leave in one write and their replies come back in
// order (RESP2). A command that meets no server fails fast: a failed connect
// or a lost connection makes every command fail at once for `retry`, then the
// next one connects again.
#pragma once

#include "platform/core/error.hpp"
#include "platform/core/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::redis {

struct Reply {
    enum class Kind { Status, Integer, Bulk, Nil, Array, Error };
    Kind kind = Kind::Nil;
    int64_t integer = 0;
    std::string text;  // of a status, a bulk string or an error
    std::vector<Reply> items;
};

// Reads one reply from the front of `in`: the bytes it took; 0 when it is
// not complete yet; -1 when `in` is not RESP.
int64_t ParseReply(std::string_view in, Reply& out);
// A command as RESP: an array of bulk strings.
void AppendCommand(std::string& out, const std::vector<std::string>& args);

struct Options {
    std::chrono::milliseconds timeout{200};  // for a connect (TLS and AUTH included), and for each reply
    std::chrono::milliseconds retry{1000};   // after a failure, commands fail at once this long
};

// Where a client connects: "redis://[[user]:password@]host[:port][/db]", or
// "rediss://..." for TLS. The user name and password are percent-decoded;
// errors show the URL without them.
struct Target {
    std::string host;
    std::string port = "6379";
    int64_t db = 0;
    bool tls = false;
    std::string user;      // with a password: "AUTH user password" (an ACL user)
    std::string password;  // non-empty: AUTH before any command
};
std::pair<Target, Err> ParseUrl(std::string_view url);

class Client {
public:
    // Commands run on the workers of `runtime`.
    Client(Runtime& runtime, Target target, Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs one command on the calling worker's connection. Called elsewhere
    // than on the runtime's workers, an error reply, an unreachable or lost
    // server, or no reply within the time-out: an error.
    boost::asio::awaitable<std::pair<Reply, Err>> Command(std::vector<std::string> args);
    // Lets go of the workers' connections, whose sockets and timers belong to
    // the workers' contexts: call it once the workers have stopped, before
    // their contexts go, when the client may outlive them. Later commands fail.
    void Close();

    class Conn;

private:
    const Target target_;
    const Options options_;
    PerWorker<std::shared_ptr<Conn>> connections_;
};

}  // namespace platform::redis
