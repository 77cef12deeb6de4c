// The command-line flag parser of the subcommands. Flags are single-dash long
// names ("-listen x", "-listen=x"; two dashes work too), parsing stops at the
// first argument that is not a flag (or after "--"), and what is left over is
// returned. "-h" / "-help" ask for the list of flags.
#pragma once

#include <string>
#include <vector>

namespace velmo {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a text flag; `target` receives the default now and the value when parsed.
  void stringFlag(const std::string& name, std::string* target, const std::string& defaultValue,
                  const std::string& help);

  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string message;          // the complaint, for Error
    std::vector<std::string> rest;  // arguments after the flags
  };
  Parsed parse(const std::vector<std::string>& args);

  // The list of flags with their help texts and defaults.
  std::string usage() const;

  // Parses and ends the process on a problem: the complaint and the list of
  // flags on standard error with exit code 2, or the list alone with exit code 0
  // for the help flag.
  std::vector<std::string> parseOrExit(const std::vector<std::string>& args);

 private:
  struct Flag {
    std::string name, help, defaultValue;
    std::string* target;
  };
  const Flag* find(const std::string& name) const;

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace velmo
