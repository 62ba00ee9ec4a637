// Writes the seed files of PrmTextFuzz and PrmJsonFuzz (small tables) into the folder given:
//   PrmSeeds fuzz/corpus
// Each seed is the fuzzer's selector byte followed by a generated file; a seed its reader refuses
// is not written (the run fails), so every seed reaches the end of its reader.
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>

#include "PrmFixtures.h"
#include "params/KoraPrmFileReader.h"
#include "params/ProbePrmFileReader.h"

namespace fx = tovik::fixtures;
namespace lt = tovik::lt;

namespace {

bool Reads(char selector, const std::string& content, bool text) {
  if (text) {
    lt::PrmValues values;
    return lt::PRMManager::ParsePrmText(content, (selector & 1) != 0 ? 40 : 60, values) ==
           lt::ErrorType::Success;
  }
  switch (selector % 3) {
    case 0: {
      lt::PrmValues values;
      return lt::PRMManager::ParsePrmJson(content, values) == lt::ErrorType::Success;
    }
    case 1: {
      lt::KoraPrmParameters kora;
      return lt::KoraPrmFileReader::ParseKoraPrm(content, 1234, kora) == lt::ErrorType::Success;
    }
    default: {
      lt::ProbePrmParameters probe;
      return lt::ProbePrmFileReader::ParseProbePrm(content, 1234, probe) == lt::ErrorType::Success;
    }
  }
}

bool Seed(const std::string& folder, const std::string& name, char selector,
          const std::string& content) {
  const bool text =
      folder.size() >= 11 && folder.compare(folder.size() - 11, 11, "PrmTextFuzz") == 0;
  if (!Reads(selector, content, text)) {
    std::fprintf(stderr, "%s/%s is not read\n", folder.c_str(), name.c_str());
    return false;
  }
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.put(selector);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string text = std::string(argv[1]) + "/PrmTextFuzz";
  const std::string json = std::string(argv[1]) + "/PrmJsonFuzz";
  bool ok = true;
  const fx::PrmValues values = fx::MakePrmValues(7, 3);
  fx::TextPrmOptions options;
  ok &= Seed(text, "model60", 0, fx::MakeTextPrm(values, options).Text());
  options.crlf = true;
  ok &= Seed(text, "model60-crlf", 0, fx::MakeTextPrm(values, options).Text());
  options = {};
  options.model = 40;
  ok &= Seed(text, "model40", 1, fx::MakeTextPrm(values, options).Text());
  options = {};
  options.drelslope = options.thermal = options.bodytbb = options.cte = false;
  ok &= Seed(text, "model60-fixed-lines-only", 0, fx::MakeTextPrm(values, options).Text());
  // A model-60 file that goes from line 64 straight to its sections.
  fx::TextPrm no_optical = fx::MakeTextPrm(values, {});
  const auto optical = static_cast<std::ptrdiff_t>(no_optical.LineOf(65));
  no_optical.lines.erase(no_optical.lines.begin() + optical);
  no_optical.steps.erase(no_optical.steps.begin() + optical);
  ok &= Seed(text, "model60-no-optical-line", 0, no_optical.Text());

  ok &= Seed(json, "tracker", 0, fx::MakeJsonPrm(values).dump());
  ok &= Seed(json, "tracker-no-level-y", 0, fx::MakeJsonPrm(values, false).dump());
  ok &= Seed(json, "kora", 1, fx::MakeKoraPrm(1234, 7).dump());
  ok &= Seed(json, "probe", 2, fx::MakeProbePrm(1234, 7, true).dump());
  ok &= Seed(json, "probe-required-keys", 2, fx::MakeProbePrm(1234, 7, false).dump());
  nlohmann::json probe = fx::MakeProbePrm(1234, 7, true);
  probe["Third Order 2D Correction"] = nlohmann::json::array();
  ok &= Seed(json, "probe-empty-third-order", 2, probe.dump());
  // A key nested right on the depth bound: one more level is refused while parsing.
  const std::size_t depth = lt::PRMManager::kMaxJsonDepth;
  nlohmann::json tracker = fx::MakeJsonPrm(values);
  tracker["VendorNote"] = nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
  ok &= Seed(json, "tracker-nested-on-the-bound", 0, tracker.dump());
  return ok ? 0 : 1;
}
