// A multipart/form-data body read while it arrives (a route whose body rule
// streams it): its parts' heads and their contents a piece at a time, with
// at most the scanner's hold limit and one piece of the body held.
#pragma once

#include "platform/core/error.hpp"
#include "platform/http/ctx.hpp"
#include "platform/http/multipart.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace platform::http {

// A form that cannot be read: a 400 when the body's length was declared,
// else the parser's own error; past the form limits always a 400.
Err FormError(Err e, bool declared);

class FormStream {
public:
    FormStream(BodySource& body, std::string_view boundary) : body_(body), scanner_(boundary) {}

    struct Item {
        MultipartScanner::Event event = MultipartScanner::Event::End;  // Part, Content or End
        std::string_view content;  // valid until the next call
        bool part_ends = false;
    };
    // The next part's head (Head()), piece of content, or the end of the
    // form; an error as FormError gives it, or the body's own.
    asio::awaitable<std::pair<Item, Err>> Next();
    PartHead& Head() { return scanner_.Head(); }
    // Reads what follows the form to the body's end, and drops it.
    asio::awaitable<Err> Drain();

private:
    BodySource& body_;
    MultipartScanner scanner_;
    std::string pending_;  // bytes of the body not taken yet, from `taken_` on
    size_t taken_ = 0;
    bool last_ = false;
};

}  // namespace platform::http
