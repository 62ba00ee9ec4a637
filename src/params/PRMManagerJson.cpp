// Tracker parameter store: the JSON form of the PRM file and the volumetric-check write-back.
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "core/LogMacros.h"
#include "params/BoundedJsonParser.h"
#include "params/JsonMemberSpan.h"
#include "params/PRMManager.h"

namespace tovik::lt {

namespace {

using nlohmann::json;

// Typed access to the members of the document. Every check failure makes the read fail (38);
// nothing throws.
class JsonTaker {
 public:
  const json* Member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  const json* Object(const json& object, const char* key) {
    const json* member = Member(object, key);
    return member != nullptr && member->is_object() ? member : nullptr;
  }
  static bool ToFloat(const json& value, float& out) {
    if (!value.is_number()) return false;
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(FLT_MAX)) return false;
    out = static_cast<float>(number);
    return true;
  }
  bool Float(const json& object, const char* key, float& out) {
    const json* member = Member(object, key);
    return member != nullptr && ToFloat(*member, out);
  }
  // Kept in double precision, but served as float: a value beyond the float range is refused as
  // the float keys are.
  bool Double(const json& object, const char* key, double& out) {
    const json* member = Member(object, key);
    if (member == nullptr || !member->is_number()) return false;
    const double number = member->get<double>();
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(FLT_MAX)) return false;
    out = number;
    return true;
  }
  bool String(const json& object, const char* key, std::string& out) {
    const json* member = Member(object, key);
    if (member == nullptr || !member->is_string()) return false;
    out = member->get<std::string>();
    return true;
  }
  // An array of at least `count` numbers, of which the first `count` are taken.
  bool Floats(const json& object, const char* key, float* out, std::size_t count) {
    const json* member = Member(object, key);
    if (member == nullptr || !member->is_array() || member->size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!ToFloat((*member)[i], out[i])) return false;
    }
    return true;
  }
  // `Size`: an unsigned integer no larger than kMaxTableSize, checked before anything is allocated.
  bool Size(const json& object, std::size_t& out) {
    const json* member = Member(object, "Size");
    if (member == nullptr || !member->is_number_unsigned()) return false;
    const auto size = member->get<std::uint64_t>();
    if (size > PRMManager::kMaxTableSize) return false;
    out = static_cast<std::size_t>(size);
    return true;
  }
  // An array member that holds at least `count` entries (checked before allocating for it).
  bool HasArray(const json& object, const char* key, std::size_t count) {
    const json* member = Member(object, key);
    return member != nullptr && member->is_array() && member->size() >= count;
  }
};

bool TakeEncoder(JsonTaker& t, const json& root, const char* key,
                 std::vector<PrmEncoderRow>& rows) {
  const json* table = t.Object(root, key);
  std::size_t size = 0;
  if (table == nullptr || !t.Size(*table, size)) return false;
  if (!t.HasArray(*table, "Index", size) || !t.HasArray(*table, "Error", size)) return false;
  const json& index = (*table)["Index"];
  const json& error = (*table)["Error"];
  rows.assign(size, PrmEncoderRow{});
  for (std::size_t i = 0; i < size; ++i) {
    if (!JsonTaker::ToFloat(index[i], rows[i].index) ||
        !JsonTaker::ToFloat(error[i], rows[i].error))
      return false;
  }
  return true;
}

// A level table object; `size` already taken and above 0.
bool TakeLevel(JsonTaker& t, const json& table, std::size_t size, PrmLevelTable& level) {
  if (!t.HasArray(table, "RawBits", size) || !t.HasArray(table, "Angles", size)) return false;
  level.raw.assign(size, 0.0f);
  level.angles.assign(size, 0.0f);
  if (!t.Floats(table, "RawBits", level.raw.data(), size) ||
      !t.Floats(table, "Angles", level.angles.data(), size) ||
      !t.Float(table, "ConversionFactor", level.tail[0]))
    return false;
  level.tail[1] = level.raw.front();
  level.tail[2] = level.raw.back();
  if (t.Member(table, "TLev") != nullptr) {
    if (!t.Float(table, "TLev", level.t_lev)) return false;
    level.has_t_lev = true;
  }
  if (t.Member(table, "ZLev") != nullptr) {
    if (!t.Float(table, "ZLev", level.z_lev)) return false;
    level.has_z_lev = true;
  }
  return true;
}

