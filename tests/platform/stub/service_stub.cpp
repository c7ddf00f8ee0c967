// Stands in for the program file of a service host in the service tests. "--hold" keeps it
// running until it is killed (a live host); any other start appends its arguments, as one line,
// to the file "<its own path>.log".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--hold") == 0) {
    for (;;) ::pause();
  }
  const std::string log = std::string(argv[0]) + ".log";
  std::FILE* f = std::fopen(log.c_str(), "a");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, i > 1 ? " %s" : "%s", argv[i]);
  std::fputc('\n', f);
  return std::fclose(f) == 0 ? 0 : 1;
}
