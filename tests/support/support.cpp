/*
 * Gives tests the means to drive the service from outside and in-process: sockets and a small HTTP
 * client, a relay that holds or cuts traffic, SQL statements, child programs and threads of load.
 * The socket helpers rest on ConnectTo, SendAll and ReadMore. A program under test usually gets a
 * folder from TempDir and a port from FreePort, is started through Process, and is then polled
 * with WaitFor until it answers. Process::Wait reaps the child and remembers its status, which the
 * checks for a living process and the destructors depend on. Temporary folders and idle database
 * connections are shared by the whole test program.
 */
#include "tests/support/support.hpp"

#include "platform/s3/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/logger/logger.hpp"

#include <arpa/inet.h>
#include <brotli/decode.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

std::string Lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads more bytes into buf; false on close, error or time-out.
bool ReadMore(int fd, std::string& buf, int timeout_ms = 30000) {
    pollfd p{fd, POLLIN, 0};
    // The time-out is for this one read, not for a whole answer: a peer that keeps sending small
    // pieces can take longer in total.
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
}

}  // namespace

// The parsers below store names in lower case, so the lookup ignores case. A missing header and an
// empty one look the same.
std::string HttpResponse::Header(const std::string& name) const {
    auto it = headers.find(Lower(name));
    return it == headers.end() ? std::string() : it->second;
}

// send may take only part of the data, so this goes on with the rest. It blocks while the peer
// does not read. MSG_NOSIGNAL makes a closed connection a false result and not a SIGPIPE.
bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

Listener::Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address still has port 0 at the bind, so the kernel picks one; getsockname reads back
    // which.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on a loopback port");
    port_ = ntohs(addr.sin_port);
}

Listener::~Listener() { ::close(fd_); }

// Looks without waiting and accepts nothing, so the connection stays in the queue.
bool Listener::Pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Ends the listening but keeps the descriptor open until the destructor, so its number cannot be
// reused while another thread still polls it.
void Listener::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// What the relay's thread and its callers share. `mu` guards the mode, the ending flag, the held
// count, the client text and the list of open sockets; the pairs belong to Run alone and need no
// lock.
struct Relay::State {
    // Pass moves bytes both ways. Hold still forwards the client's bytes but keeps the server's.
    // Freeze neither reads nor accepts. Refuse cuts the pairs and closes each new connection as
    // soon as it is accepted. Stop cuts everything and is final.
    enum class Mode { Pass, Hold, Freeze, Refuse, Stop };
    // One client connection and the relay's own to the target. `client` is -1 once the pair is
    // closed; `server` is -1 when the target could not be reached. `held` has the server's bytes
    // not yet passed on.
    struct Pair {
        int client, server;
        std::string held;
    };
    explicit State(int target) : target(target) {
        if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~State() {
        for (int fd : wake) ::close(fd);
    }
    // Changes the mode from any thread. The byte written to the pipe wakes Run from a poll that
    // has no time-out; without it the new mode would wait for the next traffic.
    void Set(Mode m) {
        {
            std::lock_guard lock(mu);
            // Nothing leads out of Stop, so a later Release or Thaw has no effect. This return
            // also skips the wake byte, which is why the destructor writes one itself.
            if (mode == Mode::Stop) return;
            mode = m;
            // A stop cuts the connections at once, even one the relay is
            // blocked sending on to a client that does not read.
            if (m == Mode::Stop || m == Mode::Refuse) for (int fd : open) ::shutdown(fd, SHUT_RDWR);
            // Refuse leaves the listening socket working, since it has to accept connections in
            // order to close them.
            if (m == Mode::Stop) {
                listen.Shutdown();
            }
        }
        (void)!::write(wake[1], "w", 1);
    }

    const int target;
    int wake[2] = {-1, -1};
    Listener listen;
    std::mutex mu;
    std::condition_variable held_cv;
    Mode mode = Mode::Pass;
    bool ending = false;
    // Bytes held over all pairs, worked out anew at the end of a round that moves data; WaitHeld
    // waits for it.
    size_t held = 0;
    // Counted when read from the server, so held bytes are included before the client sees them.
    std::atomic<uint64_t> server_bytes{0};
    std::atomic<uint64_t> refused{0};
    std::string client_text;  // the first bytes clients sent (under mu)
    std::vector<int> open;  // every socket of a pair, for Stop
};

// The socket already listens before the thread starts, so a client may connect as soon as the
// constructor returns.
Relay::Relay(int target_port) : state_(std::make_unique<State>(target_port)) {
    port_ = state_->listen.Port();
    thread_ = std::thread([this] { Run(); });
}

// `ending` is set first, so Run leaves its loop the next time it wakes. The extra byte is for a
// relay that was stopped before, where Stop writes none. The thread must be joined before the
// state it uses goes away.
Relay::~Relay() {
    {
        std::lock_guard lock(state_->mu);
        state_->ending = true;
    }
    Stop();
    (void)!::write(state_->wake[1], "w", 1);
    thread_.join();
}

void Relay::Hold() { state_->Set(State::Mode::Hold); }
// Release and Thaw set the same mode, so either one ends Hold, Freeze or Refuse.
void Relay::Release() { state_->Set(State::Mode::Pass); }
void Relay::Freeze() { state_->Set(State::Mode::Freeze); }
void Relay::Thaw() { state_->Set(State::Mode::Pass); }
void Relay::Stop() { state_->Set(State::Mode::Stop); }
void Relay::Refuse() { state_->Set(State::Mode::Refuse); }
uint64_t Relay::Refused() const { return state_->refused.load(); }

uint64_t Relay::ServerBytes() const { return state_->server_bytes.load(); }

std::string Relay::ClientText() const {
    std::lock_guard lock(state_->mu);
    return state_->client_text;
}

// True as soon as bytes are held, false at the limit. While the relay passes, bytes go out before
// the count is taken, so this is of use under Hold.
bool Relay::WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    return state_->held_cv.wait_for(lock, limit, [&] { return state_->held > 0; });
}

