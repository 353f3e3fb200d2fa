// The output job routes.
#pragma once

#include "core/http.h"
#include "jobs/registry.h"

namespace folvane {

// Bytes a start request's JSON may take.
constexpr std::int64_t jobStartLimit = 65536;
// Bytes one staged file may take, and files one job may hold.
constexpr std::int64_t jobFileLimit = 268435456;
constexpr size_t jobFileCount = 5000;

void handleJobStart(Reply& reply, const Request& request);
void handleJobAdd(Reply& reply, const Request& request);
void handleJobFinish(Reply& reply, const Request& request);
void handleJobAbort(Reply& reply, const Request& request);

// The same on a registry of the caller's; the routes use jobRegistry().
void jobStart(JobRegistry& jobs, Reply& reply, const Request& request);
void jobAdd(JobRegistry& jobs, Reply& reply, const Request& request);
void jobFinish(JobRegistry& jobs, Reply& reply, const Request& request);
void jobAbort(JobRegistry& jobs, Reply& reply, const Request& request);

}  // namespace folvane
