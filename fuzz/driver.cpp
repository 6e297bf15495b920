// The entry point every fuzz target shares: the target runs once on each file named on the
// command line. AFL++ hands it one input a run ("@@"); the test run hands it the corpus; a
// finding is replayed the same way, under a debugger if need be.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "driver.hpp"

int main(int argc, char** argv) {
  corvane::fuzz::setUp();
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    corvane::fuzz::fuzzOne(data);
  }
  return 0;
}
