// A stand-in for the programs Folvane starts: reports what it inherited,
// starts a child of its own, then exits ("exit") or waits to be ended ("wait").
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string fds;
  DIR* dir = opendir("/proc/self/fd");
  for (dirent* entry; dir != nullptr && (entry = readdir(dir)) != nullptr;) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
    fds += std::string(" ") + entry->d_name;
  }
  if (dir != nullptr) closedir(dir);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  std::printf("fds:%s\nleads its group: %s\nfile limit: %llu\nchild: %d\n", fds.c_str(),
              getpgid(0) == getpid() ? "yes" : "no",
              static_cast<unsigned long long>(files.rlim_cur), static_cast<int>(child));
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "wait") == 0) {
    for (;;) pause();
  }
  return 3;
}
