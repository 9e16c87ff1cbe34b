// The configuration reader: TOML text decoded onto Config, then the parts of
// start-up that read decoded values as text (the listening address, the log
// time layout).
//
// Properties: nothing crashes; decoding the same text twice gives the same
// result (no hidden state).
#include "config/config/config.hpp"
#include "config/logger/logger.hpp"
#include "tests/fuzz/check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto [cfg, err] = config::DecodeConfig(text);
    auto [again, err2] = config::DecodeConfig(text);
    fuzz::Check(static_cast<bool>(err) == static_cast<bool>(err2), "decoding is not repeatable");
    if (err) fuzz::Check(err.Text() == err2.Text(), "decoding errors differ", err.Text());
    fuzz::Check(cfg.App.Port == again.App.Port && cfg.DB.Postgres.DSN == again.DB.Postgres.DSN &&
                    cfg.Logger.Level.value == again.Logger.Level.value,
                "decoded values differ");

    const auto [host, port] = config::ParseAddress(cfg.App.Port);
    fuzz::Check(host.size() + port.size() <= cfg.App.Port.size(), "address parts longer than the address");
    if (!cfg.Logger.TimeFormat.empty() && cfg.Logger.TimeFormat.size() < 4096) {
        for (const int64_t t : {int64_t{0}, int64_t{1700000000}, int64_t{-62135596800}, int64_t{253402300799}})
            (void)config::logger::FormatTime(cfg.Logger.TimeFormat, t, 0);
    }
    return 0;
}
