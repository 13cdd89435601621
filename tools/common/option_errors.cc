#include "tools/common/option_errors.h"

#include <string.h>

namespace {

// The argument just passed when it is a long option ("--name", without "=value"), else the
// letter that getopt_long stopped at.
std::string Refused(char* const* argv, int letter) {
  const char* arg = argv[optind - 1];
  if (strncmp(arg, "--", 2) == 0) {
    const char* eq = strchr(arg, '=');
    return eq ? std::string(arg, static_cast<size_t>(eq - arg)) : std::string(arg);
  }
  return std::string("-") + static_cast<char>(letter);
}

bool IsOption(int val, const char* shortopts, const option* longopts) {
  if (val != ':' && strchr(shortopts, val) != nullptr) return true;
  for (const option* o = longopts; o->name != nullptr; ++o) {
    if (o->flag == nullptr && o->val == val) return true;
  }
  return false;
}

}  // namespace

std::string OptionError(int c, char* const* argv, const char* shortopts, const option* longopts) {
  if (c == ':') return "option '" + Refused(argv, optopt) + "' needs a value";
  // A long option that matches none or several of the table.
  if (optopt == 0) {
    std::string spelled = Refused(argv, 0);
    std::string prefix = spelled.substr(2);
    int matches = 0;
    for (const option* o = longopts; o->name != nullptr; ++o) {
      if (strncmp(o->name, prefix.c_str(), prefix.size()) == 0) ++matches;
    }
    return (matches > 1 ? "ambiguous option '" : "unknown option '") + spelled + "'";
  }
  // A known option refuses only a value it does not take; an unknown one is a letter (in a
  // cluster argv[optind - 1] may be another argument, so the letter is all there is to show).
  if (IsOption(optopt, shortopts, longopts)) {
    return "option '" + Refused(argv, optopt) + "' takes no value";
  }
  return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
}
