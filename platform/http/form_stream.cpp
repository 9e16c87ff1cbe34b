/*
 * Feeds the pieces of an arriving body to the multipart scanner and hands out the events it finds,
 * keeping unused bytes between calls.
 */
#include "platform/http/form_stream.hpp"

#include "platform/http/error.hpp"

namespace platform::http {

Err FormError(Err e, bool declared) {
    if (!e.As<HttpError>() && declared) return HttpError(400, e.Text());
    return e;
}

asio::awaitable<std::pair<FormStream::Item, Err>> FormStream::Next() {
    using Out = std::pair<Item, Err>;
    while (true) {
        const MultipartScanner::Step st = scanner_.Next(std::string_view(pending_).substr(taken_), last_);
        if (st.err) co_return Out{{}, FormError(st.err, body_.Declared().has_value())};
        // Only the offset moves here: st.content points into pending_, so the erase waits for a
        // later call.
        taken_ += st.used;
        if (st.event != MultipartScanner::Event::More) co_return Out{Item{st.event, st.content, st.part_ends}, Err{}};
        // What is still held moves to the front; the next piece follows it.
        pending_.erase(0, taken_);
        taken_ = 0;
        auto [piece, err] = co_await body_.Read();
        if (err) co_return Out{{}, err};
        // The scanner runs once more with last_ set, which settles whatever it had left undecided
        // for want of input.
        if (piece.empty()) last_ = true;
        pending_.append(piece);
    }
}

asio::awaitable<Err> FormStream::Drain() {
    pending_.clear();
    taken_ = 0;
    while (!last_) {
        auto [piece, err] = co_await body_.Read();
        if (err) co_return err;
        last_ = piece.empty();
    }
    co_return Err{};
}

}  // namespace platform::http
