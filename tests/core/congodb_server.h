#ifndef VELORIA_TESTS_CORE_CONGODB_SERVER_H_
#define VELORIA_TESTS_CORE_CONGODB_SERVER_H_

// A real MongoDB wire-protocol server for tests and benchmarks: CongoDB, a
// server written in JavaScript (npm), installed from the pinned lock file in
// tests/core/congodb on first use and started on a free loopback port. The
// server reads its standard input from us and stops when it closes, so a
// test process that dies never leaves one behind.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace veloria::testing {

class CongoDbServer {
 public:
  // `dir` holds package.json, package-lock.json and congo.mjs.
  explicit CongoDbServer(std::filesystem::path dir) : dir_(std::move(dir)) {}
  CongoDbServer(const CongoDbServer&) = delete;
  CongoDbServer& operator=(const CongoDbServer&) = delete;
  ~CongoDbServer() { Stop(); }

  // Installs (again only when the lock file changed; a lock on the
  // directory keeps parallel test processes from installing at the same
  // time) and starts the server. The error is
  // empty on success.
  std::string Start() {
    std::string install = fmt::format(
        "cd '{}' && flock . sh -c 'cmp -s package-lock.json node_modules/.installed-lock || "
        "(npm ci --ignore-scripts --no-audit --no-fund && cp package-lock.json "
        "node_modules/.installed-lock)' >&2",
        dir_.string());
    if (std::system(install.c_str()) != 0) return "npm ci failed in " + dir_.string();

    int to_server[2], from_server[2];
    if (pipe2(to_server, O_CLOEXEC) != 0 || pipe2(from_server, O_CLOEXEC) != 0) return "pipe failed";
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      dup2(to_server[0], STDIN_FILENO);
      dup2(from_server[1], STDOUT_FILENO);
      std::string script = (dir_ / "congo.mjs").string();
      execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_server[0]);
    close(from_server[1]);
    stdin_fd_ = to_server[1];
    FILE* out = fdopen(from_server[0], "r");
    char line[256] = {0};
    bool got_line = std::fgets(line, sizeof line, out) != nullptr;
    std::fclose(out);
    if (!got_line) {
      Stop();
      return "the server printed no address";
    }
    uri_ = line;
    while (!uri_.empty() && (uri_.back() == '\n' || uri_.back() == '\r')) uri_.pop_back();
    return "";
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    close(stdin_fd_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // "mongodb://127.0.0.1:PORT".
  const std::string& uri() const { return uri_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string uri_;
};

}  // namespace veloria::testing

#endif  // VELORIA_TESTS_CORE_CONGODB_SERVER_H_
