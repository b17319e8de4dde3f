#pragma once
// The daemon's transport set-up. Failures are fatal set-up errors and are
// thrown as the message text itself (a const char*): "err udp open",
// "err udp bind".

#include "base/UDPV6.h"

// A new transport owned by the caller (delete it through its virtual
// destructor), with a maximum packet size of 1500 bytes and wait mode 0.
// raw: a packet socket, unbound; nothing is checked, so a caller without the
// privilege gets a closed transport whose sends fail.
// Otherwise: a non-blocking IPv6-only UDP socket bound to '::' on an ephemeral
// port.
ZEFRA::UDPV6* _createSocket(bool raw);
