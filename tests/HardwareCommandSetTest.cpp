// Every command of the protobuf link against the simulated tracker: replies, firmware errors,
// replies for the wrong method or of the wrong type, and silence.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TrackerLinkFixture.h"

namespace {

namespace ltc = LaserTrackerCommunication;
using tovik::lt::DeviceModel;
using tovik::lt::DrelParameters;
using tovik::lt::ErrorType;
using tovik::lt::HardwareCommunication;
using tovik::lt::WeatherStationInfo;
using tovik::sim::MethodBehaviour;

// Copies the repeated float parameters into a vector so EXPECT_EQ can compare them with a literal
// list.
std::vector<float> Floats(const ltc::BasicCommands& r) {
  return {r.parameter_float().begin(), r.parameter_float().end()};
}
// Same for the repeated int parameters.
std::vector<int> Ints(const ltc::BasicCommands& r) {
  return {r.parameter_int().begin(), r.parameter_int().end()};
}

// One operation: how to call it (checking its outputs: the simulator's values on success, the
// caller's values untouched on failure), what it must put on the wire, and how it waits.
struct CommandCase {
  const char* name;
  ltc::MethodId method;
  bool notified;  // waits for the completion notification
  bool drel;      // own exchange: a single reply wait, failures are CommunicationFailed
  // Runs the operation against the link, checks its outputs itself, and returns the result to
  // compare with Expected.
  std::function<ErrorType(HardwareCommunication&)> call;
  // Checks the first request the simulator received for this case.
  std::function<void(const ltc::BasicCommands&)> check_request;
};

// The request carries no float, int or string parameters and no Drel block.
void NoParameters(const ltc::BasicCommands& r) {
  EXPECT_EQ(r.parameter_float_size() + r.parameter_int_size() + r.parameter_str_size(), 0);
  EXPECT_FALSE(r.has_drel_parameters());
}

// Wraps a member function that takes no arguments, called through the pointer as (l.*op)(). The
// request must carry no parameters.
CommandCase Simple(const char* name, ltc::MethodId method, ErrorType (HardwareCommunication::*op)(),
                   bool notified = false) {
  return {
      name,        method, notified, false, [op](HardwareCommunication& l) { return (l.*op)(); },
      NoParameters};
}

const std::vector<CommandCase>& Commands() {
  // Function-local static, built on the first call and shared by AllParams for every
  // instantiation.
  static const std::vector<CommandCase> cases = {
      Simple("AbortProcedure", ltc::AbortProcedure, &HardwareCommunication::AbortProcedure),
      Simple("DisableOpticalReference", ltc::DisableOpticalReference,
             &HardwareCommunication::DisableOpticalReference),
      Simple("DisableVL", ltc::NoVirtualLevelFrame, &HardwareCommunication::DisableVL),
      Simple("EnableOpticalReference", ltc::EnableOpticalReference,
             &HardwareCommunication::EnableOpticalReference),
      Simple("EnableVL", ltc::ApplyVirtualLevelFrame, &HardwareCommunication::EnableVL),
      Simple("ForceOpticalReference", ltc::ForceOpticalReference,
             &HardwareCommunication::ForceOpticalReference),
      Simple("PauseOpticalReference", ltc::PauseOpticalReference,
             &HardwareCommunication::PauseOpticalReference),
      Simple("RelaxMotors", ltc::RelaxMotors, &HardwareCommunication::RelaxMotors),
      Simple("Track", ltc::Track, &HardwareCommunication::Track),
      Simple("VirtualLevel", ltc::VirtualLevel, &HardwareCommunication::VirtualLevel, true),
      Simple("WriteCalibrationParameters", ltc::WriteCalibrationParameters,
             &HardwareCommunication::WriteCalibrationParameters),
      {"EnableCameraSearchOn", ltc::CameraSearch, false, false,
       [](HardwareCommunication& l) { return l.EnableCameraSearch(true); },
       [](const ltc::BasicCommands& r) { EXPECT_EQ(Ints(r), (std::vector<int>{1})); }},
      {"EnableCameraSearchOff", ltc::CameraSearch, false, false,
       [](HardwareCommunication& l) { return l.EnableCameraSearch(false); },
       [](const ltc::BasicCommands& r) { EXPECT_EQ(Ints(r), (std::vector<int>{0})); }},
      {"SetGreenLEDBlinking", ltc::SetLEDMode, false, false,
       [](HardwareCommunication& l) { return l.SetGreenLEDBlinking(true); },
       [](const ltc::BasicCommands& r) { EXPECT_EQ(Ints(r), (std::vector<int>{1})); }},
      {"GetConnectedAccessory", ltc::GetConnectedAccessory, false, false,
       [](HardwareCommunication& l) {
         // Preset to 77 so that success shows the simulator's 0 overwrote it, and failure shows it
         // left alone.
         std::uint16_t accessory = 77;
         const ErrorType result = l.GetConnectedAccessory(accessory);
         EXPECT_EQ(accessory, result == ErrorType::Success ? 0 : 77);
         return result;
       },
       NoParameters},
      {"GetEnvironment", ltc::GetEnvironment, false, false,
       [](HardwareCommunication& l) {
         WeatherStationInfo env;
         // Set to -1 so a failed call can be told apart from the simulator's 21.5.
         env.temperature = -1.0f;
         const ErrorType result = l.GetEnvironment(env);
         EXPECT_FLOAT_EQ(env.temperature, result == ErrorType::Success ? 21.5f : -1.0f);
         if (result == ErrorType::Success) {
           EXPECT_FLOAT_EQ(env.pressure, 755.0f);
           EXPECT_FLOAT_EQ(env.humidity, 41.0f);
         }
         return result;
       },
       NoParameters},
      {"GetFirmwareVersion", ltc::GetFWVersion, false, false,
       [](HardwareCommunication& l) {
         std::string text = "unchanged";
         const ErrorType result = l.GetFirmwareVersion(text);
         EXPECT_EQ(text, result == ErrorType::Success ? "9.9.9-sim" : "unchanged");
         return result;
       },
       NoParameters},
      {"GetSerialNumber", ltc::GetSerialNumber, false, false,
       [](HardwareCommunication& l) {
         std::string text = "unchanged";
         const ErrorType result = l.GetSerialNumber(text);
         EXPECT_EQ(text, result == ErrorType::Success ? "SIM000001" : "unchanged");
         return result;
       },
       NoParameters},
      {"GetModelNumber", ltc::GetModelNumber, false, false,
       [](HardwareCommunication& l) {
         // Success must give the simulator's model 80 with DeviceModel::Zarn. Failure keeps 0 and
         // OldDevice.
         std::uint16_t model = 0;
         DeviceModel device = DeviceModel::OldDevice;
         const ErrorType result = l.GetModelNumber(model, device);
         EXPECT_EQ(model, result == ErrorType::Success ? 80 : 0);
         EXPECT_EQ(device,
                   result == ErrorType::Success ? DeviceModel::Zarn : DeviceModel::OldDevice);
         return result;
       },
       NoParameters},
      {"GetVirtualLevelMatrix", ltc::GetVirtualLevelMatrix, false, false,
       [](HardwareCommunication& l) {
         // The single 5 marks the caller's vector. Success replaces it with the 3x3 identity the
         // simulator holds.
         std::vector<float> matrix = {5.0f};
         const ErrorType result = l.GetVirtualLevelMatrix(matrix);
         EXPECT_EQ(matrix, result == ErrorType::Success
                               ? (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1})
                               : (std::vector<float>{5.0f}));
         return result;
       },
       NoParameters},
      {"SetVirtualLevelMatrix", ltc::SetVirtualLevelMatrix, false, false,
       [](HardwareCommunication& l) {
         return l.SetVirtualLevelMatrix({1, 2, 3, 4, 5, 6, 7, 8, 9});
       },
       [](const ltc::BasicCommands& r) {
         EXPECT_EQ(Floats(r), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
       }},
      {"Home", ltc::Home, true, false, [](HardwareCommunication& l) { return l.Home(2); },
       [](const ltc::BasicCommands& r) { EXPECT_EQ(Ints(r), (std::vector<int>{2})); }},
      {"KORAPointToSphericalWait", ltc::KORAPointToSpherical, true, false,
       [](HardwareCommunication& l) { return l.KORAPointToSpherical(10.0f, 20.0f, true); },
       [](const ltc::BasicCommands& r) {
         // With waiting, this method sends int 1. Without waiting (next case) it sends 0.
         EXPECT_EQ(Floats(r), (std::vector<float>{10.0f, 20.0f}));
         EXPECT_EQ(Ints(r), (std::vector<int>{1}));
       }},
      {"KORAPointToSphericalNoWait", ltc::KORAPointToSpherical, false, false,
       [](HardwareCommunication& l) { return l.KORAPointToSpherical(10.0f, 20.0f, false); },
       [](const ltc::BasicCommands& r) { EXPECT_EQ(Ints(r), (std::vector<int>{0})); }},
      {"PointToCartesianWait", ltc::PointToCartesian, true, false,
       [](HardwareCommunication& l) { return l.PointToCartesian(1.0f, 2.0f, 3.0f, true); },
       [](const ltc::BasicCommands& r) {
         EXPECT_EQ(Floats(r), (std::vector<float>{1.0f, 2.0f, 3.0f}));
         // The point-to commands encode waiting differently: 0 with waiting and 2 without.
         EXPECT_EQ(Ints(r), (std::vector<int>{0}));
       }},
      {"PointToCartesianNoWait", ltc::PointToCartesian, false, false,
       [](HardwareCommunication& l) { return l.PointToCartesian(1.0f, 2.0f, 3.0f, false); },
       [](const ltc::BasicCommands& r) { EXPECT_EQ(Ints(r), (std::vector<int>{2})); }},
      {"PointToSphericalWait", ltc::PointToSpherical, true, false,
       [](HardwareCommunication& l) {
         return l.PointToSpherical(10.0f, 20.0f, 3000.0f, true, 11.0f, 21.0f);
       },
       [](const ltc::BasicCommands& r) {
         EXPECT_EQ(Floats(r), (std::vector<float>{10.0f, 20.0f, 3000.0f, 11.0f, 21.0f}));
         EXPECT_EQ(Ints(r), (std::vector<int>{0}));
       }},
      {"PointToSphericalNoWait", ltc::PointToSpherical, false, false,
       [](HardwareCommunication& l) {
         return l.PointToSpherical(10.0f, 20.0f, 3000.0f, false, 11.0f, 21.0f);
       },
       [](const ltc::BasicCommands& r) { EXPECT_EQ(Ints(r), (std::vector<int>{2})); }},
      {"SetAccessoryPrmFile", ltc::SetAccessoryPRM, false, false,
       [](HardwareCommunication& l) { return l.SetAccessoryPrmFile("probe.prm", "[a]\n1\n"); },
       [](const ltc::BasicCommands& r) {
         // ASSERT stops this check before parameter_str(0) and (1) are read from a shorter list.
         ASSERT_EQ(r.parameter_str_size(), 2);
         EXPECT_EQ(r.parameter_str(0), "probe.prm");
         EXPECT_EQ(r.parameter_str(1), "[a]\n1\n");
       }},
      {"SpiralSearch", ltc::SpiralSearch, true, false,
       [](HardwareCommunication& l) { return l.SpiralSearch(1.0f, 2.0f, 3.0f); },
       [](const ltc::BasicCommands& r) {
         EXPECT_EQ(Floats(r), (std::vector<float>{1.0f, 2.0f, 3.0f}));
       }},
      {"GetDrelCalibrationParameters", ltc::GetDrelCalibrationParameters, false, true,
       [](HardwareCommunication& l) {
         DrelParameters p;
         // -3 marks the caller's value. A successful read replaces it with the simulator's 0.
         p.squareness = -3.0f;
         const ErrorType result = l.GetDrelCalibrationParameters(p);
         EXPECT_FLOAT_EQ(p.squareness, result == ErrorType::Success ? 0.0f : -3.0f);
         return result;
       },
       NoParameters},
      {"SetDrelCalibrationParameters", ltc::SetDrelCalibrationParameters, false, true,
       [](HardwareCommunication& l) {
         DrelParameters p;
         p.tv_distance = 3.0f;
         return l.SetDrelCalibrationParameters(p);
       },
       [](const ltc::BasicCommands& r) {
         // The Drel values travel in their own drel_parameters block, not in the generic parameter
         // lists.
         ASSERT_TRUE(r.has_drel_parameters());
         EXPECT_FLOAT_EQ(r.drel_parameters().tv_distance(), 3.0f);
       }},
  };
  return cases;
}

// What the simulated firmware does, and what the operation must return then.
enum class Scenario {
  kReplies,            // acknowledgement, and notification when asked for
  kAckError,           // acknowledgement with wire error 22
  kNotificationError,  // notification with wire error 43 (notified commands only)
  kDecoyBeforeAck,     // a reply for another method first: skipped
  kOnlyWrongMethod,    // every reply names another method
  kOnlyWrongType,      // every reply has the wrong response type
  kSilent,             // no reply at all
};

const char* ScenarioName(Scenario s) {
  switch (s) {
    case Scenario::kReplies: return "Replies";
    case Scenario::kAckError: return "AckError";
    case Scenario::kNotificationError: return "NotificationError";
    case Scenario::kDecoyBeforeAck: return "DecoyBeforeAck";
    case Scenario::kOnlyWrongMethod: return "OnlyWrongMethod";
    case Scenario::kOnlyWrongType: return "OnlyWrongType";
    case Scenario::kSilent: return "Silent";
  }
  return "";
}

struct Param {
  CommandCase command;
  Scenario scenario;
};

// Every command crossed with every scenario. NotificationError is kept only for commands that wait
// for a notification, since the others never see one.
std::vector<Param> AllParams() {
  std::vector<Param> params;
  for (const CommandCase& c : Commands()) {
    for (Scenario s : {Scenario::kReplies, Scenario::kAckError, Scenario::kNotificationError,
                       Scenario::kDecoyBeforeAck, Scenario::kOnlyWrongMethod,
                       Scenario::kOnlyWrongType, Scenario::kSilent}) {
      if (s == Scenario::kNotificationError && !c.notified) continue;
      params.push_back({c, s});
    }
  }
  return params;
}

// Lets gtest print a parameter as Command/Scenario in failure messages.
void PrintTo(const Param& p, std::ostream* os) {
  *os << p.command.name << "/" << ScenarioName(p.scenario);
}

// DecoyBeforeAck succeeds because the reply for another method is skipped. When no fitting reply
// ever comes, Drel exchanges end as CommunicationFailed and all others as
// TimedoutNotificationNotReceived.
ErrorType Expected(const Param& p) {
  const bool drel = p.command.drel;
  switch (p.scenario) {
    case Scenario::kReplies:
    case Scenario::kDecoyBeforeAck: return ErrorType::Success;
    case Scenario::kAckError: return ErrorType::NoSmrAtHomePosition;  // wire 22 is host 21
    case Scenario::kNotificationError:
      return ErrorType::TimedoutNotificationNotReceived;  // wire 43 is host 42
    case Scenario::kOnlyWrongMethod:
    case Scenario::kOnlyWrongType:
    case Scenario::kSilent:
      // Drel commands report CommunicationFailed here because they make a single reply wait.
      return drel ? ErrorType::CommunicationFailed : ErrorType::TimedoutNotificationNotReceived;
  }
  return ErrorType::InternalError;
}

class CommandSetTest : public tovik::testing::TrackerLinkFixture,
                       public ::testing::WithParamInterface<Param> {};

// Each scenario sets one field of the simulator's per-method behaviour. The command is then run,
// timed, checked against its request, and followed by a second exchange.
TEST_P(CommandSetTest, AnswersAsTheFirmwareSays) {
  const Param& p = GetParam();
  MethodBehaviour behaviour;
  switch (p.scenario) {
    case Scenario::kReplies: break;
    case Scenario::kAckError: behaviour.ack_error = 22; break;
    case Scenario::kNotificationError: behaviour.notification_error = 43; break;
    case Scenario::kDecoyBeforeAck: behaviour.decoys_before_ack = 1; break;
    case Scenario::kOnlyWrongMethod:
      // The reply names Home for Track and Track for every other method, so it never matches the
      // method asked.
      behaviour.reply_method = p.command.method == ltc::Track ? ltc::Home : ltc::Track;
      break;
    // R_PH is used as a response type that none of these exchanges accepts.
    case Scenario::kOnlyWrongType: behaviour.reply_type = ltc::R_PH; break;
    case Scenario::kSilent: behaviour.silent = true; break;
  }
  sim_.SetBehaviour(p.command.method, behaviour);
  // Short deadlines only where no fitting reply comes; answered exchanges get room.
  const bool unanswered = p.scenario == Scenario::kOnlyWrongMethod ||
                          p.scenario == Scenario::kOnlyWrongType || p.scenario == Scenario::kSilent;
  auto limits = unanswered ? tovik::testing::FastLimits() : tovik::testing::RoomyLimits();
  // The Drel exchanges wait once for their acknowledgement; give a loaded machine room.
  if (p.command.drel) limits.receive_wait = std::chrono::milliseconds(1000);
  link_->SetExchangeLimits(limits);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.command.call(*link_), Expected(p));
  // Replies that never fit cannot hold the link beyond the acknowledgement's deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));

