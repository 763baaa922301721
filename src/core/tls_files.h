#ifndef VELORIA_CORE_TLS_FILES_H_
#define VELORIA_CORE_TLS_FILES_H_

// The files of the configuration's `tls` section, checked at start-up: a
// section that is present means TLS, so a certificate or key that cannot be
// used must stop the run rather than let it serve plain HTTP.

#include "base/result.h"
#include "core/config.h"

namespace veloria::core {

// Each of `tls.cert` and `tls.key` must name a readable file that is not
// empty; the error names the setting, e.g. "tls.key: open k.pem: no such
// file or directory". Whether the contents are a usable certificate and key
// is for the TLS library to say when serving starts.
Result<void> CheckTlsFiles(const TlsConfig& tls);

}  // namespace veloria::core

#endif  // VELORIA_CORE_TLS_FILES_H_