// The relay's thread. A round takes the mode, cuts and drops pairs as it demands, polls, moves
// what is ready and publishes the held count. A send here blocks the whole relay until the
// receiver reads or Set shuts its socket down.
void Relay::Run() {
    using Mode = State::Mode;
    State& s = *state_;
    std::vector<State::Pair> pairs;
    const auto close_pair = [&](State::Pair& p) {
        // The sockets leave `open` under the lock that covers their closing, so Set cannot shut
        // down a descriptor number already given to something else.
        std::lock_guard lock(s.mu);
        std::erase_if(s.open, [&](int fd) { return fd == p.client || fd == p.server; });
        ::close(p.client);
        ::close(p.server);
        p.client = -1;
    };
    while (true) {
        Mode mode;
        {
            std::lock_guard lock(s.mu);
            if (s.ending) break;
            mode = s.mode;
        }
        if (mode == Mode::Stop || mode == Mode::Refuse)
            for (auto& p : pairs) close_pair(p);
        // Closed pairs go before the poll list is built, so that pair k stands at fds[2 + 2k]
        // (client) and fds[3 + 2k] (server).
        std::erase_if(pairs, [](const State::Pair& p) { return p.client < 0; });
        const bool moving = mode == Mode::Pass || mode == Mode::Hold;
        const bool accepting = moving || mode == Mode::Refuse;
        // poll skips negative descriptors. Putting -1 for a socket the mode does not watch keeps
        // the positions fixed.
        std::vector<pollfd> fds{{s.wake[0], POLLIN, 0}, {accepting ? s.listen.Fd() : -1, POLLIN, 0}};
        for (const auto& p : pairs) {
            fds.push_back({moving ? p.client : -1, POLLIN, 0});
            fds.push_back({moving ? p.server : -1, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), -1);
        // One read can take in several wake bytes: only the latest mode matters, not how often it
        // changed.
        if (fds[0].revents) {
            char b[64];
            (void)!::read(s.wake[0], b, sizeof b);
            std::lock_guard lock(s.mu);
            mode = s.mode;  // what was held goes out now if the relay was released
        }
        // A mode set during the poll takes effect here. For Stop and Refuse the pairs are closed
        // at the top of the next round.
        if (mode == Mode::Freeze || mode == Mode::Stop) continue;
        if (mode == Mode::Refuse) {
            if (fds[1].revents) {
                const int c = ::accept4(s.listen.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    ++s.refused;
                    ::close(c);
                }
            }
            continue;
        }
        if (fds[1].revents) {
            const int c = ::accept4(s.listen.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // When the target cannot be reached, `up` is -1 and the pair is still recorded;
                // the loop below closes it when it comes to it.
                const int up = ConnectTo(static_cast<uint16_t>(s.target));
                std::lock_guard lock(s.mu);
                s.open.insert(s.open.end(), {c, up});
                pairs.push_back({c, up, {}});
            }
        }
        // A pair accepted in this round has no entry in `fds` yet and must wait for the next. With
        // one older pair and one new, fds has 4 entries: i = 0 passes (2 < 4), i = 2 ends the loop
        // (4 < 4 fails).
        for (size_t i = 0; i + 2 < fds.size() && i / 2 < pairs.size(); i += 2) {
            auto& p = pairs[i / 2];
            bool gone = p.server < 0;
            char buf[65536];
            if (!gone && fds[2 + i].revents) {
                const ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
                // The test for n <= 0 comes first, so the -1 of an error is not taken for a
                // length.
                gone = n <= 0 || !SendAll(p.server, {buf, static_cast<size_t>(n)});
                if (n > 0) {
                    std::lock_guard lock(s.mu);
                    // The size is tested before the append, so the text can pass 1 MiB by at most
                    // one read, less than 64 KiB more.
                    if (s.client_text.size() < (1 << 20)) s.client_text.append(buf, static_cast<size_t>(n));
                }
            }
            if (!gone && fds[3 + i].revents) {
                const ssize_t n = ::recv(p.server, buf, sizeof buf, 0);
                gone = n <= 0;
                if (n > 0) {
                    // Server bytes go through `held` in every mode that reads them; the step below
                    // sends them on at once under Pass.
                    p.held.append(buf, static_cast<size_t>(n));
                    s.server_bytes += static_cast<uint64_t>(n);
                }
            }
            // Needs no event on this pair: after a release the wake byte alone brings the loop
            // here, and the held bytes go out though both sockets are quiet.
            if (!gone && mode == Mode::Pass && !p.held.empty()) {
                gone = !SendAll(p.client, p.held);
                p.held.clear();
            }
            if (gone) close_pair(p);
        }
        // Counted afresh and not adjusted, so pairs closed in this round drop out by themselves.
        size_t held = 0;
        for (const auto& p : pairs)
            if (p.client >= 0) held += p.held.size();
        std::lock_guard lock(s.mu);
        s.held = held;
        s.held_cv.notify_all();
    }
    for (auto& p : pairs)
        if (p.client >= 0) close_pair(p);
}

namespace {
// Binds a loopback TCP socket to `port` (0: any) and gives the port bound, or 0.
int BindLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Stays 0 when any step fails, including a socket that could not be made. The socket never
    // listens, so closing it frees the port at once.
    int bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        bound = ntohs(addr.sin_port);
    ::close(fd);
    return bound;
}
}  // namespace

// Picked below the range the kernel hands out to outgoing connections (and
// to a bind to port 0): a port from that range can be taken by any client's
// connection between this pick and the listen of whoever gets it.
int FreePort() {
    // One generator for each thread, with the process id mixed in, so that test programs running
    // side by side do not try the same ports in the same order.
    thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    int ephemeral = 32768;
    // Reads the first of the file's two numbers, the lower bound. If the file cannot be opened,
    // 32768 stays, and ports are picked from 10000 to 32767.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
    constexpr int kFirst = 10000;
    // Without at least about a thousand ports below the range, as when it starts at 1024, the
    // kernel picks instead.
    if (ephemeral > kFirst + 1000) {
        std::uniform_int_distribution<int> pick(kFirst, ephemeral - 1);
        for (int i = 0; i < 100; ++i)
            if (const int port = BindLoopback(pick(rng))) return port;
    }
    // Also reached when a hundred picks were all taken. The result is 0 if even this bind fails.
    return BindLoopback(0);
}

// Gives a connected descriptor that the caller must close, or -1. SOCK_CLOEXEC keeps it out of
// programs started later, which would otherwise hold the connection open after the test closes its
// end.
int ConnectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Small writes go out at once and do not wait for the acknowledgement of earlier ones, which
    // would distort timings.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Builds a multipart body. A part's `head`, when given, replaces the generated header lines as it
