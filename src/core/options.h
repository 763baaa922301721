#ifndef VELORIA_CORE_OPTIONS_H_
#define VELORIA_CORE_OPTIONS_H_

// The command-line options of the simulator, every one in this file with its
// default (the member initialiser) and its help text (options.cc). The entry
// point registers them, parses the command line once and publishes the
// result with `SetOptions`; every subsystem then reads its own options
// through `GetOptions()`, which never changes afterwards.

#include <cstdint>
#include <string>

#include "base/result.h"

namespace veloria {
class FlagSet;
}

namespace veloria::core {

struct LogOptions {
  std::string level = "info";
  int64_t heartbeat_interval = 100;  // steps between heartbeat lines
};

struct RunOptions {
  double min_step_time = 0;  // milliseconds; 0 runs as fast as the barrier allows
};

struct InputOptions {
  int64_t person_limit = 0;
  int64_t schedule_limit = 0;
  std::string person_ids;  // comma separated
};

struct RandOptions {
  uint64_t seed_offset = 0;
};

// Options under "veh.".
struct VehOptions {
  double init_stay_prop = 0;
  double max_noise_a = 0.5;
  double zero_a_threshold = 0.1;
  bool filter_no_traffic_light_junction = false;
};

// Options under "vehicle.".
struct VehicleOptions {
  double auto_ratio = 0;
};

struct OrcaOptions {
  double ped_target_s_delta = 10;
  double ped_radius = 0.3;
  double two_ped_radius = 0.5;  // "orca.2ped_radius"
  double ped_back_distance = 3;
  double ped_should_next_ratio = 0.5;
  double ped_should_next_length = 2;
};

struct PassengerOptions {
  double wait_taxi_offset = 10;
  double waiting_subway_z_axis_offset = -10;
  double bus_get_off_time_offset = 10;
  double subway_get_off_time_offset = 10;
  bool show_waiting_bus_passengers = false;
  bool show_waiting_subway_passengers = false;
  bool at_station_position_randomize = true;
};

struct BusOptions {
  bool is_lane_correction_at_station_enabled = true;
};

// Options under "tl." (traffic-light generation).
struct TlOptions {
  double mp_yellow_time = 3;
  double mp_pedestrian_clear_time = 5;
  double mp_all_red_time = 3;
  double mp_phase_time = 15;
  int64_t mp_max_repeat_count = 6;
  int64_t min_direction_group = 3;
  double all_green_ratio = 0;
};

struct Options {
  std::string job = "job0";
  std::string syncer;
  std::string listen = ":51102";
  std::string config;
  std::string config_data;  // "config-data": base64 text
  std::string cache = "data/";
  std::string output = "log/";
  bool no_parallel = false;
  LogOptions log;
  RunOptions run;
  InputOptions input;
  RandOptions rand;
  VehOptions veh;
  VehicleOptions vehicle;
  OrcaOptions orca;
  PassengerOptions passenger;
  BusOptions bus;
  TlOptions tl;
};

// Binds every option to its member of `options`, whose current values are
// taken as the defaults shown in the usage.
void RegisterOptions(FlagSet& flags, Options* options);

// The limits the step loop relies on: a heartbeat interval of at least one
// step, and a minimum step time that the clock can represent (a negative one
// sets no minimum, like 0). The error names the option.
Result<void> CheckOptionLimits(const Options& options);

// The options of this process: the defaults until `SetOptions` is called.
const Options& GetOptions();
// Called once by the entry point after parsing, before any other thread reads.
void SetOptions(const Options& options);

}  // namespace veloria::core

#endif  // VELORIA_CORE_OPTIONS_H_