  // An exchange that gets no fitting reply ends at its own deadline, which on a loaded machine
  // can come before the simulator has even read the request.
  ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(20)));
  // Only the first request is checked. It must name the command's method and carry the case's
  // parameters.
  const auto requests = sim_.Requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests.front().method(), p.command.method);
  p.command.check_request(requests.front());

  // The link is free again for the next exchange. (One of the same method would first discard the
  // reply a tracker that did not answer may still send.)
  sim_.ClearBehaviours();
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());
  std::string serial;
  // The follow-up uses a different method from the command under test: firmware version after
  // GetSerialNumber, serial number otherwise.
  EXPECT_EQ(p.command.method == ltc::GetSerialNumber ? link_->GetFirmwareVersion(serial)
                                                     : link_->GetSerialNumber(serial),
            ErrorType::Success);
}

// Names each instance Command_Scenario, using letters and underscores only.
INSTANTIATE_TEST_SUITE_P(Commands, CommandSetTest, ::testing::ValuesIn(AllParams()),
                         [](const auto& info) {
                           return std::string(info.param.command.name) + "_" +
                                  ScenarioName(info.param.scenario);
                         });

class CommandSetDetailTest : public tovik::testing::TrackerLinkFixture {};

TEST_F(CommandSetDetailTest, ModelNumberChoosesTheDeviceModel) {
  struct Case {
    std::int32_t model;
    std::int32_t underlying;
    DeviceModel expected;
  };
  // Model 90 gives VeyraCore2 and 80 gives Zarn. Model 120 with underlying model 2 gives
  // VeyraPlus. Model 100 leaves the preset VeyraPro untouched.
  for (const Case& c : {Case{90, 0, DeviceModel::VeyraCore2}, Case{80, 0, DeviceModel::Zarn},
                        Case{120, 2, DeviceModel::VeyraPlus},
                        Case{100, 0, DeviceModel::VeyraPro /* untouched */}}) {
    sim_.UpdateState([&](tovik::sim::TrackerState& s) {
      s.model_number = c.model;
      s.underlying_model_number = c.underlying;
    });
    // Requests are cleared on each pass so the underlying-model count below belongs to this case
    // alone.
    sim_.ClearRequests();
    std::uint16_t model = 0;
    DeviceModel device = DeviceModel::VeyraPro;
    EXPECT_EQ(link_->GetModelNumber(model, device), ErrorType::Success) << c.model;
    EXPECT_EQ(model, c.model);
    EXPECT_EQ(device, c.expected) << c.model;
    // Only model 120 causes the extra GetUnderlyingModelNumber request.
    EXPECT_EQ(sim_.RequestsFor(ltc::GetUnderlyingModelNumber).size(), c.model == 120 ? 1u : 0u);
  }
}

