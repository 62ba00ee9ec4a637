// Store of the tracker's parameter (PRM) file: the values record, its readers and its getters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "DeviceTypes.h"
#include "ErrorType.h"

namespace spdlog {
class logger;
}

namespace tovik::lt {

class Logger;

// Azimuth, elevation and distance of one birdbath (home) position.
struct BirdbathPoint {
  float azimuth = 0.0f;
  float elevation = 0.0f;
  float distance = 0.0f;
};

// One row of an encoder calibration table: encoder index and its error in arc-seconds.
struct PrmEncoderRow {
  float index = 0.0f;
  float error = 0.0f;
};

// A level table (tilt sensor): N raw readings, N angles and three tail values. In the text form
// the tail is the table's final line; in the JSON form tail 1 is `ConversionFactor`, tail 2 the
// first raw reading and tail 3 the last. `TLev` and `ZLev` come only from the JSON form.
struct PrmLevelTable {
  std::vector<float> raw;     // N readings
  std::vector<float> angles;  // N angles
  std::array<float, 3> tail{};
  bool has_t_lev = false;
  float t_lev = 0.0f;
  bool has_z_lev = false;
  float z_lev = 0.0f;

  std::size_t Size() const { return angles.size(); }
};

// Birdbath position in double precision, as the files hold it.
struct PrmBirdbath {
  double azimuth = 0.0;
  double elevation = 0.0;
  double distance = 0.0;
};

// Which file form filled the store.
enum class PrmFileForm : std::uint8_t {
  None = 0,  // nothing read yet
  Text = 1,
  Json = 2,
};

// Every value of one tracker parameter file. A reader fills a fresh record and hands it to
// PRMManager::InstallValues only when the whole file was read; tests and fixture generators fill
// the store through the same path. Everything starts at zero, false or empty; a form fills only
// what it carries.
//
// Units: angles of the calibration factors (squareness 3, T deviation 6, Z deviation 23, factor
// 21) in rad; the JSON `DRELParameters` keys `Squareness`, `T-Deviation`, `Z-Deviation` in rad
// too (the text form's degrees are converted on reading); home offsets, birdbath angles and soft
// limits in degrees; distances in mm; encoder and level errors in arc-seconds.
struct PrmValues {
  // Header texts, plain data: nothing compares or interprets them.
  std::string version;
  std::string licence_owner;
  std::string model_number;
  std::string serial_number;

  // The 24 kinematic calibration factors; 2 T-V distance, 3 squareness, 4 T offset, 5 Z offset,
  // 6 T deviation, 23 Z deviation.
  std::array<float, 24> calibration_factors{};
  float home_az_offset = 0.0f;
  float home_el_offset = 0.0f;
  // Index 0 the 1.5-inch SMR, 1 the 0.5-inch, 2 the 7/8-inch.
  std::array<PrmBirdbath, 3> birdbath{};
  float virtual_level_az_offset = 0.0f;
  float intensity_threshold = 0.0f;
  std::array<float, 2> photo_factors{};
  float psd_scale_x = 0.0f;
  float psd_scale_y = 0.0f;
  // Azimuth positive, azimuth negative, elevation positive, elevation negative.
  std::array<float, 4> soft_limits{};
  std::array<float, 8> optical_reference{};

  std::vector<PrmEncoderRow> az_encoder;
  std::vector<PrmEncoderRow> el_encoder;
  PrmLevelTable level_x;
  PrmLevelTable level_y;

  float initial_rt_offset = 0.0f;
  float user_coefficient_3 = 0.0f;
  // `LinearCoefficients` 0 and 1, in the JSON array's order.
  std::array<float, 2> linear_coefficients{};
  float thermal_rate_break_point = 0.0f;
  float adm_max_wait_time = 0.0f;
  float reset_distance = 0.0f;
  std::array<float, 3> bb_calibration_temp{};
  std::array<float, 3> bb_calibration_thermal_comp{};
  std::array<float, 3> body_temperatures{};
  std::array<float, 3> body_coefficients{};

