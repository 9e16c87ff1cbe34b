// Counting for the metrics page, and the page's text format.
//
// A counter is striped by worker: each worker of the runtime adds to a cell
// of its own (a relaxed atomic on its own cache line), so counting on the
// request path takes no lock and shares no line between workers; a scrape
// sums the cells. Threads that are not workers share one more cell.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::metrics {

// The cell of the calling thread: its worker's index modulo `stripes`, or
// `stripes` itself (one more cell) for threads that are not workers.
size_t Stripe(size_t stripes);

// Stripes kept by the counters that are not sized by their owner.
inline constexpr size_t kStripes = 16;

struct alignas(64) Cell {
    std::atomic<int64_t> value{0};
};

// A counter, or with negative steps a gauge (what is in progress).
class Counter {
public:
    void Add(int64_t n = 1) { cells_[Stripe(kStripes)].value.fetch_add(n, std::memory_order_relaxed); }
    int64_t Value() const;

private:
    std::array<Cell, kStripes + 1> cells_;
};

// The upper bounds of a histogram's buckets, in seconds.
using Bounds = std::span<const double>;
// Durations from half a millisecond to ten seconds: requests and statements.
Bounds DurationBounds();

// What a histogram has counted.
struct HistogramData {
    std::vector<int64_t> buckets;  // not cumulative; one more than the bounds (+Inf)
    int64_t count = 0;
    double sum = 0;  // seconds
};

// Histograms of the same buckets, one per series (a set of label values),
// striped by worker: `Observe` adds to the calling worker's row of the
// series, a snapshot adds the rows up. A row is a count per bucket and the
// sum in nanoseconds, padded to whole cache lines.
class HistogramSet {
public:
    HistogramSet(Bounds bounds, size_t series, size_t stripes = kStripes);
    void Observe(size_t series, std::chrono::nanoseconds took);
    HistogramData Snapshot(size_t series) const;
    Bounds Buckets() const { return bounds_; }
    size_t Size() const { return series_; }

private:
    Bounds bounds_;
    std::vector<std::chrono::nanoseconds> limits_;
    size_t series_, stripes_, row_;
    std::unique_ptr<std::atomic<int64_t>[]> cells_;
};

// Writes the text format: a family's HELP and TYPE once, then its samples.
// Labels are given as pairs of name and value; values are escaped.
using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

class Exposition {
public:
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, Labels labels, double value);
    void Sample(std::string_view name, Labels labels, int64_t value);
    // A histogram's buckets (cumulative), sum and count under `name`.
    void Histogram(std::string_view name, Labels labels, Bounds bounds, const HistogramData& data);
    std::string& Text() { return out_; }

private:
    void Name(std::string_view name, Labels labels, std::string_view extra_name = {}, std::string_view extra_value = {});
    std::string out_;
};

// The process's own: resident memory, CPU seconds, open and allowed
// descriptors, start time; and the build-info gauge.
void WriteProcess(Exposition& out);

}  // namespace platform::metrics
