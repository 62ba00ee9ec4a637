// Golden bytes of the tracker and camera wire schemas, and the proto3 rules the links rely on.
#include "LaserTrackerCameraCommunication.pb.h"
#include "LaserTrackerCommunication.pb.h"
#include "core/FrameCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace ltc = LaserTrackerCommunication;
namespace tcc = TrackerCameraCommunication;
using Bytes = std::vector<std::uint8_t>;

Bytes Serialise(const google::protobuf::MessageLite& message) {
  const std::string text = message.SerializeAsString();
  return Bytes(text.begin(), text.end());
}

Bytes Frame(const google::protobuf::MessageLite& message) {
  Bytes out;
  // The check fails the test without ending it when FrameMessage returns less than 4; the frame is
  // still returned, so the caller's own size assertion reports the mismatch as well.
  EXPECT_GE(tovik::common::FrameMessage(message, out), 4);
  return out;
}

// One golden case: `name` labels the test instance, `make` builds a fresh message on every call so
// no two tests share one, and `bytes` is the exact serialisation expected.
struct GoldenCase {
  const char* name;
  // The factory yields a full Message rather than MessageLite because the test body calls New() on
  // it to get an empty message of the same concrete type.
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  Bytes bytes;
};

// Puts a single value in the repeated int field; with smr 0 it shows that a zero inside a repeated
// field is still written, unlike a scalar left at zero.
std::unique_ptr<google::protobuf::Message> HomeRequest(int smr) {
  auto m = std::make_unique<ltc::BasicCommands>();
  m->set_method(ltc::Home);
  m->add_parameter_int(smr);
  return m;
}

