#include <cstdio>

int main(int, char**) {
  std::fputs("merivo: not assembled yet\n", stderr);
  return 1;
}
