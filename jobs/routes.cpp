/*
 * Handles the four requests of an output job: start, add a file, finish, and abort, each working
 * on a JobRegistry. Start records the destination and hands back an id. Each add stores one
 * uploaded file under the job's lock. Finish publishes the files, either one by one or as a zip,
 * and always drops the job afterwards. Abort drops it at once. Every handler that touches a job's
 * files first takes its lock through lockOpen, so a job dropped in the meantime is refused.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/error.h"
#include "core/paths.h"
#include "core/reply.h"
#include "files/fileio.h"
#include "files/intake.h"
#include "files/naming.h"
#include "files/publish.h"
#include "jobs/jobs.h"
#include "jobs/zip.h"

namespace folvane {

namespace {

// The JSON reader's own sentence, without its "[json.exception...] " tag.
std::string readerMessage(const std::exception& error) {
  std::string text = error.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

struct StartRequest {
  std::string folder;
  bool zip = false;
  std::string outDir;
};

// Decodes the first JSON value of the body; whatever follows it is ignored.
StartRequest readStartRequest(RequestBody& body) {
  std::string text;
  // At most jobStartLimit bytes are read. full records whether the whole allowance was used, which
  // means the body may go on beyond it.
  text.resize(static_cast<size_t>(jobStartLimit));
  size_t got = 0;
  while (got < text.size()) {
    size_t n = body.read(text.data() + got, text.size() - got);
    if (n == 0) break;
    got += n;
  }
  const bool full = got == text.size();
  text.resize(got);

  nlohmann::json value;
  try {
    std::istringstream in(text);
    in >> value;
  } catch (const nlohmann::json::parse_error& failure) {
    // A value still open when the allowance ran out is a body too large.
    if (full && failure.byte >= got) throw BodyLimitError(jobStartLimit);
    throw Error(readerMessage(failure));
  }
  if (!value.is_object())
    throw Error(std::string("type must be object, but is ") + value.type_name());

  StartRequest start;
  try {
    // A key that is missing or null leaves the default in place. A value of the wrong type throws
    // nlohmann's type_error, which is reported as a plain Error.
    auto field = [&](const char* key, auto& out) {
      auto found = value.find(key);
      if (found != value.end() && !found->is_null())
        out = found->get<std::remove_reference_t<decltype(out)>>();
    };
    field("folder", start.folder);
    field("zip", start.zip);
    field("outDir", start.outDir);
  } catch (const nlohmann::json::exception& failure) {
    throw Error(readerMessage(failure));
  }
  return start;
}

// Takes the job's lock for a request; a drop that got there first has
// removed the folder already.
std::unique_lock<std::mutex> lockOpen(Job& job) {
  std::unique_lock lock(job.mu);
  if (job.dropped) throw Error(jobGoneMessage);
  return lock;
}

std::string displayName(Job& job, const std::string& sent, const std::string& extension) {
  std::string base = baseName(sent);
  std::string name = base + extension;
  // The first repeat of "scan.pdf" becomes "scan (2).pdf", and the next one "scan (3).pdf".
  for (int n = 2; job.seen.count(name) != 0; ++n)
    name = base + " (" + std::to_string(n) + ")" + extension;
  job.seen.insert(name);
  return name;
}

std::string count(const char* format, size_t n) {
  char text[96];
  std::snprintf(text, sizeof text, format, n);
  return text;
}

}  // namespace

void jobStart(JobRegistry& jobs, Reply& reply, const Request& request) {
  BufferBody none;
  // With no body, an empty buffer is parsed, which fails as a parse error.
  StartRequest start = readStartRequest(request.body != nullptr ? *request.body : none);
  WorkDir dir = WorkDir::create("folvane-job-");
  std::string outDir = validDir(start.outDir);
  std::string id =
      jobs.start(std::move(dir), std::move(start.folder), start.zip, std::move(outDir));
  nlohmann::ordered_json out;
  out["job"] = id;
  jsonOut(reply, out);
}

void jobAbort(JobRegistry& jobs, Reply& reply, const Request& request) {
  jobs.dropJob(request.queryValue("job"));
  nlohmann::ordered_json out;
  out["ok"] = true;
  jsonOut(reply, out);
}

void jobAdd(JobRegistry& jobs, Reply& reply, const Request& request) {
  std::shared_ptr<Job> job = jobs.getJob(request.queryValue("job"));
  const std::string sent = request.queryValue("name");
  const std::string extension = extensionOf(sent);
  // A NUL would cut the stored and the published paths short.
  if (extension.empty() || sent.find('\0') != std::string::npos) throw Error("missing file name");

  auto lock = lockOpen(*job);
  // The count is checked under the lock, so two adds running at once cannot both pass it at the
  // limit.
  if (job->files.size() >= jobFileCount)
    throw Error(
        count("too many files in one conversion (limit %zu). Choose a page range", jobFileCount));

  // Stored under its arrival index, padded to five digits, so the third file becomes "00002" plus
  // its extension, and a sent name never becomes part of the working path.
  std::string tmp = job->dir.file(count("%05zu", job->files.size()) + extension);
  try {
    refuseDeclaredLengthOver(request, jobFileLimit);
    if (request.body == nullptr) throw Error("no body");
    request.body->limit(jobFileLimit);
    writeFileFrom(tmp, *request.body);
  } catch (...) {
    throw wrapCurrent("couldn't store " + sent + ": ");
  }
  // An empty upload is removed and refused before it is counted or given a name.
  if (fileSize(tmp) == 0) {
    ::unlink(tmp.c_str());
    throw Error(sent + " came through empty");
  }
  // The display name is reserved only once the file is stored, so a failed add does not use up a
  // name.
  job->files.push_back({tmp, displayName(*job, sent, extension)});

  nlohmann::ordered_json out;
  out["count"] = job->files.size();
  jsonOut(reply, out);
}

void jobFinish(JobRegistry& jobs, Reply& reply, const Request& request) {
  const std::string id = request.queryValue("job");
  std::shared_ptr<Job> job = jobs.getJob(id);
  // Declared before the lock, so on every way out the lock goes first and
  // the drop, which takes it again, follows.
  struct DropAfter {
    JobRegistry& jobs;
    const std::string& id;
    // Finish can only be done once. Whether it succeeds or throws, the job leaves the table and
    // its working folder goes.
    ~DropAfter() { jobs.dropJob(id); }
  } dropAfter{jobs, id};
  auto lock = lockOpen(*job);

  if (job->files.empty()) throw Error("nothing was produced");
  Publisher publisher;
  const size_t n = job->files.size();

  if (job->zip) {
    std::string bundle = job->dir.file("bundle.zip");
    try {
      buildZip(bundle, job->files);
    } catch (...) {
      throw wrapCurrent("couldn't create the zip: ");
    }
    publisher.add(bundle, job->outDir, baseName(job->folder) + ".zip");
    replyResult(reply, publisher, job->outDir, count("%zu file(s) zipped", n));
    return;
  }

  std::string target = job->outDir;
  // A subfolder is made only when there are two or more files and the page named a folder. A
  // single file goes straight into outDir.
  if (n > 1 && !job->folder.empty())
    target = publisher.makeSubfolder(job->outDir, baseName(job->folder));
  // A failure part way takes back what was published: ~Publisher rolls back.
  for (const JobFile& file : job->files) publisher.add(file.tmp, target, file.name);
  replyResult(reply, publisher, target, count("%zu file(s) saved", n));
}

// Each route runs its job function on the program's registry.
void handleJobStart(Reply& reply, const Request& request) {
  jobStart(jobRegistry(), reply, request);
}
void handleJobAdd(Reply& reply, const Request& request) { jobAdd(jobRegistry(), reply, request); }
void handleJobFinish(Reply& reply, const Request& request) {
  jobFinish(jobRegistry(), reply, request);
}
void handleJobAbort(Reply& reply, const Request& request) {
  jobAbort(jobRegistry(), reply, request);
}

}  // namespace folvane
