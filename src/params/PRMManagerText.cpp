// Tracker parameter store: the text form of the PRM file, read by line position.
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "core/AngleConversion.h"
#include "core/LogMacros.h"
#include "params/PRMManager.h"

namespace tovik::lt {

namespace {

constexpr int kSectionStep = 66;
constexpr int kIgnoreStep = 67;  // after an unknown section name: every later line is ignored
constexpr std::size_t kKeptValues = 16;

// Values needed by each of the one-line steps 5 to 45: a count of values, kSkip for a line
// skipped unread, kWhole for a single value converted from the whole line (its count unchecked).
constexpr int kSkip = 0;
constexpr int kWhole = -1;
constexpr int kLineValues[46] = {
    /*0-4*/ 0,         0,      0, 0, 0,
    /*5-12*/ 6,        6,      6, 6, 6, 6,  6, 6,
    /*13-14*/ kSkip,   kSkip,
    /*15-17*/ 4,       2,      4,
    /*18*/ kSkip,
    /*19-24*/ 3,       4,      4, 4, 4, 4,
    /*25*/ kWhole,
    /*26-33*/ 4,       4,      4, 4, 2, 11, 2, 2,
    /*34*/ kWhole,
    /*35*/ 6,
    /*36, 37*/ kWhole, kWhole,
    /*38*/ 3,
    /*39*/ kWhole,
    /*40-45*/ 2,       6,      6, 6, 6, 6};

bool IsSeparator(char c) { return c == ' ' || c == '\t'; }

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The values of a numeric line: separated by runs of TAB or SPACE; the first kKeptValues are kept,
// all are counted.
struct Tokens {
  std::array<std::string_view, kKeptValues> kept;
  std::size_t count = 0;
};

Tokens Split(std::string_view line) {
  Tokens tokens;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsSeparator(line[at])) ++at;
    if (at == line.size()) break;
    const std::size_t start = at;
    while (at < line.size() && !IsSeparator(line[at])) ++at;
    if (tokens.count < kKeptValues) tokens.kept[tokens.count] = line.substr(start, at - start);
    ++tokens.count;
  }
  return tokens;
}

// Like the C library's string-to-float in the "C" locale: leading white space skipped, one sign
// allowed, a decimal or a hexadecimal ("0x1p3", "0X10") number, text after the number ignored. A
// piece that does not start with a number, or one outside the range of T (infinities and NaN
// included), does not convert; so does a "0x" with no hexadecimal digits after it, which must not
// pass as the 0 before it.
template <typename T>
bool ToNumber(std::string_view text, T& value) {
  std::size_t at = 0;
  while (at < text.size() && IsCSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  const char* first = text.data() + at;
  const char* last = text.data() + text.size();
  std::chars_format format = std::chars_format::general;
  if (last - first >= 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
    first += 2;
    format = std::chars_format::hex;
  }
  // The sign is taken above: a second one (or one after "0x") is not a number.
  if (first < last && (*first == '+' || *first == '-')) return false;
  T parsed = 0;
  const auto [end, error] = std::from_chars(first, last, parsed, format);
  if (error != std::errc() || end == first || !std::isfinite(parsed)) return false;
  value = negative ? -parsed : parsed;
  return true;
}

bool ToFloat(std::string_view text, float& value) { return ToNumber(text, value); }
bool ToDouble(std::string_view text, double& value) { return ToNumber(text, value); }

// Like the C library's string-to-integer in base 10: a sign allowed, text after the digits ignored.
// A count beyond the integer range is held at the range's end, as that conversion does, and so is
// out of its table's bounds like any other count too large (or negative).
bool ToCount(std::string_view text, long long& value) {
  std::size_t at = 0;
  while (at < text.size() && IsCSpace(text[at])) ++at;
  if (at < text.size() && text[at] == '+') ++at;
  const char* first = text.data() + at;
  const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    value = *first == '-' ? std::numeric_limits<long long>::min()
                          : std::numeric_limits<long long>::max();
    return true;
  }
  return error == std::errc() && end != first;
}

float ClampTemperature(float t) { return t < -20.0f ? -20.0f : (t > 80.0f ? 80.0f : t); }
float ZeroOutsideCoefficient(float c) { return (c < 0.0f || c > 0.02f) ? 0.0f : c; }
float ZeroOutsideSlope(float s) { return (s < -1000.0f || s > 100000.0f) ? 0.0f : s; }

