/*
 * Runs the start-up sequence; returns 0 even if gantrel fails.
 */
#include "tee/console.h"
#include "teeboot/teeboot.h"

int main() {
  tee_base::init_process();
  teeboot::main();
  return 0;
}
