// vantick: probes a TCP port again and again and reports how long opening a
// connection takes.
#include <cstdio>

int main() {
  std::fputs("Vantick 1.0. TCP port access tester. https://vantick.dev , https://github.com/vantick/vantick\n \n", stdout);
  return 0;
}
