#include <cstdio>

int main() {
  // The desktop shell is not built yet: the program starts and exits.
  std::puts("Morvix: the desktop shell is not available yet; use morvix-invoke to run commands.");
  return 0;
}