bool TakeBirdbath(JsonTaker& t, const json& positions, const char* key, PrmBirdbath& out) {
  const json* position = t.Object(positions, key);
  return position != nullptr && t.Double(*position, "Az", out.azimuth) &&
         t.Double(*position, "El", out.elevation) && t.Double(*position, "Distance", out.distance);
}

bool TakeAll(const json& root, PrmValues& v) {
  JsonTaker t;
  if (!root.is_object()) return false;
  if (!t.String(root, "PRMFileVersionNumber", v.version) ||
      !t.String(root, "LicenseOwner", v.licence_owner) ||
      !t.String(root, "ModelNumber", v.model_number) ||
      !t.String(root, "SerialNumber", v.serial_number))
    return false;

  const json* home = t.Object(root, "HomeAngleOffset");
  if (home == nullptr || !t.Float(*home, "Az", v.home_az_offset) ||
      !t.Float(*home, "El", v.home_el_offset))
    return false;

  const json* birdbath = t.Object(root, "BirdbathPosition");
  if (birdbath == nullptr || !TakeBirdbath(t, *birdbath, "1.5inchSMR", v.birdbath[0]) ||
      !TakeBirdbath(t, *birdbath, "0.5inchSMR", v.birdbath[1]) ||
      !TakeBirdbath(t, *birdbath, "7/8inchSMR", v.birdbath[2]))
    return false;

  auto& cf = v.calibration_factors;
  const json* drel = t.Object(root, "DRELParameters");
  if (drel == nullptr || !t.Float(*drel, "T-VDistance", cf[2]) ||
      !t.Float(*drel, "T-Offset", cf[4]) || !t.Float(*drel, "Z-Offset", cf[5]) ||
      !t.Float(*drel, "T-Deviation", cf[6]) || !t.Float(*drel, "Z-Deviation", cf[23]) ||
      !t.Float(*drel, "Squareness", cf[3]) || !t.Float(*drel, "Slope-C", v.slope_c) ||
      !t.Float(*drel, "Slope-D", v.slope_d))
    return false;

  const json* limits = t.Object(root, "TrackerSoftLimits");
  const json* az = limits == nullptr ? nullptr : t.Object(*limits, "Az");
  const json* el = limits == nullptr ? nullptr : t.Object(*limits, "El");
  if (az == nullptr || el == nullptr || !t.Float(*az, "Positive", v.soft_limits[0]) ||
      !t.Float(*az, "Negative", v.soft_limits[1]) || !t.Float(*el, "Positive", v.soft_limits[2]) ||
      !t.Float(*el, "Negative", v.soft_limits[3]))
    return false;

  const json* psd = t.Object(root, "PSDScale");
  if (psd == nullptr || !t.Float(*psd, "x", v.psd_scale_x) || !t.Float(*psd, "y", v.psd_scale_y))
    return false;

  if (!TakeEncoder(t, root, "AzEncoderCalibration", v.az_encoder) ||
      !TakeEncoder(t, root, "ElEncoderCalibration", v.el_encoder))
    return false;

  const json* level_x = t.Object(root, "LevelXCalibration");
  std::size_t size = 0;
  if (level_x == nullptr || !t.Size(*level_x, size) || size == 0 ||
      !TakeLevel(t, *level_x, size, v.level_x))
    return false;
  if (const json* level_y = t.Member(root, "LevelYCalibration")) {
    if (!level_y->is_object() || !t.Size(*level_y, size)) return false;
    if (size > 0 && !TakeLevel(t, *level_y, size, v.level_y)) return false;
  }

  if (!t.Float(root, "ThermalRateBreakPoint", v.thermal_rate_break_point) ||
      !t.Float(root, "InitialRTOffset", v.initial_rt_offset) ||
      !t.Floats(root, "LinearCoefficients", v.linear_coefficients.data(), 2) ||
      !t.Floats(root, "TemperatureConversionFactor", v.temperature_conversion_factor.data(), 2) ||
      !t.Float(root, "ThermalWarmupThreshold", v.thermal_warmup_threshold) ||
      !t.Floats(root, "ThermalCompValue", v.thermal_comp_value.data(), 2) ||
      !t.Float(root, "ADMMaxWaitTime", v.adm_max_wait_time))
    return false;
  if (std::fabs(static_cast<double>(v.thermal_rate_break_point)) <= 1e-20) {
    v.thermal_rate_break_point = 0.03f;
  }
  if (static_cast<double>(v.adm_max_wait_time) <= 1e-20) v.adm_max_wait_time = 1.0f;
  return t.Floats(root, "OpticalReferenceParameters", v.optical_reference.data(), 8) &&
         t.Floats(root, "BBCalibrationTemp", v.bb_calibration_temp.data(), 3) &&
         t.Floats(root, "BBCalibrationThermalComp", v.bb_calibration_thermal_comp.data(), 3) &&
         t.Float(root, "ResetDistance", v.reset_distance);
}

