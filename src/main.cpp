#include <cstdio>

int main() {
  std::fputs("nusk: the window is not built yet\n", stderr);
  return 0;
}