// is and needs no line end of its own; that lets a test send a malformed part.
std::string FormBody(const std::vector<FormPart>& parts, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    std::string body;
    for (const FormPart& p : parts) {
        body += delimiter + "\r\n";
        if (!p.head.empty()) {
            body += p.head;
        } else {
            body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
            if (!p.filename.empty()) {
                body += "; filename=\"" + p.filename + "\"";
                // A type is written only for a part with a file name; for a plain field `type` is
                // ignored.
                if (!p.type.empty()) body += "\r\nContent-Type: " + p.type;
            }
        }
        body += "\r\n\r\n" + p.content + "\r\n";
    }
    // The two dashes after the last delimiter end the form. No parts at all gives just this
    // closing line.
    return body + delimiter + "--\r\n";
}

std::string FormType(std::string_view boundary) { return "multipart/form-data; boundary=" + std::string(boundary); }

HttpClient::HttpClient(uint16_t port) : port_(port) {}
HttpClient::~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Keeps an open connection. On a new one, bytes left over from the old must go, or they would be
// read as the start of the next answer.
void HttpClient::Connect() {
    if (fd_ >= 0) return;
    fd_ = ConnectTo(port_);
    buf_.clear();
}

// Sends over the kept connection and reads the answer. Status 0 means there was none.
HttpResponse HttpClient::Send(std::string_view method, std::string_view target, std::string_view body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string req;
    req += method;
    req += ' ';
    req += target;
    req += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // A length or transfer encoding given by the caller takes the place of the computed one, so a
    // test can send a wrong length on purpose.
    bool has_length = false;
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        if (Lower(k) == "content-length" || Lower(k) == "transfer-encoding") has_length = true;
    }
    // POST and PUT state a length even for an empty body; other methods only when they have one.
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT"))
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    // The server may have closed the kept connection while it was idle, which shows only when it
    // is used. One more try on a new connection covers that, so a request can reach the server
    // twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connect();
        if (fd_ < 0) return {};  // nobody listening: status 0
        if (SendAll(fd_, req)) {
            // An answer to HEAD may state a length although no body follows; waiting for one would
            // last until the time-out.
            HttpResponse r = ReadResponse(method == "HEAD");
            if (r.status != 0 || attempt == 1) return r;
        }
        ::close(fd_);
        fd_ = -1;
    }
    return {};
}

// Sends the bytes as they are, with no second try. The result of the send is not looked at,
// because a server may answer and close before it has read everything.
HttpResponse HttpClient::Raw(std::string_view bytes) {
    Connect();
    if (fd_ < 0) return {};
    SendAll(fd_, bytes);
    return ReadResponse(false);
}

// A chunked body: chunks until the last, empty one; a cut-off body stays cut off.
void HttpClient::ReadChunked(HttpResponse& r) {
    for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
            if (!ReadMore(fd_, buf_)) return;
        }
        // The size is hexadecimal, and strtoull stops at a chunk extension.
        const size_t size = std::strtoull(buf_.substr(0, eol).c_str(), nullptr, 16);
        // Waits for the size line, the data and both line ends. For "1a" the size is 26 and eol is
        // 2, so 2 + 2 + 26 + 2 = 32 bytes are needed.
        while (buf_.size() < eol + 2 + size + 2) {
            if (!ReadMore(fd_, buf_)) return;
        }
        r.body.append(buf_, eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        // The last chunk's "0" and its two line ends were erased just above, so the buffer now
        // starts at the next answer.
        if (size == 0) return;  // no trailers are sent
    }
}

// Takes exactly one answer from the buffer and leaves what follows for the next call. If the
// connection ends before the head is complete, the status stays 0 and `closed` is set.
HttpResponse HttpClient::ReadResponse(bool head) {
    HttpResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd_, buf_)) {
            ::close(fd_);
            fd_ = -1;
            r.closed = true;
            return r;
        }
    }
    const std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::istringstream in(head_text);
    std::string line;
    std::getline(in, line);
    // The status stands after "HTTP/1.1 ", nine characters, and has three digits, so a shorter
    // line than 12 has none.
    if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        // Lower-case names are what Header looks up. Of a header sent more than once, the last
        // value stays.
        r.headers[Lower(line.substr(0, colon))] = v;
    }
    if (!head && Lower(r.Header("transfer-encoding")) == "chunked") {
        ReadChunked(r);
    } else {
        // An answer with neither a length nor chunks gets an empty body; it is not read up to the
        // connection's end.
        const size_t len = head ? 0 : static_cast<size_t>(std::atoll(r.Header("content-length").c_str()));
        while (buf_.size() < len) {
            if (!ReadMore(fd_, buf_)) break;
        }
        // A body cut short is returned as far as it came; a test can tell by comparing its size
        // with the header.
        r.body = buf_.substr(0, std::min(len, buf_.size()));
        buf_.erase(0, r.body.size());
    }
    if (Lower(r.Header("connection")) == "close") {
        ::close(fd_);
        // Forgets the connection, so that the next request opens a new one.
        fd_ = -1;
        r.closed = true;
    }
    return r;
}

// Reads one answer from a socket the caller keeps and closes. Gives status 0 if the connection
// ends or the limit passes before the whole answer is there. Only Content-Length marks the body's
// end; chunks are not decoded.
HttpResponse ReadAnswer(int fd, std::chrono::milliseconds limit) {
    std::string buf;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            HttpResponse r = ParseResponse(buf);
            if (buf.size() >= end + 4 + static_cast<size_t>(std::atoll(r.Header("content-length").c_str()))) return r;
        }
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 200 ms, so the deadline is looked at even when nothing arrives.
        if (::poll(&p, 1, 200) < 0) break;
        // A hang-up or an error is passed on to recv, which first gives any bytes still queued.
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char tmp[16384];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
    }
    return {};
}

// A value, even an empty one, means the peer closed or the text ended with `end`; nullopt means
// the connection was still open at the limit. A reset counts as closed.
std::optional<std::string> UntilClosed(int fd, std::chrono::milliseconds limit, std::string_view end) {
    std::string got;
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char tmp[65536];
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return got;
        got.append(tmp, static_cast<size_t>(n));
        if (!end.empty() && got.ends_with(end)) return got;
    }
    return std::nullopt;
}

