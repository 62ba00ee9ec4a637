// Tests of the public records and enumerations: TaskResult ownership, record defaults, the
// operation-mode mappings, enumerator names in log text, and a host-side task-result observer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "Observer.h"
#include "core/Publisher.h"
#include "RealTimeInfo.h"
#include "TaskResult.h"
#include "core/EnumNames.h"
#include "core/DeviceInformationText.h"
#include "link/TrackerOpModeMapping.h"

namespace {

using namespace tovik::lt;

// This is the state of a default-constructed or moved-from TaskResult: mode Idle, success false,
// error Success, no values and a null pointer.
void ExpectEmpty(const TaskResult& result) {
  EXPECT_EQ(result.task_mode, TaskMode::Idle);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, ErrorType::Success);
  EXPECT_EQ(result.value_count, 0u);
  EXPECT_EQ(result.values, nullptr);
}

// This is the shared source array for the value-carrying constructors in these tests.
const float kThreeValues[] = {1.5f, -2.0f, 3.25f};

TEST(TaskResultTest, CopiesOwnTheirArray) {
  // The constructors set success from the error. Success gives true, as here, and
  // JoggingLimitReached gives false.
  const TaskResult none(TaskMode::Home, ErrorType::Success);
  const TaskResult copy_of_none(none);
  EXPECT_EQ(copy_of_none.values, nullptr);
  EXPECT_EQ(copy_of_none.value_count, 0u);
  EXPECT_TRUE(copy_of_none.success);

  const TaskResult three(TaskMode::JogBy, ErrorType::JoggingLimitReached, kThreeValues, 3);
  EXPECT_FALSE(three.success);
  TaskResult copy(three);
  ASSERT_EQ(copy.value_count, 3u);
  ASSERT_NE(copy.values, nullptr);
  EXPECT_NE(copy.values, three.values);
  EXPECT_EQ(copy.task_mode, TaskMode::JogBy);
  EXPECT_EQ(copy.error_type, ErrorType::JoggingLimitReached);
  // This write through the copy must not reach the original, which proves the copy's array is its
  // own.
  copy.values[0] = 99.0f;
  EXPECT_EQ(three.values[0], 1.5f);
  EXPECT_EQ(copy.values[2], 3.25f);

  // The target starts with one value, so assignment must replace its array with a three-value one.
  TaskResult assigned(TaskMode::Connect, ErrorType::InternalError, kThreeValues, 1);
  assigned = three;
  ASSERT_EQ(assigned.value_count, 3u);
  EXPECT_NE(assigned.values, three.values);
  EXPECT_EQ(assigned.values[1], -2.0f);
  EXPECT_EQ(assigned.task_mode, TaskMode::JogBy);

  assigned = none;  // shrinking to no values frees the array
  EXPECT_EQ(assigned.values, nullptr);
  EXPECT_EQ(assigned.value_count, 0u);

  // Self-assignment goes through a reference. It must keep the array, including the 99 written
  // earlier, instead of freeing it before copying.
  TaskResult& self = copy;
  copy = self;
  ASSERT_EQ(copy.value_count, 3u);
  EXPECT_EQ(copy.values[0], 99.0f);
}

// A move hands over the same pointer, with no reallocation, and resets the source to the empty
// state.
TEST(TaskResultTest, MovesTakeTheArrayAndZeroTheSource) {
  TaskResult source(TaskMode::SpiralSearch, ErrorType::RadiusLimitReached, kThreeValues, 3);
  const float* array = source.values;
  TaskResult moved(std::move(source));
  EXPECT_EQ(moved.values, array);
  EXPECT_EQ(moved.value_count, 3u);
  EXPECT_EQ(moved.error_type, ErrorType::RadiusLimitReached);
  ExpectEmpty(source);

  // The target holds its own two-value array, which the move assignment must release before taking
  // the moved one.
  TaskResult target(TaskMode::Home, ErrorType::Success, kThreeValues, 2);
  target = std::move(moved);
  EXPECT_EQ(target.values, array);
  EXPECT_EQ(target.task_mode, TaskMode::SpiralSearch);
  ExpectEmpty(moved);

  ExpectEmpty(TaskResult());
}

