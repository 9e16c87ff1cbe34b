// Errors as values.
//
// `Err` is empty on success and otherwise holds one error object. Every layer
// returns it upward unchanged; the HTTP error handler is the one place that
// looks inside (with `As<T>()`) and turns it into an answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class ErrorBase {
public:
    virtual ~ErrorBase() = default;
    virtual std::string Text() const = 0;
};

class Err {
public:
    Err() = default;

    template <class E>
        requires std::derived_from<std::decay_t<E>, ErrorBase>
    Err(E&& e) : p_(std::make_shared<std::decay_t<E>>(std::forward<E>(e))) {}

    explicit operator bool() const noexcept { return static_cast<bool>(p_); }
    std::string Text() const { return p_ ? p_->Text() : std::string(); }

    template <class E>
    const E* As() const noexcept {
        return dynamic_cast<const E*>(p_.get());
    }

private:
    std::shared_ptr<const ErrorBase> p_;
};

// An error that is nothing but its text.
class TextError final : public ErrorBase {
public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    std::string Text() const override { return text_; }

private:
    std::string text_;
};

inline Err MakeError(std::string text) { return TextError(std::move(text)); }

}  // namespace platform
