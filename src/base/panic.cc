#include "base/panic.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace veloria {

void Panic(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  // One write so that concurrent output never splits the line.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace veloria