// Gives all that arrives until the peer closes or `wait` is over. On a connection the server keeps
// open this lasts the full `wait`.
std::string RawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds wait) {
    const int fd = ConnectTo(port);
    if (fd < 0) return {};
    SendAll(fd, bytes);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // A negative time-out would make poll wait for ever, and 0 would not wait at all; at least
        // 1 ms avoids both when the deadline passes just after the loop's test.
        if (!ReadMore(fd, out, std::max(left, 1))) break;
    }
    ::close(fd);
    return out;
}

// Parses text already read. Status 0 means the head was incomplete. The body is at most
// Content-Length bytes of what is there: empty without that header, short if the text is.
HttpResponse ParseResponse(std::string_view raw) {
    HttpResponse r;
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos || raw.size() < 12) return r;
    r.status = std::atoi(std::string(raw.substr(9, 3)).c_str());
    std::istringstream in{std::string(raw.substr(0, end))};
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        r.headers[Lower(line.substr(0, colon))] = v;
    }
    const size_t len = static_cast<size_t>(std::atoll(r.Header("content-length").c_str()));
    r.body = std::string(raw.substr(end + 4, len));
    return r;
}

// ---------------------------------------------------------------- PostgreSQL

std::string TestPgBase() {
    const char* v = std::getenv("PORTAL_TEST_PG");
    return v ? v : "";
}

namespace {

// One idle connection kept per connection string: a test that runs many
// statements starts one backend, not one per statement (a backend start costs
// tens of milliseconds of CPU here). A second caller at the same time gets a
// connection of its own, closed after its statement, so no more than one
// stays idle beside the one that counts backends.
class KeptSessions {
public:
    ~KeptSessions() {
        for (auto& [dsn, c] : idle_) PQfinish(c);
    }
    // Takes the connection out of the map, so it belongs to the caller alone: no two threads can
    // use one PGconn at once. It must come back through Give or be closed.
    PGconn* Take(const std::string& dsn) {
        std::lock_guard<std::mutex> hold(lock_);
        const auto it = idle_.find(dsn);
        if (it == idle_.end()) return nullptr;
        PGconn* c = it->second;
        idle_.erase(it);
        return c;
    }
    // Keeps only a working connection outside a transaction: after a lone BEGIN it is closed.
    // Session settings are not reset, so a SET can still be in force for a later statement with
    // the same string.
    void Give(const std::string& dsn, PGconn* c) {
        if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE) {
            std::lock_guard<std::mutex> hold(lock_);
            // emplace fails if another caller has given one back meanwhile; this one is then
            // closed below.
            if (idle_.emplace(dsn, c).second) return;
        }
        PQfinish(c);
    }

private:
    std::mutex lock_;
    std::map<std::string, PGconn*> idle_;
};

KeptSessions& Kept() {
    static KeptSessions kept;
    return kept;
}

// Runs one statement; throws on failure. A kept connection the server has
// closed meanwhile (a restart, a terminated backend) is replaced once.
PGresult* PgRun(const std::string& dsn, const std::string& sql) {
    // The first round may use a kept connection, the second always opens a new one, so there is at
    // most one repeat.
    for (bool reuse = true;; reuse = false) {
        PGconn* c = reuse ? Kept().Take(dsn) : nullptr;
        const bool kept = c != nullptr;
        if (!c) c = PQconnectdb(dsn.c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            std::string e = PQerrorMessage(c);
            PQfinish(c);
            throw std::runtime_error("connect: " + e);
        }
        PGresult* r = PQexec(c, sql.c_str());
        // libpq notices that the server has gone only when the connection is used, so the check
        // comes after the statement. A failure on a new connection is not repeated but reported.
        if (kept && PQstatus(c) == CONNECTION_BAD) {
            PQclear(r);
            PQfinish(c);
            continue;
        }
        // The result does not depend on the connection, which can therefore go back first. A
        // statement refused for its SQL thus costs no connection.
        Kept().Give(dsn, c);
        const auto st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            std::string e = PQresultErrorMessage(r);
            PQclear(r);
            throw std::runtime_error(sql + ": " + e);
        }
        return r;
    }
}
}  // namespace

void PgExec(const std::string& dsn, const std::string& sql) { PQclear(PgRun(dsn, sql)); }

// The rows as text, with nullopt for NULL.
std::vector<std::vector<std::optional<std::string>>> PgQuery(const std::string& dsn, const std::string& sql) {
    PGresult* r = PgRun(dsn, sql);
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::optional<std::string>> row;
        for (int j = 0; j < PQnfields(r); ++j) {
            // PQgetvalue gives an empty string for NULL too, so only this call tells the two
            // apart.
            if (PQgetisnull(r, i, j)) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(PQgetvalue(r, i, j));
            }
        }
        rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
}

// The first column of the first row. No row, a NULL and an empty string all give an empty string.
std::string PgValue(const std::string& dsn, const std::string& sql) {
    auto rows = PgQuery(dsn, sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return {};
    return *rows[0][0];
}

// Makes an empty database and gives its connection string. The process id, the counter and the
// random part keep names apart between programs, threads and later runs that get the same id.
std::string CreateDatabase() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                             std::to_string(rd() % 100000);
    // CREATE DATABASE needs a connection to a database that already exists, here "postgres". The
    // base must be in key=value form for " dbname=" to be added to it.
    PgExec(TestPgBase() + " dbname=postgres", "CREATE DATABASE \"" + name + "\"");
    return TestPgBase() + " dbname=" + name;
}

// ---------------------------------------------------------------- processes

namespace {

// Every folder TempDir made, removed when the test program ends however its
// tests went (owners that remove theirs earlier leave nothing to do here).
struct MadeFolders {
    std::mutex lock;
    std::vector<std::string> paths;
    ~MadeFolders() { RemoveAll(); }
    // Errors are ignored, since an owner may have removed its folder already. The list is emptied,
    // so the destructor finds nothing left after RemoveTempDirs.
    void RemoveAll() {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& p : paths) {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
        paths.clear();
    }
};

MadeFolders& Made() {
    static MadeFolders made;
    return made;
}

}  // namespace

std::string TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp writes the chosen letters over the X's in place, so it needs a writable copy that
    // ends in a zero byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    std::lock_guard<std::mutex> hold(Made().lock);
    Made().paths.emplace_back(buf.data());
    return buf.data();
}