const std::vector<GoldenCase>& Cases() {
  // A function-local static is built once, on first call, and lives to program end, so ValuesIn
  // can copy the cases while tests are registered.
  static const std::vector<GoldenCase> cases = {
      // Tracker schema.
      {"HomeSmrZeroKeepsPackedZero", [] { return HomeRequest(0); }, {0x08, 0x0E, 0x1A, 0x01, 0x00}},
      {"MethodZeroIsDropped",
       [] {
         // `method` is never set and stays at its default, which proto3 does not write, so only
         // the repeated field reaches the wire.
         auto m = std::make_unique<ltc::BasicCommands>();
         m->add_parameter_int(0);
         return m;
       },
       {0x1A, 0x01, 0x00}},
      {"PointToCartesianPackedFloats",
       [] {
         auto m = std::make_unique<ltc::BasicCommands>();
         m->set_method(ltc::PointToCartesian);
         m->add_parameter_float(1.0f);
         m->add_parameter_float(-2.0f);
         m->add_parameter_float(0.5f);
         m->add_parameter_int(2);
         return m;
       },
       {0x08, 0x01, 0x12, 0x0C, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00,
        0x3F, 0x1A, 0x01, 0x02}},
      {"SetAccessoryStrings",
       [] {
         auto m = std::make_unique<ltc::BasicCommands>();
         m->set_method(ltc::SetAccessoryPRM);
         m->add_parameter_str("a");
         m->add_parameter_str("bc");
         return m;
       },
       {0x08, 0x1B, 0x22, 0x01, 'a', 0x22, 0x02, 'b', 'c'}},
      {"SetDrelNestedMessage",
       [] {
         auto m = std::make_unique<ltc::BasicCommands>();
         m->set_method(ltc::SetDrelCalibrationParameters);
         m->mutable_drel_parameters()->set_t_offset(1.0f);
         m->mutable_drel_parameters()->set_warning_t_dist(2.0f);
         return m;
       },
       {0x08, 0x1F, 0x2A, 0x0A, 0x0D, 0x00, 0x00, 0x80, 0x3F, 0x65, 0x00, 0x00, 0x00, 0x40}},
      {"EmptyDrelStillPresent",
       [] {
         auto m = std::make_unique<ltc::BasicCommands>();
         m->set_method(ltc::SetDrelCalibrationParameters);
         // Asking for the mutable sub-message without setting anything still marks it present, so
         // it is written with zero length, while an unset scalar would be left out.
         m->mutable_drel_parameters();
         return m;
       },
       {0x08, 0x1F, 0x2A, 0x00}},
      {"AckWithErrorAndText",
       [] {
         auto m = std::make_unique<ltc::Response>();
         m->set_response_type(ltc::ack);
         m->set_method(ltc::Home);
         m->set_error_code(ltc::NoSmrAtHomePosition);
         m->set_parameter_string("V1");
         return m;
       },
       {0x08, 0x01, 0x10, 0x0E, 0x18, 0x16, 0x22, 0x02, 'V', '1'}},
      {"NotifWithInts",
       [] {
         auto m = std::make_unique<ltc::Response>();
         m->set_response_type(ltc::notif);
         m->set_method(ltc::GetModelNumber);
         m->add_parameter_int(120);
         m->add_parameter_int(-1);
         return m;
       },
       {0x08, 0x02, 0x10, 0x16, 0x32, 0x0B, 0x78, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0x01}},
      {"RealTimeAllZeroIsEmpty", [] { return std::make_unique<ltc::RealTimeData>(); }, {}},
      {"RealTimeFieldNumberOrder",
       [] {
         // The setters run in an order other than field number; the serialiser writes by field
         // number whatever the order of the calls.
         auto m = std::make_unique<ltc::RealTimeData>();
         m->set_timestamp(0x01020304u);
         m->set_acctype(ltc::KORA);
         m->set_is_kora_tracking(true);
         m->set_op_mode(ltc::Tracking_Idle);
         m->set_level_y(1.0f);
         return m;
       },
       // Written by field number, so acctype (22) follows is_kora_tracking (21).
       {0x0D, 0x04, 0x03, 0x02, 0x01, 0x68, 0x04, 0xA8, 0x01, 0x01, 0xB0, 0x01, 0x01, 0xCD, 0x01,
        0x00, 0x00, 0x80, 0x3F}},
      // Camera schema.
      {"CameraDiscoveryRequest",
       [] {
         auto m = std::make_unique<tcc::Commands>();
         m->set_method(tcc::BroadcastCamera);
         return m;
       },
       {0x08, 0x08}},
      {"CameraDiscoveryReply",
       [] {
         auto m = std::make_unique<tcc::Acknowledgement>();
         m->set_method(tcc::BroadcastCamera);
         m->set_success(true);
         return m;
       },
       {0x08, 0x08, 0x10, 0x01}},
      {"CameraSetOpModeMulti",
       [] {
         auto m = std::make_unique<tcc::Commands>();
         m->set_method(tcc::SetOpMode);
         m->set_opmode(tcc::MultiSMR);
         return m;
       },
       {0x08, 0x11, 0x18, 0x02}},
      {"CameraSetOpModeIdle",
       [] {
         auto m = std::make_unique<tcc::Commands>();
         m->set_method(tcc::SetOpMode);
         // The case holds only while Idle is the enum's zero value: proto3 writes nothing for a
         // field at its default, so only the method remains.
         m->set_opmode(tcc::Idle);
         return m;
       },
       {0x08, 0x11}},
      {"CameraUserClick",
       [] {
         auto m = std::make_unique<tcc::Commands>();
         m->set_method(tcc::UserClick);
         m->add_parameters(0.5f);
         m->add_parameters(0.25f);
         return m;
       },
       {0x08, 0x13, 0x12, 0x08, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x80, 0x3E}},
      {"CameraCalibrationParametersIsEmpty", [] { return std::make_unique<tcc::Commands>(); }, {}},
      {"CameraVideoFrame",
       [] {
         auto m = std::make_unique<tcc::VideoData>();
         // The explicit length keeps both bytes; the constructor without it would stop at the
         // first zero byte.
         m->set_image(std::string("\xFF\xD8", 2));
         m->mutable_smr()->add_x(1.0f);
         // A 0.0f inside a repeated float field is kept, unlike a scalar float at zero.
         m->mutable_smr()->add_y(0.0f);
         m->set_opmode(tcc::TrackCalibration);
         return m;
       },
       {0x0A, 0x02, 0xFF, 0xD8, 0x12, 0x0C, 0x0A, 0x04, 0x00, 0x00,
        0x80, 0x3F, 0x12, 0x04, 0x00, 0x00, 0x00, 0x00, 0x18, 0x07}},
  };
  return cases;
}

