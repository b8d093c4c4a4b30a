#pragma once

#include <exception>
#include <functional>
#include <string>

namespace pelmora::test {

// The message of the failure an operation raises, or "no failure".
inline std::string failure_text(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace pelmora::test
