#pragma once
// Whether a standard stream of the process is the systemd journal. A service
// whose standard output or standard error systemd connects to the journal
// finds "DEVICE:INODE" of that stream in the environment variable
// JOURNAL_STREAM; a descriptor is that stream when fstat gives the same
// device and inode (a descriptor redirected since, or inherited by a child
// with other streams, no longer matches). A line written there that starts
// with "<N>" (N a syslog severity 0..7) is recorded at that severity.
//
// Not a log statement: this works in the silent build as well, so a program
// can mark the errors it writes itself ("<3>" before a start-up failure on
// standard error). Reads the environment at each call; safe from any thread
// as long as nobody changes the environment meanwhile.

namespace ZEFRA {

// True when fd is open and is the stream JOURNAL_STREAM names; false without
// the variable or with a value that is not two decimal numbers joined by ':'.
bool journalStreamIs(int fd);

// The same test against value as the variable's text (null: not set).
bool journalStreamIs(int fd, const char* value);

// The standard descriptor that is the journal stream: 2 when standard error
// is, else 1 when standard output is, else -1.
int journalDescriptor();

}  // namespace ZEFRA
