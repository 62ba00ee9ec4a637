// Tests of the accessory parameter files: the base reader, the six-DoF sensor file and the probe
// file, read from generated files with keys removed, mistyped or too short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <functional>
#include <string>
#include <thread>

#include "PrmFixtures.h"
#include "params/KoraPrmFileReader.h"
#include "params/ProbePrmFileReader.h"

using nlohmann::json;
using tovik::fixtures::MakeKoraPrm;
using tovik::fixtures::MakeProbePrm;
using tovik::lt::ErrorType;
using tovik::lt::KoraPrmFileReader;
using tovik::lt::KoraPrmParameters;
using tovik::lt::PrmFileReader;
using tovik::lt::ProbePrmFileReader;
using tovik::lt::ProbePrmParameters;

namespace {

// TempFile writes the given text to a new file under the gtest temp directory and deletes it when
// the object leaves scope. The name joins the process id with a per-process counter, so two
// TempFiles in one run never share a path, and neither do two test processes running at once.
class TempFile {
 public:
  explicit TempFile(const std::string& content)
      : path_(::testing::TempDir() + "AccessoryPrmFileTest_" + std::to_string(getpid()) + "_" +
              std::to_string(counter_++) + ".prm") {
    tovik::fixtures::WriteFile(path_, content);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  // Shared by every TempFile and bumped once per construction. It gives the `_0`, `_1`, ... suffix
  // that keeps paths apart within one process.
  static inline int counter_ = 0;
  std::string path_;
};

// Checks the base reader's result codes. A missing file gives NotFound, and unparsable text gives
// WrongFormat. GetPath only changes after a successful Read.
TEST(AccessoryPrmFileTest, BaseReaderResults) {
  PrmFileReader reader;
  EXPECT_EQ(reader.Read("/nonexistent/Tg1.prm"), ErrorType::AccessoryPrmFileNotFound);
  // Three ways to be malformed: an empty file, an object cut off after a key, and a bare word that
  // is not JSON at all.
  for (const char* text : {"", "{\"a\": ", "nope"}) {
    TempFile file(text);
    EXPECT_EQ(reader.Read(file.Path()), ErrorType::AccessoryPrmFileWrongFormat) << text;
  }
  // None of the failed reads above may record a path.
  EXPECT_EQ(reader.GetPath(), "");
  // The reader accepts a complete object followed by trailing text.
  TempFile good("{\"a\": 1} trailing text");
  EXPECT_EQ(reader.Read(good.Path()), ErrorType::Success);
  EXPECT_EQ(reader.GetPath(), good.Path());
  TempFile bad("{");
  EXPECT_EQ(reader.Read(bad.Path()), ErrorType::AccessoryPrmFileWrongFormat);
  EXPECT_EQ(reader.GetPath(), good.Path());  // the previous path stays
}

// The depth bound holds for both accessory files: a key nested on the bound is read past, one
// level more refuses the file, even a file of several MB of nothing but brackets.
TEST(AccessoryPrmFileTest, NestingPastTheDepthBoundIsRefused) {
  // Both the value on the bound and one past it are tried, so an off-by-one in either direction
  // fails.
  const std::size_t bound = PrmFileReader::kMaxJsonDepth;
  // For example, `nested(2)` gives `[[]]`. Each iteration overwrites "Vendor", so the same base
  // document is reused for both depths.
  const auto nested = [](std::size_t depth) {
    // The innermost array lies at `depth` below the file's root object.
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // 4 << 20 = 4194304 opening brackets that are never closed. The reader must refuse this without
  // recursing that deep.
  const std::string many_mb(4u << 20, '[');
  json kora = MakeKoraPrm(4711, 3);
  json probe = MakeProbePrm(4711, 3, true);
  for (const std::size_t depth : {bound, bound + 1}) {
    const bool accepted = depth <= bound;
    kora["Vendor"] = json::parse(nested(depth));
    KoraPrmParameters k;
    // Comparing "was Success" against `accepted` lets one expectation cover both the accepting and
    // the refusing depth.
    EXPECT_EQ(KoraPrmFileReader::ParseKoraPrm(kora.dump(), 4711, k) == ErrorType::Success, accepted)
        << depth;
    probe["Vendor"] = json::parse(nested(depth));
    ProbePrmParameters p;
    EXPECT_EQ(ProbePrmFileReader::ParseProbePrm(probe.dump(), 4711, p) == ErrorType::Success,
              accepted)
        << depth;
  }
  PrmFileReader reader;
  // ReadContent parses text directly, so no file is needed for this size.
  EXPECT_EQ(reader.ReadContent(many_mb), ErrorType::AccessoryPrmFileWrongFormat);
}

// A number's text is bounded too: one on the bound reads, one character more refuses the file
// (a file of one number of many MB would otherwise be held and converted whole).
TEST(AccessoryPrmFileTest, NumberPastItsLengthBoundIsRefused) {
  const std::size_t bound = PrmFileReader::kMaxJsonNumberLength;
  // Splices the number's raw text into a dumped Kora file. Going through json would re-format a
  // long number, so the text is inserted as a string instead. Since dump() writes `"Vendor":0`,
  // the replacement turns it into `"Vendor":<text>,"VendorNote":0`, and the original value becomes
  // VendorNote's value.
  const auto with_number = [](std::string text) {
    json kora = MakeKoraPrm(4711, 3);
    kora["Vendor"] = 0;
    std::string file = kora.dump();
    const std::string key = "\"Vendor\":";
    const std::size_t at = file.find(key);
    // An EXPECT rather than an ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void, and this lambda returns a string.
    EXPECT_NE(at, std::string::npos);
    file.replace(at, key.size(), key + text + ",\"VendorNote\":");
    return file;
  };
  // The length counts every character, the `0.` or `1e` prefix included. For example,
  // `fraction(5)` is "0.777" and `exponent(5)` is "1e000".
  const auto fraction = [](std::size_t length) { return "0." + std::string(length - 2, '7'); };
  const auto exponent = [](std::size_t length) { return "1e" + std::string(length - 2, '0'); };
  // Two shapes, fraction digits and exponent digits, so the bound is seen to apply to the whole
  // number text and not only to one part of it.
  for (const auto& make : {std::function<std::string(std::size_t)>(fraction),
                           std::function<std::string(std::size_t)>(exponent)}) {
    for (const std::size_t length : {bound, bound + 1}) {
      PrmFileReader reader;
      EXPECT_EQ(reader.ReadContent(with_number(make(length))) == ErrorType::Success,
                length <= bound)
          << make(length).substr(0, 8) << " of " << length;
    }
  }
  PrmFileReader reader;
  // A 16 MiB file that is a single number must be refused as well.
  EXPECT_EQ(reader.ReadContent(std::string(16u << 20, '1')), ErrorType::AccessoryPrmFileWrongFormat);
}

// A file larger than the cap is known as such after the cap plus one byte: the reader takes no
// more. Here the file is a pipe whose writer gives one byte more than the cap and then keeps it
// open; a reader that waited for the end of the file would only return once the writer gives up.
TEST(AccessoryPrmFileTest, ReadTakesAtMostTheCapPlusOneByte) {
  // The process id keeps the pipe's path apart from other test processes.
  const std::string path =
      ::testing::TempDir() + "AccessoryPrmFileTest_" + std::to_string(getpid()) + "_pipe.prm";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Fulfilled once Read has returned. The writer waits on its future so that it holds the pipe
  // open until then.
  std::promise<void> reader_done;
  std::atomic<bool> writer_gave_up{false};
  std::thread writer([&path, &writer_gave_up, done = reader_done.get_future()] {
    const int fd = open(path.c_str(), O_WRONLY);  // waits for the reader to open the pipe
    if (fd < 0) return;
    const std::string block(64 * 1024, ' ');
    // Exactly the cap plus one byte, written in 64 KiB blocks. `std::min` shortens the last block,
    // e.g. a cap of 100000 would be written as 65536 bytes and then 34465.
    std::size_t left = PrmFileReader::kMaxFileSize + 1;
    while (left > 0) {
      const ssize_t put = write(fd, block.data(), std::min(left, block.size()));
      // A failed or empty write ends the loop, so the writer cannot spin if the reader closes its
      // end early.
      if (put <= 0) break;
      left -= static_cast<std::size_t>(put);
    }
    // If Read has not returned within 60 s, the flag is set. Closing the descriptor afterwards
    // then gives the reader its end of file, so a reader that waits for the end still returns.
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      writer_gave_up = true;
    }
    close(fd);
  });
  PrmFileReader reader;
  // The write side stays open at this point, so the only way Read can return is by stopping after
  // the cap plus one byte.
  EXPECT_EQ(reader.Read(path), ErrorType::AccessoryPrmFileWrongFormat);
  // A false flag means Read returned well before the writer's 60 s wait ran out.
  EXPECT_FALSE(writer_gave_up.load());
  // The order matters: calling join before set_value would leave the writer waiting its full 60 s.
  reader_done.set_value();
  writer.join();
  std::remove(path.c_str());
}

// A well-formed six-DoF file, indented by 2, is read back and a sample of its fields is checked
// against the document that was written.
TEST(AccessoryPrmFileTest, SixDofFileReadsEveryKey) {
  const json doc = MakeKoraPrm(4711, 3);
  TempFile file(doc.dump(2));
  KoraPrmFileReader reader;
  ASSERT_EQ(reader.ReadPrmFile(file.Path(), 4711), ErrorType::Success);
  EXPECT_TRUE(reader.IsFileRead());
  const KoraPrmParameters& p = *reader.GetParameters();
  EXPECT_EQ(p.serial_number, 4711);
  // Values are compared with the document itself, so the test does not depend on the numbers the
  // fixture happens to choose.
  EXPECT_EQ(p.el_tracking_gain[1], doc["EL_Tracking_gain"][1].get<double>());
  // The reader expects the key as "Coordiate". The "Coordinate spelt in full" case below shows
  // that the full spelling is refused.
  EXPECT_EQ(p.local_coordinate_transform[2][1],
            doc["Local_Coordiate_Transform_Matrix"][2][1].get<double>());
  EXPECT_EQ(p.tilt_x_calibration.level_limit, 30.0f);
  EXPECT_EQ(p.az_calibration.size, 8);
  EXPECT_EQ(p.drel.size(), 6u);
  EXPECT_EQ(p.mounting_mode, 1);
}

// Each case first loads a valid file, then reads an edited second file into the same reader. On a
// refusal, adm_offset must still hold the first file's value, which shows the record was not
// partly overwritten. IsFileRead must stay true.
TEST(AccessoryPrmFileTest, SixDofFileFaultsLeaveTheRecordAlone) {
  struct Case {
    const char* what;
    void (*edit)(json&);
    ErrorType result;
  };
  // A mounting mode of 2.9 or true is accepted, while a boolean ADM_Offset is refused.
  const Case cases[] = {
      {"mounting mode 2.9", [](json& d) { d["Mounting_Mode"] = 2.9; }, ErrorType::Success},
      {"mounting mode true", [](json& d) { d["Mounting_Mode"] = true; }, ErrorType::Success},
      {"ADM offset true", [](json& d) { d["ADM_Offset"] = true; },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"no Dynamic_Parameter", [](json& d) { d.erase("Dynamic_Parameter"); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"Coordinate spelt in full",
       [](json& d) {
         // The value moves to the fully spelt key, so the spelling is the only thing that differs.
         d["Local_Coordinate_Transform_Matrix"] = d["Local_Coordiate_Transform_Matrix"];
         d.erase("Local_Coordiate_Transform_Matrix");
       },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"six dynamic parameters", [](json& d) { d["Dynamic_Parameter"].erase(6); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"seven DREL values", [](json& d) { d["DREL"].push_back(1.0); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"five DREL values", [](json& d) { d["DREL"].erase(5); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"short Level_Y", [](json& d) { d["Level_Y"].erase(6); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"one angle offset", [](json& d) { d["Angle_Offset"] = json::array({1.0}); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"two level limits",
       [](json& d) { d["Tilt_X_Calibration_Table"]["Level_Limits_LBPArsec"].erase(2); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"negative table size", [](json& d) { d["AZ_Calibration_Table"]["Size"] = -1; },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"table size above its lists", [](json& d) { d["EL_Calibration_Table"]["Size"] = 9; },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"unsorted tilt bits",
       [](json& d) {
         // Swapping the first two Bits entries is enough to break their sorted order.
         std::swap(d["Tilt_Y_Calibration_Table"]["Bits"][0],
                   d["Tilt_Y_Calibration_Table"]["Bits"][1]);
       },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"unequal tilt lists", [](json& d) { d["Tilt_X_Calibration_Table"]["ArcSec"].erase(0); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"text in a list", [](json& d) { d["PSDX"][0] = "1"; },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"another serial number", [](json& d) { d["Serial_Number"] = 1; },
       ErrorType::AccessoryPrmFileWrongFormat},
  };
  for (const auto& c : cases) {
    KoraPrmFileReader reader;
    TempFile first(MakeKoraPrm(4711, 1).dump());
    ASSERT_EQ(reader.ReadPrmFile(first.Path(), 4711), ErrorType::Success);
    // The first file's value, used as the marker of the record's state.
    const double before = reader.GetParameters()->adm_offset;
    json doc = MakeKoraPrm(4711, 2);
    c.edit(doc);
    TempFile file(doc.dump());
    EXPECT_EQ(reader.ReadPrmFile(file.Path(), 4711), c.result) << c.what;
    // Only checked on failure, because a successful read legitimately replaces the record.
    if (c.result != ErrorType::Success) {
      EXPECT_EQ(reader.GetParameters()->adm_offset, before) << c.what;
    }
    // Still true after a refusal, because the first file loaded.
    EXPECT_TRUE(reader.IsFileRead());
  }
  // A fresh reader given another sensor's file stays unloaded with an empty record.
  KoraPrmFileReader fresh;
  TempFile other(MakeKoraPrm(12, 1).dump());
  // The file belongs to serial 12 but serial 4711 is asked for, so it is refused.
  EXPECT_EQ(fresh.ReadPrmFile(other.Path(), 4711), ErrorType::AccessoryPrmFileWrongFormat);
  EXPECT_FALSE(fresh.IsFileRead());
  EXPECT_EQ(fresh.GetParameters()->serial_number, 0);
  KoraPrmParameters p;
  // The static parser fills the caller's record, so it works for any serial passed in, here 5.
  EXPECT_EQ(KoraPrmFileReader::ParseKoraPrm(MakeKoraPrm(5, 1).dump(), 5, p), ErrorType::Success);
  EXPECT_EQ(p.serial_number, 5);
}

// The record p is reused on purpose. The first parse has no optional keys and shows their
// defaults; the second shows the full file overriding them.
TEST(AccessoryPrmFileTest, ProbeFileDefaultsAndOptionalKeys) {
  ProbePrmParameters p;
  ASSERT_EQ(ProbePrmFileReader::ParseProbePrm(MakeProbePrm(88, 1, false).dump(), 88, p),
            ErrorType::Success);
  EXPECT_EQ(p.moving_average_window, 25);
  EXPECT_EQ(p.rt_moving_average_window, 25);
  EXPECT_EQ(p.gyro_bias, (std::vector<double>{0, 0, 0}));
  // A 3 by 3 identity, stored as nine values in row order.
  EXPECT_EQ(p.gyro_calibration_matrix[3], (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(p.delta_level_vectors.size(), 6u);
  EXPECT_FALSE(p.third_order_present);
  EXPECT_EQ(p.oem_offsets.size(), 1u);
  EXPECT_EQ(p.oem_offsets[0].id, "stylus-150");
  EXPECT_EQ(p.oem_offsets[0].unique_id, 7);

  const json full = MakeProbePrm(88, 1, true);
  ASSERT_EQ(ProbePrmFileReader::ParseProbePrm(full.dump(), 88, p), ErrorType::Success);
  EXPECT_EQ(p.moving_average_window, 10);
  EXPECT_TRUE(p.third_order_present);
  EXPECT_EQ(p.third_order_2d_correction.size(), 2u);
}

// Each case uses a fresh reader. Success and IsFileRead must agree, and a refused file leaves
// serial_number at its default of -1.
TEST(AccessoryPrmFileTest, ProbeFileFaults) {
  struct Case {
    const char* what;
    void (*edit)(json&);
    ErrorType result;
  };
  const Case cases[] = {
      {"levels 4 to 6 missing",
       [](json& d) {
         // Removes "Level4 Calibration" through "Level6 Calibration".
         for (int i = 4; i <= 6; ++i) d.erase("Level" + std::to_string(i) + " Calibration");
       },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"empty third order", [](json& d) { d["Third Order 2D Correction"] = json::array(); },
       ErrorType::Success},
      {"third order row of eight", [](json& d) { d["Third Order 2D Correction"][1].erase(8); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"no unique id", [](json& d) { d["OEM Dax-Offset"][0].erase("unique id"); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"empty offsets", [](json& d) { d["OEM Dax-Offset"] = json::array(); }, ErrorType::Success},
      {"null offsets", [](json& d) { d["OEM Dax-Offset"] = nullptr; }, ErrorType::Success},
      {"window as text", [](json& d) { d["Moving Average Window"] = "25"; },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"one curve fitting row",
       [](json& d) {
         // A single row of two values.
         d["Curve Fitting"] = json::array({{1, 2}});
       },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"2D correction row of five",
       [](json& d) {
         // The first row is given five values.
         d["2D Correction"][0] = {1, 2, 3, 4, 5};
       },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"seven delta second order", [](json& d) { d["Delta Second Order 2D Correction"].erase(7); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"empty angle range", [](json& d) { d["Angle Range"] = json::array(); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"unequal level lists", [](json& d) { d["Level3 Calibration"]["Angles"].erase(0); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"two gyro bias values", [](json& d) { d["Gyro Bias"].erase(2); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"short level vectors", [](json& d) { d["Level Vectors"].erase(5); },
       ErrorType::AccessoryPrmFileWrongFormat},
      {"another serial number", [](json& d) { d["System Info"] = 89; },
       ErrorType::AccessoryPrmFileWrongFormat},
  };
  for (const auto& c : cases) {
    // The full variant, optional keys included, so edits to the optional keys have something to
    // act on.
    json doc = MakeProbePrm(88, 2, true);
    c.edit(doc);
    ProbePrmFileReader reader;
    TempFile file(doc.dump());
    EXPECT_EQ(reader.ReadPrmFile(file.Path(), 88), c.result) << c.what;
    EXPECT_EQ(reader.IsFileRead(), c.result == ErrorType::Success) << c.what;
    if (c.result != ErrorType::Success) {
      // The record keeps its defaults.
      EXPECT_EQ(reader.GetParameters()->serial_number, -1) << c.what;
    }
  }
}

}  // namespace