// A default RealTimeInfo has every measurement and flag at zero or false, and both modes Idle.
TEST(RecordsTest, DefaultsOfPlainRecords) {
  const RealTimeInfo info;
  EXPECT_EQ(info.time_stamp, 0u);
  for (float value : {info.az,
                      info.el,
                      info.distance,
                      info.x,
                      info.y,
                      info.z,
                      info.weather_extra,
                      info.temperature,
                      info.level_x,
                      info.level_y,
                      info.six_dof_pitch,
                      info.six_dof_roll,
                      info.six_dof_yaw,
                      info.six_dof_az,
                      info.six_dof_el,
                      info.probe_pitch,
                      info.probe_roll,
                      info.probe_yaw,
                      info.laser_tube_intensity,
                      info.adm_laser_intensity}) {
    EXPECT_EQ(value, 0.0f);
  }
  for (bool flag :
       {info.is_measurement_valid, info.is_warmed_up, info.is_tracking, info.is_six_dof_present,
        info.is_six_dof_tracking, info.is_probe_present, info.is_probe_valid}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_EQ(info.op_mode, TrackerOpMode::Idle);
  EXPECT_EQ(info.six_dof_op_mode, TrackerOpMode::Idle);
  EXPECT_EQ(info.battery_power, 0u);
  // Both rotation arrays are checked over nine entries.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(info.six_dof_rotation[i], 0.0f);
    EXPECT_EQ(info.probe_rotation[i], 0.0f);
  }

  // These are the same weather defaults the raw sample record uses.
  const WeatherStationInfo weather;
  EXPECT_EQ(weather.temperature, 20.0f);
  EXPECT_EQ(weather.pressure, 760.0f);
  EXPECT_EQ(weather.humidity, 50.0f);

  const DeviceInformation device;
  EXPECT_EQ(device.serial_number[0], '\0');
  EXPECT_EQ(device.device_model, DeviceModel::OldDevice);
  EXPECT_EQ(device.accessory, 0u);
}

// The static_asserts pin the byte widths of the enumerations and records, so a change to their
// underlying types fails to compile.
TEST(RecordsTest, InterfaceWidthsAreFixed) {
  static_assert(sizeof(ErrorType) == 4);
  static_assert(sizeof(TaskMode) == 2 && sizeof(DeviceModel) == 2);
  static_assert(sizeof(DeviceModelNumber) == 2 && sizeof(TrackerOpMode) == 2);
  static_assert(sizeof(SmrSize) == 1 && sizeof(SeekcamOperationMode) == 1);
  static_assert(sizeof(SeekcamReflectorType) == 1);
  static_assert(sizeof(DrelParameters) == 12 * sizeof(float));
  static_assert(sizeof(DrelMeasurement) == 6 * sizeof(float));
  static_assert(MAX_ERROR_STRING_LENGTH == 1024);
  // Aggregate initialisation fills members in order, so z, distance and yaw are the third values.
  const Vector3<float> position{1.0f, 2.0f, 3.0f};
  const PolarVector3<float, 1> polar{10.0f, 20.0f, 3000.0f};
  const RotationAngles<float, 1> angles{1.0f, 2.0f, 3.0f};
  EXPECT_EQ(position.z, 3.0f);
  EXPECT_EQ(polar.distance, 3000.0f);
  EXPECT_EQ(angles.yaw, 3.0f);
}

// SetDeviceText copies at most kDeviceTextLength - 1 characters and always writes the terminating
// zero. The 400-character text therefore ends up exactly one short of the field.
TEST(RecordsTest, DeviceTextsAlwaysEndInZero) {
  DeviceInformation device;
  const std::string long_text(400, 'S');
  SetDeviceText(device.serial_number, long_text);
  EXPECT_EQ(std::strlen(device.serial_number), kDeviceTextLength - 1);
  EXPECT_EQ(device.serial_number[kDeviceTextLength - 1], '\0');

  // A shorter text after a long one must be terminated right after its own characters, or the old
  // 'S' fill would show.
  SetDeviceText(device.serial_number, "LT-0042");
  EXPECT_STREQ(device.serial_number, "LT-0042");

  // memset leaves the field with no zero at all. TerminateDeviceTexts must write one into the last
  // byte.
  std::memset(device.firmware_version, 'F', kDeviceTextLength);
  TerminateDeviceTexts(device);
  EXPECT_EQ(std::strlen(device.firmware_version), kDeviceTextLength - 1);
}

struct OpModeCase {
  std::int32_t firmware_value;
  TrackerOpMode expected;
};

// Wire values 0 to 4 map one to one. Everything else, including 5, negative values and large ones,
// maps to Internal.
TEST(TrackerOpModeMappingTest, WireOpModes) {
  const OpModeCase cases[] = {
      {0, TrackerOpMode::Idle},      {1, TrackerOpMode::Tracking},  {2, TrackerOpMode::Position},
      {3, TrackerOpMode::Searching}, {4, TrackerOpMode::TrackIdle}, {5, TrackerOpMode::Internal},
      {99, TrackerOpMode::Internal}, {-1, TrackerOpMode::Internal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrackerOpModeFromWire(c.firmware_value), c.expected) << c.firmware_value;
  }
}

// The legacy numbering differs: 1 is Position, 2 is Tracking, 3 is TrackIdle, and both 7 and 9 are
// Searching. All other values, negative ones included, are Internal.
TEST(TrackerOpModeMappingTest, LegacyOpModes) {
  const OpModeCase cases[] = {
      {0, TrackerOpMode::Idle},       {1, TrackerOpMode::Position},  {2, TrackerOpMode::Tracking},
      {3, TrackerOpMode::TrackIdle},  {4, TrackerOpMode::Internal},  {5, TrackerOpMode::Internal},
      {6, TrackerOpMode::Internal},   {7, TrackerOpMode::Searching}, {8, TrackerOpMode::Internal},
      {9, TrackerOpMode::Searching},  {10, TrackerOpMode::Internal}, {11, TrackerOpMode::Internal},
      {255, TrackerOpMode::Internal}, {-3, TrackerOpMode::Internal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrackerOpModeFromLegacy(c.firmware_value), c.expected) << c.firmware_value;
  }
}

