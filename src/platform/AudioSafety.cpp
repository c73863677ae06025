#include "platform/AudioSafety.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace roridud {

std::string AudioSafety::exceptionName(const std::exception_ptr& exception) {
  if (!exception) return std::string(kUnnamedException);
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    std::string name = (status == 0 && demangled) ? std::string(demangled.get()) : std::string(mangled);
    return name.empty() ? std::string(kUnnamedException) : name;
  } catch (...) {
    return std::string(kUnnamedException);
  }
}

}  // namespace roridud
