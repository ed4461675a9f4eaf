#pragma once
// The names under which the gateway and the panel reach the jobs database.
#include "records/jobs_db.h"

namespace zovik {

using JobLog = JobsDB;

}  // namespace zovik
