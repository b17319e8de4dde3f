#pragma once
// The private network lab of the test suite. Nothing a test sends may reach
// the machine's own interfaces, so every test that touches the network first
// moves into network namespaces of its own.

namespace lab {

// Moves the calling thread (and every thread it starts afterwards) into a new,
// empty network namespace whose loopback interface is up. Call it from the
// test's main thread before any other thread exists. Idempotent per thread.
// Returns false (with a reason on stderr) when namespaces are not permitted.
bool privateNetwork();

}  // namespace lab