json Numbers(const float* values, std::size_t count) {
  json array = json::array();
  array.get_ref<json::array_t&>().reserve(count);
  for (std::size_t i = 0; i < count; ++i) array.push_back(static_cast<double>(values[i]));
  return array;
}

json& ObjectAt(json& parent, const char* key) {
  json& member = parent[key];
  if (!member.is_object()) member = json::object();
  return member;
}

void PutDrel(json& drel, const PrmValues& v) {
  const auto& cf = v.calibration_factors;
  drel["T-VDistance"] = static_cast<double>(cf[2]);
  drel["Squareness"] = static_cast<double>(cf[3]);
  drel["T-Offset"] = static_cast<double>(cf[4]);
  drel["Z-Offset"] = static_cast<double>(cf[5]);
  drel["T-Deviation"] = static_cast<double>(cf[6]);
  drel["Z-Deviation"] = static_cast<double>(cf[23]);
  drel["Slope-C"] = static_cast<double>(v.slope_c);
  drel["Slope-D"] = static_cast<double>(v.slope_d);
}

void PutLevel(json& table, const PrmLevelTable& level) {
  const std::size_t size = level.Size();
  table["Size"] = size;
  if (size == 0) return;
  table["RawBits"] = Numbers(level.raw.data(), size);
  table["Angles"] = Numbers(level.angles.data(), size);
  table["ConversionFactor"] = static_cast<double>(level.tail[0]);
  if (level.has_t_lev) table["TLev"] = static_cast<double>(level.t_lev);
  if (level.has_z_lev) table["ZLev"] = static_cast<double>(level.z_lev);
}

void PutEncoder(json& table, const std::vector<PrmEncoderRow>& rows) {
  json index = json::array();
  json error = json::array();
  index.get_ref<json::array_t&>().reserve(rows.size());
  error.get_ref<json::array_t&>().reserve(rows.size());
  for (const auto& row : rows) {
    index.push_back(static_cast<double>(row.index));
    error.push_back(static_cast<double>(row.error));
  }
  table["Size"] = rows.size();
  table["Index"] = std::move(index);
  table["Error"] = std::move(error);
}

// The kept document less the table arrays the writer replaces anyway (a maximal file's tables
// made most of the write-back's time when copied only to be overwritten). A table member that is
// not an object becomes an empty one, as the writer would make it; a level table without rows
// keeps its arrays, as the writer leaves them.
json KeptWithoutTables(const json& kept, const PrmValues& v) {
  struct Table {
    const char* key;
    bool replaced;
  };
  const Table tables[4] = {{"AzEncoderCalibration", true},
                           {"ElEncoderCalibration", true},
                           {"LevelXCalibration", v.level_x.Size() > 0},
                           {"LevelYCalibration", v.level_y.Size() > 0}};
  json out = json::object();
  for (auto member = kept.begin(); member != kept.end(); ++member) {
    const Table* table = nullptr;
    for (const Table& t : tables) {
      if (member.key() == t.key) table = &t;
    }
    if (table == nullptr) {
      out[member.key()] = *member;
      continue;
    }
    json& copy = out[member.key()];
    copy = json::object();
    if (!member->is_object()) continue;
    const bool encoder = table < tables + 2;
    for (auto field = member->begin(); field != member->end(); ++field) {
      const bool arrays = encoder ? (field.key() == "Index" || field.key() == "Error")
                                  : (field.key() == "RawBits" || field.key() == "Angles");
      if (!(arrays && table->replaced)) copy[field.key()] = *field;
    }
  }
  return out;
}

