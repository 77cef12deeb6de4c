/*
 * Keeps a list of text flags, each with a pointer to the caller's variable, and walks the
 * arguments from left to right, writing values straight through those pointers. Flags have to be
 * defined before parsing, and their targets must still exist then. A parse that fails midway
 * leaves the values already written in place; parseOrExit turns such a result into output and an
 * exit code.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmo {

void FlagSet::stringFlag(const std::string& name, std::string* target, const std::string& defaultValue,
                         const std::string& help) {
  *target = defaultValue;
  flags_.push_back({name, help, defaultValue, target});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& args) {
  Parsed p;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not a flag ("-" alone included)
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      p.outcome = Outcome::Error;
      p.message = "bad flag syntax: " + a;
      return p;
    }
    ++i;
    std::string name = body, value;
    bool hasValue = false;
    // Only the first "=" splits: "-code=a=b" gives "code" the value "a=b". "-code=" sets an empty
    // value and does not take the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (!f) {
      // Reached only when no defined flag matched, so a subcommand may define its own "h" or
      // "help".
      if (name == "h" || name == "help") {
        p.outcome = Outcome::Help;
        return p;
      }
      p.outcome = Outcome::Error;
      p.message = "flag provided but not defined: -" + name;
      return p;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        p.outcome = Outcome::Error;
        p.message = "flag needs an argument: -" + name;
        return p;
      }
      // Taken whatever it looks like: "-code -result" gives "code" the value "-result". A repeated
      // flag keeps its last value.
      value = args[i++];
    }
    *f->target = value;
  }
  p.rest.assign(args.begin() + long(i), args.end());
  return p;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorting pointers leaves flags_ in the order of definition.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name + " string\n    \t" + f->help;
    if (!f->defaultValue.empty()) out += " (default \"" + f->defaultValue + "\")";
    out += "\n";
  }
  return out;
}

std::vector<std::string> FlagSet::parseOrExit(const std::vector<std::string>& args) {
  Parsed p = parse(args);
  switch (p.outcome) {
    case Outcome::Ok:
      return p.rest;
    case Outcome::Help:
      std::fputs(usage().c_str(), stderr);
      std::exit(0);
    case Outcome::Error:
      std::fprintf(stderr, "%s\n%s", p.message.c_str(), usage().c_str());
      std::exit(2);
  }
  return p.rest;
}

}  // namespace velmo
