// Morvix: the desktop shell's start-up and event loop (app/src/shell/).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "morvix/version.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  // What a package manager or a user asks of an installed program, answered without a display.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    const std::string line = "Morvix " + std::string(morvix::kVersion) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  int code = morvix::shell::run(morvix::shell::parse_args(argc, argv));
  // Start-up failed. Threads it may have started are detached: no static destructors under them.
  std::fflush(stderr);
  ::_exit(code);
}