bool ParseDocument(std::string_view content, json& document) {
  JsonBounds bounds;
  bounds.max_depth = PRMManager::kMaxJsonDepth;
  bounds.max_values = PRMManager::kMaxJsonValues;
  bounds.max_nodes = PRMManager::kMaxJsonNodes;
  bounds.max_string_length = PRMManager::kMaxJsonStringLength;
  bounds.max_number_length = PRMManager::kMaxJsonNumberLength;
  return BoundedJsonParser::Parse(content, bounds, document);
}

std::atomic<unsigned> temporary_counter{0};

// Hands the JSON library's serializer output to a file in large chunks. A maximal file is several
// MB: built first as one string, its growth and first touch of fresh pages cost more than
// formatting the numbers. A failed write is kept and ends the writing; the caller checks Failed().
class ChunkedFileOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit ChunkedFileOutput(std::FILE* file) : file_(file) { buffer_.reserve(kChunk); }

  void write_character(char c) override {
    if (buffer_.size() == kChunk) Flush();
    buffer_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    if (buffer_.size() + length > kChunk) {
      Flush();
      if (length >= kChunk) {
        Put(s, length);
        return;
      }
    }
    buffer_.append(s, length);
  }
  // Writes what is held; false once any write has failed.
  bool Flush() {
    Put(buffer_.data(), buffer_.size());
    buffer_.clear();
    return !failed_;
  }

 private:
  static constexpr std::size_t kChunk = 1 << 16;
  void Put(const char* data, std::size_t size) {
    if (!failed_ && size > 0) failed_ = std::fwrite(data, 1, size, file_) != size;
  }
  std::FILE* file_;
  std::string buffer_;
  bool failed_ = false;
};

// The pretty form of the file (two-space indent, UTF-8 as it stands), serialised straight into
// `file`. Header texts of a text file may hold bytes that are not UTF-8: they are written replaced
// rather than failing the whole write-back. False when a write failed.
bool SerialiseInto(const json& document, std::FILE* file) {
  const auto output = std::make_shared<ChunkedFileOutput>(file);
  nlohmann::detail::serializer<json> serializer(output, ' ', json::error_handler_t::replace);
  serializer.dump(document, true, false, 2);
  return output->Flush();
}

// A file's text in three parts: up to the value of its top-level "DRELParameters" member, that
// value made anew, and the rest.
struct SplicedText {
  std::string_view head;
  std::string drel;
  std::string_view tail;
};

// Makes the member's value from `v` as the whole document's write-back would (the kept object's
// other members stay), pretty, its lines indented like the member's name. False when the text
// does not hold that member exactly once, where a scan can tell: the whole document is written.
bool SpliceDrel(const std::string& text, const json& kept, const PrmValues& v, SplicedText& out) {
  JsonMemberSpan span;
  if (!kept.is_object() || !FindTopLevelMember(text, "DRELParameters", span)) return false;
  json holder = json::object();
  if (const auto it = kept.find("DRELParameters"); it != kept.end()) holder["DRELParameters"] = *it;
  json& drel = ObjectAt(holder, "DRELParameters");
  PutDrel(drel, v);
  const std::size_t line = text.rfind('\n', span.name);
  const std::size_t line_start = line == std::string::npos ? 0 : line + 1;
  const bool indented = text.find_first_not_of(" ", line_start) == span.name;
  const auto indent = static_cast<unsigned>(indented ? span.name - line_start : 0);
  out.drel.clear();
  nlohmann::detail::serializer<json> serializer(nlohmann::detail::output_adapter<char>(out.drel),
                                                ' ', json::error_handler_t::replace);
  serializer.dump(drel, true, false, 2, indent);
  out.head = std::string_view(text).substr(0, span.value_begin);
  out.tail = std::string_view(text).substr(span.value_end);
  return true;
}

bool WriteSpliced(const SplicedText& spliced, std::FILE* file) {
  for (const std::string_view part : {spliced.head, std::string_view(spliced.drel), spliced.tail}) {
    if (std::fwrite(part.data(), 1, part.size(), file) != part.size()) return false;
  }
  return true;
}

}  // namespace

ErrorType PRMManager::ParsePrmJsonDocument(const nlohmann::json& document, PrmValues& values) {
  try {
    return TakeAll(document, values) ? ErrorType::Success : ErrorType::PRMFileIncorrectFormat;
  } catch (const std::exception&) {
    return ErrorType::PRMFileIncorrectFormat;
  }
}

