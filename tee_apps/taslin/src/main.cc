/*
 * Starts taslin by handing its type and UUID to ta_main.
 */
#include "nolva_utee/ta_manager.h"
#include "taslin/ta.h"

int main() { nolva_utee::ta_main<taslin::TA>(taslin::kTaslinUuid); }
