// Installs the statement layer's steps into the log replay's table (core/statement_replay.h).
// Called once per process before any database is opened: the binding does it when the
// module loads; tests that open directories call it themselves.
#pragma once

namespace qv {

void install_statement_replay();

}  // namespace qv