ErrorType PRMManager::ParsePrmJson(std::string_view content, PrmValues& values) {
  if (content.size() > kMaxJsonFileSize) return ErrorType::PRMFileIncorrectFormat;
  json document;
  try {
    if (!ParseDocument(content, document)) return ErrorType::PRMFileIncorrectFormat;
  } catch (const std::exception&) {
    return ErrorType::PRMFileIncorrectFormat;
  }
  return ParsePrmJsonDocument(document, values);
}

ErrorType PRMManager::ReadPRMJson(const char* path) {
  if (path == nullptr || path[0] == '\0') return ErrorType::InvalidInputParameter;
  std::string content;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return ErrorType::InvalidInputParameter;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxJsonFileSize) {
      return ErrorType::PRMFileIncorrectFormat;
    }
    file.seekg(0, std::ios::beg);
    content.resize(static_cast<std::size_t>(size));
    file.read(content.data(), size);
    if (file.gcount() != size) return ErrorType::PRMFileIncorrectFormat;
  }
  auto document = std::make_shared<json>();
  PrmValues values;
  try {
    if (!ParseDocument(content, *document)) return ErrorType::PRMFileIncorrectFormat;
  } catch (const std::exception&) {
    return ErrorType::PRMFileIncorrectFormat;
  }
  const ErrorType result = ParsePrmJsonDocument(*document, values);
  if (result != ErrorType::Success) return result;
  InstallValues(std::move(values), path, PrmFileForm::Json, std::move(document),
                std::make_shared<const std::string>(std::move(content)));
  return ErrorType::Success;
}

ErrorType PRMManager::BuildPrmJson(const PrmValues& v, const nlohmann::json* kept,
                                   nlohmann::json& out) {
  if (v.level_x.Size() == 0) return ErrorType::PRMFileIncorrectFormat;
  // Start from the document read, so keys this store does not know go back unchanged.
  out = (kept != nullptr && kept->is_object()) ? KeptWithoutTables(*kept, v) : json::object();
  out["PRMFileVersionNumber"] = v.version;
  out["LicenseOwner"] = v.licence_owner;
  out["ModelNumber"] = v.model_number;
  out["SerialNumber"] = v.serial_number;

  json& home = ObjectAt(out, "HomeAngleOffset");
  home["Az"] = static_cast<double>(v.home_az_offset);
  home["El"] = static_cast<double>(v.home_el_offset);

  json& birdbath = ObjectAt(out, "BirdbathPosition");
  const char* const kBirdbathKeys[3] = {"1.5inchSMR", "0.5inchSMR", "7/8inchSMR"};
  for (std::size_t i = 0; i < 3; ++i) {
    json& position = ObjectAt(birdbath, kBirdbathKeys[i]);
    position["Az"] = v.birdbath[i].azimuth;
    position["El"] = v.birdbath[i].elevation;
    position["Distance"] = v.birdbath[i].distance;
  }

  PutDrel(ObjectAt(out, "DRELParameters"), v);

  json& limits = ObjectAt(out, "TrackerSoftLimits");
  json& az = ObjectAt(limits, "Az");
  az["Positive"] = static_cast<double>(v.soft_limits[0]);
  az["Negative"] = static_cast<double>(v.soft_limits[1]);
  json& el = ObjectAt(limits, "El");
  el["Positive"] = static_cast<double>(v.soft_limits[2]);
  el["Negative"] = static_cast<double>(v.soft_limits[3]);

  json& psd = ObjectAt(out, "PSDScale");
  psd["x"] = static_cast<double>(v.psd_scale_x);
  psd["y"] = static_cast<double>(v.psd_scale_y);

  PutEncoder(ObjectAt(out, "AzEncoderCalibration"), v.az_encoder);
  PutEncoder(ObjectAt(out, "ElEncoderCalibration"), v.el_encoder);
  PutLevel(ObjectAt(out, "LevelXCalibration"), v.level_x);
  // A level Y table goes back where the file had one, and wherever the store holds one: a text
  // file turned into JSON keeps its level Y table.
  if (out.contains("LevelYCalibration") || v.level_y.Size() > 0) {
    PutLevel(ObjectAt(out, "LevelYCalibration"), v.level_y);
  }

  out["ThermalRateBreakPoint"] = static_cast<double>(v.thermal_rate_break_point);
  out["InitialRTOffset"] = static_cast<double>(v.initial_rt_offset);
  out["LinearCoefficients"] = Numbers(v.linear_coefficients.data(), 2);
  out["TemperatureConversionFactor"] = Numbers(v.temperature_conversion_factor.data(), 2);
  out["ThermalWarmupThreshold"] = static_cast<double>(v.thermal_warmup_threshold);
  out["ThermalCompValue"] = Numbers(v.thermal_comp_value.data(), 2);
  out["ADMMaxWaitTime"] = static_cast<double>(v.adm_max_wait_time);
  out["OpticalReferenceParameters"] = Numbers(v.optical_reference.data(), 8);
  out["BBCalibrationTemp"] = Numbers(v.bb_calibration_temp.data(), 3);
  out["BBCalibrationThermalComp"] = Numbers(v.bb_calibration_thermal_comp.data(), 3);
  out["ResetDistance"] = static_cast<double>(v.reset_distance);
  return ErrorType::Success;
}

