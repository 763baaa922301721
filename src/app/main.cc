// The simulator: one command line, one run.
//
// Start-up in this order: banner; options; log rank; run directory with
// "logrus.log"; configuration bytes (file or base64 text), copied with the
// command line into the run directory before they are parsed; task context;
// the economy service; stop handler; the run; "finished.flag". Every start-up failure is a
// panic-rank message and leaves whatever was written so far.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/parallel.h"
#include "base/stop_handler.h"
#include "core/config.h"
#include "core/options.h"
#include "core/projector.h"
#include "core/run_directory.h"
#include "economy/economy_store.h"
#include "economy/org_service.h"
#include "sim/context.h"

namespace veloria::app {
namespace {

std::string LevelList() {
  std::string list;
  for (std::string_view name : {"trace", "debug", "info", "warn", "error", "critical", "off"}) {
    list += fmt::format("{}{}:{}", list.empty() ? "" : " ", name,
                        LogLevelName(*ParseLogLevel(name)));
  }
  return "[" + list + "]";
}

// Opens the process log in the run directory; from then on every line goes
// to standard output and to the file.
std::FILE* OpenLogFile(const std::string& dir) {
  const std::string path = dir + "/logrus.log";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "w+");
  if (file == nullptr) Panicf("open {}: {}", path, std::strerror(errno));
  SetLogSinks(true, file);
  return file;
}

// Every argument including the program path, joined by single blanks.
std::string JoinCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

std::string ReadConfigBytes(const core::Options& options, const Logger& logger) {
  if (!options.config.empty()) {
    Result<std::string> bytes = ReadFile(options.config);
    if (!bytes.ok()) logger.Panic("config file load err: {}", bytes.error());
    return std::move(bytes).value();
  }
  if (!options.config_data.empty()) {
    Result<std::string> bytes = DecodeBase64(options.config_data);
    if (!bytes.ok()) logger.Panic("config data load err: {}", bytes.error());
    return std::move(bytes).value();
  }
  logger.PanicLine("config file or config data must be specified");
}

int Main(int argc, char** argv) {
  const Logger logger("veloria");
  const Logger syncer_logger("syncer");
  core::PrintNoProjBanner(stdout);

  core::Options options;
  FlagSet flags(argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "veloria");
  core::RegisterOptions(flags, &options);
  flags.ParseOrExit(argc, argv);
  core::SetOptions(options);
  SetNoParallel(options.no_parallel);

  const std::optional<LogLevel> level = ParseLogLevel(options.log.level);
  if (!level) logger.Panic("log.level must be one of {}", LevelList());
  SetLogLevel(*level);

  std::FILE* log_file = nullptr;
  if (!options.output.empty()) {
    std::string dir = core::RunDirectoryPath(options.output, std::time(nullptr), options.job);
    std::error_code ignored;  // opening the log file below reports a missing directory
    std::filesystem::create_directories(dir, ignored);
    core::SetFSLogDir(dir);
    log_file = OpenLogFile(dir);
  }
  const std::string& run_dir = core::FSLogDir();

  const std::string config_bytes = ReadConfigBytes(options, logger);
  if (!run_dir.empty()) {
    if (Result<void> r = WriteFileAtomically(run_dir + "/config.yaml", config_bytes); !r.ok()) {
      logger.Panic("config file copy err: {}", r.error());
    }
    const std::string command_line = JoinCommandLine(argc, argv);
    if (Result<void> r = WriteFileAtomically(run_dir + "/cmdline.txt", command_line); !r.ok()) {
      logger.Panic("cmdline file copy err: {}", r.error());
    }
  }
  Result<core::Config> config = core::ParseConfig(config_bytes);
  if (!config.ok()) logger.Panic("config file load err: {}", config.error());
  logger.Info("{}", core::FormatConfig(*config));

  {
    std::unique_ptr<sim::Context> ctx = sim::Context::New(sim::ContextOptions{
        .listen = options.listen,
        .syncer = options.syncer,
        .syncer_logger = syncer_logger,
        .cache_dir = options.cache,
        .config = std::move(config).value(),
        .probe = {},
    });
    // An empty economy; its service answers without the step lock. Serving
    // has started already, so the reflection listing does not show it.
    economy::RegisterEconomy(ctx->WithinSidecar(), std::make_shared<economy::EconomyStore>());
    // Destroyed before the context, whose `Close` it may be running.
    StopHandler stop_handler([&] {
      logger.Info("stopping...");
      ctx->Close();
    });
    ctx->Run();
    if (!run_dir.empty()) {
      if (Result<void> r = WriteFileAtomically(run_dir + "/finished.flag", "ok"); !r.ok()) {
        logger.Panic("finished file write err: {}", r.error());
      }
    }
  }
  if (log_file != nullptr) {
    SetLogSinks(false, nullptr);
    std::fclose(log_file);
  }
  return 0;
}

}  // namespace
}  // namespace veloria::app

int main(int argc, char** argv) { return veloria::app::Main(argc, argv); }
