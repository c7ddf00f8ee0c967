#include "app/entry.hpp"

#include <cstdio>

#include "base/version.hpp"

namespace tarnlink::app {

int programMain(int, char**) {
  // The mode table comes with the foundation work; until then say so plainly.
  std::fprintf(stderr, "%s %s: no mode is available in this build yet\n", kAppName, kVersion);
  return 1;
}

}  // namespace tarnlink::app
