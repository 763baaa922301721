/*
 * Checks the certificate setting and then the key setting, stopping at the first that is unset,
 * unreadable or names an empty file.
 */
#include "core/tls_files.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/file.h"

namespace veloria::core {
namespace {

Result<void> CheckFile(std::string_view setting, const std::string& path) {
  if (path.empty()) return Error{fmt::format("{} is empty: it must name a file", setting)};
  // Reads the file in full only to learn whether that works; the bytes are dropped.
  Result<std::string> bytes = ReadFile(path);
  if (!bytes.ok()) return Error{fmt::format("{}: {}", setting, bytes.error())};
  if (bytes->empty()) return Error{fmt::format("{}: the file {} is empty", setting, path)};
  return {};
}

}  // namespace

Result<void> CheckTlsFiles(const TlsConfig& tls) {
  if (Result<void> cert = CheckFile("tls.cert", tls.cert); !cert.ok()) return cert;
  return CheckFile("tls.key", tls.key);
}

}  // namespace veloria::core