TEST_F(CommandSetDetailTest, RepliesLackingTheirValuesFail) {
  struct Case {
    ltc::MethodId method;
    ltc::Response reply;
    std::function<ErrorType()> call;
  };
  // Two floats are one short of the three environment values, and eight are one short of the
  // nine-entry matrix.
  ltc::Response two_floats;
  two_floats.add_parameter_float(1.0f);
  two_floats.add_parameter_float(2.0f);
  ltc::Response eight_floats;
  for (int i = 0; i < 8; ++i) eight_floats.add_parameter_float(1.0f);
  const ltc::Response nothing;
  WeatherStationInfo env;
  std::vector<float> matrix;
  std::uint16_t number = 0;
  DeviceModel device = DeviceModel::OldDevice;
  const std::vector<Case> cases = {
      {ltc::GetEnvironment, two_floats, [&] { return link_->GetEnvironment(env); }},
      {ltc::GetVirtualLevelMatrix, eight_floats,
       [&] { return link_->GetVirtualLevelMatrix(matrix); }},
      {ltc::GetConnectedAccessory, nothing, [&] { return link_->GetConnectedAccessory(number); }},
      {ltc::GetModelNumber, nothing, [&] { return link_->GetModelNumber(number, device); }},
  };
  for (const Case& c : cases) {
    MethodBehaviour behaviour;
    behaviour.ack_override = c.reply;
    sim_.SetBehaviour(c.method, behaviour);
    // Each reply is acknowledged but lacks the values the call needs, so each must end as
    // CommunicationFailed.
    EXPECT_EQ(c.call(), ErrorType::CommunicationFailed) << ltc::MethodId_Name(c.method);
  }
  // The failed environment read kept the starting cache.
  MethodBehaviour slow;
  slow.notification_delay = std::chrono::milliseconds(400);
  sim_.SetBehaviour(ltc::Home, slow);
  // Home's notification is held 400 ms so the link stays busy while the environment is read.
  std::thread home([&] { link_->Home(0); });
  // Five requests are the four failed reads above plus Home, so Home is in flight by now.
  ASSERT_TRUE(sim_.WaitForRequests(5, std::chrono::seconds(5)));
  EXPECT_EQ(link_->GetEnvironment(env), ErrorType::Success);
  // The starting cache of 20, 760 and 50 survives, so the two-float reply above did not overwrite
  // it.
  EXPECT_FLOAT_EQ(env.temperature, 20.0f);
  EXPECT_FLOAT_EQ(env.pressure, 760.0f);
  EXPECT_FLOAT_EQ(env.humidity, 50.0f);
  home.join();
}

