/*
 * Hands the ormel TA type and its UUID to the framework.
 */
#include "nolva_utee/ta_manager.h"
#include "ormel/ta.h"

int main() { nolva_utee::ta_main<ormel::TA>(ormel::kOrmelUuid); }
