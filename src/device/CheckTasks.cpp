// Check tasks (placeholders: levelling, two-face checks and spiral search are not built yet).
#include "device/TaskManager.h"

namespace tovik::lt {

// PLACEHOLDER: Unsupported until the virtual-level task exists.
ErrorType TaskManager::VirtualLevel(const std::any&) { return ErrorType::Unsupported; }

// PLACEHOLDER: Unsupported until the spiral search task exists.
ErrorType TaskManager::SpiralSearch(const std::any&) { return ErrorType::Unsupported; }

// PLACEHOLDER: Unsupported until the two-face tasks exist.
ErrorType TaskManager::DrelMeasurement(const std::any&) { return ErrorType::Unsupported; }

// PLACEHOLDER: Unsupported until the two-face tasks exist.
ErrorType TaskManager::FrontsightBacksightVerification(const std::any&) {
  return ErrorType::Unsupported;
}

// PLACEHOLDER: no two-face check has run, so no difference and not passed.
void TaskManager::GetFrontsightBacksightResults(float& az_difference, float& el_difference,
                                                bool& passed) {
  az_difference = 0.0f;
  el_difference = 0.0f;
  passed = false;
}

}  // namespace tovik::lt
