/*
 * Ties each command-line flag name to a member of one options record, tests the values that have
 * limits, and keeps the copy the whole process reads. A record is filled by registering its
 * members and parsing, and `SetOptions` then copies it over a single static object that
 * `GetOptions` hands out by reference. The limit check stands apart: neither registering nor
 * publishing runs it, so the caller has to do so between the parse and the publication.
 */
#include "core/options.h"

#include <cmath>

#include <fmt/format.h>

#include "base/flags.h"

namespace veloria::core {
namespace {

// As a local static the object is built with its defaults on first use, so it can be read even
// during static initialisation. The language guards that construction against races, but not a
// later assignment.
Options& ProcessOptions() {
  static Options options;
  return options;
}

// A step of more than a day is no pacing anybody means; the bound also
// keeps the value far inside the range of the step ticker's clock.
constexpr double kMaxMinStepTimeMs = 24 * 3600 * 1000.0;

}  // namespace

Result<void> CheckOptionLimits(const Options& options) {
  // The limits are tested in turn and the first broken one is returned, so with both values wrong
  // only the heartbeat is named.
  if (options.log.heartbeat_interval < 1) {
    return Error{fmt::format("log.heartbeat_interval must be at least 1, got {}",
                             options.log.heartbeat_interval)};
  }
  const double min_step_time = options.run.min_step_time;
  // NaN needs its own test because an ordered comparison with it is false, so it would slip past
  // the upper bound. The bound works out at 86400000: exactly that passes and 86400001 is refused.
  if (std::isnan(min_step_time) || min_step_time > kMaxMinStepTimeMs) {
    return Error{fmt::format("run.min_step_time must be at most {} (one day in milliseconds), got {}",
                             kMaxMinStepTimeMs, min_step_time)};
  }
  return {};
}

// Every call passes the address of a member, so `*o` must stay in place until the command line has
// been parsed.
void RegisterOptions(FlagSet& flags, Options* o) {
  flags.String(&o->job, "job", "the name of the whole simulation task");
  flags.String(&o->syncer, "syncer",
               "syncer address (empty means standalone mode), e.g. http://localhost:53001");
  flags.String(&o->listen, "listen", "gRPC listening address");
  flags.String(&o->config, "config", "config file path");
  flags.String(&o->config_data, "config-data", "config file base64 encoded data");
  // The cache and output paths default to `data/` and `log/`, so leaving these flags out does not
  // disable them; that takes an explicitly empty value.
  flags.String(&o->cache, "cache", "input cache dir path (empty means disable cache)");
  flags.String(&o->output, "output", "output dir path (empty means disable all fs output)");
  flags.String(&o->log.level, "log.level",
               "日志级别（可选项：trace debug info warn error critical off）");
  flags.Int(&o->log.heartbeat_interval, "log.heartbeat_interval", "心跳日志间隔步数");
  flags.Double(&o->run.min_step_time, "run.min_step_time",
               "一个步长最小运行时间（单位：ms），用于限定模拟速度");
  // Counted after `input.person_ids` has been applied: with 5 ids matched and a limit of 3, the
  // first 3 of those 5 remain.
  flags.Int(&o->input.person_limit, "input.person_limit",
            "limit of persons to simulate (<=0 means no limit)");
  flags.Int(&o->input.schedule_limit, "input.schedule_limit",
            "limit of schedules to simulate (<=0 means no limit)");
  flags.String(&o->input.person_ids, "input.person_ids",
               "only simulate persons with given ids (comma separated)");
  flags.Uint64(&o->rand.seed_offset, "rand.seed_offset", "seed offset");
  flags.Bool(&o->no_parallel, "no-parallel", "disable parallel computing");

  // `veh.` and `vehicle.` are separate groups with separate structs. This flag is also the one in
  // camel case, so flag names cannot be derived from member names.
  flags.Double(&o->veh.init_stay_prop, "veh.initStayProp", "车辆停车后初始原地不动概率");
  flags.Double(&o->veh.max_noise_a, "veh.max_noise_a", "加速度随机扰动最大值");
  flags.Double(&o->veh.zero_a_threshold, "veh.zero_a_threshold", "加速度零值判定");
  flags.Double(&o->vehicle.auto_ratio, "vehicle.auto_ratio",
               "IDM参数分布选择为自动驾驶车辆的比例");

  flags.Double(&o->orca.ped_target_s_delta, "orca.ped_target_s_delta",
               "行人ORCA目标点相对于当前点向前偏移的S坐标距离（米）");
  flags.Double(&o->orca.ped_radius, "orca.ped_radius", "行人碰撞半径（米）");
  // A C++ identifier cannot start with a digit, hence the different member name.
  flags.Double(&o->orca.two_ped_radius, "orca.2ped_radius", "2行人共同出行时的碰撞半径（米）");
  flags.Double(&o->orca.ped_back_distance, "orca.ped_back_distance",
               "行人在人行道头部或尾部时发现无法通过路口，可以返回的距离（米）");
  flags.Double(&o->orca.ped_should_next_ratio, "orca.ped_should_next_ratio",
               "行人到达人行道尾部或头部时，判断是否进入下一个人行道的比例，"
               "相对于下一个人行道的宽度");
  flags.Double(&o->orca.ped_should_next_length, "orca.ped_should_next_length",
               "行人到达人行道尾部或头部时，判断是否进入下一个人行道的长度（米）");

  flags.Double(&o->passenger.wait_taxi_offset, "passenger.wait_taxi_offset",
               "等待出租车的person在lane旁边的offset距离");
  flags.Double(&o->passenger.waiting_subway_z_axis_offset,
               "passenger.waiting_subway_z_axis_offset", "等待地铁的person在Aoi内z轴的offset");
  flags.Double(&o->passenger.bus_get_off_time_offset, "passenger.bus_get_off_time_offset",
               "从公交下来的时间窗，单位s，乘客的下车时间遵循0~该值的均匀分布");
  flags.Double(&o->passenger.subway_get_off_time_offset, "passenger.subway_get_off_time_offset",
               "从地铁下来的时间窗，单位s，乘客的下车时间遵循0~该值的均匀分布");
  // The help texts of this group spell out the default by hand, so a changed initialiser in the
  // struct needs the same change here.
  flags.Bool(&o->passenger.show_waiting_bus_passengers, "passenger.show_waiting_bus_passengers",
             "默认为false, 是否输出在车站等待公交的乘客信息");
  flags.Bool(&o->passenger.show_waiting_subway_passengers,
             "passenger.show_waiting_subway_passengers",
             "默认为false, 是否输出在车站等待地铁的乘客信息");
  flags.Bool(&o->passenger.at_station_position_randomize,
             "passenger.at_station_position_randomize",
             "默认为true, 开启则乘客随机在车站内一点等车，否则在车站中心点等车");
  flags.Bool(&o->bus.is_lane_correction_at_station_enabled,
             "bus.is_lane_correction_at_station_enabled",
             "公交车到站后是否根据站点修正车辆所在lane位置");
  flags.Bool(&o->veh.filter_no_traffic_light_junction, "veh.filter_no_traffic_light_junction",
             "默认为false, 即在强制变道过程中保留探测范围内的所有路口, 否则只保留有信控的路口");

  flags.Double(&o->tl.mp_yellow_time, "tl.mp_yellow_time", "最大压力法黄灯时间");
  flags.Double(&o->tl.mp_pedestrian_clear_time, "tl.mp_pedestrian_clear_time",
               "最大压力法行人清空时间");
  flags.Double(&o->tl.mp_all_red_time, "tl.mp_all_red_time", "最大压力法全红时间");
  flags.Double(&o->tl.mp_phase_time, "tl.mp_phase_time", "最大压力法相位时间");
  flags.Int(&o->tl.mp_max_repeat_count, "tl.mp_max_repeat_count",
            "最大压力法每个相位最多重复的次数");
  flags.Int(&o->tl.min_direction_group, "tl.min_direction_group",
            "路口最小的方向组数，小于该值不进行信控生成");
  flags.Double(&o->tl.all_green_ratio, "tl.all_green_ratio", "路口关闭信控的比例");
}

const Options& GetOptions() { return ProcessOptions(); }

// Overwrites the shared object in place: references from an earlier `GetOptions` see the new
// values, while views into its old strings may dangle.
void SetOptions(const Options& options) { ProcessOptions() = options; }

}  // namespace veloria::core
