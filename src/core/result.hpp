#pragma once

#include <string>
#include <utility>
#include <variant>

namespace velmora {

// The one failure type of the program: a display text that may reach a page unchanged.
struct Error {
    std::string message;
};

inline Error make_error(std::string message) {
    return Error{std::move(message)};
}

template <class T> class [[nodiscard]] Result {
  public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_value); }
    const T& value() const& { return std::get<0>(m_value); }
    T&& value() && { return std::get<0>(std::move(m_value)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(m_value); }
    Error&& take_error() { return std::get<1>(std::move(m_value)); }

  private:
    std::variant<T, Error> m_value;
};

template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return m_error; }
    Error&& take_error() { return std::move(m_error); }

  private:
    Error m_error;
    bool m_failed = false;
};

inline Result<void> success() {
    return {};
}

} // namespace velmora

// Ends the enclosing function, which returns a Result of any type, with the error of a failed
// Result; on success the chain goes on in the next statement:
//   VELMORA_TRY(write_file(path, text));          // a Result<void>, or a value not needed
//   VELMORA_TRY(auto folder, user_data_folder(id)); // declares `folder` with the value
// A statement, not an expression: standard C++ has no statement expressions.
#define VELMORA_TRY(...)                                                                           \
    VELMORA_TRY_PICK_(__VA_ARGS__, VELMORA_TRY_DECLARE_, VELMORA_TRY_CHECK_, unused)(__VA_ARGS__)

#define VELMORA_TRY_PICK_(_1, _2, chosen, ...) chosen
#define VELMORA_TRY_CHECK_(expr)                                                                   \
    do {                                                                                           \
        if (auto&& velmora_try_result_ = (expr); !velmora_try_result_)                             \
            return velmora_try_result_.take_error();                                               \
    } while (false)
#define VELMORA_TRY_DECLARE_(declaration, expr)                                                    \
    VELMORA_TRY_DECLARE_WITH_(declaration, expr, VELMORA_TRY_JOIN_(velmora_try_, __COUNTER__))
#define VELMORA_TRY_DECLARE_WITH_(declaration, expr, holder)                                       \
    auto holder = (expr);                                                                          \
    if (!holder)                                                                                   \
        return holder.take_error();                                                                \
    declaration = std::move(holder).value()
#define VELMORA_TRY_JOIN_(a, b) VELMORA_TRY_JOIN_EXPANDED_(a, b)
#define VELMORA_TRY_JOIN_EXPANDED_(a, b) a##b