void RemoveTempDirs() { Made().RemoveAll(); }

void WriteFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that does not exist reads as an empty string, so logs can be asked for before they are
// written.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                 const std::vector<std::string>& env) {
    // Output goes to files and not pipes: a child that writes much cannot block on a full pipe,
    // and its text can be read while it runs and afterwards. Two processes with the same `cwd`
    // would write to the same files.
    out_path_ = cwd + "/.stdout";
    err_path_ = cwd + "/.stderr";
    pid_ = ::fork();
    // The child leads a process group of its own, so a signal to the negative pid reaches its
    // children too.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // _exit and not exit: exit would run the destructors of the test program's statics in the
        // child, and MadeFolders would remove folders the parent still uses.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // A signal mask survives execv. Without this, signals blocked in the test's thread would
        // stay blocked in the program, and a SIGTERM would not stop it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Adds to the inherited environment or replaces a name in it. putenv keeps the pointer
        // itself, which is valid here because `env` lives until execv.
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        // argv[0] is the program's path. execv does not search PATH, so a full path is needed; a
        // program that cannot be run shows up as exit status 127.
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
}

Process::~Process() {
    // Once a status is known the child has been reaped and its pid may belong to another process,
    // so it must not be signalled. The waitpid after the kill leaves no zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

// nullopt if it still runs at the limit; it is not killed then, only by the destructor.
std::optional<int> Process::Stop(std::chrono::milliseconds limit) {
    Signal(SIGTERM);
    return Wait(limit);
}

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    path_ = TempDir("portal-output-") + "/output";
    // What was printed before is still in the stdio buffer and must go to the old target before
    // the descriptor is switched.
    Flush();
    saved_ = ::dup(fd_);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd_);
    ::close(file);
}

void OutputCapture::Flush() const {
    fflush(fd_ == STDOUT_FILENO ? stdout : stderr);
}

// Can be called while the capture runs: the flush brings text still in the buffer to the file.
std::string OutputCapture::Text() {
    Flush();
    return ReadFile(path_);
}

void OutputCapture::Restore() {
    // After the first call `saved_` is -1, so another does nothing.
    if (saved_ < 0) return;
    // Buffered text still belongs to the capture, so it goes out before the descriptor points
    // back.
    Flush();
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
}

namespace {

void Openssl(const std::vector<std::string>& args, const std::string& dir) {
    Process p("/usr/bin/openssl", args, dir);
    // A command still running after a minute counts as failed, as does any status but 0.
    if (p.Wait(std::chrono::seconds(60)) != 0) throw std::runtime_error("openssl " + args[0] + ": " + p.Stderr());
}

// The folder of the test program's authority: ca.pem, ca.key.
const std::string& TestAuthority() {
    // Made at the first call and once only, even if several threads ask together. SSL_CERT_FILE is
    // set for this process and the children it starts later, so that OpenSSL's default lookup
    // finds the test authority; a child started before does not have it.
    static const std::string dir = [] {
        const std::string d = TempDir("portal-ca-");
        Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                 "-subj", "/CN=portal test authority", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"},
                d);
        ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
        return d;
    }();
    return dir;
}

}  // namespace

void MakeServerCertificate(const std::string& dir, const std::string& names) {
    // Counts up from a start that depends on the process id: pid 5 starts at 5 * 1048576 =
    // 5242880, and its first certificate gets 5242881.
    static std::atomic<uint64_t> serial{static_cast<uint64_t>(::getpid()) << 20};
    const std::string& ca = TestAuthority();
    WriteFile(dir + "/ext.cnf", "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
             "/CN=portal test server", "-keyout", dir + "/key.pem", "-out", dir + "/server.csr"},
            dir);
    Openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", ca + "/ca.pem", "-CAkey", ca + "/ca.key", "-set_serial",
             std::to_string(++serial), "-days", "2", "-extfile", dir + "/ext.cnf", "-out", dir + "/cert.pem"},
            dir);
    // With this copy `dir` holds key.pem, cert.pem and ca.pem, the three files TestRedis expects
    // in its TLS folder.
    WriteFile(dir + "/ca.pem", ReadFile(ca + "/ca.pem"));
}

TestRedis::TestRedis(std::vector<std::string> args, std::string tls_dir)
    : port_(FreePort()), dir_(TempDir("portal-redis-")), args_(std::move(args)), tls_dir_(std::move(tls_dir)) {
    Start();
}

bool TestRedis::Installed() { return ::access("/usr/bin/redis-server", X_OK) == 0; }

// Can be called again after the server has ended: the port and folder stay the same, so clients
// can reconnect to the address they know.
void TestRedis::Start() {
    const std::string port = std::to_string(port_);
    // Neither snapshots nor an append-only file, so a server started again is empty.
    std::vector<std::string> args{"--bind", "127.0.0.1", "--save", "", "--appendonly", "no"};
    if (tls_dir_.empty()) {
        args.insert(args.end(), {"--port", port});
    } else {
        // Port 0 switches the plain listener off: only TLS answers on this port. Clients need no
        // certificate.
        args.insert(args.end(), {"--port", "0", "--tls-port", port, "--tls-cert-file", tls_dir_ + "/cert.pem",
                                 "--tls-key-file", tls_dir_ + "/key.pem", "--tls-ca-cert-file", tls_dir_ + "/ca.pem",
                                 "--tls-auth-clients", "no"});
    }
    args.insert(args.end(), args_.begin(), args_.end());
    // The new process starts before the assignment destroys the old one, so the old server must
    // have ended by then or it still holds the port.
    proc_ = std::make_unique<Process>("/usr/bin/redis-server", args, dir_);
    WaitFor(
        [&] {
            const int fd = ConnectTo(static_cast<uint16_t>(port_));
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        },
        std::chrono::seconds(5));
}

namespace {
const char kNginx[] = "/usr/sbin/nginx";
}  // namespace