// The fmt formatter prints enumerator names and honours format specs, so {:>6} right-pads "JogTo"
// to six characters.
TEST(EnumNamesTest, LogTextPrintsEnumeratorNames) {
  EXPECT_EQ(fmt::format("error: {}", ErrorType::Success), "error: Success");
  EXPECT_EQ(fmt::format("{}", ErrorType::DeviceNotConnected), "DeviceNotConnected");
  EXPECT_EQ(fmt::format("{}", ErrorType::SeekcamWindowNotInitialized),
            "SeekcamWindowNotInitialized");
  EXPECT_EQ(fmt::format("{}", TaskMode::FrontsightBacksightVerification),
            "FrontsightBacksightVerification");
  EXPECT_EQ(fmt::format("{}", TaskMode::Home), "Home");
  EXPECT_EQ(fmt::format("{}", DeviceModel::VeyraCore2), "VeyraCore2");
  EXPECT_EQ(fmt::format("{}", DeviceModelNumber::Veyra), "Veyra");
  EXPECT_EQ(fmt::format("{}", DeviceModelNumber::Quell), "Quell");
  EXPECT_EQ(fmt::format("[{:>6}]", TaskMode::JogTo), "[ JogTo]");

  // Values without an enumerator print as empty text.
  EXPECT_EQ(fmt::format("[{}]", static_cast<ErrorType>(46)), "[]");
  EXPECT_EQ(fmt::format("[{}]", static_cast<ErrorType>(-1)), "[]");
  EXPECT_EQ(fmt::format("[{}]", static_cast<TaskMode>(13)), "[]");
  EXPECT_EQ(fmt::format("[{}]", static_cast<DeviceModel>(5)), "[]");
  EXPECT_EQ(fmt::format("[{}]", static_cast<DeviceModelNumber>(0)), "[]");
  EXPECT_EQ(fmt::format("[{}]", static_cast<DeviceModelNumber>(110)), "[]");
}

// Hosts and beamview read the names the log prints, from the one table.
TEST(EnumNamesTest, HostsReadTheLogsErrorNames) {
  // Every error value from 0 to 45 must have a name, and both lookups must return the same text.
  for (int value = 0; value <= 45; ++value) {
    const auto error = static_cast<ErrorType>(value);
    EXPECT_FALSE(EnumName(error).empty()) << value;
    EXPECT_EQ(ErrorTypeName(error), EnumName(error)) << value;
  }
  EXPECT_STREQ(ErrorTypeName(ErrorType::SeekcamWindowNotInitialized),
               "SeekcamWindowNotInitialized");
  // For a value outside the table, ErrorTypeName returns a non-null empty string, so callers can
  // use the result without a null check.
  for (const int value : {-1, 46, 1000}) {
    const char* name = ErrorTypeName(static_cast<ErrorType>(value));
    ASSERT_NE(name, nullptr) << value;
    EXPECT_STREQ(name, "") << value;
  }
}

// What a host writes: an observer of task results derived from the exported template, fed by a
// publisher with the task engine's 10 ms gate; it receives a copy that owns its own values.
class HostTaskObserver : public tovik::common::Observer<TaskResult> {
 public:
  // The publisher may call Update on another thread, so the copy into results_ is taken under the
  // mutex. notify_all wakes any WaitFor.
  void Update(const TaskResult& result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    arrived_.notify_all();
  }
  // The predicate covers results that arrived before the wait and also spurious wakes. It returns
  // false if fewer than count results arrive within 10 s.
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return results_.size() >= count; });
  }
  // This returns a copy taken under the lock, so the caller can read it while Update may still
  // run.
  std::vector<TaskResult> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<TaskResult> results_;
};

TEST(RecordsTest, HostObserverReceivesTaskResults) {
  tovik::common::Publisher<TaskResult> publisher(10);
  HostTaskObserver observer;
  publisher.Subscribe(&observer);
  const float* published_values = nullptr;
  {
    const TaskResult result(TaskMode::Home, ErrorType::NoSmrAtHomePosition, kThreeValues, 3);
    published_values = result.values;
    publisher.Notify(result);
  }  // the publisher's record is gone before the observer may even have run
  // ASSERT stops the test here if nothing arrived, instead of indexing an empty vector.
  ASSERT_TRUE(observer.WaitFor(1));
  // The observer is declared after the publisher, so it is destroyed first. Unsubscribing leaves
  // the publisher holding no pointer to it.
  publisher.Unsubscribe(&observer);

  const auto results = observer.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].task_mode, TaskMode::Home);
  EXPECT_FALSE(results[0].success);
  EXPECT_EQ(results[0].error_type, ErrorType::NoSmrAtHomePosition);
  ASSERT_EQ(results[0].value_count, 3u);
  // A different pointer holding the same numbers shows the observer got its own array.
  EXPECT_NE(results[0].values, published_values);
  EXPECT_EQ(results[0].values[2], 3.25f);
}

}  // namespace