TEST_F(CommandSetDetailTest, EnvironmentWhileBusyComesFromTheLastReadingWithoutARequest) {
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());
  WeatherStationInfo env;
  // Starts the test with a cache filled from the simulator's values.
  ASSERT_EQ(link_->GetEnvironment(env), ErrorType::Success);  // fills the cache: 21.5, 755, 41
  // The tracker's temperature now differs from the cache, so a live read would show 30.
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.temperature = 30.0f; });
  MethodBehaviour slow;
  slow.notification_delay = std::chrono::milliseconds(500);
  sim_.SetBehaviour(ltc::Home, slow);
  sim_.ClearRequests();
  ErrorType home_result = ErrorType::InternalError;
  std::thread home([&] { home_result = link_->Home(1); });
  // Home's request has arrived and its 500 ms notification delay keeps the link busy.
  ASSERT_TRUE(sim_.WaitForRequests(1, std::chrono::seconds(5)));
  WeatherStationInfo cached;
  EXPECT_EQ(link_->GetEnvironment(cached), ErrorType::Success);
  EXPECT_FLOAT_EQ(cached.temperature, 21.5f);
  // The busy read returned the cached 21.5 and sent no GetEnvironment request.
  EXPECT_EQ(sim_.RequestsFor(ltc::GetEnvironment).size(), 0u);
  home.join();
  EXPECT_EQ(home_result, ErrorType::Success);
  EXPECT_EQ(link_->GetEnvironment(env), ErrorType::Success);
  // Once Home is done, the read is live again and sees the new 30.
  EXPECT_FLOAT_EQ(env.temperature, 30.0f);
}