class TextReader {
 public:
  TextReader(std::uint16_t model, PrmValues& values, std::string* message)
      : model_(model), v_(values), message_(message) {}

  ErrorType Run(std::string_view content);
  // What a successful read has to say (empty when nothing): a line the file does not hold.
  const std::string& Notice() const { return notice_; }

 private:
  ErrorType HandleLine(std::string_view line);
  ErrorType HandleSection(std::string_view line);
  ErrorType Fail(ErrorType result, std::string text) {
    if (message_ != nullptr) *message_ = std::move(text);
    return result;
  }
  ErrorType ConversionFailure() {
    return Fail(ErrorType::PRMFileIncorrectFormat,
                "Read File crashed at case" + std::to_string(step_) +
                    ". Likely an stof error when reading in a line.");
  }
  // Splits `line`, checks it holds `expected` values (else 38 with `what` + the counts) and
  // converts them all into values_ (the first kKeptValues) .
  // `what` is the message's text before the count; a null `what` gives the numbered-line message.
  ErrorType Take(std::string_view line, std::size_t expected, const char* what);
  ErrorType TakeLine(std::string_view line, std::size_t expected) {
    return Take(line, expected, nullptr);
  }
  ErrorType TakeCount(std::string_view line, std::size_t& count, ErrorType out_of_bounds,
                      const char* bounds_message);

  const std::uint16_t model_;
  PrmValues& v_;
  std::string* message_;
  int step_ = 1;
  std::size_t row_ = 0;
  std::array<float, kKeptValues> f_{};  // the converted values of the current line
  std::string notice_;
};

ErrorType TextReader::Take(std::string_view line, std::size_t expected, const char* what) {
  const Tokens tokens = Split(line);
  if (tokens.count != expected) {
    // The count and "elements." are joined without a blank in the numbered-line message, as the
    // tracker's own tools print it; the other messages have the blank.
    if (what == nullptr) {
      return Fail(ErrorType::PRMFileIncorrectFormat,
                  "Incorrect File Format. Line " + std::to_string(step_) + " should have " +
                      std::to_string(expected) + " elements. It contains " +
                      std::to_string(tokens.count) + "elements.");
    }
    return Fail(ErrorType::PRMFileIncorrectFormat,
                what + std::to_string(tokens.count) + " elements.");
  }
  for (std::size_t i = 0; i < expected && i < kKeptValues; ++i) {
    if (!ToFloat(tokens.kept[i], f_[i])) return ConversionFailure();
  }
  return ErrorType::Success;
}

ErrorType TextReader::TakeCount(std::string_view line, std::size_t& count, ErrorType out_of_bounds,
                                const char* bounds_message) {
  long long parsed = 0;
  if (!ToCount(line, parsed)) return ConversionFailure();
  if (parsed <= 0 || parsed > static_cast<long long>(PRMManager::kMaxTableSize)) {
    return Fail(out_of_bounds, bounds_message);
  }
  count = static_cast<std::size_t>(parsed);
  row_ = 0;
  return ErrorType::Success;
}

