/*
 * Checks the flag parser and the JSON result line. String flags are bound to local variables, an
 * argument list is parsed, and the outcome is compared together with the variables and leftover
 * arguments or with the message. The result line is compared as exact text, for success and for
 * failure.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/result.h"

namespace velmo {
namespace {

using Strings = std::vector<std::string>;

TEST(Flags, FormsOfAFlagAndWhereParsingStops) {
  // Parsing stops at the first argument that is not a flag: with "-listen a extra -listen b" the
  // value stays a, and the last three arguments are handed back. A "--" is dropped from the rest
  // while a lone "-" stays in it. "--listen=" sets an empty value, so the y after it is not
  // consumed.
  struct Case {
    Strings args;
    std::string listen;
    Strings rest;
  } cases[] = {
      {{}, "127.0.0.1:53,[::1]:53", {}},
      {{"-listen", "a"}, "a", {}},
      {{"-listen=a,b"}, "a,b", {}},
      {{"--listen", "x"}, "x", {}},
      {{"--listen=", "y"}, "", {"y"}},
      {{"-listen", "a", "extra", "-listen", "b"}, "a", {"extra", "-listen", "b"}},
      {{"--", "-listen", "a"}, "127.0.0.1:53,[::1]:53", {"-listen", "a"}},
      {{"-", "-listen", "a"}, "127.0.0.1:53,[::1]:53", {"-", "-listen", "a"}},
  };
  for (const auto& c : cases) {
    FlagSet fs("run");
    std::string listen;
    fs.stringFlag("listen", &listen, "127.0.0.1:53,[::1]:53", "addresses to answer DNS on");
    auto p = fs.parse(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::Ok);
    EXPECT_EQ(listen, c.listen);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Flags, ProblemsAndHelp) {
  // Three dashes are bad syntax even though a flag named code is defined.
  struct Case {
    Strings args;
    FlagSet::Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-code"}, FlagSet::Outcome::Error, "flag needs an argument: -code"},
      {{"-nope", "1"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"---code", "1"}, FlagSet::Outcome::Error, "bad flag syntax: ---code"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    FlagSet fs("install");
    std::string code, result;
    fs.stringFlag("code", &code, "", "pairing code from Tamrel");
    fs.stringFlag("result", &result, "", "also write the result to this file");
    auto p = fs.parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.message, c.message);
  }
  FlagSet fs("run");
  std::string listen;
  fs.stringFlag("listen", &listen, "127.0.0.1:53,[::1]:53", "addresses to answer DNS on");
  EXPECT_EQ(fs.usage(),
            "Usage of run:\n  -listen string\n    \taddresses to answer DNS on (default \"127.0.0.1:53,[::1]:53\")\n");
}

TEST(ResultLine, SortedKeysOkSetLastAndEscapes) {
  ResultTable t = ResultTable::object();
  t["ok"] = false;  // overridden
  // The angle brackets and the ampersand are written as escapes, while the letter ō stays as it
  // is.
  t["zone"] = "<Velmō & co>";
  t["account"] = "a";
  EXPECT_EQ(resultLine(t, Error()), R"({"account":"a","ok":true,"zone":"\u003cVelmō \u0026 co\u003e"})");
  // A null table is accepted and yields an object with just the two result keys.
  EXPECT_EQ(resultLine(nullptr, Error::New("That code is not valid")),
            R"({"error":"That code is not valid","ok":false})");
}

}  // namespace
}  // namespace velmo
