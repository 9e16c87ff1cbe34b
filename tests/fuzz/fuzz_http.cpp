// The whole request path: bytes on a fresh loopback connection to the service
// (every route, every middleware stage, the error handler), the answer read
// until the service closes the connection.
//
// The service runs in this process as the entry point assembles it, without a
// database (its connection string does not parse, so every query fails at
// once) and with an object store whose port refuses connections.
//
// Properties: nothing crashes; the service closes every connection within
// kAnswerLimit once the client has sent everything; the first answer is well
// formed HTTP/1.1 with a Content-Length that matches its body; an answer in
// JSON parses, and an envelope's "code" is the status and its "messages"
// hold exactly one element.
#include "assembly/service.hpp"
#include "config/config/config.hpp"
#include "config/logger/logger.hpp"
#include "platform/json/reader.hpp"
#include "tests/fuzz/check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr int kAnswerLimitSeconds = 20;

struct Service {
    config::Config cfg;
    std::unique_ptr<assembly::Service> svc;
    uint16_t port = 0;
    int refusing_fd = -1;  // keeps the object store's port taken and closed
};
Service* g = nullptr;

// A loopback port that is bound but never listened on: connections to it
// are refused at once.
uint16_t RefusingPort(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fuzz::Fail("cannot reserve a port");
    return ntohs(a.sin_port);
}

std::string_view Lower(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Checks the first answer (after any "100 Continue") of `raw`.
void CheckAnswer(std::string_view raw, std::string_view request) {
    if (raw.empty()) return;
    std::string_view rest = raw;
    while (true) {
        fuzz::Check(rest.substr(0, 9) == "HTTP/1.1 " && rest.size() >= 12, "not an HTTP/1.1 answer", raw.substr(0, 200));
        const size_t head_end = rest.find("\r\n\r\n");
        fuzz::Check(head_end != std::string_view::npos, "answer head not terminated", raw.substr(0, 200));
        const std::string_view status_text = rest.substr(9, 3);
        for (char c : status_text) fuzz::Check(c >= '0' && c <= '9', "bad status", raw.substr(0, 200));
        const int status = std::stoi(std::string(status_text));
        const std::string_view head = rest.substr(0, head_end + 2);
        const std::string_view after = rest.substr(head_end + 4);
        if (status == 100) {
            rest = after;
            if (rest.empty()) return;  // the body was never completed
            continue;
        }

        // Headers.
        long long length = -1;
        std::string type, encoding;
        size_t pos = head.find("\r\n") + 2;
        while (pos < head.size()) {
            const size_t eol = head.find("\r\n", pos);
            const std::string_view line = head.substr(pos, eol - pos);
            pos = eol + 2;
            const size_t colon = line.find(':');
            fuzz::Check(colon != std::string_view::npos, "header line without a colon", line);
            std::string name(line.substr(0, colon));
            std::string value(line.substr(colon + 1));
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            Lower(name);
            if (name == "content-length") {
                fuzz::Check(length < 0, "two Content-Length headers", head);
                length = std::stoll(value);
            } else if (name == "content-type") {
                type = value;
            } else if (name == "content-encoding") {
                encoding = value;
            }
        }
        fuzz::Check(length >= 0, "answer without Content-Length", head);

        // A HEAD request gets the head alone.
        const size_t start = std::min(request.find_first_not_of("\r\n"), request.size());
        const bool head_request = request.substr(start, 5) == "HEAD ";
        if (head_request) return;
        fuzz::Check(after.size() >= static_cast<size_t>(length), "answer shorter than its Content-Length", head);
        const std::string_view body = after.substr(0, static_cast<size_t>(length));

        if (type == "application/json" && encoding.empty()) {
            boost::json::value v;
            if (platform::Err e = platform::json::Parse(body, v)) fuzz::Fail("JSON answer does not parse: " + e.Text(), body);
            const auto* obj = v.if_object();
            fuzz::Check(obj != nullptr, "JSON answer is not an object", body);
            if (!obj->contains("success")) return;  // the monitor's figures, not an envelope
            const auto* code = obj->if_contains("code");
            fuzz::Check(code && code->is_int64() && code->get_int64() == status, "envelope code is not the status", body);
            const auto* messages = obj->if_contains("messages");
            fuzz::Check(messages && messages->is_array() && messages->get_array().size() == 1,
                        "envelope without exactly one message", body);
        }
        return;
    }
}

// Connects `fd` to the service. A connect that a signal interrupts (the
// fuzzer's own timer, with a send timeout set, is not restarted) or that
// finds this host's ephemeral ports busy for a moment is tried again: those
// are the client's troubles. Anything else, or no connection within
// kAnswerLimitSeconds, is the service's.
void Connect(int fd, const sockaddr_in& a) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(kAnswerLimitSeconds);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int err = errno;
        if (err == EISCONN) return;  // an interrupted connect that completed meanwhile
        const bool transient = err == EINTR || err == EALREADY || err == EAGAIN || err == EADDRNOTAVAIL;
        if (!transient || std::chrono::steady_clock::now() >= deadline) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            fuzz::Fail("cannot connect to the service",
                       std::string(std::strerror(err)) + " after " + std::to_string(ms) + " ms");
        }
        if (err != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    config::logger::SetMinimumLevel(config::logger::Level::Disabled);

    g = new Service();
    config::Config& cfg = g->cfg;
    cfg.App.Name = "portal-fuzz";
    cfg.App.Port = "127.0.0.1:0";
    cfg.App.Production = true;
    cfg.DB.Postgres.DSN = "not a connection string";
    cfg.Middleware.Compress.Enable = true;
    cfg.Middleware.Recover.Enable = true;
    cfg.Middleware.Monitor.Enable = true;
    cfg.Middleware.Monitor.Path = "/monitor";
    cfg.Middleware.Pprof.Enable = true;
    cfg.Middleware.Limiter.Enable = true;
    cfg.Middleware.Limiter.Max = std::numeric_limits<int32_t>::max();
    cfg.Middleware.Limiter.Expiration = 60;
    auto& store = cfg.ObjectStorage.MinioStorage;
    store.Endpoint = "127.0.0.1:" + std::to_string(RefusingPort(g->refusing_fd));
    store.AccessKeyID = "fuzz";
    store.SecretAccessKey = "fuzz-secret";
    store.BucketName = "fuzz";

    g->svc = std::make_unique<assembly::Service>(cfg, config::logger::Log(), assembly::ReadCommandLine({}));
    if (platform::Err e = g->svc->RunStart()) fuzz::Fail("service did not start", e.Text());
    g->port = g->svc->App().Port();
    fuzz::Check(g->port != 0, "service is not listening");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    fuzz::Check(fd >= 0, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{kAnswerLimitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Connect(fd, a);

    // Send everything (the service may close early, e.g. after a bad head),
    // then say that nothing more comes.
    std::string_view out = request;
    while (!out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) fuzz::Fail("the service stopped reading");
            break;
        }
        out.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);

    std::string answer;
    bool reset = false;
    char buf[65536];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            answer.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) fuzz::Fail("the service kept the connection open", answer.substr(0, 200));
        reset = true;  // a reset may drop what was already sent
        break;
    }
    ::close(fd);
    // FUZZ_HTTP_PRINT=1 shows each exchange, to see what a corpus file does.
    static const bool print = std::getenv("FUZZ_HTTP_PRINT") != nullptr;
    if (print) std::fprintf(stderr, "---- answer (%zu bytes)%s\n%s\n", answer.size(), reset ? ", reset" : "", answer.c_str());
    if (!reset) CheckAnswer(answer, request);
    return 0;
}