  bool drel_slope_present = false;  // a "[drelslope]" section was read
  float slope_c = 0.0f;
  float slope_d = 0.0f;

  bool thermal_section = false;  // a "[thermal]" section was read
  float thermal_warmup_threshold = 0.0f;
  std::array<float, 2> temperature_conversion_factor{};
  std::array<float, 2> thermal_comp_value{};
};

// The tracker parameter store of one connection. It is filled once, by LoadPRMFile (text or JSON
// form) or by InstallValues, and serves the values through getters that each copy under the
// store's lock. The guarded getters (their comment says "guarded") return PRMFileNotRead (39)
// and log "PRM File has not been read" while nothing is installed, leaving their outputs alone.
// After the read only SetDrelParameters changes values.
//
// Logging goes to the "PRMMan" logger of the Logger given at construction, at error level;
// nothing is logged when there is no such logger.
//
// Thread: every member may be called from any thread. The lock is never held while reading or
// writing a file; WritePRMJson calls are serialised by a write lock of their own.
class PRMManager {
 public:
  explicit PRMManager(std::shared_ptr<Logger> logger);
  ~PRMManager();

  PRMManager(const PRMManager&) = delete;
  PRMManager& operator=(const PRMManager&) = delete;

  // --- Reading ---

  // Reads the file at `path`: the JSON form when `json` is set (ReadPRMJson), else the text form
  // of tracker model `model_number` (ReadPRMFile; model 40 has no optical reference line, and a
  // file of another model whose line 65 is already a section has none either: zeros, logged). The
  // store changes only when the whole file was read. Results: Success, InvalidInputParameter (14)
  // for a null or empty path (and, JSON form, a file that cannot be opened), PRMFileIncorrectFormat
  // (38) for a malformed file, PRMFileNotRead (39) for a text file that cannot be opened or a
  // table count out of bounds.
  ErrorType LoadPRMFile(const char* path, std::uint16_t model_number, bool json);
  // The text form; see LoadPRMFile. Failures are logged with the line they concern.
  ErrorType ReadPRMFile(const char* path, std::uint16_t model_number);
  // The JSON form; see LoadPRMFile. Logs nothing. The parsed document is kept, so a write-back
  // keeps the keys this store does not know.
  ErrorType ReadPRMJson(const char* path);

  // In-memory parsers behind the two readers (for tests, benchmarks and fuzzing): they fill
  // `values` from a whole file's content and touch no store. `message`, when given, receives the
  // text the reader would log: why a file is refused, or what a read file lacks (a text file
  // without its optical reference line; empty when it lacks nothing). Same results as the
  // readers, less the file-opening ones.
  static ErrorType ParsePrmText(std::string_view content, std::uint16_t model_number,
                                PrmValues& values, std::string* message = nullptr);
  static ErrorType ParsePrmJson(std::string_view content, PrmValues& values);
  // The same from an already parsed document.
  static ErrorType ParsePrmJsonDocument(const nlohmann::json& document, PrmValues& values);
  // The JSON document WritePRMJson would write for `values`, starting from `kept` (the document
  // read, or null). PRMFileIncorrectFormat without a level X table.
  static ErrorType BuildPrmJson(const PrmValues& values, const nlohmann::json* kept,
                                nlohmann::json& out);

  // Puts a complete set of values into the store under its lock and marks it read; the readers
  // end with it, and tests and synthetic trackers fill a store through it directly. `path` and
  // `form` tell which file the values came from (kept for WritePRMJson, GetLoadedPath and
  // GetLoadedForm); `json_document` is the parsed JSON file (may be null), kept so that the
  // write-back preserves keys the store does not know; `json_text` is that file's text (may be
  // null), kept so that the write-back can replace the Drel values' part of it alone.
  void InstallValues(PrmValues values, std::string path = std::string(),
                     PrmFileForm form = PrmFileForm::None,
                     std::shared_ptr<const nlohmann::json> json_document = nullptr,
                     std::shared_ptr<const std::string> json_text = nullptr);