ErrorType TextReader::Run(std::string_view content) {
  // Blank lines and blanks at the very end of the file carry nothing.
  std::size_t end = content.size();
  while (end > 0 && IsCSpace(content[end - 1])) --end;
  content = content.substr(0, end);

  std::size_t at = 0;
  while (at < content.size() && step_ < kIgnoreStep) {
    std::size_t stop = content.find('\n', at);
    if (stop == std::string_view::npos) stop = content.size();
    std::string_view line = content.substr(at, stop - at);
    at = stop + 1;
    if (line.size() > PRMManager::kMaxLineLength) {
      return Fail(ErrorType::PRMFileIncorrectFormat,
                  "Incorrect File Format. Line " + std::to_string(step_) + " is longer than " +
                      std::to_string(PRMManager::kMaxLineLength) + " characters.");
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (step_ > 4) {
      while (!line.empty() && IsSeparator(line.back())) line.remove_suffix(1);
    }
    const ErrorType result = HandleLine(line);
    if (result != ErrorType::Success) return result;
  }

  // A half-read file must never compensate: it has to reach its last required line (65, or 64 for
  // model 40 and for a file whose next line is already a section).
  if (step_ < kSectionStep) {
    return Fail(ErrorType::PRMFileIncorrectFormat, "Incorrect File Format. The file ends at step " +
                                                       std::to_string(step_) +
                                                       " before its last required line.");
  }
  if (std::fabs(static_cast<double>(v_.thermal_rate_break_point)) <= 1e-20) {
    v_.thermal_rate_break_point = 0.03f;
  }
  if (static_cast<double>(v_.adm_max_wait_time) <= 1e-20) v_.adm_max_wait_time = 1.0f;
  v_.reset_distance = -v_.calibration_factors[14];
  return ErrorType::Success;
}

ErrorType TextReader::HandleLine(std::string_view line) {
  ErrorType r = ErrorType::Success;
  auto& cf = v_.calibration_factors;
  if (step_ <= 4) {
    std::string& target = step_ == 1   ? v_.version
                          : step_ == 2 ? v_.licence_owner
                          : step_ == 3 ? v_.model_number
                                       : v_.serial_number;
    target.assign(line);
    ++step_;
    return r;
  }
  if (step_ <= 45) {
    const int expected = kLineValues[step_];
    if (expected == kWhole) {
      if (!ToFloat(line, f_[0])) return ConversionFailure();
    } else if (expected != kSkip) {
      if ((r = TakeLine(line, static_cast<std::size_t>(expected))) != ErrorType::Success) return r;
    }
    switch (step_) {
      case 17:
        v_.home_az_offset = -f_[0];
        v_.home_el_offset = -f_[1];
        break;
      case 19:
        cf[2] = f_[0];
        v_.intensity_threshold = f_[1];
        break;
      case 20: v_.photo_factors = {f_[0], f_[1]}; break;
      case 23: v_.soft_limits = {f_[0], f_[1], f_[2], f_[3]}; break;
      case 25: cf[3] = common::DegToRad(f_[0]); break;
      case 28:
        v_.psd_scale_x = f_[1];
        v_.psd_scale_y = f_[3];
        cf[7] = -(f_[0] * f_[1]);
        cf[8] = -(f_[1] * f_[3]);
        break;
      case 29:
        cf[9] = -(f_[0] * f_[1]);
        cf[10] = -(f_[1] * f_[3]);
        break;
      case 31:
        cf[14] = f_[0];
        cf[0] = f_[1];
        cf[1] = f_[2];
        cf[11] = f_[3];
        cf[4] = f_[4];
        cf[5] = f_[5];
        cf[12] = f_[6];
        cf[6] = common::DegToRad(f_[7]);
        cf[13] = f_[8];
        cf[23] = common::DegToRad(f_[9]);
        cf[21] = f_[10];
        break;
      case 32: v_.birdbath[0] = {0.0, f_[0], f_[1]}; break;
      case 35:
        for (std::size_t i = 0; i < 6; ++i) cf[15 + i] = f_[i];
        break;
      case 36: cf[22] = f_[0]; break;
      case 41:
        v_.birdbath[1].azimuth = f_[2];
        v_.birdbath[1].elevation = f_[3];
        v_.birdbath[2].azimuth = f_[4];
        v_.birdbath[2].elevation = f_[5];
        break;
      case 42:
        v_.birdbath[1].distance = v_.birdbath[0].distance - static_cast<double>(f_[4]);
        v_.birdbath[2].distance = v_.birdbath[0].distance - static_cast<double>(f_[5]);
        break;
      case 43: v_.virtual_level_az_offset = f_[4]; break;
      default: break;
    }
    ++step_;
    return r;
  }

  std::size_t count = 0;
  switch (step_) {
    case 46:
      if ((r = TakeCount(line, count, ErrorType::PRMFileNotRead, "AZ Table out of bound")) !=
          ErrorType::Success)
        return r;
      v_.az_encoder.assign(count, PrmEncoderRow{});
      ++step_;
      return r;
    case 47:
    case 49: {
      const bool az = step_ == 47;
      if ((r = Take(line, 2,
                    az ? "AZ Table should have 2 elements. It has "
                       : "EL Table should have 2 elements. It has ")) != ErrorType::Success)
        return r;
      auto& table = az ? v_.az_encoder : v_.el_encoder;
      table[row_++] = PrmEncoderRow{f_[0], f_[1]};
      if (row_ == table.size()) ++step_;
      return r;
    }
    case 48:
      if ((r = TakeCount(line, count, ErrorType::PRMFileNotRead, "EL Table out of bounds")) !=
          ErrorType::Success)
        return r;
      v_.el_encoder.assign(count, PrmEncoderRow{});
      ++step_;
      return r;
    case 50:
      if ((r = TakeCount(line, count, ErrorType::PRMFileNotRead, "Level Table out of bounds")) !=
          ErrorType::Success)
        return r;
      v_.level_x.raw.assign(count, 0.0f);
      v_.level_x.angles.assign(count, 0.0f);
      ++step_;
      return r;
    case 53:
      if ((r = TakeCount(line, count, ErrorType::PRMFileIncorrectFormat,
                         "Level Beam Table out of bounds")) != ErrorType::Success)
        return r;
      v_.level_y.raw.assign(count, 0.0f);
      v_.level_y.angles.assign(count, 0.0f);
      ++step_;
      return r;
    case 51:
    case 54: {
      const bool x = step_ == 51;
      PrmLevelTable& table = x ? v_.level_x : v_.level_y;
      if (row_ < table.Size()) {
        if ((r = Take(line, 2,
                      x ? "Level Table should have 2 elements. It has "
                        : "Level Beam Table should have 2 elements. It has ")) !=
            ErrorType::Success)
          return r;
        table.raw[row_] = f_[0];
        table.angles[row_] = f_[1];
        ++row_;
        return r;
      }
      if ((r = Take(line, 3,
                    x ? "Final line of Level Table should have 3 elements. It has "
                      : "Final line of Level Beam Table should have 3 elements. It has ")) !=
          ErrorType::Success)
        return r;
      table.tail = {f_[0], f_[1], f_[2]};
      ++step_;
      return r;
    }
    case 52:
    case 55: ++step_; return r;
    case 56: r = Take(line, 6, "DREL Line should have 6 elements. It has "); break;
    case 57:
      r = Take(line, 2, "ADM Intensity Line should have 2 elements. It has ");
      row_ = 0;
      break;
    case 58:
      if ((r = Take(line, 4, "Intensity Compensation Table should have 4 elements. It has ")) !=
          ErrorType::Success)
        return r;
      if (++row_ == 3) ++step_;
      return r;
    case 59: r = Take(line, 4, "Distance Compensation Line should have 4 elements. It has "); break;
    case 60: r = Take(line, 2, "ADM Angle Offset Line should have 2 elements. It has "); break;
    case 61:
      if (!ToFloat(line, f_[0])) return ConversionFailure();
      break;
    case 62:
      if ((r = Take(line, 4, "User Calibration Coeff should have 4 elements. It has ")) !=
          ErrorType::Success)
        return r;
      v_.initial_rt_offset = f_[0];
      v_.user_coefficient_3 = f_[1];
      v_.linear_coefficients[1] = f_[2];
      v_.linear_coefficients[0] = f_[3];
      break;
    case 63:
      if ((r = Take(line, 4, "ADM Parameter Line should have 4 elements. It has ")) !=
          ErrorType::Success)
        return r;
      v_.thermal_rate_break_point = f_[0];
      v_.adm_max_wait_time = f_[1];
      break;
    case 64:
      if ((r = Take(line, 6, "BB Calibration Line should have 6 elements. It has ")) !=
          ErrorType::Success)
        return r;
      for (std::size_t i = 0; i < 3; ++i) {
        v_.bb_calibration_temp[i] = ClampTemperature(f_[i]);
        v_.bb_calibration_thermal_comp[i] = ZeroOutsideCoefficient(f_[3 + i]);
      }
      // Model 40 has no optical reference line.
      if (model_ == 40) ++step_;
      break;
    case 65:
      // Trackers of other models than 40 may also come without the optical reference line, going
      // from line 64 straight to their sections: the values then stay zero, as for model 40.
      if (!line.empty() && line.front() == '[') {
        notice_ = "The file has no optical reference line; its parameters are taken as zero.";
        step_ = kSectionStep;
        return HandleSection(line);
      }
      if ((r = Take(line, 8, "Optical Reference Parameter Line should have 8 elements. It has ")) !=
          ErrorType::Success)
        return r;
      for (std::size_t i = 0; i < 8; ++i) v_.optical_reference[i] = f_[i];
      break;
    default: return HandleSection(line);
  }
  if (r == ErrorType::Success) ++step_;
  return r;
}

ErrorType TextReader::HandleSection(std::string_view line) {
  std::size_t split = 0;
  while (split < line.size() && !IsSeparator(line[split])) ++split;
  const std::string_view name = line.substr(0, split);
  const std::string_view rest = line.substr(split);
  ErrorType r = ErrorType::Success;
  const bool known = name == "[drelslope]" || name == "[cte]" || name == "[thermal]" ||
                     name == "[BodyTBB]" || name == "[bodytbb]";
  if (!known) {
    step_ = kIgnoreStep;
    return r;
  }
  // A section without values: its name would be converted as the number.
  if (Split(rest).count == 0) return ConversionFailure();
  if (name == "[drelslope]") {
    if ((r = Take(rest, 2, "DREL Slope Line should have 2 elements. It has ")) !=
        ErrorType::Success)
      return r;
    v_.slope_c = ZeroOutsideSlope(f_[0]);
    v_.slope_d = ZeroOutsideSlope(f_[1]);
    v_.drel_slope_present = true;
  } else if (name == "[cte]") {
    double unused = 0.0;
    if (!ToDouble(Split(rest).kept[0], unused)) return ConversionFailure();
  } else if (name == "[thermal]") {
    if ((r = Take(rest, 6, "Thermal Line should have 6 elements. It has ")) != ErrorType::Success)
      return r;
    v_.thermal_section = true;
    v_.thermal_warmup_threshold = f_[1];
    v_.temperature_conversion_factor = {f_[2], f_[3]};
    v_.thermal_comp_value = {f_[4], f_[5]};
  } else {
    if ((r = Take(rest, 6, "BodyTBB Line should have 6 elements. It has ")) != ErrorType::Success)
      return r;
    for (std::size_t i = 0; i < 3; ++i) {
      v_.body_temperatures[i] = ClampTemperature(f_[i]);
      v_.body_coefficients[i] = ZeroOutsideCoefficient(f_[3 + i]);
    }
  }
  return r;
}

}  // namespace

