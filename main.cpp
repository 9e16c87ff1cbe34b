// The service's entry point: command line, configuration, logger, then the
// assembled service's start, wait and stop.
#include "assembly/command_line.hpp"
#include "assembly/service.hpp"
#include "config/config/config.hpp"
#include "config/logger/logger.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    // SIGINT and SIGTERM are taken by the service's sigwait; every thread
    // started from here on inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    assembly::CommandLine cl = assembly::ReadCommandLine(argc, argv);
    const config::Config cfg = config::NewConfig(cl.config);
    const config::logger::Logger log = config::logger::NewLogger(cfg);

    const int status = assembly::Run(cfg, log, std::move(cl));
    std::fflush(nullptr);
    ::_exit(status);
}