TEST_F(CommandSetDetailTest, DrelParametersRoundTripByName) {
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(1000);  // the Drel exchanges wait once
  link_->SetExchangeLimits(limits);
  DrelParameters sent;
  float* fields[] = {&sent.t_offset,     &sent.z_offset,      &sent.tv_distance,
                     &sent.t_deviation,  &sent.z_deviation,   &sent.squareness,
                     &sent.slope_c,      &sent.slope_d,       &sent.warning_t_off,
                     &sent.warning_t_bd, &sent.warning_t_sqr, &sent.warning_t_dist};
  // The fields get 1.5 through 12.5 in order: t_offset 1.5, z_offset 2.5, tv_distance 3.5,
  // t_deviation 4.5, and so on.
  for (int i = 0; i < 12; ++i) *fields[i] = 1.5f + static_cast<float>(i);
  ASSERT_EQ(link_->SetDrelCalibrationParameters(sent), ErrorType::Success);
  // The wire keeps the deviations and the squareness ahead of tv_distance.
  const auto stored = sim_.State().drel;
  // On the wire, slot 2 holds t_deviation (4.5) and slot 5 holds tv_distance (3.5), so a mapping
  // by position would swap them.
  EXPECT_FLOAT_EQ(stored[2], sent.t_deviation);
  EXPECT_FLOAT_EQ(stored[5], sent.tv_distance);

  DrelParameters back;
  ASSERT_EQ(link_->GetDrelCalibrationParameters(back), ErrorType::Success);
  // Every field must come back exactly as sent, compared byte for byte over the whole struct.
  EXPECT_EQ(0, std::memcmp(&back, &sent, sizeof(DrelParameters)));
}