ErrorType PRMManager::ParsePrmText(std::string_view content, std::uint16_t model_number,
                                   PrmValues& values, std::string* message) {
  if (content.size() > kMaxFileSize) {
    if (message != nullptr) *message = "Incorrect File Format. The file is too large.";
    return ErrorType::PRMFileIncorrectFormat;
  }
  TextReader reader(model_number, values, message);
  try {
    const ErrorType result = reader.Run(content);
    if (result == ErrorType::Success && message != nullptr) *message = reader.Notice();
    return result;
  } catch (const std::exception&) {
    // Only allocation can throw here; a file that cannot be held is not read.
    if (message != nullptr) *message = "Incorrect File Format. The file cannot be held in memory.";
    return ErrorType::PRMFileIncorrectFormat;
  }
}

ErrorType PRMManager::ReadPRMFile(const char* path, std::uint16_t model_number) {
  if (path == nullptr || path[0] == '\0') return ErrorType::InvalidInputParameter;
  const auto log = Log();
  std::string content;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
      BEAMHOST_LOG_ERROR(log, "PRM file {} cannot be opened", path);
      return ErrorType::PRMFileNotRead;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxFileSize) {
      BEAMHOST_LOG_ERROR(log, "Incorrect File Format. The file is too large.");
      return ErrorType::PRMFileIncorrectFormat;
    }
    file.seekg(0, std::ios::beg);
    content.resize(static_cast<std::size_t>(size));
    file.read(content.data(), size);
    if (file.gcount() != size) {
      BEAMHOST_LOG_ERROR(log, "PRM file {} cannot be read", path);
      return ErrorType::PRMFileNotRead;
    }
  }
  PrmValues values;
  std::string message;
  const ErrorType result = ParsePrmText(content, model_number, values, &message);
  if (result != ErrorType::Success) {
    BEAMHOST_LOG_ERROR(log, message);
    return result;
  }
  if (!message.empty()) BEAMHOST_LOG_WARN(log, message);
  InstallValues(std::move(values), path, PrmFileForm::Text);
  return ErrorType::Success;
}

}  // namespace tovik::lt
