// The start-up program: brings up the manager daemon, then, one second
// later, the two trusted applications, and reports how each of them ends.
#pragma once

namespace teeboot {

// Starts "/tee/gantrel"; if it started, pauses one second, starts
// "/tee/taslin" and "/tee/ormel" and waits for every started child in that
// order. Each step is one "tee_init: ..." line on standard output. Returns
// once every started child has been waited for (at once when gantrel could
// not be started).
void main();

}  // namespace teeboot