// `http` goes into the http block and `server` into the server block. `listen` is put directly
// behind the port, so it needs a leading space, as in " ssl".
TestNginx::TestNginx(const std::string& http, const std::string& server, const std::string& listen)
    : port_(static_cast<uint16_t>(FreePort())), dir_(TempDir("portal-nginx-")) {
    // Started as root, nginx serves from a worker of user nobody, which writes
    // request and answer bodies longer than its buffers below this folder.
    ::chmod(dir_.c_str(), 0755);
    // Puts nginx's five kinds of temporary files below this folder and not at the paths built into
    // it.
    std::string temp;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        temp += "  " + std::string(kind) + "_temp_path " + dir_ + "/temp-" + kind + ";\n";
    // "daemon off" keeps the master as the direct child; otherwise the started process would exit
    // at once and Wait and Signal would miss the server.
    WriteFile(dir_ + "/nginx.conf",
              "daemon off;\nworker_processes 1;\npid " + dir_ + "/nginx.pid;\nerror_log " + dir_ +
                  "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n"
                  "  log_format test '$status \"$upstream_addr\" \"$request\"';\n  access_log " + dir_ +
                  "/access.log test;\n" + temp + http + "\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                  listen + ";\n" + server + "\n  }\n}\n");
    proc_ = std::make_unique<Process>(kNginx, std::vector<std::string>{"-p", dir_ + "/", "-c", dir_ + "/nginx.conf"}, dir_);
}

TestNginx::~TestNginx() {
    // A fast stop ends the worker too, which would outlive a killed master:
    // failing that, the whole process group goes.
    if (!proc_->Wait(std::chrono::milliseconds(0))) {
        proc_->Signal(SIGTERM);
        // The negative pid names the process group, which works because Process makes its child a
        // group leader.
        if (!proc_->Wait(std::chrono::seconds(10))) ::kill(-proc_->Pid(), SIGKILL);
    }
    proc_.reset();
}

bool TestNginx::Installed() { return ::access(kNginx, X_OK) == 0; }

// Stops waiting as soon as nginx exits, as it does on a bad configuration. The second look at
// ended() makes that case false.
bool TestNginx::WaitServing(std::chrono::milliseconds limit) {
    const auto ended = [&] { return proc_->Wait(std::chrono::milliseconds(0)).has_value(); };
    const auto accepts = [&] {
        const int fd = ConnectTo(port_);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    return WaitFor([&] { return ended() || accepts(); }, limit) && !ended();
}

std::string TestNginx::AccessLog() const { return ReadFile(dir_ + "/access.log"); }

// nginx writes some errors to its standard error before it opens its log, so both are needed.
std::string TestNginx::Errors() const { return ReadFile(dir_ + "/error.log") + proc_->Stderr(); }

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once; later calls answer from the remembered status.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A death by signal is reported the way shells do it: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        // Tested after waitpid, so a limit of 0 asks exactly once without sleeping; the checks for
        // a living process use that.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so the condition is tested at least once even if the limit
    // is zero or negative.
    return pred();
}

std::vector<boost::json::object> JsonLines(const std::string& text) {
    std::vector<boost::json::object> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        // Lines that are not a JSON object are left out, so other output may stand among the log
        // entries.
        if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
}

// ---------------------------------------------------------------- in-process

config::Config TestConfig(const std::string& dsn) {
    config::Config cfg;
    cfg.App.Name = "portal-test";
    // Port 0 lets the system pick; InProcess::Port tells which it was.
    cfg.App.Port = "127.0.0.1:0";
    cfg.App.Production = true;
    cfg.DB.Postgres.DSN = dsn;
    cfg.DB.Postgres.MaxConnections = kTestDbConnections;
    return cfg;
}

InProcess::InProcess(const config::Config& cfg, std::vector<std::string> args)
    : cfg_(std::make_unique<config::Config>(cfg)) {
    // The service gets the copy held in `cfg_`, so the caller's configuration may change or go
    // away afterwards.
    svc_ = std::make_unique<assembly::Service>(*cfg_, config::logger::Log(), assembly::ReadCommandLine(std::move(args)));
    if (platform::Err e = svc_->RunStart()) throw std::runtime_error("start: " + e.Text());
}

InProcess::~InProcess() {
    // The service is stopped before it is destroyed, and `cfg_` outlives both steps.
    svc_->RunStop();
    svc_.reset();
}

uint16_t InProcess::Port() const { return svc_->App().Port(); }


// ---------------------------------------------------------------- servers of a test's own

std::string SourceDir() {
    if (const char* src = std::getenv("PORTAL_SOURCE_DIR")) return src;
    return kSourceDir;
}

std::string ScriptsDir() { return SourceDir() + "/scripts"; }

std::string BuiltInConfigFile() { return std::string(kTestRoot) + "/config/toml/config.toml"; }