ErrorType PRMManager::WritePRMJson() {
  namespace fs = std::filesystem;
  // One write-back at a time: each replaces the whole file.
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  PrmValues values;
  std::string path;
  PrmFileForm form = PrmFileForm::None;
  std::shared_ptr<const json> kept;
  std::shared_ptr<const std::string> kept_text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    values = values_;
    path = path_;
    form = form_;
    kept = json_document_;
    kept_text = json_text_;
  }
  const auto log = Log();
  if (values.level_x.Size() == 0) return ErrorType::PRMFileIncorrectFormat;
  // Only the Drel values change after the read: formatting every table number of a large file
  // again took most of the write-back's time, so the file's text is kept around that one member.
  SplicedText spliced;
  bool splice = false;
  json document;
  try {
    splice = form == PrmFileForm::Json && kept && kept_text &&
             SpliceDrel(*kept_text, *kept, values, spliced);
    if (!splice) {
      const ErrorType built = BuildPrmJson(values, kept.get(), document);
      if (built != ErrorType::Success) return built;
    }
  } catch (const std::exception& e) {
    BEAMHOST_LOG_ERROR(log, "PRM JSON file cannot be built: {}", e.what());
    return ErrorType::FTPManagerCouldNotOpenFileForWriting;
  }

  fs::path target;
  if (form == PrmFileForm::Json) {
    target = fs::path(path);
  } else {
    const fs::path stem = fs::path(path).stem();
    if (stem.empty()) {
      BEAMHOST_LOG_ERROR(log, "PRM JSON file cannot be written: the store has no file name");
      return ErrorType::FTPManagerCouldNotOpenFileForWriting;
    }
    target = stem;
    target += ".json";
  }
  fs::path temporary = target;
  temporary += ".tmp." +
               std::to_string(
#if defined(_WIN32)
                   0
#else
                   static_cast<long>(getpid())
#endif
                   ) +
               "." + std::to_string(temporary_counter.fetch_add(1));

  // The new file is complete and on disk before it takes the old one's place, so a failure at any
  // point leaves the previous file as it was.
  bool written = false;
  if (std::FILE* file = std::fopen(temporary.string().c_str(), "wbx")) {
    try {
      written = splice ? WriteSpliced(spliced, file) : SerialiseInto(document, file);
    } catch (const std::exception& e) {
      BEAMHOST_LOG_ERROR(log, "PRM JSON file cannot be built: {}", e.what());
    }
    written = std::fflush(file) == 0 && written;
#if !defined(_WIN32)
    written = fsync(fileno(file)) == 0 && written;
#endif
    written = std::fclose(file) == 0 && written;
    std::error_code error;
    if (written) {
      fs::rename(temporary, target, error);
      written = !error;
    }
    if (!written) fs::remove(temporary, error);
  }
  if (!written) {
    BEAMHOST_LOG_ERROR(log, "PRM JSON file {} cannot be written; the previous file is kept",
                       target.string());
    return ErrorType::FTPManagerCouldNotOpenFileForWriting;
  }
  return ErrorType::Success;
}

}  // namespace tovik::lt