  // True once values were installed.
  bool IsFileRead() const { return file_read_.load(std::memory_order_acquire); }
  // The path and form of the file that filled the store (empty and None before, or when values
  // were installed without a file). The JSON file is the only copy of the write-back, so whoever
  // deletes downloaded files must leave a Json-form path alone.
  std::string GetLoadedPath() const;
  PrmFileForm GetLoadedForm() const;
  // A copy of every value (all zero before the read).
  PrmValues CopyValues() const;

  // --- Getters ---

  // Guarded. The 24 calibration factors in index order; *count = 24. A null pointer: 14 ("Parameter
  // pointer not correctly set"), nothing written.
  ErrorType GetCalibrationFactors(float out[24], int* count);
  // Guarded. out[0] the elevation home offset, out[1] the azimuth home offset.
  ErrorType GetHomeAngleOffset(float out[2]);
  // Guarded. out[0] azimuth, out[1] elevation of the birdbath of `size` (narrowed to float). A size
  // above 2: 14, nothing written.
  ErrorType GetHomeAngles(float out[2], const SmrSize& size);
  // Birdbath `index` (0 the 1.5-inch, 1 the 0.5-inch, 2 the 7/8-inch SMR) narrowed to float;
  // zeros, and an error logged, for another index; zeros before the read.
  BirdbathPoint GetBirdbathPosition(int index);
  // Virtual-level azimuth offset; 0 (nothing logged) before the read.
  float GetVirtualLevelAzOffset();
  // The azimuth and elevation encoder tables as (index, error) pairs, a new list each call.
  std::vector<std::pair<double, double>> GetAzEncoderCalibration();
  std::vector<std::pair<double, double>> GetElEncoderCalibration();
  // Row count N of the level X table (0 when there is none).
  unsigned GetLevelXTableSize();
  // Guarded. Copies the N raw readings and the N angles of the level X table. A null pointer: 14
  // ("Pointer parameter is a nullptr. Must be allocated."), nothing copied.
  ErrorType GetLevelXParam(float* raw, float* angles);
  // Tail value 3 of the level X table; 0 when there is no table.
  float GetLevelXTableTail();
  float GetInitialRTOffset();
  // (`LinearCoefficients` 1, `LinearCoefficients` 0): the reverse of the JSON array's order.
  std::pair<float, float> GetLinearCoefficients();
  // (`LinearCoefficients` 0, `LinearCoefficients` 1, coefficient 3, `InitialRTOffset`). A null
  // pointer: 14.
  ErrorType GetUserCalibrationCoefficients(float out[4]);
  float GetThermalRateBreakPoint();
  float GetADMMaxWaitTime();
  float GetResetDistance();
  // Temperature 1, compensation 1, temperature 2, compensation 2, temperature 3, compensation 3.
  // A null pointer: 14 ("Parameter pointer not correctly set").
  ErrorType GetBBCaliParam(float out[6]);
  // The "[BodyTBB]" values: three body temperatures and three coefficients. A null pointer: 14.
  ErrorType GetBBCalibrationThermalCompParameters(float temperatures[3], float coefficients[3]);
  // True when a "[thermal]" section was read (never for the JSON form).
  bool HasThermalSection();
  float GetThermalWarmupThreshold();
  std::pair<float, float> GetTemperatureConversionFactor();
  std::pair<float, float> GetThermalCompValue();
  // The 8 optical reference parameters. A null pointer: 14 ("Pointer parameter is an incorrect
  // size. Must be size 8.").
  ErrorType GetOpticalRefParameters(float out[8]);
  // Guarded. Photo factor 1, photo factor 2, PSD scale x, PSD scale y. A null pointer: 14.
  ErrorType GetPhotoFactors(float out[4]);
  // Guarded. Whether a "[drelslope]" section was read, slope C and slope D. A null pointer: 14.
  ErrorType GetDRELCompSlopeValues(bool* present, float* slope_c, float* slope_d);
  float GetIntensityThreshold();

