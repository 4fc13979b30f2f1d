// Failures are values: a Result holds either the value or the error (by default the user-facing text).
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumivane {

template <class E>
struct Failure {
    E error;
};

// Builds the error side of any Result: `return fail("text");`.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}
inline Failure<std::string> fail(const char* text) { return {std::string(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
        requires std::is_constructible_v<E, U&&>
    Result(Failure<U> failure) : v_(std::in_place_index<1>, E(std::move(failure.error))) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return *std::get_if<0>(&checked()); }
    const T& value() const& { return *std::get_if<0>(&checked()); }
    T&& value() && { return std::move(*std::get_if<0>(&checked())); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    // addressof: a value type may overload & (COM smart pointers do).
    T* operator->() { return std::addressof(value()); }
    const T* operator->() const { return std::addressof(value()); }

    const E& error() const& {
        assert(!has_value());
        return *std::get_if<1>(&v_);
    }
    E&& error() && {
        assert(!has_value());
        return std::move(*std::get_if<1>(&v_));
    }

private:
    std::variant<T, E>& checked() {
        assert(has_value());
        return v_;
    }
    const std::variant<T, E>& checked() const {
        assert(has_value());
        return v_;
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class U>
        requires std::is_constructible_v<E, U&&>
    Result(Failure<U> failure) : error_(E(std::move(failure.error))), ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const E& error() const& {
        assert(!ok_);
        return error_;
    }
    E&& error() && {
        assert(!ok_);
        return std::move(error_);
    }

private:
    E error_{};
    bool ok_ = true;
};

using Status = Result<void>;

}  // namespace lumivane
