#ifndef VELORIA_TESTS_APP_PROCESS_H_
#define VELORIA_TESTS_APP_PROCESS_H_

// Starting the real binaries as child processes for the black-box tests:
// output captured in files, a bounded wait, signals, free loopback ports and
// a scratch directory per test.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veloria::testing {

// What a shell command printed on standard output, and how it ended.
struct CommandResult {
  int exit_code = -1;
  std::string out;
};

// Runs `command` through the shell; its standard error goes to the test log.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The directory of the pinned npm peers (Connect-ES, buf).
inline std::filesystem::path NpmPeersDir() {
  return std::filesystem::path(VELORIA_TEST_DATA).parent_path().parent_path() / "rpc" / "peers";
}

// Installs the npm peers when their package-lock.json changed; the lock keeps
// tests running at the same time from installing twice.
inline bool InstallNpmPeers() {
  return RunCommand("cd '" + NpmPeersDir().string() +
                    "' && flock .npm-install.lock sh -c 'cmp -s package-lock.json "
                    "node_modules/.installed-lock || (npm ci --no-audit --no-fund && cp "
                    "package-lock.json node_modules/.installed-lock)' >&2")
             .exit_code == 0;
}

inline std::filesystem::path BinDir() {
  return std::filesystem::path(VELORIA_DESCRIPTOR_SET).parent_path();
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A free TCP port on 127.0.0.1, held by this process until it exits: the
// socket stays bound (with SO_REUSEADDR, never listening), so that neither
// another test's port nor an outgoing connection's local port can take it
// while the child that is to listen on it starts. Our servers listen with
// SO_REUSEADDR, which such a socket lets through.
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);  // `fd` stays open: it is the hold
}

// How a child ended.
struct Ending {
  bool exited = false;
  int status = 0;  // exit status, or the signal that ended it
  bool timed_out = false;
};

class Process {
 public:
  // Starts `binary` (a name in the build's bin directory) in `cwd`, with
  // standard output and error going to files next to `cwd`.
  Process(const std::string& binary, std::vector<std::string> args,
          const std::filesystem::path& cwd, const std::string& tag)
      : out_path_(cwd / (tag + ".stdout")), err_path_(cwd / (tag + ".stderr")) {
    const std::string path = (BinDir() / binary).string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // An abort is expected in several tests; no core files.
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Process() {
    if (!ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits at most `limit`; a child still running then is killed and the
  // ending says so.
  Ending Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    if (ended_) return ending_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        ending_.exited = WIFEXITED(status);
        ending_.status = ending_.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        return ending_;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        ended_ = true;
        ending_.timed_out = true;
        return ending_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // True when the child has not ended within `limit`.
  bool StillRunningAfter(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        ending_.exited = WIFEXITED(status);
        ending_.status = ending_.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // True once standard output holds `text`; false after `limit`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stdout().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Signal(int signal) { kill(pid_, signal); }
  std::string Stdout() const { return ReadFile(out_path_); }
  std::string Stderr() const { return ReadFile(err_path_); }

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  bool ended_ = false;
  Ending ending_;
};

// A scratch directory for one test, removed afterwards, and the usual
// command line of a simulator on free loopback ports.
class RunFixture : public ::testing::Test {
 protected:
  RunFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veloria-app-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    syncer_ = "http://127.0.0.1:" + std::to_string(FreePort());
    listen_ = "127.0.0.1:" + std::to_string(FreePort());
  }
  ~RunFixture() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path WriteConfig(const std::string& yaml, const std::string& name = "run.yaml") {
    WriteFile(dir_ / name, yaml);
    return dir_ / name;
  }

  // A map file holding an empty map (zero bytes): no lanes, roads, junctions
  // or AOIs. Its name is relative to the scratch directory the simulator
  // runs in.
  std::string WriteEmptyMap() {
    WriteFile(dir_ / "empty.map", "");
    return "empty.map";
  }
  // The input section of an empty city.
  std::string EmptyCityInput() { return "input:\n  map: {file: " + WriteEmptyMap() + "}\n"; }

  // -syncer, -listen and -output (a "log" directory in the scratch
  // directory) on free ports, then `args`.
  std::unique_ptr<Process> StartVeloria(std::vector<std::string> args,
                                        const std::string& tag = "veloria") {
    std::vector<std::string> all = {"-syncer", syncer_, "-listen", listen_, "-output",
                                    (dir_ / "log").string()};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Process>("veloria", all, dir_, tag);
  }

  std::unique_ptr<Process> StartStepper(std::vector<std::string> args) {
    std::vector<std::string> all = {"-syncer", syncer_, "-wait", "20"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Process>("veloria-step", all, dir_, "stepper");
  }

  // The one run directory under "log"; empty when there is none.
  std::filesystem::path RunDir() const {
    if (!std::filesystem::exists(dir_ / "log")) return {};
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "log")) {
      return entry.path();
    }
    return {};
  }

  std::filesystem::path dir_;
  std::string syncer_;
  std::string listen_;
};

}  // namespace veloria::testing

#endif  // VELORIA_TESTS_APP_PROCESS_H_
