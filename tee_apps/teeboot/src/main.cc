#include "tee/console.h"
#include "teeboot/teeboot.h"

int main() {
  tee::init_process();
  teeboot::main();
  return 0;
}
