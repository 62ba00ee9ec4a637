// Fills a parameter store with a synthetic calibration, through the store's own values record.
#pragma once

#include "SyntheticCalibration.h"
#include "params/PRMManager.h"

namespace tovik::tools {

// The calibration as the store's values record (the other values at zero).
lt::PrmValues ToPrmValues(const SyntheticCalibration& calibration);
// Installs it: the store is then read.
void InstallCalibration(const SyntheticCalibration& calibration, lt::PRMManager& store);

}  // namespace tovik::tools
