// Where the connections of a pool go, and what libpq is handed and tells on
// the way there (internal to platform/pg).
#pragma once

#include "platform/pg/pg.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::pg {

// Where the connections of a pool go: the connection string, and the
// entries of its host list, so that each connect can resolve the names
// first and hand libpq the addresses (libpq would resolve them itself, on
// the worker, stalling every connection there).
struct Target {
    struct Host {
        std::string name;      // a host name, an address, a socket directory, or empty (the default socket)
        std::string hostaddr;  // the address the connection string gives for it, else empty
        std::string port;      // its own port when the string gives one per host, else empty
    };
    std::string dsn;
    std::vector<Host> hosts;  // empty: nothing to resolve, libpq reads the string alone
    bool per_host_ports = false;
    std::string port;  // the one port of every host, when the string gives one (else libpq's default)
};

// The target of a connection string, else why the string cannot be read
// (without the pieces of it that may hold the password).
std::pair<std::shared_ptr<const Target>, Err> ParseTarget(std::string dsn);

// The host entries with an address beside every name: one entry per address
// a name resolves to, in order, as libpq would try them. The resolver runs
// getaddrinfo on a thread of its own. A name that cannot be resolved is
// passed over, as libpq passes over a host it cannot reach; why goes to
// `notes`.
asio::awaitable<std::vector<Target::Host>> ResolveHosts(const Target& target, std::vector<std::string>& notes);

// Where a connect goes, for the log: "address:port" of each host entry, a
// socket directory as it is; a name that did not resolve, and a port that
// is not a number, are shown as "…" (a mistyped URL can fill them with
// pieces of the password; an address that resolved, or is one, cannot be).
std::string Where(const Target& target, const std::vector<Target::Host>& hosts);

// The keywords and values of one connect: the defaults, then the connection
// string (which overrides them), then the host list with its addresses
// (which overrides the string's).
class ConnectParams {
public:
    ConnectParams(const Target& target, const std::vector<Target::Host>& hosts);
    const char* const* Keywords() const { return keywords_.data(); }
    const char* const* Values() const { return values_.data(); }

private:
    void Add(std::string keyword, std::string value);
    std::deque<std::string> strings_;  // keeps its elements in place as it grows
    std::vector<const char*> keywords_, values_;
};

// A message of libpq's without its trailing line break.
std::string TrimmedMessage(const char* m);

// libpq names the host, user and database names and the option values it
// was given in double quotes in its errors, and such a value may be a piece
// of a mistyped password (a URL whose password holds "@" or "/" is read with
// part of the password as the host name, the port or the database). Every
// quoted value is left out. A value holding a quote leaves an odd number of
// them: then everything from the first quote to the last goes.
std::string WithoutQuotedValues(std::string_view message);

std::string JoinList(const std::vector<std::string>& entries, std::string_view separator = ",");

}  // namespace platform::pg
