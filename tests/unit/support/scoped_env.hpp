#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace velmora::testing {

// Sets an environment variable for one scope and restores it afterwards. Tests that use it start
// no threads of their own.
class ScopedEnv {
  public:
    explicit ScopedEnv(const char* name) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
    }
    ScopedEnv(const char* name, const char* value) : ScopedEnv(name) { set(value); }
    ~ScopedEnv() { set(m_old ? m_old->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Unsets the variable for nullptr.
    void set(const char* value) const {
#ifdef _WIN32
        // An empty value removes the variable.
        ::_putenv_s(m_name, value ? value : "");
#else
        if (value)
            ::setenv(m_name, value, 1);
        else
            ::unsetenv(m_name);
#endif
    }

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

} // namespace velmora::testing
