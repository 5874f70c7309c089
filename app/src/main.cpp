// Morvix: the desktop shell's start-up and event loop (app/src/shell/).
#include <unistd.h>

#include <cstdio>

#include "shell/shell.h"

int main(int argc, char** argv) {
  int code = morvix::shell::run(morvix::shell::parse_args(argc, argv));
  // Start-up failed. Threads it may have started are detached: no static destructors under them.
  std::fflush(stderr);
  ::_exit(code);
}