  // --- Volumetric-check values ---

  // Takes the record's T-V distance, squareness, T offset, Z offset, T deviation and Z deviation
  // (angles in rad) into calibration factors 2, 3, 4, 5, 6 and 23, and its slopes C and D.
  // Always Success.
  ErrorType SetDrelParameters(const DrelParameters& parameters);
  // Writes the store as JSON: to the file it was read from when that was the JSON form, else to
  // the stored path's stem + ".json" in the current directory. The document read is the starting
  // point, so keys this store does not know survive. When the store holds the JSON file's text and
  // its top-level "DRELParameters" member is found there exactly once, only that member's value is
  // written anew (pretty, two-space indent) and every other byte of the text stays; else the whole
  // document is written in the pretty form. Read back, both give the same values. The file is
  // replaced whole (a temporary file beside it, synced, renamed over it) or not at all. Results: Success; PRMFileIncorrectFormat
  // (38) without a level X table; FTPManagerCouldNotOpenFileForWriting (35, logged) when the file
  // cannot be written, the old file then unchanged.
  ErrorType WritePRMJson();

  // Line length bound of the text form and table size bound of both forms.
  static constexpr std::size_t kMaxLineLength = 64 * 1024;
  static constexpr std::uint32_t kMaxTableSize = 32000;
  // Text files larger than this are not PRM files and are refused (38) before parsing.
  static constexpr std::size_t kMaxFileSize = 64 * 1024 * 1024;
  // Deepest nesting of a JSON PRM document (the root object at depth 0); a deeper one is refused
  // (38) while parsing, at its first array or object past this depth. The bound also keeps the
  // recursive serialisation of the kept document on the write-back within a small stack.
  static constexpr std::size_t kMaxJsonDepth = 32;
  // The width of a JSON PRM file. The largest the form allows holds four tables of kMaxTableSize
  // rows, two arrays each: 256000 numbers, about 100 other values and 80 members; 5 MB as the
  // write-back writes it, 8 MB with the longest numbers, 9.5 MB indented by four; the value bound
  // is twice its numbers, as each value built costs time and memory. A larger file
  // than kMaxJsonFileSize is refused (38) before it is read; a document with more values (of any
  // kind), more nodes (strings, arrays, objects and object members together), a longer string
  // (or key) or a longer number is refused while parsing, at the first value past the bound,
  // before the rest is built. So a hostile file costs at most its text and a bounded document,
  // however wide it is. A number's text (sign, digits, point, exponent) is refused at the
  // character past its bound, before it is converted: the longest a real file holds is a double
  // of 17 significant digits, 24 characters; every double's exact decimal form (at most 1077
  // characters, the smallest ones) stays within it.
  static constexpr std::size_t kMaxJsonFileSize = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxJsonValues = 512 * 1024;
  static constexpr std::size_t kMaxJsonNodes = 16 * 1024;
  static constexpr std::size_t kMaxJsonStringLength = 64 * 1024;
  static constexpr std::size_t kMaxJsonNumberLength = 1100;

 private:
  // The "PRMMan" logger, or null.
  std::shared_ptr<spdlog::logger> Log() const;
  // The shape of the getters that fill a caller's arrays: a `guarded` one refuses before the file
  // is read (PRMFileNotRead, logged); missing outputs are refused with `message` (logged); else
  // `fill` copies under the lock. Defined where used.
  template <typename Fill>
  ErrorType FillOutputs(bool guarded, bool outputs_set, const char* message, Fill fill);

  std::atomic<bool> file_read_{false};
  PrmValues values_;
  std::string path_;
  PrmFileForm form_ = PrmFileForm::None;
  std::shared_ptr<const nlohmann::json> json_document_;
  std::shared_ptr<const std::string> json_text_;  // the text json_document_ was read from
  mutable std::mutex mutex_;
  std::mutex write_mutex_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace tovik::lt
