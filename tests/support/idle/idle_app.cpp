// The small program that tests copy into app bundles and start: it does
// nothing until a signal ends it.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
