// QueryError lives in the query model, below the executor, which raises it too; the SQL
// front end keeps including it from here.
#pragma once

#include "query/query_error.h"
