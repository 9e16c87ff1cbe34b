// The service's entry point: configuration, logger, then the lifecycle.
#include "config/config/config.hpp"
#include "config/logger/logger.hpp"
#include "config/webserver/webserver.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // SIGINT and SIGTERM are taken by the lifecycle's sigwait; every thread
    // started from here on inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const config::Config cfg = config::NewConfig(args);
    const config::logger::Logger log = config::logger::NewLogger(cfg);

    const int status = config::webserver::Run(cfg, log, std::move(args), argc > 0 ? argv[0] : "server");
    std::fflush(nullptr);
    ::_exit(status);
}