TEST_F(CommandSetDetailTest, LateDrelAnswerIsNeverTakenForTheNextExchange) {
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.drel[0] = 1.0f; });
  auto limits = tovik::testing::FastLimits();
  limits.receive_wait = std::chrono::milliseconds(500);  // the Drel exchanges wait once
  link_->SetExchangeLimits(limits);
  MethodBehaviour late;
  // The answer comes 3000 ms late and only once, well past the 500 ms reply wait.
  late.ack_delay = std::chrono::milliseconds(3000);
  late.once = true;
  sim_.SetBehaviour(ltc::GetDrelCalibrationParameters, late);
  DrelParameters p;
  EXPECT_EQ(link_->GetDrelCalibrationParameters(p), ErrorType::CommunicationFailed);

  // Let the late answer (t_offset 1) arrive, then change what the tracker holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.drel[0] = 2.0f; });
  limits.receive_wait = std::chrono::milliseconds(2000);
  link_->SetExchangeLimits(limits);
  ASSERT_EQ(link_->GetDrelCalibrationParameters(p), ErrorType::Success);
  // Getting 2 shows the late answer with t_offset 1 was not taken as the reply to this exchange.
  EXPECT_FLOAT_EQ(p.t_offset, 2.0f);
}

TEST_F(CommandSetDetailTest, StaleAcknowledgementAfterATimeOutIsDropped) {
  // The first serial-number exchange times out; its answer arrives later and must not be taken
  // as the answer to the second one.
  MethodBehaviour late;
  // Seconds apart, so a loaded machine cannot blur which deadline comes first.
  late.ack_delay = std::chrono::milliseconds(3000);
  // Only the first serial-number request is delayed, so the second is answered at once.
  late.once = true;
  sim_.SetBehaviour(ltc::GetSerialNumber, late);
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.serial_number = "OLD"; });
  std::string serial;
  // A non-Drel exchange that gets no reply reports TimedoutNotificationNotReceived.
  EXPECT_EQ(link_->GetSerialNumber(serial), ErrorType::TimedoutNotificationNotReceived);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  sim_.UpdateState([](tovik::sim::TrackerState& s) { s.serial_number = "NEW"; });
  link_->SetExchangeLimits(tovik::testing::RoomyLimits());
  ASSERT_EQ(link_->GetSerialNumber(serial), ErrorType::Success);
  // OLD would mean the stale acknowledgement had been taken for this exchange.
  EXPECT_EQ(serial, "NEW");
}

}  // namespace
