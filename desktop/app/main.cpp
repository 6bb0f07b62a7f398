#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "__relay-session") == 0) {
    std::fputs("Usage: nimbolux __relay-session <COMMAND>\n", stdout);
    return 0;
  }
  std::fputs("nimbolux: the desktop application is not built yet; try `nimbolux __relay-session --help`\n", stderr);
  return 1;
}
