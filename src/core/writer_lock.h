// The writer's lock of a database directory: a POSIX record lock on "db.lock". It belongs to
// the process, so a child the program forks (a worker pool, a subprocess between fork and
// exec) never holds it, and a closed database is released whatever the program started.
//
// A record lock does not refuse its own process, and closing any descriptor of the file drops
// it: the process keeps one descriptor per directory, in a table of its own, and refuses a
// second writable open of a directory it already holds as another process would be refused.
// Database::LockFd hands its descriptor back through release_writer_lock.
#pragma once

#include <string>

namespace qv {

// The locked descriptor of "{dir}/db.lock" (created, and synced into `dir`, when missing).
// Throws IoError WouldBlock "database is locked by another process" when another process, or
// an open database of this one, holds it.
int take_writer_lock(const std::string& dir);

// Closes a descriptor take_writer_lock returned, which releases the lock.
void release_writer_lock(int fd);

}  // namespace qv
