#ifndef VELORIA_TOOLS_MAP_COMMANDS_H_
#define VELORIA_TOOLS_MAP_COMMANDS_H_

// The subcommands of veloria-map. Each takes the arguments after its name
// (argv[0] is the subcommand's name) and returns the exit status: 0 on
// success, 1 when the work failed, 2 for a bad command line.

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/result.h"

namespace veloria::maptool {

int RunGen(int argc, char** argv);
int RunImportSumo(int argc, char** argv);
int RunGeoJson(int argc, char** argv);
int RunCheck(int argc, char** argv);

// "veloria-map <command>: <message>" on standard error; returns `status`.
int Fail(std::string_view command, int status, const std::string& message);
// A progress line on standard error.
void Progress(std::string_view command, const std::string& message);

// Writes `message` in deterministic binary form, atomically.
Result<void> WriteRecord(const std::string& path, const google::protobuf::Message& message);

// Uploads the map and persons files' records to `db`.`map_col` and
// `db`.`person_col` (each emptied first) in the layout the simulator
// downloads.
Result<void> Upload(const std::string& uri, const std::string& db, const std::string& map_col,
                    const std::string& person_col, const google::protobuf::Message& map,
                    const google::protobuf::Message* persons);

}  // namespace veloria::maptool

#endif  // VELORIA_TOOLS_MAP_COMMANDS_H_
