// Sensor compensation of the Marl2 tracker family (model codes 60, 70, 80, 90, 100): raw legacy
// samples to compensated angles, ADM distance, levelled coordinates and validity flags.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTypes.h"
#include "ErrorType.h"
#include "compensation/Marl2AdmCompensation.h"
#include "compensation/TrackerCompensationBase.h"
#include "compensation/TrackerSensorModel.h"
#include "core/CompensatedData.h"
#include "core/RawData.h"

namespace tovik::lt {

class Logger;
class PRMManager;

// Turns one raw sample into the tracker block (and the TTL block when the sample carries one) of a
// compensated sample: encoder-corrected angles, the level angle, the compensated ADM distance, the
// beam-offset and geometric corrections, Cartesian coordinates through the virtual-level matrix
// and the flags. It also holds what the tracker services change while sampling runs: the matrix,
// the Drel parameters (rad), the ADM offsets and trend, and the ADM diagnostic file.
//
// A sample is distance-invalid when the optical reference is off and the distance is not positive
// or the ADM laser intensity is below 0.15; position-invalid when distance-invalid, outside track
// mode, when the PSD had no intensity, or when a value could not be computed (such values are 0).
// In track mode with the reference off, a TTL block without its ADM distance, or one that could not
// be converted, has its point marked not valid; the tracker block keeps the flags of its own data.
//
// Thread: Compensate runs on the sampling thread only. The matrix, the Drel parameters, the ADM's
// RT offset, coefficients, target offsets and trend are each guarded (see Marl2AdmCompensation),
// so the task threads may call the other members while samples are compensated.
class Marl2SensorCompensation : public TrackerCompensationBase<Marl2AdmCompensation> {
 public:
  // Builds the compensation from a read store. PRMFileNotRead when the store is not read,
  // PRMFileIncorrectFormat when it holds tables the compensation cannot use (see
  // TrackerSensorModel::Create); `out` is then untouched. The ADM's surface is read from
  // directory + "/" + serial + "_2.prm" (serial + "_2.prm" for an empty directory). The logger
  // may be null.
  static ErrorType Create(const std::string& directory, PRMManager& prm, int serial_number,
                          std::shared_ptr<Logger> logger,
                          std::unique_ptr<Marl2SensorCompensation>& out);

  Marl2SensorCompensation(std::unique_ptr<TrackerSensorModel> model,
                          std::unique_ptr<Marl2AdmCompensation> adm,
                          std::shared_ptr<Logger> logger);

  // Fills out's tracker block and, when raw carries TTL data, its TTL block. The accessory kind,
  // TTL flag and weather block of out are the caller's. Allocates nothing (except when the ADM
  // refits its trend).
  void Compensate(const RawData& raw, CompensatedData& out);

  // The ADM trend from the tracker's stored history (see Marl2AdmCompensation::RebuildTrend).
  // False, logged, with the trend unchanged, when the lists are too short.
  bool RebuildAdmTrend(const std::vector<double>& times, const std::vector<double>& intensities,
                       const std::vector<double>& distances,
                       const std::vector<double>& temperatures,
                       const std::vector<std::uint32_t>& valid_bits, int block_count);
  void EnableAdmDiagnosticDataDump(bool on) { adm_->EnableDiagnosticDump(on); }

 private:
  std::shared_ptr<Logger> logger_;
};

}  // namespace tovik::lt
