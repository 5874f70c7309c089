// Morvix: the desktop shell's start-up and event loop (app/src/shell/).
#include "shell/shell.h"

int main(int argc, char** argv) { return morvix::shell::run(morvix::shell::parse_args(argc, argv)); }
