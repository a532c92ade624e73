// A scriptable child process for the runner and runtime tests. The
// arguments are a list of steps, run in order:
//   print TEXT           write TEXT and a line feed to stdout
//   write TEXT           write TEXT to stdout (no line feed)
//   eprint TEXT          write TEXT and a line feed to stderr
//   sleep MS             sleep MS milliseconds
//   stdout-bytes N       write N bytes to stdout, a line feed every 100th byte
//   stderr-bytes N       write N bytes "e" to stderr
//   grandchild MS        start a process in our group that sleeps MS ms; print its pid
//   escaped-grandchild MS  the same, but the process leaves the group (setsid)
//   daemon MARKER        daemonise as a service would (fork, setsid, fork, the
//                        middle process exits, stdio on /dev/null): the last
//                        process runs this program again as "arg MARKER sleep
//                        60000"; prints its pid once it runs under that argv
//   echo-stdin           copy stdin to stdout until end of file
//   report               print one JSON line: argv, cwd, env, env_entries, fds
//   exit N               exit with code N (without reading stdin)
//   arg VALUE            nothing: carries a value that "report" shows in argv
// Without an exit step the program ends with code 0.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(99);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void WriteText(int fd, const std::string& text) { WriteAll(fd, text.data(), text.size()); }

void SleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void StdoutBytes(long long count) {
  std::string chunk(100 * 655, 'o');
  for (std::size_t i = 99; i < chunk.size(); i += 100) chunk[i] = '\n';
  while (count > 0) {
    std::size_t size = count < static_cast<long long>(chunk.size())
                           ? static_cast<std::size_t>(count)
                           : chunk.size();
    WriteAll(1, chunk.data(), size);
    count -= static_cast<long long>(size);
  }
}

void StderrBytes(long long count) {
  std::string chunk(65536, 'e');
  while (count > 0) {
    std::size_t size = count < static_cast<long long>(chunk.size())
                           ? static_cast<std::size_t>(count)
                           : chunk.size();
    WriteAll(2, chunk.data(), size);
    count -= static_cast<long long>(size);
  }
}

void Grandchild(long ms, bool escape) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (escape) ::setsid();
    SleepMs(ms);
    std::_Exit(0);
  }
  WriteText(1, std::to_string(pid) + "\n");
}

bool CmdlineHolds(pid_t pid, const std::string& marker) {
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 &&
         std::string(buffer, static_cast<std::size_t>(n)).find(marker) != std::string::npos;
}

void Daemon(const std::string& marker) {
  int report[2];
  if (::pipe(report) != 0) std::_Exit(97);
  pid_t middle = ::fork();
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t last = ::fork();
    if (last == 0) {
      ::close(report[1]);
      int null_fd = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
      if (null_fd > 2) ::close(null_fd);
      const char* args[] = {"urt_test_child", "arg", marker.c_str(), "sleep", "60000", nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(args));
      std::_Exit(96);
    }
    WriteAll(report[1], reinterpret_cast<const char*>(&last), sizeof last);
    std::_Exit(0);
  }
  ::close(report[1]);
  pid_t last = -1;
  if (::read(report[0], &last, sizeof last) != static_cast<ssize_t>(sizeof last)) std::_Exit(95);
  ::close(report[0]);
  ::waitpid(middle, nullptr, 0);
  for (int i = 0; i < 400 && !CmdlineHolds(last, marker); ++i) SleepMs(5);
  WriteText(1, std::to_string(last) + "\n");
}

void EchoStdin() {
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    WriteAll(1, buffer, static_cast<std::size_t>(n));
  }
}

void Report(int argc, char** argv) {
  nlohmann::json report;
  report["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) report["argv"].push_back(argv[i]);
  char cwd[4096];
  report["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  report["env"] = nlohmann::json::object();
  report["env_entries"] = nlohmann::json::array();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    report["env_entries"].push_back(text);
    std::size_t equals = text.find('=');
    if (equals != std::string::npos)
      report["env"][text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Every open descriptor except the one this listing reads with.
  report["fds"] = nlohmann::json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir != nullptr) {
    int own = ::dirfd(dir);
    while (struct dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) report["fds"].push_back(fd);
    }
    ::closedir(dir);
  }
  WriteText(1, report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "report") {
      Report(argc, argv);
      continue;
    }
    if (step == "echo-stdin") {
      EchoStdin();
      continue;
    }
    ++i;  // every other step takes one value
    if (step == "print") {
      WriteText(1, std::string(value) + "\n");
    } else if (step == "write") {
      WriteText(1, value);
    } else if (step == "eprint") {
      WriteText(2, std::string(value) + "\n");
    } else if (step == "sleep") {
      SleepMs(std::atol(value));
    } else if (step == "stdout-bytes") {
      StdoutBytes(std::atoll(value));
    } else if (step == "stderr-bytes") {
      StderrBytes(std::atoll(value));
    } else if (step == "grandchild" || step == "escaped-grandchild") {
      Grandchild(std::atol(value), step == "escaped-grandchild");
    } else if (step == "daemon") {
      Daemon(value);
    } else if (step == "arg") {
      continue;
    } else if (step == "exit") {
      return std::atoi(value);
    } else {
      WriteText(2, "urt_test_child: unknown step " + step + "\n");
      return 98;
    }
  }
  return 0;
}