namespace {
// Runs a script with arguments; its exit status, or -1.
int RunScript(const std::string& name, const std::vector<std::string>& args, std::string* out = nullptr,
              const std::vector<std::string>& env = {}) {
    // Runs the script in a folder of its own and waits at most two minutes; -1 means it had not
    // ended by then.
    const std::string dir = TempDir("portal-script-");
    std::vector<std::string> all{ScriptsDir() + "/" + name};
    all.insert(all.end(), args.begin(), args.end());
    std::optional<int> st;
    {
        // The inner block ends the process, by force if it still runs, before its folder is
        // removed. Its output must be read inside, because it lies in that folder.
        Process p("/bin/bash", all, dir, env);
        st = p.Wait(std::chrono::seconds(120));
        if (out) *out = p.Stdout() + p.Stderr();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return st ? *st : -1;
}
}  // namespace

PgCluster::PgCluster() : dir_(TempDir("portal-pg-")), port_(FreePort()) {
    if (!Start()) throw std::runtime_error("pg-start failed in " + dir_);
}

// Only the destructor passes --remove; Stop leaves it out.
PgCluster::~PgCluster() { RunScript("pg-stop", {dir_, "--remove"}); }

bool PgCluster::Start() {
    // After a postmaster was killed its backends hold the shared memory until
    // they notice; the new postmaster refuses to start until then.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string out;
        if (RunScript("pg-start", {dir_, std::to_string(port_), "portal"}, &out) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

bool PgCluster::Stop() { return RunScript("pg-stop", {dir_}) == 0; }

bool PgCluster::Crash() { return RunScript("pg-standby", {"crash", dir_}) == 0; }

namespace {
std::string LoopbackDsn(int port, const std::string& db) {
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres dbname=" + db + " sslmode=disable";
}
}  // namespace

std::string PgCluster::Dsn(const std::string& db) const { return LoopbackDsn(port_, db); }

// The file's first line is the postmaster's pid. Gives -1 when there is no such file or no number
// in it.
int PgCluster::PostmasterPid() const {
    std::ifstream in(dir_ + "/data/postmaster.pid");
    int pid = -1;
    if (!(in >> pid)) return -1;
    return pid;
}

// Only the primary's port is used, and only here; no reference to it is kept.
PgStandby::PgStandby(const PgCluster& primary) : dir_(TempDir("portal-standby-")), port_(FreePort()) {
    std::string out;
    if (RunScript("pg-standby", {"start", dir_, std::to_string(port_), std::to_string(primary.Port())}, &out) != 0) {
        throw std::runtime_error("pg-standby failed in " + dir_ + ": " + out);
    }
}

PgStandby::~PgStandby() { RunScript("pg-stop", {dir_, "--remove"}); }

bool PgStandby::Promote() { return RunScript("pg-standby", {"promote", dir_}) == 0; }

bool PgStandby::Crash() { return RunScript("pg-standby", {"crash", dir_}) == 0; }

// Tries again as PgCluster::Start does, since Crash can leave the same wait behind.
bool PgStandby::Start() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (RunScript("pg-start", {dir_, std::to_string(port_)}) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

std::string PgStandby::Dsn(const std::string& db) const { return LoopbackDsn(port_, db); }

ObjectStore::ObjectStore() {
    const std::string address = Env("PORTAL_TEST_S3_ENDPOINT");
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return;
    relay = std::make_unique<Relay>(std::stoi(address.substr(colon + 1)));
    endpoint = relay->Address();
    access_key = Env("PORTAL_TEST_S3_ACCESS_KEY");
    secret_key = Env("PORTAL_TEST_S3_SECRET_KEY");
    region = Env("PORTAL_TEST_S3_REGION");
}

// Only lower-case letters, digits and hyphens, as bucket names demand; the underscores of
// CreateDatabase would not do here.
std::string FreshBucket() {
    static std::atomic<int> n{0};
    std::random_device rd;
    return "t" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000) + "-" + std::to_string(n++);
}

// Raises the soft limit as far as the hard one allows and gives the limit in force, which can be
// below `want`: asking 20000 under a hard limit of 4096 gives 4096. A higher limit is not lowered;
// 0 means it could not be read.
size_t RaiseFileLimit(size_t want) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    const rlim_t target = std::min<rlim_t>(static_cast<rlim_t>(want), lim.rlim_max);
    if (lim.rlim_cur < target) {
        lim.rlim_cur = target;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    return static_cast<size_t>(lim.rlim_cur);
}

// ---------------------------------------------------------------- the real binary

std::string ServerFolder(const std::string& banner) {
    // The banner lies in "storage" below the folder the server is started in; an empty banner
    // writes no file.
    const std::string dir = TempDir("portal-server-");
    std::filesystem::create_directories(dir + "/storage");
    if (!banner.empty()) WriteFile(dir + "/storage/ascii_art.txt", banner);
    return dir;
}

std::string ServerProcess::ConfigText(const ServerOptions& o, int port) {
    // The added line break lets a port on the first line be found as well. The key must be written
    // "port =", with one space, to count as named.
    const bool named = ("\n" + o.app).find("\nport =") != std::string::npos;
    // `o.app` continues the [app] table, so it holds plain keys, each with its line end; `o.rest`
    // follows and must open its own tables.
    return "[app]\n" + (named ? "" : "port = \"127.0.0.1:" + std::to_string(port) + "\"\n") + o.app + o.rest;
}

ServerProcess::ServerProcess(const std::string& binary, const ServerOptions& o)
    : port_(static_cast<uint16_t>(FreePort())), dir_(ServerFolder(o.banner)) {
    WriteFile(ConfigPath(), ConfigText(o, port_));
    std::vector<std::string> args{"-config", ConfigPath()};
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env = o.env;
    // The test's default for the connection pool is added only when neither the configuration text
    // nor the environment names a value, so a test's own choice stands.
    const auto named = [](const std::string& text) { return text.find("max-connections") != std::string::npos; };
    if (!named(o.rest) && std::none_of(env.begin(), env.end(), [](const std::string& e) {
            return e.starts_with("PORTAL_DB_POSTGRES_MAX_CONNECTIONS=");
        }))
        env.push_back("PORTAL_DB_POSTGRES_MAX_CONNECTIONS=" + std::to_string(kTestDbConnections));
    // The wrapper becomes the program and the binary its argument. With {taskset, -c, 0} the
    // arguments grow from "-config <path>" to "<binary> -config <path>", then to "-c 0 <binary>
    // -config <path>". A wrapper should exec the binary, because signals and /proc readings go to
    // the pid started here.
    if (!o.under.empty()) {
        args.insert(args.begin(), binary);
        args.insert(args.begin(), o.under.begin() + 1, o.under.end());
    }
    proc_ = std::make_unique<Process>(o.under.empty() ? binary : o.under.front(), args, dir_, env);
}

ServerProcess::~ServerProcess() {
    // The server must be gone before its folder is, or it could still write there during the
    // removal.
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool ServerProcess::WaitServing(std::chrono::milliseconds limit) {
    // The process is checked before the request, so another program's answer on the port does not
    // count for a server that has exited.
    return WaitFor([&] { return Alive() && HttpClient(port_).Get("/ping").status == 200; }, limit);
}

// /ping can answer before the "started" entry is in the log. Both waits share one limit; if the
// first used it up, WaitFor still takes its one last look.
bool ServerProcess::WaitStarted(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    return WaitServing(limit) && WaitFor([&] { return proc_->Stderr().find(R"("message":"started")") != std::string::npos; },
                                         std::chrono::duration_cast<std::chrono::milliseconds>(
                                             until - std::chrono::steady_clock::now()));
}

// Also reaps a server that has ended; the status stays available to a later Wait.
bool ServerProcess::Alive() { return !proc_->Wait(std::chrono::milliseconds(0)).has_value(); }

namespace {

// A "Vm…:" line of /proc/<pid>/status, in bytes.
size_t StatusBytes(int pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The kernel gives kB: "VmRSS: 20480 kB" becomes 20480 * 1024 = 20971520. A process that
        // has gone gives 0.
        if (line.rfind(key, 0) == 0) return static_cast<size_t>(std::atoll(line.c_str() + key.size())) * 1024;
    }
    return 0;
}

}  // namespace

size_t ServerProcess::Rss() const { return StatusBytes(proc_->Pid(), "VmRSS:"); }

// The highest resident size so far, not the present one, so a short peak between two readings is
// not missed.
size_t ServerProcess::PeakRss() const { return StatusBytes(proc_->Pid(), "VmHWM:"); }

size_t ServerProcess::OpenSockets() const {
    size_t n = 0;
    std::error_code ec;
    const std::string fd_dir = "/proc/" + std::to_string(proc_->Pid()) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
        std::error_code lec;
        const auto target = std::filesystem::read_symlink(e.path(), lec);
        // Sockets appear as links of the form "socket:[number]". A descriptor closed between the
        // listing and this read gives an error and is passed over.
        if (!lec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// ---------------------------------------------------------------- load

struct Load::State {
    std::atomic<bool> stop{false};
    mutable std::mutex mu;
    std::vector<LoadResult> results;
};

namespace {

// Reads one answer; false when the connection ends first.
bool ReadOneResponse(int fd, std::string& buf, bool head, HttpResponse& r) {
    // Like HttpClient::ReadResponse, but the caller owns the connection and its buffer, chunks are
    // not decoded, and a body cut short counts as no answer.
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buf)) return false;
    }
    // Only the head is parsed here; the body is cut out below, once its whole length has arrived.
    r = ParseResponse(buf.substr(0, end + 4));
    const size_t len = head ? 0 : static_cast<size_t>(std::atoll(r.Header("content-length").c_str()));
    while (buf.size() < end + 4 + len) {
        if (!ReadMore(fd, buf)) return false;
    }
    r.body = buf.substr(end + 4, len);
    buf.erase(0, end + 4 + len);
    r.closed = Lower(r.Header("connection")) == "close";
    return true;
}

}  // namespace

// Each thread has its own connection, buffer and sequence from 0. `next` is called from all
// threads at once, so anything its copies share needs its own protection.
Load::Load(uint16_t port, int threads, Next next) : state_(std::make_shared<State>()) {
    for (int t = 0; t < threads; ++t) {
        threads_.emplace_back([port, t, next, st = state_] {
            int fd = -1;
            std::string buf;
            // `stop` is looked at between requests only: one under way is finished and recorded,
            // so Stop can take as long as an answer does.
            for (int64_t seq = 0; !st->stop.load(); ++seq) {
                LoadResult res;
                res.thread = t;
                res.seq = seq;
                res.request = next(t, seq);
                const LoadRequest& q = res.request;
                if (fd < 0) {
                    fd = ConnectTo(port);
                    buf.clear();
                }
                // Taken after connecting, so the time between `sent` and `answered` leaves out
                // setting up the connection.
                res.sent = std::chrono::steady_clock::now();
                if (fd >= 0) {
                    std::string req = q.method + " " + q.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
                    if (!q.content_type.empty()) req += "Content-Type: " + q.content_type + "\r\n";
                    if (!q.body.empty() || q.method == "POST" || q.method == "PUT")
                        req += "Content-Length: " + std::to_string(q.body.size()) + "\r\n";
                    if (q.fresh_connection) req += "Connection: close\r\n";
                    req += "\r\n" + q.body;
                    // With `connected` true and status 0, the request was handed over in full but
                    // no whole answer came; it may still have been carried out.
                    res.connected = SendAll(fd, req);
                    HttpResponse r;
                    if (res.connected && ReadOneResponse(fd, buf, q.method == "HEAD", r)) {
                        res.status = r.status;
                        res.body = std::move(r.body);
                        if (r.closed || q.fresh_connection) {
                            ::close(fd);
                            fd = -1;
                        }
                    } else {
                        ::close(fd);
                        fd = -1;
                    }
                }
                res.answered = std::chrono::steady_clock::now();
                // Read before `res` is moved into the list.
                const bool failed = res.status == 0;
                {
                    std::lock_guard<std::mutex> lock(st->mu);
                    st->results.push_back(std::move(res));
                }
                // Nobody answering: do not spin.
                if (failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (fd >= 0) ::close(fd);
        });
    }
}

Load::~Load() { Stop(); }

// Can be called more than once, as the destructor does after a test's own call. The results stay
// readable.
void Load::Stop() {
    state_->stop = true;
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

// A copy made under the lock, so it can be asked for while the load runs.
std::vector<LoadResult> Load::Results() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->results;
}

size_t Load::Count() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->results.size();
}

bool PidAlive(int pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program's name stands in parentheses and may itself contain ") ", so the last one is
    // searched for: in "42 (a) b) S 1" the state is S. A zombie, Z, counts as dead, and a missing
    // file gives false.
    const size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string Message(const HttpResponse& r) {
    // Takes the first of "messages" and throws if the body does not have that shape; MessageOrBody
    // turns the exception into text, for use in a test's failure output.
    const auto v = r.Json();
    const auto& m = v.at("messages").at(0);
    return m.is_string() ? std::string(m.as_string()) : boost::json::serialize(m);
}

std::string MessageOrBody(const HttpResponse& r) {
    try {
        return Message(r);
    } catch (const std::exception&) {
        return "<not an envelope: " + r.body.substr(0, 200) + ">";
    }
}

std::string ArtefactDir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no zero byte, so its result sets the length. "/b/tests/run" leads to
    // "/b/tests/artifacts"; if the link cannot be read, "./artifacts" is used.
    const std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./x");
    const std::string dir = exe.substr(0, exe.rfind('/')) + "/artifacts";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// ---------------------------------------------------------------- compressed bodies

std::string Inflate(std::string_view in, bool gzip, size_t most) {
    z_stream z{};
    // 15 is zlib's largest window; adding 16 makes it expect a gzip wrapper and not a zlib one.
    if (inflateInit2(&z, gzip ? 15 + 16 : 15) != Z_OK) return "(inflateInit failed)";
    std::string out(most, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // A single call must reach the stream's end within `most` bytes. A longer result, like a
    // damaged or cut-off stream, gives the failure text and no exception.
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "(inflate failed)";
}

std::string Unbrotli(std::string_view in) {
    std::string out(1 << 22, '\0');
    // Goes in as the room available, 4 MiB, and comes out as the bytes written; a larger body
    // gives the failure text.
    size_t size = out.size();
    if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
        return "(brotli failed)";
    out.resize(size);
    return out;
}

}  // namespace testing_support