// gtest finds this overload through the argument's namespace and prints the case name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class WireGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(WireGoldenTest, SerialisesToGoldenBytesAndParsesBack) {
  const GoldenCase& c = GetParam();
  // Each test instance builds its own message from `make`, so a failure in one case cannot change
  // another's message.
  const auto message = c.make();
  EXPECT_EQ(Serialise(*message), c.bytes);

  // The frame is the little-endian length and the same bytes; it parses back to an equal message.
  const Bytes frame = Frame(*message);
  // The assertion stops the test before `frame.begin() + 4` is used on a frame shorter than its
  // prefix.
  ASSERT_EQ(frame.size(), c.bytes.size() + 4);
  EXPECT_EQ(tovik::common::ReadLengthPrefix(frame.data(), frame.size()), c.bytes.size());
  EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()), c.bytes);
  // New() gives an empty message of the same type as `message`, so one test body serves every
  // schema without naming its type.
  std::unique_ptr<google::protobuf::Message> parsed(message->New());
  ASSERT_TRUE(tovik::common::ParseLengthPrefixed(*parsed, frame.data(), frame.size()));
  // Message has no equality operator, so the parsed copy is compared through its serialised form
  // with that of the original.
  EXPECT_EQ(parsed->SerializeAsString(), message->SerializeAsString());
}

// The generator uses each case's name as the instance name; gtest needs these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Schemas, WireGoldenTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WireSchemaTest, ErrorCodeNumberingPartsFromHostCodesAt21) {
  ltc::Response r;
  ASSERT_TRUE(r.ParseFromString(std::string("\x18\x16", 2)));  // error_code 22
  EXPECT_EQ(r.error_code(), ltc::NoSmrAtHomePosition);
  EXPECT_EQ(ltc::ErrorCode_Name(ltc::MeasurementNotValid), "MeasurementNotValid");
  EXPECT_EQ(static_cast<int>(ltc::MeasurementNotValid), 20);
  EXPECT_EQ(static_cast<int>(ltc::SeekcamWindowNotInitialized), 46);
  // Besides the values it declares, the test pins that 21 is not a declared ErrorCode number.
  EXPECT_FALSE(ltc::ErrorCode_IsValid(21));
}

TEST(WireSchemaTest, EnumsStayOpenForUnknownNumbers) {
  ltc::RealTimeData rt;
  ASSERT_TRUE(rt.ParseFromString(std::string("\x68\x63", 2)));  // op_mode 99
  EXPECT_EQ(rt.op_mode(), ltc::Other);
  // proto3 enums are open: an undeclared number is kept in the field as read, and the generated
  // Name function returns an empty string for it.
  ASSERT_TRUE(rt.ParseFromString(std::string("\x68\x07", 2)));  // op_mode 7, not named
  EXPECT_EQ(static_cast<int>(rt.op_mode()), 7);
  EXPECT_EQ(ltc::OpMode_Name(rt.op_mode()), "");

  // A number the schema does not define is kept and written out again.
  tcc::Acknowledgement ack;
  const std::string withUnknown("\x08\x08\x28\x05", 4);  // field 5 is not in the schema
  ASSERT_TRUE(ack.ParseFromString(withUnknown));
  // The undeclared field is kept among the unknown fields and written out again unchanged, so a
  // message that is parsed and re-serialised loses nothing.
  EXPECT_EQ(ack.SerializeAsString(), withUnknown);
}

TEST(WireSchemaTest, MethodIdDeclaresHomeSecondAndFalseSuccessIsAbsent) {
  // value(i) indexes the declaration order, not the numbers, which is why the second declared
  // value can carry a higher number.
  const auto* methods = ltc::MethodId_descriptor();
  ASSERT_GE(methods->value_count(), 2);
  EXPECT_EQ(methods->value(0)->name(), "M_PH");
  EXPECT_EQ(methods->value(1)->name(), "Home");
  EXPECT_EQ(methods->value(1)->number(), 14);
  // Both counts pin the schemas: adding or removing an enum value fails here before it can shift
  // anything on the link.
  EXPECT_EQ(methods->value_count(), 35);
  EXPECT_EQ(ltc::ErrorCode_descriptor()->value_count(), 46);

  tcc::Acknowledgement ack;
  ack.set_method(tcc::GetVersionNumber);
  ack.set_success(false);
  // false is the default for a bool in proto3, so `success` is not written and only the method is
  // left.
  EXPECT_EQ(Serialise(ack), (Bytes{0x08, 0x14}));
  tcc::Acknowledgement parsed;
  ASSERT_TRUE(parsed.ParseFromString(ack.SerializeAsString()));
  // A missing field reads back as its default, so a receiver cannot tell an explicit false from a
  // field that was never sent.
  EXPECT_FALSE(parsed.success());
}

}  // namespace
