#pragma once

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roridud::testing {

// A program's arguments and environment, made in full before a fork. A test program runs threads, so between
// fork and exec the child may make only async-signal-safe calls: setenv, a vector's growth or a string's
// formatting can take a lock another thread held at the fork and never let go of it.
class ExecImage {
 public:
  // `arguments[0]` is the program: a path, or a bare name looked up on PATH. `changes` sets (a value) or removes
  // (nullopt) variables of this process's environment.
  ExecImage(std::vector<std::string> arguments, const std::map<std::string, std::optional<std::string>>& changes = {})
      : arguments_(std::move(arguments)) {
    for (const auto& [name, value] : changes) {
      if (value) variables_.push_back(name + "=" + *value);
    }
    for (auto& argument : arguments_) argv_.push_back(argument.data());
    argv_.push_back(nullptr);
    for (auto& variable : variables_) envp_.push_back(variable.data());
    for (char** inherited = environ; *inherited != nullptr; ++inherited) {
      const std::string_view entry(*inherited);
      if (!changes.contains(std::string(entry.substr(0, entry.find('='))))) envp_.push_back(*inherited);
    }
    envp_.push_back(nullptr);
  }
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  // In the forked child: becomes the program, or ends with 127.
  [[noreturn]] void exec() const {
    ::execvpe(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> arguments_;
  std::vector<std::string> variables_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace roridud::testing
